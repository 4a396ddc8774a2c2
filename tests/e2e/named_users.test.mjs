// Every user the page shows is named. A community of 7,000 members: the
// page keeps the first 5,000 of its member list and counts the rest, but a
// member past them who never wrote before writes live, and their row shows
// their name within a couple of seconds (the page learns them from the
// program), not "Unknown user"; so does their name in a reply to them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startProgram, serverControl, until, useXvfbAndServer } from './harness.mjs';
import { Ui } from './ui.mjs';

const control = (op, body) => serverControl(server, op, body);

const { xvfb, server } = useXvfbAndServer();

// The rows of the open chat: each one's author (where it starts a group)
// and text.
const rows = (ui) => ui.eval(`[...document.querySelectorAll('.msg-list .msg')].map((r) => ({
  name: r.querySelector('.msg-name')?.textContent ?? null,
  text: r.querySelector('.msg-content')?.textContent ?? '',
}))`);

test('a member past the 5,000 the page keeps writes live: the row shows their name', async () => {
  const ui = await new Ui(await startProgram({ display: xvfb.display }), 'e2e-named-users').start();
  await ui.signUpByBridge(server.url, 'ada');
  const crowd = await control('crowd', { username: 'ada', members: 7000, name: 'Seven', channel: 'hall' });
  const hall = crowd.text[0].id;
  await ui.clickFor({ text: 'Seven', within: '.rail-item' }, { within: '.layout .composer-input' }, 60000);
  // the page holds 5,000 of the members and counts the rest
  await ui.until(`import(new URL('js/state.js', document.baseURI).href).then((m) => {
    const s = m.S.servers.get(${crowd.server_id});
    return !!s && s.members.size + s.hiddenMembers === ${crowd.members} && s.hiddenMembers > 0;
  })`, 'the community listed', 60000);
  // the made-up members' ids run on from the first: the 6,500th of them
  const far = crowd.last - 500;
  const held = await ui.eval(`import(new URL('js/state.js', document.baseURI).href).then((m) => m.S.users.has(${far}))`);
  assert.equal(held, false, 'the member is one the page does not hold');
  const farUser = await control('user', { id: far });

  await control('crowd-say', { username: 'ada', user_id: far, channel_id: hall, text: 'hello from far away' });
  const said = Date.now();
  const row = await until(async () => (await rows(ui)).find((r) => r.text === 'hello from far away' && r.name), 30000,
    async () => `the message in the chat: ${JSON.stringify(await rows(ui))}`);
  await until(async () => (await rows(ui)).some((r) => r.text === 'hello from far away' && r.name === farUser.display_name), 10000,
    async () => `the row named ${farUser.display_name}: ${JSON.stringify(await rows(ui))}`);
  const named = Date.now() - said;
  console.log(`the far member's row: first drawn as "${row.name}", named after ${named} ms`);
  assert.ok(!(await rows(ui)).some((r) => r.name === 'Unknown user'), 'no row of an unknown user');
  await ui.screenshot('far-member-named');
  ui.clean();
});
