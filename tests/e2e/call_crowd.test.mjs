// A call of 502 in the real program: Ada joins a voice channel whose roster
// holds 501 members of a community already (past the 500 that any other
// roster is cut to on its way to the page: her own call's roster reaches
// her whole, so her key goes to each of the 501). Her call view draws a
// bounded grid (her own tile and at most 23 others) and a last tile
// counting the people it does not draw, however many the roster holds. And
// a server that flips that roster between everyone and Ada alone costs her
// join and leave sounds at the chime's pace at most and, once it rests, one
// media key for each of those still there, not sounds and keys for every
// person at every flip; those who leave and come back within the roster's
// quiet time have left their call, and its keys, and are handed hers again.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { serverControl, startProgram, until, useXvfbAndServer } from './harness.mjs';
import { Ui } from './ui.mjs';

const IN_CALL = 501;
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
  const more = IN_CALL + 1 - (TILES - 1);
  await ui.until(`(() => { const t = document.querySelector('.stage .tiles > .more-tile'); return !!t && t.textContent === '+${more}'; })()`,
    `the tile counting the ${more} people not drawn`, 60000);
  const grid = await ui.eval(`(async () => {
    const { S } = await import(new URL('js/state.js', document.baseURI).href);
    const tiles = [...document.querySelectorAll('.stage .tiles > .tile')];
    return { tiles: tiles.length, own: tiles.some((t) => t.dataset.speak === String(S.me.id)), last: tiles.at(-1).dataset.tip,
      fits: tiles.every((t) => t.getBoundingClientRect().bottom <= document.querySelector('.stage .tiles').getBoundingClientRect().bottom + 1) };
  })()`);
  assert.deepEqual(grid, { tiles: TILES, own: true, last: `${more} more in the call`, fits: true });
  await ui.screenshot(`call-of-${IN_CALL + 1}`);
  await ui.click({ text: 'Disconnect', within: '.stage-controls' });
  await ui.gone({ text: 'Disconnect', within: '.stage-controls' });
  ui.clean();
});

// Key signals Ada's program has sent, as the server received them.
const signalsSent = async () => (await serverControl(server, 'frames', { target: 'ada', t: 'signal' })).length;
// Those Ada's program has sent a signal to, after the first `from` it sent.
const signalledSince = async (from) => new Set((await serverControl(server, 'frames', { target: 'ada', t: 'signal' })).slice(from).map((f) => f.json.to));
// The others in the roster of channel `cid` the server sent Ada last.
const othersInCall = async (cid) => {
  const ada = await serverControl(server, 'user', { username: 'ada' });
  const rosters = (await serverControl(server, 'sent', { target: 'ada', t: 'voice_state' })).map((f) => JSON.parse(f.text).state)
    .filter((st) => st.channel_id === cid);
  return new Set(rosters.at(-1).participants.map((p) => p.user_id).filter((id) => id !== ada.id));
};
const sameSet = (a, b) => a.size === b.size && [...a].every((x) => b.has(x));

test(`a roster flipped ${FLIPS} times between all ${IN_CALL + 1} and Ada alone: sounds at the chime's pace, keys once it rests`, async () => {
  await ui.clickFor({ text: 'Hall', within: '.rail-item' }, { text: 'voice-0' }, 60000);
  const before = await signalsSent();
  await ui.clickFor({ text: 'voice-0' }, { text: 'Disconnect', within: '.stage-controls' }, 30000);
  const sfu = `import(new URL('js/sfu.js', document.baseURI).href)`;
  const call = await ui.eval(`(async () => {
    const { App } = await import(new URL('js/state.js', document.baseURI).href);
    const { CHIME_GAP_MS } = await import(new URL('js/sound.js', document.baseURI).href);
    // when each interface sound starts (they play from rendered WAV blobs)
    window.__sounds = [];
    const play = HTMLMediaElement.prototype.play;
    HTMLMediaElement.prototype.play = function counted() {
      if (String(this.src).startsWith('blob:')) window.__sounds.push(performance.now());
      return play.call(this);
    };
    window.__rosterSize = () => App.voiceRoster(App.voiceChannel()).length;
    return { channel: App.voiceChannel(), gap: CHIME_GAP_MS };
  })()`);
  // her key to each of the others in the call once her relay session is up
  await ui.until(`window.__rosterSize() === ${IN_CALL + 1}`, 'her whole call in her roster');
  const others = await othersInCall(call.channel);
  assert.equal(others.size, IN_CALL);
  await until(async () => sameSet(await signalledSince(before), others), 60000, `her key to each of the ${IN_CALL} others`);
  call.key = await ui.eval(`${sfu}.then((m) => m.testHooks.mediaKey().id)`);
  const job = async (body) => {
    const { job: id } = await serverControl(server, 'crowd-flip', { username: 'ada', channel_id: call.channel, ...body });
    await until(async () => (await serverControl(server, 'crowd-job', { job: id })).done, 60000, 'the flips');
  };

  // everyone leaves: once that has rested, her key turns (sent to nobody)
  await job({ flips: 1 });
  await until(() => ui.eval(`${sfu}.then((m) => m.testHooks.mediaKey().id !== ${call.key})`), 60000, 'her key to turn');
  const rested = await signalsSent();
  const from = await ui.eval('window.__sounds.length = 0, performance.now()');

  // the flips, ten a second, ending with everyone back
  await job({ flips: FLIPS, perSecond: 10 });
  await ui.until(`window.__rosterSize() === ${IN_CALL + 1}`, 'everyone back in her roster');
  // once it rests, her key goes to each of those back with her
  await until(async () => sameSet(await signalledSince(rested), others), 60000, 'her key to those back');
  const sent = (await signalsSent()) - rested;
  const { sounds, took } = await ui.eval(`({ sounds: window.__sounds.slice(), took: performance.now() - ${from} })`);
  console.log(`a roster of ${IN_CALL + 1} flipped ${FLIPS} times: ${sounds.length} sounds started in ${Math.round(took)} ms, ${sent} key signals sent`);
  // (noted as they start playing, a little after the sound module's own
  // note of the time)
  const apart = sounds.slice(1).map((t, i) => Math.round(t - sounds[i]));
  assert.ok(apart.every((ms) => ms >= call.gap - 100), `join and leave sounds apart by ${apart.join(', ')} ms`);
  assert.ok(sounds.length <= 1 + took / call.gap, `${sounds.length} sounds in ${Math.round(took)} ms`);
  assert.ok(sent <= 3 * IN_CALL, `${sent} key signals for the ${IN_CALL} people still there`);

  // everyone leaves and is back 200 ms later: each left its call, and its
  // keys, and is handed hers again once that has rested
  const back = await signalsSent();
  await job({ flips: 2, perSecond: 5 });
  await until(async () => sameSet(await signalledSince(back), others), 60000, 'her key to each of those back within the quiet');
  await ui.click({ text: 'Disconnect', within: '.stage-controls' });
  await ui.gone({ text: 'Disconnect', within: '.stage-controls' });
  ui.clean();
});
