// The "Voice & video" settings page: device lists and their names, volumes,
// the microphone test with its meter, noise suppression and the microphone
// re-opening, the input mode with the push-to-talk shortcut capture, the
// camera test, the voice region and the call quality.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, ok, text, shot } from './harness.mjs';
import { SAVED, richReply, ME } from './fixtures.mjs';
import { AUDIO_ARGS, fakeSuppressor, fakeWorklet, until } from './audiokit.mjs';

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
  await p.evaluate(fakeEnumeration);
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

// Stands in for the device enumeration: `window.devFilter` (when set) maps
// the real list, and every enumeration is counted.
function fakeEnumeration() {
  const md = navigator.mediaDevices;
  const real = md.enumerateDevices.bind(md);
  window.enumCount = 0;
  md.enumerateDevices = async () => {
    window.enumCount++;
    const ds = (await real()).map((d) => ({ kind: d.kind, deviceId: d.deviceId, label: d.label, groupId: d.groupId }));
    return window.devFilter ? window.devFilter(ds) : ds;
  };
}

async function refilled(p, kind, want) {
  const list = () => p.$$eval(`.voice-settings select[aria-label="${kind}"] option`, (os) => os.map((o) => o.textContent).join('|'));
  try {
    await until(p, ([k, w]) => [...document.querySelectorAll(`.voice-settings select[aria-label="${k}"] option`)]
      .map((o) => o.textContent).join('|') === w, [kind, want], { what: `${kind} list ${want}` });
  } catch (e) {
    assert.equal(await list(), want, e.message);
  }
}

test('device lists: a disconnected choice stays visible, no cameras, hidden names and revealing them, device changes', async () => {
  const b = await voicePage({
    prefs: { micId: 'gone-mic' },
    setup() {
      // before permission: labels hidden, ids kept; no camera at all
      window.devFilter = (ds) => ds.filter((d) => d.kind !== 'videoinput').map((d) => (window.revealed ? d : { ...d, label: '' }));
      window.gumHook = (c, real) => { window.revealed = true; return real(c); };
    },
  });
  const p = b.page;
  assert.deepEqual(await options(p, 'audioinput'), [
    ['', 'System default', false, false], ['id', 'Microphone 1', false, false], ['id', 'Microphone 2', false, false],
    ['gone-mic', 'Disconnected device (using the default)', false, true]]);
  assert.deepEqual(await options(p, 'videoinput'), [['', 'System default', false, true], ['', 'No cameras found', true, false]]);
  assert.equal(await p.locator('.dev-note:not(.hidden)').count(), 1);
  assert.equal(await text(p, '.dev-note'), 'Device names stay hidden until Calvaren has used your microphone once.Show device names');

  await p.click('.dev-note button');
  await refilled(p, 'audioinput', 'Default: Fake Default Audio Input|Fake Audio Input 1|Fake Audio Input 2|Disconnected device (using the default)');
  assert.deepEqual(await p.evaluate(() => window.gum), [{ audio: true, video: false }]);
  // the note follows once the same fill has done the other two lists
  await p.waitForSelector('.dev-note.hidden', { state: 'attached' });
  assert.equal(await p.evaluate(() => document.querySelector('select[aria-label="audioinput"]').value), 'gone-mic');

  // a device arriving shows up without a redraw
  await p.evaluate(() => {
    window.devFilter = (ds) => [...ds, { kind: 'videoinput', deviceId: 'usb-cam', label: 'Desk Cam (046d:0825)', groupId: '' }];
    navigator.mediaDevices.dispatchEvent(new Event('devicechange'));
  });
  await refilled(p, 'videoinput', 'System default|fake_device_0|Desk Cam');
  // leaving the page ends the subscription
  await p.click('.sn-item[data-page="notifications"]');
  const n = await p.evaluate(() => { navigator.mediaDevices.dispatchEvent(new Event('devicechange')); return window.enumCount; });
  await p.evaluate(() => new Promise((r) => queueMicrotask(r)));
  assert.equal(await p.evaluate(() => window.enumCount), n);

  // revealing fails: the page stays as it was and says why
  await p.click('.sn-item[data-page="voice"]');
  await p.evaluate(() => {
    window.revealed = false;
    window.devFilter = (ds) => ds.map((d) => ({ ...d, label: '' }));
    window.gumHook = () => Promise.reject(new DOMException('', 'NotAllowedError'));
    navigator.mediaDevices.dispatchEvent(new Event('devicechange'));
  });
  await refilled(p, 'audioinput', 'System default|Microphone 1|Microphone 2|Disconnected device (using the default)');
  await p.click('.dev-note button');
  await p.waitForSelector('.toast');
  assert.deepEqual(await toasts(p), [['toast error', 'Couldn’t read your devices: NotAllowedError']]);
  await p.waitForSelector('.dev-note:not(.hidden)');
  assert.deepEqual(b.errors, []);
  await b.close();
});

const setRange = (p, label, value, commit = true) => p.evaluate(([l, v, c]) => {
  const el = document.querySelector(`.voice-settings input[aria-label="${l}"]`);
  el.value = String(v);
  el.dispatchEvent(new Event('input', { bubbles: true }));
  if (c) el.dispatchEvent(new Event('change', { bubbles: true }));
}, [label, value, commit]);

test('choices take effect and are stored at once: devices, volumes, input mode, release delay, noise suppression, switches', async () => {
  const b = await voicePage();
  const p = b.page;
  const calls = () => p.evaluate(() => window.appCalls.splice(0));
  const ids = await p.$$eval('select[aria-label="audioinput"] option', (os) => os.map((o) => o.value));
  await p.selectOption('select[aria-label="audioinput"]', ids[2]);
  assert.equal((await stored(p)).micId, ids[2]);
  assert.deepEqual(await calls(), [['restartMic']]);
  const outs = await p.$$eval('select[aria-label="audiooutput"] option', (os) => os.map((o) => o.value));
  await p.selectOption('select[aria-label="audiooutput"]', outs[1]);
  assert.equal((await stored(p)).outId, outs[1]);
  assert.deepEqual(await calls(), [['applyOutputDevice'], ['applySoundOutput']]);
  const cams = await p.$$eval('select[aria-label="videoinput"] option', (os) => os.map((o) => o.value));
  await p.selectOption('select[aria-label="videoinput"]', cams[1]);
  assert.equal((await stored(p)).camId, cams[1]);
  assert.deepEqual(await calls(), [], 'no camera test runs: nothing to restart');

  // sliders apply on every move and are stored on release
  await setRange(p, 'Mic volume', 150, false);
  assert.deepEqual(await calls(), [['setMicVolume', 150]]);
  assert.equal(await p.evaluate(() => St.prefs.inputVolume), 150);
  assert.equal((await stored(p)).inputVolume, 100, 'not stored while moving');
  assert.deepEqual(await p.$$eval('.slider-val', (v) => v.map((x) => x.textContent)), ['150%', '100%', '200 ms']);
  await setRange(p, 'Mic volume', 175);
  assert.equal((await stored(p)).inputVolume, 175);
  await setRange(p, 'Speaker volume', 30);
  assert.equal((await stored(p)).outputVolume, 30);
  assert.deepEqual(await calls(), [['setMicVolume', 175], ['applyOutputDevice']]);

  // input mode: the push-to-talk panel follows the choice
  await p.click('.ns-mode[data-value="ptt"]');
  assert.equal((await stored(p)).inputMode, 'ptt');
  assert.deepEqual(await p.$$eval('.ns-mode.sel', (r) => r.map((x) => x.dataset.value)), ['ptt', 'ai']);
  assert.equal(await p.locator('.ptt-panel:not(.hidden)').count(), 1);
  assert.equal(await text(p, '.ptt-bind'), 'No key yetChoose a key');
  assert.equal(await text(p, '.ptt-note'), 'Pick a key or mouse button. Until you do, your mic stays silent in calls.');
  await setRange(p, 'Release delay', 480);
  assert.equal((await stored(p)).pttDelay, 480);
  assert.equal(await text(p, '.ptt-panel .slider-val'), '480 ms');
  assert.deepEqual(await p.$eval('.ptt-panel input[type="range"]', (e) => [e.min, e.max, e.step]), ['0', '1000', '20']);
  await p.click('.ns-mode[data-value="voice"]');
  assert.equal(await p.locator('.ptt-panel.hidden').count(), 1);

  // noise suppression and the two switches re-open the microphone
  await calls();
  await p.click('.ns-mode[data-value="standard"]');
  assert.equal((await stored(p)).noiseMode, 'standard');
  assert.deepEqual(await p.$$eval('.ns-mode.sel', (r) => r.map((x) => x.dataset.value)), ['voice', 'standard']);
  await p.click('.toggle-row[data-pref="echoCancellation"] .switch');
  await p.click('.toggle-row[data-pref="autoGain"] .switch');
  const s = await stored(p);
  assert.deepEqual([s.echoCancellation, s.autoGain], [false, false]);
  assert.deepEqual(await calls(), [['restartMic'], ['restartMic'], ['restartMic']]);

  // a fresh page shows what was stored
  await p.evaluate(() => St.App.openSettings('voice'));
  await filled(p);
  assert.deepEqual(await p.$$eval('.slider-val', (v) => v.map((x) => x.textContent)), ['175%', '30%', '480 ms']);
  assert.equal(await p.evaluate(() => document.querySelector('select[aria-label="audioinput"]').value), ids[2]);
  assert.deepEqual(await p.$$eval('.toggle-row input', (i) => i.map((x) => x.checked)), [false, false]);
  assert.deepEqual(b.errors, []);
  await b.close();
});

// Advances the page's clock in meter ticks until the meter's bar satisfies
// `ok` (audio flows in real time, the meter runs on the page's timers).
async function meterUntil(p, ok, what) {
  const end = Date.now() + 20000;
  for (;;) {
    await p.clock.runFor(50);
    const m = await p.$eval('.voice-settings .mm-fill', (f) => ({ w: parseFloat(f.style.width) || 0, cls: f.className }));
    if (ok(m)) return m;
    if (Date.now() > end) throw new Error(`meter never showed ${what}: ${JSON.stringify(m)}`);
    await new Promise((r) => setTimeout(r, 30));
  }
}

// 20·log10(rms) on the −60..0 dB meter
const pos = (rms) => (20 * Math.log10(rms) + 60) / 60 * 100;

test('microphone test: meter and its thresholds, hearing oneself, volumes and speakers, a redraw, re-opening, stopping', async () => {
  const b = await voicePage({ prefs: { noiseMode: 'off', echoCancellation: false, autoGain: false } });
  const p = b.page;
  await p.click('.mic-test .btn');
  await p.waitForSelector('.mic-test .btn:has-text("Stop test")');
  assert.deepEqual(await p.$$eval('.mt-status > span', (s) => s.map((x) => [x.className, x.textContent])), [['', 'Fake Default Audio Input']]);
  assert.equal(await p.locator('.mic-test .btn svg').count(), 1);
  const m = await meterUntil(p, (x) => Math.abs(x.w - pos(0.3536)) < 2, 'the tone');
  assert.ok(m.cls.includes('on') && !m.cls.includes('hot'), m.cls);
  // the playback: this chain's stream on the chosen speakers at the speaker volume
  const pb = await p.evaluate(() => ({ n: window.played.length, muted: played[0].muted, vol: played[0].volume, live: played[0].srcObject.getAudioTracks()[0].readyState }));
  assert.deepEqual(pb, { n: 1, muted: false, vol: 1, live: 'live' });

  await p.click('.mt-hear');
  assert.equal(await p.evaluate(() => played[0].muted), true);
  await p.click('.mt-hear');
  assert.equal(await p.evaluate(() => played[0].muted), false);

  // louder than 92 % of the meter turns it hot; quieter than the speaking mark turns it off
  await setRange(p, 'Mic volume', 200);
  await meterUntil(p, (x) => x.cls.includes('hot'), 'hot');
  await setRange(p, 'Mic volume', 2);
  const quiet = await meterUntil(p, (x) => x.w < 41, 'below the mark');
  assert.ok(!quiet.cls.includes('on') && !quiet.cls.includes('hot'), quiet.cls);
  await setRange(p, 'Mic volume', 100);

  await setRange(p, 'Speaker volume', 40);
  assert.equal(await p.evaluate(() => played[0].volume), 0.4);
  const spk = await p.$$eval('select[aria-label="audiooutput"] option', (os) => os[2].value);
  await p.selectOption('select[aria-label="audiooutput"]', spk);
  await until(p, (id) => played[0].sinkId === id, spk, { what: 'playback on the new speakers' });

  // a redraw (here for an update of the own profile) keeps the test: the
  // new page's button and meter carry on
  await b.srv({ t: 'user_updated', user: ME });
  await filled(p);
  assert.equal(await text(p, '.mic-test .btn'), 'Stop test');
  await meterUntil(p, (x) => x.w > 50, 'the tone on the new page');
  assert.equal(await p.evaluate(() => window.played.length), 1);

  // a processing change re-opens the running test with the new constraints
  const before = await p.evaluate(() => window.gum.length);
  await p.click('.ns-mode[data-value="standard"]');
  await until(p, () => window.played.length === 2, null, { what: 'the test re-opened' });
  const re = await p.evaluate((n) => ({
    asked: window.gum.slice(n).map((c) => c.audio.noiseSuppression),
    old: played[0].srcObject,
    now: played[1].srcObject.getAudioTracks()[0].readyState,
  }), before);
  assert.deepEqual(re, { asked: [true], old: null, now: 'live' });
  await p.waitForSelector('.mic-test .btn:has-text("Stop test")');

  await p.click('.mic-test .btn');
  assert.equal(await text(p, '.mic-test .btn'), 'Check my mic');
  assert.equal(await p.$eval('.mm-fill', (f) => f.style.width), '0%');
  assert.equal(await text(p, '.mt-status'), '');
  assert.equal(await p.evaluate(() => played[1].srcObject), null);

  // leaving the page stops a running test
  await p.click('.mic-test .btn');
  await until(p, () => window.played.length === 3, null, { what: 'a third test' });
  await p.click('.sn-item[data-page="appearance"]');
  assert.equal(await p.evaluate(() => played[2].srcObject), null);
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('microphone test: the AI suppressor is shown while it runs and no longer once it gives up; refusals and failures', async () => {
  const b = await voicePage({ prefs: { noiseMode: 'ai', echoCancellation: false, autoGain: false } });
  const p = b.page;
  let fake = await fakeSuppressor(b.context);
  try {
    await p.click('.mic-test .btn');
    await p.waitForSelector('.mt-ai');
    assert.deepEqual(await p.$$eval('.mt-status > span', (s) => s.map((x) => [x.className, x.textContent])),
      [['', 'Fake Default Audio Input'], ['mt-ai', 'AI noise suppression on']]);
    await p.click('.mic-test .btn');
  } finally {
    await fake.undo();
  }
  fake = await fakeSuppressor(b.context, { worklet: fakeWorklet('throw') });
  try {
    await p.click('.mic-test .btn');
    await p.waitForSelector('.mic-test .btn:has-text("Stop test")');
    await meterUntil(p, (x) => x.w > 0, 'sound after the suppressor failed');
    assert.equal(await p.locator('.mt-ai').count(), 0);
    await p.click('.mic-test .btn');
  } finally {
    await fake.undo();
  }

  for (const [err, want] of [
    [['', 'NotAllowedError'], 'Calvaren isn’t allowed to use your microphone.'],
    [['Device in use by another program', 'NotReadableError'], 'Microphone unavailable: Device in use by another program'],
    [['', 'AbortError'], 'Microphone unavailable: AbortError'],
  ]) {
    await p.evaluate((e) => { window.gumHook = () => Promise.reject(new DOMException(e[0], e[1])); }, err);
    await p.click('.mic-test .btn');
    await p.waitForSelector('.toast');
    assert.deepEqual(await toasts(p), [['toast error', want]]);
    assert.equal(await text(p, '.mic-test .btn'), 'Check my mic');
    assert.equal(await text(p, '.mt-status'), '');
    await p.evaluate(() => document.querySelectorAll('.toast').forEach((t) => t.remove()));
  }

  // a speaker volume stored as something else than a number plays at the
  // default; a playback that cannot start ends the test and closes the microphone
  await p.evaluate(() => {
    St.prefs.outputVolume = 'loud';
    window.gumHook = (c, real) => real(c).then((s) => { window.opened = s; return s; });
  });
  await p.click('.mic-test .btn');
  await p.waitForSelector('.mic-test .btn:has-text("Stop test")');
  assert.equal(await p.evaluate(() => window.played.at(-1).volume), 1);
  await p.click('.mic-test .btn');
  await p.evaluate(() => { HTMLMediaElement.prototype.play = () => { throw new Error('no sound device'); }; });
  await p.click('.mic-test .btn');
  await p.waitForSelector('.toast');
  assert.deepEqual(await toasts(p), [['toast error', 'Microphone unavailable: no sound device']]);
  assert.equal(await text(p, '.mic-test .btn'), 'Check my mic');
  assert.equal(await p.locator('.mic-test .btn').isDisabled(), false);
  await until(p, () => window.opened.getTracks().every((t) => t.readyState === 'ended'), null, { what: 'the microphone closed' });
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('camera test: mirrored preview, another camera restarts it, stopping, failure', async () => {
  const b = await voicePage();
  const p = b.page;
  assert.equal(await p.locator('.cam-preview .cam-empty svg').count(), 1);
  await p.click('.row-gap .btn');
  await p.waitForSelector('.cam-preview video.mirror');
  const v = await p.$eval('.cam-preview video', (el) => ({
    muted: el.muted, autoplay: el.autoplay, inline: el.hasAttribute('playsinline'), tracks: el.srcObject.getTracks().map((t) => t.kind + ':' + t.readyState),
  }));
  assert.deepEqual(v, { muted: true, autoplay: true, inline: true, tracks: ['video:live'] });
  assert.equal(await text(p, '.row-gap .btn'), 'Stop video');
  assert.deepEqual(await p.evaluate(() => window.gum.at(-1)), { video: { width: { ideal: 1280 }, height: { ideal: 720 } }, audio: false });

  const cam = await p.$$eval('select[aria-label="videoinput"] option', (os) => os[1].value);
  await p.evaluate(() => { window.firstCam = document.querySelector('.cam-preview video').srcObject; });
  await p.selectOption('select[aria-label="videoinput"]', cam);
  await until(p, () => document.querySelector('.cam-preview video') && document.querySelector('.cam-preview video').srcObject !== window.firstCam, null, { what: 'the camera restarted' });
  assert.deepEqual(await p.evaluate(() => ({ asked: window.gum.at(-1).video.deviceId, old: firstCam.getTracks()[0].readyState })),
    { asked: { ideal: cam }, old: 'ended' });

  await p.click('.row-gap .btn');
  assert.equal(await p.locator('.cam-preview video').count(), 0);
  assert.equal(await p.locator('.cam-preview .cam-empty').count(), 1);
  assert.equal(await text(p, '.row-gap .btn'), 'Test video');

  await p.evaluate(() => { window.gumHook = () => Promise.reject(new DOMException('Could not start video source', 'NotReadableError')); });
  await p.click('.row-gap .btn');
  await p.waitForSelector('.toast');
  assert.deepEqual(await toasts(p), [['toast error', 'Camera unavailable: Could not start video source']]);
  assert.equal(await text(p, '.row-gap .btn'), 'Test video');
  assert.equal(await p.locator('.cam-preview video').count(), 0);
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('call quality follows Plus and the server’s tiers; the voice region names the location', async () => {
  const HIGH = 'Voice: 128 kbps Opus with packet-loss protection. Screen share: up to 1080p at 60 fps with stereo sound.';
  const b = await voicePage();
  const p = b.page;
  for (const [fields, want] of [
    [{ plusUntil: Date.now() + 86400000 }, HIGH],
    [{ plusUntil: 0, limits: { tiers_enabled: false } }, HIGH],
    [{ plusUntil: 0, limits: null }, HIGH],
    [{ plusUntil: 0, limits: { tiers_enabled: true } }, 'Voice: 96 kbps'],
  ]) {
    await p.evaluate((f) => { Object.assign(St.S, f); St.App.openSettings('voice'); }, fields);
    assert.ok((await text(p, '.info-card.quality p')).startsWith(want), JSON.stringify(fields));
  }
  const exported = await p.evaluate(async () => typeof (await import('/js/voice.js')).voiceRegion === 'function');
  if (exported) await until(p, () => document.querySelector('.region-pick').textContent === 'Automatic · Vancouver (YVR)', null, { what: 'the region' });
  else assert.equal(await text(p, '.region-pick'), 'Automatic');
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('push-to-talk shortcut: capture by key and mouse, Escape and clicks elsewhere cancel, one capture at a time, the binding reaches the native hook', async () => {
  const b = await voicePage({ prefs: { inputMode: 'ptt', pttKey: null }, answers: { set_ptt_key: ok(true) } });
  const p = b.page;
  const vks = () => b.callsOf('set_ptt_key').map((c) => c.args.vk);
  const binding = async () => (await stored(p)).pttKey ?? null;
  const listening = () => p.locator('.ptt-bind.listening').count();
  const listen = async () => { await p.click('.ptt-bind'); await p.clock.runFor(1); };
  const key = (init) => p.evaluate((i) => document.body.dispatchEvent(new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...i })), init);
  const mouse = (button) => p.evaluate((n) => document.body.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, cancelable: true, button: n })), button);

  assert.equal(await text(p, '.ptt-bind'), 'No key yetChoose a key');
  assert.equal(await text(p, '.ptt-note'), 'Pick a key or mouse button. Until you do, your mic stays silent in calls.');
  assert.equal(vks().at(-1), 0, 'no key: the hook is told to let go');

  // Escape cancels the capture only: the settings screen stays
  await listen();
  assert.equal(await listening(), 1);
  assert.equal(await text(p, '.ptt-bind'), 'Press a key or mouse button…Esc cancels');
  assert.equal(await p.evaluate(() => St.S.pttCapture), true);
  await p.keyboard.press('Escape');
  assert.equal(await p.locator('.settings').count(), 1);
  assert.equal(await listening(), 0);
  assert.equal(await text(p, '.ptt-bind'), 'No key yetChoose a key');
  await p.clock.runFor(1);
  assert.equal(await p.evaluate(() => !!St.S.pttCapture), false);
  assert.equal(await binding(), null);

  // a left click elsewhere cancels and still does what it was aimed at
  await listen();
  await p.click('.toggle-row[data-pref="echoCancellation"] .switch');
  assert.equal(await listening(), 0);
  assert.equal((await stored(p)).echoCancellation, false);

  // pressing the button again keeps the one capture; the next key binds, later keys do nothing
  await listen();
  await p.click('.ptt-bind');
  await p.clock.runFor(1);
  assert.equal(await listening(), 1);
  const sent = vks().length;
  await p.keyboard.press('ControlRight');
  assert.deepEqual(await binding(), { code: 'ControlRight', vk: 0xA3, label: 'Right Ctrl' });
  await settle(p);
  assert.deepEqual(vks().slice(sent), [0xA3]);
  assert.equal(await text(p, '.ptt-bind kbd'), 'Right Ctrl');
  assert.equal(await text(p, '.ptt-bind .ptt-edit'), 'Change');
  assert.equal(await text(p, '.ptt-note'), 'Works while Calvaren is in the background too, for games. Calvaren only watches for this one key.');
  await p.keyboard.press('KeyB');
  await settle(p);
  assert.deepEqual(await binding(), { code: 'ControlRight', vk: 0xA3, label: 'Right Ctrl' });
  assert.equal(vks().length, sent + 1);

  // key names and codes
  for (const [init, want] of [
    [{ code: 'KeyA', key: 'a', keyCode: 65 }, { code: 'KeyA', vk: 65, label: 'A' }],
    [{ code: 'Digit1', key: '!', keyCode: 49, shiftKey: true }, { code: 'Digit1', vk: 49, label: '!' }],
    [{ code: 'Numpad5', key: '5', keyCode: 101 }, { code: 'Numpad5', vk: 101, label: 'Num 5' }],
    [{ code: 'NumpadEnter', key: 'Enter', keyCode: 13 }, { code: 'NumpadEnter', vk: 13, label: 'Num Enter' }],
    [{ code: 'F5', key: 'F5', keyCode: 116 }, { code: 'F5', vk: 116, label: 'F5' }],
    [{ code: 'ArrowUp', key: 'ArrowUp', keyCode: 38 }, { code: 'ArrowUp', vk: 38, label: 'ArrowUp' }],
    [{ code: 'Backquote', key: '`', keyCode: 192 }, { code: 'Backquote', vk: 192, label: '`' }],
    [{ code: 'Space', key: ' ', keyCode: 32 }, { code: 'Space', vk: 32, label: 'Space' }],
    [{ code: 'CapsLock', key: 'CapsLock', keyCode: 20 }, { code: 'CapsLock', vk: 20, label: 'Caps Lock' }],
    [{ code: 'ShiftLeft', key: 'Shift', keyCode: 16 }, { code: 'ShiftLeft', vk: 0xA0, label: 'Left Shift' }],
    [{ code: 'AltRight', key: 'AltGraph', keyCode: 18 }, { code: 'AltRight', vk: 0xA5, label: 'Right Alt' }],
    [{ code: 'MetaLeft', key: 'Meta', keyCode: 91 }, { code: 'MetaLeft', vk: 0x5B, label: 'Left Win' }],
    [{ code: 'IntlBackslash', key: 'Dead', keyCode: 226 }, { code: 'IntlBackslash', vk: 226, label: 'IntlBackslash' }],
  ]) {
    await listen();
    assert.equal(await key(init), false, `${init.code}: the press goes nowhere else`);
    assert.deepEqual(await binding(), want, init.code);
  }

  // text composition and code-less keys are passed over; listening goes on
  await listen();
  await key({ code: 'KeyA', key: 'Process', keyCode: 229 });
  await key({ code: '', key: 'Unidentified', keyCode: 0 });
  assert.equal(await listening(), 1);
  assert.equal((await binding()).code, 'IntlBackslash');
  // a key without a key code binds with 0: window-only, even though the shell would watch keys
  await key({ code: 'KeyQ', key: 'q', keyCode: 0 });
  assert.deepEqual(await binding(), { code: 'KeyQ', vk: 0, label: 'Q' });
  await settle(p);
  assert.equal(vks().at(-1), 0);
  assert.equal(await text(p, '.ptt-note'), 'Works while the Calvaren window is focused.');

  // mouse buttons: the extra buttons bind without their default action; a right click elsewhere cancels
  for (const [button, want] of [[3, { code: 'Mouse4', vk: 5, label: 'Mouse 4' }], [1, { code: 'Mouse3', vk: 4, label: 'Middle mouse' }], [4, { code: 'Mouse5', vk: 6, label: 'Mouse 5' }]]) {
    await listen();
    assert.equal(await mouse(button), false, `button ${button} default prevented`);
    assert.deepEqual(await binding(), want);
  }
  await settle(p);
  assert.equal(vks().at(-1), 6);
  await listen();
  assert.equal(await mouse(2), true);
  assert.equal(await listening(), 0);
  assert.equal((await binding()).code, 'Mouse5');

  // leaving the page while listening lets go of the listeners
  await listen();
  await p.click('.sn-item[data-page="notifications"]');
  await p.clock.runFor(1);
  assert.equal(await p.evaluate(() => !!St.S.pttCapture), false);
  await p.keyboard.press('KeyZ');
  assert.equal((await binding()).code, 'Mouse5');
  await p.keyboard.press('Escape');
  await p.clock.runFor(500);
  assert.equal(await p.locator('.settings').count(), 0, 'Escape closes the screen again');
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('screenshots: microphone test running with the AI suppressor, the push-to-talk panel with a binding and while listening', async () => {
  const b = await voicePage({ prefs: { inputMode: 'ptt', pttKey: { code: 'KeyV', vk: 86, label: 'V' }, noiseMode: 'ai', echoCancellation: false, autoGain: false } });
  const p = b.page;
  const fake = await fakeSuppressor(b.context);
  try {
    await p.click('.mic-test .btn');
    await p.waitForSelector('.mt-ai');
    await setRange(p, 'Mic volume', 400 / 3);
    await meterUntil(p, (x) => x.w > 60, 'the tone');
    await p.locator('.mic-test').evaluate((el) => el.scrollIntoView({ block: 'center' }));
    await shot(p, 'voice-settings-mic-test');
    assert.equal(await text(p, '.mic-test .btn'), 'Stop test');
    assert.equal(await text(p, '.mt-ai'), 'AI noise suppression on');
    await p.locator('.ptt-panel').evaluate((el) => el.scrollIntoView({ block: 'center' }));
    await shot(p, 'voice-settings-ptt');
    assert.equal(await text(p, '.ptt-bind'), 'VChange');
    await p.click('.ptt-bind');
    await p.clock.runFor(1);
    await shot(p, 'voice-settings-ptt-listening');
    assert.equal(await text(p, '.ptt-bind.listening'), 'Press a key or mouse button…Esc cancels');
    await p.keyboard.press('Escape');
    await p.click('.mic-test .btn');
  } finally {
    await fake.undo();
  }
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('where speakers cannot be chosen the Speakers column is a disabled “System default” box', async () => {
  // a page of its own (another window height keeps it out of the other tests' pool)
  const b = await env.open({ viewport: { width: 1280, height: 801 }, answers: { get_session: ok(SAVED), resume: ok(richReply()), set_ptt_key: ok(false) } });
  const p = b.page;
  await p.addInitScript(() => { delete HTMLMediaElement.prototype.setSinkId; });
  await p.reload();
  await p.waitForSelector('.layout');
  await p.evaluate(async () => {
    window.St = await import('/js/state.js');
    St.App.openSettings('voice');
  });
  await p.waitForSelector('.voice-settings');
  assert.equal(await p.evaluate(async () => (await import('/js/audio.js')).canPickOutput), false);
  assert.equal(await p.locator('select[aria-label="audiooutput"]').count(), 0);
  assert.deepEqual(await p.$$eval('.two-col:first-of-type > div', (cols) => cols.map((c) => c.lastElementChild.className + ':' + c.lastElementChild.textContent)).then((x) => x.slice(1)),
    ['input disabled:System default']);
  assert.deepEqual(b.errors, []);
  await b.close();
});
