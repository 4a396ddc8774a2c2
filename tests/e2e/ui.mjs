// Drives the real program's page as a person does: elements are found by
// what is visible on them (their text, accessible label, tooltip or
// placeholder, or the text of their label), clicked with the mouse where
// they show, and typed into with the keyboard, all through the DevTools
// input events. Console errors and engine errors fail the test that checks
// `clean()`; screenshots go under the build folder.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { buildDir, invoke, sleep, unexpectedLogErrors } from './harness.mjs';
import { pssTree } from '../../bench/support/procmem.mjs';
import { windowsTitled, xdotool } from './x11.mjs';

const KEYS = {
  Enter: { code: 'Enter', keyCode: 13, text: '\r' },
  Tab: { code: 'Tab', keyCode: 9 },
  Escape: { code: 'Escape', keyCode: 27 },
  ArrowDown: { code: 'ArrowDown', keyCode: 40 },
  ArrowUp: { code: 'ArrowUp', keyCode: 38 },
  Backspace: { code: 'Backspace', keyCode: 8 },
  End: { code: 'End', keyCode: 35 },
};
const MODIFIERS = { Alt: 1, Control: 2, Meta: 4, Shift: 8 };

// Installed once per page: finds the element a person would mean. A query
// is {text, within, label}: `text` matches (whitespace folded) the
// element's text, its own words beside its child elements, its aria-label,
// tooltip, placeholder or title; `label`
// names a form control by the text of its <label>; `within` is a CSS
// selector the element must sit inside (or be). Of several matches, the
// last in document order wins: the topmost dialog comes last.
const FINDER = `window.__ui ||= (() => {
  const fold = (s) => String(s || '').replace(/\\s+/g, ' ').trim();
  const visible = (el) => {
    const r = el.getBoundingClientRect();
    if (r.width < 1 || r.height < 1) return false;
    const cs = getComputedStyle(el);
    return cs.visibility !== 'hidden' && cs.display !== 'none' && Number(cs.opacity) > 0.05;
  };
  // the element's own words, without those of its child elements
  const ownText = (el) => fold([...el.childNodes].filter((n) => n.nodeType === 3).map((n) => n.nodeValue).join(''));
  const names = (el) => [el.getAttribute('aria-label'), el.dataset && el.dataset.tip, el.getAttribute('placeholder'),
    el.getAttribute('title'), ownText(el)].map(fold);
  const findAll = (q) => {
    const scope = q.within ? [...document.querySelectorAll(q.within)] : [document.documentElement];
    const pool = [];
    for (const root of scope) {
      pool.push(root, ...root.querySelectorAll('*'));
    }
    let hits;
    if (q.label !== undefined) {
      hits = pool.filter((el) => el.tagName === 'LABEL' && fold(el.textContent) === q.label)
        .map((l) => l.control || (l.htmlFor && document.getElementById(l.htmlFor)) || l.nextElementSibling)
        .filter(Boolean);
    } else if (q.text !== undefined) {
      const want = fold(q.text);
      hits = pool.filter((el) => names(el).includes(want) || fold(el.textContent) === want);
      // the innermost element carrying the text, not every ancestor
      hits = hits.filter((el) => !hits.some((o) => o !== el && el.contains(o) && fold(o.textContent) === fold(el.textContent)
        && !names(el).includes(want)));
    } else {
      hits = scope;
    }
    return hits.filter(visible);
  };
  const find = (q) => findAll(q).at(-1) ?? null;
  // Whether the element, or a box around it, is still moving in (a dialog
  // popping open): a click aimed at it now would land beside it once the
  // move ends. Endless animations (spinners, pulses) move nothing here.
  const moving = (el) => document.getAnimations().some((a) => a.playState === 'running'
    && a.effect && a.effect.target && a.effect.target.contains(el)
    && a.effect.getComputedTiming().iterations !== Infinity);
  // Where a click would land on the element: the last match that nothing
  // covers at its centre (a tooltip repeating a button's name never is),
  // once it has stopped moving.
  const point = (q) => {
    for (const el of findAll(q).reverse()) {
      if (moving(el)) return null;
      el.scrollIntoView({ block: 'nearest', inline: 'nearest' });
      const r = el.getBoundingClientRect();
      const x = r.left + r.width / 2;
      const y = r.top + r.height / 2;
      const top = document.elementFromPoint(x, y);
      if (top && (el === top || el.contains(top) || top.contains(el) || (el.control && top === el.control))) return { x, y };
    }
    return null;
  };
  return { fold, find, point };
})(), true`;

export class Ui {
  constructor(app, shotsDir) {
    this.app = app;
    this.cdp = app.cdp;
    this.shots = path.join(buildDir, 'screenshots', shotsDir);
    this.logged = [];
    this.cdp.on((msg) => {
      if (msg.method === 'Log.entryAdded' && msg.params.entry.level === 'error') this.logged.push(msg.params.entry);
    });
  }

  // Signs up `username` on the server at `url` through the bridge, not the
  // form (signUp is the form's road), then loads the page again, signed in.
  async signUpByBridge(url, username, displayName = username) {
    const reply = await invoke(this.app, 'signup', { url, username, displayName,
      password: `${username} battery staple horse`, email: null });
    assert.equal(reply.t, 'auth_ok');
    await this.cdp.send('Page.reload');
    await this.until(`!!document.querySelector('.layout')`, 'the signed-in frame', 40000);
    return this.start();
  }

  async start() {
    await this.cdp.send('Log.enable');
    await this.cdp.send('Emulation.setDeviceMetricsOverride', { width: 1280, height: 800, deviceScaleFactor: 1, mobile: false });
    await this.cdp.eval(FINDER);
    return this;
  }

  // Evaluates in the page with the finder installed (a reload drops it).
  async eval(expression) {
    return this.cdp.eval(`(${FINDER}, ${expression})`);
  }

  // Waits for a JS expression to turn truthy; fails with `what` and the
  // page's visible text.
  async until(expression, what, ms = 20000) {
    const deadline = Date.now() + ms;
    while (Date.now() < deadline) {
      if (await this.eval(expression)) return;
      await sleep(100);
    }
    assert.fail(`${what}: never happened. The page shows: ${await this.visibleText()}`);
  }

  // The value of a JS expression once what the page draws has settled: read
  // after each of its frames until two reads in a row are alike (the page
  // draws what arrives once a frame, so one read can fall between an event
  // and its drawing).
  async settled(expression, what) {
    let last;
    for (let i = 0; i < 100; i++) {
      const now = JSON.stringify(await this.eval(`new Promise((r) => requestAnimationFrame(() => r(${expression})))`));
      if (now === last) return JSON.parse(now);
      last = now;
    }
    return assert.fail(`${what} never settled: ${String(last).slice(0, 2000)}`);
  }

  // Records the text of every popup raised from now on, so a test can ask
  // for one after it may already have timed out and gone (a popup stays a
  // few seconds; a busy machine can take longer than that between a click
  // and the next look at the page).
  async recordToasts() {
    await this.cdp.eval(`(() => {
      if (window.__toastLog) { window.__toastLog.length = 0; return true; }
      const log = window.__toastLog = [];
      const seen = (el) => { const t = el.querySelector?.('.toast-text'); if (t && !log.includes(t.textContent)) log.push(t.textContent); };
      new MutationObserver((records) => {
        for (const r of records) {
          const el = (r.target.nodeType === 1 ? r.target : r.target.parentElement)?.closest?.('.toast');
          if (el) seen(el);
          for (const n of r.addedNodes) if (n.nodeType === 1 && n.matches('.toast')) seen(n);
        }
      }).observe(document.body, { subtree: true, childList: true, characterData: true });
      return true;
    })()`);
  }

  // Waits until a popup whose text matches `re` was raised since
  // recordToasts().
  async toasted(re, what, ms = 20000) {
    await this.until(`(window.__toastLog || []).some((t) => ${re}.test(t))`, what, ms);
  }

  visibleText() {
    return this.cdp.eval(`document.body.innerText.replace(/\\s+/g, ' ').slice(0, 1500)`);
  }

  // Waits until the element shows and answers the point a click would land.
  async locate(q, ms = 20000) {
    const query = JSON.stringify(q);
    const deadline = Date.now() + ms;
    while (Date.now() < deadline) {
      const p = await this.eval(`__ui.point(${query})`);
      if (p) return p;
      await sleep(100);
    }
    assert.fail(`nothing clickable shows ${query}. The page shows: ${await this.visibleText()}`);
  }

  async shows(q, ms) {
    await this.locate(q, ms);
  }

  async gone(q, ms = 20000) {
    await this.until(`!__ui.find(${JSON.stringify(q)})`, `${JSON.stringify(q)} going away`, ms);
  }

  // The visible text of the element a query finds.
  async textOf(q) {
    await this.locate(q);
    return this.eval(`__ui.fold(__ui.find(${JSON.stringify(q)}).innerText)`);
  }

  async mouse(x, y, button, clickCount = 1) {
    await this.cdp.send('Input.dispatchMouseEvent', { type: 'mouseMoved', x, y });
    await this.cdp.send('Input.dispatchMouseEvent', { type: 'mousePressed', x, y, button, clickCount });
    await this.cdp.send('Input.dispatchMouseEvent', { type: 'mouseReleased', x, y, button, clickCount });
  }

  async click(q, ms) {
    const { x, y } = await this.locate(typeof q === 'string' ? { text: q } : q, ms);
    await this.mouse(x, y, 'left');
  }

  // Clicks the element with the button held down while `meanwhile` runs (a
  // slow click, or one that the page draws again under the pointer): the
  // button goes down on the element, and comes up at the same place once
  // meanwhile has resolved.
  async clickAround(q, meanwhile) {
    const { x, y } = await this.locate(typeof q === 'string' ? { text: q } : q);
    await this.cdp.send('Input.dispatchMouseEvent', { type: 'mouseMoved', x, y });
    await this.cdp.send('Input.dispatchMouseEvent', { type: 'mousePressed', x, y, button: 'left', clickCount: 1 });
    try {
      await meanwhile();
    } finally {
      await this.cdp.send('Input.dispatchMouseEvent', { type: 'mouseReleased', x, y, button: 'left', clickCount: 1 });
    }
  }

  // Clicks until `then` shows: a click that lands while the page redraws
  // that spot (an event arriving) is lost, and a person clicks again. What
  // is clicked may itself take until the deadline to show (a community
  // whose large frame a busy machine takes long to read).
  async clickFor(q, then, ms = 20000) {
    const deadline = Date.now() + ms;
    for (;;) {
      await this.click(q, Math.max(20000, deadline - Date.now()));
      const wait = Date.now() + 2000;
      while (Date.now() < wait) {
        if (await this.eval(`!!__ui.point(${JSON.stringify(then)})`)) return;
        await sleep(100);
      }
      if (Date.now() > deadline) assert.fail(`clicking ${JSON.stringify(q)} never showed ${JSON.stringify(then)}: ${await this.visibleText()}`);
    }
  }

  async rightClick(q) {
    const { x, y } = await this.locate(typeof q === 'string' ? { text: q } : q);
    await this.mouse(x, y, 'right');
  }

  // Types text into whatever has the keyboard focus.
  async type(text) {
    await this.cdp.send('Input.insertText', { text });
  }

  // Types a key at a time, each a key press that carries its character, as
  // a keyboard does (type() inserts the whole text at once).
  async keys(text) {
    for (const ch of text) {
      const ev = { key: ch, text: ch, unmodifiedText: ch };
      await this.cdp.send('Input.dispatchKeyEvent', { type: 'keyDown', ...ev });
      await this.cdp.send('Input.dispatchKeyEvent', { type: 'keyUp', key: ch });
    }
  }

  // Presses a named key, with modifiers ('Control', 'Shift', 'Alt').
  async press(key, modifiers = []) {
    const mods = modifiers.reduce((m, k) => m | MODIFIERS[k], 0);
    const known = KEYS[key];
    const keyDef = known ?? { code: `Key${key.toUpperCase()}`, keyCode: key.toUpperCase().charCodeAt(0) };
    const base = { key, code: keyDef.code, windowsVirtualKeyCode: keyDef.keyCode, nativeVirtualKeyCode: keyDef.keyCode, modifiers: mods };
    await this.cdp.send('Input.dispatchKeyEvent', { type: keyDef.text && !mods ? 'keyDown' : 'rawKeyDown', ...base, ...(keyDef.text && !mods ? { text: keyDef.text } : {}) });
    await this.cdp.send('Input.dispatchKeyEvent', { type: 'keyUp', ...base });
  }

  // The chat's composer as the user has it: its text, whether it has the
  // keyboard, and where the caret is; null when no chat shows.
  composer() {
    return this.eval(`(() => {
      const ta = document.querySelector('.layout .composer-input');
      return ta ? { value: ta.value, focused: document.activeElement === ta, caret: ta.selectionStart } : null;
    })()`);
  }

  // Clicks into a field (by its label or placeholder) and types over what
  // it holds.
  async fill(q, text) {
    await this.click(q);
    await this.press('a', ['Control']);
    await this.type(text);
  }

  // The sign-in screen's developer server switch: Ctrl+Shift+Alt+S, the
  // address over what the field holds, Save with Enter.
  async useServer(url) {
    await this.press('S', ['Control', 'Shift', 'Alt']);
    await this.shows({ text: 'Developer: server address' });
    await this.fill({ within: '.modal input' }, url);
    await this.press('Enter');
    await this.shows({ text: `DEV · ${new URL(url).host}` });
  }

  // The sign-up form, from the sign-in screen to the signed-in frame.
  // `beforeSubmit` runs with the filled form (a screenshot, say).
  async signUp({ displayName, username, password }, beforeSubmit = async () => {}) {
    await this.click('Create an account');
    await this.shows({ text: 'Create account', within: '.auth-form button' });
    await this.fill({ label: 'Display name' }, displayName);
    await this.fill({ label: 'Username' }, username);
    await this.fill({ label: 'Password' }, password);
    await this.fill({ label: 'Confirm password' }, password);
    await this.click('My password also unlocks my encryption keys. If I forget it, my account can’t be recovered.');
    await beforeSubmit();
    await this.click({ text: 'Create account', within: '.auth-form button' });
    // the key derivation takes a while on a busy machine
    await this.until(`!!document.querySelector('.layout')`, 'the signed-in frame', 90000);
  }

  // Picks a file in the program's file dialog (a Qt window on `display`,
  // titled `title`): its path typed into the name field, then Return.
  async chooseFile(display, file, title = 'Upload files') {
    const find = async () => (await windowsTitled(display, null, `^${title}$`))[0] ?? '';
    let id = '';
    const deadline = Date.now() + 20000;
    while (!id && Date.now() < deadline) {
      id = await find();
      if (!id) await sleep(100);
    }
    assert.ok(id, `the "${title}" dialog never opened`);
    await xdotool(display, ['windowfocus', '--sync', id]);
    await xdotool(display, ['type', '--delay', '10', file]);
    // Return may first close the name completer; the dialog then takes the next.
    for (let i = 0; i < 5; i++) {
      await xdotool(display, ['key', 'Return']);
      await sleep(300);
      if (!(await find())) return;
    }
    assert.fail(`the "${title}" dialog did not take the typed path`);
  }

  async screenshot(name) {
    // let transitions and fades settle before the picture
    await sleep(400);
    const { data } = await this.cdp.send('Page.captureScreenshot', { format: 'png' });
    mkdirSync(this.shots, { recursive: true });
    writeFileSync(path.join(this.shots, `${name}.png`), Buffer.from(data, 'base64'));
  }

  // No console error, no uncaught exception and no error the engine logged
  // (but those unexpectedLogErrors leaves out).
  clean() {
    assert.deepEqual(this.app.problems, [], `the page reported errors: ${JSON.stringify(this.app.problems).slice(0, 2000)}`);
    const logged = unexpectedLogErrors(this.logged);
    assert.deepEqual(logged, [], `the engine logged errors: ${JSON.stringify(logged).slice(0, 2000)}`);
  }
}

// The pid of the one renderer of `ui`'s program.
export function rendererOf(ui) {
  const pids = pssTree(ui.app.proc.pid).rendererPids;
  assert.equal(pids.length, 1, `renderers: ${pids.join(', ')}`);
  return pids[0];
}

// Kills the page's renderer and resolves, with its pid, once the engine has
// seen it end (failing after `ms` if it never does).
export async function killRenderer(ui, ms = 30000) {
  const pid = rendererOf(ui);
  let seen;
  const crashed = new Promise((resolve) => { seen = resolve; });
  ui.cdp.on((msg) => { if (msg.method === 'Inspector.targetCrashed') seen(); });
  await ui.cdp.send('Inspector.enable');
  process.kill(pid, 'SIGKILL');
  const outcome = await Promise.race([crashed.then(() => 'ended'), sleep(ms).then(() => 'unnoticed')]);
  assert.equal(outcome, 'ended', 'the engine never noticed the renderer end');
  return pid;
}
