// A peer's changed security key under the real program: the popup that
// tells of it stays up through a flood of other popups (ten refusals of ten
// texts, each a kind of its own), on top of the newest of them.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { invoke, startProgram, serverControl, useXvfbAndServer } from './harness.mjs';
import { Ui } from './ui.mjs';
import { Account, Identity, community } from '../server/peer.mjs';

let bob;
let ui;

const control = (op, body) => serverControl(server, op, body);

const { xvfb, server } = useXvfbAndServer({}, async () => {
  bob = await new Account('bob', { displayName: 'Bob' }).signup(server.url);
});

after(async () => {
  bob?.close();
});

const ALERT = "bob's security key changed. Their messages are hidden until you verify them.";

// The popups on screen, newest last: each one's text and whether it is
// leaving.
const popups = () => ui.eval(`[...document.querySelectorAll('#toasts .toast')].map((e) =>
  e.querySelector('.toast-text').textContent + (e.classList.contains('out') ? ' (leaving)' : ''))`);

test('a peer\'s changed key: its popup stays through ten refusals of ten texts', async () => {
  ui = await new Ui(await startProgram({ display: xvfb.display }), 'e2e-security-alert').start();
  await ui.signUpByBridge(server.url, 'ada');
  // Ada joins Bob's community and so sees his keys; then Bob's keys change.
  const guild = await community(bob, [], 'Lab');
  const invite = await bob.ask({ t: 'create_invite', server_id: guild.id }, 'invite', 10000);
  assert.equal(await invoke(ui, 'send', { msg: { t: 'join_server', code: invite.code } }), null);
  await ui.shows({ text: 'Lab', within: '.rail-item' }, 30000);
  await ui.recordToasts();
  const fresh = new Identity();
  await control('replace-keys', { username: 'bob', sign_pk: fresh.signPk, dh_pk: fresh.dhPk, key_sig: fresh.keySig() });
  await ui.toasted(/security key changed/, 'the popup of Bob\'s changed key', 30000);

  const texts = Array.from({ length: 10 }, (_, i) => `Refused ${i}`);
  await control('crowd-burst', { username: 'ada', kind: 'error', count: texts.length, texts });
  await ui.toasted(/^Refused 9$/, 'the last refusal', 30000);
  assert.deepEqual(await popups(), [ALERT, 'Refused 8', 'Refused 9']);
  ui.clean();
});
