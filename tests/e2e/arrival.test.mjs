// A big community arriving under the real program: the page takes its
// members in parts, a frame each, so it answers between them instead of
// being held for the whole list.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startProgram, serverControl, useXvfbAndServer } from './harness.mjs';
import { Ui } from './ui.mjs';

let ui;

const { xvfb, server } = useXvfbAndServer();

const MEMBERS = 1000;

test('a community of 1,000 members arriving is taken over several frames', async () => {
  ui = await new Ui(await startProgram({ display: xvfb.display }), 'e2e-arrival').start();
  await ui.signUpByBridge(server.url, 'ada');
  // every frame notes how many members of "Crowd" the page holds
  await ui.eval(`import(new URL('js/state.js', document.baseURI).href).then(({ S }) => {
    window.__sizes = [];
    const look = () => {
      const s = [...S.servers.values()].find((x) => x.name === 'Crowd');
      if (s) window.__sizes.push(s.members.size);
      if (!s || s.members.size < ${MEMBERS + 1}) requestAnimationFrame(look);
    };
    requestAnimationFrame(look);
  })`);
  await serverControl(server, 'crowd', { username: 'ada', name: 'Crowd', channel: 'crowd', members: MEMBERS });
  await ui.until(`window.__sizes.at(-1) === ${MEMBERS + 1}`, 'every member taken', 60000);
  const sizes = await ui.eval('window.__sizes');
  const parts = new Set(sizes.filter((n) => n > 0 && n < MEMBERS + 1));
  assert.ok(parts.size >= 3, `members held frame by frame: ${[...new Set(sizes)].join(', ')}`);
  await ui.shows({ text: 'Crowd', within: '.rail-item' }, 30000);
  ui.clean();
});
