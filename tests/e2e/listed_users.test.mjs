// What the program and its page hold of users follows who is listed now,
// not every user a server ever named. Thousands of made-up members join a
// community the user has open, as fast as the server sends them; the user
// leaves it from its menu, as a person does. Within a minute of leaving:
//  - the page keeps the users it lists and its cache of others, no more,
//    and the core no longer knows a member let go of (a user it lists
//    still is);
//  - the program holds at most 16 MiB more than before the community came,
//    and no more than its pins' bytes on disk (twice, beside 4 MiB of the
//    engine's own): the members it held while listed cost it several
//    times that;
//  - its renderer holds at most 32 MiB more, and at most a quarter of what
//    the members cost it while listed;
//  - the pins of every member stay on disk, since they are what tells a
//    key change for a user seen long ago.
// The old program let go of none of it: with 20,000 members, program and
// renderer held about 20 MiB more a minute after, the page 20,041 users.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync, statSync } from 'node:fs';
import path from 'node:path';
import { invoke, startProgram, serverControl, until, useXvfbAndServer } from './harness.mjs';
import { Ui } from './ui.mjs';
import { MIB, mib, renderer } from './pagecost.mjs';
import { untilSent } from './crowd_shapes.mjs';
import { pssTree } from '../../bench/support/procmem.mjs';

const JOINS = 20000;
const JOINS_PER_SECOND = 5000;
// what may stay a minute after the community went
const PROGRAM_STAYS = 16 * MIB;
const PROGRAM_FLOOR = 4 * MIB;
const PINS_TIMES = 2;
const RENDERER_STAYS = 32 * MIB;
const RENDERER_SHARE = 1 / 4;
const SETTLE_MS = 60000;
// the page's cache of users it does not list (users.js)
const USER_CACHE = 1000;

const { xvfb, server } = useXvfbAndServer({ server: { config: { keepFrames: false } } });
let ui;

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
  walk(ui.app.dataHome);
  return { keys, bytes };
}

const security = (userId) => invoke(ui.app, 'user_security', { userId }).then((s) => s.trust, (e) => String(e.message ?? e));

test('a community the user leaves takes its members with it, and their pins stay', async () => {
  ui = new Ui(await startProgram({ display: xvfb.display }), 'e2e-listed-users');
  await ui.start();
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

  const programBound = Math.min(PROGRAM_STAYS, PROGRAM_FLOOR + PINS_TIMES * pins.bytes);
  const rendererBound = Math.min(RENDERER_STAYS, RENDERER_SHARE * (held.renderer - before.renderer));
  const within = (m) => m.program - before.program <= programBound && m.renderer - before.renderer <= rendererBound;
  let now;
  const figures = () => `program ${mib(before.program)} MiB, ${mib(held.program)} with the members listed, `
    + `${mib(now.program)} ${Math.round((Date.now() - left) / 1000)} s after leaving (at most ${mib(before.program + programBound)}; `
    + `pins ${(pins.bytes / MIB).toFixed(1)} MiB on disk); renderer ${mib(before.renderer)}, ${mib(held.renderer)}, ${mib(now.renderer)} `
    + `(at most ${mib(before.renderer + rendererBound)})`;
  await until(async () => within(now = await memory(start)), rest(), () => figures());
  console.log(figures());
  await ui.screenshot('left');
  ui.clean();
});
