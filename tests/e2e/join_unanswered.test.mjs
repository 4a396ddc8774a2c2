// A join asked from the window whose connection is lost before any answer
// is no longer waited for: a community the server adds afterwards (from
// another device, say) stays a button of the rail, and the view stays
// where the user has it. The real program against the loopback server,
// which cuts the connection in place of answering the join.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { sleep, startProgram, serverControl, useXvfbAndServer } from './harness.mjs';
import { Ui } from './ui.mjs';

let ui;

const { xvfb, server } = useXvfbAndServer();

const control = (op, body) => serverControl(server, op, body);
const route = `import(new URL('js/state.js', document.baseURI).href).then(({ S }) => [S.route.view, S.route.serverId ?? null])`;

test('a join whose connection is lost before its answer: a community added later leaves the view where it is', async () => {
  ui = await new Ui(await startProgram({ display: xvfb.display }), 'e2e-join-unanswered').start();
  await ui.signUpByBridge(server.url, 'ada');
  const where = await ui.eval(route);
  assert.equal(where[0], 'home');
  await control('fault-request', { kind: 'join_server', action: { cut: true }, user: 'ada', times: 1 });
  const auths = (await control('frames', { target: 'ada', t: 'auth' })).length;

  await ui.click({ text: 'Add a Server' });
  await ui.click('Join a server instead');
  await ui.fill({ within: '.modal .input' }, 'Rb4nW8tZ');
  await ui.press('Enter');
  // the join's connection is cut, and the program signs in again
  const deadline = Date.now() + 30000;
  while ((await control('frames', { target: 'ada', t: 'auth' })).length <= auths) {
    assert.ok(Date.now() < deadline, 'the program never signed in again');
    await sleep(100);
  }
  await ui.gone({ text: 'Connection lost. Reconnecting…' });

  await control('crowd', { username: 'ada', name: 'Elsewhere', members: 2 });
  await ui.shows({ text: 'Elsewhere', within: '.rail-item' }, 30000);
  assert.deepEqual(await ui.eval(route), where);
  ui.clean();
});
