// Delivery across connection failures, end to end: two real programs on
// the loopback server, driven by typed keys and clicks, while the server
// holds the sender's own copy past the 15 s limit, cuts the connection
// after storing a message or before, and cuts it while the user types.
// Each side must end with every message once, in order, and nothing typed
// may be lost.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { buildDir, sleep, startProgram, startXvfb, startServer, waitFor, serverControl } from './harness.mjs';

const shots = path.join(buildDir, 'screenshots/e2e-delivery');

let xvfb;
let server;
let ada;
let bob;
let dm;
const figures = [];

const control = (op, body) => serverControl(server, op, body);

before(async () => {
  [xvfb, server] = await Promise.all([startXvfb(), startServer()]);
  const started = await Promise.allSettled([startProgram({ display: xvfb.display }), startProgram({ display: xvfb.display })]);
  if (started[0].status === 'fulfilled') ada = started[0].value;
  if (started[1].status === 'fulfilled') bob = started[1].value;
  const failed = started.find((s) => s.status === 'rejected');
  if (failed) throw failed.reason;
});

after(async () => {
  if (figures.length) console.log(`reconnections (cut to signed in again): ${figures.join(', ')}`);
  await Promise.allSettled([ada?.close(), bob?.close()]);
  if (server) server.stop();
  if (xvfb) xvfb.stop();
});

async function invoke(app, command, args) {
  const r = await app.cdp.eval(`T.core.invoke(${JSON.stringify(command)}, ${JSON.stringify(args)})
    .then((v) => ({ ok: v }), (e) => ({ err: String(e) }))`);
  assert.ok(!('err' in r), `${command} failed: ${r.err}`);
  return r.ok;
}

// ---- a person's hands ----

async function key(app, k) {
  const named = {
    Enter: { key: 'Enter', code: 'Enter', windowsVirtualKeyCode: 13, nativeVirtualKeyCode: 13, text: '\r' },
  }[k];
  const ev = named || { key: k, text: k, unmodifiedText: k };
  await app.cdp.send('Input.dispatchKeyEvent', { type: 'keyDown', ...ev });
  await app.cdp.send('Input.dispatchKeyEvent', { type: 'keyUp', ...ev, text: undefined, unmodifiedText: undefined });
}

async function type(app, text) {
  for (const ch of text) await key(app, ch);
}

// Clicks the centre of the first element matched by `find` (JS source of a
// function that returns an element or null), once it is there.
async function click(app, find, what) {
  const box = `(() => {
    const el = (${find})();
    if (!el) return null;
    el.scrollIntoView({ block: 'nearest' });
    const r = el.getBoundingClientRect();
    return r.width > 0 && r.height > 0 ? { x: r.left + r.width / 2, y: r.top + r.height / 2 } : null;
  })()`;
  assert.ok(await waitFor(app.cdp, `!!${box}`, 15000), `nothing to click: ${what}`);
  const { x, y } = await app.cdp.eval(box);
  await app.cdp.send('Input.dispatchMouseEvent', { type: 'mouseMoved', x, y });
  await app.cdp.send('Input.dispatchMouseEvent', { type: 'mousePressed', x, y, button: 'left', clickCount: 1 });
  await app.cdp.send('Input.dispatchMouseEvent', { type: 'mouseReleased', x, y, button: 'left', clickCount: 1 });
}

const byText = (selector, text) => `() => [...document.querySelectorAll(${JSON.stringify(selector)})]
  .find((e) => e.textContent.trim() === ${JSON.stringify(text)}) || null`;

// ---- what a person sees ----

// The chat's rows: sent messages, rows still on their way, rows not sent.
const rows = (app) => app.cdp.eval(`(() => {
  const texts = (sel) => [...document.querySelectorAll(sel)].map((e) => e.querySelector('.msg-content')?.textContent ?? '');
  return {
    sent: texts('.msg-list .msg:not(.pending):not(.send-failed)'),
    pending: texts('.msg-list .msg.pending'),
    failed: texts('.msg-list .msg.send-failed'),
  };
})()`);

const composer = (app) => app.cdp.eval(`(() => {
  const ta = document.querySelector('.composer-input');
  return ta ? { value: ta.value, focused: document.activeElement === ta, caret: ta.selectionStart } : null;
})()`);

async function until(app, predicate, ms, what) {
  if (await waitFor(app.cdp, predicate, ms)) return;
  assert.fail(`${what}: ${JSON.stringify(await rows(app))} ${await app.cdp.eval('document.body.innerText.slice(0, 400)')}`);
}

const shows = (sent, { pending = [], failed = [] } = {}) => `(() => {
  const texts = (sel) => JSON.stringify([...document.querySelectorAll(sel)].map((e) => e.querySelector('.msg-content')?.textContent ?? ''));
  return texts('.msg-list .msg:not(.pending):not(.send-failed)') === ${JSON.stringify(JSON.stringify(sent))}
    && texts('.msg-list .msg.pending') === ${JSON.stringify(JSON.stringify(pending))}
    && texts('.msg-list .msg.send-failed') === ${JSON.stringify(JSON.stringify(failed))};
})()`;

async function screenshot(app, name) {
  const { data } = await app.cdp.send('Page.captureScreenshot', { format: 'png' });
  mkdirSync(shots, { recursive: true });
  writeFileSync(path.join(shots, `${name}.png`), Buffer.from(data, 'base64'));
}

// Ada's connection is cut by the server: waits for the new sign-in and
// notes how long the page took to come back.
async function reconnected(since) {
  const back = async () => (await control('sent', { target: 'ada', t: 'auth_ok' })).filter((f) => f.at > since);
  for (let i = 0; i < 300 && !(await back()).length; i++) await sleep(100);
  const again = await back();
  assert.ok(again.length, 'Ada never signed in again');
  const cut = (await control('closes', {})).filter((c) => c.user === 'ada' && c.at >= since);
  assert.ok(cut.length, 'Ada\'s connection was not cut');
  figures.push(`${((again[0].at - cut[0].at) / 1000).toFixed(2)} s`);
  await until(ada, `!!document.querySelector('.layout .composer-input') && !document.querySelector('#conn-banner:not(.hidden)')`,
    20000, 'the chat after the reconnection');
}

test('two people chat while the server holds, cuts before and after storing, and cuts during typing', async () => {
  // Setting up: two accounts, each program resumed into its signed-in
  // frame, and a conversation between them opened from Ada's side.
  for (const [app, name] of [[ada, 'ada'], [bob, 'bob']]) {
    const reply = await invoke(app, 'signup', { url: server.url, username: name, displayName: name,
      password: `${name} battery staple horse`, email: null });
    assert.equal(reply.t, 'auth_ok');
    app.me = reply.me;
    await app.cdp.send('Emulation.setDeviceMetricsOverride', { width: 1280, height: 800, deviceScaleFactor: 1, mobile: false });
    await app.cdp.send('Page.reload');
  }
  for (const app of [ada, bob]) await until(app, `!!document.querySelector('.layout')`, 40000, 'the signed-in frame');
  assert.equal(await invoke(ada, 'send', { msg: { t: 'open_dm', user_ids: [bob.me.id] } }), null);
  await click(ada, byText('.dm-row .dm-name', 'bob'), 'Ada\'s conversation with Bob');
  await click(bob, byText('.dm-row .dm-name', 'ada'), 'Bob\'s conversation with Ada');
  dm = await ada.cdp.eval(`import(new URL('js/state.js', document.baseURI).href).then((m) => m.S.route.channelId)`);
  for (const app of [ada, bob]) await until(app, `!!document.querySelector('.chan-start')`, 15000, 'the empty conversation');
  await click(ada, `() => document.querySelector('.composer-input')`, 'Ada\'s composer');

  const expected = [];
  const stored = async () => (await control('messages', { channel_id: dm })).length;

  // 1. The server stores the message and gives Bob his copy at once, but
  // holds Ada's for 20 s: her row fails at 15 s, and the late copy then
  // settles it.
  await control('fault-send', { t: 'message', action: { holdMs: 20000 }, own: true, user: 'ada' });
  await type(ada, 'm001 held back');
  await key(ada, 'Enter');
  expected.push('m001 held back');
  await until(bob, shows(expected), 15000, 'Bob gets the held message at once');
  await until(ada, shows([], { failed: ['m001 held back'] }), 20000, 'Ada\'s row fails at 15 s');
  await screenshot(ada, 'not-sent-before-the-late-copy');
  await until(ada, shows(expected), 15000, 'the late copy settles Ada\'s row');

  // 2. The server stores the message and delivers it to Bob, then cuts
  // Ada's connection instead of sending her copy: the history after the
  // reconnection settles her row.
  await control('fault-send', { t: 'message', action: { cut: true }, own: true, user: 'ada' });
  let since = Date.now();
  await type(ada, 'm002 stored, then cut');
  await key(ada, 'Enter');
  expected.push('m002 stored, then cut');
  await reconnected(since);
  await until(ada, shows(expected), 15000, 'Ada sees the stored message once, as sent');
  await until(bob, shows(expected), 15000, 'Bob gets the message stored before the cut');

  // 3. The server cuts Ada's connection on the send itself, before storing
  // anything: "Not sent.", and "Edit and retry" delivers it exactly once.
  await control('fault-request', { kind: 'send_message', action: { cut: true }, user: 'ada' });
  since = Date.now();
  const before3 = await stored();
  await type(ada, 'm003 cut before storing');
  await key(ada, 'Enter');
  await reconnected(since);
  await until(ada, shows(expected, { failed: ['m003 cut before storing'] }), 20000, 'Ada\'s lost message shows "Not sent."');
  assert.equal(await stored(), before3, 'the server never stored it');
  assert.match(await ada.cdp.eval(`document.querySelector('.msg.send-failed .send-failed-note').textContent`), /^Not sent\. /);
  await screenshot(ada, 'not-sent-after-a-cut');
  await click(ada, byText('.msg.send-failed .send-link', 'Edit and retry'), '"Edit and retry"');
  assert.deepEqual(await composer(ada), { value: 'm003 cut before storing', focused: true, caret: 23 });
  await key(ada, 'Enter');
  expected.push('m003 cut before storing');
  await until(ada, shows(expected), 15000, 'the retried message, once');
  await until(bob, shows(expected), 15000, 'Bob gets the retried message once');

  // 4. Typing through a cut: the connection drops after the first words,
  // the keys go on through the banner, the resume and the redrawn chat,
  // and the composer ends with every character and the focus.
  const words = 'm004 typed through a cut, every key kept';
  await ada.cdp.eval(`window.__composer = document.querySelector('.composer-input'), true`);
  await type(ada, words.slice(0, 5));
  since = Date.now();
  await control('cut', { target: 'ada' });
  let typed = 5;
  const remounted = `document.querySelector('.composer-input') !== window.__composer`;
  // type on, a key at a time, until the chat has been mounted afresh;
  // the text runs out a few keys later or, if the reconnection is slow,
  // starts over with the filler
  let filler = '';
  while (!(await ada.cdp.eval(remounted))) {
    const ch = typed < words.length - 4 ? words[typed++] : '.';
    if (ch === '.') filler += ch;
    await key(ada, ch);
  }
  const rest = words.slice(typed);
  await type(ada, rest);
  const want = words.slice(0, typed) + filler + rest;
  await reconnected(since);
  assert.deepEqual(await composer(ada), { value: want, focused: true, caret: want.length }, 'every key in the composer, with the focus');
  await key(ada, 'Enter');
  expected.push(want);
  await until(ada, shows(expected), 15000, 'Ada\'s typed-through message, once');
  await until(bob, shows(expected), 15000, 'Bob\'s rows: every message once, in order');

  assert.equal(await stored(), expected.length, 'the server stored each message once');
  await sleep(300); // the newest row's arrival animation
  await screenshot(ada, 'ada-at-the-end');
  await screenshot(bob, 'bob-at-the-end');
  for (const app of [ada, bob]) assert.deepEqual(app.problems, [], `console errors: ${JSON.stringify(app.problems).slice(0, 2000)}`);
});
