// The emoji picker and the colour picker popouts, and the pictures one
// picks for one's avatar, banner or a server's icon.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, ok, shot } from './harness.mjs';
import { NOT_SAVED, richReply, signedIn } from './fixtures.mjs';
import { encodeGif, encodePng, pngChunk } from './png.mjs';

const env = useBrowser(before, after);

const DEFAULT_RECENT = ['👍', '😂', '❤\uFE0F', '🔥', '😭', '🎉', '👀', '💯'];

// The sign-in screen with the picker modules loaded and an anchor button in
// the layer's lower right area.
async function page(storage = {}) {
  const b = await env.open({ answers: { get_session: ok(NOT_SAVED) }, storage });
  const p = b.page;
  await p.waitForSelector('.auth-form');
  await p.evaluate(async () => {
    window.E = await import('/js/emoji.js');
    window.C = await import('/js/colorpicker.js');
    window.L = await import('/js/layer.js');
    window.U = await import('/js/util.js');
    window.log = [];
    const a = U.h('button', { id: 'anchor', class: 'btn', style: { position: 'absolute', left: '760px', top: '560px' } }, 'anchor');
    const a2 = U.h('button', { id: 'anchor2', class: 'btn', style: { position: 'absolute', left: '420px', top: '120px' } }, 'colour');
    document.getElementById('layer').append(a, a2);
  });
  return b;
}

const stored = (p, key) => p.evaluate((k) => JSON.parse(localStorage.getItem(k)), key);

test('the emoji table: seven categories, 429 distinct emoji, the joined and variation-selector entries kept whole', async () => {
  const b = await page();
  const t = await b.page.evaluate(() => E.EMOJI.map((c) => ({ name: c.name, icon: c.icon, n: c.list.length, list: c.list })));
  assert.deepEqual(t.map((c) => [c.name, c.icon, c.n]), [
    ['Smileys', '😀', 103], ['People', '👋', 47], ['Nature', '🐶', 73], ['Food', '🍕', 56],
    ['Activities', '🎮', 42], ['Objects', '💡', 53], ['Symbols', '❤\uFE0F', 55]]);
  const all = t.flatMap((c) => c.list);
  assert.equal(new Set(all).size, 429);
  assert.ok(t[1].list.includes('🧑\u200d💻'));
  assert.ok(t[1].list.includes('✌\uFE0F') && t[6].list[0] === '❤\uFE0F');
  assert.ok(all.every((e) => e && !/\s/.test(e)));
  await b.close();
});

test('emoji picker: tree, default recent list, preview on hover, above the anchor at its end', async () => {
  const b = await page();
  const p = b.page;
  await p.evaluate(() => {
    window.closer = E.emojiPicker(document.getElementById('anchor'), (e) => log.push(e));
    for (const a of document.getAnimations()) a.finish();
  });
  assert.equal(await p.evaluate(() => typeof closer), 'function');
  assert.equal(await p.locator('.popout.ep-pop > .emoji-picker').count(), 1);
  assert.equal((await p.locator('.ep-head').textContent()).trim(), 'Emoji');
  assert.equal(await p.locator('.ep-head > span svg').count(), 1);
  const tabs = await p.locator('.ep-rail .ep-tab').evaluateAll((els) => els.map((e) => [e.textContent, e.dataset.tip, e.dataset.tipSide]));
  assert.deepEqual(tabs.map((t) => t[1]), ['Frequently used', 'Smileys', 'People', 'Nature', 'Food', 'Activities', 'Objects', 'Symbols']);
  assert.equal(tabs[0][0], '🕘');
  assert.ok(tabs.every((t) => t[2] === 'right'));
  assert.deepEqual(await p.locator('.ep-sec').first().locator('.ep-e').allTextContents(), DEFAULT_RECENT);
  assert.equal(await p.locator('.ep-grid .ep-e').count(), 429 + 8);
  assert.deepEqual(await p.locator('.ep-preview span').allTextContents(), ['😀', 'Pick an emoji']);
  await p.locator('.ep-sec').nth(2).locator('.ep-e').nth(3).hover();
  assert.deepEqual(await p.locator('.ep-preview span').allTextContents(), ['🖖', 'People · shift-click to pick several']);
  const [pop, anc] = await p.evaluate(() => [document.querySelector('.popout').getBoundingClientRect().toJSON(),
    document.getElementById('anchor').getBoundingClientRect().toJSON()]);
  assert.ok(pop.bottom <= anc.top, 'opens above');
  assert.ok(Math.abs(pop.right - anc.right) < 1, 'aligned to the anchor\'s end');
  await shot(p, 'pickers-emoji');
  await p.keyboard.press('Escape');
  assert.equal(await p.locator('.emoji-picker').count(), 0);
  assert.deepEqual(await stored(p, 'tolvane.recentEmoji'), null, 'looking picks nothing');
  await b.close();
});

test('emoji picker: a click picks and closes, a shift-click keeps it open; the recent list updates on the next opening', async () => {
  const b = await page();
  const p = b.page;
  const open = () => p.evaluate(() => E.emojiPicker(document.getElementById('anchor'), (e) => log.push(e)));
  await open();
  const cell = (sec, i) => p.locator('.ep-sec').nth(sec).locator('.ep-e').nth(i);
  await cell(1, 0).click({ modifiers: ['Shift'] }); // 😀
  await cell(1, 1).click({ modifiers: ['Shift'] }); // 😃
  assert.equal(await p.locator('.emoji-picker').count(), 1);
  assert.deepEqual(await p.evaluate(() => log), ['😀', '😃']);
  assert.deepEqual(await p.locator('.ep-sec').first().locator('.ep-e').allTextContents(), DEFAULT_RECENT, 'shown as it was at opening');
  await cell(0, 3).click(); // 🔥 from the recent list: moves to the front, no repeat
  assert.equal(await p.locator('.emoji-picker').count(), 0);
  assert.deepEqual(await p.evaluate(() => log), ['😀', '😃', '🔥']);
  const want = ['🔥', '😃', '😀', '👍', '😂', '❤\uFE0F', '😭', '🎉', '👀', '💯'];
  assert.deepEqual(await stored(p, 'tolvane.recentEmoji'), want);
  await open();
  assert.deepEqual(await p.locator('.ep-sec').first().locator('.ep-e').allTextContents(), want);
  await b.close();
});

test('recent emoji: the default list plus a ninth pick holds nine; 25 distinct picks keep the 24 newest; bad storage reads as the default', async () => {
  const b = await page();
  const p = b.page;
  const pick = (list) => p.evaluate((list) => {
    for (const e of list) {
      E.emojiPicker(document.getElementById('anchor'), () => {});
      const btn = [...document.querySelectorAll('.ep-sec:not(:first-child) .ep-e')].find((x) => x.textContent === e);
      btn.click();
    }
  }, list);
  await pick(['🐶']);
  assert.deepEqual(await stored(p, 'tolvane.recentEmoji'), ['🐶', ...DEFAULT_RECENT]);
  const smileys = await p.evaluate(() => E.EMOJI[0].list.slice(0, 25));
  await pick(smileys);
  const got = await stored(p, 'tolvane.recentEmoji');
  assert.equal(got.length, 24);
  assert.deepEqual(got, smileys.slice(1).reverse());
  await p.evaluate(() => localStorage.setItem('tolvane.recentEmoji', '{"not":"a list"}'));
  await p.evaluate(() => E.emojiPicker(document.getElementById('anchor'), () => {}));
  assert.deepEqual(await p.locator('.ep-sec').first().locator('.ep-e').allTextContents(), DEFAULT_RECENT);
  await p.evaluate(() => localStorage.setItem('tolvane.recentEmoji', 'not json'));
  await p.evaluate(() => E.emojiPicker(document.getElementById('anchor'), () => {}));
  assert.deepEqual(await p.locator('.ep-sec').first().locator('.ep-e').allTextContents(), DEFAULT_RECENT);
  await b.close();
});

test('emoji picker: a rail tab scrolls its category to the top of the grid; options override the placement', async () => {
  const b = await page();
  const p = b.page;
  await p.evaluate(() => E.emojiPicker({ left: 300, right: 300, top: 200, bottom: 200, width: 0, height: 0 }, () => {},
    { side: 'bottom', align: 'start', className: 'ep-pop extra' }) && document.getAnimations().forEach((a) => a.finish()));
  const pop = await p.evaluate(() => document.querySelector('.popout').getBoundingClientRect().toJSON());
  assert.ok(pop.top >= 200 && Math.abs(pop.left - 300) < 1);
  assert.match(await p.getAttribute('.popout', 'class'), /\bextra\b/);
  for (const i of [5, 2, 7]) {
    await p.locator('.ep-tab').nth(i).click();
    const off = await p.evaluate((i) => {
      const g = document.querySelector('.ep-grid');
      return document.querySelectorAll('.ep-sec')[i].getBoundingClientRect().top - g.getBoundingClientRect().top;
    }, i);
    assert.ok(Math.abs(off) < 1, `section ${i} at the grid's top (off by ${off})`);
  }
  await b.close();
});

// ---- colour picker ----

test('normalizeHex, recentColors and the colour conversions', async () => {
  const b = await page({ 'tolvane.recentColors': JSON.stringify(['#ABC', 'nope', '112233', null, '#445566', '#1', '#aabbcc', '#a', '#b', '#c', '#000', '#fff', '#123', '#234']) });
  const p = b.page;
  const r = await p.evaluate(() => {
    const cases = ['abc', '#ABC', '  #a1B2c3 ', 'A1B2C3', '#abcd', '##abc', 'ab', '', null, undefined, '#abcdeg', '#aabbcc ', 'abc1234'];
    const norm = cases.map((c) => C.normalizeHex(c));
    // every "#rrggbb" survives the trip through hue, saturation and value
    let bad = null;
    for (let n = 0; n < 0x1000000 && !bad; n += 1) {
      const hex = '#' + n.toString(16).padStart(6, '0');
      const { h, s, v } = C.hexToHsv(hex);
      if (!(h >= 0 && h < 360) || C.hsvToHex(h, s, v) !== hex) bad = hex;
    }
    return { norm, bad, recent: C.recentColors(), hsv: ['#ff0000', '#00ff00', '#0000ff', '#ff00ff', '#000000', '#808080'].map(C.hexToHsv) };
  });
  assert.deepEqual(r.norm, ['#aabbcc', '#aabbcc', '#a1b2c3', '#a1b2c3', null, null, null, null, null, null, null, '#aabbcc', null]);
  assert.equal(r.bad, null);
  assert.deepEqual(r.recent, ['#aabbcc', '#112233', '#445566', '#aabbcc', '#000000', '#ffffff', '#112233', '#223344']);
  assert.deepEqual(r.hsv.map((x) => x.h), [0, 120, 240, 300, 0, 0]);
  assert.deepEqual(r.hsv.slice(0, 4).map((x) => [x.s, x.v]), [[1, 1], [1, 1], [1, 1], [1, 1]]);
  assert.equal(r.hsv[4].s, 0);
  await p.evaluate(() => localStorage.setItem('tolvane.recentColors', '[broken'));
  assert.deepEqual(await p.evaluate(() => C.recentColors()), []);
  await b.close();
});

function openCp(p, initial, presets) {
  return p.evaluate(({ initial, presets }) => {
    C.openColorPicker(document.getElementById('anchor2'), initial, {
      onInput: (x) => log.push('input ' + x), onDone: (x) => log.push('done ' + x), presets,
    });
    // settle the popout's opening animation so that positions are final
    for (const a of document.getAnimations()) a.finish();
  }, { initial, presets });
}

const cpState = (p) => p.evaluate(() => {
  const q = (s) => document.querySelector(s);
  return {
    hex: q('.cp-hex').value, bad: q('.cp-hex').classList.contains('bad'), hue: q('.cp-sv').style.getPropertyValue('--hue'),
    now: q('.cp-hue').getAttribute('aria-valuenow'), chip: q('.cp-chip').style.background, knobLeft: q('.cp-knob').style.left,
    knobTop: q('.cp-knob').style.top, hknobLeft: q('.cp-hknob').style.left, focus: document.activeElement?.className,
  };
});

test('colour picker: tree, an invalid start colour, and closing without a change reports only onDone', async () => {
  const b = await page();
  const p = b.page;
  await openCp(p, 'not a colour', []);
  assert.equal(await p.locator('.popout.cp-pop > .cp').count(), 1);
  const attrs = await p.evaluate(() => {
    const a = (s, n) => document.querySelector(s).getAttribute(n);
    return [a('.cp-sv', 'tabindex'), a('.cp-sv', 'role'), a('.cp-sv', 'aria-label'), a('.cp-hue', 'aria-label'),
      a('.cp-hue', 'aria-valuemin'), a('.cp-hue', 'aria-valuemax'), a('.cp-hex', 'maxlength'), a('.cp-hex', 'aria-label'),
      a('.cp-hex', 'spellcheck'), document.querySelector('.cp-row button').className, document.querySelector('.cp-row button').textContent];
  });
  assert.deepEqual(attrs, ['0', 'slider', 'Saturation and brightness', 'Hue', '0', '360', '7', 'Hex color', 'false', 'btn primary sm', 'Done']);
  assert.equal(await p.locator('.cp-recent').count(), 0, 'no swatch row without recent colours or presets');
  const s = await cpState(p);
  assert.equal(s.hex, '#4f8ef7');
  assert.equal(s.chip, 'rgb(79, 142, 247)');
  assert.equal(s.hue, `hsl(${(((79 - 142) / (247 - 79)) + 4) * 60} 100% 50%)`);
  assert.equal(s.now, '218');
  await p.clock.runFor(20);
  assert.equal((await cpState(p)).focus, 'cp-sv', 'the square takes the focus on the next frame');
  await p.locator('.cp-row .btn').click();
  assert.equal(await p.locator('.cp').count(), 0);
  assert.deepEqual(await p.evaluate(() => log), ['done #4f8ef7']);
  assert.equal(await stored(p, 'tolvane.recentColors'), null);
  await b.close();
});

test('colour picker: dragging the square reports at most once a frame with the newest colour; closing reports once more, then done', async () => {
  const b = await page();
  const p = b.page;
  await openCp(p, '#ff0000', []);
  const r = await p.evaluate(() => document.querySelector('.cp-sv').getBoundingClientRect().toJSON());
  await p.mouse.move(r.left + r.width / 2, r.top + r.height / 2);
  await p.mouse.down();
  await p.mouse.move(r.left + r.width * 0.25, r.top + r.height * 0.5);
  await p.mouse.move(r.left - 50, r.top - 50); // beyond the corner: clamped to white
  assert.deepEqual(await p.evaluate(() => log), [], 'nothing before the frame');
  await p.clock.runFor(20);
  assert.deepEqual(await p.evaluate(() => log), ['input #ffffff']);
  await p.mouse.move(r.right + 30, r.top + r.height * 0.5); // full saturation, half value
  await p.mouse.up();
  await p.mouse.move(r.left + 2, r.bottom - 2); // released: no more changes
  const s = await cpState(p);
  assert.equal(s.hex, '#800000');
  assert.equal(s.knobLeft, '100%');
  assert.equal(s.knobTop, '50%');
  await p.keyboard.press('Escape'); // closes before the frame came
  await p.clock.runFor(20);
  assert.deepEqual(await p.evaluate(() => log), ['input #ffffff', 'input #800000', 'done #800000']);
  assert.deepEqual(await stored(p, 'tolvane.recentColors'), ['#800000']);
  await b.close();
});

test('colour picker: the hue slider stops at 359.9 and its arrow keys wrap; the square moves by 0.01 or 0.1', async () => {
  const b = await page();
  const p = b.page;
  await openCp(p, '#ff0000', []);
  const r = await p.evaluate(() => document.querySelector('.cp-hue').getBoundingClientRect().toJSON());
  await p.mouse.move(r.left + r.width / 2, r.top + r.height / 2);
  await p.mouse.down({ button: 'right' });
  await p.mouse.up({ button: 'right' });
  assert.equal((await cpState(p)).hue, 'hsl(0 100% 50%)', 'other buttons are ignored');
  await p.mouse.down();
  assert.equal((await cpState(p)).hue, 'hsl(180 100% 50%)');
  await p.mouse.move(r.right + 40, r.top);
  let s = await cpState(p);
  assert.equal(s.hue, 'hsl(359.9 100% 50%)');
  assert.equal(s.now, '360');
  assert.ok(parseFloat(s.hknobLeft) < 100);
  await p.mouse.up();
  assert.equal(s.focus, 'cp-hue');
  await p.keyboard.press('ArrowRight'); // 359.9 + 2 wraps to 1.9
  assert.equal((await cpState(p)).hue, `hsl(${(359.9 + 2) % 360} 100% 50%)`);
  await p.keyboard.press('Shift+ArrowDown');
  await p.keyboard.press('ArrowLeft');
  s = await cpState(p);
  assert.equal(s.hue, `hsl(${((359.9 + 2) % 360 - 10 - 2 + 360) % 360} 100% 50%)`);
  // from hue 0: 358, then 358 + 2 wraps round to 0
  await p.keyboard.press('Escape');
  await openCp(p, '#000000', []);
  await p.locator('.cp-hue').focus();
  await p.keyboard.press('ArrowLeft');
  assert.equal((await cpState(p)).hue, 'hsl(358 100% 50%)');
  await p.keyboard.press('ArrowUp');
  assert.equal((await cpState(p)).hue, 'hsl(0 100% 50%)');
  // the square: value up in tenths (clamped), saturation right, then a hundredth back
  await p.locator('.cp-sv').focus();
  const scrolled = await p.evaluate(() => {
    let prevented = 0;
    document.addEventListener('keydown', (e) => { if (e.defaultPrevented) prevented += 1; });
    window.prevented = () => prevented;
  });
  void scrolled;
  for (let i = 0; i < 12; i++) await p.keyboard.press('Shift+ArrowUp');
  assert.equal((await cpState(p)).hex, '#ffffff');
  for (let i = 0; i < 10; i++) await p.keyboard.press('Shift+ArrowRight');
  assert.equal((await cpState(p)).hex, '#ff0000');
  await p.keyboard.press('ArrowLeft');
  await p.keyboard.press('ArrowDown');
  assert.equal((await cpState(p)).hex, hsvHex(0, 0.99, 0.99));
  assert.equal(await p.evaluate(() => prevented()), 24, 'handled arrow keys do not scroll');
  await p.keyboard.press('a');
  assert.equal(await p.evaluate(() => prevented()), 24);
  await b.close();
});

// an independent check of the expected text
function hsvHex(h, s, v) {
  const f = (n) => { const k = (n + h / 60) % 6; return v - v * s * Math.max(0, Math.min(k, 4 - k, 1)); };
  return '#' + [5, 3, 1].map((n) => Math.round(f(n) * 255).toString(16).padStart(2, '0')).join('');
}

test('colour picker: the hex field marks bad text from six characters, sets valid colours, and Enter closes', async () => {
  const b = await page();
  const p = b.page;
  await openCp(p, '#4f8ef7', []);
  const field = p.locator('.cp-hex');
  await field.fill('');
  await field.pressSequentially('#12345');
  // "#123" on the way was a valid colour; "#1234" and "#12345" are not, and are not marked
  assert.deepEqual([(await cpState(p)).bad, (await cpState(p)).chip], [false, 'rgb(17, 34, 51)']);
  await field.pressSequentially('g');
  assert.equal((await cpState(p)).bad, true);
  await field.fill('');
  await field.pressSequentially('#123456');
  let s = await cpState(p);
  assert.deepEqual([s.bad, s.chip, s.hex], [false, 'rgb(18, 52, 86)', '#123456']);
  await field.fill('#12');
  assert.equal((await cpState(p)).bad, false);
  await field.fill('ABC');
  s = await cpState(p);
  assert.deepEqual([s.chip, s.hex], ['rgb(170, 187, 204)', 'ABC'], 'typing is not overwritten while it sets the colour');
  await field.fill('zzzzzz');
  assert.equal((await cpState(p)).bad, true);
  await p.locator('.cp-sv').focus(); // leaving the field puts the colour back
  s = await cpState(p);
  assert.deepEqual([s.bad, s.hex], [false, '#aabbcc']);
  await field.fill('#00ff0'); // invalid: Enter keeps the last valid colour
  await field.press('Enter');
  assert.equal(await p.locator('.cp').count(), 0);
  assert.deepEqual((await p.evaluate(() => log)).slice(-2), ['input #aabbcc', 'done #aabbcc']);
  await p.evaluate(() => { log.length = 0; });
  await openCp(p, '#aabbcc', []);
  await p.locator('.cp-hex').fill('0F0');
  await p.locator('.cp-hex').press('Enter');
  assert.deepEqual(await p.evaluate(() => log), ['input #00ff00', 'done #00ff00']);
  assert.deepEqual(await stored(p, 'tolvane.recentColors'), ['#00ff00', '#aabbcc']);
  await b.close();
});

test('colour picker: recent colours then presets, ten at most; a swatch sets the colour; another popout closes it', async () => {
  const recent = ['#111111', '#222222', '#333333', '#444444', '#555555', '#666666', '#777777', '#888888'];
  const presets = ['#222222', '#aa0000', '#888888', '#00aa00', '#0000aa', '#abcdef'];
  const b = await page({ 'tolvane.recentColors': JSON.stringify(recent) });
  const p = b.page;
  await openCp(p, '#4f8ef7', presets);
  const sw = await p.locator('.cp-recent .cp-sw').evaluateAll((els) => els.map((e) => [e.getAttribute('aria-label'), e.dataset.tip, e.style.background]));
  assert.deepEqual(sw.map((x) => x[0]), [...recent, '#aa0000', '#00aa00']);
  assert.ok(sw.every((x) => x[0] === x[1]));
  assert.equal(sw[8][2], 'rgb(170, 0, 0)');
  await p.locator('.cp-sw').nth(9).click();
  assert.equal((await cpState(p)).hex, '#00aa00');
  await shot(p, 'pickers-color');
  await p.evaluate(() => E.emojiPicker(document.getElementById('anchor'), () => {}));
  assert.equal(await p.locator('.cp').count(), 0);
  assert.equal(await p.locator('.emoji-picker').count(), 1);
  await p.clock.runFor(20);
  assert.deepEqual(await p.evaluate(() => log), ['input #00aa00', 'done #00aa00'], 'the pending frame was cancelled');
  assert.deepEqual(await stored(p, 'tolvane.recentColors'), ['#00aa00', ...recent.slice(0, 7)]);
  // a press outside closes too
  await p.keyboard.press('Escape');
  await p.evaluate(() => { log.length = 0; });
  await openCp(p, '#00aa00', []);
  await p.clock.runFor(1);
  await p.mouse.click(1100, 300);
  assert.equal(await p.locator('.cp').count(), 0);
  assert.deepEqual(await p.evaluate(() => log), ['done #00aa00']);
  assert.deepEqual(b.errors, []);
  await b.close();
});

// ---- pictures one picks ----

// A PNG that is only its header: `width` × `height` as the size check reads
// it, and no picture data, which no decoder makes a picture of.
function pngHeader(width, height) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr.set([8, 2, 0, 0, 0], 8);
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), pngChunk('IHDR', ihdr), pngChunk('IEND', Buffer.alloc(0))]);
}

const gifFile = (name, [w, ht], pixels = true) => ({ name, mimeType: 'image/gif', buffer: encodeGif({ screen: [w, ht], frame: [0, 0, w, ht], pixels }) });
// A GIF of `w` × `ht` carrying `bytes` of comment after its picture: its
// size fits a road (and is read as quickly as any), its data URL does not
// fit what a page shows of a profile's picture.
function paddedGif(name, [w, ht], bytes) {
  const gif = encodeGif({ screen: [w, ht], frame: [0, 0, w, ht] });
  const pieces = [gif.subarray(0, gif.length - 1), Buffer.from([0x21, 0xfe])];
  for (let left = bytes; left > 0; left -= 255) {
    const n = Math.min(255, left);
    pieces.push(Buffer.from([n]), Buffer.alloc(n, 0x61));
  }
  pieces.push(Buffer.from([0, 0x3b]));
  return { name, mimeType: 'image/gif', buffer: Buffer.concat(pieces) };
}
const UNREADABLE = 'Couldn’t read that image';
const TOO_LARGE = 'That image is too large (60000 × 60000 pixels): a picture can be up to 16384 pixels on a side and 50 megapixels';

// Each road's picker, and what it makes of each picked picture: the GIF
// sent as picked (`kept`), a still of its size, or the refusal shown. A GIF
// over its road has its frame's data left out, so that its data URL is
// short: only its size puts it over.
const ROADS = [
  { road: 'avatar', button: 'button:has-text("Change avatar")', still: [256, 256], over: [1200, 1200] },
  { road: 'banner', button: 'button:has-text("Upload banner")', still: [960, 320], over: [2400, 800] },
  { road: 'icon', button: '.fullscreen-layer:not(.out) .ov-icon .icon-upload', still: [256, 256], over: [1200, 1200] },
];
const PICKS = (r) => [
  { what: 'a GIF within the road', file: gifFile('within.gif', [600, 300]), want: 'kept' },
  { what: `a GIF of ${r.over.join(' × ')}, over the road`, file: gifFile('over.gif', r.over, false), want: r.still },
  { what: 'a GIF within the road, too long to show on every page as it is', file: paddedGif('long.gif', [300, 300], 700000), want: r.still },
  { what: 'a still picture', file: { name: 'photo.png', mimeType: 'image/png', buffer: encodePng(300, 200, (x, y) => [x, y, 160]) }, want: r.still },
  { what: 'a PNG with no picture in it', file: { name: 'empty.png', mimeType: 'image/png', buffer: pngHeader(64, 64) }, want: UNREADABLE, decoded: 1 },
  { what: 'text named as a PNG', file: { name: 'notes.png', mimeType: 'image/png', buffer: Buffer.from('not an image') }, want: UNREADABLE, decoded: 0 },
  { what: 'a PNG header of 60000 × 60000', file: { name: 'huge.png', mimeType: 'image/png', buffer: pngHeader(60000, 60000) }, want: TOO_LARGE, decoded: 0 },
];

// The profile editor (with Plus, which animated avatars and banners need)
// or the server settings' overview, with a count of the pictures the page
// decodes off the screen (an image given a source before it is shown).
async function pickerPage(road) {
  const b = await signedIn(env, { modules: { St: 'state.js', U: 'util.js' } });
  const p = b.page;
  await p.evaluate(async (road) => {
    window.offscreen = 0;
    const src = Object.getOwnPropertyDescriptor(HTMLImageElement.prototype, 'src');
    Object.defineProperty(HTMLImageElement.prototype, 'src', {
      ...src, set(v) { if (!this.isConnected) window.offscreen += 1; src.set.call(this, v); },
    });
    if (road === 'icon') {
      St.App.openServerSettings(100);
    } else {
      St.S.plusUntil = Date.now() + 86400000;
      St.App.openSettings('profiles');
    }
  }, road);
  await p.clock.runFor(50);
  return b;
}

// What the picker shows now: whether the draft has a picture (its Remove
// button, or the server settings' save bar, shows), the picture it shows
// for it (null for a letter or an empty slot) and the toasts.
const pickerState = (p, road) => p.evaluate((road) => {
  const layer = '.fullscreen-layer:not(.out)';
  const taken = road === 'icon' ? !!document.querySelector(`${layer} .save-bar:not(.hidden)`)
    : [...document.querySelectorAll('.pp-form button:not(.hidden)')].some((x) => x.textContent === `Remove ${road}`);
  const img = document.querySelector(road === 'icon' ? `${layer} .ov-icon .icon-upload img`
    : road === 'avatar' ? '.pp-preview .pc-av img' : '.pp-preview .pc-banner.img');
  const shown = img && (img.getAttribute('src') || img.style.backgroundImage);
  const toasts = [...document.querySelectorAll('.toast:not(.out)')].map((t) => t.firstChild.textContent.trim());
  return { taken, shown: shown || null, toasts };
}, road);

// Picks `file` with the road's button through the page's file chooser and
// waits until the picker has taken it (its picture drawn) or refused it (a
// toast). Reading and decoding run off the test clock; the profile's
// redraw waits for a frame, which the clock gives.
async function pick(b, r, file) {
  const p = b.page;
  await p.evaluate(() => { window.offscreen = 0; });
  const [chooser] = await Promise.all([p.waitForEvent('filechooser'), p.click(r.button)]);
  await chooser.setFiles(file);
  const end = Date.now() + 30000;
  for (;;) {
    const s = await pickerState(p, r.road);
    if (s.taken || s.toasts.length) {
      // the profile's preview is drawn on the next frame
      await p.clock.runFor(50);
      return { ...(await pickerState(p, r.road)), decoded: await p.evaluate(() => window.offscreen) };
    }
    if (Date.now() > end) throw new Error(`the ${r.road} picker neither took nor refused ${file.name}`);
    await p.clock.runFor(20);
  }
}

// Sends the draft and answers the picture that went out for the road.
async function send(b, road) {
  const p = b.page;
  const t = road === 'icon' ? 'update_server' : 'update_profile';
  const n = b.callsOf('send').filter((c) => c.args.msg.t === t).length;
  await p.click(road === 'icon' ? '.fullscreen-layer:not(.out) .save-bar .btn.primary' : '.save-bar .btn.primary');
  const m = (await b.waitCall('send', n + 1, { where: (a) => a.msg.t === t })).msg;
  return m[road === 'icon' ? 'icon' : road];
}

// Takes the picture out of the draft again (the server settings' Reset),
// so that the next pick starts from none.
async function remove(b, road) {
  const p = b.page;
  await p.click(road === 'icon' ? '.fullscreen-layer:not(.out) .save-bar .btn.link' : `button:has-text("Remove ${road}")`);
  await p.clock.runFor(50);
  const s = await pickerState(p, road);
  assert.deepEqual([s.taken, s.shown], [false, null], `the ${road} taken out of the draft`);
}

// Lets the toasts shown go, so that the next refusal shows a toast of its own.
async function toastsGone(p) {
  const end = Date.now() + 30000;
  while (await p.locator('.toast').count()) {
    if (Date.now() > end) throw new Error('the toasts never left');
    await p.clock.runFor(1000);
  }
}

for (const r of ROADS) {
  test(`the ${r.road} picker: a GIF that fits is sent as picked, others as a still of ${r.still.join(' × ')}, and what it cannot use is refused with the reason; what it sends passes the ${r.road}'s picture check`, async () => {
    const b = await pickerPage(r.road);
    const p = b.page;
    for (const c of PICKS(r)) {
      const got = await pick(b, r, c.file);
      if (typeof c.want === 'string' && c.want !== 'kept') {
        assert.deepEqual([got.toasts, got.taken, got.shown], [[c.want], false, null], `${c.what}: refused with its reason`);
        assert.equal(got.decoded, c.decoded, `${c.what}: pictures decoded`);
        await toastsGone(p);
        continue;
      }
      assert.deepEqual(got.toasts, [], `${c.what}: taken without a word`);
      assert.ok(got.shown, `${c.what}: the draft's ${r.road} shows as a picture, not as a letter or an empty slot`);
      if (c.want === 'kept') await shot(p, `pickers-${r.road}-gif`);
      const url = await send(b, r.road);
      const seen = await p.evaluate(async ({ url, road }) => {
        const im = new Image();
        im.src = url;
        await im.decode();
        return { size: [im.naturalWidth, im.naturalHeight], shown: U.pictureSrc(url, road) === url };
      }, { url, road: r.road });
      assert.equal(seen.shown, true, `${c.what}: the ${r.road}'s picture check takes what was sent`);
      if (c.want === 'kept') {
        assert.equal(url, `data:image/gif;base64,${c.file.buffer.toString('base64')}`, `${c.what}: sent as picked`);
      } else {
        assert.deepEqual([url.slice(0, url.indexOf(';')), seen.size], ['data:image/webp', c.want], `${c.what}: a still`);
      }
      await remove(b, r.road);
    }
    assert.deepEqual(b.errors, []);
    await b.close();
  });
}
