// The report dialog for a message, an account and a community, and the
// service's acknowledgement.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, ok, fail, text, shot } from './harness.mjs';
import { NOT_SAVED, SAVED, richReply, messageView } from './fixtures.mjs';

const env = useBrowser(before, after);

async function bare(answers = {}) {
  const b = await env.open({ answers: { get_session: ok(NOT_SAVED), ...answers } });
  await b.page.waitForSelector('.auth-form');
  await b.page.evaluate(async () => {
    window.R = await import('/js/report.js');
    window.St = await import('/js/state.js');
    St.S.users.set(2, { id: 2, username: 'bob', display_name: 'Bob' });
    St.S.users.set(4, { id: 4, username: 'mallory', display_name: '' });
  });
  return b;
}

const choose = (p, cat) => p.click(`.rp-opt[data-cat="${cat}"]`);
const sendBtn = (p) => p.locator('.report-modal .m-foot .btn.danger');
const checked = (p) => p.evaluate(() => [...document.querySelectorAll('.rp-opt')].filter((o) => o.getAttribute('aria-checked') === 'true').map((o) => o.dataset.cat));

test('message report: the form, categories and urgent notice, context ticked and unticked, trimmed details', async () => {
  const b = await bare({ report: ok(null) });
  const p = b.page;
  await p.evaluate(() => {
    const preview = document.createElement('div');
    preview.className = 'del-preview';
    preview.textContent = 'the reported row';
    R.reportMessage({ id: 77, channel_id: 101, sender_id: 2, text: 'x' }, preview);
  });
  assert.equal(await text(p, '.report-modal h2'), 'Report message');
  assert.equal(await text(p, '.report-modal .m-head p'), 'From Bob');
  const form = await p.evaluate(() => {
    const body = document.querySelector('.report-modal .rp-body');
    return {
      order: [...body.children].map((c) => c.tagName.toLowerCase() + '.' + c.className),
      preview: body.querySelector('.rp-preview .del-preview').textContent,
      q: body.querySelector('h3.rp-q').textContent,
      grid: [body.querySelector('.rp-grid').getAttribute('role'), body.querySelector('.rp-grid').getAttribute('aria-label')],
      opts: [...body.querySelectorAll('.rp-opt')].map((o) => [o.dataset.cat, o.getAttribute('role'), o.getAttribute('aria-checked'), o.type,
        o.querySelector('.rp-text b').textContent, o.querySelector('.rp-text small').textContent, !!o.querySelector('.rp-dot')]),
      ta: [body.querySelector('textarea').rows, body.querySelector('textarea').maxLength, body.querySelector('textarea').placeholder],
      check: [body.querySelector('.rp-check input').checked, body.querySelector('.rp-check').textContent],
      fine: body.querySelector('.rp-fine').textContent,
      foot: [...document.querySelectorAll('.report-modal .m-foot .btn')].map((x) => [x.textContent, x.className, x.disabled]),
    };
  });
  assert.deepEqual(form.order, ['div.rp-preview', 'h3.rp-q', 'div.rp-grid', 'div.rp-urgent hidden', 'textarea.input', 'label.rp-check', 'p.rp-fine']);
  assert.equal(form.preview, 'the reported row');
  assert.equal(form.q, 'What’s wrong?');
  assert.deepEqual(form.grid, ['radiogroup', 'What’s wrong?']);
  assert.equal(form.opts.length, 11);
  assert.deepEqual(form.opts[0], ['spam', 'radio', 'false', 'button', 'Spam or scams', 'Unwanted ads, phishing, fake giveaways', true]);
  assert.deepEqual(form.opts.map((o) => o[0]), ['spam', 'harassment', 'hate', 'violence', 'self_harm', 'sexual', 'child_safety', 'private_info', 'impersonation', 'illegal', 'other']);
  assert.deepEqual(form.opts[7].slice(4, 6), ['Private information', 'Sharing someone’s details without consent']);
  assert.deepEqual(form.ta, [3, 1000, 'Anything else Trust & Safety should know? (optional)']);
  assert.deepEqual(form.check, [true, 'Include the 10 messages before it, so Trust & Safety sees the context']);
  assert.equal(form.fine, 'Your messages are end-to-end encrypted. Reporting gives Calvaren Trust & Safety the key to this message (and the ones before it, if ticked) and nothing else from this conversation. They aren’t told who reported them.');
  assert.deepEqual(form.foot, [['Cancel', 'btn link', false], ['Send report', 'btn danger', true]]);

  // nothing is sent without a category
  await p.evaluate(() => document.querySelector('.report-modal .m-foot .btn.danger').click());
  assert.equal(b.callsOf('report').length, 0);

  // urgent categories show the notice; another choice hides it again
  const urgentHidden = () => p.evaluate(() => document.querySelector('.rp-urgent').classList.contains('hidden'));
  for (const [cat, hidden] of [['violence', false], ['spam', true], ['child_safety', false], ['self_harm', false], ['other', true]]) {
    await choose(p, cat);
    assert.equal(await urgentHidden(), hidden, cat);
    assert.deepEqual(await checked(p), [cat]);
  }
  assert.equal(await text(p, '.rp-urgent'), 'If someone is in immediate danger, contact your local emergency services first. Trust & Safety looks at these reports before anything else.');
  assert.equal(await sendBtn(p).isDisabled(), false);

  // "Something else" with spaces only: empty details, context ticked
  await p.fill('.report-modal textarea', '   \n ');
  await sendBtn(p).click();
  await p.waitForSelector('.modal-back.out');
  assert.deepEqual(b.callsOf('report').map((c) => c.args), [
    { target: { kind: 'message', channel_id: 101, message_id: 77 }, category: 'other', details: '', context: true },
  ]);
  // the dialog closed; the confirmation waits for the service
  assert.equal(await p.locator('#toasts .toast').count(), 0);

  // unticked: context false; details trimmed
  await p.clock.runFor(200);
  await p.evaluate(() => R.reportMessage({ id: 78, channel_id: 101, sender_id: 4 }, null));
  assert.equal(await text(p, '.report-modal .m-head p'), 'From mallory');
  assert.equal(await p.locator('.report-modal .rp-preview').count(), 0);
  await choose(p, 'harassment');
  await p.uncheck('.rp-check input');
  await p.fill('.report-modal textarea', '  keeps insulting me  ');
  await sendBtn(p).click();
  await p.waitForSelector('.modal-back.out');
  assert.deepEqual(b.callsOf('report')[1].args, {
    target: { kind: 'message', channel_id: 101, message_id: 78 }, category: 'harassment', details: 'keeps insulting me', context: false,
  });
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('account and community reports carry no context; a refused send keeps everything for another try', async () => {
  const b = await bare({ report: [fail('Not connected'), ok(null)] });
  const p = b.page;
  await p.evaluate(() => St.App.reportUser(2));
  assert.equal(await text(p, '.report-modal h2'), 'Report Bob');
  assert.equal(await text(p, '.report-modal .m-head p'), '@bob');
  assert.equal(await p.locator('.report-modal .rp-check').count(), 0);
  assert.equal(await p.locator('.report-modal .rp-preview').count(), 0);
  assert.equal(await text(p, '.rp-fine'), 'Trust & Safety reviews every report. The person or community you report isn’t told who reported them.');
  await choose(p, 'impersonation');
  await p.fill('.report-modal textarea', 'pretends to be staff');
  await sendBtn(p).click();
  await p.waitForSelector('#toasts .toast');
  assert.deepEqual(await p.locator('#toasts .toast').allTextContents(), ['Not connected']);
  assert.match(await p.getAttribute('#toasts .toast', 'class'), /\berror\b/);
  assert.equal(await p.locator('.modal-back:not(.out) .report-modal').count(), 1);
  assert.deepEqual(await checked(p), ['impersonation']);
  assert.equal(await p.inputValue('.report-modal textarea'), 'pretends to be staff');
  assert.equal(await sendBtn(p).isDisabled(), false);
  await sendBtn(p).click();
  await p.waitForSelector('.modal-back.out');
  const sent = b.callsOf('report').map((c) => c.args);
  assert.deepEqual(sent, [
    { target: { kind: 'user', user_id: 2 }, category: 'impersonation', details: 'pretends to be staff', context: false },
    { target: { kind: 'user', user_id: 2 }, category: 'impersonation', details: 'pretends to be staff', context: false },
  ]);

  await p.clock.runFor(200);
  await p.evaluate(() => St.App.reportServer({ id: 100, name: 'Home' }));
  assert.equal(await text(p, '.report-modal h2'), 'Report Home');
  assert.equal(await text(p, '.report-modal .m-head p'), 'The whole community, not one message. To report a message, right-click it.');
  assert.equal(await p.locator('.report-modal .rp-check').count(), 0);
  await choose(p, 'illegal');
  await sendBtn(p).click();
  await p.waitForSelector('.modal-back.out');
  assert.deepEqual(b.callsOf('report')[2].args, { target: { kind: 'server', server_id: 100 }, category: 'illegal', details: '', context: false });

  // Cancel closes without sending
  await p.clock.runFor(200);
  await p.evaluate(() => St.App.reportUser(2));
  await choose(p, 'spam');
  await p.click('.report-modal .m-foot .btn.link');
  await p.clock.runFor(200);
  assert.equal(await p.locator('.report-modal').count(), 0);
  assert.equal(b.callsOf('report').length, 3);
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('the service’s acknowledgement is announced; the dialog looks right', async () => {
  const b = await env.open({ answers: { get_session: ok(SAVED), resume: ok(richReply()), report: ok(null) } });
  const p = b.page;
  await p.waitForSelector('.layout');
  await b.srv({ t: 'report_filed' });
  assert.deepEqual(await p.locator('#toasts .toast').allTextContents(),
    ['Report sent. Calvaren Trust & Safety will review it, and you’ll hear back in your System inbox.']);
  assert.match(await p.getAttribute('#toasts .toast', 'class'), /\bok\b/);
  await p.clock.runFor(5000);

  await p.evaluate(async (m) => {
    const R = await import('/js/report.js');
    const preview = document.createElement('div');
    preview.className = 'del-preview';
    preview.textContent = 'Bob: ' + m.text;
    R.reportMessage(m, preview);
  }, messageView(55, 101, 2, 'buy cheap followers at totally-legit.example'));
  await choose(p, 'violence');
  await p.fill('.report-modal textarea', 'Second time today.');
  await p.clock.runFor(500);
  await p.mouse.move(5, 400);
  await p.evaluate(() => { document.querySelector('.report-modal .m-body').scrollTop = 0; });
  await shot(p, 'report-message-dialog');
  // narrow window: one column, nothing wider than the dialog
  await p.setViewportSize({ width: 560, height: 800 });
  await p.clock.runFor(100);
  await shot(p, 'report-message-dialog-narrow');
  const overflow = await p.evaluate(() => { const m = document.querySelector('.report-modal .m-body'); return m.scrollWidth - m.clientWidth; });
  assert.ok(overflow <= 0, `the dialog body scrolls sideways by ${overflow}px`);
  await p.setViewportSize({ width: 1280, height: 800 });
  assert.deepEqual(b.errors, []);
  await b.close();
});
