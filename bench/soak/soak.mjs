#!/usr/bin/env node
// A long busy session of the real program on the loopback server, measured.
//
// Ada signs up in the real program (under Xvfb, driven over the DevTools
// protocol like the end-to-end tests) and sits in the #general channel of a
// community while scripted peers post sealed messages in bursts: plain text,
// replies, link previews, picture attachments (uploaded sealed, so her
// program fetches and opens them), reactions and edits. Then she scrolls back
// through history with the mouse wheel, the page asking for older pages as a
// person's scrolling makes it, and forward again to the present.
//
// It prints the program's memory (PSS of the whole process tree, and the
// renderer's JS heap after a collection) after sign-in, every minute and at
// the end; the time the page takes to handle each history page it draws
// while scrolling back; and the longest main-thread task during the scrolls.
// Each figure is set beside its target as a ratio: memory at the end within
// 1.5 times memory after sign-in and flat over the last half of the run (the
// fitted rise over the last half under a tenth of memory after sign-in), no
// task above 50 ms while scrolling, a page of 100 messages drawn in 20 ms.
//
//   node bench/soak/soak.mjs [--scale 1] [--minutes M] [--json out.json]
//
// --scale 1 is the full run: 20,000 messages over about six minutes and
// 5,000 messages of history scrolled; a smaller scale shortens all three
// (at least two minutes of sending). TOLVANE_BUILD_DIR picks the build
// (build/dev by default; scripts/bench uses build/release).
import { writeFileSync } from 'node:fs';
import crypto from 'node:crypto';
import os from 'node:os';
import { startProgram, startXvfb, startServer, serverControl, sleep } from '../../tests/e2e/harness.mjs';
import { Ui } from '../../tests/e2e/ui.mjs';
import { Account, community, httpRequest } from '../../tests/server/peer.mjs';
import { sealEnvelope, newFileKey, sealFileChunk } from '../../tests/server/sealing.mjs';
import { encodePng } from '../../tests/ui/png.mjs';
import { pssByMapping, pssTree } from '../support/procmem.mjs';

const argv = process.argv.slice(2);
const opt = (name, dflt) => {
  const i = argv.indexOf(`--${name}`);
  return i >= 0 && i + 1 < argv.length ? argv[i + 1] : dflt;
};
const SCALE = Number(opt('scale', '1'));
const TOTAL = Math.max(200, Math.round(20000 * SCALE));
const SCROLL_BACK = Math.max(100, Math.round(5000 * SCALE));
const MINUTES = Number(opt('minutes', String(Math.max(2, Math.round(6 * SCALE)))));
const JSON_OUT = opt('json', null);
// --profile FILE: a CPU profile of the page over the first 30 s of sending
// (and another, FILE.scroll, of the scroll back), with the functions that
// took the most time printed
const PROFILE = opt('profile', null);
const PAGE_SIZE = 100;
const PEERS = 4;
const MIB = 1024 * 1024;

const log = (...a) => console.log(`[${new Date().toISOString().slice(11, 19)}]`, ...a);
const load = () => os.loadavg().map((x) => x.toFixed(1)).join(' ');

// ---------------------------------------------------------------------------
// Memory of the program: PSS of every process of its tree

// ---------------------------------------------------------------------------
// A small PNG (a few colour bands), so the pictures decode. With `grain`,
// each channel carries that many bits of noise, so the picture compresses
// about as badly as a photograph.

function png(width, height, seed, grain = 0) {
  const noise = grain ? crypto.randomBytes(width * height * 3) : null;
  const mask = (1 << grain) - 1;
  const n = (x, y, c) => (noise ? noise[(y * width + x) * 3 + c] & mask : 0);
  return encodePng(width, height, (x, y) => [seed * 37 + x * 4 + n(x, y, 0), seed * 91 + y * 5 + n(x, y, 1),
    (((x >> 3) ^ (y >> 3)) & 1 ? 200 : 60) + n(x, y, 2)]);
}

// ---------------------------------------------------------------------------
// The scripted peers

const WORDS = ('the a release build test page row cache server client message channel history scroll draw '
  + 'memory heap window frame event queue socket key seal open sign peer bot list paging link preview picture '
  + 'after before during while today tomorrow yesterday quick slow small large steady busy idle').split(' ');
const EMOJI = ['👍', '🎉', '😄', '🔥', '👀', '✅'];

function sentence(n) {
  const w = [];
  for (let i = 0; i < n; i++) w.push(WORDS[crypto.randomInt(WORDS.length)]);
  const s = w.join(' ');
  return s[0].toUpperCase() + s.slice(1);
}

class Peers {
  constructor(server) {
    this.server = server;
    this.sessions = [];
    this.recipients = [];
    this.recent = []; // {id, sender} of the latest messages, newest last
    this.sent = 0;
    this.counts = { text: 0, reply: 0, link: 0, picture: 0, reaction: 0, edit: 0 };
    this.lastId = null;
    this.errors = [];
  }

  async start() {
    const accounts = Array.from({ length: PEERS }, (_, i) => new Account(`peer${i + 1}`, { displayName: `Peer ${i + 1}` }));
    this.sessions = await Promise.all(accounts.map((a) => a.signup(this.server.url)));
    this.guild = await community(this.sessions[0], this.sessions.slice(1), 'Soak');
    this.channel = this.guild.channels.find((c) => c.kind === 'text');
    const invite = await this.sessions[0].ask({ t: 'create_invite', server_id: this.guild.id }, 'invite');
    this.invite = invite.code;
    // From here on the peers' own inboxes are not read: every frame is
    // dropped as it comes, but the first peer notes the ids of new messages
    // (to react to and answer) and errors are kept.
    for (const [i, s] of this.sessions.entries()) {
      s.ws.removeAllListeners('message');
      s.ws.on('message', (data) => {
        const m = JSON.parse(data.toString('utf8'));
        if (m.t === 'error') this.errors.push(m.message);
        if (i === 0 && m.t === 'message' && m.message.channel_id === this.channel.id) {
          this.recent.push({ id: m.message.id, sender: m.message.sender_id });
          if (this.recent.length > 200) this.recent.shift();
          this.lastId = m.message.id;
        }
      });
    }
  }

  // Everyone who reads #general: the peers and Ada, by their published keys.
  async learnAudience(usernames) {
    this.recipients = [];
    for (const name of usernames) {
      const u = await serverControl(this.server, 'user', { username: name });
      this.recipients.push({ id: u.id, dhPk: u.dh_pk });
    }
  }

  seal(s, body) {
    const id = s.account.id;
    return sealEnvelope(s.account.identity, id, `msg:${this.channel.id}`, JSON.stringify(body), this.recipients);
  }

  async upload(s, bytes) {
    const api = (method, path, body, headers = {}) => httpRequest(`${this.server.http}${path}`, {
      method, body, headers: { Authorization: `Bearer ${s.account.httpToken}`, ...headers },
    });
    const made = await api('POST', '/api/files', JSON.stringify({ channel_id: this.channel.id, size: bytes.length, chunks: 1 }),
      { 'Content-Type': 'application/json' });
    if (made.status !== 200) throw new Error(`upload: ${made.status} ${made.text}`);
    const fileId = JSON.parse(made.text).file_id;
    const fileKey = newFileKey();
    const put = await api('PUT', `/api/files/${fileId}/chunks/0`, sealFileChunk(fileKey, 0, true, bytes));
    if (put.status !== 204) throw new Error(`chunk: ${put.status} ${put.text}`);
    const done = await api('POST', `/api/files/${fileId}/complete`);
    if (done.status !== 204) throw new Error(`complete: ${done.status} ${done.text}`);
    return { fileId, fileKey };
  }

  // One message of the mix from peer `s`, and now and then a reaction or
  // an edit of an earlier one.
  async post(s, n) {
    const body = { text: sentence(3 + crypto.randomInt(25)), ts: Date.now() };
    const attachments = [];
    const roll = crypto.randomInt(100);
    if (roll < 4 && this.recent.length) {
      const r = this.recent[crypto.randomInt(this.recent.length)];
      body.reply = { id: r.id, author: r.sender };
      this.counts.reply += 1;
    } else if (roll < 8) {
      const url = `https://example.com/articles/${n}`;
      body.text = `${sentence(4)} ${url}`;
      body.embeds = [{
        url, title: sentence(5), description: sentence(18), site: 'example.com', color: '',
        fields: [], footer: '', image: crypto.randomInt(2) ? `data:image/png;base64,${png(48, 32, n).toString('base64')}` : '',
      }];
      this.counts.link += 1;
    } else if (roll < 10) {
      const bytes = png(320, 240, n, 3);
      const { fileId, fileKey } = await this.upload(s, bytes);
      body.files = [{
        id: fileId, name: `picture-${n}.png`, mime: 'image/png', size: bytes.length,
        key: fileKey.key.toString('base64'), nonce: fileKey.prefix.toString('base64'), chunks: 1, width: 320, height: 240,
      }];
      attachments.push(fileId);
      this.counts.picture += 1;
    } else {
      this.counts.text += 1;
    }
    s.send({ t: 'send_message', channel_id: this.channel.id, envelope: this.seal(s, body), attachments });
    this.sent += 1;
    const extra = crypto.randomInt(100);
    if (extra < 8 && this.recent.length) {
      const r = this.recent[this.recent.length - 1 - crypto.randomInt(Math.min(30, this.recent.length))];
      const who = this.sessions[crypto.randomInt(this.sessions.length)];
      who.send({ t: 'react', message_id: r.id, emoji: EMOJI[crypto.randomInt(EMOJI.length)], add: true });
      this.counts.reaction += 1;
    } else if (extra < 10) {
      const own = this.recent.filter((r) => r.sender === s.account.id).slice(-20);
      if (own.length) {
        const r = own[crypto.randomInt(own.length)];
        s.send({ t: 'edit_message', message_id: r.id, envelope: this.seal(s, { text: `${sentence(6)} (fixed)`, ts: Date.now() }) });
        this.counts.edit += 1;
      }
    }
  }

  // TOTAL messages over MINUTES in bursts of 20 to 400 messages, each sent
  // at up to about 250 a second; between bursts the peers keep quiet until
  // the schedule catches up with them.
  async run() {
    const start = Date.now();
    const span = MINUTES * 60000;
    let n = 0;
    while (n < TOTAL) {
      const burst = Math.min(TOTAL - n, 20 + crypto.randomInt(381));
      const s = this.sessions[crypto.randomInt(this.sessions.length)];
      const others = this.sessions.filter((x) => x !== s);
      for (let i = 0; i < burst; i++) {
        // a burst is mostly one peer, with the others chiming in
        const who = crypto.randomInt(5) === 0 ? others[crypto.randomInt(others.length)] : s;
        await this.post(who, n);
        n += 1;
        if (i % 25 === 24) await sleep(100);
      }
      const due = start + (n / TOTAL) * span;
      if (Date.now() < due) await sleep(due - Date.now());
    }
  }

  close() {
    for (const s of this.sessions) s.close();
  }
}

// ---------------------------------------------------------------------------
// In the page: the history pages drawn and the long tasks

// Measures, without touching the page's code, each bridge message that
// carries a history page: from the moment the channel hands it to the page
// until the page's handlers have returned (the rows built, put in the list
// and, after older messages were added, the view re-anchored, which lays
// the list out), and until the next frame starts. Long tasks are collected
// from the engine's performance timeline.
const PROBE = `(() => {
  if (window.__soak) return true;
  const soak = window.__soak = { draws: [], longtasks: [], cur: null };
  T.event.listen('srv', (e) => {
    const ev = e && e.payload;
    if (ev && ev.t === 'history') soak.cur = { n: (ev.messages || []).length, cid: ev.channel_id };
  });
  const tr = qt.webChannelTransport;
  const orig = tr.onmessage;
  tr.onmessage = function (...args) {
    soak.cur = null;
    const t0 = performance.now();
    const r = orig.apply(this, args);
    const c = soak.cur;
    if (c) {
      c.at = t0;
      c.ms = performance.now() - t0;
      soak.draws.push(c);
      requestAnimationFrame(() => { c.frame = performance.now() - t0; });
      soak.cur = null;
    }
    return r;
  };
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) soak.longtasks.push({ at: e.startTime, ms: e.duration });
  }).observe({ type: 'longtask', buffered: true });
  return true;
})()`;

const STATE = `import(new URL('js/state.js', document.baseURI).href).then(({ S }) => {
  const box = S.msgs.get(S.route.channelId);
  const sc = document.querySelector('.messages');
  const out = { len: box ? box.list.length : 0, last: box && box.list.length ? box.list[box.list.length - 1].id : null,
    hasMore: !!(box && box.hasMore), loading: !!(box && box.loading), rows: document.querySelectorAll('.msg-list .msg').length,
    users: S.users.size, top: sc ? sc.scrollTop : 0, fromBottom: sc ? sc.scrollHeight - sc.scrollTop - sc.clientHeight : 0,
    nodes: document.getElementsByTagName('*').length };
  // the newest message held is drawn: the end of the list is the present
  const rows = document.querySelectorAll('.msg-list .msg[data-id]');
  out.atEnd = !box || !box.list.length || (rows.length > 0 && Number(rows[rows.length - 1].dataset.id) === out.last);
  if (sc && box) {
    const r = sc.getBoundingClientRect();
    const el = document.elementFromPoint(r.left + r.width / 2, r.top + 8);
    const row = el && el.closest('.msg[data-id]');
    const id = row ? Number(row.dataset.id) : null;
    const i = id == null ? -1 : box.list.findIndex((m) => m.id === id);
    out.above = i < 0 ? null : box.list.length - i;
  }
  return out;
})`;

// ---------------------------------------------------------------------------

// One reading: the process tree's PSS at once, then the JS heap after a
// collection, which waits for the page's main thread (late when the page
// is busy; the delay is noted).
async function sample(app, label, t0) {
  const at = Date.now();
  const pss = pssTree(app.proc.pid);
  await app.cdp.send('HeapProfiler.collectGarbage').catch(() => {});
  const heap = await app.cdp.send('Runtime.getHeapUsage');
  const dom = await app.cdp.send('Memory.getDOMCounters').catch(() => ({}));
  // and again once the collection has let go of what was garbage
  const collected = pssTree(app.proc.pid).total;
  const rendererMaps = {};
  for (const pid of pss.rendererPids) for (const [k, v] of Object.entries(pssByMapping(pid))) rendererMaps[k] = (rendererMaps[k] || 0) + v;
  const st = await app.cdp.eval(STATE);
  const late = (Date.now() - at) / 1000;
  const s = { label, t: (at - t0) / 60000, pss: pss.total, collected, parts: pss, browserMaps: pssByMapping(app.proc.pid), rendererMaps, dom, heap: heap.usedSize, heapTotal: heap.totalSize,
    msgs: st.len, rows: st.rows, nodes: st.nodes, users: st.users, late, load: load() };
  log(`${label.padEnd(10)} PSS ${(s.pss / MIB).toFixed(1)} MiB (browser ${(pss.browser / MIB).toFixed(1)}, renderer `
    + `${(pss.renderer / MIB).toFixed(1)}, other ${(pss.other / MIB).toFixed(1)})  JS heap ${(s.heap / MIB).toFixed(1)} MiB  `
    + `messages held ${st.len}, rows ${st.rows}, DOM nodes ${st.nodes}, ${Math.round(st.fromBottom)} px above the end  load ${s.load}${late > 2 ? `  (the page answered ${late.toFixed(0)} s late)` : ''}`
    + `\n           after a collection PSS ${(collected / MIB).toFixed(1)} MiB; renderer by mapping (MiB): ${topMaps(rendererMaps)}; engine counts: ${dom.nodes} nodes (with those out of the document), `
    + `${dom.jsEventListeners} listeners, ${dom.documents} documents`);
  return s;
}

function topMaps(m) {
  return Object.entries(m).sort((a, b) => b[1] - a[1]).slice(0, 8).map(([k, v]) => `${k} ${(v / 1024).toFixed(1)}`).join(', ');
}

// Takes a sample every minute from t0 until stopped, beside whatever the
// run is doing.
function minuteSampler(app, t0, samples) {
  let stopped = false;
  let wake = null;
  const done = (async () => {
    for (let n = 1; ; n++) {
      const due = t0 + n * 60000;
      // a minute that passed while the page was slow to answer is skipped
      if (Date.now() > due + 30000) continue;
      while (!stopped && Date.now() < due) await new Promise((r) => { wake = r; setTimeout(r, Math.min(1000, due - Date.now())); });
      if (stopped) return;
      samples.push(await sample(app, `minute ${n}`, t0));
    }
  })();
  return async () => { stopped = true; if (wake) wake(); await done; };
}

function quantile(xs, q) {
  if (!xs.length) return NaN;
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(q * s.length))];
}

function slope(points) {
  const n = points.length;
  if (n < 2) return 0;
  const mx = points.reduce((a, p) => a + p.t, 0) / n;
  const my = points.reduce((a, p) => a + p.v, 0) / n;
  let num = 0;
  let den = 0;
  for (const p of points) { num += (p.t - mx) * (p.v - my); den += (p.t - mx) ** 2; }
  return den ? num / den : 0;
}

async function profile(app, ms, file) {
  await app.cdp.send('Profiler.enable');
  await app.cdp.send('Profiler.start');
  await sleep(ms);
  const { profile: prof } = await app.cdp.send('Profiler.stop');
  writeFileSync(file, JSON.stringify(prof));
  const self = new Map();
  const dt = (prof.endTime - prof.startTime) / prof.samples.length / 1000;
  const byId = new Map(prof.nodes.map((n) => [n.id, n]));
  for (const id of prof.samples) {
    const n = byId.get(id);
    const k = `${n.callFrame.functionName || '(anonymous)'} ${n.callFrame.url.split('/').pop()}:${n.callFrame.lineNumber + 1}`;
    self.set(k, (self.get(k) || 0) + dt);
  }
  const top = [...self].sort((a, b) => b[1] - a[1]).slice(0, 25);
  log(`profile ${file}: ${top.map(([k, v]) => `\n    ${v.toFixed(0).padStart(6)} ms  ${k}`).join('')}`);
}

async function main() {
  log(`soak: ${TOTAL} messages over ${MINUTES} min, then ${SCROLL_BACK} messages of history scrolled back and forward; `
    + `history pages of ${PAGE_SIZE}; load ${load()}`);
  const [xvfb, server] = await Promise.all([startXvfb(), startServer({ config: { historyPageSize: PAGE_SIZE } })]);
  let app = null;
  let peers = null;
  try {
    app = await startProgram({ display: xvfb.display });
    const ui = await new Ui(app, 'soak').start();
    peers = new Peers(server);
    await peers.start();

    const signup = await app.cdp.eval(`T.core.invoke('signup', ${JSON.stringify({ url: server.url, username: 'ada',
      displayName: 'Ada', password: 'ada battery staple horse', email: null })}).then((v) => v, (e) => ({ err: String(e) }))`);
    if (signup.err) throw new Error(`sign-up: ${signup.err}`);
    await app.cdp.send('Page.reload');
    await ui.until(`!!document.querySelector('.layout')`, 'the signed-in frame', 60000);
    await ui.start();
    const joined = await app.cdp.eval(`T.core.invoke('send', { msg: { t: 'join_server', code: ${JSON.stringify(peers.invite)} } })
      .then(() => true, (e) => String(e))`);
    if (joined !== true) throw new Error(`join: ${joined}`);
    await ui.clickFor({ text: 'Soak', within: '.rail-item' }, { text: 'Message #general' }, 60000);
    await ui.click({ text: 'Message #general' });
    await peers.learnAudience([...peers.sessions.map((s) => s.account.username), 'ada']);
    await app.cdp.eval(PROBE);
    await sleep(3000);

    const t0 = Date.now();
    const samples = [await sample(app, 'start', t0)];
    const stopSampling = minuteSampler(app, t0, samples);

    log('sending');
    const profiled = PROFILE ? profile(app, 30000, PROFILE) : null;
    await peers.run();
    if (profiled) await profiled;
    const sentAt = Date.now();
    log(`sent ${peers.sent} (${JSON.stringify(peers.counts)}); waiting for Ada's page to show the last one`);
    let st;
    for (;;) {
      st = await app.cdp.eval(STATE);
      if (st.last != null && st.last >= peers.lastId) break;
      if (Date.now() - sentAt > 20 * 60000) break;
      await sleep(500);
    }
    const lag = (Date.now() - sentAt) / 1000;
    const caughtUp = st.last != null && st.last >= peers.lastId;
    log(caughtUp ? `the page showed the last message ${lag.toFixed(1)} s after it was sent`
      : `the page had not shown the last message ${lag.toFixed(0)} s after it was sent: it stopped at ${st.last}, the last is ${peers.lastId}`);
    samples.push(await sample(app, 'sent', t0));

    // Scrolling as a person does: wheel turns over the message list, a frame
    // between each, the page asking for older pages as it nears the top.
    const box = await app.cdp.eval(`(() => { const r = document.querySelector('.messages').getBoundingClientRect();
      return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) }; })()`);
    const frame = () => app.cdp.eval('new Promise((r) => requestAnimationFrame(() => setTimeout(() => r(true), 0)))');
    const wheel = async (dy) => {
      await app.cdp.send('Input.dispatchMouseEvent', { type: 'mouseWheel', x: box.x, y: box.y, deltaX: 0, deltaY: dy });
      await frame();
      await sleep(25);
    };
    const backFrom = await app.cdp.eval('performance.now()');
    const drawsBefore = (await app.cdp.eval('window.__soak.draws.length'));
    const backStart = Date.now();
    log('scrolling back');
    const scrollProfiled = PROFILE ? profile(app, 20000, `${PROFILE}.scroll`) : null;
    let ticks = 0;
    for (;;) {
      await wheel(-360);
      ticks += 1;
      if (ticks % 10) continue;
      st = await app.cdp.eval(STATE);
      if (st.above != null && st.above >= SCROLL_BACK) break;
      if (!st.hasMore && st.top <= 0) break;
      if (Date.now() - backStart > 30 * 60000) break;
      if (ticks % 200 === 0) log(`  ${st.above} messages back, ${st.len} held, ${st.rows} rows`);
    }
    log(`scrolled back through ${st.above} messages in ${((Date.now() - backStart) / 1000).toFixed(0)} s (${ticks} wheel turns); `
      + `${st.len} messages held, ${st.rows} rows drawn`);
    if (scrollProfiled) await scrollProfiled;
    samples.push(await sample(app, 'back', t0));
    const backTo = await app.cdp.eval('performance.now()');
    const fwdStart = Date.now();
    log('scrolling forward');
    ticks = 0;
    for (;;) {
      await wheel(360);
      ticks += 1;
      if (ticks % 10) continue;
      st = await app.cdp.eval(STATE);
      if (st.fromBottom < 2 && st.atEnd) break;
      if (Date.now() - fwdStart > 30 * 60000) break;
    }
    const fwdTo = await app.cdp.eval('performance.now()');
    log(`back at the present in ${((Date.now() - fwdStart) / 1000).toFixed(0)} s (${ticks} wheel turns)`);
    await sleep(3000);
    await stopSampling();
    samples.push(await sample(app, 'end', t0));

    const probe = await app.cdp.eval('window.__soak');
    const draws = probe.draws.slice(drawsBefore).filter((d) => d.n > 0);
    const during = (a, b) => probe.longtasks.filter((x) => x.at >= a && x.at <= b);
    const backLong = during(backFrom, backTo);
    const fwdLong = during(backTo, fwdTo);
    const longest = Math.max(0, ...backLong.map((x) => x.ms), ...fwdLong.map((x) => x.ms));

    // Figures and ratios
    samples.sort((a, b) => a.t - b.t);
    const start = samples[0];
    const end = samples[samples.length - 1];
    const half = end.t / 2;
    const lastHalf = samples.filter((s) => s.t >= half);
    const pssSlope = slope(lastHalf.map((s) => ({ t: s.t, v: s.pss })));
    const heapSlope = slope(lastHalf.map((s) => ({ t: s.t, v: s.heap })));
    const rise = pssSlope * (end.t - half);
    const heapRise = heapSlope * (end.t - half);
    const ms = draws.map((d) => d.ms);
    const frames = draws.filter((d) => d.frame != null).map((d) => d.frame);
    const fmt = (x) => x.toFixed(2);
    console.log('');
    console.log(`== soak: ${peers.sent} messages (${JSON.stringify(peers.counts)}) over ${MINUTES} min, `
      + `${st.len} held at the end; load ${load()}`);
    console.log('memory          PSS MiB   JS heap MiB   messages held   DOM nodes');
    for (const s of samples) {
      console.log(`${s.label.padEnd(14)} ${(s.pss / MIB).toFixed(1).padStart(8)} ${(s.heap / MIB).toFixed(1).padStart(12)} `
        + `${String(s.msgs).padStart(14)} ${String(s.nodes).padStart(11)}   (${s.t.toFixed(1)} min, load ${s.load})`);
    }
    console.log(`PSS at the end / after sign-in: ${fmt(end.pss / start.pss)} (target ≤ 1.50); both after a collection: `
      + `${fmt(end.collected / start.collected)}   `
      + `JS heap: ${fmt(end.heap / start.heap)}`);
    console.log(`last half (${half.toFixed(1)}–${end.t.toFixed(1)} min): PSS slope ${(pssSlope / MIB).toFixed(2)} MiB/min, `
      + `fitted rise ${(rise / MIB).toFixed(1)} MiB = ${fmt(rise / start.pss)} of memory after sign-in (flat: ≤ 0.10); `
      + `JS heap slope ${(heapSlope / MIB).toFixed(2)} MiB/min, rise ${fmt(heapRise / start.heap)} of the start`);
    console.log(`history pages drawn while scrolling back: ${draws.length} (${quantile(draws.map((d) => d.n), 0.5)} messages each); `
      + `handled in median ${fmt(quantile(ms, 0.5))} ms, p90 ${fmt(quantile(ms, 0.9))} ms, max ${fmt(Math.max(0, ...ms))} ms; `
      + `to the next frame median ${fmt(quantile(frames, 0.5))} ms, max ${fmt(Math.max(0, ...frames))} ms`);
    console.log(`page draw / 20 ms: median ${fmt(quantile(ms, 0.5) / 20)}, max ${fmt(Math.max(0, ...ms) / 20)} (target < 1)`);
    console.log(`long tasks while scrolling: ${backLong.length} back, ${fwdLong.length} forward; longest ${fmt(longest)} ms; `
      + `longest / 50 ms: ${fmt(longest / 50)} (target ≤ 1)`);
    console.log(`the page showed the last message ${caughtUp ? `${lag.toFixed(1)} s after it was sent` : 'never (gave up)'}`);
    if (peers.errors.length) console.log(`server refusals to the peers: ${peers.errors.length}: ${[...new Set(peers.errors)].slice(0, 5).join('; ')}`);
    if (app.problems.length) console.log(`page errors: ${JSON.stringify(app.problems).slice(0, 500)}`);
    console.log(`the program's own process (MiB): after sign-in ${topMaps(start.browserMaps)}; at the end ${topMaps(end.browserMaps)}`);
    console.log(`by process (MiB): after sign-in browser ${(start.parts.browser / MIB).toFixed(1)}, renderer `
      + `${(start.parts.renderer / MIB).toFixed(1)}, other ${(start.parts.other / MIB).toFixed(1)}; at the end browser `
      + `${(end.parts.browser / MIB).toFixed(1)}, renderer ${(end.parts.renderer / MIB).toFixed(1)}, other ${(end.parts.other / MIB).toFixed(1)}`);
    if (JSON_OUT) {
      writeFileSync(JSON_OUT, JSON.stringify({ scale: SCALE, total: peers.sent, counts: peers.counts, samples, draws,
        longtasks: { back: backLong, forward: fwdLong }, lag, caughtUp }, null, 1));
    }
  } finally {
    if (peers) peers.close();
    if (app) await app.close();
    server.stop();
    xvfb.stop();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
