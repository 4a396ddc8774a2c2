// The rows the real program draws in full: 100 messages of ten embeds whose
// texts together are 6,000 characters (the most a message is shown with),
// as the history page of one channel, and arriving one after the
// other in another channel while the user reads it, each drawn before the
// next comes. Either way the channel draws in full only its newest rows,
// the others holding nothing of their messages, and the renderer holds
// about as much more after the live messages as after the page.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { invoke, sleep, startProgram, serverControl, useXvfbAndServer } from './harness.mjs';
import { Ui } from './ui.mjs';
import { Account, community } from '../server/peer.mjs';
import { sealEnvelope } from '../server/sealing.mjs';
import { pssTree } from '../../bench/support/procmem.mjs';
import { SHAPES, EMBEDS } from './oversize.mjs';

const COUNT = 100;
const MIB = 1024 * 1024;
// What the renderer may hold more after the live messages than after the
// page: twice as much, and room for what the engine keeps of its own
// (where every live message stayed drawn in full, they cost 135 MiB here
// against the page's 16).
const liveBound = (page) => 2 * page + 48 * MIB;

let peer;
let ada;
let audience;
const channels = {};

function sealed(channel, n) {
  const body = JSON.stringify({ ...SHAPES.embeds.bound(n, peer.account.id), ts: Date.now() });
  const envelope = sealEnvelope(peer.account.identity, peer.account.id, `msg:${channel.id}`, body, audience);
  return JSON.stringify({ t: 'send_message', channel_id: channel.id, envelope, attachments: [] });
}

// The renderer's own memory (its anonymous PSS) once the engine has
// collected its garbage: what the page holds, less the files it maps,
// whose share moves with the other programs on the machine.
async function held() {
  await ada.cdp.send('HeapProfiler.collectGarbage').catch(() => {});
  return pssTree(ada.app.proc.pid).rendererAnon;
}

// The renderer's growth from `from`, read until it is within `bound` (a
// page's freed memory goes back some time after it is collected), for at
// most a minute; without a bound, read once.
async function growth(from, bound = Infinity) {
  const deadline = Date.now() + 60000;
  let grown = (await held()) - from;
  while (grown > bound && Date.now() < deadline) {
    await sleep(1000);
    grown = (await held()) - from;
  }
  return grown;
}

// The rows of the open channel: its messages held, and for each row drawn
// whether it is drawn in full, its embeds and how many elements it holds.
const rows = () => ada.eval(`import(new URL('js/state.js', document.baseURI).href).then(({ S }) => {
  const list = S.msgs.get(S.route.channelId)?.list ?? [];
  return { held: list.map((m) => m.id), rows: [...document.querySelectorAll('.msg-list > .msg')].map((r) => ({
    id: Number(r.dataset.id), full: !r.classList.contains('lazy'), embeds: r.querySelectorAll('.embed').length,
    nodes: r.querySelectorAll('*').length })) };
})`);

// How long a reply of the loopback server may take on a busy machine.
const REPLY_MS = 30000;

// Resolves what `promise` does, or fails naming `what` did not come.
const named = (promise, what) => promise.catch((e) => assert.fail(`${what}: never came (${e.message})`));

// Resolves once the server has sent the sender back its copy of `count`
// messages (it does so once it has stored one); fails after `ms` naming how
// many came, and what the server refused meanwhile.
function storedCopies(ws, count, ms) {
  return new Promise((resolve, reject) => {
    let stored = 0;
    const refused = [];
    const onMessage = (data) => {
      const head = data.toString('utf8', 0, 14);
      if (head === '{"t":"message"') stored += 1;
      else if (head.startsWith('{"t":"error"')) refused.push(data.toString('utf8', 0, 200));
      if (stored < count) return;
      clearTimeout(timer);
      ws.off('message', onMessage);
      ws.off('close', onClose);
      resolve();
    };
    const fail = (why) => {
      clearTimeout(timer);
      ws.off('message', onMessage);
      ws.off('close', onClose);
      reject(new Error(`the server stored ${stored} of the ${count} messages sent ${why}`
        + (refused.length ? `; it answered ${refused.length} with an error: ${refused.slice(0, 3).join(' | ')}` : '')));
    };
    const onClose = () => fail('before the connection closed');
    const timer = setTimeout(() => fail(`within ${ms / 1000} s`), ms);
    ws.on('message', onMessage);
    ws.once('close', onClose);
  });
}

function checkRows(what, got) {
  const full = got.rows.filter((r) => r.full);
  assert.equal(got.held.length, COUNT, `${what}: the messages held`);
  // the newest within the budget of 16,000 characters, and those on screen
  assert.ok(full.length >= 1 && full.length <= 4, `${what}: ${full.length} rows drawn in full`);
  assert.deepEqual(full.map((r) => r.id), got.held.slice(-full.length), `${what}: the rows drawn in full are the newest`);
  assert.ok(full.every((r) => r.embeds === EMBEDS), `${what}: a row drawn in full shows its embeds`);
  const lazy = got.rows.filter((r) => !r.full);
  assert.ok(lazy.length >= 30, `${what}: ${lazy.length} rows drawn lazily`);
  assert.deepEqual(lazy.filter((r) => r.nodes > 0).map((r) => r.id), [], `${what}: the rows drawn lazily hold nothing`);
}

const { xvfb, server } = useXvfbAndServer({ server: { config: { historyPageSize: COUNT } } }, async () => {
  ada = new Ui(await startProgram({ display: xvfb.display }), 'e2e-full-rows');
});

after(async () => {
  peer?.close();
});

test(`${COUNT} messages of ${EMBEDS} long embeds, as a page or one by one live, draw in full only the newest and cost the page alike`, async (t) => {
  await ada.start();
  await ada.signUpByBridge(server.url, 'ada', 'Ada');
  peer = await new Account('embedder', { displayName: 'Embedder' }).signup(server.url);
  const guild = await community(peer, [], 'Cards');
  for (const name of ['page', 'live']) {
    peer.send({ t: 'create_channel', server_id: guild.id, name, kind: 'text' });
    channels[name] = (await named(peer.waitFor((m) => m.t === 'channel_created' && m.channel.name === name, REPLY_MS),
      `the channel "${name}" created`)).channel;
  }
  const invite = await named(peer.ask({ t: 'create_invite', server_id: guild.id }, 'invite', REPLY_MS), 'an invite to Cards');
  const me = await serverControl(server, 'user', { username: 'ada' });
  audience = [{ id: peer.account.id, dhPk: peer.account.identity.dhPk }, { id: me.id, dhPk: me.dh_pk }];
  // the page's messages are stored before Ada joins: she reads them as history
  peer.ws.removeAllListeners('message');
  const stored = storedCopies(peer.ws, COUNT, 120000);
  for (let n = 1; n <= COUNT; n++) peer.ws.send(sealed(channels.page, n));
  await stored;
  assert.equal(await invoke(ada, 'send', { msg: { t: 'join_server', code: invite.code } }), null);
  await ada.clickFor({ text: 'Cards', within: '.rail-item' }, { text: 'live', within: '.chan' }, 30000);

  // the page
  const start = await held();
  await ada.clickFor({ text: 'page', within: '.chan' }, { text: 'Message #page' }, 30000);
  await ada.until(`import(new URL('js/state.js', document.baseURI).href).then(({ S }) => (S.msgs.get(S.route.channelId)?.list.length ?? 0) >= ${COUNT})`,
    'the page of history', 60000);
  checkRows('a history page', await rows());
  const page = await growth(start);

  // the live messages, each drawn before the next is sent
  await ada.clickFor({ text: 'live', within: '.chan' }, { text: 'Message #live' }, 30000);
  const before = await held();
  for (let n = 1; n <= COUNT; n++) {
    peer.ws.send(sealed(channels.live, n));
    await ada.until(`import(new URL('js/state.js', document.baseURI).href).then(({ S }) => {
      const list = S.msgs.get(S.route.channelId)?.list ?? [];
      const last = [...document.querySelectorAll('.msg-list > .msg')].at(-1);
      return list.length >= ${n} && !!last && Number(last.dataset.id) === list[list.length - 1].id && !!last.querySelector('.embed');
    })`, `live message ${n} drawn`, 30000);
  }
  checkRows('live messages', await rows());
  const live = await growth(before, liveBound(page));
  t.diagnostic(`the renderer's own memory: ${(start / MIB).toFixed(0)} MiB at the start; ${(page / MIB).toFixed(0)} MiB more after the page, `
    + `${(live / MIB).toFixed(0)} MiB more after the live messages`);
  assert.ok(live <= liveBound(page), `the live messages cost the renderer ${(live / MIB).toFixed(0)} MiB, the page ${(page / MIB).toFixed(0)} MiB`);
  await ada.screenshot('live-embeds');
  ada.clean();
});
