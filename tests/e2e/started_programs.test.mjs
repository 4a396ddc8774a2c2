// What the real program hands to the programs it starts. A link clicked in
// a message opens in the browser (here a script in xdg-open's place that
// writes down what it was given) with the environment the user started the
// program with, to the byte: none of the allocator's settings, the engine's
// flags or Qt's drawing the program sets for its own engine, and none of the
// launcher's tokens meant for the program's own start; while the engine's
// renderer still runs with the allocator's settings. And a later start
// whose launcher gave it a startup id holding quotes and backslashes ends
// the launcher's notice with the id quoted, as the message's format asks.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { invoke, run, startAgain, startProgram, until, useXvfbAndServer } from './harness.mjs';
import { Ui, rendererOf } from './ui.mjs';
import { startupMessages, windowOf } from './x11.mjs';

// The user's own tunable, which the program and its engine keep; the
// engine's processes get the program's two rules besides (a bound of
// 256 KiB for blocks of their own, at most two arenas).
const USER_TUNABLES = 'glibc.malloc.tcache_count=5';
const ENGINE_TUNABLES = `${USER_TUNABLES}:glibc.malloc.mmap_threshold=262144:glibc.malloc.arena_max=2`;
// What a launcher gave this start alone.
const LAUNCH_TOKENS = { XDG_ACTIVATION_TOKEN: 'launcher-token-for-this-start', DESKTOP_STARTUP_ID: 'launcher-start_TIME0' };

const folder = mkdtempSync(path.join(tmpdir(), 'tolvane-e2e-started-'));
const opened = path.join(folder, 'opened.json');
let ui;

const { xvfb, server } = useXvfbAndServer({}, async () => {
  // In xdg-open's place: writes down its arguments and its environment.
  const bin = path.join(folder, 'bin');
  mkdirSync(bin);
  // (a script of CommonJS, whatever the folders above say)
  writeFileSync(path.join(folder, 'package.json'), '{}');
  writeFileSync(path.join(bin, 'xdg-open'), `#!${process.execPath}
const fs = require('fs');
fs.writeFileSync(${JSON.stringify(`${opened}.tmp`)}, JSON.stringify({ argv: process.argv.slice(2), env: process.env }));
fs.renameSync(${JSON.stringify(`${opened}.tmp`)}, ${JSON.stringify(opened)});
`);
  chmodSync(path.join(bin, 'xdg-open'), 0o755);
  const env = { PATH: `${bin}:${process.env.PATH}`, GLIBC_TUNABLES: USER_TUNABLES, ...LAUNCH_TOKENS };
  ui = await new Ui(await startProgram({ display: xvfb.display, env }), 'e2e-started-programs').start();
  await ui.signUpByBridge(server.url, 'ada');
});

process.on('exit', () => rmSync(folder, { recursive: true, force: true }));

// A process's environment as it was started with it (NAME=value entries).
// The C library's loader reads GLIBC_TUNABLES in place, ending each of its
// tunables with a NUL where a colon was: those pieces are joined back.
function environOf(pid) {
  const entries = [];
  for (const piece of readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0').filter(Boolean)) {
    if (entries.at(-1)?.startsWith('GLIBC_TUNABLES=') && /^glibc\.[\w.]+=/.test(piece)) entries[entries.length - 1] += `:${piece}`;
    else entries.push(piece);
  }
  return entries;
}
const asObject = (entries) => Object.fromEntries(entries.map((e) => [e.slice(0, e.indexOf('=')), e.slice(e.indexOf('=') + 1)]));

test('a link clicked in a message opens in a browser with the user\'s environment as it was; the engine\'s renderer keeps the allocator\'s settings', async () => {
  assert.equal(await invoke(ui, 'send', { msg: { t: 'create_server', name: 'Links' } }), null);
  await ui.clickFor({ text: 'Links', within: '.rail-item' }, { text: 'Links', within: '.rail-item.active' }, 30000);
  await ui.until(`!!document.querySelector('.layout .composer-input')`, 'the channel\'s composer', 30000);
  // (a link whose characters a shell would act on: it must reach the
  // browser as one argument, as it is)
  const link = 'https://example.com/join?code=$(touch%20owned)&next=;rm&q=\'x\'#top';
  await ui.click({ within: '.layout .composer-input' });
  await ui.type(`see ${link}`);
  await ui.press('Enter');
  await ui.click({ text: link, within: '.msg-list' }, 30000);
  await until(() => existsSync(opened), 30000, 'the link opened');
  const { argv, env } = JSON.parse(readFileSync(opened, 'utf8'));
  assert.deepEqual(argv, [link]);

  // Exactly the environment the program was started with, less the
  // launcher's tokens: the program's own changes (its allocator's and
  // engine's settings, Qt's drawing without a GPU) are not handed on.
  const given = asObject(environOf(ui.app.proc.pid));
  assert.equal(given.GLIBC_TUNABLES, USER_TUNABLES);
  const expected = { ...given };
  for (const name of Object.keys(LAUNCH_TOKENS)) delete expected[name];
  assert.equal(env.GLIBC_TUNABLES, USER_TUNABLES, 'the user\'s own tunables, as they were');
  for (const name of Object.keys(LAUNCH_TOKENS)) assert.equal(env[name], undefined, `${name} is not handed on`);
  assert.deepEqual(env, expected);

  // The engine's renderer runs with the program's rules beside the user's.
  assert.equal(asObject(environOf(rendererOf(ui))).GLIBC_TUNABLES, ENGINE_TUNABLES);
  assert.deepEqual(ui.app.problems, []);
});

test('a later start whose startup id holds quotes and backslashes ends its launcher\'s notice with the id quoted', async () => {
  const id = `e2e-${process.pid}-say-"hi"-at-C:\\dir\\_TIME4242`;
  const quoted = `remove: ID="e2e-${process.pid}-say-\\"hi\\"-at-C:\\\\dir\\\\_TIME4242"`;
  const window = await windowOf(xvfb.display, ui.app);
  const notices = await startupMessages(xvfb.display);
  try {
    const { end, said } = await startAgain({ display: xvfb.display, dataHome: ui.app.dataHome, env: { DESKTOP_STARTUP_ID: id } });
    assert.deepEqual(end, { code: 0, signal: null }, `the second start: ${said}`);
    // the window carries the id itself
    const prop = await run('xprop', ['-id', window, '_NET_STARTUP_ID'], { DISPLAY: xvfb.display });
    assert.equal(prop.stdout.trim(), `_NET_STARTUP_ID(UTF8_STRING) = "${id.replace(/[\\"]/g, (c) => `\\${c}`)}"`);
    const ours = () => notices.messages.filter((m) => m.includes(`e2e-${process.pid}`));
    await until(() => ours().length > 0, 10000, () => `the notice's end (messages seen: ${JSON.stringify(notices.messages)})`);
    assert.deepEqual(ours(), [quoted]);
  } finally {
    await notices.close();
  }
  assert.equal(ui.app.proc.exitCode, null);
});
