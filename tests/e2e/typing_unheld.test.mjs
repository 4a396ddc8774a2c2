// A member of a big community whom the page holds no record of (past the
// 5,000 members the core lists) types in the channel the user has open:
// the typing line counts them, and names them once a record of them came;
// a status they set before the page held them is theirs once it does. The
// real program against the loopback server; the member is a real account
// on a connection of its own.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { startProgram, serverControl, useXvfbAndServer } from './harness.mjs';
import { Ui } from './ui.mjs';
import { Account } from '../server/peer.mjs';

let ui;
let bob;

const { xvfb, server } = useXvfbAndServer();

after(async () => {
  bob?.close();
});

// the core lists a community's first 5,000 members: Ada and 4,999 of the
// crowd; the last of the crowd and Bob, after them, are counted only
const CROWD = 5000;

const state = (expr) => `import(new URL('js/state.js', document.baseURI).href).then(({ S, statusOf }) => ${expr})`;

test('a member far down a 5,000-member list types in the open channel: counted, then named once the page holds them', async () => {
  ui = await new Ui(await startProgram({ display: xvfb.display }), 'e2e-typing-unheld').start();
  await ui.signUpByBridge(server.url, 'ada');
  bob = await new Account('bob', { displayName: 'Bob' }).signup(server.url);
  const crowd = await serverControl(server, 'crowd', { username: 'ada', name: 'Crowd', channel: 'crowd', members: CROWD, also: ['bob'] });
  assert.equal(crowd.members, CROWD + 2);
  const channel = crowd.text[0].id;

  await ui.clickFor({ text: 'Crowd', within: '.rail-item' }, { text: 'Message #crowd' }, 60000);
  // every member listed is taken, and Bob is none of them
  await ui.until(state(`S.servers.get(${crowd.server_id})?.members.size === ${CROWD}`), 'the listed members taken', 60000);
  assert.equal(await ui.eval(state(`S.users.has(${bob.account.id})`)), false, 'Bob is not held');

  // Bob sets Do Not Disturb while the page does not hold him, then types
  // (his connection's frames reach the page in order: the presence first)
  bob.send({ t: 'set_status', status: 'dnd' });
  bob.send({ t: 'typing', channel_id: channel });
  await ui.until(`document.querySelector('.typing')?.textContent === 'Someone is typing…'`, 'Bob counted on the typing line', 20000);

  // a profile change brings his record: the line names him, and the status
  // he set before is his
  bob.send({ t: 'update_profile', display_name: 'Bob', avatar: null, banner_color: null, about: '', custom_status: 'around', banner: null });
  await ui.until(state(`S.users.has(${bob.account.id})`), 'Bob held once his record came', 20000);
  bob.send({ t: 'typing', channel_id: channel });
  await ui.until(`document.querySelector('.typing')?.textContent === 'Bob is typing…'`, 'Bob named on the typing line', 20000);
  assert.equal(await ui.eval(state(`statusOf(${bob.account.id})`)), 'dnd');
  ui.clean();
});
