// Push-to-talk in the page: the native hook's "ptt" event in background
// mode, the page's own keys and buttons otherwise, the release delay, focus
// loss, the settings page's capture, and what set_ptt_key is told.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, ok, fail } from './harness.mjs';
import { openVoice, sentMsgs, clearLog, part, roster } from './voice-stubs.mjs';

const env = useBrowser(before, after);

const prefsWith = (p) => ({ 'tolvane.prefs': JSON.stringify({ inputMode: 'ptt', pttKey: { code: 'KeyV', vk: 86, label: 'V' }, ...p }) });

// The microphone track's enabled flag and the held flag, after the call
// opened its (stand-in) microphone.
const live = (b) => b.page.evaluate(() => ({ held: Vc.V.pttHeld, track: Vc.V.micChain.track.enabled }));
const key = (b, type, fields = {}) => b.page.evaluate(([t, f]) => {
  const e = new KeyboardEvent(t, { code: 'KeyV', key: 'v', bubbles: true, cancelable: true, ...f });
  document.body.dispatchEvent(e);
  return e.defaultPrevented;
}, [type, fields]);
const mouse = (b, type, button) => b.page.evaluate(([t, n]) => {
  const e = new MouseEvent(t, { button: n, bubbles: true, cancelable: true });
  document.body.dispatchEvent(e);
  return e.defaultPrevented;
}, [type, button]);

async function inCall(b) {
  await b.page.evaluate(() => Vc.joinVoice(102));
  await roster(b, 102, [part(1)]);
}

test('background mode: the hook\'s "ptt" event drives the microphone, with the release delay; the page\'s own keys do not', async () => {
  const b = await openVoice(env, { answers: { set_ptt_key: ok(true) }, storage: prefsWith({ pttDelay: 300 }) });
  const p = b.page;
  await inCall(b);
  assert.deepEqual(await live(b), { held: false, track: false });
  assert.deepEqual(sentMsgs(b, 'update_voice'), [], 'push-to-talk is not a flag');
  assert.equal(await p.evaluate(() => Vc.micLive()), false);

  await b.emit('ptt', true);
  assert.deepEqual(await live(b), { held: true, track: true });
  await b.emit('ptt', false);
  await p.clock.runFor(299);
  assert.deepEqual(await live(b), { held: true, track: true }, 'still inside the release delay');
  await b.emit('ptt', true);
  await b.emit('ptt', false);
  await p.clock.runFor(299);
  assert.deepEqual(await live(b), { held: true, track: true }, 'a press inside the delay keeps it open');
  await p.clock.runFor(2);
  assert.deepEqual(await live(b), { held: false, track: false });

  // the page's keys are ignored, and a blur changes nothing
  assert.equal(await key(b, 'keydown'), false, 'a bound key is never prevented');
  assert.deepEqual(await live(b), { held: false, track: false });
  await b.emit('ptt', true);
  await p.evaluate(() => window.dispatchEvent(new Event('blur')));
  assert.deepEqual(await live(b), { held: true, track: true });
  // a muted user stays silent while holding the key
  await p.evaluate(() => Vc.toggleMute());
  assert.deepEqual(await live(b), { held: true, track: false });
  await p.evaluate(() => Vc.toggleMute());

  // re-applying the settings drops a held input and hands the key over again
  await clearLog(b);
  assert.equal(await p.evaluate(() => St.App.syncPtt()), true);
  assert.deepEqual(b.callsOf('set_ptt_key').map((c) => c.args), [{ vk: 86 }]);
  assert.deepEqual(await live(b), { held: false, track: false });
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('window-only mode: key down and up with the delay, auto-repeat, focus loss, capture, and the hook\'s event ignored', async () => {
  const b = await openVoice(env, { answers: { set_ptt_key: ok(false) }, storage: prefsWith({}) });
  const p = b.page;
  await inCall(b);
  await b.emit('ptt', true);
  assert.deepEqual(await live(b), { held: false, track: false }, 'the hook answered false: its events do not count');

  assert.equal(await key(b, 'keydown'), false);
  assert.deepEqual(await live(b), { held: true, track: true });
  await key(b, 'keyup');
  await p.clock.runFor(199);
  assert.deepEqual(await live(b), { held: true, track: true }, 'default delay 200 ms');
  await p.clock.runFor(1);
  assert.deepEqual(await live(b), { held: false, track: false });
  // another key, or the bound key while the settings page captures, does nothing
  await key(b, 'keydown', { code: 'KeyB', key: 'b' });
  await p.evaluate(() => { St.S.pttCapture = true; });
  await key(b, 'keydown');
  assert.deepEqual(await live(b), { held: false, track: false });
  await p.evaluate(() => { delete St.S.pttCapture; });

  // switching away while holding closes at once; coming back with the key
  // still held (auto-repeat) does not reopen it
  await key(b, 'keydown');
  await p.evaluate(() => window.dispatchEvent(new Event('blur')));
  assert.deepEqual(await live(b), { held: false, track: false });
  await key(b, 'keydown', { repeat: true });
  assert.deepEqual(await live(b), { held: false, track: false });
  await key(b, 'keydown');
  assert.deepEqual(await live(b), { held: true, track: true });

  // the delay is read at each release and kept within 0..1000 ms
  for (const [delay, closesAfter] of [[0, 0], [5000, 1000], [-30, 0], ['x', 200]]) {
    await p.evaluate((d) => { St.prefs.pttDelay = d; }, delay);
    await key(b, 'keydown');
    await key(b, 'keyup');
    if (closesAfter > 0) {
      await p.clock.runFor(closesAfter - 1);
      assert.equal((await live(b)).held, true, `delay ${delay}`);
    }
    await p.clock.runFor(1);
    assert.equal((await live(b)).held, false, `delay ${delay}`);
  }
  await b.close();
});

test('mouse buttons: back and forward never navigate while bound, in both modes; only the bound button counts', async () => {
  const storage = prefsWith({ pttKey: { code: 'Mouse4', vk: 5, label: 'Mouse 4' } });
  for (const answer of [false, true]) {
    const b = await openVoice(env, { answers: { set_ptt_key: ok(answer) }, storage });
    await inCall(b);
    assert.equal(await mouse(b, 'mousedown', 3), true);
    assert.equal((await live(b)).held, !answer, answer ? 'the hook reports it' : 'the page reports it');
    assert.equal(await mouse(b, 'mouseup', 3), true);
    assert.equal(await mouse(b, 'mousedown', 4), false, 'forward is not bound');
    assert.equal(await mouse(b, 'mousedown', 0), false);
    await b.page.clock.runFor(200);
    assert.equal((await live(b)).held, false);
    await b.close();
  }
});

test('what set_ptt_key is told, and the mode that follows', async () => {
  const b = await openVoice(env, { answers: { set_ptt_key: ok(true) } });
  const p = b.page;
  await inCall(b);
  const cases = [
    // [prefs, answer, vk sent, background, microphone sends while the key is up]
    [{ inputMode: 'voice', pttKey: { code: 'KeyV', vk: 86 } }, ok(true), 0, false, true],
    [{ inputMode: 'ptt', pttKey: null }, ok(true), 0, false, false],
    [{ inputMode: 'ptt', pttKey: { code: 'KeyV', vk: 0 } }, ok(true), 0, false, false],
    [{ inputMode: 'ptt', pttKey: { code: 'KeyV' } }, ok(true), 0, false, false],
    [{ inputMode: 'ptt', pttKey: { code: 'KeyV', vk: 86 } }, ok(true), 86, true, false],
    [{ inputMode: 'ptt', pttKey: { code: 'KeyV', vk: 86 } }, ok(false), 86, false, false],
    [{ inputMode: 'ptt', pttKey: { code: 'KeyV', vk: 86 } }, fail('Command set_ptt_key not found'), 86, false, false],
    [{ inputMode: 'ptt', pttKey: { code: 'KeyV', vk: 86 } }, ok(1), 86, true, false],
    [{ inputMode: 'ptt', pttKey: { code: 'KeyV', vk: 2.5 } }, ok(true), 0, false, false],
  ];
  for (const [pr, answer, vk, bg, sends] of cases) {
    b.answers.set_ptt_key = answer;
    b.calls.length = 0;
    const got = await p.evaluate(async (x) => {
      Object.assign(St.prefs, x);
      const mode = await St.App.syncPtt();
      return { mode, track: Vc.V.micChain.track.enabled };
    }, pr);
    const label = JSON.stringify([pr, answer]);
    assert.deepEqual(b.callsOf('set_ptt_key').map((c) => c.args), [{ vk }], label);
    assert.deepEqual(got, { mode: bg, track: sends }, label);
  }

  // two quick syncs: the later one decides even when the earlier answers last
  b.answers.set_ptt_key = (args) => (args.vk === 86 ? ok(true, { delay: 500 }) : ok(false));
  const mode = await p.evaluate(async () => {
    Object.assign(St.prefs, { inputMode: 'ptt', pttKey: { code: 'KeyV', vk: 86 } });
    const first = St.App.syncPtt();
    St.prefs.inputMode = 'voice';
    const second = St.App.syncPtt();
    return { second: await second };
  });
  assert.deepEqual(mode, { second: false });
  await p.clock.runFor(600);
  await p.evaluate(() => { St.prefs.inputMode = 'ptt'; });
  await b.emit('ptt', true);
  assert.equal((await live(b)).held, false, 'the stale answer did not switch background mode on');
  await b.close();
});
