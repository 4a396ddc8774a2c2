// Sign-up: the direct flow, the e-mail code flow and the browser hand-off.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, ok, fail, never, text } from './harness.mjs';
import { NOT_SAVED, richReply, suspendedText } from './fixtures.mjs';

const env = useBrowser(before, after);

async function signupForm(answers) {
  const b = await env.open({ answers: { get_session: ok(NOT_SAVED), ...answers } });
  await b.page.waitForSelector('.auth-form');
  await b.page.click('.auth-sub a');
  await b.page.waitForSelector('.auth-form h1:text("Create your account")');
  return b;
}

const fieldOf = (p, label) => p.locator('.af', { has: p.locator(`.af-label:text-is("${label}")`) });

async function fill(p, { email, display = '', username, password, confirm = password, ack = true }) {
  if (email != null) await fieldOf(p, 'Email').locator('input').fill(email);
  await fieldOf(p, 'Display name').locator('input').fill(display);
  await fieldOf(p, 'Username').locator('input').fill(username);
  await fieldOf(p, 'Password').locator('input').fill(password);
  await fieldOf(p, 'Confirm password').locator('input').fill(confirm);
  if (ack) await p.check('#ack', { force: true });
}

test('a server that wants no e-mail: the field goes, the account is created at once and greeted', async () => {
  const b = await signupForm({ signup_info: ok({ turnstile_site_key: null, email: false }), signup: ok(richReply()) });
  const p = b.page;
  await p.waitForSelector('.auth-form button[type=submit]:text("Create account")');
  assert.equal(await fieldOf(p, 'Email').count(), 0);
  await fill(p, { display: ' Alice ', username: 'alice', password: 'correct horse' });
  await p.click('.auth-form button[type=submit]');
  await p.waitForSelector('.layout');
  assert.deepEqual(b.callsOf('signup')[0].args, {
    url: 'ws://127.0.0.1:4000/ws', username: 'alice', displayName: 'Alice', password: 'correct horse', turnstile: '',
  });
  assert.deepEqual(b.callsOf('signup_info').map((c) => c.args), [{ url: 'ws://127.0.0.1:4000/ws' }]);
  assert.equal(await p.locator('.toast').count(), 0);
  await p.clock.runFor(300);
  await p.waitForSelector('.toast.ok');
  assert.equal(await text(p, '.toast.ok'), 'Welcome to Calvaren, Alice! Add a friend or create a server to get started.');
  await b.close();
});

test('every rule is checked at once; the username is cleaned as it is typed; strength follows the password', async () => {
  const b = await signupForm({ signup_info: ok({ turnstile_site_key: null, email: true }) });
  const p = b.page;
  await fieldOf(p, 'Username').locator('input').pressSequentially('Al ice!_.9');
  assert.equal(await fieldOf(p, 'Username').locator('input').inputValue(), 'alice_.9');
  const strength = [['', '', ''], ['abc', '0', 'Too weak'], ['abcdefgh', '1', 'Weak'], ['abcdefG1x', '3', 'Good'], ['abcdefGH12#x', '4', 'Strong']];
  for (const [pw, s, label] of strength) {
    await fieldOf(p, 'Password').locator('input').fill(pw);
    assert.equal(await p.getAttribute('.pw-meter', 'data-s'), s, pw);
    assert.equal(await text(p, '.pw-label'), label, pw);
  }
  await fill(p, { email: 'a@b', username: 'a', password: 'short', confirm: 'other', ack: false });
  await p.click('.auth-form button[type=submit]');
  assert.equal(await fieldOf(p, 'Email').locator('.af-err').textContent(), 'Enter a valid email address.');
  assert.equal(await fieldOf(p, 'Username').locator('.af-err').textContent(), 'Use 2 to 32 characters.');
  assert.equal(await fieldOf(p, 'Password').locator('.af-err').textContent(), 'Use at least 8 characters.');
  assert.equal(await fieldOf(p, 'Confirm password').locator('.af-err').textContent(), 'Passwords don’t match.');
  assert.match(await p.getAttribute('.af-note', 'class'), /shake need/);
  await p.clock.runFor(500);
  assert.equal(await p.getAttribute('.af-note', 'class'), 'check af-note need');
  await fieldOf(p, 'Username').locator('input').fill('');
  await p.click('.auth-form button[type=submit]');
  assert.equal(await fieldOf(p, 'Username').locator('.af-err').textContent(), 'Pick a username.');
  for (const [addr, valid] of [['a@b.c', true], ['a@.bc', false], ['a@bc.', false], ['a b@c.d', false], ['@c.d', false]]) {
    await fieldOf(p, 'Email').locator('input').fill(addr);
    await p.click('.auth-form button[type=submit]');
    assert.equal(await fieldOf(p, 'Email').locator('.af-err').textContent(), valid ? '' : 'Enter a valid email address.', addr);
  }
  assert.equal(b.callsOf('signup_start').length + b.callsOf('signup').length, 0);
  await b.close();
});

test('the e-mail flow: code step, resend countdown, auto-submit of six digits, errors placed by what they name', async () => {
  const b = await signupForm({
    signup_info: ok({ turnstile_site_key: null, email: true }),
    signup_start: ok('alice@example.com'),
    signup: [fail('Wrong code'), fail('That username is taken'), ok(richReply())],
  });
  const p = b.page;
  await fill(p, { email: ' Alice@Example.com ', display: '', username: 'alice', password: 'hunter2hunter2' });
  await p.click('.auth-form button[type=submit]');
  await p.waitForSelector('.auth-form h1:text("Check your email")');
  assert.deepEqual(b.callsOf('signup_start')[0].args, { url: 'ws://127.0.0.1:4000/ws', username: 'alice', email: 'Alice@Example.com', turnstile: '' });
  assert.equal(await text(p, '.auth-sub b'), 'alice@example.com');
  assert.equal(await text(p, '.af-alt .af-link'), 'Resend code in 60s');
  assert.equal(await p.locator('.af-alt .af-link').isDisabled(), true);

  // fewer than six digits on submit
  await p.click('.auth-form button[type=submit]');
  assert.equal(await text(p, '.af-err'), 'Enter the 6-digit code from the email.');

  // pasting "12 34 56" leaves the digits and submits by itself
  await p.locator('.af-code').evaluate((el) => {
    const dt = new DataTransfer();
    dt.setData('text/plain', '12 34 56');
    el.focus();
    el.dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
  });
  await p.waitForFunction(() => document.querySelector('.af-err').textContent === 'Wrong code');
  assert.equal(await p.inputValue('.af-code'), '123456');
  assert.deepEqual(b.callsOf('signup')[0].args, {
    url: 'ws://127.0.0.1:4000/ws', username: 'alice', displayName: '', password: 'hunter2hunter2',
    email: 'alice@example.com', emailCode: '123456',
  });
  assert.equal(await p.evaluate(() => document.activeElement.selectionEnd - document.activeElement.selectionStart), 6);

  await p.clock.runFor(59000);
  assert.equal(await text(p, '.af-alt .af-link'), 'Resend code in 1s');
  await p.clock.runFor(1000);
  assert.equal(await text(p, '.af-alt .af-link'), 'Resend code');
  await p.click('.af-alt .af-link');
  await p.waitForSelector('.af-sent:text("New code sent.")');
  assert.equal(await text(p, '.af-alt .af-link'), 'Resend code in 60s');
  assert.equal(b.callsOf('signup_start').length, 2);

  // an error naming the username sends the user back with every value kept
  await p.locator('.af-code').fill('654321');
  await p.waitForSelector('.auth-form h1:text("Create your account")');
  assert.equal(await fieldOf(p, 'Username').locator('.af-err').textContent(), 'That username is taken');
  assert.equal(await fieldOf(p, 'Email').locator('input').inputValue(), 'alice@example.com');
  assert.equal(await p.isChecked('#ack'), true);
  assert.equal(await fieldOf(p, 'Confirm password').locator('input').inputValue(), 'hunter2hunter2');
  await p.clock.runFor(120000);
  assert.deepEqual(b.errors, []);

  await p.click('.auth-form button[type=submit]');
  await p.waitForSelector('.auth-form h1:text("Check your email")');
  await p.locator('.af-code').fill('111111');
  await p.waitForSelector('.layout');
  await b.close();
});

test('sign-up errors: e-mail words go to the e-mail field, others to the username, a suspension to the notice', async () => {
  const b = await signupForm({ signup_info: ok({ turnstile_site_key: null, email: true }), signup_start: fail('This email is already in use') });
  const p = b.page;
  await fill(p, { email: 'a@b.co', username: 'alice', password: 'hunter2hunter2' });
  await p.click('.auth-form button[type=submit]');
  await p.waitForSelector('.af.error');
  assert.equal(await fieldOf(p, 'Email').locator('.af-err').textContent(), 'This email is already in use');
  assert.equal(await text(p, '.auth-form button[type=submit]'), 'Continue');
  b.answers.signup_start = fail("Couldn't reach the server (timed out)");
  await p.click('.auth-form button[type=submit]');
  await p.waitForFunction(() => [...document.querySelectorAll('.af-err')].some((e) => e.textContent.includes('timed out')));
  assert.equal(await fieldOf(p, 'Username').locator('.af-err').textContent(), "Couldn't reach the server (timed out)");
  // replies that cannot be read are named as on the sign-in form
  b.answers.signup_start = fail('UTF-8 encoding error');
  await p.click('.auth-form button[type=submit]');
  await p.waitForFunction(() => [...document.querySelectorAll('.af-err')].some((e) => e.textContent.includes('UTF-8')));
  assert.equal(await fieldOf(p, 'Username').locator('.af-err').textContent(), 'The server’s replies can’t be read (UTF-8 encoding error)');
  b.answers.signup_start = fail(suspendedText({ reason: 'Ban evasion' }));
  await p.click('.auth-form button[type=submit]');
  await p.waitForSelector('.suspended');
  assert.equal(await text(p, '.sus-reason'), 'Ban evasion');
  await b.close();
});

test('a server with a captcha site key hands sign-up to the web site', async () => {
  const b = await signupForm({ signup_info: ok({ turnstile_site_key: 'site-key', email: true }) });
  const p = b.page;
  await p.waitForSelector('.af-web');
  assert.equal(await text(p, '.af-url'), '127.0.0.1:4000/register');
  await p.click('.auth-form .btn.primary');
  assert.deepEqual(b.callsOf('open_url').at(-1).args, { url: 'http://127.0.0.1:4000/register' });
  await p.click('.auth-sub a');
  await p.waitForSelector('.auth-form h1:text("Log in")');
  await b.close();
});

test('a late answer about sign-up applies only to the form it was asked for', async () => {
  const b = await env.open({ answers: { get_session: ok(NOT_SAVED), signup_info: ok({ turnstile_site_key: 'k', email: true }, { delay: 2000 }) } });
  const p = b.page;
  await p.waitForSelector('.auth-form');
  await p.click('.auth-sub a');
  await p.waitForSelector('.auth-form h1:text("Create your account")');
  await p.click('.auth-sub a');
  await p.waitForSelector('.auth-form h1:text("Log in")');
  await p.clock.runFor(2000);
  await p.evaluate(() => new Promise((r) => queueMicrotask(r)));
  assert.equal(await text(p, '.auth-form h1'), 'Log in');
  await b.close();
});

test('the form follows a server address changed while it is open, keeping what was typed', async () => {
  const A = 'ws://127.0.0.1:4000/ws';
  const B = 'ws://127.0.0.1:5000/ws';
  const C = 'ws://127.0.0.1:6000/ws';
  const b = await signupForm({
    // A wants an e-mail step; B wants none; C is never heard from
    signup_info: (args) => (args.url === B ? ok({ turnstile_site_key: null, email: false })
      : args.url === C ? never() : ok({ turnstile_site_key: null, email: true })),
    signup: ok(richReply()),
  });
  const p = b.page;
  const moveTo = async (url) => {
    await p.keyboard.press('Control+Shift+Alt+KeyS');
    await p.waitForSelector('.modal h2:text("Developer: server address")');
    await p.locator('.modal input').fill(url);
    await p.locator('.modal input').press('Enter');
    await p.clock.runFor(200);
  };
  await b.waitCall('signup_info', 1);
  await p.waitForSelector('.auth-form button[type=submit]:text("Continue")');
  assert.equal(await fieldOf(p, 'Email').count(), 1);

  // while the new address has not answered, a submit waits for it (nothing is sent, nothing is lost)
  await fill(p, { email: 'al@example.com', display: 'Al', username: 'al', password: 'correct horse' });
  await moveTo(C);
  await b.waitCall('signup_info', 2);
  await p.click('.auth-form button[type=submit]');
  assert.equal(await fieldOf(p, 'Username').locator('input').inputValue(), 'al');
  await b.flush();
  assert.equal(b.callsOf('signup_start').length + b.callsOf('signup').length, 0);

  // the next address answers: the form drops its e-mail step and signs up there
  await moveTo(B);
  await p.waitForSelector('.auth-form button[type=submit]:text("Create account")');
  assert.equal(await fieldOf(p, 'Email').count(), 0);
  assert.deepEqual(await Promise.all(['Display name', 'Username', 'Password', 'Confirm password']
    .map((l) => fieldOf(p, l).locator('input').inputValue())), ['Al', 'al', 'correct horse', 'correct horse']);
  assert.equal(await p.isChecked('#ack'), true);
  await p.click('.auth-form button[type=submit]');
  await p.waitForSelector('.layout');
  assert.deepEqual(b.callsOf('signup')[0].args, { url: B, username: 'al', displayName: 'Al', password: 'correct horse', turnstile: '' });
  assert.deepEqual(b.callsOf('signup_info').map((c) => c.args.url), [A, C, B]);
  assert.deepEqual(b.errors, []);
  await b.close();
});
