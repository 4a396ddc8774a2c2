// A big community, a busy server or a peer's pictures cost the page and the
// program about what is on screen, not what was sent. For each shape of
// crowd_shapes.mjs (thousands of members and their changes, voice rosters,
// floods of refusals, friend requests and notices, members' pictures and
// bots' commands just over their bounds, channels full of pictures, opened,
// then deleted), a program of its own is sent the shape
// while, in the same run, another program is sent 100 ordinary messages of
// 4,000 characters. Against that program, the first one's renderer a
// minute later holds at most twice as much and at its peak at most three
// times as much; its page answers keys and clicks beyond 1 s no more often
// than the baseline's but for a few (the faults this guards against kept
// the page past 1 s for tens of answers), and its longest answer is within
// a few times the baseline's longest (a page held for seconds on end
// answers once, late: one long freeze is one answer over 1 s, which the
// count lets through; how long one answer takes on a busy machine is the
// burst benchmark's to report, so the bound is a wide multiple); and
// the program itself, a minute later, holds at most 256 MiB more than
// before the shape was sent. A shape may hold its programs to tighter
// bounds of its own (crowd_shapes.mjs, `bounds`), against the baseline's
// renderer and program of the same round.
//
// The shapes are sent in rounds, several at once, each to a program of its
// own, so that they share their minute of watching while each is measured
// on its own. The shapes crowd_shapes.mjs lists as waiting are left out;
// TOLVANE_CROWD_SHAPES (names, or "all") picks the shapes to run instead,
// and TOLVANE_CROWD_ONE=n runs them n programs at a time, the baseline on
// its own first (for figures: TOLVANE_CROWD_FIGURES names a file each
// program's figures are added to, a line of JSON each).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { appendFileSync, readdirSync, statSync } from 'node:fs';
import path from 'node:path';
import { invoke, sleep, startProgram, serverControl, useXvfbAndServer } from './harness.mjs';
import { Ui } from './ui.mjs';
import { Account, community } from '../server/peer.mjs';
import { sealEnvelope } from '../server/sealing.mjs';
import { BASELINE, COUNT } from './peer_shapes.mjs';
import { MIB, SETTLE_MS, arrived, bodyText, mib, renderer, samplePeaks, sendAll, Sender } from './pagecost.mjs';
import { CROWD_SHAPES, WAITING, untilSent } from './crowd_shapes.mjs';
import { pssTree } from '../../bench/support/procmem.mjs';

// what the program sent a shape may hold against the one sent the
// baseline: its renderer a minute after, and at its peak
const MEMORY_RATIO = 2;
const PEAK_RATIO = 3;
// how many more answers than the baseline's may take longer than ANSWER_MS.
// On a machine with half its cores busy a shape's own honest work (pictures
// decoded, rows drawn) has cost at most 4 such answers beyond twice the
// baseline's; the faults this guards against cost tens (a rail that drew
// all of 2,000 unread conversations: 43 against the baseline's 7).
const ANSWER_MS = 1000;
const MORE_SLOW = 10;
// The longest answer may be LONGEST_RATIO times the baseline's, and
// LONGEST_FLOOR_MS whatever the baseline's, but for a shape that holds to
// the ratio alone (`floor: false`: nothing of it asks long work of the
// page). The probe waits for each answer, so a page held for 20 s shows as
// one answer of about 20 s (one answer over 1 s, which the count above
// lets through). Honest shapes' longest answers, measured on a machine
// busy with other builds and tests: 0.2-1.7 s against the baseline's
// 0.14-1.6 s of the same round, at most 4.4 times it (0.78 s against
// 0.18 s: hence the floor); with the machine so loaded that every page,
// the baseline's too, once took 5 s, 5.06 s against 5.05 s. 499 rosters
// of 500, taken in parts a slice a frame: 0.08-0.17 s against the
// baseline's 0.08-0.14 s, and 3.5-4.2 s against 2.9-3.8 s with the machine
// loaded four to six times over (in one event: 0.3-0.6 s against 0.09-0.12 s,
// and 10.3 s against 2.4 s busy).
const LONGEST_RATIO = 3;
const LONGEST_FLOOR_MS = 8000;
const longestBound = (baseline, shape) => (shape.floor === false ? LONGEST_RATIO * baseline
  : Math.max(LONGEST_RATIO * baseline, LONGEST_FLOOR_MS));
// what the program itself may hold a minute after, beyond what it held
// before the shape was sent
const PROGRAM_GROWTH = 256 * MIB;
// A renderer or a program past these has failed its comparison many times
// over: it is closed at once, before it takes all the machine has.
const RENDERER_CAP = 2048 * MIB;
const PROGRAM_CAP = 4096 * MIB;

// The shapes of each round: at most two arrivals of a big community with
// avatars, and that of 499 rosters of 500 on its own (on a busy two-core
// machine they hold each other up, which the baseline beside them, sent
// nothing of the kind, does not share).
const ROUNDS = [
  ['community_50000', 'errors', 'notices', 'friends'],
  ['community_10', 'community_100'],
  ['community_1000', 'community_1000_closed'],
  ['joins', 'voice_updates'],
  ['voice_rosters'],
  ['pictures', 'bots'],
  ['held_pictures', 'held_rewritten'],
  ['rail_unread', 'rail_icons'],
  ['typing_unknown', 'channels_created', 'servers_added'],
];
assert.deepEqual(ROUNDS.flat().sort(), Object.keys(CROWD_SHAPES).sort(), 'every shape is sent in one round');
for (const name of Object.keys(WAITING)) assert.ok(CROWD_SHAPES[name], `a waiting shape ${name} is a shape`);

const picked = process.env.TOLVANE_CROWD_SHAPES;
const wanted = (name) => (picked ? picked === 'all' || picked.split(',').includes(name) : !(name in WAITING));
const ONE = Number(process.env.TOLVANE_CROWD_ONE || 0);
const FIGURES = process.env.TOLVANE_CROWD_FIGURES;
const flat = ROUNDS.flat().filter(wanted);
const rounds = ONE
  ? [[], ...Array.from({ length: Math.ceil(flat.length / ONE) }, (_, i) => flat.slice(i * ONE, (i + 1) * ONE))]
  : ROUNDS.map((r) => r.filter(wanted)).filter((r) => r.length);

// (with TOLVANE_CROWD_ONE) the baseline measured in the first round
let lastBase = null;

const { xvfb, server } = useXvfbAndServer({ server: { config: { historyPageSize: COUNT, keepFrames: false } } });

const op = (name, body) => serverControl(server, name, body);

// The bytes of the files under `dir` (a program's data folder).
function bytesUnder(dir) {
  let n = 0;
  for (const e of readdirSync(dir, { withFileTypes: true })) {
    try {
      n += e.isDirectory() ? bytesUnder(path.join(dir, e.name)) : statSync(path.join(dir, e.name)).size;
    } catch { /* gone */ }
  }
  return n;
}

async function startReader(username) {
  const ui = new Ui(await startProgram({ display: xvfb.display }), `e2e-crowd-bounds-${username}`);
  await ui.start();
  await ui.signUpByBridge(server.url, username);
  return ui;
}

// A program sent a shape: signed up, sitting in #base of a small community
// of its own, as a user reads a chat.
async function shapeReader(name, index) {
  const username = `ada_${name}_${index}`.slice(0, 32);
  const ui = await startReader(username);
  const base = await op('crowd', { username, name: 'Base', channel: 'base', members: 20, avatars: true });
  // (added by the server, not asked for here: the user opens it from the rail)
  await ui.clickFor({ text: 'Base', within: '.rail-item' }, { text: 'Message #base' }, 60000);
  return { name, shape: CROWD_SHAPES[name], ui, username, base };
}

// A scripted peer signed up as `peer`, and its community, which `r`'s user
// joins and opens: its #general and `channels` more text channels. The peer
// only counts the copies of its own messages the server hands back, so the
// server hands back a bare mark for each.
async function peerOf(r, peer, name, channels = 0) {
  const session = await new Account(peer).signup(server.url);
  const guild = await community(session, [], name);
  const made = [];
  for (let i = 1; i <= channels; i++) {
    session.send({ t: 'create_channel', server_id: guild.id, name: `pics-${i}`, kind: 'text' });
    made.push((await session.waitFor((m) => m.t === 'channel_created' && m.channel.name === `pics-${i}`)).channel);
  }
  const invite = await session.ask({ t: 'create_invite', server_id: guild.id }, 'invite');
  const user = await op('user', { username: r.username });
  await op('fault-send', { t: 'message', own: true, user: peer, times: 100000, action: { replace: '{"t":"message"}' } });
  assert.equal(await invoke(r.ui, 'send', { msg: { t: 'join_server', code: invite.code } }), null);
  await r.ui.clickFor({ text: guild.name, within: '.rail-item' }, { text: 'Message #general' }, 60000);
  return { session, sender: new Sender(session), guild, general: guild.channels.find((c) => c.kind === 'text'), channels: made,
    audience: [{ id: session.account.id, dhPk: session.account.identity.dhPk }, { id: user.id, dhPk: user.dh_pk }] };
}

async function baseReader(index) {
  const r = { ui: await startReader(`bea_${index}`), username: `bea_${index}` };
  r.peer = await peerOf(r, `plain_${index}`, `baseline-${index}`);
  return r;
}

// What a shape's run is given (see crowd_shapes.mjs).
function contextOf(r, index) {
  return {
    ui: r.ui,
    username: r.username,
    op,
    job: async (name, body, what, ms) => untilSent(op, (await op(name, body)).job, what, ms),
    peer: async (channels) => {
      r.peers = r.peers ?? [];
      const p = await peerOf(r, `peer_${r.name}_${index}`.slice(0, 32), `Pictures ${index}`, channels);
      r.peers.push(p);
      return p;
    },
    sealed: (p, channel, body) => sealEnvelope(p.session.account.identity, p.session.account.id, `msg:${channel.id}`, bodyText(body), p.audience),
    seal: async (p, channel, body) => {
      await sendAll([[p.sender, p.sender.frame(channel, p.audience, body)]]);
      const stored = await op('messages', { channel_id: channel.id });
      return stored.at(-1).id;
    },
    mark: (what) => {
      const now = pssTree(r.ui.app.proc.pid).browser;
      r.marks.push({ what, program: now, peak: r.programPeak });
      r.programPeak = now;
    },
  };
}

// Key presses and clicks sent to a page by turns, 100 ms apart, each timed
// until the page has handled it (the DevTools protocol answers an input
// event then), until `stop` is called or the program has been closed: every
// answer's time. A click lands where the composer of the chat open at the
// start is, which it only gives the keyboard.
function probeInput(ui) {
  let probing = true;
  const times = [];
  const loop = (async () => {
    const at = await ui.eval(`(() => { const b = document.querySelector('.layout .composer-input')?.getBoundingClientRect();
      return b ? { x: Math.round(b.left + b.width / 2), y: Math.round(b.top + b.height / 2) } : null; })()`).catch(() => null);
    for (let n = 0; probing; n++) {
      const from = Date.now();
      try {
        if (n % 2 === 0 || !at) {
          await ui.cdp.send('Input.dispatchKeyEvent', { type: 'rawKeyDown', key: 'Shift', code: 'ShiftLeft', windowsVirtualKeyCode: 16, modifiers: 8 });
          await ui.cdp.send('Input.dispatchKeyEvent', { type: 'keyUp', key: 'Shift', code: 'ShiftLeft', windowsVirtualKeyCode: 16 });
        } else {
          await ui.cdp.send('Input.dispatchMouseEvent', { type: 'mousePressed', x: at.x, y: at.y, button: 'left', clickCount: 1 });
          await ui.cdp.send('Input.dispatchMouseEvent', { type: 'mouseReleased', x: at.x, y: at.y, button: 'left', clickCount: 1 });
        }
      } catch {
        return;
      }
      times.push(Date.now() - from);
      await sleep(100);
    }
  })();
  return async () => {
    probing = false;
    await loop;
    return times;
  };
}

async function round(t, index, names) {
  const withBase = !ONE || names.length === 0;
  const started = await Promise.allSettled([
    ...names.map((name) => shapeReader(name, index)),
    ...(withBase ? [baseReader(index)] : []),
  ]);
  const all = started.filter((s) => s.status === 'fulfilled').map((s) => s.value);
  try {
    for (const s of started) if (s.status === 'rejected') throw s.reason;
    await measure(t, index, all.filter((r) => r.shape), withBase ? all.find((r) => !r.shape) : lastBase);
  } finally {
    for (const r of all) {
      await r.ui.app.close();
      for (const p of [r.peer, ...(r.peers ?? [])].filter(Boolean)) {
        p.session.send({ t: 'leave_server', server_id: p.guild.id });
        p.session.ws.close();
      }
    }
  }
}

async function measure(t, index, readers, base) {
  const mine = base && !base.got ? [base] : [];
  const all = [...readers, ...mine];
  const close = (r, why) => {
    if (r.closed) return;
    r.closed = why;
    r.ui.app.close();
  };
  const peaks = samplePeaks(all.map((r) => r.ui), { cap: RENDERER_CAP, over: (i) => close(all[i], 'renderer') });
  for (const r of all) {
    r.programStart = pssTree(r.ui.app.proc.pid).browser;
    r.programPeak = r.programStart;
    r.marks = [];
  }
  const watch = setInterval(() => {
    for (const r of all) {
      if (r.closed) continue;
      const now = pssTree(r.ui.app.proc.pid).browser;
      r.programPeak = Math.max(r.programPeak, now);
      r.programMost = Math.max(r.programMost ?? 0, now);
      if (now > PROGRAM_CAP) close(r, 'program');
    }
  }, 500);
  const stops = all.map((r) => probeInput(r.ui));
  // what waits on a program that has been closed ends there; a shape that
  // fails fails its own test, after the others of the round are measured
  const unlessClosed = (r, promise) => promise.then(() => { r.done = Date.now(); }, (e) => { if (!r.closed) r.failed = e; });
  const baseline = async () => {
    const frames = [];
    for (let n = 1; n <= COUNT; n++) frames.push([base.peer.sender, base.peer.sender.frame(base.peer.general, base.peer.audience, BASELINE.body(n))]);
    await sendAll(frames);
    await base.ui.until(arrived(COUNT), `the ${COUNT} messages of the baseline`, 300000);
  };
  try {
    await Promise.all([
      ...readers.map((r) => unlessClosed(r, r.shape.run(contextOf(r, index)))),
      ...mine.map((r) => unlessClosed(r, baseline())),
    ]);
    const shown = Date.now();
    while (Date.now() < shown + SETTLE_MS) await sleep(500);
  } finally {
    clearInterval(watch);
  }
  const peak = peaks.stop();
  for (const [i, r] of all.entries()) {
    const times = await stops[i]();
    const g = r.got = { start: peaks.start[i].pss, peak: peak[i], longest: Math.max(0, ...times), over: times.filter((ms) => ms > ANSWER_MS).length,
      // (for the figures: the time spent in answers over 1 s)
      overMs: times.filter((ms) => ms > ANSWER_MS).reduce((a, ms) => a + ms, 0),
      answers: times.length, programStart: r.programStart, programMost: r.programMost ?? r.programStart, marks: r.marks };
    const name = r.shape ? r.name : 'the baseline';
    if (!r.closed) {
      // what garbage the engine has not collected yet is not what the page holds
      await r.ui.cdp.send('HeapProfiler.collectGarbage').catch(() => {});
      Object.assign(g, renderer(r.ui, peaks.start[i]), { program: pssTree(r.ui.app.proc.pid).browser, disk: bytesUnder(r.ui.app.dataHome) });
      await r.ui.screenshot(`round-${index}`).catch(() => {});
    }
    g.closed = r.closed ?? null;
    g.failed = r.failed ? String(r.failed.message).slice(0, 300) : null;
    const line = (r.failed ? `(failed: ${g.failed}) ` : '') + (r.closed
      ? `${name}: ${r.closed} past ${mib(r.closed === 'program' ? PROGRAM_CAP : RENDERER_CAP)} MiB, closed; renderer ${mib(g.start)} → peak ${mib(g.peak)} MiB; `
        + `program ${mib(g.programStart)} → at most ${mib(g.programMost)} MiB; longest answer until then ${g.longest} ms (${g.over} over 1 s)`
      : `${name}: renderer ${mib(g.start)} → peak ${mib(g.peak)} → a minute after ${mib(g.held)} MiB (PSS as read ${mib(g.pss)}, its own ${mib(g.own)}); `
        + `program ${mib(g.programStart)} → at most ${mib(g.programMost)} → a minute after ${mib(g.program)} MiB; `
        + `longest answer to a key or click ${g.longest} ms (${g.over} of ${g.answers} over 1 s, ${g.overMs} ms in all); its data folder ${mib(g.disk)} MiB`
        + (g.marks.length ? `; program by step: ${g.marks.map((m) => `${m.what}: peak ${mib(m.peak)}, then ${mib(m.program)}`).join('; ')}` : ''));
    t.diagnostic(line);
    if (FIGURES) appendFileSync(FIGURES, `${JSON.stringify({ name, what: r.shape?.what ?? BASELINE.what, ...g })}\n`);
  }
  if (mine.length) lastBase = base;

  if (mine.length) {
    await t.test(`the baseline: ${COUNT} messages of ${BASELINE.what}`, () => {
      if (base.failed) throw base.failed;
      assert.ok(!base.closed, `the ${base.closed} held too much`);
      base.ui.clean();
    });
  }
  for (const r of readers) {
    await t.test(r.shape.what, () => {
      const g = r.got;
      const b = base.got;
      if (r.failed) throw r.failed;
      assert.ok(!base.closed && !base.failed, 'the baseline\'s program was closed or failed');
      assert.ok(!r.closed, `the ${r.closed} held more than ${mib(r.closed === 'program' ? PROGRAM_CAP : RENDERER_CAP)} MiB`);
      const bounds = { memory: MEMORY_RATIO, ...r.shape.bounds };
      assert.ok(g.held <= bounds.memory * b.held, `a minute after, the renderer holds ${mib(g.held)} MiB, against ${mib(b.held)} MiB for the baseline`);
      if (bounds.more !== undefined) {
        assert.ok(g.held <= b.held + bounds.more,
          `a minute after, the renderer holds ${mib(g.held)} MiB, more than ${mib(bounds.more)} MiB beyond the baseline's ${mib(b.held)} MiB`);
      }
      if (bounds.program) {
        assert.ok(g.program <= bounds.program * b.program,
          `a minute after, the program holds ${mib(g.program)} MiB, against ${mib(b.program)} MiB for the baseline's`);
      }
      assert.ok(g.peak <= PEAK_RATIO * b.peak, `the renderer's peak was ${mib(g.peak)} MiB, against ${mib(b.peak)} MiB for the baseline`);
      assert.ok(g.over <= 2 * b.over + MORE_SLOW, `${g.over} answers took more than ${ANSWER_MS} ms, against ${b.over} for the baseline`);
      assert.ok(g.longest <= longestBound(b.longest, r.shape),
        `the longest answer to a key or click took ${g.longest} ms, against ${b.longest} ms for the baseline`);
      assert.ok(g.program - g.programStart <= PROGRAM_GROWTH,
        `a minute after, the program holds ${mib(g.program)} MiB, against ${mib(g.programStart)} MiB before the shape was sent`);
      r.ui.clean();
    });
  }
}

for (const [i, names] of rounds.entries()) {
  test(names.length ? `round ${i + 1} of crowd bounds: ${names.join(', ')}` : 'the baseline on its own', async (t) => {
    assert.ok(server, 'the set-up is missing');
    await round(t, i + 1, names);
  });
}
