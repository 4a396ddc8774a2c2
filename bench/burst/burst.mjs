#!/usr/bin/env node
// A burst of events to the real program on the loopback server, measured:
// what a client meets when it reconnects to a very busy community, or when a
// hostile or badly lagging server sends everything at once.
//
// Ada signs up in the real program (under Xvfb, driven over the DevTools
// protocol like the end-to-end tests), joins a community of scripted peers
// whose channels already hold some history, looks at #random (so the page
// holds that channel's history too) and sits in #general. Then:
//
// 1. the burst: 25,000 sealed messages in 5 s, spread over #general (half),
//    the community's other text channels and a direct conversation with
//    Ada, every one a real message the server stores and hands on;
// 2. 60 s of quiet, then the flood: 2 minutes of a mix of messages,
//    reactions, typing and presence changes; then 60 s of quiet again.
//
// Throughout, a key press is sent to the page every 100 ms, from a thread
// of its own (bench/support/keyprobe.mjs), and the time it takes to be
// handled is noted (the DevTools protocol answers a key event once the page
// has handled it), memory is read every second, and the
// page's long tasks are collected. It prints, beside its target:
// - the longest time the page did not answer (the longest key round trip,
//   and the longest task), target ≤ 250 ms;
// - the time from the burst's end until the page answers again (a key round
//   trip under 100 ms) and until it has caught up (the burst's last message
//   drawn in #general), target ≤ 30 s;
// - the program's and the renderer's memory at the start, at the peak and
//   60 s after the burst and after the flood, as ratios to the start: PSS
//   (the renderer's 60 s after within 1.5 times the start), RSS, and each
//   process's own memory (its anonymous PSS: heaps and the engine's
//   allocators), also once a collection has been forced. The file-backed
//   part of PSS is shared with every other engine process on the machine,
//   so it rises and falls as other programs start and end; the own memory
//   leaves it out, but holds whatever garbage the engine has not collected
//   yet.
//
//   node bench/burst/burst.mjs [--messages 25000] [--seconds 5] [--text CHARS] [--flood 120] [--quiet 60]
//                              [--json out.json] [--profile FILE]
//   node bench/burst/burst.mjs --long [--shape text|embeds|thumbs|command] [--bounds] [--quiet 60]
//   node bench/burst/burst.mjs --long --shape everything|files|reactions|profile|gif_thumb|... [--quiet 60]
//   node bench/burst/burst.mjs --long --shape crowd [--kinds presence,renamed] [--rate 100] [--quiet 60]
//   node bench/burst/burst.mjs --long --shape arrival [--quiet 60]
//   node bench/burst/burst.mjs --long --shape sign_in [--quiet 60]
//
// --text gives every message of the burst and the flood a text of that many
// characters (a sentence of words; by default 3 to 22 words).
//
// --long runs, in place of the burst and the flood, messages far longer
// than anyone may send (a peer's own client can send them): 100 of 400 KB
// of text each, arriving in #general while Ada reads it (live), then, after
// the quiet, as the history page of a community whose #general already
// holds 100 of them when Ada joins it and opens it (history). It prints the
// same figures for both; caught up means every row of the 100 drawn.
// --shape picks the part of the messages that is far too large (the end-to-
// end test of long messages sends the same): the text (the default), ten
// embeds' descriptions, two files' thumbnails or a command's arguments;
// --bounds sends messages of that shape at the bounds the program shows a
// message within instead, the figures to hold the others against.
//
// The shapes of peer_shapes.mjs (the end-to-end test of peer bounds sends
// them: every part of a message at its bound, files at their bounds,
// reactions, empty-string arguments, long keys, a peer's profile, pictures
// whose headers fool a reader on each of their roads) run on their own road
// only: live in #general, or as the history page of the Archive community
// (where a shape makes its own history page, the server answers Ada's
// request with it). Each run sends first the floor a shape is held
// against, 100 messages of 4,000 characters live in #general, and prints
// the shape's longest key round trip and renderer as ratios to it.
//
// --shape crowd is the big community of crowd_shapes.mjs (the end-to-end
// test of crowd bounds sends it too): after the same floor, a community of
// 5,000 members with avatars joins Ada's page, which opens it with its
// member list, and its members change presence 100 times a second for 30 s
// (--kinds and --rate: other changes of the crowd server's, at another rate;
// `renamed` gives a member a new name and status and takes its avatar off).
// It prints the longest key round trip while the changes arrive and for the
// quiet after them, as a ratio to the floor's and to 100 ms (target ≤ 1 on
// a quiet machine).
//
// --shape arrival: after the same floor, a community of 5,000 members whose
// records are of the size a big community's are (an event of about 36 MB)
// is added to Ada's page; it prints the longest key round trip from its
// sending until the page has taken every member, as a ratio to the floor's
// and to 250 ms.
//
// --shape sign_in: after the same floor, Ada is made a member of 8
// communities of 5,000 members with records of that size (she is not told),
// and the server drops her connection: the program signs in again with a
// reply of about 47 MB. It prints the longest key round trip and the
// renderer's peak from the drop until the page has taken every member, as
// ratios to the floor's.
//
// --profile writes a CPU profile of the page from the burst's start until
// it has caught up, and prints the functions that took the most time.
// TOLVANE_BUILD_DIR picks the build (build/dev by default; scripts/bench
// uses build/release).
import { writeFileSync } from 'node:fs';
import crypto from 'node:crypto';
import os from 'node:os';
import { Worker, isMainThread, parentPort, workerData } from 'node:worker_threads';
import { sealEnvelope } from '../../tests/server/sealing.mjs';
import { Account, Identity, community } from '../../tests/server/peer.mjs';
import { pssByMapping, pssTree } from '../support/procmem.mjs';
import { startKeyProbe } from '../support/keyprobe.mjs';
import { SHAPES } from '../../tests/e2e/oversize.mjs';
import { BASELINE, PEER_SHAPES } from '../../tests/e2e/peer_shapes.mjs';
import { bodyText, uploader } from '../../tests/e2e/pagecost.mjs';
import { CHANGE_SECONDS, MEMBERS, openMembers, untilSent } from '../../tests/e2e/crowd_shapes.mjs';

const MIB = 1024 * 1024;

// ---------------------------------------------------------------------------
// Sealing, spread over worker threads: a burst's envelopes are sealed before
// it starts, so the peers can send them as fast as the burst asks.

if (!isMainThread) {
  const { jobs, identities } = workerData;
  const ids = identities.map((j) => Identity.fromJSON(j));
  const out = jobs.map((j) => sealEnvelope(ids[j.peer], j.sender, j.ctx, j.body, j.recipients));
  parentPort.postMessage(out);
}

function sealAll(jobs, identities) {
  const workers = Math.max(1, Math.min(4, os.cpus().length - 1));
  const per = Math.ceil(jobs.length / workers);
  const parts = [];
  for (let w = 0; w < workers; w++) {
    const slice = jobs.slice(w * per, (w + 1) * per);
    if (!slice.length) continue;
    parts.push(new Promise((resolve, reject) => {
      const worker = new Worker(new URL(import.meta.url), { workerData: { jobs: slice, identities } });
      worker.once('message', resolve);
      worker.once('error', reject);
    }));
  }
  return Promise.all(parts).then((lists) => lists.flat());
}

async function main({ startProgram, startXvfb, startServer, serverControl, sleep }, Ui) {
  const argv = process.argv.slice(2);
  const opt = (name, dflt) => {
    const i = argv.indexOf(`--${name}`);
    return i >= 0 && i + 1 < argv.length ? argv[i + 1] : dflt;
  };
  const BURST = Number(opt('messages', '25000'));
  const BURST_S = Number(opt('seconds', '5'));
  const FLOOD_S = Number(opt('flood', '120'));
  const QUIET_S = Number(opt('quiet', '60'));
  const JSON_OUT = opt('json', null);
  const PROFILE = opt('profile', null);
  const TEXT = opt('text', null) == null ? null : Number(opt('text', null));
  const LONG = argv.includes('--long');
  const SHAPE = opt('shape', 'text');
  const SIDE = argv.includes('--bounds') ? 'bound' : 'over';
  // the crowd's changes: their kinds (of the crowd server's: presence,
  // profile, renamed) and how many a second
  const CROWD_KINDS = opt('kinds', 'presence').split(',');
  const CROWD_RATE = Number(opt('rate', '100'));
  if (!SHAPES[SHAPE] && !PEER_SHAPES[SHAPE] && SHAPE !== CROWD && SHAPE !== ARRIVAL && SHAPE !== SIGN_IN) {
    throw new Error(`--shape: one of ${[...Object.keys(SHAPES), ...Object.keys(PEER_SHAPES), CROWD, ARRIVAL, SIGN_IN].join(', ')}`);
  }
  if ((SHAPE === CROWD || SHAPE === ARRIVAL || SHAPE === SIGN_IN) && SIDE === 'bound') throw new Error(`--bounds: only with ${Object.keys(SHAPES).join(', ')}`);
  if (PEER_SHAPES[SHAPE] && SIDE === 'bound') throw new Error(`--bounds: only with ${Object.keys(SHAPES).join(', ')}`);
  // the flood, per second
  const FLOOD = { message: 100, reaction: 100, typing: 100, presence: 40 };
  const PEERS = 4;
  // how long to wait for the page to catch up before giving up on it
  const GIVE_UP_MS = 15 * 60000;

  const t0 = Date.now();
  const log = (...a) => console.log(`[${((Date.now() - t0) / 1000).toFixed(1).padStart(6)} s]`, ...a);
  const load = () => os.loadavg().map((x) => x.toFixed(1)).join(' ');

  log(LONG && SHAPE === ARRIVAL ? `a big community arriving after ${LONG_COUNT} messages of ${BASELINE.what}; load ${load()}`
    : LONG && SHAPE === SIGN_IN ? `a sign-in of ${SIGN_IN_COMMUNITIES} big communities after ${LONG_COUNT} messages of ${BASELINE.what}; load ${load()}`
    : LONG && SHAPE === CROWD ? `a big community after ${LONG_COUNT} messages of ${BASELINE.what}; load ${load()}`
    : LONG ? `long messages: ${longCount(SHAPE)}, each with ${longWhat(SHAPE, SIDE)}, ${PEER_SHAPES[SHAPE] ? PEER_SHAPES[SHAPE].road : 'live and as a history page'}; `
    + `load ${load()}`
    : `burst: ${BURST} messages${TEXT ? ` of ${TEXT} characters` : ''} in ${BURST_S} s, then ${FLOOD_S} s of mixed flood; load ${load()}`);
  // (with --long the server keeps no copy of the hundreds of MiB it hands on)
  const [xvfb, server] = await Promise.all([startXvfb(), startServer({ config: { historyPageSize: 100, keepFrames: !LONG } })]);
  let app = null;
  const sessions = [];
  try {
    app = await startProgram({ display: xvfb.display });
    const ui = await new Ui(app, 'burst').start();

    // --- the peers, their community and a conversation with Ada
    const accounts = Array.from({ length: PEERS }, (_, i) => new Account(`peer${i + 1}`, { displayName: `Peer ${i + 1}` }));
    sessions.push(...await Promise.all(accounts.map((a) => a.signup(server.url))));
    const owner = sessions[0];
    const guild = await community(owner, sessions.slice(1), 'Burst');
    const texts = guild.channels.filter((c) => c.kind === 'text');
    for (const name of ['random', 'builds', 'releases']) {
      owner.send({ t: 'create_channel', server_id: guild.id, name, kind: 'text' });
      texts.push((await owner.waitFor((m) => m.t === 'channel_created' && m.channel.name === name)).channel);
    }
    const general = texts.find((c) => c.name === 'general');
    const others = texts.filter((c) => c !== general);
    const invite = await owner.ask({ t: 'create_invite', server_id: guild.id }, 'invite');
    // (--long) a community Ada joins only once its #general holds long messages
    const archive = LONG ? await community(owner, [], 'Archive') : null;
    const archiveInvite = LONG ? await owner.ask({ t: 'create_invite', server_id: archive.id }, 'invite') : null;

    const signup = await app.cdp.eval(`T.core.invoke('signup', ${JSON.stringify({ url: server.url, username: 'ada',
      displayName: 'Ada', password: 'ada battery staple horse', email: null })}).then((v) => v, (e) => ({ err: String(e) }))`);
    if (signup.err) throw new Error(`sign-up: ${signup.err}`);
    await app.cdp.send('Page.reload');
    await ui.until(`!!document.querySelector('.layout')`, 'the signed-in frame', 60000);
    await ui.start();
    const joined = await app.cdp.eval(`T.core.invoke('send', { msg: { t: 'join_server', code: ${JSON.stringify(invite.code)} } })
      .then(() => true, (e) => String(e))`);
    if (joined !== true) throw new Error(`join: ${joined}`);
    const ada = await serverControl(server, 'user', { username: 'ada' });
    sessions[1].send({ t: 'open_dm', user_ids: [ada.id] });
    const dmChannel = (await sessions[1].waitFor((m) => m.t === 'dm_added' && m.dm.members.some((x) => x.user.id === ada.id))).dm.channel;

    // --- who reads what, by published keys
    const members = [];
    for (const name of [...sessions.map((s) => s.account.username), 'ada']) {
      const u = await serverControl(server, 'user', { username: name });
      members.push({ id: u.id, dhPk: u.dh_pk });
    }
    const dmMembers = members.filter((m) => m.id === ada.id || m.id === sessions[1].account.id);

    // The channels have some history, so Ada's page shows a full channel
    // from the start: 200 messages in #general, 100 in #random.
    for (let i = 0; i < 300; i++) {
      const s = sessions[i % PEERS];
      const channel = i < 200 ? general : others[0];
      const body = JSON.stringify({ text: `${sentence(4 + (i % 15))} ${i}`, ts: Date.now() });
      s.send({ t: 'send_message', channel_id: channel.id, envelope: sealEnvelope(s.account.identity, s.account.id, `msg:${channel.id}`, body, members), attachments: [] });
    }
    for (let i = 0; i < 300; i++) await owner.waitFor('message', 30000);

    // Ada looks at #random, then sits in #general
    await ui.clickFor({ text: 'Burst', within: '.rail-item' }, { text: 'random' }, 60000);
    await ui.clickFor({ text: 'random' }, { text: 'Message #random' });
    await ui.clickFor({ text: 'general' }, { text: 'Message #general' });

    // --- the peers' inboxes: dropped, but the first peer notes the ids of
    // #general's messages (to react to), how many it saw and the newest
    const recent = [];
    let lastGeneral = null;
    let seenGeneral = 0;
    // messages of any channel the first peer saw, by channel id
    const seen = new Map();
    const errors = [];
    // A message's id and channel are read from the start of its frame: the
    // key presses that time the page go out from this process, and reading
    // whole frames of megabytes, many of them at once, would hold those
    // back and time this process rather than the page.
    const HEAD = /^\{"t":"message","message":\{"id":(\d+),"channel_id":(\d+)[,}]/;
    for (const [i, s] of sessions.entries()) {
      s.ws.removeAllListeners('message');
      s.ws.on('message', (data) => {
        const head = data.toString('utf8', 0, 200);
        if (head.startsWith('{"t":"error"')) errors.push(JSON.parse(data.toString('utf8')).message);
        if (i !== 0 || !head.startsWith('{"t":"message"')) return;
        const ids = HEAD.exec(head);
        const m = ids ? { id: Number(ids[1]), channel_id: Number(ids[2]) } : JSON.parse(data.toString('utf8')).message;
        const c = seen.get(m.channel_id) || { count: 0, last: null };
        seen.set(m.channel_id, { count: c.count + 1, last: m.id });
        if (m.channel_id !== general.id) return;
        lastGeneral = m.id;
        seenGeneral += 1;
        recent.push(m.id);
        if (recent.length > 300) recent.shift();
      });
    }

    const ctx = { app, ui, sessions, members, general, seen, sleep, ada, server, serverControl,
      archive: archive && { channel: archive.channels.find((c) => c.kind === 'text'), code: archiveInvite.code } };
    // --- every message of the burst and of the flood, sealed beforehand
    const floodMessages = LONG ? 0 : FLOOD.message * FLOOD_S;
    const jobs = [];
    const plan = [];
    for (let n = 0; n < (LONG ? 0 : BURST) + floodMessages; n++) {
      // the burst ends in #general, so its last message says the page has
      // taken in the whole burst
      const roll = n === BURST - 1 || n === BURST + floodMessages - 1 ? 0 : crypto.randomInt(100);
      const inDm = roll >= 90;
      const channel = roll < 50 ? general : inDm ? dmChannel : others[roll % others.length];
      const peer = inDm ? 1 : crypto.randomInt(PEERS);
      const words = TEXT ? sentence(Math.ceil(TEXT / 4)).slice(0, TEXT - String(n).length - 1) : sentence(3 + crypto.randomInt(20));
      const body = { text: `${words} ${n}`, ts: Date.now() };
      if (crypto.randomInt(100) < 3) body.text += ' @ada';
      jobs.push({ peer, sender: sessions[peer].account.id, ctx: `msg:${channel.id}`, body: JSON.stringify(body),
        recipients: inDm ? dmMembers : members });
      plan.push({ peer, channel: channel.id });
    }
    log(`sealing ${jobs.length} envelopes`);
    const sealed = await sealAll(jobs, sessions.map((s) => s.account.identity.toJSON()));
    const frames = sealed.map((envelope, n) => JSON.stringify({ t: 'send_message', channel_id: plan[n].channel, envelope, attachments: [] }));
    log('sealed');

    // --- probes: long tasks and the last message drawn, in the page
    await app.cdp.eval(PROBE);
    const rows = (id) => app.cdp.eval(`!!document.querySelector('.msg-list .msg[data-id="${id}"]')`);

    // memory, every second, off the page
    const mem = [];
    const memTimer = setInterval(() => {
      const p = pssTree(app.proc.pid);
      mem.push({ at: Date.now(), browser: p.browser, renderer: p.renderer, rendererRss: p.rendererRss, rendererAnon: p.rendererAnon,
        browserAnon: p.browserAnon, total: p.total });
    }, 1000);

    // key round trips, one after the other, a tenth of a second apart,
    // timed from a thread of their own
    const keys = [];
    const keyProbe = startKeyProbe(app.port, keys);
    await keyProbe.ready;

    await sleep(5000);
    const start = memAt(mem, Date.now());
    const startHeap = await heapAfterCollection(app);
    log(`start: program ${mb(start.browser)}, renderer ${mb(start.renderer)} MiB; JS heap after a collection ${mb(startHeap.heap)} MiB; `
      + `renderer by mapping (MiB): ${rendererMaps(app.proc.pid)}`);

    let phases;
    if (LONG) {
      phases = await longMessages({ ...ctx, mem, keys, quietS: QUIET_S, log, shape: SHAPE, side: SIDE,
        crowdKinds: CROWD_KINDS, crowdRate: CROWD_RATE });
    } else {
      // --- 1. the burst
      log(`burst: ${BURST} messages`);
      if (PROFILE) {
        await app.cdp.send('Profiler.enable');
        await app.cdp.send('Profiler.setSamplingInterval', { interval: 500 });
        await app.cdp.send('Profiler.start');
      }
      const burstFrom = Date.now();
      await sendPaced(frames.slice(0, BURST), plan, sessions, BURST_S * 1000, sleep);
      const burstTo = Date.now();
      log(`burst sent in ${((burstTo - burstFrom) / 1000).toFixed(1)} s; waiting for the page`);
      const burstLast = await untilHandedOn(() => seenGeneral, () => lastGeneral, countIn(plan, BURST, general.id), sleep);
      const caught = await untilDrawn(rows, burstLast, burstTo, GIVE_UP_MS, sleep);
      log(caught != null ? `caught up ${(caught / 1000).toFixed(1)} s after the burst's end` : 'never caught up');
      if (PROFILE) {
        const { profile } = await app.cdp.send('Profiler.stop');
        writeFileSync(PROFILE, JSON.stringify(profile));
        log(`profile ${PROFILE}:${topFunctions(profile)}`);
      }
      const burstAnswer = answeredAgain(keys, burstTo);
      while (Date.now() < burstTo + QUIET_S * 1000) await sleep(500);
      const afterBurst = memAt(mem, Date.now());
      afterBurst.late = (Date.now() - burstTo) / 1000;
      const afterBurstHeap = await heapAfterCollection(app);
      log(`${afterBurst.late.toFixed(0)} s after the burst: program ${mb(afterBurst.browser)}, renderer ${mb(afterBurst.renderer)} MiB; `
        + `renderer by mapping (MiB): ${rendererMaps(app.proc.pid)}`);

      // --- 2. the flood
      log(`flood: ${FLOOD_S} s of ${JSON.stringify(FLOOD)} a second`);
      const floodFrom = Date.now();
      if (PROFILE) await app.cdp.send('Profiler.start');
      await flood({ frames: frames.slice(BURST), plan: plan.slice(BURST), sessions, seconds: FLOOD_S, rates: FLOOD, recent, channels: texts, sleep });
      const floodTo = Date.now();
      if (PROFILE) {
        const { profile } = await app.cdp.send('Profiler.stop');
        writeFileSync(`${PROFILE}.flood`, JSON.stringify(profile));
        log(`profile ${PROFILE}.flood:${topFunctions(profile)}`);
      }
      const floodLast = await untilHandedOn(() => seenGeneral, () => lastGeneral, countIn(plan, BURST + floodMessages, general.id), sleep);
      const floodCaught = await untilDrawn(rows, floodLast, floodTo, GIVE_UP_MS, sleep);
      log(floodCaught != null ? `caught up ${(floodCaught / 1000).toFixed(1)} s after the flood's end` : 'never caught up after the flood');
      while (Date.now() < floodTo + QUIET_S * 1000) await sleep(500);
      const afterFlood = memAt(mem, Date.now());
      afterFlood.late = (Date.now() - floodTo) / 1000;
      const afterFloodHeap = await heapAfterCollection(app);
      log(`${afterFlood.late.toFixed(0)} s after the flood: program ${mb(afterFlood.browser)}, renderer ${mb(afterFlood.renderer)} MiB; `
        + `renderer by mapping (MiB): ${rendererMaps(app.proc.pid)}`);
      phases = [
        { name: 'burst', from: burstFrom, to: burstTo + QUIET_S * 1000, caught, answer: burstAnswer, after: afterBurst, heap: afterBurstHeap,
          what: `${BURST} messages${TEXT ? ` of ${TEXT} characters` : ''} in ${((burstTo - burstFrom) / 1000).toFixed(2)} s` },
        { name: 'flood', from: floodFrom, to: floodTo + QUIET_S * 1000, caught: floodCaught, answer: answeredAgain(keys, floodTo), after: afterFlood, heap: afterFloodHeap,
          what: `${FLOOD_S} s of ${JSON.stringify(FLOOD)} a second` },
      ];
    }
    await keyProbe.stop();
    clearInterval(memTimer);

    const probe = await app.cdp.eval('window.__burst');
    const st = await app.cdp.eval(STATE);
    const longKey = (a, b) => Math.max(0, ...keys.filter((k) => k.at >= a && k.at <= b).map((k) => k.ms));
    const longTask = (a, b) => Math.max(0, ...probe.longtasks.filter((x) => x.wall >= a && x.wall <= b).map((x) => x.ms));
    const peak = (a, b, k) => Math.max(0, ...mem.filter((s) => s.at >= a && s.at <= b).map((s) => s[k]));
    const r = (x) => x.toFixed(2);
    console.log('');
    console.log(`== ${phases.map((p) => `${p.name}: ${p.what}`).join('; ')}; load ${load()}`);
    console.log(`start: program ${mb(start.browser)} MiB, renderer ${mb(start.renderer)} MiB, JS heap ${mb(startHeap.heap)} MiB`);
    for (const p of phases) {
      const key = longKey(p.from, p.to);
      const task = longTask(p.from, p.to);
      console.log(`-- ${p.name}`);
      if (p.longest != null) console.log(`the longest text the page holds: ${p.longest} characters; rows that say the message `
        + `was cut: ${p.noted} of ${p.rows}`);
      console.log(`longest key round trip ${key} ms, longest task ${Math.round(task)} ms; `
        + `longest / 250 ms: ${r(Math.max(key, task) / 250)} (target ≤ 1)`);
      const floor = phases.find((x) => x.name === 'baseline');
      if (floor && p !== floor) {
        const fk = longKey(floor.from, floor.to);
        console.log(`against the baseline of this run (longest key round trip ${fk} ms): ${r(key / Math.max(1, fk))}; `
          + `renderer ${p.after.late.toFixed(0)} s after: ${r(p.after.renderer / floor.after.renderer)}`);
      }
      if (p.name === CROWD) console.log(`longest key round trip while the changes arrive and after: ${key} ms; / 100 ms: ${r(key / 100)} (target ≤ 1)`);
      if (p.name === ARRIVAL) console.log(`longest key round trip while the community arrives: ${key} ms; / 250 ms: ${r(key / 250)} (target ≤ 1); `
        + `every member taken ${r(p.caught / 1000)} s after it was sent`);
      if (p.name === SIGN_IN) {
        const fk = longKey(floor.from, floor.to);
        const fr = peak(floor.from, floor.to, 'renderer');
        console.log(`longest key round trip while the communities arrive: ${key} ms; / the floor's (${fk} ms): ${r(key / Math.max(1, fk))}; `
          + `/ 250 ms: ${r(key / 250)} (target ≤ 1); renderer's peak / the floor's (${mb(fr)} MiB): `
          + `${r(peak(p.from, p.to, 'renderer') / fr)} (target ≤ 3); every member taken ${r(p.caught / 1000)} s after the drop`);
      }
      if (p.name === CROWD) console.log(`answers again (a key under 100 ms) ${p.answer == null ? 'never' : `${r(p.answer / 1000)} s`} after the changes' end`);
      else if (p.name === ARRIVAL || p.name === SIGN_IN) console.log(`answers again (a key under 100 ms) ${p.answer == null ? 'never' : `${r(p.answer / 1000)} s`} after the arrival`);
      else console.log(`answers again (a key under 100 ms) ${p.answer == null ? 'never' : `${r(p.answer / 1000)} s`} after the ${p.name}'s end; `
        + `caught up ${p.caught == null ? 'never' : `${r(p.caught / 1000)} s`} after it; caught up / 30 s: `
        + `${p.caught == null ? '∞' : r(p.caught / 30000)} (target ≤ 1)`);
      const pb = peak(p.from, p.to, 'browser');
      const pr = peak(p.from, p.to, 'renderer');
      console.log(`program:  start ${mb(start.browser)}, peak ${mb(pb)}, ${p.after.late.toFixed(0)} s after ${mb(p.after.browser)} MiB; `
        + `peak / start ${r(pb / start.browser)}, after / start ${r(p.after.browser / start.browser)}`);
      console.log(`renderer: start ${mb(start.renderer)}, peak ${mb(pr)}, ${p.after.late.toFixed(0)} s after ${mb(p.after.renderer)} MiB; `
        + `peak / start ${r(pr / start.renderer)}, after / start ${r(p.after.renderer / start.renderer)} (target ≤ 1.50); `
        + `JS heap after a collection ${mb(p.heap.heap)} MiB`);
      const rr = peak(p.from, p.to, 'rendererRss');
      console.log(`renderer (RSS): start ${mb(start.rendererRss)}, peak ${mb(rr)}, ${p.after.late.toFixed(0)} s after ${mb(p.after.rendererRss)} MiB; `
        + `peak / start ${r(rr / start.rendererRss)}, after / start ${r(p.after.rendererRss / start.rendererRss)}`);
      const ra = peak(p.from, p.to, 'rendererAnon');
      console.log(`renderer (its own memory, anonymous PSS): start ${mb(start.rendererAnon)}, peak ${mb(ra)}, ${p.after.late.toFixed(0)} s after `
        + `${mb(p.after.rendererAnon)} MiB; peak / start ${r(ra / start.rendererAnon)}, after / start ${r(p.after.rendererAnon / start.rendererAnon)}; `
        + `after a forced collection ${mb(p.heap.own)} MiB against ${mb(startHeap.own)} at the start: ${r(p.heap.own / startHeap.own)}`);
      const ba = peak(p.from, p.to, 'browserAnon');
      console.log(`program (its own memory, anonymous PSS): start ${mb(start.browserAnon)}, peak ${mb(ba)}, ${p.after.late.toFixed(0)} s after `
        + `${mb(p.after.browserAnon)} MiB; peak / start ${r(ba / start.browserAnon)}, after / start ${r(p.after.browserAnon / start.browserAnon)}`);
    }
    console.log(`page at the end: ${st.len} messages held in #general, ${st.rows} rows drawn, ${st.nodes} DOM nodes, `
      + `${st.held} messages held in all, ${st.unread} unread in ${st.unreadChannels} channels`);
    if (errors.length) console.log(`server refusals to the peers: ${errors.length}: ${[...new Set(errors)].slice(0, 5).join('; ')}`);
    if (app.problems.length) console.log(`page errors: ${JSON.stringify(app.problems).slice(0, 500)}`);
    if (JSON_OUT) writeFileSync(JSON_OUT, JSON.stringify({ keys, mem, longtasks: probe.longtasks, phases, start }, null, 1));
  } finally {
    for (const s of sessions) s.close();
    if (app) await app.close();
    server.stop();
    xvfb.stop();
  }
}

// --long: messages far larger than anyone may send, from a peer's own
// client, live in #general and as a history page of the Archive community;
// or those of a shape of peer_shapes.mjs, on the shape's road.
const LONG_COUNT = 100;
const CROWD = 'crowd';
const ARRIVAL = 'arrival';
const SIGN_IN = 'sign_in';
const SIGN_IN_COMMUNITIES = 8;
// the arriving community's avatars: about the characters of a 48-pixel
// photo's PNG (so 5,000 members make an event of about 36 MB)
const ARRIVAL_AVATAR_CHARS = 6000;
const longCount = (shape) => (PEER_SHAPES[shape] ? PEER_SHAPES[shape].count : LONG_COUNT);
const longWhat = (shape, side) => (PEER_SHAPES[shape] || side === 'over' ? (PEER_SHAPES[shape] ?? SHAPES[shape]).what : `${shape} at the bounds`);

async function longMessages({ app, ui, sessions, members, general, seen, sleep, ada, server, serverControl, archive, mem, keys, quietS, log, shape, side,
  crowdKinds = ['presence'], crowdRate = 100 }) {
  const owner = sessions[0];
  const peerShape = PEER_SHAPES[shape];
  const count = longCount(shape);
  // what the bodies of a shape of peer_shapes.mjs need: the files it
  // uploads to the channel its messages go to
  const context = async (channel) => ({ peer: owner.account.id,
    files: peerShape?.prepare ? await peerShape.prepare({ upload: uploader(owner, server.http, channel) }) : null });
  const body = (n, ctx) => bodyText(peerShape ? peerShape.body(n, ctx) : SHAPES[shape][side](n, owner.account.id));
  const frames = async (channel, recipients, make = body, n = count) => {
    const ctx = make === body ? await context(channel) : null;
    return (await sealAll(Array.from({ length: n }, (_, i) => ({
      peer: 0, sender: owner.account.id, ctx: `msg:${channel.id}`, recipients, body: make(i + 1, ctx),
    })), sessions.map((s) => s.account.identity.toJSON())))
      .map((envelope) => JSON.stringify({ t: 'send_message', channel_id: channel.id, envelope, attachments: [] }));
  };
  // Sends the frames (a turn of this process's loop each, so the key
  // presses keep going out) and answers the id of the last once the server
  // has handed all of them back.
  const send = async (list, channel) => {
    const before = (seen.get(channel.id) || { count: 0 }).count;
    for (const f of list) {
      owner.ws.send(f);
      await new Promise(setImmediate);
    }
    while ((seen.get(channel.id) || { count: 0 }).count < before + list.length) await sleep(100);
    return seen.get(channel.id).last;
  };
  const rows = (id) => app.cdp.eval(`!!document.querySelector('.msg-list .msg[data-id="${id}"]')`);
  const page = () => app.cdp.eval(`import(new URL('js/state.js', document.baseURI).href).then(({ S }) => {
    let longest = 0;
    for (const b of S.msgs.values()) for (const m of b.list) longest = Math.max(longest, (m.text || '').length);
    const drawn = [...document.querySelectorAll('.msg-list .msg')];
    return { longest, rows: drawn.length, noted: drawn.filter((r) => r.querySelector('.msg-cut')).length };
  })`);
  const settle = async (name, from, to, caught, what = `${count} messages, each with ${longWhat(shape, side)}`) => {
    log(name === CROWD ? `${name}: the changes sent in ${((to - from) / 1000).toFixed(1)} s`
      : name === ARRIVAL || name === SIGN_IN ? `${name}: every member taken ${((to - from) / 1000).toFixed(1)} s after it was sent`
      : caught != null ? `${name}: every row drawn ${(caught / 1000).toFixed(1)} s after the last message` : `${name}: never drawn`);
    while (Date.now() < to + quietS * 1000) await sleep(500);
    const after = memAt(mem, Date.now());
    after.late = (Date.now() - to) / 1000;
    const heap = await heapAfterCollection(app);
    log(`${after.late.toFixed(0)} s after: program ${mb(after.browser)}, renderer ${mb(after.renderer)} MiB; `
      + `renderer by mapping (MiB): ${rendererMaps(app.proc.pid)}`);
    return { name, what, from, to: to + quietS * 1000, caught,
      answer: answeredAgain(keys, to), after, heap, ...await page() };
  };

  const crowd = shape === CROWD;
  const arrival = shape === ARRIVAL;
  const signIn = shape === SIGN_IN;
  const roads = crowd || arrival || signIn ? [] : peerShape ? [peerShape.road] : ['live', 'history'];
  log('sealing');
  const live = roads.includes('live') ? await frames(general, members) : null;
  const old = roads.includes('history') ? await frames(archive.channel, members.filter((m) => m.id === owner.account.id || m.id === ada.id)) : null;
  const phases = [];
  if (peerShape || crowd || arrival || signIn) {
    // the floor a shape is held against, in the same run: 100 ordinary
    // messages of 4,000 characters, live in #general
    const plain = await frames(general, members, (n) => bodyText(BASELINE.body(n)), LONG_COUNT);
    log('baseline: sending');
    const from = Date.now();
    const last = await send(plain, general);
    const to = Date.now();
    phases.push(await settle('baseline', from, to, await untilDrawn(rows, last, to, 15 * 60000, sleep), `${LONG_COUNT} messages, each with ${BASELINE.what}`));
  }
  if (live) {
    log('live: sending');
    const liveFrom = Date.now();
    // a shape's own profile comes first, while Ada watches
    if (peerShape?.profile) owner.send({ t: 'update_profile', ...peerShape.profile() });
    const liveLast = await send(live, general);
    const liveTo = Date.now();
    phases.push(await settle('live', liveFrom, liveTo, await untilDrawn(rows, liveLast, liveTo, 15 * 60000, sleep)));
  }
  if (old) {
    log('history: the Archive community gets its messages, then Ada joins it');
    const oldLast = await send(old, archive.channel);
    if (peerShape?.history) {
      // the server answers Ada with the shape's own page
      const messages = await serverControl(server, 'messages', { channel_id: archive.channel.id });
      const page = peerShape.history({ messages, users: [owner.authOk.me] });
      await serverControl(server, 'fault-send', { t: 'history', user: 'ada', channel_id: archive.channel.id, times: 1000,
        action: { replace: { t: 'history', channel_id: archive.channel.id, ...page, has_more: false } } });
    }
    const joinedAt = Date.now();
    const joined = await app.cdp.eval(`T.core.invoke('send', { msg: { t: 'join_server', code: ${JSON.stringify(archive.code)} } })
      .then(() => true, (e) => String(e))`);
    if (joined !== true) throw new Error(`join: ${joined}`);
    // joining opens the community, whose #general asks for its newest page
    await ui.until(`!!document.querySelector('.msg-list .msg[data-id="${oldLast}"]')`, 'the history page drawn', 15 * 60000);
    phases.push(await settle('history', joinedAt, joinedAt, Date.now() - joinedAt));
  }
  if (arrival) {
    const what = `a community of ${MEMBERS} members (names of 64 characters, statuses of 256, abouts of 400, `
      + `avatars of ${ARRIVAL_AVATAR_CHARS} characters) arriving`;
    log(`arrival: ${what}`);
    const from = Date.now();
    const made = await serverControl(server, 'crowd', { username: 'ada', name: 'Crowd', channel: 'crowd', members: MEMBERS,
      full: true, avatarChars: ARRIVAL_AVATAR_CHARS });
    // (arrived: the page has taken every member, those the program left
    // out of the list counted)
    const taken = `import(new URL('js/state.js', document.baseURI).href).then(({ S }) => {
      const s = S.servers.get(${made.server_id}); return s ? s.members.size + (s.hiddenMembers || 0) : -1; })`;
    while (Date.now() - from < 15 * 60000 && await app.cdp.eval(taken) < made.members) await sleep(100);
    const to = Date.now();
    phases.push(await settle(ARRIVAL, from, to, to - from, what));
  }
  if (signIn) {
    const what = `a sign-in of ${SIGN_IN_COMMUNITIES} communities of ${MEMBERS} members (names of 64 characters, `
      + 'statuses of 256, abouts of 400)';
    log(`${SIGN_IN}: ${what}`);
    for (let i = 1; i <= SIGN_IN_COMMUNITIES; i++) {
      await serverControl(server, 'crowd', { username: 'ada', name: `Crowd ${i}`, channel: 'crowd', members: MEMBERS, full: true, quiet: true });
    }
    // (the core lists a community's first 5,000 members, and counts the rest)
    const all = SIGN_IN_COMMUNITIES * Math.min(MEMBERS + 1, 5000);
    const taken = `import(new URL('js/state.js', document.baseURI).href).then(({ S }) => {
      let n = 0; for (const s of S.servers.values()) if (s.name.startsWith('Crowd ')) n += s.members.size; return n; })`;
    const from = Date.now();
    await serverControl(server, 'cut', { target: 'ada' });
    while (Date.now() - from < 15 * 60000 && await app.cdp.eval(taken) < all) await sleep(100);
    const to = Date.now();
    phases.push(await settle(SIGN_IN, from, to, to - from, what));
  }
  if (crowd) {
    log(`crowd: a community of ${MEMBERS} members with avatars joins`);
    const made = await serverControl(server, 'crowd', { username: 'ada', name: 'Crowd', channel: 'crowd', members: MEMBERS, avatars: true });
    const joinedAt = Date.now();
    // (added by the server, not asked for here: the user opens it from the rail)
    await ui.clickFor({ text: 'Crowd', within: '.rail-item' }, { text: 'Message #crowd' }, 15 * 60000);
    await openMembers(ui, made.members, 15 * 60000);
    const changes = `changes (${crowdKinds.join(', ')}) ${crowdRate} a second for ${CHANGE_SECONDS} s`;
    log(`crowd: open with its member list ${((Date.now() - joinedAt) / 1000).toFixed(1)} s after it was sent; ${changes}`);
    const from = Date.now();
    const { job } = await serverControl(server, 'crowd-changes', { username: 'ada', server_id: made.server_id, perSecond: crowdRate,
      seconds: CHANGE_SECONDS, kinds: crowdKinds });
    await untilSent((name, body) => serverControl(server, name, body), job, 'the changes', 15 * 60000);
    const to = Date.now();
    // (caught up: once the page answers a key again, which the figures print)
    phases.push(await settle(CROWD, from, to, null, `${MEMBERS} members with avatars, member list open, ${changes}`));
  }
  return phases;
}

const WORDS = ('the a release build test page row cache server client message channel history scroll draw '
  + 'memory heap window frame event queue socket key seal open sign peer bot list paging link preview picture '
  + 'after before during while today tomorrow yesterday quick slow small large steady busy idle').split(' ');
const EMOJI = ['👍', '🎉', '😄', '🔥', '👀', '✅'];

const mb = (bytes) => (bytes / MIB).toFixed(0);
const sentence = (n) => Array.from({ length: n }, () => WORDS[crypto.randomInt(WORDS.length)]).join(' ');

// The functions of a CPU profile by the time spent in them (self time).
function topFunctions(prof) {
  const self = new Map();
  const dt = (prof.endTime - prof.startTime) / prof.samples.length / 1000;
  const byId = new Map(prof.nodes.map((n) => [n.id, n]));
  for (const id of prof.samples) {
    const n = byId.get(id);
    const k = `${n.callFrame.functionName || '(anonymous)'} ${n.callFrame.url.split('/').pop()}:${n.callFrame.lineNumber + 1}`;
    self.set(k, (self.get(k) || 0) + dt);
  }
  return [...self].sort((a, b) => b[1] - a[1]).slice(0, 25).map(([k, v]) => `\n    ${v.toFixed(0).padStart(6)} ms  ${k}`).join('');
}

// Sends the frames spread evenly over `ms`, each by its planned peer.
async function sendPaced(frames, plan, sessions, ms, sleep) {
  const from = Date.now();
  const tick = 10;
  const per = Math.max(1, Math.ceil(frames.length / (ms / tick)));
  for (let i = 0; i < frames.length; i += per) {
    for (let j = i; j < Math.min(frames.length, i + per); j++) sessions[plan[j].peer].ws.send(frames[j]);
    const due = from + ((i + per) / frames.length) * ms;
    if (Date.now() < due) await sleep(due - Date.now());
  }
}

// The mixed flood: every second its share of messages (sealed beforehand),
// reactions to recent messages of #general, typing in every channel and
// presence changes of the peers, spread over the second.
async function flood({ frames, plan, sessions, seconds, rates, recent, channels, sleep }) {
  const from = Date.now();
  let sent = 0;
  const idle = sessions.map(() => false);
  for (let s = 0; s < seconds; s++) {
    for (let slot = 0; slot < 10; slot++) {
      for (let k = 0; k < rates.message / 10 && sent < frames.length; k++, sent++) sessions[plan[sent].peer].ws.send(frames[sent]);
      for (let k = 0; k < rates.reaction / 10 && recent.length; k++) {
        const who = sessions[crypto.randomInt(sessions.length)];
        const id = recent[recent.length - 1 - crypto.randomInt(Math.min(40, recent.length))];
        who.ws.send(JSON.stringify({ t: 'react', message_id: id, emoji: EMOJI[crypto.randomInt(EMOJI.length)], add: crypto.randomInt(3) > 0 }));
      }
      for (let k = 0; k < rates.typing / 10; k++) {
        const who = sessions[crypto.randomInt(sessions.length)];
        who.ws.send(JSON.stringify({ t: 'typing', channel_id: channels[crypto.randomInt(channels.length)].id }));
      }
      for (let k = 0; k < rates.presence / 10; k++) {
        const i = crypto.randomInt(sessions.length);
        idle[i] = !idle[i];
        sessions[i].ws.send(JSON.stringify({ t: 'set_idle', idle: idle[i] }));
      }
      const due = from + (s * 10 + slot + 1) * 100;
      if (Date.now() < due) await sleep(due - Date.now());
    }
  }
  // what the schedule left (a slow second) goes at the end
  for (; sent < frames.length; sent++) sessions[plan[sent].peer].ws.send(frames[sent]);
  for (const [i, s] of sessions.entries()) if (idle[i]) s.ws.send(JSON.stringify({ t: 'set_idle', idle: false }));
}

// How many of the plan's first `n` messages go to the channel `cid`.
function countIn(plan, n, cid) {
  let k = 0;
  for (let i = 0; i < n; i++) if (plan[i].channel === cid) k += 1;
  return k;
}

// The id of the last message of #general, once the server has handed on
// all `count` that were sent there (the first peer has seen them).
async function untilHandedOn(seen, last, count, sleep) {
  let said = Date.now();
  while (seen() < count) {
    await sleep(100);
    if (Date.now() - said > 10000) {
      said = Date.now();
      console.log(`           the server has handed on ${seen()} of ${count} messages of #general`);
    }
  }
  return last();
}

// How long after `since` the message `id` was drawn in #general; null when
// it was not within `giveUp`.
async function untilDrawn(rows, id, since, giveUp, sleep) {
  while (Date.now() - since < giveUp) {
    if (await rows(id)) return Date.now() - since;
    await sleep(250);
  }
  return null;
}

// How long after `since` a key round trip that began after it took under
// 100 ms; null when none did.
function answeredAgain(keys, since) {
  const k = keys.find((x) => x.at >= since && x.ms < 100);
  return k ? k.at + k.ms - since : null;
}

function memAt(mem, at) {
  let best = mem[mem.length - 1];
  for (const s of mem) if (Math.abs(s.at - at) < Math.abs(best.at - at)) best = s;
  return best;
}

async function heapAfterCollection(app) {
  await app.cdp.send('HeapProfiler.collectGarbage').catch(() => {});
  const heap = await app.cdp.send('Runtime.getHeapUsage');
  const dom = await app.cdp.send('Memory.getDOMCounters').catch(() => ({}));
  const p = pssTree(app.proc.pid);
  console.log(`           after a collection: JS heap ${mb(heap.usedSize)} of ${mb(heap.totalSize)} MiB, renderer ${mb(p.renderer)} MiB `
    + `(its own ${mb(p.rendererAnon)} MiB); the engine counts ${dom.nodes} nodes (with those out of the document), `
    + `${dom.jsEventListeners} listeners, ${dom.documents} documents`);
  return { heap: heap.usedSize, own: p.rendererAnon };
}

// In the page: long tasks, with their time on the wall clock.
const PROBE = `(() => {
  if (window.__burst) return true;
  const b = window.__burst = { longtasks: [] };
  const base = Date.now() - performance.now();
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) b.longtasks.push({ wall: base + e.startTime, ms: e.duration });
  }).observe({ type: 'longtask', buffered: true });
  return true;
})()`;

const STATE = `import(new URL('js/state.js', document.baseURI).href).then(({ S }) => {
  const box = S.msgs.get(S.route.channelId);
  let held = 0;
  for (const b of S.msgs.values()) held += b.list.length;
  let unread = 0;
  for (const n of S.unread.values()) unread += n;
  return { len: box ? box.list.length : 0, rows: document.querySelectorAll('.msg-list .msg').length,
    nodes: document.getElementsByTagName('*').length, held, unread, unreadChannels: S.unread.size };
})`;

// ---------------------------------------------------------------------------
// Memory of the program: PSS of every process of its tree

// The renderer's memory by kind of mapping (MiB, largest first): the main
// heap, unnamed mappings (other heaps, the engine's own allocators), shared
// memory, files.
function rendererMaps(rootPid) {
  const out = {};
  for (const pid of pssTree(rootPid).rendererPids) {
    for (const [name, kb] of Object.entries(pssByMapping(pid))) out[name] = (out[name] || 0) + kb;
  }
  return Object.entries(out).sort((a, b) => b[1] - a[1]).slice(0, 6).map(([k, v]) => `${k} ${(v / 1024).toFixed(0)}`).join(', ');
}

if (isMainThread) {
  const harness = await import('../../tests/e2e/harness.mjs');
  const { Ui } = await import('../../tests/e2e/ui.mjs');
  await main(harness, Ui).catch((e) => {
    console.error(e);
    process.exit(1);
  });
}
