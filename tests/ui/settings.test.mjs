// The Settings screen: opening, navigation and closing, the preferences of
// its pages, the e-mail change, logging out, and the profile editor with its
// picture uploads.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, ok, text, shot } from './harness.mjs';
import { SAVED, richReply, authReply, ME, signedIn } from './fixtures.mjs';

const env = useBrowser(before, after);

const app = (answers = {}, reply = richReply()) =>
  signedIn(env, { reply, answers: { logout: ok(null), ...answers }, modules: { St: 'state.js', Pr: 'profile.js' } });

const sends = (b, t) => b.callsOf('send').map((c) => c.args.msg).filter((m) => m.t === t);
const storedPrefs = (p) => p.evaluate(() => JSON.parse(localStorage.getItem('tolvane.prefs') || '{}'));
const page = (p) => p.evaluate(() => document.querySelector('.set-content').dataset.page);
const settle = (p) => p.clock.runFor(250);

async function openAt(p, id) {
  await p.evaluate((pg) => St.App.openSettings(pg), id);
  await p.waitForSelector('.settings');
}

test('settings screen: opening, navigation, switching, staff entry, footer and closing', async () => {
  const b = await app({ open_url: ok(null) });
  const p = b.page;
  await p.click('.up-btn.gear');
  await p.waitForSelector('.settings .set-nav');
  const nav = await p.$$eval('.set-nav > *', (els) => els.map((e) => [e.className, e.textContent]));
  assert.deepEqual(nav.map((n) => n[1]).slice(0, 10), [
    'You', 'Account', 'Profile', 'Privacy & security', 'Calvaren Plus', '', 'App', 'Voice & video', 'Notifications', 'Appearance',
  ]);
  assert.deepEqual(nav.slice(10).map((n) => n[0]), ['sn-item', 'sn-sep', 'sn-item danger', 'sn-sep', 'sn-ver']);
  assert.equal(nav[14][1], 'Calvaren 0.2.2End-to-end encryptedWhat’s newCheck for updates');
  assert.equal(await text(p, '.sn-item.active'), 'Account');
  assert.equal(await text(p, '.set-content h2'), 'Account');
  assert.ok(await p.locator('.save-bar.hidden').count());
  assert.equal(await text(p, '.set-close'), 'Esc');

  // every page from the navigation, each with its builder's content
  const expect = {
    account: 'Account', profiles: 'Profile', privacy: 'Privacy & security', plus: 'Calvaren Plus',
    notifications: 'Notifications', appearance: 'Appearance',
  };
  for (const id of ['profiles', 'privacy', 'plus', 'voice', 'notifications', 'appearance', 'developer', 'account']) {
    await p.click(`.sn-item[data-page="${id}"]`);
    assert.equal(await page(p), id);
    assert.equal(await p.locator('.sn-item.active').getAttribute('data-page'), id);
    if (expect[id]) assert.equal(await text(p, '.set-content h2'), expect[id]);
  }
  await p.click('.sn-item[data-page="voice"]');
  assert.equal(await p.locator('.set-content .voice-settings').count(), 1);
  // openSettings while open switches page, keeping the one screen
  await p.evaluate(() => St.App.openSettings('plus'));
  assert.equal(await page(p), 'plus');
  assert.equal(await p.locator('.settings').count(), 1);

  // footer links
  await p.evaluate(() => {
    window.upd = [];
    St.App.checkForUpdates = (o) => window.upd.push(['check', o]);
    St.App.openChangelog = () => window.upd.push(['log']);
  });
  await p.click('.sn-ver-links button:has-text("Check for updates")');
  await p.click('.sn-ver-links button:has-text("What’s new")');
  assert.deepEqual(await p.evaluate(() => window.upd), [['check', { manual: true }], ['log']]);

  // Escape closes a dialog first, then the screen
  await p.click('.sn-item[data-page="account"]');
  await p.click('button:has-text("View safety number")');
  await p.waitForSelector('.modal.verify');
  await p.keyboard.press('Escape');
  await settle(p);
  assert.equal(await p.locator('.modal-back').count(), 0);
  assert.equal(await p.locator('.settings').count(), 1);
  await p.keyboard.press('Escape');
  await settle(p);
  assert.equal(await p.locator('.settings').count(), 0);
  assert.equal(await p.evaluate(() => St.S.settingsEls), null);

  // Ctrl+, opens on the first page; the close button closes
  await p.keyboard.press('Control+Comma');
  await p.waitForSelector('.settings');
  assert.equal(await page(p), 'account');
  await p.click('.set-close');
  await settle(p);
  assert.equal(await p.locator('.settings').count(), 0);

  // a staff team member sees the dashboard entry
  await b.srv({ t: 'user_updated', user: { ...ME, badges: ['moderator'] } });
  await openAt(p, 'account');
  const staff = p.locator('.sn-item:has(.sn-label)');
  assert.equal(await staff.textContent(), 'Staff dashboard');
  assert.equal(await staff.getAttribute('data-tip'), 'Opens the staff dashboard on the web');
  assert.ok((await p.$$eval('.sn-head', (els) => els.map((e) => e.textContent))).includes('Staff'));
  await staff.click();
  assert.equal(b.callsOf('open_url').length, 1);
  await shot(p, 'settings-account');
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('preferences: sounds, media filter, accent, layout and text size are stored and applied', async () => {
  const b = await app({}, richReply());
  const p = b.page;
  await p.evaluate(() => { window.parts = []; const orig = St.App.updateChat; St.App.updateChat = (x) => { window.parts.push(x); if (orig) orig(x); }; });

  // notifications: three switches, each stored at once
  await openAt(p, 'notifications');
  const rows = await p.$$eval('.toggle-row', (els) => els.map((e) => [e.querySelector('.tr-l').textContent, e.querySelector('.tr-d').textContent, e.querySelector('input').checked]));
  assert.deepEqual(rows, [
    ['Message sounds', 'Play a sound for direct messages and mentions.', true],
    ['Voice sounds', 'Join, leave, mute and disconnect sounds.', true],
    ['Incoming call ringtone', 'Ring when someone calls you in a DM.', true],
  ]);
  await shot(p, 'settings-notifications');
  for (const key of ['soundMessage', 'soundVoice', 'soundCall']) {
    await p.click(`.toggle-row[data-pref="${key}"] .switch`);
    assert.equal((await storedPrefs(p))[key], false, key);
    assert.equal(await p.evaluate((k) => St.prefs[k], key), false);
  }
  await p.click('.toggle-row[data-pref="soundVoice"] .tr-l');
  assert.deepEqual(await p.evaluate(() => [St.prefs.soundMessage, St.prefs.soundVoice, St.prefs.soundCall]), [false, true, false]);
  await p.click('.sn-item[data-page="account"]');
  await p.click('.sn-item[data-page="notifications"]');
  assert.deepEqual(await p.$$eval('.toggle-row input', (els) => els.map((e) => e.checked)), [false, true, false]);

  // privacy: the media filter
  await p.click('.sn-item[data-page="privacy"]');
  assert.deepEqual(await p.$$eval('.radio-row', (els) => els.map((e) => [e.dataset.value, e.classList.contains('sel')])),
    [['strict', false], ['balanced', true], ['off', false]]);
  assert.equal(await text(p, '.set-content p.set-desc:last-child'), 'No problems. Everyone’s keys match what you first saw.');
  await p.click('.radio-row[data-value="strict"]');
  assert.equal((await storedPrefs(p)).mediaFilter, 'strict');
  assert.ok(await p.locator('.radio-row.sel[data-value="strict"]').count());
  assert.deepEqual(await p.evaluate(() => window.parts), ['messages']);
  // changed keys, in the order they came
  await b.srv({ t: 'security_alert', user_id: 3, username: 'carol', trust: 'invalid' });
  await b.srv({ t: 'security_alert', user_id: 2, username: 'bob', trust: 'changed' });
  await p.evaluate(() => St.App.openSettings('privacy'));
  assert.deepEqual(await p.$$eval('.sm-row', (els) => els.map((e) => e.querySelector('.sm-names').textContent)), ['CarolInvalid keys', 'BobKey changed']);
  await p.evaluate(() => { const m = document.querySelector('.set-main'); m.scrollTop = m.scrollHeight; });
  await shot(p, 'settings-privacy');

  // appearance: accent, layout and text size
  await p.click('.sn-item[data-page="appearance"]');
  assert.equal(await p.locator('.accent').count(), 8);
  assert.equal(await p.locator('.accent.sel').getAttribute('data-accent'), 'nightshade');
  assert.equal(await p.locator('.accent.sel i svg').count(), 1);
  assert.deepEqual(await p.$$eval('.appearance-sample .msg-content', (els) => els.map((e) => e.textContent)),
    ['Anyone up for a round later?', 'I’ll be on around 8 🎮', 'Bring snacks this time']);
  await p.click('.accent[data-accent="teal"]');
  assert.equal((await storedPrefs(p)).accent, 'teal');
  assert.equal(await p.evaluate(() => document.documentElement.style.getPropertyValue('--brand')), '#13a094');
  assert.equal(await p.locator('.accent.sel').getAttribute('data-accent'), 'teal');
  await p.click('.radio-row[data-value="compact"]');
  assert.equal((await storedPrefs(p)).compact, true);
  assert.equal(await p.evaluate(() => document.documentElement.classList.contains('compact')), true);
  assert.equal(await p.locator('.appearance-sample .msg.compact').count(), 3);
  const slider = p.locator('input.slider');
  assert.deepEqual([await slider.getAttribute('min'), await slider.getAttribute('max'), await slider.getAttribute('step')], ['12', '20', '1']);
  for (const v of [12, 20, 18]) {
    await slider.evaluate((el, x) => { el.value = String(x); el.dispatchEvent(new Event('input', { bubbles: true })); }, v);
    assert.equal(await text(p, '.slider-val'), v + 'px');
    assert.equal((await storedPrefs(p)).fontSize, v);
    assert.equal(await p.evaluate(() => document.documentElement.style.getPropertyValue('--chat-font')), v + 'px');
  }
  await shot(p, 'settings-appearance');
  await p.click('.radio-row[data-value="comfortable"]');
  assert.equal(await p.evaluate(() => document.documentElement.classList.contains('compact')), false);
  assert.equal((await storedPrefs(p)).compact, false);
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('an unknown stored accent shows Nightshade chosen', async () => {
  const b = await env.open({ answers: { get_session: ok(SAVED), resume: ok(richReply()) }, storage: { 'tolvane.prefs': JSON.stringify({ accent: 'bogus', theme2: true, mediaFilter: 'weird' }) } });
  const p = b.page;
  await p.waitForSelector('.layout');
  await p.evaluate(async () => { window.St = await import('/js/state.js'); });
  await openAt(p, 'appearance');
  assert.equal(await p.locator('.accent.sel').getAttribute('data-accent'), 'nightshade');
  await p.click('.sn-item[data-page="privacy"]');
  assert.equal(await p.locator('.radio-row.sel').getAttribute('data-value'), 'balanced');
  await b.close();
});

test('e-mail change: masking, validation, code step, server errors and the update', async () => {
  const b = await app();
  const p = b.page;
  assert.deepEqual(await p.evaluate(() => ['a@x.io', 'ab@x.io', 'alice@example.com', 'abcdefghijklmnopqrst@x.io'].map(Pr.maskEmail)),
    ['a•••@x.io', 'a•••@x.io', 'a••••@example.com', 'a••••••••@x.io']);
  await openAt(p, 'account');
  const emailRow = p.locator('.acf').nth(2);
  assert.equal(await emailRow.locator('.acf-v').textContent(), 'a••••@example.com Reveal');
  await emailRow.locator('.acf-reveal').click();
  assert.equal(await emailRow.locator('.acf-v').textContent(), 'alice@example.com Hide');
  await emailRow.locator('.acf-reveal').click();
  assert.equal(await emailRow.locator('.acf-v').textContent(), 'a••••@example.com Reveal');
  assert.deepEqual(await p.$$eval('.acf-l', (els) => els.map((e) => e.textContent)), ['Display name', 'Username', 'Email', 'Member since']);

  await emailRow.locator('button:has-text("Edit")').click();
  await p.waitForSelector('.modal input[type=email]');
  assert.equal(await text(p, '.modal .m-head h2'), 'Change your email');
  const btn = p.locator('.modal .m-foot .btn.primary');
  const err = p.locator('.modal .m-err');
  for (const bad of ['', 'foo@bar', 'a b@c.d', 'a@@b.c', 'x@y.']) {
    await p.fill('.modal input[type=email]', bad);
    await btn.click();
    assert.equal(await err.textContent(), 'Enter a valid email address.', bad);
  }
  assert.equal(sends(b, 'email_start').length, 0);
  await p.fill('.modal input[type=email]', '  new@example.org ');
  await p.press('.modal input[type=email]', 'Enter');
  assert.deepEqual(sends(b, 'email_start'), [{ t: 'email_start', email: 'new@example.org' }]);
  assert.deepEqual([await btn.textContent(), await btn.isDisabled(), await err.textContent()], ['Sending…', true, '']);
  // a server refusal goes into the dialog, not into a toast
  await b.srv({ t: 'error', message: 'That email is already in use', code: 12 });
  assert.deepEqual([await btn.textContent(), await btn.isDisabled(), await err.textContent()], ['Send code', false, 'That email is already in use']);
  assert.equal(await p.locator('.toast').count(), 0);
  await btn.click();
  // the code goes to the address the server names
  await b.srv({ t: 'email_code_sent', email: 'New@Example.org' });
  assert.equal(await text(p, '.modal .m-stack .m-text'), 'We sent a 6-digit code to New@Example.org. Enter it to confirm. It expires in 15 minutes.');
  assert.equal(await text(p, '.modal .m-stack .m-text b'), 'New@Example.org');
  assert.equal(await text(p, '.modal .m-hint'), 'Calvaren staff will never ask you for this code.');
  assert.deepEqual([await btn.textContent(), await btn.isDisabled()], ['Confirm', false]);
  assert.ok(await p.evaluate(() => document.activeElement.classList.contains('m-code')));
  await shot(p, 'settings-email-code');
  const code = p.locator('.modal input.m-code');
  await code.fill('12a3');
  assert.equal(await code.inputValue(), '123');
  await btn.click();
  assert.equal(await err.textContent(), 'Enter the 6-digit code.');
  assert.equal(sends(b, 'email_confirm').length, 0);
  // the sixth digit submits by itself
  await code.pressSequentially('x45-6');
  assert.equal(await code.inputValue(), '123456');
  assert.deepEqual(sends(b, 'email_confirm'), [{ t: 'email_confirm', email: 'New@Example.org', code: '123456' }]);
  assert.deepEqual([await btn.textContent(), await btn.isDisabled()], ['Checking…', true]);
  await b.srv({ t: 'error', message: 'Invalid or expired code', code: 0 });
  assert.deepEqual([await btn.textContent(), await err.textContent()], ['Confirm', 'Invalid or expired code']);
  // confirmed: the dialog closes, the page shows the new address
  await b.srv({ t: 'email_updated', email: 'new@example.org' });
  await settle(p);
  assert.equal(await p.locator('.modal-back').count(), 0);
  assert.equal(await text(p, '.toast.ok'), 'Email updated');
  assert.equal(await p.evaluate(() => St.S.pendingEmail), null);
  assert.equal(await p.locator('.acf').nth(2).locator('.acf-v').textContent(), 'n•••@example.org Reveal');
  // later server errors are toasts again
  await b.srv({ t: 'error', message: 'Something else', code: 3 });
  assert.equal(await p.locator('.toast.error').count(), 1);
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('adding a first e-mail address, and a dialog closed before the answer', async () => {
  const b = await app({}, richReply({ email: null }));
  const p = b.page;
  await openAt(p, 'account');
  const emailRow = p.locator('.acf').nth(2);
  assert.equal(await emailRow.locator('.acf-v').textContent(), 'You haven’t added an email yet.');
  assert.equal(await emailRow.locator('.acf-v').getAttribute('class'), 'acf-v muted');
  await emailRow.locator('button.btn.primary:has-text("Add email")').click();
  assert.equal(await text(p, '.modal .m-head h2'), 'Add an email');
  assert.equal(await text(p, '.modal .m-stack .m-text'), 'Add an email so we can reach you about your account. We’ll send a code to check it’s yours.');
  await p.fill('.modal input[type=email]', 'me@site.dev');
  await p.click('.modal .m-foot .btn.primary');
  await b.srv({ t: 'email_code_sent', email: 'me@site.dev' });
  await p.locator('.modal input.m-code').fill('000111');
  await b.srv({ t: 'email_updated', email: 'me@site.dev' });
  await settle(p);
  assert.equal(await text(p, '.toast.ok'), 'Email added');
  // a dialog closed by Cancel forgets its hooks; the answer then only reaches the dispatcher
  await emailRow.locator('button:has-text("Edit")').click();
  assert.ok(await p.evaluate(() => !!St.S.pendingEmail));
  await p.click('.modal .m-foot .btn.link');
  await settle(p);
  assert.equal(await p.evaluate(() => St.S.pendingEmail), null);
  await b.srv({ t: 'error', message: 'Late refusal', code: 0 });
  assert.equal(await text(p, '.toast.error'), 'Late refusal');
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('log out asks first, from the navigation and from the Account page', async () => {
  const b = await app();
  const p = b.page;
  await openAt(p, 'privacy');
  await p.click('.sn-item.danger');
  await p.waitForSelector('.modal');
  assert.equal(await text(p, '.modal .m-head h2'), 'Log out?');
  assert.equal(await text(p, '.modal .m-text'), 'You’ll need your password to log back in on this device.');
  assert.deepEqual(await p.$$eval('.modal .m-foot .btn', (els) => els.map((e) => [e.textContent, e.className])),
    [['Cancel', 'btn link'], ['Log out', 'btn danger']]);
  await p.click('.modal .m-foot .btn.link');
  await settle(p);
  assert.equal(b.callsOf('logout').length, 0);
  assert.equal(await p.locator('.settings').count(), 1);

  await p.click('.sn-item[data-page="account"]');
  await p.click('.set-content .btn.danger.outline');
  await p.click('.modal .m-foot .btn.danger');
  await p.waitForSelector('.auth');
  await settle(p);
  assert.equal(b.callsOf('logout').length, 1);
  assert.equal(await p.locator('.settings').count(), 0);
  assert.equal(await p.evaluate(() => St.S.settingsEls), null);
  assert.deepEqual(b.errors, []);
  await b.close();
});

// ---- profile editor ----

const draftState = (p) => p.evaluate(() => ({
  bar: !document.querySelector('.save-bar').classList.contains('hidden'),
  barText: document.querySelector('.save-bar').textContent,
  dn: document.querySelector('.pp-preview .pc-dn')?.textContent ?? null,
  cs: document.querySelector('.pp-preview .pc-cs')?.textContent ?? null,
  about: document.querySelector('.pp-preview .pc-about')?.textContent ?? null,
  counter: document.querySelector('.counter').textContent,
  sel: [...document.querySelectorAll('.swatches .sw.sel')].map((s) => s.dataset.color || s.getAttribute('aria-label')),
  banner: document.querySelector('.pp-preview .pc-banner').style.getPropertyValue('--banner'),
}));

async function editor(b) {
  await openAt(b.page, 'profiles');
  await b.page.clock.runFor(50);
}

test('profile editor: draft, live preview, dirty check, swatches, save and reset', async () => {
  const me = { ...ME, banner_color: '#ABC', about: undefined, custom_status: '' };
  const b = await app({}, richReply({ me }));
  const p = b.page;
  await editor(b);
  assert.equal(await text(p, '.set-content h2'), 'Profile');
  // a three-digit saved colour and a missing about are not changes
  let s = await draftState(p);
  assert.deepEqual([s.bar, s.dn, s.counter, s.banner], [false, 'Alice', '190', '#aabbcc']);
  assert.deepEqual(s.sel, ['Custom color']);
  assert.equal(await p.locator('.sw.custom-wrap.filled').count(), 1);
  assert.equal(await p.locator('.f-label:has-text("Banner image") .plus-badge').count(), 1);
  assert.equal(await text(p, '.pp-form p.set-desc.sm'), 'Add an image banner to your profile with Calvaren Plus.');

  // typing updates the preview on the next frame and shows the bar; restoring hides it
  await p.fill('input[data-field="display_name"]', 'Alice W');
  await p.fill('input[data-field="custom_status"]', 'Coding');
  await p.fill('textarea[data-field="about"]', '<b>hi</b>');
  await p.clock.runFor(50);
  s = await draftState(p);
  assert.deepEqual([s.bar, s.dn, s.cs, s.about, s.counter], [true, 'Alice W', 'Coding', '<b>hi</b>', '181']);
  assert.equal(s.barText, 'You have unsaved changesResetSave changes');
  await p.fill('input[data-field="display_name"]', 'Alice');
  await p.fill('input[data-field="custom_status"]', '');
  await p.fill('textarea[data-field="about"]', '');
  await p.clock.runFor(50);
  assert.equal((await draftState(p)).bar, false);
  await p.fill('textarea[data-field="about"]', 'x'.repeat(190));
  await p.clock.runFor(50);
  assert.equal((await draftState(p)).counter, '0');
  await p.fill('textarea[data-field="about"]', '');

  // swatches: default, a preset, a custom colour from the picker
  await p.click('.sw.default');
  await p.clock.runFor(50);
  s = await draftState(p);
  assert.deepEqual([s.sel, s.bar], [['Default color'], true]);
  assert.equal(s.banner, await p.evaluate(async () => (await import('/js/util.js')).avatarColor(1)));
  await p.click('.sw[data-color="#2fb3a3"]');
  await p.clock.runFor(50);
  s = await draftState(p);
  assert.deepEqual([s.sel, s.banner], [['#2fb3a3'], '#2fb3a3']);
  assert.equal(await p.locator('.sw.custom-wrap.filled').count(), 0);
  const swatchCount = await p.locator('.swatches .sw').count();
  assert.equal(swatchCount, 12);
  await p.click('.sw.custom-wrap');
  await p.waitForSelector('.cp-pop');
  await p.fill('.cp-pop .cp-hex', '#123456');
  await p.click('.cp-pop .btn.primary');
  await p.clock.runFor(50);
  s = await draftState(p);
  assert.deepEqual([s.sel, s.banner], [['Custom color'], '#123456']);
  assert.equal(await p.locator('.sw.custom-wrap').evaluate((el) => el.style.getPropertyValue('--c')), '#123456');
  assert.equal(await p.locator('.swatches .sw').count(), 12, 'swatches are not re-created');
  // back to the saved colour in another spelling: clean again
  await p.click('.sw.custom-wrap');
  await p.fill('.cp-pop .cp-hex', 'AABBCC');
  await p.click('.cp-pop .btn.primary');
  await p.clock.runFor(50);
  assert.equal((await draftState(p)).bar, false);

  // an empty name is refused; a good one is sent whole and the bar hides
  await p.fill('input[data-field="display_name"]', '   ');
  await p.clock.runFor(50);
  await p.click('.save-bar .btn.primary');
  assert.equal(await text(p, '.toast.error'), 'Display name can’t be empty');
  assert.equal(sends(b, 'update_profile').length, 0);
  await p.fill('input[data-field="display_name"]', '  Ally  ');
  await p.fill('input[data-field="custom_status"]', 'Busy');
  await p.clock.runFor(50);
  await shot(p, 'settings-profile-editor');
  await p.click('.save-bar .btn.primary');
  assert.deepEqual(sends(b, 'update_profile'), [{
    t: 'update_profile', display_name: 'Ally', avatar: null, banner_color: '#aabbcc', about: '', custom_status: 'Busy', banner: null,
  }]);
  assert.equal((await draftState(p)).bar, false);
  // the server's answer does not rebuild the page; the next redraw compares with it
  await b.srv({ t: 'user_updated', user: { ...me, display_name: 'Ally', custom_status: 'Busy', banner_color: '#aabbcc' } });
  assert.equal(await p.inputValue('input[data-field="display_name"]'), '  Ally  ');
  await p.fill('input[data-field="display_name"]', 'Ally');
  await p.clock.runFor(50);
  assert.equal((await draftState(p)).bar, false);

  // Reset throws the draft away
  await p.fill('input[data-field="display_name"]', 'Temp');
  await p.clock.runFor(50);
  await p.click('.save-bar .btn.link');
  await p.clock.runFor(50);
  assert.equal(await p.inputValue('input[data-field="display_name"]'), 'Ally');
  assert.equal((await draftState(p)).bar, false);
  // the Plus link goes to the Plus page
  await p.click('.pp-form p.set-desc.sm a');
  assert.equal(await page(p), 'plus');
  assert.deepEqual(b.errors, []);
  await b.close();
});

// Answers the next file dialog with a file built in the page.
async function nextFile(p, kind) {
  await p.evaluate((k) => { window.nextFile = k; }, kind);
}

async function installFiles(p) {
  await p.evaluate(() => {
    const gif = Uint8Array.from(atob('R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7'), (c) => c.charCodeAt(0));
    const png = (w, hh) => new Promise((res) => {
      const c = document.createElement('canvas');
      c.width = w; c.height = hh;
      const g = c.getContext('2d');
      g.fillStyle = '#c33'; g.fillRect(0, 0, w, hh);
      c.toBlob((bl) => res(new File([bl], 'photo.png', { type: 'image/png' })), 'image/png');
    });
    const big = new Uint8Array(3 * 1024 * 1024 + 10);
    big.set(gif);
    const makers = {
      gif: async () => new File([gif], 'a.gif', { type: 'image/gif' }),
      bigGif: async () => new File([big], 'big.gif', { type: 'image/gif' }),
      wide: () => png(500, 100),
      tall: () => png(90, 700),
      text: async () => new File(['not an image'], 'notes.png', { type: 'image/png' }),
    };
    const orig = HTMLInputElement.prototype.click;
    HTMLInputElement.prototype.click = function click() {
      if (this.type !== 'file') return orig.call(this);
      window.accepts = (window.accepts || []).concat(this.accept);
      const kind = window.nextFile;
      if (!kind) return undefined;
      makers[kind]().then((f) => {
        const dt = new DataTransfer();
        dt.items.add(f);
        this.files = dt.files;
        this.dispatchEvent(new Event('change'));
      });
      return undefined;
    };
    window.dims = (url) => new Promise((res) => { const im = new Image(); im.onload = () => res([im.naturalWidth, im.naturalHeight]); im.src = url; });
  });
}

// The draft as the next save would send it.
async function saved(b) {
  const p = b.page;
  await p.fill('input[data-field="custom_status"]', 'x' + Math.random());
  await p.clock.runFor(50);
  const n = sends(b, 'update_profile').length;
  await p.click('.save-bar .btn.primary');
  const m = (await b.waitCall('send', n + 1, { where: (a) => a.msg.t === 'update_profile' })).msg;
  const info = async (url) => (url ? { type: url.slice(0, url.indexOf(';')), size: await p.evaluate((u) => window.dims(u), url) } : null);
  return { avatar: await info(m.avatar), banner: await info(m.banner) };
}

test('avatar and banner uploads: still pictures, animated ones with Plus, sizes and refusals', async () => {
  const b = await app({}, richReply({ plus_until: 0 }));
  const p = b.page;
  await installFiles(p);
  await editor(b);
  // Picks a file and waits until the editor has taken it (the preview is
  // drawn again) or refused it (a new toast). Reading and decoding run off
  // the test clock; the redraw waits for a frame, which the clock gives.
  const pick = async (sel, kind) => {
    await nextFile(p, kind);
    await p.evaluate(() => {
      window.oldCard = document.querySelector('.pp-preview').lastElementChild;
      for (const t of document.querySelectorAll('.toast')) t.dataset.seen = '1';
    });
    await p.click(sel);
    const end = Date.now() + 30000;
    while (!(await p.evaluate(() => !window.oldCard.isConnected || !!document.querySelector('.toast:not([data-seen])')))) {
      if (Date.now() > end) throw new Error(`the ${kind} picture was neither taken nor refused`);
      await p.clock.runFor(20);
    }
    await p.clock.runFor(50);
  };
  // without Plus: a GIF avatar becomes a still 256 × 256 picture; no banner upload is offered
  assert.equal(await p.locator('button:has-text("Upload banner")').count(), 0);
  assert.ok(await p.locator('.btn.rm.hidden').count());
  await pick('button:has-text("Change avatar")', 'gif');
  assert.deepEqual(await p.evaluate(() => window.accepts), ['image/png,image/jpeg,image/webp,image/gif']);
  assert.equal(await p.locator('.btn.rm:not(.hidden)').count(), 1);
  assert.equal(await p.locator('.pp-preview .pc-av img').count(), 1);
  assert.deepEqual((await saved(b)).avatar, { type: 'data:image/webp', size: [256, 256] });
  // something that is no picture is refused and the draft stays
  await pick('button:has-text("Change avatar")', 'text');
  assert.equal(await text(p, '.toast.error'), 'Couldn’t read that image');
  assert.deepEqual((await saved(b)).avatar, { type: 'data:image/webp', size: [256, 256] });
  await p.click('.btn.rm');
  await p.clock.runFor(50);
  assert.equal((await saved(b)).avatar, null);

  // with Plus: a small GIF stays animated, a large one becomes still
  await b.srv({ t: 'boosts_updated', boosts: [] });
  await p.evaluate(() => { St.S.plusUntil = Date.now() + 86400000; St.App.openSettings('profiles'); });
  await p.clock.runFor(50);
  await pick('button:has-text("Change avatar")', 'gif');
  assert.deepEqual((await saved(b)).avatar, { type: 'data:image/gif', size: [1, 1] });
  await pick('button:has-text("Change avatar")', 'bigGif');
  assert.deepEqual((await saved(b)).avatar, { type: 'data:image/webp', size: [256, 256] });

  // banners: any photo comes out 960 × 320; a GIF over 3 MB is refused; a small GIF is kept
  await pick('button:has-text("Upload banner")', 'wide');
  assert.deepEqual((await saved(b)).banner, { type: 'data:image/webp', size: [960, 320] });
  assert.equal(await p.locator('.pp-preview .pc-banner.img').count(), 1);
  await shot(p, 'settings-profile-banner');
  await pick('button:has-text("Upload banner")', 'tall');
  assert.deepEqual((await saved(b)).banner, { type: 'data:image/webp', size: [960, 320] });
  await pick('button:has-text("Upload banner")', 'bigGif');
  assert.equal(await p.locator('.toast.error:has-text("Animated banners can be up to 3 MB")').count(), 1);
  assert.deepEqual((await saved(b)).banner, { type: 'data:image/webp', size: [960, 320] });
  await pick('button:has-text("Upload banner")', 'gif');
  assert.deepEqual((await saved(b)).banner, { type: 'data:image/gif', size: [1, 1] });
  await p.click('button:has-text("Remove banner")');
  await p.clock.runFor(50);
  assert.equal((await saved(b)).banner, null);
  assert.equal(await p.locator('button:has-text("Remove banner").hidden').count(), 1);
  assert.deepEqual(b.errors, []);
  await b.close();
});
