// Where the environment gives the engine's script engine flags of its own
// (QTWEBENGINE_CHROMIUM_FLAGS with a --js-flags), the program still gives
// it the flag the bridge's collection after parcels needs, among those: the
// page collects after every few MiB of parcels taken, as it does without
// flags of the environment's.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startProgram, useXvfbAndServer } from './harness.mjs';
import { Ui } from './ui.mjs';

let ui;

const { xvfb, server } = useXvfbAndServer();

test('script flags of the environment\'s own: the bridge still collects after parcels', async () => {
  // (flags the script engine takes that change nothing here: its default
  // stack size, a heap bound above the page's use)
  const env = { QTWEBENGINE_CHROMIUM_FLAGS: '--disable-gpu "--js-flags=--stack-size=984 --max-old-space-size=4096"' };
  ui = await new Ui(await startProgram({ display: xvfb.display, env }), 'e2e-engine-flags').start();
  await ui.signUpByBridge(server.url, 'ada');
  assert.equal(await ui.eval('typeof gc'), 'undefined', 'the page finds no gc of its own');
  await ui.eval(`T.event.listen('srv', (e) => { if (e.payload.t === 'test_burst_done') window.__burstDone = true; }).then(() => true)`);
  const before = await ui.eval('T.test.parcelCollections()');
  // 1,500 ticks, every 500th of 4 MiB: three parcels, 12 MiB
  await ui.eval(`T.test.emitBurst(1, 1500, ${4 * 1024 * 1024}).then(() => true)`);
  await ui.until('window.__burstDone === true', 'the burst taken', 60000);
  await ui.until(`T.test.parcelCollections() > ${before}`, 'a collection after 8 MiB or so of parcels', 30000);
  ui.clean();
});
