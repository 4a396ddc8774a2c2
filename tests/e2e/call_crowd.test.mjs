// A call of 500 in the real program: Ada joins a voice channel whose roster
// holds 499 members of a community already. Her call view draws a bounded
// grid (her own tile and at most 23 others) and a last tile counting the
// people it does not draw, however many the roster holds.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { serverControl, startProgram, startServer, startXvfb } from './harness.mjs';
import { Ui } from './ui.mjs';

const IN_CALL = 499;
const TILES = 24;

let xvfb;
let server;
let ui;

before(async () => {
  [xvfb, server] = await Promise.all([startXvfb(), startServer({ config: { relay: true, limits: { tiers_enabled: false } } })]);
  const app = await startProgram({ display: xvfb.display, env: { QTWEBENGINE_CHROMIUM_FLAGS: '--disable-gpu --use-fake-device-for-media-stream' } });
  ui = await new Ui(app, 'e2e-call-crowd').start();
  await ui.signUpByBridge(server.url, 'ada', 'Ada');
});

after(async () => {
  await ui?.app.close();
  if (server) server.stop();
  if (xvfb) xvfb.stop();
});

test(`a call of ${IN_CALL + 1}: the call view draws ${TILES} tiles at most, Ada's own among them, and counts the rest`, async () => {
  await serverControl(server, 'crowd', { username: 'ada', name: 'Hall', members: IN_CALL, voice: 1, rosters: 1, participants: IN_CALL });
  await ui.clickFor({ text: 'Hall', within: '.rail-item' }, { text: 'voice-0' }, 60000);
  // (a click on a voice channel joins it)
  await ui.clickFor({ text: 'voice-0' }, { text: 'Disconnect', within: '.stage-controls' }, 30000);
  // everyone in the roster the server sends once she is in
  await ui.until(`(() => { const t = document.querySelector('.stage .tiles > .more-tile'); return !!t && t.textContent === '+477'; })()`,
    'the tile counting the 477 people not drawn', 60000);
  const grid = await ui.eval(`(async () => {
    const { S } = await import(new URL('js/state.js', document.baseURI).href);
    const tiles = [...document.querySelectorAll('.stage .tiles > .tile')];
    return { tiles: tiles.length, own: tiles.some((t) => t.dataset.speak === String(S.me.id)), last: tiles.at(-1).dataset.tip,
      fits: tiles.every((t) => t.getBoundingClientRect().bottom <= document.querySelector('.stage .tiles').getBoundingClientRect().bottom + 1) };
  })()`);
  assert.deepEqual(grid, { tiles: TILES, own: true, last: '477 more in the call', fits: true });
  await ui.screenshot('call-of-500');
  await ui.click({ text: 'Disconnect', within: '.stage-controls' });
  await ui.gone({ text: 'Disconnect', within: '.stage-controls' });
  ui.clean();
});
