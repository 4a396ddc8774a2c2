// The "Voice & video" settings page: device lists and their names, volumes,
// the microphone test with its meter, noise suppression and the microphone
// re-opening, the input mode with the push-to-talk shortcut capture, the
// camera test, the voice region and the call quality.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, ok, text, shot } from './harness.mjs';
import { SAVED, richReply, authReply } from './fixtures.mjs';
import { AUDIO_ARGS, fakeSuppressor, until } from './audiokit.mjs';

const env = useBrowser(before, after, { args: AUDIO_ARGS });

// Signed in, with the settings screen open on the voice page. `prefs` are
// laid over the preferences first; `before` runs in the page before the page
// is drawn (to stand in for devices); App functions of the call module are
// recorded in window.appCalls.
async function voicePage({ prefs = {}, answers = {}, reply = richReply(), setup } = {}) {
  const b = await env.open({ answers: { get_session: ok(SAVED), resume: ok(reply), set_ptt_key: ok(false), ...answers } });
  const p = b.page;
  await p.waitForSelector('.layout');
  await p.evaluate(async (pr) => {
    window.St = await import('/js/state.js');
    window.VS = await import('/js/voicesettings.js');
    Object.assign(St.prefs, pr);
    window.appCalls = [];
    for (const name of ['restartMic', 'applyOutputDevice', 'setMicVolume', 'applySoundOutput']) {
      const real = St.App[name];
      St.App[name] = (...a) => { window.appCalls.push([name, ...a]); return real && real(...a); };
    }
    window.gum = [];
    const md = navigator.mediaDevices;
    const realGum = md.getUserMedia.bind(md);
    md.getUserMedia = (c) => { window.gum.push(JSON.parse(JSON.stringify(c))); return (window.gumHook || realGum)(c, realGum); };
    window.played = [];
    const play = HTMLMediaElement.prototype.play;
    HTMLMediaElement.prototype.play = function () { window.played.push(this); return play.call(this); };
  }, prefs);
  if (setup) await p.evaluate(setup);
  await p.evaluate(() => St.App.openSettings('voice'));
  await p.waitForSelector('.voice-settings');
  await filled(p);
  return b;
}

// Lets queued promise work (device lists, the shell's answers) and
// zero-delay timers run.
async function settle(p) {
  for (let i = 0; i < 4; i++) {
    await p.evaluate(() => new Promise((r) => queueMicrotask(r)));
    await p.clock.runFor(1);
  }
}

// Waits until the three device lists have been filled.
function filled(p) {
  return until(p, () => ['audioinput', 'audiooutput', 'videoinput']
    .every((k) => document.querySelectorAll(`.voice-settings select[aria-label="${k}"] option`).length > 0), null, { what: 'device lists' });
}

const options = (p, kind) => p.$$eval(`select[aria-label="${kind}"] option`,
  (os) => os.map((o) => [o.value === '' ? '' : (o.value.length > 20 ? 'id' : o.value), o.textContent, o.disabled, o.selected]));
const stored = (p) => p.evaluate(() => JSON.parse(localStorage.getItem('tolvane.prefs') || '{}'));
const toasts = (p) => p.$$eval('.toast', (ts) => ts.map((t) => [t.className, t.textContent]));

test('page: sections in order, device lists of the fake devices, quality and region texts; screenshot', async () => {
  const b = await voicePage();
  const p = b.page;
  const heads = await p.$$eval('.voice-settings h2, .voice-settings h3', (hs) => hs.map((x) => x.tagName + ' ' + x.textContent));
  assert.deepEqual(heads, ['H2 Voice & video', 'H3 Input mode', 'H3 Noise suppression', 'H2 Video', 'H2 Voice region', 'H3 Call quality']);
  assert.deepEqual(await options(p, 'audioinput'), [
    ['', 'Default: Fake Default Audio Input', false, true], ['id', 'Fake Audio Input 1', false, false], ['id', 'Fake Audio Input 2', false, false]]);
  assert.deepEqual(await options(p, 'audiooutput'), [
    ['', 'Default: Fake Default Audio Output', false, true], ['id', 'Fake Audio Output 1', false, false], ['id', 'Fake Audio Output 2', false, false]]);
  assert.deepEqual(await options(p, 'videoinput'), [['', 'System default', false, true], ['id', 'fake_device_0', false, false]]);
  assert.equal(await p.locator('.dev-note.hidden').count(), 1, 'names are known: no note');
  assert.deepEqual(await p.$$eval('.slider-val', (v) => v.map((x) => x.textContent)), ['100%', '100%', '200 ms']);
  assert.equal(await text(p, '.mic-test .btn'), 'Check my mic');
  assert.equal(await p.locator('.mt-hear input').isChecked(), true);
  assert.equal(await p.locator('.ptt-panel.hidden').count(), 1);
  assert.deepEqual(await p.$$eval('.ns-mode.sel', (r) => r.map((x) => x.dataset.value)), ['voice', 'ai']);
  assert.equal(await text(p, '.info-card.quality p'),
    'Voice: 96 kbps Opus with packet-loss protection. Screen share: 720p at 30 fps with stereo sound. Calvaren Plus or a boosted server raises this to 128 kbps voice and 1080p60.');
  assert.match(await text(p, '.region-pick'), /^Automatic( · .+)?$/);
  assert.equal(await p.locator('.region-pick[role="status"][aria-label="Voice region"]').count(), 1);
  assert.ok(Math.abs(Number.parseFloat(await p.getAttribute('.mm-mark', 'style').then((s) => s.match(/left:\s*([\d.]+)%/)[1])) - 41.84) < 0.01);
  await shot(p, 'voice-settings');
  await p.locator('.voice-settings .set-sep').nth(2).evaluate((el) => el.scrollIntoView());
  await shot(p, 'voice-settings-lower');
  assert.deepEqual(b.errors, []);
  await b.close();
});
