// A message of 999 mentions, read by a program that holds the users of a
// community of 5,000 (the most members a community is listed with): each
// name is found through the page's index of the users it holds, so the
// mentions cost what 999 plain words do. The page's walks of the users it
// holds are counted, user by user, while each message is drawn; a walk of
// them all for each mention (5 million users visited for this message)
// fails by far.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { invoke, startProgram, serverControl, useXvfbAndServer } from './harness.mjs';
import { Ui } from './ui.mjs';
import { Account, community } from '../server/peer.mjs';
import { sealEnvelope } from '../server/sealing.mjs';
import { countWalks } from '../ui/user-walks.mjs';

const MEMBERS = 5000;
const REPLY_MS = 30000;

let peer;
let ada;

const { xvfb, server } = useXvfbAndServer();

after(async () => {
  peer?.close();
});

const named = (promise, what) => promise.catch((e) => assert.fail(`${what}: never came (${e.message})`));
const STATE = `import(new URL('js/state.js', document.baseURI).href)`;

test('999 mentions with 5,000 users held visit no more of them than 999 plain words, and read as the users they name', async (t) => {
  ada = new Ui(await startProgram({ display: xvfb.display }), 'e2e-mentions');
  await ada.start();
  await ada.signUpByBridge(server.url, 'ada', 'Ada');
  await serverControl(server, 'crowd', { username: 'ada', name: 'Crowd', channel: 'crowd', members: MEMBERS });
  await ada.until(`${STATE}.then(({ S }) => [...S.servers.values()].some((s) => s.name === 'Crowd' && s.members.size >= ${MEMBERS}))`,
    'the crowd held', 120000);

  peer = await new Account('meg', { displayName: 'Meg' }).signup(server.url);
  const guild = await community(peer, [], 'Cards');
  const channel = guild.channels?.find((c) => c.kind === 'text') ?? (await (async () => {
    peer.send({ t: 'create_channel', server_id: guild.id, name: 'talk', kind: 'text' });
    return (await named(peer.waitFor((m) => m.t === 'channel_created', REPLY_MS), 'a channel')).channel;
  })());
  const invite = await named(peer.ask({ t: 'create_invite', server_id: guild.id }, 'invite', REPLY_MS), 'an invite');
  const me = await serverControl(server, 'user', { username: 'ada' });
  const audience = [{ id: peer.account.id, dhPk: peer.account.identity.dhPk }, { id: me.id, dhPk: me.dh_pk }];
  assert.equal(await invoke(ada, 'send', { msg: { t: 'join_server', code: invite.code } }), null);
  await ada.clickFor({ text: 'Cards', within: '.rail-item' }, { text: channel.name, within: '.chan' }, 60000);
  await ada.clickFor({ text: channel.name, within: '.chan' }, { text: `Message #${channel.name}` }, 30000);

  // every user the page's walks of its users visit, from now on
  await ada.eval(`${STATE}.then(({ S }) => { window.__visited = (${countWalks})(S.users); })`);

  // the same length: ada and meg named, then 997 names nobody has
  const unknown = Array.from({ length: 997 }, (_, i) => '@z' + (i % 10));
  const mentions = ['@ada', '@meg', ...unknown].join(' ');
  const plain = ['wada', 'wmeg', ...unknown.map((w) => 'w' + w.slice(1))].join(' ');
  assert.equal(mentions.length, plain.length);
  assert.ok(mentions.length <= 4000);
  let sent = 0;
  const drawn = async (text, what) => {
    const before = await ada.eval('window.__visited()');
    const body = JSON.stringify({ text, ts: Date.now() });
    const envelope = sealEnvelope(peer.account.identity, peer.account.id, `msg:${channel.id}`, body, audience);
    peer.send({ t: 'send_message', channel_id: channel.id, envelope, attachments: [] });
    sent += 1;
    await ada.until(`[...document.querySelectorAll('.msg-list > .msg .msg-content')].filter((el) => el.textContent.length > 3000).length === ${sent}`,
      `${what} drawn`, 60000);
    return (await ada.eval('window.__visited()')) - before;
  };
  const held = await ada.eval(`${STATE}.then(({ S }) => S.users.size)`);
  t.diagnostic(`users held: ${held}`);
  const plainVisits = await drawn(plain, 'the plain words');
  const mentionVisits = await drawn(mentions, 'the mentions');
  // (a sweep of the users the page keeps walks them all now and then,
  // whatever is drawn: allow for a few)
  assert.ok(mentionVisits <= plainVisits + 3 * held,
    `drawing 999 mentions visited ${mentionVisits} users, 999 plain words ${plainVisits}, with ${held} held`);
  const shown = await ada.eval(`(() => {
    const row = [...document.querySelectorAll('.msg-list > .msg')].at(-1);
    return [...row.querySelectorAll('.mention')].map((el) => el.textContent);
  })()`);
  assert.deepEqual(shown, ['@Ada', '@Meg']);
  await ada.screenshot('mentions');
  ada.clean();
});
