// The page end to end: the real program under Xvfb, driven through its own
// forms over the DevTools protocol against the loopback protocol server.
// Sign-up, sign-in, the loading screen of a resumed session, a suspension
// notice and the accent colour, with a screenshot of each frame.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import {
  buildDir, sleep, startProgram, waitFor, serverControl, unexpectedLogErrors, useXvfbAndServer,
} from './harness.mjs';

const shots = path.join(buildDir, 'screenshots/e2e-ui');
const PASSWORD = 'correct horse battery';

const homes = [];
let app;

const control = (op, body) => serverControl(server, op, body);


function newHome() {
  const dir = mkdtempSync(path.join(tmpdir(), 'tolvane-e2e-ui-'));
  homes.push(dir);
  return dir;
}

// The page's console errors and uncaught exceptions, also those the engine
// logs itself (failed loads, refused scripts).
function collectProblems(a) {
  a.logged = [];
  a.cdp.on((msg) => {
    if (msg.method === 'Log.entryAdded' && msg.params.entry.level === 'error') a.logged.push(msg.params.entry);
  });
}

async function launch(dataHome) {
  const a = await startProgram({ display: xvfb.display, env: { XDG_DATA_HOME: dataHome } });
  collectProblems(a);
  await a.cdp.send('Log.enable');
  await a.cdp.send('Emulation.setDeviceMetricsOverride', { width: 1280, height: 800, deviceScaleFactor: 1, mobile: false });
  return a;
}

function assertClean(a) {
  assert.deepEqual(a.problems, [], `the page reported errors: ${JSON.stringify(a.problems).slice(0, 2000)}`);
  const logged = unexpectedLogErrors(a.logged);
  assert.deepEqual(logged, [], `the engine logged errors: ${JSON.stringify(logged).slice(0, 2000)}`);
}

async function screenshot(a, name) {
  const { data } = await a.cdp.send('Page.captureScreenshot', { format: 'png' });
  const png = Buffer.from(data, 'base64');
  mkdirSync(shots, { recursive: true });
  writeFileSync(path.join(shots, `${name}.png`), png);
  // The PNG header carries the picture's size.
  assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [1280, 800], `${name}.png size`);
}

async function close(a) {
  if (a) await a.close();
  if (app === a) app = null;
}

// Sets an input's value the way typing does, so its own listeners run.
const fill = (selector, value) => `(() => {
  const el = document.querySelector(${JSON.stringify(selector)});
  if (!el) throw new Error('no element ' + ${JSON.stringify(selector)});
  el.focus();
  el.value = ${JSON.stringify(value)};
  el.dispatchEvent(new Event('input', { bubbles: true }));
  return true;
})()`;

const heading = `(document.querySelector('.auth-form h1') || {}).textContent`;

// The developer address switch on the sign-in screens: its key chord opens
// a modal whose input takes the address, saved with Enter.
async function setServerAddress(a) {
  await a.cdp.eval(`document.dispatchEvent(new KeyboardEvent('keydown',
    { key: 'S', code: 'KeyS', ctrlKey: true, shiftKey: true, altKey: true, bubbles: true })), true`);
  assert.ok(await waitFor(a.cdp, `!!document.querySelector('#layer input')`, 5000), 'the server address modal never opened');
  await a.cdp.eval(fill('#layer input', server.url));
  await a.cdp.eval(`document.querySelector('#layer input').dispatchEvent(new KeyboardEvent('keydown',
    { key: 'Enter', code: 'Enter', bubbles: true, cancelable: true })), true`);
  const host = new URL(server.url).host;
  assert.ok(await waitFor(a.cdp, `(document.querySelector('.srv-dev') || {}).textContent === ${JSON.stringify(`DEV · ${host}`)}`, 5000),
    `the address tag never showed ${host}`);
  assert.ok(await waitFor(a.cdp, `!document.querySelector('#layer input')`, 5000), 'the modal stayed open');
}

const rgb = (hex) => {
  const n = parseInt(hex.slice(1), 16);
  return `rgb(${(n >> 16) & 255}, ${(n >> 8) & 255}, ${n & 255})`;
};

const { xvfb, server } = useXvfbAndServer();

after(async () => {
  for (const dir of homes) rmSync(dir, { recursive: true, force: true });
});

test('sign-up and sign-in through the page\'s forms, the loading and suspension screens, and the accent', async () => {
  // A fresh profile starts on the sign-in form; the sign-up form creates
  // the account and signs straight in.
  app = await launch(newHome());
  assert.ok(await waitFor(app.cdp, `${heading} === 'Log in'`, 20000),
    `no sign-in form: ${await app.cdp.eval('document.body.innerText.slice(0, 300)')}`);
  await sleep(500); // entrance transitions
  await screenshot(app, 'sign-in');
  await setServerAddress(app);

  await app.cdp.eval(`document.querySelector('.auth-sub a').click(), true`);
  // This server asks for no e-mail step, so the form drops its e-mail field.
  assert.ok(await waitFor(app.cdp, `${heading} === 'Create your account'
    && document.querySelector('.auth-form button[type=submit]').textContent === 'Create account'`, 15000),
  `no sign-up form: ${await app.cdp.eval('document.body.innerText.slice(0, 300)')}`);
  assert.equal(await app.cdp.eval(`document.querySelectorAll('.auth-form input[type=email]').length`), 0);
  const inputs = `.auth-form .af-row input`;
  await app.cdp.eval(`(() => {
    const [display, user] = document.querySelectorAll(${JSON.stringify(inputs)});
    display.value = 'Ada Lovelace'; display.dispatchEvent(new Event('input', { bubbles: true }));
    user.value = 'Ada.L'; user.dispatchEvent(new Event('input', { bubbles: true }));
    for (const pw of document.querySelectorAll('.auth-form .af-pw input')) {
      pw.value = ${JSON.stringify(PASSWORD)}; pw.dispatchEvent(new Event('input', { bubbles: true }));
    }
    document.getElementById('ack').click();
    return true;
  })()`);
  // The user name field keeps only what a user name may hold.
  assert.equal(await app.cdp.eval(`document.querySelectorAll(${JSON.stringify(inputs)})[1].value`), 'ada.l');
  await sleep(300);
  await screenshot(app, 'sign-up');
  await app.cdp.eval(`document.querySelector('.auth-form button[type=submit]').click(), true`);
  assert.ok(await waitFor(app.cdp, `!!document.querySelector('.layout')`, 40000),
    `sign-up never reached the signed-in frame: ${await app.cdp.eval('document.body.innerText.slice(0, 300)')}`);
  assert.equal((await control('user', { username: 'ada.l' })).username, 'ada.l');
  assertClean(app);
  await close(app);

  // A second fresh profile signs in with the new account through the
  // sign-in form; before that, the accent follows the preference.
  const home = newHome();
  app = await launch(home);
  assert.ok(await waitFor(app.cdp, `${heading} === 'Log in'`, 20000), 'no sign-in form in the second profile');
  const logoColour = `getComputedStyle(document.querySelector('.as-logo')).backgroundColor`;
  const buttonColour = `getComputedStyle(document.querySelector('.auth-form .btn.primary')).backgroundColor`;
  const state = `import(new URL('js/state.js', document.baseURI).href)`;
  // The button eases its colour, so a change is read once it settles.
  const settles = async (expression, want) => {
    if (!(await waitFor(app.cdp, `${expression} === ${JSON.stringify(want)}`, 3000))) {
      assert.equal(await app.cdp.eval(expression), want, expression);
    }
  };
  const accents = await app.cdp.eval(`${state}.then((m) => m.ACCENTS)`);
  const accent = (key) => accents.find((a) => a.key === key).color;
  assert.equal(await app.cdp.eval(`${state}.then((m) => m.prefs.accent)`), 'nightshade');
  await settles(logoColour, rgb(accent('nightshade')));
  await settles(buttonColour, rgb(accent('nightshade')));
  await app.cdp.eval(`${state}.then((m) => { m.prefs.accent = 'teal'; m.savePrefs(); m.App.applyAppearance(); return true; })`);
  await settles(logoColour, rgb(accent('teal')));
  await settles(buttonColour, rgb(accent('teal')));
  assert.notEqual(rgb(accent('teal')), rgb(accent('nightshade')));
  // The stored preference holds across a reload.
  await app.cdp.send('Page.reload');
  assert.ok(await waitFor(app.cdp, `typeof T === 'object' && ${heading} === 'Log in'`, 20000), 'no sign-in form after the reload');
  await settles(logoColour, rgb(accent('teal')));
  await app.cdp.eval(`${state}.then((m) => { m.prefs.accent = 'nightshade'; m.savePrefs(); m.App.applyAppearance(); return true; })`);
  await settles(logoColour, rgb(accent('nightshade')));

  await setServerAddress(app);
  await app.cdp.eval(fill('.auth-form input.input:not([type=password])', 'ada.l'));
  await app.cdp.eval(fill('.auth-form .af-pw input', PASSWORD));
  await app.cdp.eval(`document.querySelector('.auth-form button[type=submit]').click(), true`);
  assert.ok(await waitFor(app.cdp, `!!document.querySelector('.layout')`, 40000),
    `sign-in never reached the signed-in frame: ${await app.cdp.eval('document.body.innerText.slice(0, 300)')}`);
  await sleep(1000); // the frame's entrance animation
  await screenshot(app, 'signed-in');
  assert.equal(await app.cdp.eval(`getComputedStyle(document.documentElement).getPropertyValue('--brand').trim()`),
    accent('nightshade'));
  assertClean(app);
  await close(app);

  // The same profile again resumes the session: the loading screen shows
  // while the server holds back its answer.
  await control('fault-send', { t: 'auth_ok', action: { delayMs: 4000 }, times: 1 });
  app = await launch(home);
  assert.ok(await waitFor(app.cdp, `!!document.querySelector('.loading .ld-status')`, 20000),
    `no loading screen: ${await app.cdp.eval('document.body.innerText.slice(0, 300)')}`);
  assert.match(await app.cdp.eval(`document.querySelector('.ld-status').textContent`), /^Connecting to 127\.0\.0\.1:\d+…$/);
  await sleep(400);
  await screenshot(app, 'loading');
  assert.ok(await waitFor(app.cdp, `!!document.querySelector('.layout')`, 30000), 'the resumed session never showed the frame');

  // A suspension arriving during the session replaces the frame with the notice.
  await control('suspend', { username: 'ada.l', until: '9223372036854775807', reason: 'Spam', notify: true });
  assert.ok(await waitFor(app.cdp, `!!document.querySelector('.suspended .sus-card')`, 15000),
    `no suspension notice: ${await app.cdp.eval('document.body.innerText.slice(0, 300)')}`);
  await sleep(800);
  await screenshot(app, 'suspended');
  assert.ok(!(await app.cdp.eval(`!!document.querySelector('.layout')`)));
  await control('unsuspend', { username: 'ada.l' });
  assertClean(app);
  await close(app);
});
