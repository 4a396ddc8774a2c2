// Messages far beyond what anyone may send, from a peer's own client, to
// the real program: for each part a peer could make too large (the text,
// embeds, files' thumbnails, a command's arguments), 100 such messages
// arriving live in the channel the user reads, and as one history page of
// another channel. Beside it, in the same run, a second program is sent
// 100 messages of the same shape at the bounds the program shows a message
// within. A minute later the first program's renderer holds no more than a
// quarter more than the second's, its page answered keys throughout about
// as soon, and every row of the first says the message was shortened,
// showing each part cut or saying why it was left out; the second's shows
// every part whole.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { invoke, sleep, startProgram, startXvfb, startServer, serverControl } from './harness.mjs';
import { Ui } from './ui.mjs';
import { Account, community } from '../server/peer.mjs';
import { sealEnvelope } from '../server/sealing.mjs';
import { pssTree } from '../../bench/support/procmem.mjs';
import { SHAPES, NOTE, TEXT_CHARS } from './oversize.mjs';

const COUNT = 100;
const SETTLE_MS = 60000;
// the renderer of the program shown the oversized messages, a minute after,
// against that of the program shown the same shapes at the bounds
const MEMORY_RATIO = 1.25;
// The longest key round trip of the first page against the second's, with
// room for what a busy two-core machine adds to one page and not the other:
// the faults this guards against kept the page from answering for seconds
// on end (7.8 s for the history page of long command arguments here, 17 to
// 39 s for larger embeds), while the memory compared above catches the
// faults whose stalls were shorter.
const answerBound = (atBounds) => 2 * atBounds + 3000;
const MIB = 1024 * 1024;
const SIDES = ['over', 'bound'];

let xvfb;
let server;
let peer;
// per side: { ui, username, audience, channels: { [shape]: { live, history } } }
const readers = {};
// the messages of the peer the server has handed back to it
let echoed = 0;

function sealed(channel, audience, body) {
  const text = JSON.stringify({ ...body, ts: Date.now() });
  return JSON.stringify({ t: 'send_message', channel_id: channel.id, attachments: [],
    envelope: sealEnvelope(peer.account.identity, peer.account.id, `msg:${channel.id}`, text, audience) });
}

// The COUNT messages of `shape` for each side to its channel of `road`
// ("live" or "history"), sealed beforehand (sealing takes this process a
// while, and the key presses that time the pages are sent from it too),
// interleaved so that both programs get theirs at the same pace.
function sealCase(shape, road) {
  const frames = [];
  for (let n = 1; n <= COUNT; n++) {
    for (const side of SIDES) {
      const r = readers[side];
      frames.push(sealed(r.channels[shape][road], r.audience, SHAPES[shape][side](n, peer.account.id)));
    }
  }
  return frames;
}

// Sends the frames at once, as a peer bent on it would, and waits until the
// server has stored every one.
async function sendAll(frames) {
  const from = echoed;
  for (const frame of frames) peer.ws.send(frame);
  const deadline = Date.now() + 300000;
  while (echoed < from + frames.length) {
    assert.ok(Date.now() < deadline, `the server stored ${echoed - from} of ${frames.length} messages`);
    await sleep(100);
  }
}

// Key presses sent to a page one after the other, 100 ms apart, each timed
// until the page has handled it (the DevTools protocol answers a key event
// then), until `stop` is called: the longest round trip.
function probeKeys(ui) {
  let probing = true;
  let longest = 0;
  const loop = (async () => {
    while (probing) {
      const at = Date.now();
      await ui.cdp.send('Input.dispatchKeyEvent', { type: 'rawKeyDown', key: 'Shift', code: 'ShiftLeft', windowsVirtualKeyCode: 16, modifiers: 8 });
      await ui.cdp.send('Input.dispatchKeyEvent', { type: 'keyUp', key: 'Shift', code: 'ShiftLeft', windowsVirtualKeyCode: 16 });
      longest = Math.max(longest, Date.now() - at);
      await sleep(100);
    }
  })();
  return async () => {
    probing = false;
    await loop;
    return longest;
  };
}

// A renderer's memory (PSS), read as the benchmarks read it, with its share
// of the files it maps (the engine's libraries, fonts) counted as at
// `start`: that share follows the other programs on the machine that map
// the same files, as they start and end, by tens of MiB; what the page
// holds is the rest, its own memory.
function renderer(ui, start) {
  const p = pssTree(ui.app.proc.pid);
  return { pss: p.renderer, own: p.rendererAnon, held: start ? start.pss + p.rendererAnon - start.own : p.renderer };
}

// Whether the open channel holds COUNT messages and draws the newest.
const arrived = `import(new URL('js/state.js', document.baseURI).href).then(({ S }) => {
  const list = S.msgs.get(S.route.channelId)?.list ?? [];
  const rows = document.querySelectorAll('.msg-list .msg');
  return list.length >= ${COUNT} && rows.length > 0 && Number(rows[rows.length - 1].dataset.id) === list[list.length - 1].id;
})`;

async function createChannel(guild, name) {
  peer.send({ t: 'create_channel', server_id: guild.id, name, kind: 'text' });
  return (await peer.waitFor((m) => m.t === 'channel_created' && m.channel.name === name)).channel;
}

before(async () => {
  [xvfb, server] = await Promise.all([startXvfb(), startServer({ config: { historyPageSize: COUNT } })]);
  peer = await new Account('verbose', { displayName: 'Verbose' }).signup(server.url);
  for (const [side, username] of [['over', 'ada'], ['bound', 'bea']]) {
    const ui = await new Ui(await startProgram({ display: xvfb.display }), `e2e-long-messages-${side}`).start();
    await ui.signUpByBridge(server.url, username);
    const guild = await community(peer, [], side === 'over' ? 'Over' : 'Bounds');
    const channels = {};
    for (const shape of Object.keys(SHAPES)) {
      channels[shape] = { live: await createChannel(guild, `${shape}-live`), history: await createChannel(guild, `${shape}-history`) };
    }
    const invite = await peer.ask({ t: 'create_invite', server_id: guild.id }, 'invite');
    const user = await serverControl(server, 'user', { username });
    readers[side] = { ui, guild, invite, channels, audience: [{ id: peer.account.id, dhPk: peer.account.identity.dhPk }, { id: user.id, dhPk: user.dh_pk }] };
  }
  // From here the peer only counts the copies of its own messages that
  // come back (each is stored then), without reading them.
  peer.ws.removeAllListeners('message');
  peer.ws.on('message', (data) => { if (data.toString('utf8', 0, 14) === '{"t":"message"') echoed += 1; });
  // The pages of history, written before the readers join, so they read
  // them as history when they open the channels.
  for (const shape of Object.keys(SHAPES)) await sendAll(sealCase(shape, 'history'));

  for (const side of SIDES) {
    const { ui, guild, invite } = readers[side];
    assert.equal(await invoke(ui, 'send', { msg: { t: 'join_server', code: invite.code } }), null);
    await ui.clickFor({ text: guild.name, within: '.rail-item' }, { text: 'text-live', within: '.chan' }, 30000);
  }
});

after(async () => {
  peer?.close();
  for (const side of SIDES) await readers[side]?.ui.app.close();
  if (server) server.stop();
  if (xvfb) xvfb.stop();
});

// Opens the channel `name` in both programs.
async function openBoth(name) {
  await Promise.all(SIDES.map((side) => readers[side].ui.clickFor({ text: name, within: '.chan' }, { text: `Message #${name}` }, 30000)));
}

// Waits until both programs hold the COUNT messages and draw the newest,
// then for a minute; checks what each page held and answered over that
// time against the other, and the rows of each.
async function measure(t, shape, what, start, stops) {
  for (const side of SIDES) await readers[side].ui.until(arrived, `the ${COUNT} messages of ${what} (${side})`, 240000);
  const drawn = Date.now();
  while (Date.now() < drawn + SETTLE_MS) await sleep(500);
  const got = {};
  for (const side of SIDES) {
    const { ui } = readers[side];
    // what garbage the engine has not collected yet is not what the page holds
    await ui.cdp.send('HeapProfiler.collectGarbage').catch(() => {});
    got[side] = { ...renderer(ui, start[side]), longest: await stops[side](), page: await ui.eval(SHAPES[shape].rows) };
  }
  const mib = (n) => (n / MIB).toFixed(0);
  for (const side of SIDES) {
    const g = got[side];
    t.diagnostic(`${what}, ${side === 'over' ? 'beyond the bounds' : 'at the bounds'}: longest key round trip ${g.longest} ms; renderer `
      + `${mib(start[side].pss)} MiB before, a minute after ${mib(g.held)} MiB (PSS as read ${mib(g.pss)}, its own ${mib(g.own)})`);
  }
  const { over, bound } = got;
  assert.ok(over.held <= MEMORY_RATIO * bound.held,
    `${what}: the renderer holds ${mib(over.held)} MiB, against ${mib(bound.held)} MiB for the same shape at the bounds`);
  assert.ok(over.longest <= answerBound(bound.longest),
    `${what}: the page took ${over.longest} ms to answer a key, against ${bound.longest} ms for the same shape at the bounds`);
  for (const side of SIDES) {
    const { held, rows, longest } = got[side].page;
    const cut = side === 'over';
    assert.ok(held.length >= COUNT && held.every((c) => c === cut), `${what} (${side}): ${held.filter(Boolean).length} of ${held.length} messages held say they were cut`);
    assert.ok(longest <= TEXT_CHARS, `${what} (${side}): the page holds a text of ${longest} characters`);
    assert.ok(rows.length > 0, `no row of ${what} (${side})`);
    for (const row of rows) {
      assert.equal(row.note, cut ? NOTE : null, `${what} (${side}): a row's note`);
      assert.ok(SHAPES[shape].shows(row, cut), `${what} (${side}): a row shows ${JSON.stringify(row).slice(0, 300)}`);
    }
  }
}

for (const shape of Object.keys(SHAPES)) {
  const { what } = SHAPES[shape];
  test(`${COUNT} live messages, each with ${what}, cost the page what ${COUNT} of that shape at the bounds cost, and each says it was shortened`, async (t) => {
    assert.ok(readers.bound, 'the set-up is missing');
    await openBoth(`${shape}-live`);
    const frames = sealCase(shape, 'live');
    const start = Object.fromEntries(SIDES.map((side) => [side, renderer(readers[side].ui)]));
    // (the key presses start once this process has sent the frames: while
    // it sends, it would answer none of them)
    const sending = sendAll(frames);
    const stops = Object.fromEntries(SIDES.map((side) => [side, probeKeys(readers[side].ui)]));
    await sending;
    await measure(t, shape, `live messages with ${what}`, start, stops);
    for (const side of SIDES) {
      await readers[side].ui.screenshot(`live-${shape}`);
      readers[side].ui.clean();
    }
  });

  test(`a history page of ${COUNT} messages, each with ${what}: the same`, async (t) => {
    assert.ok(readers.bound, 'the set-up is missing');
    const start = Object.fromEntries(SIDES.map((side) => [side, renderer(readers[side].ui)]));
    const stops = Object.fromEntries(SIDES.map((side) => [side, probeKeys(readers[side].ui)]));
    await openBoth(`${shape}-history`);
    await measure(t, shape, `a history page with ${what}`, start, stops);
    for (const side of SIDES) {
      await readers[side].ui.screenshot(`history-${shape}`);
      readers[side].ui.clean();
    }
  });
}
