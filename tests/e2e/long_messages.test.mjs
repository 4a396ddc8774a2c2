// Messages far longer than anyone may send, from a peer's own client, to
// the real program: 100 messages of 400 KB of text each, arriving live in
// the channel the user reads, and as one history page of another channel.
// The page keeps answering a key press throughout, its renderer holds no
// more a minute later than half as much again as it held before, and every
// row shows the message cut, with a note that says so.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { invoke, sleep, startProgram, startXvfb, startServer, serverControl } from './harness.mjs';
import { Ui } from './ui.mjs';
import { Account, community } from '../server/peer.mjs';
import { sealEnvelope } from '../server/sealing.mjs';
import { pssTree } from '../../bench/support/procmem.mjs';

const COUNT = 100;
const LENGTH = 400 * 1000;
const SHOWN = 4000;
const NOTE = 'Shortened: longer than a message can be';
const ANSWER_MS = 250;
const SETTLE_MS = 60000;
const MIB = 1024 * 1024;

let xvfb;
let server;
let ui;
let peer;
let general;
let archive;
let audience;
// the messages of the peer the server has handed back to it
let echoed = 0;

// The text of message `n`: plain words, so the row draws it as it is.
const longText = (n) => `message ${n} ` + 'a long line of words that goes on and on '.repeat(Math.ceil(LENGTH / 41)).slice(0, LENGTH);

function sealed(channel, text) {
  const body = JSON.stringify({ text, ts: Date.now() });
  return JSON.stringify({ t: 'send_message', channel_id: channel.id, attachments: [],
    envelope: sealEnvelope(peer.account.identity, peer.account.id, `msg:${channel.id}`, body, audience) });
}

// The long messages to `channel`, sealed beforehand: sealing takes this
// process a while, and the key presses that time the page are sent from it
// too.
const sealAll = (channel, text = longText) => Array.from({ length: COUNT }, (_, i) => sealed(channel, text(i + 1)));

// Sends the frames at once, as a peer bent on it would, and waits until the
// server has stored every one.
async function sendAll(frames) {
  const from = echoed;
  for (const frame of frames) peer.ws.send(frame);
  const deadline = Date.now() + 120000;
  while (echoed < from + COUNT) {
    assert.ok(Date.now() < deadline, `the server stored ${echoed - from} of ${COUNT} messages`);
    await sleep(100);
  }
}

// Key presses sent to the page one after the other, 100 ms apart, each
// timed until the page has handled it (the DevTools protocol answers a key
// event then), until `stop` is called: the longest round trip.
function probeKeys() {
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

// The renderer's memory (PSS), read as the benchmarks read it, with its
// share of the files it maps (the engine's libraries, fonts) counted as at
// `start`: that share follows the other programs on the machine that map
// the same files, as they start and end, by tens of MiB; what the page
// holds is the rest, its own memory.
function renderer(start) {
  const p = pssTree(ui.app.proc.pid);
  return { pss: p.renderer, own: p.rendererAnon, held: start ? start.pss + p.rendererAnon - start.own : p.renderer };
}

// What the open channel shows and holds: the rows of the long messages,
// with their text and whether each ends in the note, and the longest text
// the page holds.
const shown = (cid) => ui.eval(`import(new URL('js/state.js', document.baseURI).href).then(({ S }) => {
  const box = S.msgs.get(${cid});
  const rows = [...document.querySelectorAll('.msg-list .msg')].map((r) => ({
    text: r.querySelector('.msg-content')?.textContent ?? '',
    note: r.querySelector('.msg-cut')?.textContent ?? null,
  })).filter((r) => r.text.startsWith('message '));
  return { rows, longest: Math.max(0, ...(box ? box.list : []).map((m) => m.text.length)) };
})`);

// Whether the open channel holds COUNT long messages and draws the newest.
const arrived = (cid) => `import(new URL('js/state.js', document.baseURI).href).then(({ S }) => {
  const list = S.msgs.get(${cid})?.list ?? [];
  const rows = document.querySelectorAll('.msg-list .msg');
  return list.filter((m) => m.text.startsWith('message ')).length >= ${COUNT} && rows.length > 0
    && Number(rows[rows.length - 1].dataset.id) === list[list.length - 1].id;
})`;

before(async () => {
  [xvfb, server] = await Promise.all([startXvfb(), startServer({ config: { historyPageSize: COUNT } })]);
  ui = await new Ui(await startProgram({ display: xvfb.display }), 'e2e-long-messages').start();
  const reply = await invoke(ui, 'signup', { url: server.url, username: 'ada', displayName: 'Ada',
    password: 'ada battery staple horse', email: null });
  assert.equal(reply.t, 'auth_ok');
  await ui.cdp.send('Page.reload');
  await ui.until(`!!document.querySelector('.layout')`, 'the signed-in frame', 40000);
  await ui.start();

  peer = await new Account('verbose', { displayName: 'Verbose' }).signup(server.url);
  const guild = await community(peer, [], 'Long');
  general = guild.channels.find((c) => c.kind === 'text');
  peer.send({ t: 'create_channel', server_id: guild.id, name: 'archive', kind: 'text' });
  archive = (await peer.waitFor((m) => m.t === 'channel_created')).channel;
  const invite = await peer.ask({ t: 'create_invite', server_id: guild.id }, 'invite');
  const ada = await serverControl(server, 'user', { username: 'ada' });
  audience = [{ id: peer.account.id, dhPk: peer.account.identity.dhPk }, { id: ada.id, dhPk: ada.dh_pk }];
  // From here the peer only counts the copies of its own messages that
  // come back (each is stored then), without reading them.
  peer.ws.removeAllListeners('message');
  peer.ws.on('message', (data) => { if (data.toString('utf8', 0, 14) === '{"t":"message"') echoed += 1; });
  // Written before Ada joins, so she reads them as pages of history: in
  // #general a page of ordinary messages, as a channel has when she opens
  // it; in #archive the long messages.
  await sendAll(sealAll(general, (n) => `an ordinary message, number ${n}`));
  await sendAll(sealAll(archive));

  assert.equal(await invoke(ui, 'send', { msg: { t: 'join_server', code: invite.code } }), null);
  await ui.clickFor({ text: 'Long', within: '.rail-item' }, { text: 'Message #general' }, 30000);
  await ui.shows({ text: `an ordinary message, number ${COUNT}` }, 30000);
  await ui.click('Message #general');
});

after(async () => {
  peer?.close();
  await ui?.app.close();
  if (server) server.stop();
  if (xvfb) xvfb.stop();
});

// Waits until the open channel holds the long messages and draws the
// newest, then for a minute; checks the page's answers and memory over that
// time, and the rows.
async function measure(t, what, cid, start, stop) {
  await ui.until(arrived(cid), `the ${COUNT} messages of ${what}`, 180000);
  const drawn = Date.now();
  while (Date.now() < drawn + SETTLE_MS) await sleep(500);
  const after = renderer(start);
  const longest = await stop();
  const page = await shown(cid);
  const mib = (n) => (n / MIB).toFixed(0);
  t.diagnostic(`${what}: longest key round trip ${longest} ms; renderer ${mib(start.pss)} MiB before (its own ${mib(start.own)}), `
    + `a minute after ${mib(after.held)} MiB (${(after.held / start.pss).toFixed(2)} times; PSS as read ${mib(after.pss)}, its own ${mib(after.own)})`);
  assert.ok(longest <= ANSWER_MS, `the page took ${longest} ms to answer a key`);
  assert.ok(after.held <= 1.5 * start.pss, `the renderer grew from ${mib(start.pss)} to ${mib(after.held)} MiB`);
  assert.ok(page.rows.length > 0, `no row of ${what}`);
  assert.ok(page.longest <= SHOWN, `the page holds a message of ${page.longest} characters`);
  return page;
}

test(`${COUNT} live messages of 400 KB: the page keeps answering, holds each cut to ${SHOWN} characters, and says so on every row`, async (t) => {
  const frames = sealAll(general);
  const start = renderer();
  // (the key presses start once this process has sent the frames: while it
  // sends, it would answer none of them)
  const sending = sendAll(frames);
  const stop = probeKeys();
  await sending;
  const page = await measure(t, 'the live messages', general.id, start, stop);
  const texts = new Set(Array.from({ length: COUNT }, (_, i) => longText(i + 1).slice(0, SHOWN)));
  for (const row of page.rows) {
    assert.ok(texts.has(row.text), `a row shows ${row.text.length} characters that are not the message's first ${SHOWN}`);
    assert.equal(row.note, NOTE);
  }
  await ui.screenshot('live-messages-cut');
  ui.clean();
});

test(`a history page of ${COUNT} messages of 400 KB: the same`, async (t) => {
  assert.ok(archive, 'the community of the set-up is missing');
  const start = renderer();
  const stop = probeKeys();
  await ui.click({ text: 'archive', within: '.chan' });
  const page = await measure(t, 'the history page', archive.id, start, stop);
  assert.equal(page.rows.length, COUNT);
  for (const [i, row] of page.rows.entries()) {
    assert.equal(row.text, longText(i + 1).slice(0, SHOWN));
    assert.equal(row.note, NOTE);
  }
  await ui.screenshot('history-page-cut');
  ui.clean();
});
