// Presence told at a sign-in while its members are still being taken, in
// the real program. The user's communities list 5,000 made-up members
// (3,334 of them online); right after the sign-in's reply the server tells
// every one listed online that it is offline, while the page still takes
// the members a slice a frame (and some of it before the page has taken
// the reply). The status told last wins: every frame from the one after
// the last of those events has reached the page, the member list's Online
// heading counts the user alone, while members are still being taken as
// well as once all are; no member told offline shows online in the page's
// store at any frame; the count of members stays what the sign-in said at
// every frame; and the list ends with every member in its place. Once with
// one community, once with three that share their members (each then
// queues every member once more), whose lists name some members twice.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startProgram, serverControl, sleep, useXvfbAndServer } from './harness.mjs';
import { Ui } from './ui.mjs';

const MEMBERS = 5000;
// the members the core lists of a community (the user is one of them; it
// counts the rest)
const LISTED = 5000;

let ui;

const { xvfb, server } = useXvfbAndServer({ server: { config: { keepFrames: false } } }, async () => {
  ui = await new Ui(await startProgram({ display: xvfb.display }), 'e2e-presence-sign-in').start();
  // Every document of the page, from its start: the presence events it is
  // given (a listener of its own beside the page's, called with the same
  // events in the same task), and at each frame what the page holds of the
  // communities named "Crowd…": the members taken and counted, how many of
  // those taken show in the page's store another status than the last one
  // told of them, and the Online heading of the member list. A look runs
  // once in each frame, after the frame's drawing has been asked for.
  await ui.cdp.send('Page.addScriptToEvaluateOnNewDocument', { source: `(() => {
    const told = window.__told = new Map();
    const looks = window.__looks = [];
    const listen = () => {
      if (!window.T || !T.event) { setTimeout(listen, 0); return; }
      T.event.listen('srv', (e) => {
        const ev = e && e.payload;
        if (ev && ev.t === 'presence') told.set(ev.user_id, ev.status);
      });
    };
    listen();
    let S = null;
    import(new URL('js/state.js', document.baseURI).href).then((m) => { S = m.S; });
    const onlineHeading = () => {
      for (const el of document.querySelectorAll('.drawer .mem-cat')) {
        if (el.firstChild && el.firstChild.nodeValue === 'Online') return Number(el.querySelector('.count').textContent);
      }
      return null;
    };
    const look = () => {
      requestAnimationFrame(look);
      if (!S || !S.connected) return;
      const crowds = [...S.servers.values()].filter((s) => s.name.startsWith('Crowd'));
      if (!crowds.length) return;
      let taken = 0;
      let counted = 0;
      for (const s of crowds) { taken += s.members.size; counted += s.members.size + (s.hiddenMembers || 0); }
      let wrong = 0;
      for (const [id, status] of told) {
        if (crowds.some((s) => s.members.has(id)) && S.status.get(id) !== status) wrong += 1;
      }
      looks.push([told.size, taken, counted, wrong, onlineHeading()]);
    };
    requestAnimationFrame(look);
  })()` });
});

const op = (name, body) => serverControl(server, name, body);

// The numbers of the open member list's headings and its member rows in
// view: [name, shown offline].
const drawn = `(() => {
  const heads = {};
  for (const el of document.querySelectorAll('.drawer .mem-cat')) heads[el.firstChild.nodeValue] = Number(el.querySelector('.count').textContent);
  const rows = [...document.querySelectorAll('.drawer .mem')].map((el) => [el.querySelector('.mem-name span').textContent, el.classList.contains('off')]);
  return { heads, rows, count: document.querySelector('.drawer-count')?.textContent };
})()`;

// `username` signs up; the server adds it to a community of MEMBERS made-up
// members (the first `twice` of them listed twice), live, and to `shared`
// more communities of the same list (it has those from its next sign-in);
// the user opens the first, whose member list shows. Then it signs in again
// (the page loaded afresh, as at a start), and the server tells the
// members listed online that they are offline right after its reply.
async function signInTold(t, username, { shared = 0, twice = 0 } = {}) {
  await ui.signUpByBridge(server.url, username);
  // (a window wide enough for the member list to stand beside the chat,
  // shown from the start; it stays so when the page is loaded again)
  await ui.cdp.send('Emulation.setDeviceMetricsOverride', { width: 1440, height: 900, deviceScaleFactor: 1, mobile: false });
  const crowd = await op('crowd', { username, name: 'Crowd', channel: 'crowd', members: MEMBERS, twice });
  for (let i = 2; i <= shared + 1; i++) await op('crowd', { username, name: `Crowd ${i}`, same: crowd.server_id, quiet: true });
  await ui.clickFor({ text: 'Crowd', within: '.rail-item' }, { text: 'Message #crowd' }, 60000);
  // (the count the core gives: every entry of the server's list)
  const count = MEMBERS + 1 + twice;
  await ui.shows({ text: `${count} members` }, 60000);

  await op('crowd-sign-in', { username, status: 'offline' });
  await ui.cdp.send('Page.reload');
  await ui.until(`!!document.querySelector('.layout')`, 'the signed-in frame', 40000);
  const communities = shared + 1;
  // the members listed (the core lists a community's first LISTED), each once
  const all = communities * (LISTED - twice);
  let job = null;
  const deadline = Date.now() + 120000;
  while (!(job && job.done) && Date.now() < deadline) {
    job = await op('crowd-sign-in-job', {});
    await sleep(100);
  }
  assert.ok(job && job.done && !job.error, `the presence after the sign-in: ${JSON.stringify(job)}`);
  await ui.until(`window.__told.size === ${job.count} && window.__looks.at(-1)?.[1] === ${all}`,
    'every presence told and every member taken', 120000);
  const end = await ui.settled(drawn, 'the member list');
  const looks = await ui.eval('window.__looks');
  await ui.screenshot(`${username}-members`);

  // frames from the second after the one before which the last presence
  // came (the first may have been looked at before its drawing)
  const first = looks.findIndex(([told]) => told === job.count);
  const checked = first < 0 ? [] : looks.slice(first + 2);
  const underWay = checked.filter(([, taken]) => taken < all);
  const showOnline = checked.filter((l) => l[4] !== 1);
  const wrong = looks.filter((l) => l[3] > 0);
  t.diagnostic(`${communities} communit${communities > 1 ? 'ies' : 'y'}: ${job.count} told offline; ${looks.length} frames looked at, `
    + `${checked.length} after the last presence, ${underWay.length} of them with members still to take; `
    + `the Online heading at the end: ${end.heads.Online}; frames whose heading counted more than the user: ${showOnline.length} `
    + `(at most ${Math.max(0, ...showOnline.map((l) => l[4]))}); frames with members holding an older status: ${wrong.length}`
    + ` (at most ${Math.max(0, ...wrong.map((l) => l[3]))})`);

  // once all is taken: the user online, every member of the crowd offline,
  // listed or counted
  assert.equal(job.count, MEMBERS - Math.floor(MEMBERS / 3), 'the members told offline');
  assert.deepEqual(end.heads, { Online: 1, Offline: LISTED - twice - 1 });
  assert.equal(end.count, String(count));
  const rows = end.rows.filter(([, off]) => !off).map(([name]) => name);
  assert.deepEqual(rows, [username], 'the rows shown online');
  assert.ok(end.rows.length > 5, `rows drawn: ${end.rows.length}`);
  // and at every frame
  assert.deepEqual(wrong.slice(0, 5), [], 'frames whose members showed another status than the last one told');
  assert.ok(underWay.length > 0, `no frame was looked at after the last presence with members still to take: ${JSON.stringify(looks.slice(first - 2, first + 4))}`);
  assert.deepEqual(showOnline.slice(0, 5), [], 'frames whose Online heading counted more than the user, after the last presence');
  const counts = [...new Set(looks.map(([, , counted]) => counted))];
  assert.deepEqual(counts, [communities * count], 'the members counted at every frame');
}

test(`members told offline right after a sign-in show offline while they are taken: one community of ${MEMBERS.toLocaleString('en')}`, async (t) => {
  await signInTold(t, 'ada');
  ui.clean();
});

test('the same members in three communities, 20 of them listed twice', async (t) => {
  await signInTold(t, 'bea', { shared: 2, twice: 20 });
  ui.clean();
});
