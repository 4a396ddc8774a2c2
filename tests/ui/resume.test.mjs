// The resume series: after a lost connection and at boot, with its delays,
// the outage screen and the ways out of it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, ok, fail, never, text } from './harness.mjs';
import { SAVED, richReply, suspendedText } from './fixtures.mjs';

const env = useBrowser(before, after);
const DOWN = "Couldn't reach the server (timed out)";

async function signedIn(answers = {}) {
  const b = await env.open({ answers: { get_session: ok(SAVED), resume: ok(richReply()), ...answers } });
  await b.page.waitForSelector('.layout');
  return b;
}

test('a lost connection shows the banner, resumes after 1200 ms and then backs off 1.5, 3, 6, 12, 24 and 30 s', async () => {
  const b = await signedIn();
  const p = b.page;
  b.answers.resume = fail(DOWN);
  await b.srv({ t: 'disconnected', reason: 'reset' });
  assert.equal(await text(p, '#conn-banner'), 'Connection lost. Reconnecting…');
  assert.equal(await p.locator('#conn-banner').isVisible(), true);
  const resumes = () => b.callsOf('resume').length;
  assert.equal(resumes(), 1);
  await p.clock.runFor(1199);
  assert.equal(resumes(), 1);
  await p.clock.runFor(1);
  await p.waitForSelector('.loading .ld-status:text("Still connecting…")');
  assert.equal(resumes(), 2);
  assert.equal(await p.locator('.ld-tip').count(), 0);
  assert.equal(await p.locator('#conn-banner').isVisible(), false);
  assert.equal(await p.locator('.layout').count(), 0);

  // every further failure waits twice as long, up to 30 s, on the outage screen
  const waits = [1500, 3000, 6000, 12000, 24000, 30000, 30000];
  for (let i = 0; i < waits.length; i++) {
    const before = resumes();
    await p.clock.runFor(waits[i] - 1);
    assert.equal(resumes(), before, `no attempt before ${waits[i]} ms`);
    await p.clock.runFor(1);
    assert.equal(resumes(), before + 1, `attempt after ${waits[i]} ms`);
    if (i + 1 < waits.length) {
      await p.waitForSelector(`.og-meta span:text("Trying again in ${waits[i + 1] / 1000}s")`);
    }
  }
  assert.equal(await text(p, '.og-card h1'), 'We can’t reach Calvaren right now');
  assert.equal(await text(p, '.og-code'), 'Error 10004');

  b.answers.resume = ok(richReply());
  await p.clock.runFor(30000);
  await p.waitForSelector('.layout');
  assert.equal(await text(p, '#tb-title'), 'Friends');
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('the outage countdown ticks each second; "Try now" retries at once and keeps the count', async () => {
  const b = await env.open({ answers: { get_session: ok(SAVED), resume: fail(DOWN) } });
  const p = b.page;
  await p.waitForSelector('.ld-status:text("Still connecting…")');
  await p.clock.runFor(1500);
  await p.waitForSelector('.outage');
  b.answers.resume = fail(DOWN, { delay: 500 });
  const seen = [await text(p, '.og-meta span')];
  for (let i = 0; i < 3; i++) { await p.clock.runFor(1000); seen.push(await text(p, '.og-meta span')); }
  assert.deepEqual(seen, ['Trying again in 3s', 'Trying again in 2s', 'Trying again in 1s', 'Trying again…']);
  assert.equal(b.callsOf('resume').length, 3);
  await p.clock.runFor(500); // the third attempt fails: next wait 6 s
  await p.waitForSelector('.og-meta span:text("Trying again in 6s")');
  const n = b.callsOf('resume').length;
  await p.click('.og-actions .btn.primary');
  assert.equal(b.callsOf('resume').length, n + 1);
  await p.waitForSelector('.loading:not(.outage) .ld-tip');
  await p.clock.runFor(500);
  await p.waitForSelector('.og-meta span:text("Trying again in 12s")');
  // the cancelled timer does not fire a second attempt
  await p.clock.runFor(6000);
  assert.equal(b.callsOf('resume').length, n + 1);
  await p.click('.og-actions .btn.secondary');
  assert.deepEqual(b.callsOf('open_url').at(-1).args.url.startsWith('https://'), true);
  await b.close();
});

test('offline at the outage: its own wording, no status button; coming back online retries at once', async () => {
  const b = await env.open({ answers: { get_session: ok(SAVED), resume: fail(DOWN) } });
  const p = b.page;
  await p.waitForSelector('.ld-status:text("Still connecting…")');
  await b.context.setOffline(true);
  await p.clock.runFor(1500);
  await p.waitForSelector('.outage');
  assert.equal(await text(p, '.og-card h1'), 'You’re offline');
  assert.equal(await text(p, '.og-code'), 'Offline');
  assert.equal(await p.locator('.og-actions .btn').count(), 1);
  assert.equal(await p.locator('.og-ic.off').count(), 1);
  const n = b.callsOf('resume').length;
  b.answers.resume = ok(richReply());
  await b.context.setOffline(false);
  await p.waitForSelector('.layout');
  assert.equal(b.callsOf('resume').length, n + 1);
  await b.close();
});

test('a server whose replies cannot be read is named as such on the outage screen, not as an outage', async () => {
  const cases = [
    ['UTF-8 encoding error'],
    ['Bad server message: unknown variant `auth_okay`'],
    ['Unexpected reply from server'],
  ];
  for (const [err] of cases) {
    const b = await env.open({ answers: { get_session: ok(SAVED), resume: fail(err) } });
    const p = b.page;
    await p.waitForSelector('.ld-status:text("Still connecting…")');
    await p.clock.runFor(1500);
    await p.waitForSelector('.outage');
    assert.equal(await text(p, '.og-card h1'), 'The server’s replies can’t be read', err);
    assert.equal(await text(p, '.og-kicker'), 'Unreadable replies', err);
    assert.equal(await text(p, '.og-code'), err);
    assert.doesNotMatch(await text(p, '.og-card'), /aren’t answering/);
    // the series goes on: the server may be mended
    const n = b.callsOf('resume').length;
    await p.clock.runFor(3000);
    assert.equal(b.callsOf('resume').length, n + 1, err);
    assert.deepEqual(b.errors, []);
    await b.close();
  }
});

test('resume answers sorted: AUTH texts lead to the form, a suspension to the notice', async () => {
  const cases = [
    ['AUTH:No saved session', ''],
    ['AUTH:Not logged in', 'Not logged in'],
    ['AUTH:Session expired. Log in again.', 'Session expired. Log in again.'],
  ];
  const b = await env.open({ answers: { get_session: ok(SAVED), resume: fail(cases[0][0]) } });
  const p = b.page;
  for (const [err, shown] of cases) {
    b.answers.resume = fail(err);
    const before = b.callsOf('resume').length;
    await p.reload();
    await p.waitForSelector('.auth-form');
    assert.equal(await p.locator('.af-err').first().textContent(), shown, err);
    assert.equal(await p.inputValue('.auth-form .af input >> nth=0'), 'alice');
    assert.equal(await p.evaluate(() => document.activeElement.type), 'password');
    await p.clock.runFor(60000);
    assert.equal(b.callsOf('resume').length, before + 1, 'the series ends');
  }
  b.answers.resume = fail(suspendedText({ reason: 'Spam' }));
  await p.reload();
  await p.waitForSelector('.suspended');
  assert.equal(await text(p, '.sus-lede b'), '@alice');
  assert.equal(await text(p, '.sus-actions .btn.ghost'), 'Check again');
  const n = b.callsOf('resume').length;
  await p.clock.runFor(120000);
  assert.equal(b.callsOf('resume').length, n);
  await b.close();
});

test('"Log out instead" ends the series and shows the form without a saved name', async () => {
  const b = await env.open({ answers: { get_session: ok(SAVED), resume: fail(DOWN), logout: ok(null) } });
  const p = b.page;
  await p.waitForSelector('.ld-status:text("Still connecting…")');
  await p.clock.runFor(1500);
  await p.waitForSelector('.outage');
  await p.click('.ld-out');
  await p.waitForSelector('.auth-form');
  assert.equal(b.callsOf('logout').length, 1);
  assert.equal(await p.inputValue('.auth-form .af input >> nth=0'), '');
  const n = b.callsOf('resume').length;
  await p.clock.runFor(120000);
  assert.equal(b.callsOf('resume').length, n);
  await b.close();
});

test('a disconnect after a suspension notice changes nothing', async () => {
  const b = await signedIn();
  await b.srv({ t: 'suspended', until: 9223372036854775807, reason: '', appeal: 'tok', appeal_status: '', appeal_response: '' });
  await b.page.waitForSelector('.suspended');
  await b.srv({ t: 'disconnected', reason: 'closed' });
  await b.page.clock.runFor(5000);
  assert.equal(b.callsOf('resume').length, 1);
  assert.equal(await b.page.locator('#conn-banner').isVisible(), false);
  assert.equal(await b.page.locator('.suspended').count(), 1);
  await b.close();
});

test('a never-answering resume keeps the loading screen and starts no second attempt', async () => {
  const b = await env.open({ answers: { get_session: ok(SAVED), resume: never() } });
  await b.page.waitForSelector('.loading .ld-tip');
  await b.page.clock.runFor(120000);
  assert.equal(b.callsOf('resume').length, 1);
  await b.close();
});
