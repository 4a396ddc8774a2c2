// What the program and its page hold of users follows who is listed now,
// not every user a server ever named. 100,000 made-up members join a
// community the user has open, 5,000 a second; the user leaves it from its
// menu, as a person does. Within a minute of leaving:
//  - the page keeps the users it lists and its cache of others, no more,
//    and the core no longer knows a member let go of (a user it lists
//    still is, in both);
//  - the program holds at most 16 MiB more than before the community came
//    (it held 28 MiB more while the members were listed), its renderer at
//    most 32 MiB more (it held 145 MiB more);
//  - the pins of every member stay on disk, since they are what tells a
//    key change for a user seen long ago;
// and a later start of the profile costs the program no more than the
// pins' bytes on disk beside 4 MiB.
// The old program let go of none of it: a minute after, the program held
// 100 MiB more, the renderer 85 MiB, the page 100,041 users, and a later
// start cost 21 MiB (the pins are 8.5 MiB on disk).
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, readdirSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { invoke, startProgram, serverControl, until, useXvfbAndServer } from './harness.mjs';
import { Ui } from './ui.mjs';
import { MIB, mib, renderer } from './pagecost.mjs';
import { untilSent } from './crowd_shapes.mjs';
import { pssTree } from '../../bench/support/procmem.mjs';

const JOINS = 100000;
const JOINS_PER_SECOND = 5000;
// what may stay a minute after the community went
const PROGRAM_STAYS = 16 * MIB;
const RENDERER_STAYS = 32 * MIB;
const SETTLE_MS = 60000;
// what a later start may cost beside the pins' bytes
const START_FLOOR = 4 * MIB;
// the page's cache of users it does not list (users.js)
const USER_CACHE = 1000;

const { xvfb, server } = useXvfbAndServer({ server: { config: { keepFrames: false } } });
let ui;
// the profile's folder, which outlives a program
const dataHome = mkdtempSync(path.join(tmpdir(), 'tolvane-e2e-listed-'));
after(() => rmSync(dataHome, { recursive: true, force: true }));
const startOnProfile = async () => new Ui(await startProgram({ display: xvfb.display, env: { XDG_DATA_HOME: dataHome } }), 'e2e-listed-users').start();

const op = (name, body) => serverControl(server, name, body);
const state = (expr) => `import(new URL('js/state.js', document.baseURI).href).then(({ S }) => ${expr})`;

// The program's own memory (its anonymous mappings: its heaps, without the
// engine's files that other programs share) and its renderer's.
function memory(start) {
  return { program: pssTree(ui.app.proc.pid).browserAnon, renderer: renderer(ui, start).held };
}

// The pins on disk: the keys of pins.json and its journal, and their bytes.
function pinsOnDisk() {
  const keys = new Set();
  let bytes = 0;
  const walk = (dir) => {
    for (const e of readdirSync(dir, { withFileTypes: true })) {
      const p = path.join(dir, e.name);
      if (e.isDirectory()) { walk(p); continue; }
      if (e.name === 'pins.json') for (const k of Object.keys(JSON.parse(readFileSync(p, 'utf8')))) keys.add(k);
      else if (e.name === 'pins.journal') {
        // (a record: eight digits of its checksum, a space, {"k":…,"v":…})
        for (const line of readFileSync(p, 'utf8').split('\n')) if (line) keys.add(JSON.parse(line.slice(9)).k);
      } else continue;
      bytes += statSync(p).size;
    }
  };
  walk(dataHome);
  return { keys, bytes };
}

const security = (userId) => invoke(ui.app, 'user_security', { userId }).then((s) => s.trust, (e) => String(e.message ?? e));

test('a community the user leaves takes its members with it, and their pins stay', async () => {
  ui = await startOnProfile();
  const username = 'ada';
  await ui.signUpByBridge(server.url, username);
  // a small community of the user's own, where the user reads
  await op('crowd', { username, name: 'Base', channel: 'base', members: 20 });
  await ui.clickFor({ text: 'Base', within: '.rail-item' }, { text: 'Message #base' }, 60000);
  const start = renderer(ui);
  const before = await memory(start);

  const crowd = await op('crowd', { username, name: 'Crowd', channel: 'crowd', members: 20 });
  await ui.clickFor({ text: 'Crowd', within: '.rail-item' }, { text: 'Message #crowd' }, 60000);
  await untilSent(op, (await op('crowd-join', { username, server_id: crowd.server_id, count: JOINS, perSecond: JOINS_PER_SECOND })).job, 'the joins');
  const listed = crowd.members + JOINS;
  await ui.until(state(`S.servers.get(${crowd.server_id})?.members.size === ${listed}`), `the page listing ${listed} members`, 300000);
  // the first to join, the last, and one of the user's own community
  const [first, last, mate] = await ui.eval(state(`((ids) => [ids[${crowd.members}], ids.at(-1),
    [...S.servers.values()].find((s) => s.name === 'Base').members.values().next().value])([...S.servers.get(${crowd.server_id}).members])`));
  for (const id of [first, last, mate]) assert.equal(await security(id), 'trusted', `user ${id} while listed`);
  const held = await memory(start);
  await ui.screenshot('listed');

  // The user leaves, as a person does: the community's menu, Leave server, Leave.
  await ui.clickFor({ text: 'Crowd', within: '.server-name' }, { text: 'Leave server' });
  await ui.click({ text: 'Leave server' });
  await ui.click({ text: 'Leave', within: '.modal' });
  await ui.until(state(`!S.servers.has(${crowd.server_id})`), 'the community gone from the page', 60000);
  const left = Date.now();
  // (what is left of the minute after leaving)
  const rest = () => Math.max(0, left + SETTLE_MS - Date.now());

  // The pins of every member stay.
  const pins = pinsOnDisk();
  const members = [...pins.keys].filter((k) => /\|member\d+$/.test(k)).length;
  assert.ok(members >= listed - 1, `the pins on disk: ${members} members of ${listed - 1}`);

  // What the page and the core hold of users follows who is listed now.
  await ui.until(state(`S.users.size <= ${21 + 1 + USER_CACHE}`), 'the page letting go of the users it no longer lists', rest());
  assert.match(await security(first), /Unknown user/, 'the core still knows the first member to join');
  assert.equal(await security(mate), 'trusted', 'the core let go of a user it lists');
  assert.equal(await ui.eval(state(`S.users.has(${mate})`)), true, 'the page let go of a user it lists');

  const within = (m) => m.program - before.program <= PROGRAM_STAYS && m.renderer - before.renderer <= RENDERER_STAYS;
  let now;
  const figures = () => `program ${mib(before.program)} MiB, ${mib(held.program)} with the members listed, `
    + `${mib(now.program)} ${Math.round((Date.now() - left) / 1000)} s after leaving (at most ${mib(before.program + PROGRAM_STAYS)}); `
    + `renderer ${mib(before.renderer)}, ${mib(held.renderer)}, ${mib(now.renderer)} (at most ${mib(before.renderer + RENDERER_STAYS)})`;
  await until(async () => within(now = await memory(start)), rest(), () => figures());
  console.log(figures());
  await ui.screenshot('left');
  ui.clean();

  // A later start holds the pins, compactly: what it costs the program,
  // once the page shows where the user reads, is about their bytes.
  await ui.app.close();
  ui = await startOnProfile();
  await ui.until(state(`[...S.servers.values()].some((s) => s.name === 'Base')`), 'the signed-in page, on a later start', 60000);
  await ui.clickFor({ text: 'Base', within: '.rail-item' }, { text: 'Message #base' }, 60000);
  const later = pssTree(ui.app.proc.pid).browserAnon;
  const startFigures = `a later start: program ${mib(later)} MiB, ${mib(before.program)} before the community came `
    + `(at most ${mib(before.program + START_FLOOR + pins.bytes)}; pins ${(pins.bytes / MIB).toFixed(1)} MiB on disk)`;
  console.log(startFigures);
  assert.ok(later - before.program <= START_FLOOR + pins.bytes, startFigures);
  assert.equal(await security(mate), 'trusted', 'a member listed, on a later start');
  ui.clean();
});
