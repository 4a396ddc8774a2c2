// Quitting the program, signed in, the three ways a person does: the
// window's close button, Ctrl+C in the terminal it was started from (SIGINT
// to its whole process group) and SIGTERM (what a session manager or `kill`
// sends). Each time the server must see the connection end with a close
// frame of the normal closure code (1000), not dropped (1006), and the
// program must end on its own with status 0.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { serverControl, sleep, startProgram, useXvfbAndServer } from './harness.mjs';
import { Ui } from './ui.mjs';

const programs = [];

const { xvfb, server } = useXvfbAndServer();

// The close codes the server recorded for the connections `ids`, once it
// has recorded them all.
async function closesOf(ids) {
  let closes = [];
  for (let i = 0; i < 200; i += 1) {
    closes = (await serverControl(server, 'closes', {})).filter((c) => ids.includes(c.conn));
    if (closes.length === ids.length) break;
    await sleep(100);
  }
  return closes.map((c) => c.code);
}

// The program's last words, for a failure's message.
const lastLines = (app) => app.stderr().trim().split('\n').slice(-8).join('\n');

const ways = [
  // (the click closes the window, and the page's connection with it, which
  // may come before the answer to the button's release)
  ['the window\'s close button', (ui) => ui.click({ text: 'Close', within: '#titlebar' })
    .catch((e) => { if (!/connection closed/.test(e.message)) throw e; })],
  ['Ctrl+C in its terminal (SIGINT to its process group)', (ui) => process.kill(-ui.app.proc.pid, 'SIGINT')],
  ['SIGTERM', (ui) => process.kill(ui.app.proc.pid, 'SIGTERM')],
];

for (const [how, quit] of ways) {
  test(`quitting by ${how} closes the connection normally and exits with 0`, async () => {
    const app = await startProgram({ display: xvfb.display, group: true });
    programs.push(app);
    const ui = await new Ui(app, 'e2e-quit').start();
    const user = `quit${programs.length}`;
    await ui.signUpByBridge(server.url, user);
    // (the sign-up's own connection may still be ending as the page signs in again)
    const open = (await serverControl(server, 'connections', {})).filter((c) => c.user === user).map((c) => c.id);
    assert.ok(open.length, 'the program is not connected');

    await quit(ui);
    // A quit that hangs fails here rather than at the test's own limit.
    const hung = new Promise((resolve) => { setTimeout(resolve, 60000, 'still running').unref(); });
    const ended = await Promise.race([app.exited, hung]);
    assert.deepEqual(ended, { code: 0, signal: null }, lastLines(app));
    assert.deepEqual(await closesOf(open), open.map(() => 1000), lastLines(app));
    assert.doesNotMatch(app.stderr(), /did not answer the close/);
  });
}
