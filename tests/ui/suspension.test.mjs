// The suspension notice: its facts, the countdown, the automatic return and
// the appeal.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, ok, fail, never, text } from './harness.mjs';
import { SAVED, NOT_SAVED, richReply, suspendedText } from './fixtures.mjs';

const env = useBrowser(before, after);

test('time left and the notice parser', async () => {
  const b = await env.open({ answers: { get_session: never() }, clock: false });
  const got = await b.page.evaluate(async () => {
    const { timeLeft, parseSuspended, suspensionOf } = await import('/js/auth.js');
    const m = 60000;
    return {
      left: [59000, 90 * m, 2 * 1440 * m, 2 * 1440 * m + 5 * m, 1500 * m, 1, 3 * m, 60 * m].map(timeLeft),
      none: parseSuspended('Invalid username'),
      broken: parseSuspended('SUSPENDED:{nope'),
      zero: suspensionOf({ until: 0, reason: null, appeal: 5 }),
      big: parseSuspended('SUSPENDED:{"appeal":"t","appeal_response":"","appeal_status":"open","reason":"r","until":9223372036854775807}'),
    };
  });
  assert.deepEqual(got.left, ['1 minute', '1 hour, 30 minutes', '2 days', '2 days', '1 day, 1 hour', '1 minute', '3 minutes', '1 hour']);
  assert.equal(got.none, null);
  assert.deepEqual(got.broken, { until: 9e15, reason: '', appeal: '', appeal_status: '', appeal_response: '' });
  assert.deepEqual(got.zero, { until: 9e15, reason: '', appeal: '5', appeal_status: '', appeal_response: '' });
  assert.equal(got.big.appeal_status, 'open');
  assert.ok(got.big.until >= 9e15);
  await b.close();
});

test('a permanent suspension from sign-in: its wording, no ticker, back to the form', async () => {
  const b = await env.open({ answers: { get_session: ok(NOT_SAVED), login: fail(suspendedText({ reason: 'line one\nline two' })) } });
  const p = b.page;
  await p.waitForSelector('.auth-form');
  await p.fill('.auth-form .af input >> nth=0', 'Bob');
  await p.fill('.af-pw input', 'pw');
  await p.click('.auth-form button[type=submit]');
  await p.waitForSelector('.suspended');
  assert.equal(await text(p, '.sus-lede'), '@bob broke the Calvaren Community Guidelines, so Trust & Safety has suspended it. You can’t use Calvaren with this account unless the suspension is lifted.');
  assert.deepEqual(await p.locator('.sus-facts dt').allTextContents(), ['Reason', 'Length']);
  assert.equal(await text(p, '.sus-reason'), 'line one\nline two');
  assert.equal(await text(p, '.sus-v'), 'Permanent');
  assert.equal(await text(p, '.sus-left'), 'Until Calvaren Trust & Safety lifts it');
  assert.equal(await text(p, '.sus-list li:last-child'), 'If it’s lifted, just log in again.');
  assert.equal(await text(p, '.sus-appeal p'), 'Log in again to appeal. Trust & Safety reviews every appeal.');
  assert.equal(await text(p, '.sus-actions .btn.ghost'), 'Back to log in');
  await p.clock.runFor(3600000);
  assert.equal(b.callsOf('resume').length, 0);
  await p.click('.sus-actions .btn.ghost');
  await p.waitForSelector('.auth-form');
  await b.close();
});

test('a timed suspension counts down every 30 s; at its end the page resumes, and later rounds keep 30 s apart', async () => {
  const b = await env.open({ answers: { get_session: ok(SAVED), resume: fail('x') } });
  const p = b.page;
  await p.waitForSelector('.loading');
  const now = await p.evaluate(() => Date.now());
  const shown = now + 1500; // the retry after the first failure
  const until = shown + 90 * 60000 - 10000;
  b.answers.resume = fail(suspendedText({ until, reason: '' }));
  await p.clock.runFor(1500);
  await p.waitForSelector('.suspended');
  assert.equal(await text(p, '.sus-reason'), 'No reason was given.');
  assert.deepEqual(await p.locator('.sus-facts dt').allTextContents(), ['Reason', 'Ends']);
  assert.equal(await text(p, '.sus-left'), '1 hour, 30 minutes left');
  assert.equal(await text(p, '.sus-lede b'), '@alice');
  await p.clock.runFor(30000);
  assert.equal(await text(p, '.sus-left'), '1 hour, 30 minutes left');
  await p.clock.runFor(30000);
  assert.equal(await text(p, '.sus-left'), '1 hour, 29 minutes left');
  const n = b.callsOf('resume').length;
  // the server still holds the suspension: the page's clock runs ahead
  b.answers.resume = fail(suspendedText({ until: until - 1000 }));
  await p.clock.runFor(5400000 - 60000 - 1);
  assert.equal(b.callsOf('resume').length, n);
  await p.clock.runFor(1); // the tick that finds it over
  assert.equal(b.callsOf('resume').length, n + 1);
  await p.waitForSelector('.sus-left:text("Ended. You can log in again.")');
  await p.clock.runFor(29999);
  assert.equal(b.callsOf('resume').length, n + 1);
  await p.clock.runFor(1);
  assert.equal(b.callsOf('resume').length, n + 2);
  b.answers.resume = ok(richReply());
  await p.waitForSelector('.suspended');
  await p.clock.runFor(30000);
  await p.waitForSelector('.layout');
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('the appeal: invitation, form, refusal of a short text, failure kept, success shows "Appeal sent"', async () => {
  const b = await env.open({
    answers: {
      get_session: ok(SAVED), resume: fail(suspendedText({ appeal: 'tok-1', reason: 'Spam' })),
      appeal: [fail('Appeal already filed'), ok(null)],
    },
  });
  const p = b.page;
  await p.waitForSelector('.suspended');
  assert.equal(await text(p, '.sus-appeal h2'), 'Think we got it wrong?');
  await p.click('.sus-appeal .btn');
  assert.equal(await text(p, '.sus-appeal h2'), 'Appeal this suspension');
  await p.click('.sus-appeal .btn.ghost');
  assert.equal(await text(p, '.sus-appeal h2'), 'Think we got it wrong?');
  await p.click('.sus-appeal .btn');
  await p.fill('.sus-appeal textarea', '   too short  ');
  await p.click('.sus-appeal .btn.primary');
  assert.equal(await text(p, '.sus-err'), 'Write at least a sentence.');
  assert.equal(b.callsOf('appeal').length, 0);
  assert.equal(await p.getAttribute('.sus-appeal textarea', 'maxlength'), '1500');
  await p.fill('.sus-appeal textarea', '  I was posting my own art, not spam.  ');
  await p.click('.sus-appeal .btn.primary');
  await p.waitForSelector('.sus-err:text("Appeal already filed")');
  assert.equal(await p.locator('.sus-appeal .btn.primary').isDisabled(), false);
  await p.click('.sus-appeal .btn.primary');
  await p.waitForSelector('.sus-appeal h2:text("Appeal sent")');
  assert.deepEqual(b.callsOf('appeal').at(-1).args, { url: 'ws://127.0.0.1:4000/ws', token: 'tok-1', body: 'I was posting my own art, not spam.' });
  await b.close();
});

test('a refused appeal with no answer shows no quotation but keeps the fine print; "Check again" resumes', async () => {
  const b = await env.open({ answers: { get_session: ok(SAVED), resume: fail(suspendedText({ appeal_status: 'denied' })) } });
  const p = b.page;
  await p.waitForSelector('.suspended');
  assert.equal(await text(p, '.sus-appeal h2'), 'Appeal reviewed');
  assert.equal(await p.locator('.sus-response').count(), 0);
  assert.equal(await text(p, '.sus-fine'), 'Each suspension can be appealed once.');
  b.answers.resume = ok(richReply());
  await p.click('.sus-actions .btn.ghost');
  await p.waitForSelector('.layout');
  assert.equal(b.callsOf('resume').length, 2);
  await b.close();
});

test('the server\'s suspended event signs out and shows the notice for the signed-in user; "Log out" signs out', async () => {
  const b = await env.open({ answers: { get_session: ok(SAVED), resume: ok(richReply()), logout: ok(null) } });
  const p = b.page;
  await p.waitForSelector('.layout');
  await b.srv({ t: 'suspended', until: 9223372036854775807, reason: 'Raids', appeal: '', appeal_status: 'open', appeal_response: '' });
  await p.waitForSelector('.suspended');
  assert.equal(await text(p, '.sus-lede b'), '@alice');
  assert.equal(await text(p, '.sus-appeal h2'), 'Appeal sent');
  assert.equal(await p.evaluate(() => localStorage.getItem('tolvane.route')), null);
  assert.equal(await p.evaluate(() => document.title), 'Calvaren');
  await p.click('.sus-actions .btn.primary');
  await p.waitForSelector('.auth-form');
  assert.equal(b.callsOf('logout').length, 1);
  await b.close();
});
