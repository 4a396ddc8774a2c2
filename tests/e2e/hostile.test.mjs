// The real program against a server that misbehaves on purpose (the
// loopback server's knobs), driven as a person drives it: every stall is
// noticed and named for what it is, a page the connection cannot carry is
// not asked for in a loop, a picture (or its sender's thumbnail) that
// cannot be shown says why, and a flood of events does not make the
// program grow. The program runs with short connection limits
// (TOLVANE_TEST_TIMINGS) so that a stall is noticed within seconds; the
// rules are the same as with the usual 20 s.
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { invoke, sleep, startProgram, serverControl, useXvfbAndServer } from './harness.mjs';
import { Ui } from './ui.mjs';
import { Account, community, httpRequest } from '../server/peer.mjs';
import { sealEnvelope, newFileKey, sealFileChunk } from '../server/sealing.mjs';
import { changedOutside, encodePng, encodeGif, encodeJpeg, flatPng, jpegWithDecoy, jpegWithMetadata } from '../ui/png.mjs';
import { pssTree } from '../../bench/support/procmem.mjs';

const LIMIT_MS = 4000;
const TIMINGS = `reply=${LIMIT_MS},answer=${LIMIT_MS},ping=1000`;

let ui;
const control = (op, body) => serverControl(server, op, body);

const { xvfb, server } = useXvfbAndServer({}, async () => {
  const app = await startProgram({ display: xvfb.display, env: { TOLVANE_TEST_TIMINGS: TIMINGS } });
  ui = await new Ui(app, 'e2e-hostile').start();
});

// Each test starts from a well-behaved server, whatever the last one left.
beforeEach(async () => {
  await control('reset', {});
});

const banner = `(() => { const b = document.querySelector('#conn-banner'); return !!b && !b.classList.contains('hidden') && b.offsetParent !== null; })()`;
// Ada's connection open now (the one her last sign-in went through), and
// the losses of it and of the connections after it. (A count of every
// close since would be off by one now and then: on a busy machine the
// server may handle the end of the connection before a test's only after
// the next has signed in.)
const openConnection = async () => (await control('sent', { target: 'ada', t: 'auth_ok' })).at(-1).conn;
const lostSince = async (conn) => (await control('closes', {})).filter((c) => c.user === 'ada' && c.conn >= conn).length;
// The history pages larger than the program reads (64 MiB) that the server
// sent Ada on connection `conn` and after it: each was asked for, and each
// costs the connection. (A busy machine may lose a connection besides, to a
// ping not answered in time while such a page is on its way; what a test of
// asking counts is the asks.)
const bigPagesSince = async (conn) => (await control('sent', { target: 'ada', t: 'history' }))
  .filter((f) => f.conn >= conn && f.bytes > 64 * 1024 * 1024).length;

// Waits until Ada is signed in and connected (a test before may have left
// her reconnecting).
const connected = () => ui.until(`!!document.querySelector('.layout') && !${banner}`, 'Ada signed in and connected', 45000);

// Waits for Ada's connection to be taken for lost and then for her way
// back: the banner shows, and goes once she is signed in again.
async function lostAndBack(what, since) {
  await ui.until(banner, `the banner after ${what}`, 6 * LIMIT_MS + 10000);
  await ui.shows({ text: 'Connection lost. Reconnecting…' });
  await ui.until(`!${banner}`, `the way back after ${what}`, 30000);
  const back = (await control('sent', { target: 'ada', t: 'auth_ok' })).filter((f) => f.at > since);
  assert.ok(back.length, `Ada never signed in again after ${what}`);
}

test('a server that never sends its challenge: the sign-in form says the server did not respond', async () => {
  await ui.shows({ text: 'Log in', within: '.auth-form h1' });
  await ui.useServer(server.url);
  await control('knobs', { silent: true });
  await ui.fill({ label: 'Username' }, 'nobody');
  await ui.fill({ label: 'Password' }, 'whatever it is');
  const started = Date.now();
  await ui.click({ text: 'Log in', within: '.auth-form button' });
  await ui.until(`(() => { const e = document.querySelectorAll('.auth-form .af-err'); return e[0] && e[0].textContent.length > 0; })()`,
    'an error under the username', 4 * LIMIT_MS + 10000);
  const errors = await ui.eval(`[...document.querySelectorAll('.auth-form .af-err')].map((e) => e.textContent)`);
  assert.deepEqual(errors, ['Server did not respond', '']);
  assert.ok(Date.now() - started >= LIMIT_MS - 200, 'not before the reply limit');
  await ui.screenshot('sign-in-server-did-not-respond');
});

test('a server whose replies to the sign-in are invalid UTF-8: the sign-in and sign-up forms say the replies cannot be read', async () => {
  await ui.shows({ text: 'Log in', within: '.auth-form h1' });
  await ui.useServer(server.url);
  // every reply after the challenge: bytes that are no UTF-8, in a text frame
  const rule = await control('fault-send', { t: '*', action: { replaceBytes: Buffer.from([0x7b, 0xc3, 0x28, 0xff, 0x7d]).toString('base64') }, times: 1000 });
  await ui.fill({ label: 'Username' }, 'nobody');
  await ui.fill({ label: 'Password' }, 'whatever it is');
  await ui.click({ text: 'Log in', within: '.auth-form button' });
  await ui.until(`(() => { const e = document.querySelectorAll('.auth-form .af-err'); return e[0] && e[0].textContent.length > 0; })()`,
    'an error under the username', 4 * LIMIT_MS + 10000);
  const errors = await ui.eval(`[...document.querySelectorAll('.auth-form .af-err')].map((e) => e.textContent)`);
  assert.deepEqual(errors, ['The server’s replies can’t be read (UTF-8 encoding error)', '']);
  // the server did answer the sign-in, with what cannot be read
  assert.ok((await control('rule', { id: rule.id })).hits >= 1, 'no reply was replaced');
  await ui.screenshot('sign-in-unreadable-replies');
  // the sign-up form names them the same way
  const before = (await control('rule', { id: rule.id })).hits;
  await ui.click('Create an account');
  await ui.shows({ text: 'Create account', within: '.auth-form button' });
  await ui.fill({ label: 'Username' }, 'newcomer');
  await ui.fill({ label: 'Password' }, 'whatever it is');
  await ui.fill({ label: 'Confirm password' }, 'whatever it is');
  await ui.click('My password also unlocks my encryption keys. If I forget it, my account can’t be recovered.');
  await ui.click({ text: 'Create account', within: '.auth-form button' });
  await ui.shows({ text: 'The server’s replies can’t be read (UTF-8 encoding error)', within: '.auth-form .af-err' }, 4 * LIMIT_MS + 10000);
  assert.ok((await control('rule', { id: rule.id })).hits > before, 'no reply to the sign-up was replaced');
  await ui.screenshot('sign-up-unreadable-replies');
  await control('clear-faults', {});
  ui.clean();
});

test('signed in, a server that stops reading, or trickles a frame that never ends, is noticed: the banner shows and the session comes back', async () => {
  const reply = await invoke(ui, 'signup', { url: server.url, username: 'ada', displayName: 'Ada',
    password: 'ada battery staple horse', email: null });
  assert.equal(reply.t, 'auth_ok');
  ui.me = reply.me;
  await ui.cdp.send('Page.reload');
  await ui.start();
  await ui.until(`!!document.querySelector('.layout')`, 'the signed-in frame', 40000);

  let since = Date.now();
  await control('hold-reading', { target: 'ada' });
  await lostAndBack('the server stopped reading', since);

  since = Date.now();
  await control('trickle', { target: 'ada', bytes: 16, everyMs: 1000 });
  await lostAndBack('a frame trickled at 16 bytes a second', since);

  since = Date.now();
  await control('trickle', { target: 'ada', fragmented: true, bytes: 16, everyMs: 250, pingEveryMs: 100 });
  await lostAndBack('a message trickled a fragment and a ping at a time', since);
  ui.clean();
});

// The id of the channel the page shows.
const routeChannel = () => ui.eval(`import(new URL('js/state.js', document.baseURI).href).then((m) => m.S.route.channelId)`);

// Ada sends `text` from the composer of #general (`channel`), and the
// server stores it as the channel's `count`th message within STORED_MS of
// her Enter. A message sent right after a reconnection goes out on the new
// connection at once: from the key to the server's store took 21 to 223 ms
// over 35 sends, with the machine busy (a load of 30 to 80 on 8 cores). A
// user waits a second or two for a message without wondering; the bound
// is that with the wide margin a busy machine needs.
const STORED_MS = 10000;
async function sendStored(channel, text, count) {
  await ui.click({ text: 'Message #general' });
  await ui.type(text);
  await ui.press('Enter');
  const deadline = Date.now() + STORED_MS;
  while (Date.now() < deadline && (await control('messages', { channel_id: channel })).length < count) await sleep(100);
  assert.equal((await control('messages', { channel_id: channel })).length, count, `"${text}" stored within ${STORED_MS} ms`);
}

test('a history page the connection cannot carry is asked for twice, then the channel says so and offers to try again; after an ordinary drop, twice more', async (t) => {
  await connected();
  const from = await openConnection();
  // Every history page is now larger than the program reads (64 MiB); a
  // new community opens its #general, whose first page is asked for.
  await ui.eval(`(window.__lost = [], T.event.listen('srv', (e) => { if (e.payload.t === 'disconnected') window.__lost.push(e.payload.reason); }).then(() => true))`);
  await control('knobs', { historyPage: { bytes: 70 * 1024 * 1024 } });
  assert.equal(await invoke(ui, 'send', { msg: { t: 'create_server', name: 'Deep' } }), null);
  await openFromRail('Deep');
  await ui.shows({ text: 'This channel’s history couldn’t be loaded.' }, 90000);
  // Twice when each loss was read as a page too large to carry; three
  // times when the program found the server silent first (with the short
  // answer limit of these tests, a busy machine's server answers no ping
  // while it makes and sends 70 MiB), as a drop of any kind counts once and
  // a page is given up at three in a row. A connection lost for another
  // reason while no page was on its way (on a busy machine, a ping not
  // answered in time) is an ordinary drop: the sign-in after it starts the
  // counts afresh, and the page is asked for again. So the asks since
  // `before` are at least two and at most three for the start and for each
  // loss not caused by a page too large. (The asks are read first: the loss
  // that led to an ask was told the page before the ask was sent.) A page
  // asked for in a loop fails this many times over.
  // the losses read by the last givenUpAfter
  let lastLosses = [];
  // (`cut`: the phase began with the test's own cut of the connection,
  // the first loss read other than a page too large, which is the phase's
  // start and explains no ask of its own.)
  const givenUpAfter = async (before, what, { cut = false } = {}) => {
    const asks = (await bigPagesSince(from)) - before;
    const reasons = await ui.eval('window.__lost.splice(0)');
    const cutAt = cut ? reasons.findIndex((r) => !r.startsWith('Space limit exceeded')) : -1;
    lastLosses = reasons.filter((r, i) => i !== cutAt);
    const drops = lastLosses.filter((r) => !r.startsWith('Space limit exceeded')).length;
    t.diagnostic(`${what}: asked ${asks} times; the losses read ${JSON.stringify(reasons)}`);
    assert.ok(asks === 2 || (asks >= 2 && asks <= 3 * (1 + drops) && drops > 0),
      `${what}: the page was asked for ${asks} times, the losses read ${JSON.stringify(reasons)}`);
    return before + asks;
  };
  // After a page was given up, no further ask but after an ordinary drop
  // (as above; the losses read when it was given up count too, as the
  // asks of the server's log and the losses the page was told are read one
  // after the other), then the page is given up again, which is waited for.
  // Answers the asks so far.
  const noFurtherAsk = async (asked, what) => {
    const extra = (await bigPagesSince(from)) - asked;
    if (extra === 0) return asked;
    const reasons = [...lastLosses, ...await ui.eval('window.__lost.slice()')];
    assert.ok(reasons.some((r) => !r.startsWith('Space limit exceeded')),
      `${what}: the page was asked for ${extra} more times with no other loss: ${JSON.stringify(reasons)}`);
    for (let i = 0; i < 900 && (await bigPagesSince(from)) - asked < 2; i++) await sleep(100);
    await ui.until(`!${banner}`, `${what}: the connection back`, 90000);
    await ui.shows({ text: 'This channel’s history couldn’t be loaded.' }, 90000);
    return givenUpAfter(asked, `${what}, again`);
  };
  let asked = await givenUpAfter(0, 'first');
  assert.ok(await lostSince(from) >= asked, 'each page asked for cost the connection');
  await ui.until(`!${banner}`, 'the connection back');
  await ui.screenshot('history-could-not-be-loaded');

  // The connection stays up meanwhile: a message goes out and is stored.
  const general = await routeChannel();
  await sendStored(general, 'still here', 1);
  asked = await noFurtherAsk(asked, 'after the first');
  const lostBeforeDrop = await lostSince(from);

  // An ordinary drop: the sign-in after it starts the counts afresh, so the
  // page is asked for twice more, then given up again, and no more.
  await control('cut', { target: 'ada' });
  for (let i = 0; i < 900 && await bigPagesSince(from) < asked + 2; i++) await sleep(100);
  await ui.until(`!${banner}`, 'the connection back after the drop', 90000);
  await ui.shows({ text: 'This channel’s history couldn’t be loaded.' }, 90000);
  const beforeDrop = asked;
  asked = await givenUpAfter(asked, 'after the drop', { cut: true });
  assert.ok(await lostSince(from) >= lostBeforeDrop + 1 + (asked - beforeDrop), 'the drop, then each page asked for cost the connection');
  await sendStored(general, 'here again', 2);
  await noFurtherAsk(asked, 'after the drop');

  // The server mends its ways; trying again loads the history.
  await control('knobs', { historyPage: null });
  await ui.click('Try again');
  await ui.until(`[...document.querySelectorAll('.msg-list .msg .msg-content')].some((e) => e.textContent === 'still here')`,
    'the history after trying again');
  await ui.gone({ text: 'This channel’s history couldn’t be loaded.' });
  ui.clean();
});

test('a history page that cannot be read (not UTF-8) is asked for twice, then the channel says so', async () => {
  await connected();
  const from = await openConnection();
  await control('fault-send', { t: 'history', user: 'ada', times: 1000,
    action: { replaceBytes: Buffer.from('{"t":"history","pad":"\xc3\x28\xff"}', 'latin1').toString('base64') } });
  assert.equal(await invoke(ui, 'send', { msg: { t: 'create_server', name: 'Garbled' } }), null);
  await openFromRail('Garbled');
  await ui.shows({ text: 'This channel’s history couldn’t be loaded.' }, 60000);
  assert.equal(await lostSince(from), 2, 'the page was asked for twice, each costing the connection');
  await ui.until(`!${banner}`, 'the connection back');
  // a round trip after the row: still no further page asked for
  const general = await routeChannel();
  await sendStored(general, 'readable', 1);
  assert.equal(await lostSince(from), 2, 'no further page was asked for');
  ui.clean();
});

test('drops of the connection while a history page is on its way: after the reconnection the messages show, with no failure row', async () => {
  await connected();
  assert.equal(await invoke(ui, 'send', { msg: { t: 'create_server', name: 'Flaky' } }), null);
  await openFromRail('Flaky');
  await ui.shows({ text: 'Message #general' }, 30000);
  const general = await routeChannel();
  await ui.click({ text: 'Message #general' });
  await ui.type('said before the drops');
  await ui.press('Enter');
  await ui.until(`[...document.querySelectorAll('.msg-list .msg:not(.pending) .msg-content')].some((e) => e.textContent === 'said before the drops')`,
    'the message stored and shown');

  // The next two history pages for Ada cost the connection instead of
  // coming: a network that drops, or a server restarting, while the page is
  // on its way. A drop of the connection makes the page ask for the open
  // channel's newest page again once it is back.
  const from = await openConnection();
  const since = Date.now();
  const rule = await control('fault-send', { t: 'history', user: 'ada', action: { cut: true }, times: 2 });
  await control('cut', { target: 'ada' });
  for (let i = 0; i < 600 && (await control('rule', { id: rule.id })).hits < 2; i++) await sleep(100);
  assert.equal((await control('rule', { id: rule.id })).hits, 2, 'two pages cut on their way');
  await ui.until(`!${banner}`, 'the connection back after the drops', 30000);
  await ui.until(`[...document.querySelectorAll('.msg-list .msg .msg-content')].some((e) => e.textContent === 'said before the drops')`,
    'the history after the drops', 30000);
  assert.equal(await ui.eval(`document.querySelectorAll('.history-failed').length`), 0);
  assert.equal(await lostSince(from), 3, 'the first drop and the two pages cut');
  const asked = (await control('frames', { target: 'ada', t: 'fetch_history' }))
    .filter((f) => f.at > since && f.json.channel_id === general);
  assert.equal(asked.length, 3, 'the page asked for after each reconnection');
  await ui.screenshot('history-after-drops');
  ui.clean();
});

// Waits until the page shows the community `name`, at one of its channels.
// A community created by a bare request (not the page's own dialog) is a
// button of the rail until the user opens it.
const openFromRail = (name) => ui.clickFor({ text: name, within: '.rail-item' }, { text: name, within: '.rail-item.active' }, 30000);

const opened = (name) => ui.until(`import(new URL('js/state.js', document.baseURI).href).then((m) => {
  const s = m.S.servers.get(m.S.route.serverId);
  return !!s && s.name === ${JSON.stringify(name)} && m.S.route.channelId != null;
})`, `the community ${name} open`, 30000);

test('every page of the open channel costs the connection: asked for 3 times, then the channel says so, the banner goes and another channel loads', async () => {
  await connected();
  assert.equal(await invoke(ui, 'send', { msg: { t: 'create_server', name: 'Elsewhere' } }), null);
  await openFromRail('Elsewhere');
  await opened('Elsewhere');
  await sendStored(await routeChannel(), 'over here', 1);
  assert.equal(await invoke(ui, 'send', { msg: { t: 'create_server', name: 'Costly' } }), null);
  await openFromRail('Costly');
  await opened('Costly');
  const costly = await routeChannel();

  // From here on the server drops the connection each time it sends a page
  // of Costly's #general, whatever the page holds; a drop makes the page ask
  // for the open channel's page again once it is back.
  const from = await openConnection();
  const rule = await control('fault-send', { t: 'history', user: 'ada', channel_id: costly, action: { cut: true }, times: 1000 });
  await control('cut', { target: 'ada' });
  await ui.shows({ text: 'This channel’s history couldn’t be loaded.' }, 90000);
  await ui.until(`!${banner}`, 'the connection back after the pages that cost it', 30000);
  assert.equal((await control('rule', { id: rule.id })).hits, 3, 'the page sent three times');
  assert.equal(await lostSince(from), 4, 'the drop, then the page three times');
  await ui.screenshot('history-costs-the-connection');

  // The connection stays: a message goes out and is stored, and another
  // channel opens with its messages.
  await sendStored(costly, 'still connected', 1);
  await ui.clickFor({ text: 'Elsewhere', within: '.rail-item' }, { text: 'over here', within: '.msg-list' }, 30000);
  assert.equal(await ui.eval(banner), false, 'no outage banner');
  assert.equal((await control('rule', { id: rule.id })).hits, 3, 'the page not asked for again');
  assert.equal(await lostSince(from), 4, 'no further drop');
  ui.clean();
});

test('a history page of far more messages than a page holds reaches the page cut to 100', async () => {
  await connected();
  await ui.eval(`T.event.listen('srv', (e) => { if (e.payload.t === 'history') (window.__pages ||= []).push(e.payload.messages.length); })
    .then(() => true)`);
  await control('knobs', { historyPage: { messages: 20000 } });
  assert.equal(await invoke(ui, 'send', { msg: { t: 'create_server', name: 'Wide' } }), null);
  await openFromRail('Wide');
  await ui.until('(window.__pages || []).length > 0', 'the history page', 30000);
  assert.deepEqual(await ui.eval('window.__pages'), [100]);
  await control('knobs', { historyPage: null });
  ui.clean();
});

test('a server whose every sign-in reply is invalid UTF-8: the outage screen says the replies cannot be read', async () => {
  await connected();
  const since = Date.now();
  await control('fault-send', { t: 'auth_ok', action: { replaceBytes: Buffer.from([0x7b, 0xc3, 0x28, 0xff, 0x7d]).toString('base64') }, times: 1000 });
  await control('cut', { target: 'ada' });
  await ui.shows({ text: 'The server’s replies can’t be read' }, 30000);
  assert.equal(await ui.textOf({ within: '.og-code' }), 'UTF-8 encoding error');
  assert.equal(await ui.eval(`document.body.innerText.includes('aren’t answering')`), false);
  await ui.screenshot('unreadable-replies');
  await control('clear-faults', {});
  await ui.click('Try now');
  await ui.until(`!!document.querySelector('.layout')`, 'the signed-in frame again', 30000);
  assert.ok((await control('sent', { target: 'ada', t: 'auth_ok' })).some((f) => f.at > since));
  ui.clean();
});

// A scripted peer's community, which Ada joins by its invite and opens:
// the peer, the community's text channel, and who a message to it is
// sealed for.
async function peersCommunity(username, displayName, name) {
  const peer = await new Account(username, { displayName }).signup(server.url);
  const guild = await community(peer, [], name);
  const channel = guild.channels.find((c) => c.kind === 'text');
  const invite = await peer.ask({ t: 'create_invite', server_id: guild.id }, 'invite');
  assert.equal(await invoke(ui, 'send', { msg: { t: 'join_server', code: invite.code } }), null);
  await ui.clickFor({ text: name, within: '.rail-item' }, { text: 'Message #general' }, 30000);
  const ada = await control('user', { username: 'ada' });
  return { peer, channel, recipients: [{ id: peer.account.id, dhPk: peer.account.identity.dhPk }, { id: ada.id, dhPk: ada.dh_pk }] };
}

// Uploads `bytes` as a file of `peer`'s in `channel`, sealed in one chunk;
// resolves the file's id and key.
async function uploadFile(peer, channel, bytes) {
  const api = (method, path, body, headers = {}) => httpRequest(`${server.http}${path}`, {
    method, body, headers: { Authorization: `Bearer ${peer.account.httpToken}`, ...headers },
  });
  const made = await api('POST', '/api/files', JSON.stringify({ channel_id: channel.id, size: bytes.length, chunks: 1 }),
    { 'Content-Type': 'application/json' });
  assert.equal(made.status, 200, made.text);
  const fileId = JSON.parse(made.text).file_id;
  const fileKey = newFileKey();
  assert.equal((await api('PUT', `/api/files/${fileId}/chunks/0`, sealFileChunk(fileKey, 0, true, bytes))).status, 204);
  assert.equal((await api('POST', `/api/files/${fileId}/complete`)).status, 204);
  return { fileId, fileKey };
}

// The FileRef of an uploaded file, as a message carries it.
const fileRef = ({ fileId, fileKey }, fields) => ({
  id: fileId, key: fileKey.key.toString('base64'), nonce: fileKey.prefix.toString('base64'), chunks: 1, ...fields,
});

test('pictures that cannot be shown are file cards that say why', async () => {
  await connected();
  const { peer, channel, recipients } = await peersCommunity('pictor', 'Pictor', 'Gallery');
  const upload = (bytes) => uploadFile(peer, channel, bytes);
  const picture = encodePng(64, 40, (x, y) => [x * 4, y * 6, 120]);
  // its header now claims 60000 × 60000 pixels
  const vast = Buffer.from(picture);
  vast.writeUInt32BE(60000, 16);
  vast.writeUInt32BE(60000, 20);
  const broken = Buffer.from('these bytes are no picture at all, whatever their type says');
  // a good picture whose sender's thumbnail claims 60000 × 60000 pixels
  const giantThumb = `data:image/png;base64,${vast.toString('base64')}`;
  const files = [];
  for (const [name, bytes, thumb] of [['vast.png', vast], ['broken.png', broken], ['thumbed.png', picture, giantThumb]]) {
    const { fileId, fileKey } = await upload(bytes);
    files.push({ id: fileId, name, mime: 'image/png', size: bytes.length, key: fileKey.key.toString('base64'),
      nonce: fileKey.prefix.toString('base64'), chunks: 1, width: 64, height: 40, ...(thumb ? { thumb } : {}) });
  }
  // Every picture the page hands to a decoder (the picture decoder's
  // worker, or an img asked to decode), from here on.
  await ui.eval(`(() => {
    window.__decoded = [];
    const post = Worker.prototype.postMessage;
    Worker.prototype.postMessage = function (m, ...rest) { if (m && m.src) __decoded.push(m.src); return post.call(this, m, ...rest); };
    const decode = HTMLImageElement.prototype.decode;
    HTMLImageElement.prototype.decode = function () { __decoded.push(this.src); return decode.call(this); };
    return true;
  })()`);
  const body = { text: 'three pictures', ts: Date.now(), files };
  peer.send({ t: 'send_message', channel_id: channel.id, attachments: files.map((f) => f.id),
    envelope: sealEnvelope(peer.account.identity, peer.account.id, `msg:${channel.id}`, JSON.stringify(body), recipients) });

  await ui.until(`document.querySelectorAll('.msg-list .att-file .af-why').length === 3`, 'three file cards with their reasons', 30000);
  const cards = await ui.eval(`[...document.querySelectorAll('.msg-list .att-file')].map((c) => [c.querySelector('.af-name').textContent, c.querySelector('.af-why').textContent])`);
  assert.deepEqual(cards, [
    ['vast.png', 'No preview: the picture is too large (60000 × 60000 pixels)'],
    ['broken.png', 'No preview: the picture could not be read'],
    ['thumbed.png', 'No preview: the picture is too large (60000 × 60000 pixels)'],
  ]);
  assert.equal(await ui.eval(`document.querySelectorAll('.msg-list .att-img-wrap').length`), 0, 'no empty picture box');
  // The giant thumbnail (which the page holds under a URL of its own) never
  // reached a decoder, nor the page as an image.
  const giantHanded = await ui.eval(`Promise.all([import(new URL('js/state.js', document.baseURI).href),
    import(new URL('js/pictures.js', document.baseURI).href)]).then(([{ S }, { heldBlob }]) => {
    const m = S.msgs.get(S.route.channelId).list.find((x) => x.text === 'three pictures');
    const url = m.files[2].thumb;
    const blob = heldBlob(url);
    if (!blob || blob.size !== ${vast.length}) return 'the thumbnail is not held';
    return __decoded.filter((src) => src === url || src === blob || src === ${JSON.stringify(giantThumb)}).length
      + [...document.images].filter((im) => im.src === url || im.src === ${JSON.stringify(giantThumb)}).length;
  })`);
  assert.equal(giantHanded, 0, 'the giant thumbnail was handed to a decoder');
  await ui.screenshot('pictures-that-cannot-be-shown');
  peer.close();
  ui.clean();
});

test('embed pictures too large to show, or whose size cannot be read, leave a line that says so; one of a preview\'s size is drawn', async () => {
  await connected();
  const { peer, channel, recipients } = await peersCommunity('linker', 'Linker', 'Links');

  const png = (bytes) => `data:image/png;base64,${bytes.toString('base64')}`;
  const small = encodePng(64, 40, (x, y) => [x * 4, y * 6, 120]);
  const vast = Buffer.from(small);
  vast.writeUInt32BE(60000, 16);
  vast.writeUInt32BE(60000, 20);
  const TOO_LARGE = 'No preview: the picture is too large';
  const cases = [
    // title, picture, the line said in its place (null: drawn)
    // (in bands of colour, as small as a preview's picture is)
    ['preview', png(encodePng(480, 360, (x, y) => [(x >> 5) * 16, (y >> 5) * 16, 90])), null],
    // a real photo's size: its pixels alone would take 256 MiB
    ['photo', png(encodePng(8192, 8192, (x, y) => [(x >> 6) * 4, (y >> 6) * 4, 90])), TOO_LARGE],
    ['flat', png(encodePng(2000, 1500, () => [40, 90, 160])), `${TOO_LARGE} (2000 × 1500 pixels)`],
    ['vast', png(vast), `${TOO_LARGE} (60000 × 60000 pixels)`],
    ['late size', `data:image/jpeg;base64,${jpegWithMetadata(180 * 1024).toString('base64')}`, TOO_LARGE],
  ];
  const embeds = cases.map(([title, image]) => ({ title, image, url: 'https://example.com/', site: 'Example' }));
  const body = { text: 'five previews', ts: Date.now(), embeds };
  peer.send({ t: 'send_message', channel_id: channel.id, attachments: [],
    envelope: sealEnvelope(peer.account.identity, peer.account.id, `msg:${channel.id}`, JSON.stringify(body), recipients) });

  await ui.until(`document.querySelectorAll('.msg-list .embed').length === ${cases.length}`, 'the cards', 30000);
  const got = await ui.eval(`[...document.querySelectorAll('.msg-list .embed')].map((c) => [
    c.querySelector('.em-title').textContent,
    c.querySelectorAll('.em-pic img').length,
    c.querySelector('.em-why')?.textContent ?? null,
  ])`);
  // (the photo is some 2.6 million characters, which the core leaves out;
  // the flat picture is a few thousand, which the page holds to its size)
  assert.deepEqual(got, cases.map(([title,, why]) => [title, why ? 0 : 1, why]));
  await ui.until(`[...document.querySelectorAll('.msg-list .em-pic img')].every((im) => im.complete && im.naturalWidth === 480)`, 'the preview drawn', 30000);
  await ui.screenshot('embed-pictures-that-cannot-be-shown');
  peer.close();
  ui.clean();
});

// The page's renderers' memory: the most they have held (VmHWM) and what
// they hold now (VmRSS), in bytes. The peak catches a picture decoded and
// let go again before anyone looked.
function rendererMemory() {
  let peak = 0;
  let now = 0;
  for (const pid of pssTree(ui.app.proc.pid).rendererPids) {
    const status = readFileSync(`/proc/${pid}/status`, 'utf8');
    peak += Number(/^VmHWM:\s+(\d+) kB/m.exec(status)[1]) * 1024;
    now += Number(/^VmRSS:\s+(\d+) kB/m.exec(status)[1]) * 1024;
  }
  return { peak, now };
}

// Every picture of the page decoded now: what an img would hold once it is
// drawn is held by the time this answers.
const decodeAll = () => ui.eval(`Promise.all([...document.images].map((im) => im.decode().catch(() => null))).then(() => true)`);

test('pictures whose header hides the size they decode at, and honest ones too large for their place, are not decoded: letters and "No preview", and the renderer stays small', async (t) => {
  await connected();
  const MiB = 1024 * 1024;
  const url = (type, bytes) => `data:image/${type};base64,${bytes.toString('base64')}`;
  const bands = (x, y) => [(x >> 4) * 12, (y >> 4) * 16, 120];
  const ordinaryAvatar = url('png', encodePng(64, 40, bands));
  // a GIF whose screen is 64 × 40 and whose first frame is 22,900 pixels a
  // side (2 GiB decoded); an honest PNG of 8192 × 8192 (256 MiB); a JPEG
  // whose RST0 makes a reading that gives every marker a length find a
  // frame header of 64 × 40 planted in its metadata, where the decoder
  // reads 16,000 × 16,000 (1 GiB)
  const foolingGif = url('gif', encodeGif({ screen: [64, 40], frame: [0, 0, 22900, 22900], pixels: false }));
  const honestPng = url('png', flatPng(8192, 8192));
  const foolingJpegBytes = jpegWithDecoy(encodeJpeg(16000, 16000, { scanBytes: 64 }), 0xd0);
  const foolingJpeg = url('jpeg', foolingJpegBytes);
  const TOO_LARGE = 'No preview: the picture is too large (16000 × 16000 pixels)';

  // Three people with ordinary avatars, in Plainly's community, which Ada
  // joins and opens.
  const peers = {};
  for (const [name, displayName] of [['plainly', 'Plainly'], ['shaper', 'Shaper'], ['flatly', 'Flatly']]) {
    const peer = await new Account(name, { displayName }).signup(server.url);
    peers[name] = peer;
  }
  const setAvatar = async (peer, avatar) => {
    peer.send({ t: 'update_profile', display_name: peer.account.displayName, avatar, banner_color: null, about: '', custom_status: '', banner: null });
    await peer.waitFor((m) => m.t === 'user_updated' && m.user.id === peer.account.id && m.user.avatar === avatar, 10000);
  };
  for (const peer of Object.values(peers)) await setAvatar(peer, ordinaryAvatar);
  const guild = await community(peers.plainly, [peers.shaper, peers.flatly], 'Shapes');
  const channel = guild.channels.find((c) => c.kind === 'text');
  const invite = await peers.plainly.ask({ t: 'create_invite', server_id: guild.id }, 'invite');
  assert.equal(await invoke(ui, 'send', { msg: { t: 'join_server', code: invite.code } }), null);
  await ui.clickFor({ text: 'Shapes', within: '.rail-item' }, { text: 'Message #general' }, 30000);
  const ada = await control('user', { username: 'ada' });
  const recipients = [...Object.values(peers).map((p) => ({ id: p.account.id, dhPk: p.account.identity.dhPk })), { id: ada.id, dhPk: ada.dh_pk }];
  const say = (peer, body) => peer.send({ t: 'send_message', channel_id: channel.id, attachments: (body.files || []).map((f) => f.id),
    envelope: sealEnvelope(peer.account.identity, peer.account.id, `msg:${channel.id}`, JSON.stringify({ ts: Date.now(), ...body }), recipients) });
  const idOf = (name) => peers[name].account.id;
  const avatarOf = (name) => `(() => {
    const av = document.querySelector('.msg-list .msg-av[data-user="${idOf(name)}"]');
    return av ? (av.querySelector('img') ? 'img' : av.querySelector('.av-default').textContent) : null;
  })()`;
  await decodeAll();
  const start = rendererMemory();

  // Ordinary pictures on the same roads: Plainly's avatar, a picture file
  // with its thumbnail, an embed's picture.
  const photo = encodePng(640, 400, bands);
  const photoFile = fileRef(await uploadFile(peers.plainly, channel, photo),
    { name: 'photo.png', mime: 'image/png', size: photo.length, width: 640, height: 400, thumb: url('png', encodePng(320, 200, bands)) });
  say(peers.plainly, { text: 'ordinary pictures', files: [photoFile],
    embeds: [{ title: 'ordinary', image: url('png', encodePng(480, 360, bands)), url: 'https://example.com/', site: 'Example' }] });
  await ui.until(`!!document.querySelector('.msg-list .att-img-wrap:not(.has-thumb):not(.loading) canvas.att-img')
    && [...document.querySelectorAll('.msg-list .em-pic img')].some((im) => im.complete && im.naturalWidth === 480)`, 'the ordinary pictures drawn', 30000);
  assert.equal(await ui.eval(avatarOf('plainly')), 'img');
  await decodeAll();
  const ordinary = rendererMemory();

  // The same roads with pictures over their bounds: Shaper's and Flatly's
  // avatars, a picture file whose thumbnail fools, a picture file that
  // fools, an embed's picture that fools.
  await setAvatar(peers.shaper, foolingGif);
  await setAvatar(peers.flatly, honestPng);
  const thumbed = fileRef(await uploadFile(peers.shaper, channel, photo),
    { name: 'thumbed.png', mime: 'image/png', size: photo.length, width: 640, height: 400, thumb: foolingJpeg });
  const fooling = fileRef(await uploadFile(peers.shaper, channel, foolingJpegBytes),
    { name: 'fooling.jpg', mime: 'image/jpeg', size: foolingJpegBytes.length, width: 64, height: 40 });
  say(peers.shaper, { text: 'pictures that fool', files: [thumbed, fooling],
    embeds: [{ title: 'fooling', image: foolingJpeg, url: 'https://example.com/', site: 'Example' }] });
  say(peers.flatly, { text: 'an honest large avatar' });
  await ui.until(`document.querySelectorAll('.msg-list .att-file .af-why').length === 2 && !!document.querySelector('.msg-list .em-why')`,
    'the cards and the line of the pictures that fool', 30000);
  await ui.shows({ text: 'an honest large avatar', within: '.msg-list' }, 30000);
  const shown = await ui.eval(`({
    cards: [...document.querySelectorAll('.msg-list .att-file')].map((c) => [c.querySelector('.af-name').textContent, c.querySelector('.af-why').textContent]),
    embed: document.querySelector('.msg-list .em-why').textContent,
    avatars: [${avatarOf('shaper')}, ${avatarOf('flatly')}],
    imgs: [...document.images].filter((im) => [${JSON.stringify(foolingGif)}, ${JSON.stringify(honestPng)}, ${JSON.stringify(foolingJpeg)}].includes(im.src)).length,
  })`);
  assert.deepEqual(shown, {
    cards: [['thumbed.png', TOO_LARGE], ['fooling.jpg', TOO_LARGE]],
    embed: TOO_LARGE,
    avatars: ['S', 'F'],
    imgs: 0,
  });
  await decodeAll();
  const after = rendererMemory();
  await ui.screenshot('pictures-that-fool-their-size');

  // Each of them decoded would have cost the renderer 256 MiB to 2 GiB;
  // the ordinary ones cost a few MiB. What the page holds moves by some
  // tens of MiB with its collections, hence the margin.
  const ordinaryCost = ordinary.peak - start.peak;
  const foolingCost = after.peak - ordinary.peak;
  t.diagnostic(`renderer peak: ${(start.peak / MiB).toFixed(0)} MiB at the start, +${(ordinaryCost / MiB).toFixed(1)} MiB for the ordinary pictures, `
    + `+${(foolingCost / MiB).toFixed(1)} MiB for those over their bounds (now ${(after.now / MiB).toFixed(0)} MiB)`);
  assert.ok(foolingCost < ordinaryCost + 128 * MiB,
    `the pictures over their bounds raised the renderer's peak by ${(foolingCost / MiB).toFixed(0)} MiB, the ordinary ones by ${(ordinaryCost / MiB).toFixed(0)} MiB`);
  for (const peer of Object.values(peers)) peer.close();
  ui.clean();
});

// A letter under `n` combining marks (grave, acute, circumflex, ...):
// together they draw past the letter's own box, over what stands beside it.
const marked = (n) => 'a' + Array.from({ length: n }, (_, i) => String.fromCharCode(0x300 + (i % 16))).join('');

test('a peer\'s reaction longer than any emoji is not shown, and a chip\'s text stays inside it', async () => {
  await connected();
  const { peer, channel, recipients } = await peersCommunity('reactor', 'Reactor', 'Reactions');
  peer.send({ t: 'send_message', channel_id: channel.id, attachments: [],
    envelope: sealEnvelope(peer.account.identity, peer.account.id, `msg:${channel.id}`, JSON.stringify({ text: 'react to this', ts: Date.now() }), recipients) });
  const message = await peer.waitFor((m) => m.t === 'message' && m.message.channel_id === channel.id, 10000);
  await ui.shows({ text: 'react to this', within: '.msg-list .msg-content' }, 30000);
  // the long one first: once the last chip shows, the page has had them all
  for (const emoji of [marked(100), marked(15), '👍']) {
    peer.send({ t: 'react', message_id: message.message.id, emoji, add: true });
    await peer.waitFor((m) => m.t === 'reaction_update' && m.emoji === emoji, 10000);
  }
  await ui.shows({ text: '👍', within: '.msg-list .reaction .r-e' }, 30000);
  const chips = await ui.eval(`[...document.querySelectorAll('.msg-list .reaction:not(.add)')].map((c) => [c.querySelector('.r-e').textContent, c.querySelector('.r-n').textContent])`);
  assert.deepEqual(chips, [[marked(15), '1'], ['👍', '1']], 'the chips shown: the marks at the bound and the thumb, not the hundred marks');

  // The chip of the marked letter: what it draws stays inside the emoji's
  // box, which lies inside the chip; around that box (the count, the
  // chip's edge and beyond) the picture is the same with the text hidden.
  const boxes = await ui.eval(`(() => {
    const chip = document.querySelector('.msg-list .reaction:not(.add)');
    chip.scrollIntoView({ block: 'center' });
    const r = (e) => { const b = e.getBoundingClientRect(); return { x: b.x, y: b.y, width: b.width, height: b.height }; };
    return { chip: r(chip), emoji: r(chip.querySelector('.r-e')) };
  })()`);
  const { chip, emoji } = boxes;
  assert.ok(emoji.y >= chip.y && emoji.y + emoji.height <= chip.y + chip.height
    && emoji.x >= chip.x && emoji.x + emoji.width <= chip.x + chip.width, `the emoji's box within the chip: ${JSON.stringify(boxes)}`);
  const clip = { x: Math.floor(chip.x) - 30, y: Math.floor(chip.y) - 30, width: Math.ceil(chip.width) + 60, height: Math.ceil(chip.height) + 60, scale: 1 };
  const picture = async (visibility) => {
    await ui.eval(`(() => {
      document.querySelector('.msg-list .reaction:not(.add) .r-e').style.visibility = ${JSON.stringify(visibility)};
      for (const a of document.getAnimations()) a.finish();
      return new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => done(true))));
    })()`);
    return Buffer.from((await ui.cdp.send('Page.captureScreenshot', { format: 'png', clip })).data, 'base64');
  };
  const drawn = await picture('');
  const hidden = await picture('hidden');
  await picture('');
  const spilt = changedOutside(drawn, hidden, { ...emoji, x: emoji.x - clip.x, y: emoji.y - clip.y });
  assert.equal(spilt.length, 0, `the marks drew outside the emoji's box, at ${JSON.stringify(spilt.slice(0, 12))} of ${JSON.stringify(clip)}`);
  await ui.screenshot('reactions-bounded');
  peer.close();
  ui.clean();
});

test('a flood of events: the program holds the server back and its memory stays bounded', async () => {
  await connected();
  const pss = () => {
    const m = /^Pss:\s+(\d+) kB/m.exec(readFileSync(`/proc/${ui.app.proc.pid}/smaps_rollup`, 'utf8'));
    return Number(m[1]) * 1024;
  };
  const start = pss();
  // Typing events at 50,000 a second, far more than the page runs, though
  // it runs them quickly: each starts a timer, nothing is drawn. (Sent in
  // small steps: a server that stops in the middle of a frame for a whole
  // answer limit, as one long burst on a busy machine can, is lost.)
  await control('flood', { target: 'ada', perSecond: 50000, seconds: 30, bytes: 100, kind: 'typing' });
  let peak = start;
  let stats;
  const deadline = Date.now() + 180000;
  for (;;) {
    peak = Math.max(peak, pss());
    stats = await ui.eval('T.test.eventStats()');
    // held at its bound, then let go and held again: the page's answers
    // went round at least once
    if (stats.holds >= 2) break;
    assert.ok(Date.now() < deadline, `the flood never went through the queue: ${JSON.stringify(stats)}`);
    await sleep(250);
  }
  // The queue toward the page stopped at its bound, so the program held
  // the connection rather than the events (the core's tests check that
  // every frame then arrives, in order).
  assert.ok(stats.peak_events <= 2000 + 100, JSON.stringify(stats));
  assert.ok(peak < start + 64 * 1024 * 1024, `the program grew from ${start >> 20} to ${peak >> 20} MiB`);
  ui.clean();
});
