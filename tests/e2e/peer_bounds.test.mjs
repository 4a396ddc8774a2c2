// Whatever a peer or a server sends, the real program holds within bounds
// before its page sees it. For each shape of peer_shapes.mjs (every part of
// a message at its bound, with and without pictures; files at their
// bounds; long lists of reactions; command arguments of empty strings;
// files' keys of the wrong length; a peer's own profile; pictures whose
// headers fool a reader, on each road a picture takes), a program of its
// own is sent the shape on the shape's road (live in the channel it reads,
// or as the page of history it asks for when it opens it), while in the
// same run another program is sent 100 ordinary messages of 4,000
// characters on that road. Against that program, the first one's renderer
// a minute later holds at most twice as much (less where the shape says:
// peer_shapes.mjs, `memory`), at its peak at most three
// times as much, its page answers keys within twice as long and 3 s, the
// program itself a minute later holds at most 256 MiB more than before the
// shape was sent (what the page holds outside its own process, its held
// pictures' bytes among them, is the program's), and each of its rows
// shows what it should: the note that the message was shortened where
// something was cut or left out, the reason on each card, a letter for an
// avatar that is not shown, "No preview" for a picture that is not
// decoded.
//
// The shapes are sent in rounds, several at once, each to a program of its
// own, so that they share their minute of watching while each is measured
// on its own.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { invoke, sleep, startProgram, serverControl, useXvfbAndServer } from './harness.mjs';
import { Ui } from './ui.mjs';
import { Account, community } from '../server/peer.mjs';
import { NOTE, TEXT_CHARS } from './oversize.mjs';
import { BASELINE, COUNT, EMBED_TEXT_TOTAL, PEER_SHAPES, PICTURE_TOTAL } from './peer_shapes.mjs';
import { MIB, SETTLE_MS, answerBound, arrived, mib, probeKeys, renderer, samplePeaks, sendAll, Sender, uploader } from './pagecost.mjs';
import { pssTree } from '../../bench/support/procmem.mjs';

// what the program sent a shape may hold against the one sent the
// baseline: a minute after, and at its peak
const MEMORY_RATIO = 2;
const PEAK_RATIO = 3;
// A program whose renderer holds more than this has failed its comparison
// many times over: it is closed at once, before its page takes all the
// machine has (a picture decoded whole takes GiBs, and a page may decode
// many at a time).
const RENDERER_CAP = 2048 * MIB;
// what the program itself may hold a minute after, beyond what it held
// before the shape was sent
const PROGRAM_GROWTH = 256 * MIB;

// The shapes of each round: at most one that costs the server and this
// process much to send (hundreds of MiB), with others that cost little.
const ROUNDS = [
  ['everything', 'gif_thumb', 'jpeg_thumb', 'profile', 'reactions'],
  ['files', 'gif_embed', 'jpeg_embed', 'avatar_jpeg', 'embeds_history'],
  ['keys', 'gif_file', 'jpeg_file', 'avatar_png'],
  ['commands', 'everything_bare', 'embeds_live'],
];
assert.deepEqual(ROUNDS.flat().sort(), Object.keys(PEER_SHAPES).sort(), 'every shape is sent in one round');

// (the server keeps no copy of the hundreds of MiB of messages it hands on)
const { xvfb, server } = useXvfbAndServer({ server: { config: { historyPageSize: COUNT, keepFrames: false } } });

async function startReader(username, shots) {
  const ui = new Ui(await startProgram({ display: xvfb.display }), shots);
  await ui.start();
  await ui.signUpByBridge(server.url, username);
  return ui;
}

// A program signed up as `username`, and what it reads: a scripted peer of
// its own, signed up as `peer`, and its community, whose #general the
// program is to read, and who a message there is sealed for. The peer only
// counts the copies of its own messages the server hands back, so the
// server hands back a bare mark for each.
async function reader(username, peer, name) {
  const ui = await startReader(username, `e2e-peer-bounds-${name}`);
  const session = await new Account(peer).signup(server.url);
  const guild = await community(session, [], name);
  const channel = guild.channels.find((c) => c.kind === 'text');
  const invite = await session.ask({ t: 'create_invite', server_id: guild.id }, 'invite');
  const user = await serverControl(server, 'user', { username });
  await serverControl(server, 'fault-send', { t: 'message', own: true, user: peer, times: 1000, action: { replace: '{"t":"message"}' } });
  return { ui, username, session, guild, channel, invite,
    audience: [{ id: session.account.id, dhPk: session.account.identity.dhPk }, { id: user.id, dhPk: user.dh_pk }] };
}

async function joinAndOpen(r) {
  assert.equal(await invoke(r.ui, 'send', { msg: { t: 'join_server', code: r.invite.code } }), null);
  await r.ui.clickFor({ text: r.guild.name, within: '.rail-item' }, { text: 'Message #general' }, 60000);
}

const countOf = (r) => (r.shape ? r.shape.count : COUNT);

// The frames the peers of `readers` send: each peer's profile first, then
// the messages, message n of every peer before message n + 1 of any, so
// that every program gets its messages at the same pace. Sealed beforehand:
// sealing takes this process a while, and the key presses that time the
// pages are sent from it too.
function framesOf(readers) {
  const frames = [];
  for (const r of readers) if (r.shape?.profile) frames.push([r.sender, JSON.stringify({ t: 'update_profile', ...r.shape.profile() })]);
  const most = Math.max(0, ...readers.map(countOf));
  for (let n = 1; n <= most; n++) {
    for (const r of readers) {
      if (n > countOf(r)) continue;
      const body = r.shape ? r.shape.body(n, r.ctx) : BASELINE.body(n);
      frames.push([r.sender, r.sender.frame(r.channel, r.audience, body)]);
    }
  }
  return frames;
}

// The history page the server answers `r`'s program with, where its shape
// makes its own of the page the server would send.
async function armHistory(r) {
  const messages = await serverControl(server, 'messages', { channel_id: r.channel.id });
  const page = r.shape.history({ messages, users: [r.session.authOk.me] });
  await serverControl(server, 'fault-send', { t: 'history', user: r.username, channel_id: r.channel.id, times: 1000,
    action: { replace: { t: 'history', channel_id: r.channel.id, ...page, has_more: false } } });
}

// One round: a program for each shape of `names`, and one sent the
// baseline for each road they take, each started afresh; checks each
// shape's program against the baseline program of its road.
async function round(t, index, names) {
  const shapes = names.map((name) => ({ name, ...PEER_SHAPES[name] }));
  const roads = [...new Set(shapes.map((s) => s.road))];
  const started = await Promise.allSettled([
    ...shapes.map(async (shape) => ({ shape, ...await reader(`ada_${shape.name}`, `peer_${shape.name}`, shape.name) })),
    ...roads.map(async (road) => ({ road, ...await reader(`bea_${index}_${road}`, `plain_${index}_${road}`, `baseline-${road}-${index}`) })),
  ]);
  const all = started.filter((s) => s.status === 'fulfilled').map((s) => s.value);
  try {
    for (const s of started) if (s.status === 'rejected') throw s.reason;
    await measure(t, index, all.filter((r) => r.shape), Object.fromEntries(all.filter((r) => r.road).map((r) => [r.road, r])));
  } finally {
    // the round's programs are done with; their messages, which the
    // server keeps, go with their channels
    for (const r of all) {
      await r.ui.app.close();
      r.session.send({ t: 'delete_channel', channel_id: r.channel.id });
      r.session.ws.close();
    }
  }
}

async function measure(t, index, readers, bases) {
  const roads = Object.keys(bases);
  const all = [...readers, ...Object.values(bases)];
  for (const r of readers) {
    const upload = uploader(r.session, server.http, r.channel);
    r.ctx = { peer: r.session.account.id, files: r.shape.prepare ? await r.shape.prepare({ upload }) : null };
  }
  for (const r of all) r.sender = new Sender(r.session);
  const roadOf = (r) => r.shape?.road ?? r.road;
  const history = all.filter((r) => roadOf(r) === 'history');
  const live = all.filter((r) => roadOf(r) === 'live');

  // the pages of history, written before their readers join
  await sendAll(framesOf(history));
  for (const r of history) if (r.shape?.history) await armHistory(r);
  await Promise.all(live.map(joinAndOpen));
  const frames = framesOf(live);

  // what waits on a page that has been closed for its renderer ends there
  const unlessClosed = (r, promise) => promise.catch((e) => { if (!r.closed) throw e; });
  for (const r of all) r.programStart = pssTree(r.ui.app.proc.pid).browser;
  const peaks = samplePeaks(all.map((r) => r.ui), { cap: RENDERER_CAP, over: (i) => {
    all[i].closed = true;
    all[i].ui.app.close();
  } });
  // (the key presses start once this process has sent the frames: while
  // it sends, it would answer none of them)
  const sending = sendAll(frames);
  const stops = all.map((r) => probeKeys(r.ui));
  await Promise.all([sending, ...history.map((r) => unlessClosed(r, joinAndOpen(r)))]);
  await Promise.all(all.map((r) => unlessClosed(r, r.ui.until(arrived(countOf(r)),
    `the ${countOf(r)} messages of ${r.shape?.name ?? 'the baseline'}`, 300000))));
  const drawn = Date.now();
  while (Date.now() < drawn + SETTLE_MS) await sleep(500);
  const peak = peaks.stop();
  for (const [i, r] of all.entries()) {
    const g = r.got = { start: peaks.start[i].pss, peak: peak[i], longest: await stops[i]() };
    const name = r.shape?.name ?? `the baseline (${roadOf(r)})`;
    if (r.closed) {
      t.diagnostic(`${name}: renderer ${mib(g.start)} → more than ${mib(RENDERER_CAP)} MiB, when its program was closed; `
        + `longest key round trip until then ${g.longest} ms`);
      continue;
    }
    // what garbage the engine has not collected yet is not what the page holds
    await r.ui.cdp.send('HeapProfiler.collectGarbage').catch(() => {});
    Object.assign(g, renderer(r.ui, peaks.start[i]), { page: await r.ui.eval((r.shape ?? BASELINE).rows),
      programStart: r.programStart, program: pssTree(r.ui.app.proc.pid).browser });
    t.diagnostic(`${name}: renderer ${mib(g.start)} → peak ${mib(g.peak)} → a minute after ${mib(g.held)} MiB `
      + `(PSS as read ${mib(g.pss)}, its own ${mib(g.own)}); program ${mib(g.programStart)} → a minute after ${mib(g.program)} MiB; `
      + `longest key round trip ${g.longest} ms`);
    // the newest message from its start: its author line and what follows
    await r.ui.eval(`[...document.querySelectorAll('.msg-list .msg')].at(-1)?.scrollIntoView({ block: 'start' }) ?? true`);
    await r.ui.screenshot(`round-${index}`);
  }

  for (const road of roads) {
    await t.test(`the baseline (${road}) shows its ${COUNT} messages whole`, () => {
      assert.ok(!bases[road].closed, `the renderer held more than ${mib(RENDERER_CAP)} MiB`);
      const { held, unopened, rows } = bases[road].got.page;
      assert.ok(held.length >= COUNT && held.every((c) => !c), `${held.filter(Boolean).length} of ${held.length} messages held say they were cut`);
      assert.equal(unopened, 0, 'messages the program could not open');
      assert.ok(rows.length > 0, 'no row drawn');
      for (const row of rows) assert.ok(row.note === null && BASELINE.shows(row), `a row shows ${JSON.stringify(row).slice(0, 300)}`);
      bases[road].ui.clean();
    });
  }
  for (const r of readers) {
    const { shape } = r;
    const base = bases[shape.road].got;
    await t.test(`${shape.count} messages (${shape.road}) with ${shape.what}`, () => {
      const g = r.got;
      assert.ok(!bases[shape.road].closed, 'the baseline\'s program was closed');
      assert.ok(!r.closed, `the renderer held more than ${mib(RENDERER_CAP)} MiB, against a peak of ${mib(base.peak)} MiB for the baseline`);
      assert.ok(g.held <= (shape.memory ?? MEMORY_RATIO) * base.held,
        `a minute after, the renderer holds ${mib(g.held)} MiB, against ${mib(base.held)} MiB for the baseline`);
      assert.ok(g.peak <= PEAK_RATIO * base.peak, `the renderer's peak was ${mib(g.peak)} MiB, against ${mib(base.peak)} MiB for the baseline`);
      assert.ok(g.longest <= answerBound(base.longest),
        `the page took ${g.longest} ms to answer a key, against ${base.longest} ms for the baseline`);
      assert.ok(g.program - g.programStart <= PROGRAM_GROWTH,
        `a minute after, the program holds ${mib(g.program)} MiB, against ${mib(g.programStart)} MiB before the shape was sent`);
      const { held, unopened, rows, longest, embedText, pictures } = g.page;
      assert.ok(held.length >= shape.count && held.every((c) => c === shape.cut),
        `${held.filter(Boolean).length} of ${held.length} messages held say they were cut`);
      assert.equal(unopened, 0, 'messages the program could not open');
      assert.ok(longest <= TEXT_CHARS, `the page holds a text of ${longest} characters`);
      assert.ok(embedText <= EMBED_TEXT_TOTAL, `the page holds ${embedText} characters of one message's embeds`);
      assert.ok(pictures <= PICTURE_TOTAL, `the page holds ${pictures} characters of one message's pictures`);
      assert.ok(rows.length > 0, 'no row drawn');
      for (const row of rows) {
        assert.equal(row.note, shape.cut ? NOTE : null, 'a row\'s note');
        assert.ok(shape.shows(row), `a row shows ${JSON.stringify(row).slice(0, 300)}`);
      }
      r.ui.clean();
    });
  }
}

// TOLVANE_PEER_SHAPES=a,b (for a look at some shapes alone): only those
// shapes, in one round
const only = process.env.TOLVANE_PEER_SHAPES?.split(',').filter(Boolean);
for (const [i, names] of (only ? [only] : ROUNDS).entries()) {
  test(`round ${i + 1} of peer bounds: ${names.join(', ')}, each against ${COUNT} messages of ${TEXT_CHARS} characters`, async (t) => {
    assert.ok(server, 'the set-up is missing');
    await round(t, i + 1, names);
  });
}
