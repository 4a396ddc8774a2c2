// A call of 500 in the real program: Ada joins a voice channel whose roster
// holds 499 members of a community already. Her call view draws a bounded
// grid (her own tile and at most 23 others) and a last tile counting the
// people it does not draw, however many the roster holds. And a server that
// flips that roster between everyone and Ada alone costs her one join or
// leave sound an update at most and, once it rests, one media key for each
// of those still there, not sounds and keys for every person at every flip.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { serverControl, startProgram, until, useXvfbAndServer } from './harness.mjs';
import { Ui } from './ui.mjs';

const IN_CALL = 499;
const TILES = 24;
// updates of the flipping roster: half of them bring everyone back
const FLIPS = 60;

let ui;

const { xvfb, server } = useXvfbAndServer({
  server: { config: { relay: true, limits: { tiers_enabled: false } } },
}, async () => {
  const app = await startProgram({ display: xvfb.display, env: { QTWEBENGINE_CHROMIUM_FLAGS: '--disable-gpu --use-fake-device-for-media-stream' } });
  ui = await new Ui(app, 'e2e-call-crowd').start();
  await ui.signUpByBridge(server.url, 'ada', 'Ada');
  await serverControl(server, 'crowd', { username: 'ada', name: 'Hall', members: IN_CALL, voice: 1, rosters: 1, participants: IN_CALL });
});

test(`a call of ${IN_CALL + 1}: the call view draws ${TILES} tiles at most, Ada's own among them, and counts the rest`, async () => {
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

// Key signals Ada's program has sent, as the server received them.
const signalsSent = async () => (await serverControl(server, 'frames', { target: 'ada', t: 'signal' })).length;

test(`a roster flipped ${FLIPS} times between all ${IN_CALL + 1} and Ada alone: a sound an update at most, keys once it rests`, async () => {
  await ui.clickFor({ text: 'Hall', within: '.rail-item' }, { text: 'voice-0' }, 60000);
  const before = await signalsSent();
  await ui.clickFor({ text: 'voice-0' }, { text: 'Disconnect', within: '.stage-controls' }, 30000);
  // her key to everyone in the call once her relay session is up
  await until(async () => (await signalsSent()) - before >= IN_CALL, 60000, 'her first keys');
  const sfu = `import(new URL('js/sfu.js', document.baseURI).href)`;
  const call = await ui.eval(`(async () => {
    const { App } = await import(new URL('js/state.js', document.baseURI).href);
    // every interface sound that starts (they play from rendered WAV blobs)
    window.__soundsStarted = 0;
    const play = HTMLMediaElement.prototype.play;
    HTMLMediaElement.prototype.play = function counted() {
      if (String(this.src).startsWith('blob:')) window.__soundsStarted += 1;
      return play.call(this);
    };
    window.__rosterSize = () => App.voiceRoster(App.voiceChannel()).length;
    return { channel: App.voiceChannel(), key: (await ${sfu}).testHooks.mediaKey().id };
  })()`);
  const job = async (body) => {
    const { job: id } = await serverControl(server, 'crowd-flip', { username: 'ada', channel_id: call.channel, ...body });
    await until(async () => (await serverControl(server, 'crowd-job', { job: id })).done, 60000, 'the flips');
  };

  // everyone leaves: once that has rested, her key turns (sent to nobody)
  await job({ flips: 1 });
  await until(() => ui.eval(`${sfu}.then((m) => m.testHooks.mediaKey().id !== ${call.key})`), 60000, 'her key to turn');
  const rested = await signalsSent();
  await ui.eval('window.__soundsStarted = 0');

  // the flips, ten a second, ending with everyone back
  await job({ flips: FLIPS, perSecond: 10 });
  await ui.until(`window.__rosterSize() === ${IN_CALL + 1}`, 'everyone back in her roster');
  // once it rests, her key goes to each of those back with her
  await until(async () => (await signalsSent()) - rested >= IN_CALL, 60000, 'her key to those back');
  const sent = (await signalsSent()) - rested;
  const sounds = await ui.eval('window.__soundsStarted');
  console.log(`a roster of ${IN_CALL + 1} flipped ${FLIPS} times: ${sounds} sounds started, ${sent} key signals sent`);
  assert.ok(sounds <= FLIPS, `${sounds} sounds started for ${FLIPS} roster updates`);
  assert.ok(sent <= 3 * IN_CALL, `${sent} key signals for the ${IN_CALL} people still there`);
  await ui.click({ text: 'Disconnect', within: '.stage-controls' });
  await ui.gone({ text: 'Disconnect', within: '.stage-controls' });
  ui.clean();
});
