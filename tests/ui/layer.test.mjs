// Toasts, modals, menus, popouts, the Escape stack and tooltips.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, ok, text } from './harness.mjs';
import { NOT_SAVED, SAVED, richReply } from './fixtures.mjs';

const env = useBrowser(before, after);

async function page() {
  const b = await env.open({ answers: { get_session: ok(NOT_SAVED) } });
  await b.page.waitForSelector('.auth-form');
  await b.page.evaluate(async () => { window.L = await import('/js/layer.js'); window.U = await import('/js/util.js'); });
  return b;
}

test('toasts stack in order, leave independently, and carry a code label only for a non-zero code', async () => {
  const b = await page();
  const p = b.page;
  await p.evaluate(() => { L.toast('first', 'info', 1000); L.toast('second', 'error', 3000, 4012); L.toast('third', 'ok'); });
  assert.deepEqual(await p.locator('#toasts .toast').allTextContents(), ['first', 'secondError 4012', 'third']);
  assert.equal(await p.locator('.toast-code').count(), 1);
  assert.equal(await p.getAttribute('.toast-code', 'title'), 'Calvaren error code');
  await p.clock.runFor(1000);
  assert.match(await p.getAttribute('#toasts .toast >> nth=0', 'class'), /\bout\b/);
  await p.clock.runFor(200);
  assert.deepEqual(await p.locator('#toasts .toast').allTextContents(), ['secondError 4012', 'third']);
  await p.clock.runFor(2000); // t = 3200: the second has faded out and gone
  assert.deepEqual(await p.locator('#toasts .toast').allTextContents(), ['third']);
  await p.clock.runFor(1000);
  assert.equal(await p.locator('#toasts .toast').count(), 0);
  assert.equal(await p.locator('#toasts').count(), 1, 'the box stays');
  await b.close();
});

test('a confirmation resolves once: Cancel and the close button give false, the confirm button true', async () => {
  const b = await page();
  const p = b.page;
  const ask = (how) => p.evaluate(async (how) => {
    const pr = L.confirmModal('Delete?', 'Really?', 'Delete', true);
    const m = [...document.querySelectorAll('.modal')].pop();
    if (how === 'cancel') m.querySelector('.m-foot .btn.link').click();
    if (how === 'x') m.querySelector('.m-x').click();
    if (how === 'confirm') { m.querySelector('.m-foot .btn.danger').click(); m.querySelector('.m-x').click(); }
    if (how === 'back') m.parentElement.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
    if (how === 'escape') document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    return pr;
  }, how);
  assert.equal(await ask('cancel'), false);
  assert.equal(await ask('x'), false);
  assert.equal(await ask('confirm'), true);
  assert.equal(await ask('back'), false);
  assert.equal(await ask('escape'), false);
  assert.equal(await text(p, '.modal .m-text'), 'Really?');
  await p.clock.runFor(120);
  assert.equal(await p.locator('.modal-back').count(), 0);
  await b.close();
});

test('Escape closes the newest first: popout over a menu replaces it; then the popout, then the modal', async () => {
  const b = await page();
  const p = b.page;
  await p.evaluate(() => {
    window.log = [];
    document.addEventListener('keydown', (e) => { if (e.key === 'Escape') log.push('view'); });
    const { el } = L.openModal({ title: 'Base', body: U.h('button', { id: 'anchor' }, 'anchor'), onClose: () => log.push('modal') });
    const a = el.querySelector('#anchor');
    L.openMenu(a, [{ label: 'One' }, '-', null, { label: 'Two', danger: true, hint: 'Ctrl+T', icon: 'trash' }], { onClose: () => log.push('menu') });
    L.openPopout(a, U.h('div', { class: 'pc' }, 'card'), { onClose: () => log.push('popout') });
  });
  assert.equal(await p.locator('.menu').count(), 0);
  assert.deepEqual(await p.evaluate(() => log), ['menu']);
  await p.keyboard.press('Escape');
  assert.equal(await p.locator('.popout').count(), 0);
  assert.equal(await p.locator('.modal-back').count(), 1);
  await p.keyboard.press('Escape');
  await p.clock.runFor(120);
  assert.equal(await p.locator('.modal-back').count(), 0);
  assert.deepEqual(await p.evaluate(() => log), ['menu', 'popout', 'modal']);
  await p.keyboard.press('Escape');
  assert.deepEqual(await p.evaluate(() => log), ['menu', 'popout', 'modal', 'view'], 'with nothing open Escape reaches the views');
  await b.close();
});

test('menus: item order and parts, click closes first, outside press closes, the anchor does not; placement flips above', async () => {
  const b = await page();
  const p = b.page;
  await p.evaluate(() => {
    window.log = [];
    const a = U.h('button', { id: 'a1', style: 'position:fixed;left:100px;top:100px;width:80px;height:30px' }, 'menu');
    const low = U.h('button', { id: 'a2', style: 'position:fixed;left:100px;bottom:20px;width:80px;height:30px' }, 'low');
    document.getElementById('layer').append(a, low);
    window.openA = () => L.openMenu(a, [{ label: 'One', onClick: () => log.push(document.querySelector('.menu') ? 'open' : 'closed') },
      '-', { label: 'Two', hint: 'Ctrl+T', icon: 'trash', danger: true, brand: true }]);
    window.openLow = () => L.openMenu(low, [{ label: 'A' }, { label: 'B' }, { label: 'C' }]);
  });
  await p.evaluate(() => openA());
  const parts = await p.evaluate(() => [...document.querySelectorAll('.menu > *')].map((e) => e.className + '|' + [...e.children].map((c) => c.className || c.textContent).join(',')));
  assert.deepEqual(parts, ['menu-item|One', 'menu-sep|', 'menu-item danger brand|Two,hint,mi-ic']);
  // placement is read from the menu's own position (its entry animation scales it)
  const placed = () => p.evaluate(() => {
    const m = document.querySelector('.menu');
    const f = document.getElementById('frame').getBoundingClientRect();
    return { top: f.top + parseFloat(m.style.top), bottom: f.top + parseFloat(m.style.top) + m.offsetHeight };
  });
  assert.equal((await placed()).top, 134, '4 px under the anchor');
  await p.clock.runFor(0);
  await p.click('#a1');
  assert.equal(await p.locator('.menu').count(), 1, 'a press on the anchor keeps it');
  await p.click('.menu-item >> nth=0');
  assert.deepEqual(await p.evaluate(() => log), ['closed']);
  await p.evaluate(() => openA());
  await p.clock.runFor(0);
  await p.mouse.click(600, 400);
  assert.equal(await p.locator('.menu').count(), 0);
  await p.evaluate(() => openLow());
  const m = await placed();
  const a = await p.locator('#a2').boundingBox();
  assert.equal(m.bottom, a.y - 4, 'opens above an anchor near the bottom');
  await b.close();
});

test('a modal whose onClose opens another leaves the new one open; focus goes to the first text field after 30 ms', async () => {
  const b = await page();
  const p = b.page;
  await p.evaluate(() => {
    const first = L.openModal({ title: 'One', body: U.h('input', { id: 'i1' }), onClose: () => L.openModal({ title: 'Two', body: U.h('div', null, U.h('input', { type: 'checkbox' }), U.h('textarea', { id: 't2' })) }) });
    window.first = first;
  });
  await p.clock.runFor(30);
  assert.equal(await p.evaluate(() => document.activeElement.id), 'i1');
  await p.evaluate(() => first.close());
  await p.clock.runFor(200);
  assert.deepEqual(await p.locator('.modal h2').allTextContents(), ['Two']);
  assert.equal(await p.evaluate(() => document.activeElement.id), 't2');
  await b.close();
});

test('tooltips: shown on hover from data-tip, flipped below under the title bar, hidden on press, never hit-tested', async () => {
  const b = await page();
  const p = b.page;
  await p.evaluate(() => {
    document.getElementById('layer').append(
      U.h('button', { id: 'top', dataset: { tip: 'Under the bar' }, style: 'position:fixed;left:300px;top:44px;width:60px;height:20px' }, U.h('span', { id: 'inner' }, 'x')),
      U.h('button', { id: 'mid', dataset: { tip: 'Right side', tipSide: 'right' }, style: 'position:fixed;left:300px;top:300px;width:60px;height:20px' }, 'y'));
  });
  await p.hover('#inner');
  assert.equal(await text(p, '.tooltip'), 'Under the bar');
  assert.equal(await p.getAttribute('.tooltip', 'class'), 'tooltip bottom show');
  const tip = await p.locator('.tooltip').boundingBox();
  assert.ok(tip.y >= 64 + 8 - 1);
  await p.hover('#mid');
  assert.equal(await p.getAttribute('.tooltip', 'class'), 'tooltip right show');
  assert.equal(await p.evaluate(() => getComputedStyle(document.querySelector('.tooltip')).pointerEvents), 'none');
  await p.mouse.down();
  assert.doesNotMatch(await p.getAttribute('.tooltip', 'class'), /show/);
  await p.mouse.up();
  await b.close();
});

test('a pressed element\'s tooltip stays closed while the pointer rests there, also when the element is drawn again under it', async () => {
  const b = await page();
  const p = b.page;
  // a header button that a click replaces with a new one in the same place,
  // as the conversation header does when its call button starts a call
  await p.evaluate(() => {
    const bar = U.h('div', { id: 'bar', style: 'position:fixed;left:300px;top:300px' });
    const draw = () => bar.replaceChildren(U.h('button', {
      class: 'call', dataset: { tip: 'Start video call', tipSide: 'bottom' }, style: 'width:40px;height:30px', onclick: draw,
    }, 'v'));
    draw();
    document.getElementById('layer').append(bar, U.h('button', { id: 'other', style: 'position:fixed;left:600px;top:300px;width:40px;height:30px' }, 'o'));
  });
  const shown = () => p.evaluate(() => [...document.querySelectorAll('.tooltip.show')].map((t) => t.textContent));
  await p.hover('.call');
  assert.deepEqual(await shown(), ['Start video call']);
  const box = await p.locator('.call').boundingBox();
  const at = [box.x + box.width / 2, box.y + box.height / 2];
  await p.mouse.click(...at);
  // the engine reports the new button under the resting pointer
  await p.mouse.move(...at);
  assert.deepEqual(await shown(), [], 'the tip of the button just pressed came back');
  // moved off and back on, it shows as before
  await p.hover('#other');
  await p.hover('.call');
  assert.deepEqual(await shown(), ['Start video call']);
  await b.close();
});

test('a full-window page closes on Escape only when nothing floats over it', async () => {
  const b = await env.open({ answers: { get_session: ok(SAVED), resume: ok(richReply()) } });
  const p = b.page;
  await p.waitForSelector('.layout');
  await p.click('.up-btn.gear');
  await p.waitForSelector('.fullscreen-layer');
  await p.evaluate(async () => { const L = await import('/js/layer.js'); L.openMenu(document.querySelector('.set-close'), [{ label: 'x' }]); });
  await p.keyboard.press('Escape');
  assert.equal(await p.locator('.menu').count(), 0);
  assert.equal(await p.locator('.fullscreen-layer:not(.out)').count(), 1);
  await p.keyboard.press('Escape');
  assert.equal(await p.locator('.fullscreen-layer.out').count(), 1);
  await p.clock.runFor(160);
  assert.equal(await p.locator('.fullscreen-layer').count(), 0);
  await b.close();
});
