// The real program in a new user's hands, on the loopback server: emoji
// draw in one (colour) style in messages, names and the picker, while
// letters, digits, "#" and "*" draw with text fonts, in text and in
// monospace (the sign-in screen's server tag, inline code, code blocks),
// and symbols that are text by default (✔ ⚠ ▶ ♥) draw in code with a
// monospace font, one column each, unless asked for as emoji, whether the
// system's generic monospace font holds them (DejaVu Sans Mono) or not
// (Noto Sans Mono, which has none of them; fontconfig is told which one
// the generic name stands for, for each program the test starts); the file
// dialogs open in the home folder and then where the user last chose a
// file; a picture on its way shows its pixels, also once its row says "Not
// sent."; and the composer keeps its text, caret and focus through a
// refused send and an outage whose loading screen replaces the chat, with
// the keys typed meanwhile kept. Screenshots go to
// build/dev/screenshots/e2e-first-use.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { run, serverControl, startProgram, sleep, useXvfbAndServer } from './harness.mjs';
import { Ui } from './ui.mjs';
import { encodePng } from '../ui/png.mjs';

const PASSWORD = 'correct horse battery staple';
const COLOUR_EMOJI = 'Noto Color Emoji';
const NEWEST = { last: true };

let app;
let ui;
let home;
let other;

const control = (op, body) => serverControl(server, op, body);

// Two pictures of known colours: the left half one colour, the right half
// another, so a drawn picture can be told from an empty or wrong one.
const HALVES = { sunset: [[230, 90, 20], [20, 40, 200]], meadow: [[30, 180, 60], [240, 220, 40]] };
const picture = ([left, right]) => encodePng(96, 64, (x) => (x < 48 ? left : right));

// The monospace font that holds the symbols below, which the page names
// for them in code, and the generic monospace fonts the test runs the
// program under: that font itself, and one that has none of the symbols
// (where it is installed; scripts/install-deps installs it).
const SYMBOL_MONOSPACE = 'DejaVu Sans Mono';
const NOTO_MONO = 'Noto Sans Mono';
const notoMonoInstalled = (await run('fc-list', [NOTO_MONO, 'family'])).stdout.trim() !== '';

// The environment of a program whose generic monospace font is `family`:
// a fontconfig file, in `dir`, that puts `family` first for "monospace"
// before the system's own rules run, which then apply as ever.
function monospaceIs(family, dir) {
  const file = path.join(dir, 'fonts.conf');
  writeFileSync(file, `<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">
<fontconfig>
  <alias binding="strong"><family>monospace</family><prefer><family>${family}</family></prefer></alias>
  <include ignore_missing="no">/etc/fonts/fonts.conf</include>
</fontconfig>
`);
  return { FONTCONFIG_FILE: file };
}

const { xvfb, server } = useXvfbAndServer({}, async () => {
  home = mkdtempSync(path.join(tmpdir(), 'tolvane-e2e-home-'));
  other = path.join(home, 'elsewhere');
  mkdirSync(other);
  writeFileSync(path.join(home, 'sunset.png'), picture(HALVES.sunset));
  writeFileSync(path.join(other, 'meadow.png'), picture(HALVES.meadow));
  writeFileSync(path.join(other, 'notes.txt'), 'only in the other folder\n');
  // started from a folder that is neither home nor the pictures' folder
  app = await startProgram({ display: xvfb.display, env: { HOME: home, ...monospaceIs(SYMBOL_MONOSPACE, home) }, cwd: tmpdir() });
  ui = await new Ui(app, 'e2e-first-use').start();
});

after(async () => {
  if (home) rmSync(home, { recursive: true, force: true });
});

// The fonts the engine drew an element's text with, by family name, with
// the number of glyphs each drew. The element is the first that `selector`
// matches, or with `last` the last (the newest message), on the page of
// `on` (Ada's program's by default).
async function fontsOf(selector, { last = false, on = ui } = {}) {
  const { root } = await on.cdp.send('DOM.getDocument', { depth: 0 });
  const { nodeIds } = await on.cdp.send('DOM.querySelectorAll', { nodeId: root.nodeId, selector });
  const nodeId = last ? nodeIds.at(-1) : nodeIds[0];
  assert.ok(nodeId, `nothing matches ${selector}`);
  const { fonts } = await on.cdp.send('CSS.getPlatformFontsForNode', { nodeId });
  return Object.fromEntries(fonts.map((f) => [f.familyName, f.glyphCount]));
}

// Whether the emoji of `selector`'s text were all drawn by the colour font:
// it drew some glyphs, and no other font drew more than the text's
// letters, spaces and marks.
async function emojiInColour(selector, letters, where) {
  const fonts = await fontsOf(selector, where);
  const others = Object.entries(fonts).filter(([name]) => name !== COLOUR_EMOJI).reduce((n, [, count]) => n + count, 0);
  assert.ok(fonts[COLOUR_EMOJI] > 0, `${selector}: no emoji drawn in colour: ${JSON.stringify(fonts)}`);
  assert.ok(others <= letters, `${selector}: emoji drawn by a text font: ${JSON.stringify(fonts)}`);
}

// Whether the text of `selector` was drawn by text fonts alone: at least
// `glyphs` glyphs, and none by the colour emoji font. That font also holds
// the space, "#", "*" and the digits; where it draws them, they come out
// grey, double-width and spaced apart.
async function textFontsOnly(selector, glyphs, where) {
  const fonts = await fontsOf(selector, where);
  const drawn = Object.values(fonts).reduce((n, count) => n + count, 0);
  assert.ok(!(COLOUR_EMOJI in fonts), `${selector}: text drawn by the emoji font: ${JSON.stringify(fonts)}`);
  assert.ok(drawn >= glyphs, `${selector}: ${drawn} glyphs drawn, ${glyphs} expected: ${JSON.stringify(fonts)}`);
}

// Whether the newest `selector`'s text drew its `emoji` emoji in colour and
// every other character (at least `text` of them) with a text font.
async function emojiAmidText(selector, emoji, text) {
  const fonts = await fontsOf(selector, { last: true });
  const others = Object.entries(fonts).filter(([name]) => name !== COLOUR_EMOJI).reduce((n, [, count]) => n + count, 0);
  assert.ok(fonts[COLOUR_EMOJI] >= emoji, `${selector}: ${emoji} emoji expected in colour: ${JSON.stringify(fonts)}`);
  assert.ok(others >= text, `${selector}: letters, digits or spaces drawn by the emoji font: ${JSON.stringify(fonts)}`);
}

// Symbols whose default look is text, which the colour emoji font also
// holds: what the program draws them with in code, under the generic
// monospace font `generic`, on the page of `on`. Without U+FE0F a
// monospace font draws them (the generic one, or the one the page names
// for them), one column each, in inline code and in a block, where each
// symbol's line of ten is as wide as ten letters; the same symbol with
// U+FE0F, and an emoji, are still in colour.
const SYMBOLS = '✔✖⚠▶◀♠♥↔⬅➡☺✂✈';
const COLUMNS = 10;

async function codeSymbolsHold(on, generic, shot) {
  const monospace = new Set([generic, SYMBOL_MONOSPACE]);
  const send = async (text, shown) => {
    await on.click({ text: 'Message #general' });
    await on.type(text);
    await on.press('Enter');
    await on.shows({ text: shown, within: '.msg:not(.pending) .msg-content' });
  };
  // Whether the newest `selector`'s text (at least `glyphs` glyphs) was
  // drawn by monospace fonts alone, among them the generic one.
  const monospaceOnly = async (selector, glyphs) => {
    const fonts = await fontsOf(selector, { last: true, on });
    const drawn = Object.values(fonts).reduce((n, count) => n + count, 0);
    assert.ok(Object.keys(fonts).every((name) => monospace.has(name)) && generic in fonts,
      `${selector}: drawn by ${JSON.stringify(fonts)} where ${generic} is the generic monospace font`);
    assert.ok(drawn >= glyphs, `${selector}: ${drawn} glyphs drawn, ${glyphs} expected: ${JSON.stringify(fonts)}`);
  };

  await send(`\`${SYMBOLS} ok\``, `${SYMBOLS} ok`);
  await monospaceOnly('.msg:not(.pending) .msg-content code', [...SYMBOLS].length + 3);
  // A block of one line per symbol, ten of it and a bar, and ten letters
  // and a bar last: every bar stands where the letters' does, within a
  // quarter of a pixel (layout rounds each symbol's box to a 64th of a
  // pixel; a symbol's font whose column is not the code's, DejaVu Sans
  // Mono's under Noto Sans Mono, 0.3 % wider, would put its bar 0.4 px
  // over, one that falls back to a proportional font 30 to 80 px).
  const lines = [...[...SYMBOLS].map((c) => c.repeat(COLUMNS)), 'x'.repeat(COLUMNS)].map((l) => `${l}|`);
  await send(`\`\`\`\n${lines.join('\n')}\n\`\`\``, lines.join('\n'));
  await monospaceOnly('.msg:not(.pending) .msg-content pre code', lines.length * (COLUMNS + 1));
  const bars = await on.eval(`(() => {
    const code = [...document.querySelectorAll('.msg:not(.pending) .msg-content pre code')].at(-1);
    const walk = document.createTreeWalker(code, NodeFilter.SHOW_TEXT);
    const out = [];
    for (let n = walk.nextNode(); n; n = walk.nextNode()) {
      for (let i = n.data.indexOf('|'); i >= 0; i = n.data.indexOf('|', i + 1)) {
        const r = document.createRange();
        r.setStart(n, i);
        r.setEnd(n, i + 1);
        out.push(r.getBoundingClientRect().left);
      }
    }
    return out;
  })()`);
  assert.equal(bars.length, lines.length, `a bar for each line: ${JSON.stringify(bars)}`);
  const letters = bars.at(-1);
  const off = Object.fromEntries([...SYMBOLS].map((c, i) => [c, +(bars[i] - letters).toFixed(2)]).filter(([, d]) => Math.abs(d) > 0.25));
  assert.deepEqual(off, {}, `under ${generic}, lines of ${COLUMNS} symbols that are not as wide as ${COLUMNS} letters (px over)`);
  await on.screenshot(shot);
  await send('`✔ ❤️ 😀 ✔`', '✔ ❤️ 😀 ✔');
  const mixed = await fontsOf('.msg:not(.pending) .msg-content code', { last: true, on });
  const inMonospace = Object.entries(mixed).filter(([name]) => monospace.has(name)).reduce((n, [, count]) => n + count, 0);
  assert.ok(mixed[COLOUR_EMOJI] === 2 && inMonospace >= 5 && Object.keys(mixed).every((name) => name === COLOUR_EMOJI || monospace.has(name)),
    `❤️ and 😀 in colour, the two ✔ and the spaces in monospace (${[...monospace]}): ${JSON.stringify(mixed)}`);
}

// Sends `text` from the composer and waits for its confirmed row.
async function sendAndSee(text, shown = text) {
  await ui.click({ text: 'Message #general' });
  await ui.type(text);
  await ui.press('Enter');
  await ui.shows({ text: shown, within: '.msg:not(.pending) .msg-content' });
}

test('a new account: letters and digits draw with text fonts and emoji in colour, in text and in code, in messages, names and the picker', async () => {
  await ui.shows({ text: 'Log in', within: '.auth-form h1' }, 30000);
  await ui.cdp.send('DOM.enable');
  await ui.cdp.send('CSS.enable');
  await ui.useServer(server.url);
  // the sign-in screen's server tag is monospace: "DEV · 127.0.0.1:<port>"
  await textFontsOnly('.auth .srv-dev', 'DEV · 127.0.0.1:1'.length);
  await ui.screenshot('00-sign-in');
  await ui.signUp({ displayName: 'Ada 🌻', username: 'ada', password: PASSWORD });
  await ui.click('Add a Server');
  await ui.shows({ text: 'Create a server' });
  await ui.fill({ label: 'Server name' }, 'Lab');
  await ui.press('Enter');
  await ui.shows({ text: 'Message #general' });

  // Digits, "#" and "*" in text, in inline code and in a code block.
  await sendAndSee('Room 42 #7 *9 0123');
  await textFontsOnly('.msg:not(.pending) .msg-content', 'Room 42 #7 *9 0123'.length, NEWEST);
  await sendAndSee('run `0123 #* 4.5` now', 'run 0123 #* 4.5 now');
  await textFontsOnly('.msg:not(.pending) .msg-content code', '0123 #* 4.5'.length, NEWEST);
  await sendAndSee('```\n#define N 0x20 * 3\n```', '#define N 0x20 * 3');
  await textFontsOnly('.msg:not(.pending) .msg-content pre', '#define N 0x20 * 3'.length, NEWEST);
  // Emoji inside code are still drawn in colour, the digits around them not.
  await sendAndSee('`😀 ❤️ 42`', '😀 ❤️ 42');
  await emojiAmidText('.msg:not(.pending) .msg-content code', 2, ' 42'.length + 1);
  await ui.screenshot('01-text-and-code');

  // Symbols that are text by default, in code, under DejaVu Sans Mono.
  await codeSymbolsHold(ui, SYMBOL_MONOSPACE, '01-code-symbols');

  // Older emoji (that text fonts also draw, in outline) beside newer ones.
  await sendAndSee('hi 😀 ❤ ❤️ 🫠');
  await emojiInColour('.msg:not(.pending) .msg-content', 6, NEWEST);
  // the name: in the message's head and the user panel
  await emojiInColour('.msg .msg-name', 4);
  // the picker's grid and its preview
  await ui.click('Select emoji');
  await ui.shows({ text: 'Pick an emoji' });
  await emojiInColour('.emoji-picker .ep-items .ep-e', 0);
  await emojiInColour('.emoji-picker .ep-big', 0);
  await ui.screenshot('01-emoji-picker');
  await ui.press('Escape');
  await ui.gone({ text: 'Pick an emoji' });
  ui.clean();
});

test('symbols in code keep to one column where the generic monospace font lacks them (Noto Sans Mono)',
  { skip: !notoMonoInstalled && `${NOTO_MONO} is not installed (scripts/install-deps installs fonts-noto-mono)` }, async () => {
  const noto = mkdtempSync(path.join(tmpdir(), 'tolvane-e2e-home-'));
  let bea;
  try {
    bea = await startProgram({ display: xvfb.display, env: { HOME: noto, ...monospaceIs(NOTO_MONO, noto) }, cwd: tmpdir() });
    const on = await new Ui(bea, 'e2e-first-use').start();
    await on.cdp.send('DOM.enable');
    await on.cdp.send('CSS.enable');
    await on.signUpByBridge(server.url, 'bea');
    await on.click('Add a Server');
    await on.shows({ text: 'Create a server' });
    await on.fill({ label: 'Server name' }, 'Type');
    await on.press('Enter');
    await on.shows({ text: 'Message #general' });
    await codeSymbolsHold(on, NOTO_MONO, '01-code-symbols-noto-sans-mono');
    on.clean();
  } finally {
    if (bea) await bea.close();
    rmSync(noto, { recursive: true, force: true });
  }
});

// The picture drawn in the canvas of `selector`, read back: whether its
// left and right halves have the colours they were sent with.
async function shownHalves(selector) {
  return ui.eval(`(() => {
    const c = document.querySelector(${JSON.stringify(selector)});
    if (!c || c.tagName !== 'CANVAS' || !c.width) return null;
    const copy = document.createElement('canvas');
    copy.width = c.width;
    copy.height = c.height;
    const g = copy.getContext('2d');
    g.drawImage(c, 0, 0);
    const at = (x) => [...g.getImageData(Math.floor(c.width * x), Math.floor(c.height / 2), 1, 1).data].slice(0, 3);
    return [at(0.25), at(0.75)];
  })()`);
}

const near = (got, want) => !!got && got.every((rgb, i) => rgb.every((v, k) => Math.abs(v - want[i][k]) <= 24));

test('the file dialogs open in the home folder, then where a file was last chosen; a picture on its way shows, also "Not sent."', async () => {
  // The server keeps Ada's own copy back past the 15 s limit: her row
  // waits, then says "Not sent.", and the late copy settles it.
  await control('fault-send', { t: 'message', action: { holdMs: 24000 }, own: true, user: 'ada' });
  await ui.click('Upload a file');
  // a bare name: found only when the dialog opened in the home folder
  await ui.chooseFile(xvfb.display, 'sunset.png');
  await ui.shows({ text: 'sunset.png', within: '.pending-files' });
  await ui.click({ text: 'Message #general' });
  await ui.press('Enter');

  const waiting = '.msg.pending .att-img-wrap canvas.att-img';
  for (let i = 0; i < 200 && !near(await shownHalves(waiting), HALVES.sunset); i++) await sleep(100);
  assert.ok(near(await shownHalves(waiting), HALVES.sunset), `the waiting row shows ${JSON.stringify(await shownHalves(waiting))}`);
  await ui.screenshot('02-picture-on-its-way');

  const failed = '.msg.send-failed .att-img-wrap canvas.att-img';
  await ui.shows({ text: 'Not sent. Edit and retry · Dismiss' }, 30000);
  assert.ok(near(await shownHalves(failed), HALVES.sunset), `the "Not sent." row shows ${JSON.stringify(await shownHalves(failed))}`);
  await ui.screenshot('03-picture-not-sent');
  // the late copy settles it: the sent row shows the picture
  await ui.gone({ text: 'Not sent. Edit and retry · Dismiss' }, 30000);
  const sent = '.msg:not(.pending):not(.send-failed) .att-img-wrap canvas.att-img';
  for (let i = 0; i < 200 && !near(await shownHalves(sent), HALVES.sunset); i++) await sleep(100);
  assert.ok(near(await shownHalves(sent), HALVES.sunset));

  // A file chosen by its full path elsewhere: the next dialog opens there.
  await ui.click('Upload a file');
  await ui.chooseFile(xvfb.display, path.join(other, 'meadow.png'));
  await ui.shows({ text: 'meadow.png', within: '.pending-files' });
  await ui.click('Upload a file');
  await ui.chooseFile(xvfb.display, 'notes.txt');
  await ui.shows({ text: 'notes.txt', within: '.pending-files' });
  await ui.click({ text: 'Message #general' });
  await ui.press('Enter');
  await ui.shows({ text: 'notes.txt', within: '.msg:not(.pending) .att-file' }, 30000);

  // The save dialog proposes the file's name in that same folder.
  rmSync(path.join(other, 'notes.txt'));
  await ui.click({ text: 'Save', within: '.msg:not(.pending) .att-file' });
  await ui.chooseFile(xvfb.display, '', 'Save file');
  for (let i = 0; i < 200 && !existsSync(path.join(other, 'notes.txt')); i++) await sleep(100);
  assert.equal(readFileSync(path.join(other, 'notes.txt'), 'utf8'), 'only in the other folder\n');
  ui.clean();
});

// Ada signed in again after a cut at `since`, and her chat is drawn.
async function signedInAgain(since) {
  const back = async () => (await control('sent', { target: 'ada', t: 'auth_ok' })).filter((f) => f.at > since);
  for (let i = 0; i < 600 && !(await back()).length; i++) await sleep(100);
  assert.ok((await back()).length, 'Ada never signed in again');
  await ui.until(`!!document.querySelector('.layout .composer-input') && !document.querySelector('#conn-banner:not(.hidden)')`,
    'the chat after the reconnection', 30000);
}

test('the composer keeps its text, caret and focus through a refused send and an outage, and keys typed meanwhile arrive', async () => {
  await ui.click({ text: 'Message #general' });
  await ui.press('a', ['Control']);
  await ui.press('Backspace');

  // A send refused while the connection is down: the text stays, and so
  // does the keyboard.
  await ui.keys('first words');
  let since = Date.now();
  await control('cut', { target: 'ada' });
  await ui.shows({ text: 'Connection lost. Reconnecting…' });
  await ui.press('Enter');
  await ui.keys(' and more');
  await signedInAgain(since);
  await ui.keys('!');
  assert.deepEqual(await ui.composer(), { value: 'first words and more!', focused: true, caret: 21 });

  // An outage: the service refuses connections for a while, so "Still
  // connecting…" and then the outage screen take the chat's place; every
  // key typed meanwhile lands in the composer when the chat is back.
  await control('knobs', { upgradeStatus: 503 });
  since = Date.now();
  await control('cut', { target: 'ada' });
  await ui.shows({ text: 'Still connecting…' }, 30000);
  await ui.keys(' typed while connecting');
  await ui.screenshot('04-still-connecting');
  await ui.shows({ text: 'We can’t reach Calvaren right now' }, 30000);
  await ui.keys(', and during the outage');
  await control('knobs', { upgradeStatus: null });
  await signedInAgain(since);
  const want = 'first words and more! typed while connecting, and during the outage';
  assert.deepEqual(await ui.composer(), { value: want, focused: true, caret: want.length });
  await ui.keys('.');
  await ui.press('Enter');
  await ui.shows({ text: want + '.', within: '.msg:not(.pending) .msg-content' }, 30000);
  ui.clean();
});
