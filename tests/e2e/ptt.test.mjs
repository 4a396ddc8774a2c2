// Push-to-talk in the real program under Xvfb: the bound key or mouse
// button, pressed anywhere on the display (here through XTEST, as xdotool
// does), reaches the page as "ptt" events, only on changes, and the input
// still reaches the focused window.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { sleep, startProgram, startXvfb, waitFor } from './harness.mjs';
import { xdotool } from './x11.mjs';

let xvfb;
let app;

before(async () => {
  xvfb = await startXvfb();
  app = await startProgram({ display: xvfb.display, args: ['--profile', 'ptt'] });
  await app.cdp.eval(`(async () => {
    window.__ptt = [];
    await T.event.listen('ptt', (e) => window.__ptt.push(e.payload));
  })()`);
});

after(async () => {
  if (app) await app.close();
  if (xvfb) xvfb.stop();
});

const xdo = (...args) => xdotool(xvfb.display, args);
const bind = (vk) => app.cdp.eval(`T.core.invoke('set_ptt_key', { vk: ${vk} })`);

// The events since the last call: once at least `count` have arrived (a
// busy machine takes its time to pass them on), and then no more come.
async function events(count = 0) {
  const deadline = Date.now() + 20000;
  while (Date.now() < deadline && await app.cdp.eval('window.__ptt.length') < count) await sleep(50);
  let last = -1;
  for (let i = 0; i < 40; i++) {
    await sleep(50);
    const n = await app.cdp.eval('window.__ptt.length');
    if (n === last) break;
    last = n;
  }
  return app.cdp.eval('window.__ptt.splice(0)');
}

test('a bound key reports press and release once each, also with Alt held and through key repeats', async () => {
  assert.equal(await bind(0), true);
  assert.deepEqual(await events(), []);
  assert.equal(await bind(65), true);
  assert.deepEqual(await events(), []);

  await xdo('keydown', 'a');
  await xdo('keydown', 'a'); // a repeat while held
  await xdo('keydown', 'b'); // another key
  await xdo('keyup', 'b');
  await xdo('keyup', 'a');
  assert.deepEqual(await events(2), [true, false]);

  await xdo('keydown', 'Alt_L');
  await xdo('keydown', 'a');
  await xdo('keyup', 'a');
  await xdo('keyup', 'Alt_L');
  assert.deepEqual(await events(2), [true, false]);

  // The same binding again emits nothing; a change while held releases once.
  assert.equal(await bind(65), true);
  await xdo('keydown', 'a');
  assert.equal(await bind(66), true);
  await xdo('keyup', 'a');
  assert.deepEqual(await events(2), [true, false]);

  // Side-specific modifiers: right Ctrl is bound, left Ctrl is another key.
  assert.equal(await bind(0xa3), true);
  await xdo('keydown', 'Control_L');
  await xdo('keyup', 'Control_L');
  await xdo('keydown', 'Control_R');
  await xdo('keyup', 'Control_R');
  assert.deepEqual(await events(2), [true, false]);
});

test('mouse bindings: back and forward buttons apart, the middle button ignores them', async () => {
  assert.equal(await bind(5), true);
  await xdo('mousedown', '9');
  await xdo('mouseup', '9');
  await xdo('mousedown', '8');
  await xdo('mouseup', '8');
  assert.deepEqual(await events(2), [true, false]);

  assert.equal(await bind(6), true);
  await xdo('mousedown', '8');
  await xdo('mouseup', '8');
  await xdo('mousedown', '9');
  await xdo('mouseup', '9');
  assert.deepEqual(await events(2), [true, false]);

  assert.equal(await bind(4), true);
  for (const b of ['8', '9', '1', '3']) {
    await xdo('mousedown', b);
    await xdo('mouseup', b);
  }
  await xdo('mousedown', '2');
  await xdo('mouseup', '2');
  assert.deepEqual(await events(2), [true, false]);

  // Bindings that never match, and 0 after the watch was started.
  assert.equal(await bind(1), true);
  await xdo('mousedown', '1');
  await xdo('mouseup', '1');
  assert.equal(await bind(0), true);
  await xdo('keydown', 'a');
  await xdo('keyup', 'a');
  assert.deepEqual(await events(), []);
});

test('the bound key still reaches the focused window', async () => {
  await app.cdp.eval(`(() => {
    const i = document.createElement('input');
    i.id = 'ptt-probe';
    document.body.append(i);
    i.focus();
  })()`);
  assert.equal(await bind(65), true);
  await xdo('mousemove', '640', '400');
  await xdo('key', 'a');
  assert.deepEqual(await events(2), [true, false]);
  await waitFor(app.cdp, "document.getElementById('ptt-probe').value !== ''", 20000);
  assert.equal(await app.cdp.eval("document.getElementById('ptt-probe').value"), 'a');
  await app.cdp.eval("document.getElementById('ptt-probe').remove()");
  assert.equal(await bind(0), true);
});
