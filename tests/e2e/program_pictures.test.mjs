// Members' pictures pass through the program: what it holds of them is what
// the page holds (the page's Blobs live in the program's process, within
// the page's total of profile pictures), and it falls back to that once
// the pictures the page let go of have passed. In an open community, the
// same number of members join twice, first without pictures, then each
// with a picture of its own of 790,000 characters (580 KB, under the
// 800,000 the program lets through); the page's total is lowered through
// the test hooks so that the joins cross it several times over. Once the
// program has settled after the joins with pictures, it may hold no more
// beyond what it held after the plain joins than the page's total, the
// plain joins' own growth again and a margin. A program that kept a
// picture per member grew by all of them (half a MiB a join) and stayed
// there.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { serverControl, sleep, startProgram, useXvfbAndServer } from './harness.mjs';
import { Ui } from './ui.mjs';
import { openMembers } from './crowd_shapes.mjs';
import { MIB, mib } from './pagecost.mjs';
import { pssTree } from '../../bench/support/procmem.mjs';

const MEMBERS = 1000;
const JOINS = 300;
const AVATAR_CHARS = 790000;
// the page's total of profile pictures, lowered: about 28 of them
const TOTAL = 16 * MIB;
const MARGIN = 48 * MIB;
// how long the program has to settle, and to fall back, at most
const SETTLE_LIMIT_MS = 180000;

let ada;

const { xvfb, server } = useXvfbAndServer({}, async () => {
  ada = new Ui(await startProgram({ display: xvfb.display }), 'e2e-program-pictures');
});

const control = (op, body) => serverControl(server, op, body);
const mod = (name) => `import(new URL('js/${name}.js', document.baseURI).href)`;
// The program's own memory (anonymous PSS: its heaps, without the engine's
// files that other processes share).
const programBytes = () => pssTree(ada.app.proc.pid).browserAnon;
// The program's CPU time so far, in clock ticks.
function cpuTicks() {
  const fields = readFileSync(`/proc/${ada.app.proc.pid}/stat`, 'utf8').replace(/^.*\) /, '').split(' ');
  return Number(fields[11]) + Number(fields[12]);
}
// Waits until the program has used under a tenth of a core over two
// seconds: what arrived has passed through it.
async function settled() {
  const deadline = Date.now() + SETTLE_LIMIT_MS;
  for (;;) {
    const before = cpuTicks();
    await sleep(2000);
    if (cpuTicks() - before < 20) return;
    assert.ok(Date.now() < deadline, 'the program never settled');
  }
}

test('the program falls back after members join with pictures as after members join without', async (t) => {
  await ada.start();
  await ada.signUpByBridge(server.url, 'ada', 'Ada');
  await ada.eval(`T.event.listen('srv', (e) => { if (e.payload.t === 'member_joined') window.__joined = (window.__joined || 0) + 1; }).then(() => true)`);
  await ada.eval(`${mod('users')}.then((m) => { m.setPictureTotalForTest(${TOTAL}); return true; })`);

  const crowd = await control('crowd', { username: 'ada', name: 'Crowd', channel: 'gallery', members: MEMBERS });
  await ada.clickFor({ text: 'Crowd', within: '.rail-item' }, { text: 'Message #gallery' }, 120000);
  await openMembers(ada, crowd.members, 120000);
  await settled();

  // the plain joins, then the joins with pictures: the program's growth for each
  const rounds = [['plain', {}], ['pictures', { avatarChars: AVATAR_CHARS }]];
  const figures = {};
  let heard = 0;
  for (const [name, extra] of rounds) {
    const start = programBytes();
    let peak = start;
    const sampler = setInterval(() => { peak = Math.max(peak, programBytes()); }, 500);
    await control('crowd-join', { username: 'ada', server_id: crowd.server_id, count: JOINS, ...extra });
    heard += JOINS;
    await ada.until(`window.__joined === ${heard}`, `${heard} joins heard`, SETTLE_LIMIT_MS);
    await settled();
    clearInterval(sampler);
    figures[name] = { start, peak, after: programBytes() };
  }
  await openMembers(ada, crowd.members + 2 * JOINS, 60000);

  const plain = Math.max(0, figures.plain.after - figures.plain.start);
  const bound = plain + TOTAL + MARGIN;
  // once settled, the pages the page let go of go back within a check or two
  const deadline = Date.now() + SETTLE_LIMIT_MS;
  let grown = figures.pictures.after - figures.pictures.start;
  while (grown > bound && Date.now() < deadline) {
    await sleep(1000);
    grown = programBytes() - figures.pictures.start;
  }
  const held = await ada.eval(`${mod('users')}.then((m) => m.profilePictureTotals())`);
  for (const [name, f] of Object.entries(figures)) {
    t.diagnostic(`${JOINS} ${name} joins: program ${mib(f.start)} → peak ${mib(f.peak)} → settled ${mib(f.after)} MiB`);
  }
  t.diagnostic(`with pictures, grown by ${mib(grown)} MiB at the end (bound ${mib(bound)}); `
    + `the page holds ${mib(held.bytes)} MiB of pictures, let go of ${held.letGo}`);
  assert.ok(held.bytes <= TOTAL, `the page holds ${held.bytes} bytes of pictures, over its total of ${TOTAL}`);
  assert.ok(held.letGo >= JOINS / 2, `the page let go of ${held.letGo} pictures only`);
  assert.ok(grown <= bound, `after ${JOINS} joins with pictures the program holds ${mib(grown)} MiB more, `
    + `after as many plain joins ${mib(plain)} MiB more (page's total ${mib(TOTAL)} MiB, margin ${mib(MARGIN)} MiB)`);
  ada.clean();
});
