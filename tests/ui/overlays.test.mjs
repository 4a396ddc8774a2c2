// The look of the shared dialog contents, the quick switcher and the image
// viewer: element trees as the dialogs build them, checked through computed
// styles and looked at in screenshots.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, ok, shot } from './harness.mjs';
import { NOT_SAVED } from './fixtures.mjs';

const env = useBrowser(before, after);

async function page(viewport) {
  const b = await env.open({ answers: { get_session: ok(NOT_SAVED) }, viewport });
  await b.page.waitForSelector('.auth-form');
  await b.page.evaluate(async () => {
    window.L = await import('/js/layer.js');
    window.U = await import('/js/util.js');
  });
  return b;
}

const settle = (p) => p.evaluate(() => { for (const a of document.getAnimations()) a.finish(); });

test('dialog contents: icon upload, code row, invite list, channel types with radio marks, warning box', async () => {
  const b = await page();
  const p = b.page;
  await p.evaluate(() => {
    const { h, I } = U;
    const type = (kind, title, desc, sel) => h('label', { class: 'ch-type' + (sel ? ' sel' : ''), dataset: { kind } },
      h('span', { class: 'ct-ic' }, I(kind === 'text' ? 'hash' : 'speaker', 24)),
      h('div', null, h('span', { class: 'ct-title' }, title), h('span', { class: 'ct-desc' }, desc)),
      h('span', { class: 'radio' }));
    const friend = (name) => h('div', { class: 'inv-f' }, U.avatar({ id: name.length, display_name: name }, { size: 32 }),
      h('span', null, name), h('button', { class: 'btn secondary sm outline', type: 'button' }, 'Invite'));
    L.openModal({
      title: 'Create a server', subtitle: 'Give it a name and an icon.',
      body: h('div', null,
        h('div', { class: 'cs-icon-row' }, h('button', { class: 'icon-upload', type: 'button' },
          h('div', { class: 'iu-empty' }, I('upload', 24), 'UPLOAD'), h('span', { class: 'iu-plus' }, I('plus', 14, 3)))),
        h('div', { class: 'inv-friends' }, friend('Marlow'), friend('Quinn with a rather long display name that runs on')),
        h('div', { class: 'code-row' }, h('input', { class: 'input', value: 'https://calvaren.example/i/AbC123' }),
          h('button', { class: 'btn primary sm', type: 'button' }, 'Copy')),
        h('label', { class: 'f-label mt' }, 'Channel type'),
        h('div', { class: 'ch-types' }, type('text', 'Text', 'Messages, files and threads of conversation', true),
          type('voice', 'Voice', 'Drop-in voice, video and screen sharing', false)),
        h('div', { class: 'warn-box', style: { marginTop: '16px' } }, 'Anyone with this link can join.')),
      footer: [{ label: 'Back', kind: 'link' }, { label: 'Create', kind: 'primary' }],
    });
  });
  await settle(p);
  const st = await p.evaluate(() => {
    const cs = (s, pseudo) => getComputedStyle(document.querySelector(s), pseudo);
    return {
      upload: [cs('.icon-upload').width, cs('.icon-upload').borderRadius],
      empty: cs('.iu-empty').borderStyle,
      plus: [cs('.iu-plus').top, cs('.iu-plus').right, cs('.iu-plus').width],
      sel: cs('.ch-type.sel').borderColor,
      dot: cs('.ch-type.sel .radio', '::after').content,
      noDot: cs('.ch-type:not(.sel) .radio', '::after').content,
      inviteBtn: parseFloat(cs('.inv-f .btn').width) >= 72,
      nameEllipsis: cs('.inv-f > span:not(.ic):not(.av-st)').textOverflow,
      warn: cs('.warn-box').color,
    };
  });
  assert.deepEqual(st.upload, ['80px', '22px']);
  assert.equal(st.empty, 'dashed');
  assert.deepEqual(st.plus, ['-4px', '-4px', '22px']);
  assert.equal(st.sel, 'rgb(123, 79, 224)');
  assert.equal(st.dot, '""');
  assert.equal(st.noDot, 'none');
  assert.ok(st.inviteBtn);
  assert.equal(st.nameEllipsis, 'ellipsis');
  assert.equal(st.warn, 'rgb(243, 207, 134)');
  await p.locator('.icon-upload').hover();
  await settle(p);
  assert.equal(await p.evaluate(() => getComputedStyle(document.querySelector('.iu-empty')).borderTopColor), 'rgb(123, 79, 224)');
  await shot(p, 'overlays-dialog-contents');
  await b.close();
});

test('dialogs on a narrow window take its width less 24, whatever their own width; wider windows keep it', async () => {
  for (const [width, want] of [[700, [676, 676, 676]], [761, [440, 560, 600]], [1280, [440, 560, 600]]]) {
    const b = await page({ width, height: 600 });
    const got = await b.page.evaluate(() => ['', 'qs-modal', 'report-modal'].map((cls) => {
      const m = L.openModal({ title: 'A dialog', className: cls, body: U.h('p', { class: 'm-text' }, 'Its words.') });
      const el = [...document.querySelectorAll('.modal')].at(-1);
      const w = el.offsetWidth; // its laid-out width, not the opening animation's scale
      m.close();
      return w;
    }));
    assert.deepEqual(got, want, `${width} px`);
    if (width === 700) {
      await b.page.evaluate(() => L.openModal({ title: 'Delete this message?', body: U.h('p', { class: 'm-text' }, 'It goes for everyone.') }));
      await settle(b.page);
      await shot(b.page, 'overlays-dialog-700');
    }
    assert.deepEqual(b.errors, []);
    await b.close();
  }
});

test('group-DM picker and quick switcher', async () => {
  const b = await page();
  const p = b.page;
  await p.evaluate(() => {
    const { h, I } = U;
    const row = (id, name, user, checked) => h('label', { class: 'gd-row' }, U.avatar({ id, display_name: name }, { size: 32, status: 'online' }),
      h('span', { class: 'gd-name' }, name, h('small', null, user)), h('input', { type: 'checkbox', checked: checked ? 1 : 0 }),
      h('span', { class: 'box' }, I('check', 14, 3)));
    L.openModal({
      className: 'small',
      body: h('div', { class: 'group-dm' }, h('h3', null, 'Select friends'), h('span', { class: 'gd-count' }, 'You can add 8 more friends.'),
        h('input', { class: 'input', placeholder: 'Type the username of a friend' }),
        h('div', { class: 'gd-list' }, row(2, 'Marlow', 'marlow', true), row(3, 'Quinn', 'quinn', false), row(4, 'Sasha', 'sasha', false)),
        h('button', { class: 'btn primary block', disabled: true }, 'Create DM')),
    });
  });
  await settle(p);
  await shot(p, 'overlays-group-dm');
  const gd = await p.evaluate(() => {
    const r = getComputedStyle(document.querySelector('.gd-row'));
    return [r.paddingTop, r.paddingLeft, r.borderRadius, getComputedStyle(document.querySelector('.gd-list')).maxHeight];
  });
  assert.deepEqual(gd, ['6px', '8px', '8px', '300px']);
  await p.keyboard.press('Escape');
  await p.evaluate(() => {
    const { h, I } = U;
    const item = (ic, label, sub, sel) => h('div', { class: 'qs-item' + (sel ? ' sel' : '') }, I(ic, 18), h('span', { class: 'qs-label' }, label), h('span', { class: 'qs-sub' }, sub));
    L.openModal({
      className: 'qs-modal', closeX: false,
      body: h('div', { class: 'qs' }, h('input', { class: 'qs-input', placeholder: 'Where would you like to go?' }),
        h('div', { class: 'qs-results' }, item('hash', 'general', 'Night Owls', true), item('speaker', 'Lounge', 'Night Owls'), item('at', 'Marlow', 'Direct message')),
        h('div', { class: 'qs-tip' }, h('b', null, 'PROTIP: '), 'Press Ctrl+K anytime to open this.')),
    });
  });
  await p.clock.runFor(120);
  await settle(p);
  await shot(p, 'overlays-quick-switcher');
  const qs = await p.evaluate(() => {
    const cs = (s) => getComputedStyle(document.querySelector(s));
    return [cs('.modal.qs-modal').width, cs('.qs-input').height, cs('.qs-item').height, cs('.qs-item.sel').backgroundColor,
      cs('.qs-tip b').color, document.activeElement.className];
  });
  assert.deepEqual(qs, ['560px', '52px', '38px', 'rgba(123, 79, 224, 0.15)', 'rgb(182, 158, 238)', 'qs-input']);
  assert.equal(await p.evaluate(() => getComputedStyle(document.querySelector('.qs-input')).borderColor), 'rgb(123, 79, 224)', 'focus ring');
  await b.close();
});

// A lightbox tree as the image viewer builds it, with a generated picture.
function buildLightbox(p) {
  return p.evaluate(() => {
    const { h, I } = U;
    const c = document.createElement('canvas');
    c.width = 1600; c.height = 1000;
    const g = c.getContext('2d');
    const grad = g.createLinearGradient(0, 0, 1600, 1000);
    grad.addColorStop(0, '#7b4fe0'); grad.addColorStop(1, '#2fb3a3');
    g.fillStyle = grad; g.fillRect(0, 0, 1600, 1000);
    const btn = (cls, ic, label) => h('button', { class: 'lb-btn' + (cls ? ' ' + cls : ''), 'aria-label': label, dataset: { tip: label } }, I(ic, 20, 2.2));
    const lb = h('div', { class: 'lightbox', role: 'dialog', 'aria-modal': 'true', 'aria-label': 'Image viewer' },
      h('div', { class: 'lb-top' }, h('div', { class: 'lb-title' }, h('span', { class: 'lb-name' }, 'sunset-over-the-harbour.png'), h('span', { class: 'lb-count' }, '2 of 5')),
        btn('', 'zoomIn', 'Zoom (Z)'), btn('', 'download', 'Save original (S)'), btn('', 'x', 'Close (Esc)')),
      h('div', { class: 'lb-stage' }, h('img', { class: 'lb-img in', src: c.toDataURL('image/png'), alt: '', draggable: 'false' })),
      btn('lb-prev', 'chevronLeft', 'Previous (←)'), btn('lb-next', 'chevronRight', 'Next (→)'));
    document.getElementById('layer').appendChild(lb);
    return new Promise((r) => { const im = lb.querySelector('img'); if (im.complete) r(); else im.onload = r; });
  });
}

test('image viewer: the picture fits the stage, zoom shows it at its size and hides previous and next', async () => {
  const b = await page();
  const p = b.page;
  await buildLightbox(p);
  await settle(p);
  await shot(p, 'overlays-lightbox');
  const fit = await p.evaluate(() => {
    const st = document.querySelector('.lb-stage').getBoundingClientRect();
    const im = document.querySelector('.lb-img').getBoundingClientRect();
    const prev = getComputedStyle(document.querySelector('.lb-prev'));
    return { inside: im.width <= st.width && im.height <= st.height + 0.5, w: im.width, prev: prev.display, left: prev.left, opacity: getComputedStyle(document.querySelector('.lb-img')).opacity };
  });
  assert.ok(fit.inside && fit.w < 1600, JSON.stringify(fit));
  assert.deepEqual([fit.prev, fit.left, fit.opacity], ['flex', '14px', '1']);
  await p.evaluate(() => document.querySelector('.lightbox').classList.add('zoomed'));
  const z = await p.evaluate(() => ({
    w: document.querySelector('.lb-img').getBoundingClientRect().width,
    prev: getComputedStyle(document.querySelector('.lb-prev')).display,
    next: getComputedStyle(document.querySelector('.lb-next')).display,
    scroll: getComputedStyle(document.querySelector('.lb-stage')).overflow,
  }));
  assert.deepEqual(z, { w: 1600, prev: 'none', next: 'none', scroll: 'auto' });
  await p.evaluate(() => { const lb = document.querySelector('.lightbox'); lb.classList.remove('zoomed'); lb.querySelector('.lb-prev').hidden = true; });
  assert.equal(await p.evaluate(() => getComputedStyle(document.querySelector('.lb-prev')).display), 'none');
  await b.close();
});

test('image viewer on a narrow window: no side padding, previous and next near the bottom', async () => {
  const b = await page({ width: 480, height: 800 });
  const p = b.page;
  await buildLightbox(p);
  await settle(p);
  await shot(p, 'overlays-lightbox-narrow');
  const n = await p.evaluate(() => {
    const st = getComputedStyle(document.querySelector('.lb-stage'));
    const prev = document.querySelector('.lb-prev').getBoundingClientRect();
    const lb = document.querySelector('.lightbox').getBoundingClientRect();
    return [st.padding, Math.round(lb.bottom - prev.bottom)];
  });
  assert.deepEqual(n, ['4px 0px 16px', 18]);
  await b.close();
});
