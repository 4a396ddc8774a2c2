// A user is their id. A hostile server renames a member and gives them
// keys of its own: the program tells the change as any change of keys (the
// popup, the settings' list of changed keys) and seals nothing for those
// keys, so the server cannot open the user's next message. A rename alone
// tells nothing, and the message is still sealed for the renamed member.
// A restart in between changes neither: a member renamed with other keys
// while the program was closed is told at the next start.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { invoke, startProgram, serverControl, until, useXvfbAndServer } from './harness.mjs';
import { Ui } from './ui.mjs';
import { Account, Identity, community } from '../server/peer.mjs';
import { openEnvelope } from '../server/sealing.mjs';

const control = (op, body) => serverControl(server, op, body);

let dataHome;
const people = {};
const sessions = [];
let ui;

const { xvfb, server } = useXvfbAndServer({}, async () => {
  dataHome = mkdtempSync(path.join(tmpdir(), 'tolvane-e2e-renamed-'));
  for (const name of ['bob', 'carl', 'dan']) {
    people[name] = new Account(name, { displayName: name[0].toUpperCase() + name.slice(1) });
    sessions.push(await people[name].signup(server.url));
  }
});

after(async () => {
  for (const s of sessions) s.close();
  if (ui) await ui.app.close();
  if (dataHome) rmSync(dataHome, { recursive: true, force: true });
});

const start = async () => {
  ui = await new Ui(await startProgram({ display: xvfb.display, env: { XDG_DATA_HOME: dataHome } }), 'e2e-renamed-keys').start();
  await ui.recordToasts();
  return ui;
};

// The server's hostile step: `username` becomes `rename`, with the keys of
// `identity` when given (the server's own), else with the keys it had.
const renameOnServer = (username, rename, identity) => control('replace-keys', {
  username,
  rename,
  ...(identity ? { sign_pk: identity.signPk, dh_pk: identity.dhPk, key_sig: identity.keySig() } : {}),
});

// Ada writes `text` in the open channel with the keyboard, and the server
// stores it: its stored record.
async function write(channelId, text) {
  const before = (await control('messages', { channel_id: channelId })).length;
  await ui.click({ within: '.layout .composer-input' });
  await ui.keys(text);
  await ui.press('Enter');
  let stored;
  await until(async () => {
    const all = await control('messages', { channel_id: channelId });
    stored = all.length > before ? all[all.length - 1] : null;
    return !!stored;
  }, 30000, `the server storing "${text}"`);
  return stored;
}

// Whether the holder of `identity`, as user `id`, opens `stored`, and what it reads.
function opens(stored, identity, id, adaSignPk) {
  try {
    const { plaintext } = openEnvelope(identity, id, `msg:${stored.channel_id}`, stored.envelope, adaSignPk);
    return JSON.parse(plaintext.toString('utf8')).text;
  } catch (err) {
    return `refused: ${err.message}`;
  }
}

// What the settings' list of changed security keys shows: for each row,
// the user's id and what it says of the keys.
async function changedKeysListed() {
  await ui.click('User settings');
  await ui.click({ text: 'Privacy & security', within: '.set-nav' });
  await ui.shows({ text: 'Changed security keys' });
  const rows = await ui.settled(`[...document.querySelectorAll('.sm-row[data-user]')]
    .map((r) => r.dataset.user + ': ' + r.querySelector('small').textContent).sort()`, 'the changed keys listed');
  await ui.press('Escape');
  await ui.gone({ text: 'Changed security keys' });
  return rows;
}

test('a member renamed with the server\'s keys is told and sealed nothing; a rename alone tells nothing; a restart changes neither', async () => {
  await start();
  await ui.signUpByBridge(server.url, 'ada');
  await ui.recordToasts();
  const [bobSession] = sessions;
  const guild = await community(bobSession, sessions.slice(1), 'Lab');
  const channel = guild.channels.find((c) => c.kind === 'text');
  const invite = await bobSession.ask({ t: 'create_invite', server_id: guild.id }, 'invite', 10000);
  assert.equal(await invoke(ui, 'send', { msg: { t: 'join_server', code: invite.code } }), null);
  await ui.clickFor({ text: 'Lab', within: '.rail-item' }, { within: '.layout .composer-input' }, 30000);
  const ada = await control('user', { username: 'ada' });
  const ids = Object.fromEntries(Object.entries(people).map(([name, account]) => [name, account.id]));

  const first = await write(channel.id, 'before any rename');
  for (const name of ['bob', 'carl', 'dan']) {
    assert.equal(opens(first, people[name].identity, ids[name], ada.sign_pk), 'before any rename', `${name} reads the first message`);
  }

  // The server renames Bob to Robert with keys it holds, and Carl to Carlos
  // with his own keys.
  const serverKeys = new Identity();
  await renameOnServer('bob', 'robert', serverKeys);
  await renameOnServer('carl', 'carlos');
  await ui.toasted(/^robert's security key changed\. Their messages are hidden until you verify them\.$/,
    'the popup of Robert\'s keys', 30000);
  // (Carlos's new name reached the page: the rename was taken)
  await ui.until(`import(new URL('js/state.js', document.baseURI).href).then((m) => m.S.users.get(${ids.carl})?.username === 'carlos')`,
    'Carl renamed Carlos on the page', 30000);

  const second = await write(channel.id, 'after the renames');
  assert.match(opens(second, serverKeys, ids.bob, ada.sign_pk), /^refused: not encrypted for you$/,
    'the server\'s keys for Robert open nothing');
  assert.equal(opens(second, people.carl.identity, ids.carl, ada.sign_pk), 'after the renames', 'Carlos still reads');
  assert.equal(opens(second, people.dan.identity, ids.dan, ada.sign_pk), 'after the renames', 'Dan still reads');
  // (the send says whom it left out: Robert)
  assert.deepEqual(await ui.eval(`(window.__toastLog || []).filter((t) => /security key/.test(t))`), [
    "robert's security key changed. Their messages are hidden until you verify them.",
    'Not delivered to robert — their security key changed. Verify them first.',
  ], 'the popups name Robert alone');
  assert.deepEqual(await changedKeysListed(), [`${ids.bob}: Key changed`]);

  // The program closes; meanwhile the server renames Dan with keys of its own.
  await ui.app.close();
  ui = null;
  const moreServerKeys = new Identity();
  await renameOnServer('dan', 'daniel', moreServerKeys);
  await start();
  await ui.until(`!!document.querySelector('.layout .composer-input')`, 'the channel again after the restart', 60000);
  const listed = await until(async () => {
    const rows = await changedKeysListed();
    return rows.length >= 2 ? rows : null;
  }, 30000, 'Robert and Daniel listed as changed after the restart');
  assert.deepEqual(listed, [`${ids.bob}: Key changed`, `${ids.dan}: Key changed`].sort());

  const third = await write(channel.id, 'after the restart');
  assert.match(opens(third, serverKeys, ids.bob, ada.sign_pk), /^refused: not encrypted for you$/);
  assert.match(opens(third, moreServerKeys, ids.dan, ada.sign_pk), /^refused: not encrypted for you$/);
  assert.equal(opens(third, people.carl.identity, ids.carl, ada.sign_pk), 'after the restart');
  assert.equal(opens(third, people.bob.identity, ids.bob, ada.sign_pk), 'refused: not encrypted for you',
    'nothing is sealed for the id until its keys are verified, not even the keys it had');
  ui.clean();
});
