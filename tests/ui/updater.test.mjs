// The update card: when checks run, the card, the installation with its
// progress and a failed installation.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, ok, fail, never, text } from './harness.mjs';
import { NOT_SAVED, SAVED, richReply } from './fixtures.mjs';

const env = useBrowser(before, after);
const UPDATE = { version: '1.4.0', current: '1.3.2', notes: null, date: null };

test('checks: 8 s after load (also on the sign-in screen), then every 6 h until an update is found', async () => {
  const b = await env.open({ answers: { get_session: ok(NOT_SAVED), check_update: [ok(null), fail('offline'), ok(UPDATE)] } });
  const p = b.page;
  await p.waitForSelector('.auth-form');
  await p.clock.runFor(7999);
  assert.equal(b.callsOf('check_update').length, 0);
  await p.clock.runFor(1);
  assert.equal(b.callsOf('check_update').length, 1);
  await p.clock.runFor(21600000);
  assert.equal(b.callsOf('check_update').length, 2);
  assert.equal(await p.locator('.toast').count(), 0, 'automatic failures are silent');
  await p.clock.runFor(21600000);
  assert.equal(b.callsOf('check_update').length, 3);
  await p.waitForSelector('.upd-card');
  assert.equal(await text(p, '.upd-sub'), 'Calvaren 1.4.0 is ready to install.');
  await p.clock.runFor(3 * 21600000);
  assert.equal(b.callsOf('check_update').length, 3, 'no automatic check once found');
  // "Later" removes the card and keeps the update found
  await p.click('.upd-x');
  assert.equal(await p.locator('.upd-card').count(), 0);
  await p.clock.runFor(21600000);
  assert.equal(b.callsOf('check_update').length, 3);
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('a build without update checks asks nothing and offers no check; the version is the program\'s', async () => {
  const b = await env.open({ app: { version: '3.1.4', updates: false }, answers: { get_session: ok(SAVED), resume: ok(richReply()) } });
  const p = b.page;
  await p.waitForSelector('.layout');
  await p.clock.runFor(3 * 21600000);
  assert.equal(b.callsOf('check_update').length, 0);
  await p.evaluate(async () => { const { App } = await import('/js/state.js'); await App.checkForUpdates({ manual: true }); });
  assert.equal(b.callsOf('check_update').length, 0);
  assert.equal(await p.locator('.toast').count(), 0);
  await p.click('.up-btn.gear');
  await p.waitForSelector('.settings .sn-ver');
  assert.equal(await text(p, '.sn-ver'), 'Calvaren 3.1.4End-to-end encryptedWhat’s new');
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('manual checks tell the outcome; a manual check while a card shows rebuilds or keeps it', async () => {
  const b = await env.open({ answers: { get_session: ok(NOT_SAVED), check_update: [ok(null), fail('x'), ok(UPDATE), ok(null)] } });
  const p = b.page;
  await p.waitForSelector('.auth-form');
  const manual = () => p.evaluate(async () => { const { App } = await import('/js/state.js'); await App.checkForUpdates({ manual: true }); });
  await manual();
  assert.equal(await text(p, '.toast'), 'You’re on the latest version of Calvaren.');
  assert.match(await p.getAttribute('.toast', 'class'), /\bsuccess\b/);
  await manual();
  assert.equal(await text(p, '.toast.error'), 'Couldn’t check for updates. Check your connection and try again.');
  await manual();
  await p.waitForSelector('.upd-card');
  await manual();
  assert.equal(await p.locator('.upd-card').count(), 1);
  // the second "latest version" counts on the first's popup
  assert.deepEqual(await p.locator('.toast.success').allTextContents(), ['You’re on the latest version of Calvaren. (×2)']);
  await b.close();
});

test('installing follows the download and the installer; a failure offers a fresh check', async () => {
  const b = await env.open({ answers: { get_session: ok(NOT_SAVED), check_update: ok(UPDATE), install_update: never() } });
  const p = b.page;
  await p.waitForSelector('.auth-form');
  await p.clock.runFor(8000);
  await p.waitForSelector('.upd-card');
  await p.click('.upd-card .btn.primary');
  await p.waitForFunction(() => window.__fakeBridge.listening('update') > 0);
  assert.equal(await text(p, '.upd-card .btn.primary'), 'Updating…');
  assert.equal(await p.locator('.upd-card .btn.primary').isDisabled(), true);
  assert.match(await p.getAttribute('.upd-bar', 'class'), /\bon\b/);
  assert.equal(b.callsOf('install_update').length, 1);

  await b.emit('update', { got: 1000, total: null });
  assert.equal(await text(p, '.upd-sub'), 'Calvaren 1.4.0 is ready to install.');
  await b.emit('update', { got: 5242880, total: 20971520 });
  assert.equal(await text(p, '.upd-sub'), 'Downloading… 5.0 of 20.0 MB');
  assert.equal(await p.evaluate(() => document.querySelector('.upd-bar i').style.width), '25%');
  await b.emit('update', { got: 1048576, total: 3145728 });
  assert.equal(await text(p, '.upd-sub'), 'Downloading… 1.0 of 3.0 MB');
  assert.equal(await p.evaluate(() => document.querySelector('.upd-bar i').style.width), '33.3%');
  // while installing: no dismissing, no second installation, no check
  await p.click('.upd-x');
  await p.click('.upd-card .btn.primary', { force: true });
  await p.evaluate(async () => { const { App } = await import('/js/state.js'); await App.checkForUpdates({ manual: true }); });
  assert.equal(await p.locator('.upd-card').count(), 1);
  assert.equal(b.callsOf('install_update').length, 1);
  assert.equal(b.callsOf('check_update').length, 1);
  await b.emit('update', { installing: true });
  assert.equal(await text(p, '.upd-sub'), 'Installing… Calvaren will restart by itself.');
  assert.equal(await p.evaluate(() => document.querySelector('.upd-bar i').style.width), '100%');
  await b.close();

  const c = await env.open({ answers: { get_session: ok(NOT_SAVED), check_update: ok(UPDATE), install_update: fail('signature mismatch') } });
  const q = c.page;
  await q.waitForSelector('.auth-form');
  await q.clock.runFor(8000);
  await q.waitForSelector('.upd-card');
  await q.click('.upd-card .btn.primary');
  await q.waitForSelector('.upd-card .btn.primary:text("Try again")');
  assert.equal(await text(q, '.upd-sub'), 'The update didn’t install. Your current version still works.');
  assert.doesNotMatch(await q.getAttribute('.upd-bar', 'class'), /\bon\b/);
  assert.equal(await q.evaluate(() => window.__fakeBridge.listening('update')), 0);
  // automatic checks resume (nothing found any more), and "Try again" is a manual check
  c.answers.check_update = ok(null);
  await q.clock.runFor(21600000);
  assert.equal(c.callsOf('check_update').length, 2);
  await q.click('.upd-card .btn.primary');
  await q.waitForSelector('.toast.success');
  assert.equal(c.callsOf('install_update').length, 1);
  await q.click('.upd-link');
  assert.equal(c.callsOf('open_url').at(-1).args.url.endsWith('/changelog/'), true);
  await c.close();
});
