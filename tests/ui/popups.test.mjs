// Popups under floods: at most three on screen, events of one kind counted on
// one popup, a repeated error shown once with its count, the elements a flood
// builds, the timer of a popup that grows, and the stack kept off the
// composer at every width.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, shot } from './harness.mjs';
import { userInfo } from './fixtures.mjs';
import { openChat } from './chatkit.mjs';

const env = useBrowser(before, after);

// Counts, from now on, every popup element the page adds and the most on
// screen at any moment a mutation is seen.
function watchPopups(p) {
  return p.evaluate(() => {
    window.built = new Set();
    window.mostAtOnce = 0;
    const layer = document.getElementById('layer');
    new MutationObserver((records) => {
      for (const r of records) {
        for (const n of r.addedNodes) {
          if (n instanceof Element && n.classList.contains('toast')) window.built.add(n);
        }
      }
      window.mostAtOnce = Math.max(window.mostAtOnce, layer.querySelectorAll('.toast').length);
    }).observe(layer, { childList: true, subtree: true });
  });
}

const popups = (p) => p.locator('#toasts .toast').evaluateAll((els) => els.map((e) => ({
  text: (e.querySelector('.toast-text') || e).textContent,
  more: e.querySelector('.toast-more:not([hidden])')?.textContent ?? null,
  type: e.className.replace(/\btoast\b/, '').trim(),
})));

test('floods of events: three popups at most, one per kind with its count, a repeated error once with its count', async () => {
  const b = await openChat(env, { members: false });
  const p = b.page;
  await p.waitForSelector('.composer-area');
  await watchPopups(p);

  await b.burst('srv', Array.from({ length: 3000 }, (_, i) => ({
    t: 'relationship_update', user: userInfo(1000 + i, { display_name: `Asker ${i}` }), kind: 'incoming', status: 'online',
  })));
  await b.burst('srv', Array.from({ length: 40 }, (_, i) => ({
    t: 'system_message', message: { id: 500 + i, ts: 1, body: 'notice ' + i, everyone: false, kind: 'account' },
  })));
  await b.burst('srv', Array.from({ length: 20000 }, () => ({ t: 'error', message: 'Too many requests', code: 4029 })));
  assert.deepEqual(await popups(p), [
    { text: 'Asker 0 sent you a friend request', more: '2,999 more friend requests', type: 'info' },
    { text: 'New message from Calvaren in your System inbox', more: '39 more new notices', type: 'info' },
    { text: 'Too many requests (×20,000)', more: null, type: 'error' },
  ]);
  assert.equal(await p.locator('#toasts .toast-code').textContent(), 'Error 4029');
  assert.deepEqual(await p.evaluate(() => [window.built.size, window.mostAtOnce]), [3, 3]);

  // errors each of its own text: the newest three are shown, in the three
  // elements there are
  await b.burst('srv', Array.from({ length: 20000 }, (_, i) => ({ t: 'error', message: `Refused ${i}`, code: 0 })));
  assert.deepEqual((await popups(p)).map((x) => x.text), ['Refused 19997', 'Refused 19998', 'Refused 19999']);
  assert.deepEqual(await p.evaluate(() => [window.built.size, window.mostAtOnce]), [3, 3]);

  // one more friend request and a kind of its own beside it: the
  // least recently grown popup gives its place
  await b.srv({ t: 'relationship_update', user: userInfo(9000, { display_name: 'Late' }), kind: 'incoming', status: 'online' });
  await b.srv({ t: 'relationship_update', user: userInfo(9000, { display_name: 'Late' }), kind: 'incoming', status: 'online' });
  await b.srv({ t: 'error', message: 'Refused 19998', code: 0 });
  assert.deepEqual((await popups(p)).map((x) => x.text), ['Refused 19998 (×2)', 'Refused 19999', 'Late sent you a friend request']);
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('a popup leaves on its own time; one that grows starts its time again, and fading ones make room at once', async () => {
  const b = await openChat(env, { members: false });
  const p = b.page;
  await p.evaluate(async () => { window.L = await import('/js/layer.js'); });
  await p.evaluate(() => { L.toast('Too many requests', 'error', 4000); L.toast('Saved', 'ok', 1000); });
  await p.clock.runFor(3000);
  await p.evaluate(() => L.toast('Too many requests', 'error', 4000));
  await p.clock.runFor(3000); // 6 s from the first: 3 s since it grew
  assert.deepEqual((await popups(p)).map((x) => x.text), ['Too many requests (×2)']);
  await p.clock.runFor(1000);
  assert.match(await p.getAttribute('#toasts .toast', 'class'), /\bout\b/);
  // a popup fading out is gone as soon as three others need the room
  await p.evaluate(() => { L.toast('a'); L.toast('b'); L.toast('c'); });
  assert.deepEqual(await p.locator('#toasts .toast').allTextContents(), ['a', 'b', 'c']);
  await p.clock.runFor(4200);
  assert.equal(await p.locator('#toasts .toast').count(), 0);
  await b.close();
});

// A peer's changed key is told in a popup that other kinds never push out:
// raised before a stack already full of errors or into an empty one, it
// stays through ten errors of ten texts (each a kind of its own), on top of
// the newest of them, and leaves only at the end of its own nine seconds.
test('a security alert stays its full time through a flood of other popups', async () => {
  const alert = "bob's security key changed. Their messages are hidden until you verify them.";
  for (const errorsBefore of [0, 3]) {
    const b = await openChat(env, { members: false });
    const p = b.page;
    await p.waitForSelector('.composer-area');
    await watchPopups(p);
    const errors = (from, n) => b.burst('srv', Array.from({ length: n }, (_, i) => ({ t: 'error', message: `Refused ${from + i}`, code: 0 })));
    await errors(0, errorsBefore);
    await b.srv({ t: 'security_alert', user_id: 2, username: 'bob', trust: 'changed' });
    await errors(100, 10);
    assert.deepEqual(await popups(p), [
      { text: alert, more: null, type: 'warn' },
      { text: 'Refused 108', more: null, type: 'error' },
      { text: 'Refused 109', more: null, type: 'error' },
    ], `${errorsBefore} errors before the alert`);
    assert.deepEqual(await p.evaluate(() => [window.built.size, window.mostAtOnce]), [3, 3]);
    // the errors leave on their own time; the alert is still up just short
    // of its nine seconds, and goes at them
    await p.clock.runFor(8900);
    assert.deepEqual((await popups(p)).map((x) => x.text), [alert], `${errorsBefore} errors before the alert`);
    assert.doesNotMatch(await p.getAttribute('#toasts .toast.warn', 'class'), /\bout\b/);
    await p.clock.runFor(200);
    assert.match(await p.getAttribute('#toasts .toast.warn', 'class'), /\bout\b/);
    assert.deepEqual(b.errors, []);
    await b.close();
  }
});

// Rectangles of the composer and of the popups shown, in page pixels.
const layout = (p) => p.evaluate(() => {
  const r = (el) => { const x = el.getBoundingClientRect(); return { top: x.top, bottom: x.bottom, left: x.left, right: x.right }; };
  return {
    composer: r(document.querySelector('.composer-area')),
    shown: [...document.querySelectorAll('#toasts .toast')].filter((e) => e.getClientRects().length).map(r),
  };
});

const overlaps = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;

test('popups never cover the composer: wide, narrow, and with the composer grown tall in the smallest window', async () => {
  const long = 'The server refused that request because too many were sent at once; wait a moment and try again. '.repeat(4);
  const cases = [
    { name: 'wide', viewport: { width: 1600, height: 900 }, lines: 0, shown: 3 },
    { name: 'narrow', viewport: { width: 420, height: 640 }, lines: 0, shown: 3 },
    { name: 'small-tall-composer', viewport: { width: 960, height: 600 }, lines: 40, shown: null },
  ];
  for (const c of cases) {
    const b = await openChat(env, { members: false, viewport: c.viewport });
    const p = b.page;
    await p.waitForSelector('.composer-area');
    if (c.lines) await p.locator('.composer-input').fill(Array.from({ length: c.lines }, (_, i) => 'line ' + i).join('\n'));
    await p.evaluate(async (t) => {
      const L = await import('/js/layer.js');
      L.toast('First: ' + t, 'error', 4000, 4029);
      L.toast('Second: ' + t, 'warn');
      L.toast('Third: ' + t, 'info', 4000, 0, { kind: 'x', more: (n) => `${n} more` });
      L.toast('Third again', 'info', 4000, 0, { kind: 'x', more: (n) => `${n} more` });
    }, long);
    await p.clock.runFor(150);
    const { composer, shown } = await layout(p);
    if (c.shown != null) assert.equal(shown.length, c.shown, `${c.name}: every popup fits above the composer`);
    for (const t of shown) assert.ok(!overlaps(t, composer), `${c.name}: a popup ${JSON.stringify(t)} covers the composer ${JSON.stringify(composer)}`);
    if (!c.shown) {
      // the composer takes half the window: the newest popup still shows, the
      // oldest waits hidden
      assert.ok(shown.length >= 1 && shown.length < 3, `${c.name}: ${shown.length} popups shown`);
      assert.equal(await p.locator('#toasts .toast.unfit').first().locator('.toast-text').textContent().then((s) => s.slice(0, 6)), 'First:');
    }
    await shot(p, 'popups-' + c.name);
    assert.deepEqual(b.errors, []);
    await b.close();
  }
});
