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
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { invoke, sleep, startProgram, serverControl, useXvfbAndServer } from './harness.mjs';
import { Ui } from './ui.mjs';
import { Account, community } from '../server/peer.mjs';
import { SHAPES, NOTE, TEXT_CHARS } from './oversize.mjs';
import { SETTLE_MS, answerBound, arrived, mib, probeKeys, renderer, sendAll, Sender } from './pagecost.mjs';

const COUNT = 100;
// the renderer of the program shown the oversized messages, a minute after,
// against that of the program shown the same shapes at the bounds (the key
// round trips are held to answerBound: the faults it guards against here
// kept the page from answering for 7.8 s, for the history page of long
// command arguments, and 17 to 39 s for larger embeds)
const MEMORY_RATIO = 1.25;
const SIDES = ['over', 'bound'];

let peer;
// the peer once it only sends
let sender;
// per side: { ui, username, audience, channels: { [shape]: { live, history } } }
const readers = {};

// The COUNT messages of `shape` for each side to its channel of `road`
// ("live" or "history"), sealed beforehand (sealing takes this process a
// while, and the key presses that time the pages are sent from it too),
// interleaved so that both programs get theirs at the same pace.
function sealCase(shape, road) {
  const frames = [];
  for (let n = 1; n <= COUNT; n++) {
    for (const side of SIDES) {
      const r = readers[side];
      frames.push([sender, sender.frame(r.channels[shape][road], r.audience, SHAPES[shape][side](n, peer.account.id))]);
    }
  }
  return frames;
}

async function createChannel(guild, name) {
  peer.send({ t: 'create_channel', server_id: guild.id, name, kind: 'text' });
  return (await peer.waitFor((m) => m.t === 'channel_created' && m.channel.name === name)).channel;
}

const { xvfb, server } = useXvfbAndServer({ server: { config: { historyPageSize: COUNT } } }, async () => {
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
  sender = new Sender(peer);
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
});

// Opens the channel `name` in both programs.
async function openBoth(name) {
  await Promise.all(SIDES.map((side) => readers[side].ui.clickFor({ text: name, within: '.chan' }, { text: `Message #${name}` }, 30000)));
}

// Waits until both programs hold the COUNT messages and draw the newest,
// then for a minute; checks what each page held and answered over that
// time against the other, and the rows of each.
async function measure(t, shape, what, start, stops) {
  for (const side of SIDES) await readers[side].ui.until(arrived(COUNT), `the ${COUNT} messages of ${what} (${side})`, 240000);
  const drawn = Date.now();
  while (Date.now() < drawn + SETTLE_MS) await sleep(500);
  const got = {};
  for (const side of SIDES) {
    const { ui } = readers[side];
    // what garbage the engine has not collected yet is not what the page holds
    await ui.cdp.send('HeapProfiler.collectGarbage').catch(() => {});
    got[side] = { ...renderer(ui, start[side]), longest: await stops[side](), page: await ui.eval(SHAPES[shape].rows) };
  }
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
