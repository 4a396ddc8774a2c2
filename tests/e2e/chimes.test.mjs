// A flood of new conversations in the real program: each opens with a
// sealed message to Ada, 35 a second, and each such message would chime.
// The chime sounds at the first and then at most once in its gap, however
// many arrive: counted where the sounds start, against the time the flood
// took on the page's own clock.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { serverControl, startProgram, useXvfbAndServer } from './harness.mjs';
import { Ui } from './ui.mjs';

const CONVERSATIONS = 150;

let ui;

const { xvfb, server } = useXvfbAndServer({}, async () => {
  ui = await new Ui(await startProgram({ display: xvfb.display }), 'e2e-chimes').start();
  await ui.signUpByBridge(server.url, 'ada', 'Ada');
});

test(`${CONVERSATIONS} new conversations, 35 a second: a chime at the first, then at most one a gap`, async () => {
  const gap = await ui.eval(`(async () => {
    const { S } = await import(new URL('js/state.js', document.baseURI).href);
    const { CHIME_GAP_MS } = await import(new URL('js/sound.js', document.baseURI).href);
    // when each interface sound starts (they play from rendered WAV blobs)
    window.__chimes = [];
    const play = HTMLMediaElement.prototype.play;
    HTMLMediaElement.prototype.play = function counted() {
      if (String(this.src).startsWith('blob:')) window.__chimes.push(performance.now());
      return play.call(this);
    };
    window.__dms = () => S.dms.size;
    window.__from = performance.now();
    return CHIME_GAP_MS;
  })()`);
  // a conversation and its message are two frames
  await serverControl(server, 'crowd-dms', { username: 'ada', count: CONVERSATIONS, perSecond: 70 });
  await ui.until(`window.__dms() >= ${CONVERSATIONS}`, 'every conversation listed', 60000);
  const { chimes, took } = await ui.eval('({ chimes: window.__chimes.slice(), took: performance.now() - window.__from })');
  console.log(`${CONVERSATIONS} new conversations in ${Math.round(took)} ms: ${chimes.length} chimes`);
  assert.ok(chimes.length >= 1, 'the flood chimes');
  assert.ok(chimes.length <= 1 + took / gap, `${chimes.length} chimes in ${Math.round(took)} ms`);
  // (noted as they start playing, a little after the sound module's own
  // note of the time: the first chime renders its sound in between)
  const apart = chimes.slice(1).map((t, i) => Math.round(t - chimes[i]));
  assert.ok(apart.every((ms) => ms >= gap - 100), `chimes apart by ${apart.join(', ')} ms`);
  ui.clean();
});
