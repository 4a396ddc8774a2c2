// Jumps to a message among long ones in the real program: a channel holds
// 100 messages of 3,000 characters, of which the view at the present draws
// only the newest in full and the rest lazily, at a placeholder's height.
// Clicking the reply line above a message that answers the 90th newest,
// and clicking a search result for an old message of another such channel,
// bring the message on screen, highlighted, once the rows passed on the way
// have taken their real height.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { invoke, startProgram, serverControl, useXvfbAndServer } from './harness.mjs';
import { Ui } from './ui.mjs';
import { Account, community } from '../server/peer.mjs';
import { sealEnvelope } from '../server/sealing.mjs';

const COUNT = 100;
const CHARS = 3000;

let ada;
let peer;
let audience;
// per channel name: the channel
const channels = {};

const { xvfb, server } = useXvfbAndServer({}, async () => {
  ada = new Ui(await startProgram({ display: xvfb.display }), 'e2e-jumps');
});

after(async () => {
  peer?.close();
});

function sealed(channel, body) {
  const envelope = sealEnvelope(peer.account.identity, peer.account.id, `msg:${channel.id}`, JSON.stringify({ ...body, ts: Date.now() }), audience);
  return JSON.stringify({ t: 'send_message', channel_id: channel.id, envelope, attachments: [] });
}

// The n-th message of a channel: a word of its own, then CHARS characters
// of prose that wraps over many lines.
const mark = (name, n) => `${name}-mark-${String(n).padStart(3, '0')}`;
function longText(name, n) {
  let text = mark(name, n);
  while (text.length < CHARS) text += ' the quick brown fox jumps over the lazy dog';
  return text.slice(0, CHARS);
}

// What the open channel holds: its messages' ids and first words, oldest first.
const held = () => ada.eval(`import(new URL('js/state.js', document.baseURI).href).then(({ S }) => {
  const box = S.msgs.get(S.route.channelId);
  return box ? box.list.map((m) => ({ id: m.id, word: (m.text || '').split(' ')[0] })) : [];
})`);

// Opens the channel and has the peer send it COUNT long messages while the
// user reads it; resolves the messages held once every one is drawn.
async function fill(name) {
  await ada.click({ text: name, within: '.chan' });
  await ada.shows({ text: `Message #${name}` });
  for (let n = 1; n <= COUNT; n++) peer.ws.send(sealed(channels[name], { text: longText(name, n) }));
  await ada.until(`[...document.querySelectorAll('.msg-list .msg')].at(-1)?.textContent.includes(${JSON.stringify(mark(name, COUNT))})`,
    `the newest message of #${name} drawn`, 60000);
  const list = await held();
  assert.equal(list.length, COUNT);
  return list;
}

// Whether the view shows the row of message `id`: nine tenths of it, or
// of the view where the row is taller.
const onScreen = (id) => `((row) => { if (!row) return false;
  const sc = document.querySelector('.messages').getBoundingClientRect();
  const r = row.getBoundingClientRect();
  const shown = Math.min(r.bottom, sc.bottom) - Math.max(r.top, sc.top);
  return shown >= 0.9 * Math.min(r.height, sc.height);
})(document.querySelector('.msg[data-id="${id}"]'))`;

// Where the row of message `id` is against the view, and whether it was
// highlighted as a jump's target is (see watchFlashes).
const target = (id) => ada.eval(`(() => {
  const row = document.querySelector('.msg[data-id="${id}"]');
  if (!row) return { drawn: false };
  const sc = document.querySelector('.messages').getBoundingClientRect();
  const r = row.getBoundingClientRect();
  return { drawn: true, top: Math.round(r.top - sc.top), bottom: Math.round(r.bottom - sc.top), view: Math.round(sc.height),
    onScreen: ${onScreen(id)}, flashed: !!window.__flashed && window.__flashed.has(${id}) };
})()`);

// Notes each row that is highlighted as a jump's target (the highlight is
// let go after a moment).
const watchFlashes = () => ada.eval(`(() => {
  window.__flashed = new Set();
  new MutationObserver((changes) => {
    for (const c of changes) if (c.target.classList.contains('flash')) window.__flashed.add(Number(c.target.dataset.id));
  }).observe(document.querySelector('.msg-list'), { subtree: true, attributes: true, attributeFilter: ['class'] });
  return true;
})()`);

// Waits until the view rests (two frames without a scroll) with the row of
// message `id` on screen; it was highlighted.
async function landsOn(id, what) {
  const rests = `new Promise((done) => { const sc = document.querySelector('.messages'); const top = sc.scrollTop;
    requestAnimationFrame(() => requestAnimationFrame(() => done(sc.scrollTop === top))); })`;
  try {
    await ada.until(`${rests}.then((still) => still && ${onScreen(id)})`, `${what}: the message on screen`, 15000);
  } catch {
    assert.fail(`${what}: the view never rested with the message on screen: ${JSON.stringify(await target(id))}`);
  }
  assert.equal((await target(id)).flashed, true, `${what}: the message highlighted as a jump's target`);
}

test('the reply line of a message answering the 90th newest of 100 long messages brings that message on screen', async () => {
  await ada.start();
  await ada.signUpByBridge(server.url, 'ada', 'Ada');

  peer = await new Account('peer1', { displayName: 'Peer One' }).signup(server.url);
  const guild = await community(peer, [], 'Long reads');
  channels.general = guild.channels.find((c) => c.kind === 'text');
  peer.send({ t: 'create_channel', server_id: guild.id, name: 'archive', kind: 'text' });
  channels.archive = (await peer.waitFor((m) => m.t === 'channel_created')).channel;
  const invite = await peer.ask({ t: 'create_invite', server_id: guild.id }, 'invite');
  assert.equal(await invoke(ada, 'send', { msg: { t: 'join_server', code: invite.code } }), null);
  const me = await serverControl(server, 'user', { username: 'ada' });
  audience = [{ id: peer.account.id, dhPk: peer.account.identity.dhPk }, { id: me.id, dhPk: me.dh_pk }];
  // the peer no longer reads what the server sends it
  peer.ws.removeAllListeners('message');
  await ada.clickFor({ text: 'Long reads', within: '.rail-item' }, { text: 'general', within: '.chan' }, 30000);

  const list = await fill('general');
  const answered = list[COUNT - 90];
  assert.equal(answered.word, mark('general', 11));
  peer.ws.send(sealed(channels.general, { text: 'about that one', reply: { id: answered.id, author: peer.account.id } }));
  await ada.until(`!!document.querySelector('.msg-reply') && document.querySelector('.messages').scrollHeight
    - document.querySelector('.messages').scrollTop - document.querySelector('.messages').clientHeight < 2`, 'the answer drawn, at the present');
  const before = await target(answered.id);
  assert.equal(before.onScreen, false, 'the answered message is far above the view');

  await watchFlashes();
  await ada.click({ within: '.msg-reply' });
  await landsOn(answered.id, 'the reply line');
  await ada.screenshot('reply-line-jump');
  ada.clean();
});

test('a search result for an old message among 100 long ones brings it on screen', async () => {
  assert.ok(audience, 'the community of the first test is missing');
  const list = await fill('archive');
  const wanted = list[COUNT - 85];
  assert.equal((await target(wanted.id)).onScreen, false, 'the message is far above the view');

  await watchFlashes();
  await ada.click({ text: 'Search message text', within: '.mh-search' });
  await ada.type(mark('archive', 16));
  await ada.press('Enter');
  await ada.shows({ text: '1 match' });
  await ada.click({ within: '.msg-search-result' });
  await ada.gone({ text: '1 match' });
  await landsOn(wanted.id, 'the search result');
  await ada.screenshot('search-result-jump');
  ada.clean();
});
