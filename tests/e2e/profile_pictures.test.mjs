// The real program holds its members' profile pictures within its total:
// past it, the pictures drawn longest ago (never drawn first) are let go of,
// their members show the letter in the member list, and a member whose
// record comes again with its picture shows it again. The program's total
// (enough for 5,000 ordinary avatars) is lowered here through the test
// hooks, so that 30 members' pictures of 75 KB cross it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { serverControl, startProgram, useXvfbAndServer } from './harness.mjs';
import { Ui } from './ui.mjs';
import { openMembers } from './crowd_shapes.mjs';

let ada;

const control = (op, body) => serverControl(server, op, body);
const mod = (name) => `import(new URL('js/${name}.js', document.baseURI).href)`;

// 30 members join, each with an avatar of its own of 100,000 characters
// (75 KB, a Blob each); the total holds 8 of them
const JOINS = 30;
const AVATAR_CHARS = 100000;
const TOTAL = 8 * 75 * 1024;

const { xvfb, server } = useXvfbAndServer({}, async () => {
  ada = new Ui(await startProgram({ display: xvfb.display }), 'e2e-profile-pictures');
});

// The member rows drawn now: [uid, 'img' | 'letter'].
const rowsShown = () => ada.eval(`[...document.querySelectorAll('.member-list .mem')].filter((r) => r.getClientRects().length > 0)
  .map((r) => [Number(r.dataset.uid), r.querySelector('.av img') ? 'img' : 'letter'])`);
// Scrolls the member list to `top` (as a person's wheel does) and waits
// for the rows there to be drawn.
async function scrollMembers(top) {
  await ada.eval(`(() => { const l = [...document.querySelectorAll('.member-list')].find((e) => e.getClientRects().length > 0);
    l.scrollTop = ${top}; l.dispatchEvent(new Event('scroll')); return true; })()`);
  await ada.eval(`new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(true))))`);
}
const listSize = () => ada.eval(`(() => { const l = [...document.querySelectorAll('.member-list')].find((e) => e.getClientRects().length > 0);
  return [l.scrollHeight, l.clientHeight]; })()`);
const held = () => ada.eval(`${mod('pictures')}.then((m) => m.heldTotals().bytes)`);

test('past their total, members\' pictures drawn longest ago are let go of and show the letter until their record comes again', async (t) => {
  await ada.start();
  await ada.signUpByBridge(server.url, 'ada', 'Ada');
  await ada.eval(`T.event.listen('srv', (e) => { if (e.payload.t === 'member_joined') (window.__joined ||= []).push(e.payload.member.user); }).then(() => true)`);
  await ada.eval(`${mod('users')}.then((m) => { m.setPictureTotalForTest(${TOTAL}); return true; })`);

  // a community of 20 members without pictures, opened with its member list
  const crowd = await control('crowd', { username: 'ada', name: 'Crowd', channel: 'gallery', members: 20 });
  await ada.clickFor({ text: 'Crowd', within: '.rail-item' }, { text: 'Message #gallery' }, 60000);
  await openMembers(ada, crowd.members, 60000);

  // 30 join, each with a picture of its own
  await control('crowd-join', { username: 'ada', server_id: crowd.server_id, count: JOINS, avatarChars: AVATAR_CHARS });
  await openMembers(ada, crowd.members + JOINS, 60000);
  await ada.until(`(window.__joined || []).length === ${JOINS}`, 'every join heard', 60000);
  const joined = new Set(await ada.eval('window.__joined.map((u) => u.id)'));
  const heldNow = await held();
  t.diagnostic(`pictures held after ${JOINS} joins: ${heldNow} bytes (total ${TOTAL})`);
  assert.ok(heldNow <= TOTAL, `pictures held: ${heldNow} bytes, of a total of ${TOTAL}`);

  // every row of the list, as a person scrolls through it
  const seen = new Map();
  const [height, view] = await listSize();
  let letterAt = null;
  for (let top = 0; ; top += Math.max(100, view - 100)) {
    await scrollMembers(top);
    for (const [uid, shows] of await rowsShown()) {
      seen.set(uid, shows);
      if (letterAt === null && joined.has(uid) && shows === 'letter') letterAt = { top, uid };
    }
    if (top + view >= height) break;
  }
  const shown = [...joined].map((uid) => seen.get(uid));
  const pictures = shown.filter((x) => x === 'img').length;
  assert.equal(shown.filter((x) => x === undefined).length, 0, 'every member who joined has a row');
  t.diagnostic(`members who joined shown with their pictures: ${pictures} of ${JOINS}`);
  assert.ok(pictures >= 1 && pictures <= TOTAL / (75 * 1024), `members shown with their pictures: ${pictures} of ${JOINS}`);
  assert.ok(letterAt, 'members past the total show the letter');
  assert.ok(await held() <= TOTAL, `pictures held after scrolling: ${await held()} bytes`);
  await scrollMembers(letterAt.top);
  await ada.eval(`(document.querySelector('.member-list .mem[data-uid="${letterAt.uid}"]').scrollIntoView({ block: 'center' }), true)`);
  await ada.eval(`new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(true))))`);
  await ada.screenshot('members-past-the-picture-total');

  // that member's record comes again, with its picture: it shows again
  const record = await ada.eval(`window.__joined.find((u) => u.id === ${letterAt.uid})`);
  assert.ok(record.avatar && record.avatar.length > 90000, 'the record carries the picture');
  await control('inject', { target: 'ada', frame: JSON.stringify({ t: 'user_updated', user: record }) });
  await ada.until(`!!document.querySelector('.member-list .mem[data-uid="${letterAt.uid}"] .av img')`,
    'the member whose record came again shown with its picture', 30000);
  assert.ok(await held() <= TOTAL, `pictures held after the record came again: ${await held()} bytes`);
  ada.clean();
});
