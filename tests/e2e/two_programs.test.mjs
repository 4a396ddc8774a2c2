// Two real programs, two profiles, one loopback server: what one user seals
// in a community the other opens, and what one sees of the other.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { invoke, serverControl, sleep, startProgram, waitFor, useXvfbAndServer } from './harness.mjs';
import { Ui } from './ui.mjs';

let ada;
let bob;
let adaMe;
let channel;
let saveDir;


// The first collected "srv" payload matching `predicate` (JS source of a
// function of one payload), waited for up to `ms`.
async function srvEvent(app, predicate, ms, what) {
  const found = await waitFor(app.cdp, `(window.__srv || []).some(${predicate})`, ms);
  assert.ok(found, `${what}: not among the srv events: ${JSON.stringify(await app.cdp.eval('window.__srv || []')).slice(0, 3000)}`);
  return app.cdp.eval(`window.__srv.find(${predicate})`);
}

// Starts a transfer on `app` with the core command `command` and resolves
// its last event (done or failed) once it ends; `what` names it in a failure.
async function transfer(app, command, args, what) {
  await app.cdp.eval(`T.event.listen('transfer', (e) => { (window.__transfers ||= []).push(e.payload); }).then(() => true)`);
  const id = await invoke(app, command, args);
  assert.equal(typeof id, 'number');
  const ended = `(window.__transfers || []).find((p) => p.id === ${id} && p.t !== 'progress')`;
  assert.ok(await waitFor(app.cdp, `!!${ended}`, 30000),
    `the ${what} never ended: ${JSON.stringify(await app.cdp.eval('window.__transfers || []')).slice(0, 2000)}`);
  return app.cdp.eval(ended);
}

async function signup(app, username) {
  await app.cdp.eval(`T.event.listen('srv', (e) => { (window.__srv ||= []).push(e.payload); }).then(() => true)`);
  const reply = await invoke(app, 'signup', { url: server.url, username, displayName: username,
    password: `${username} battery staple horse`, email: null });
  assert.equal(reply.t, 'auth_ok');
  assert.equal(reply.me.username, username);
  return reply.me;
}

const { xvfb, server } = useXvfbAndServer({}, async () => {
  // Each program gets its own data folder and debugging port from the harness.
  // Bob's save dialog answers with a folder of the test's own.
  saveDir = mkdtempSync(path.join(tmpdir(), 'tolvane-e2e-saves-'));
  const started = await Promise.allSettled([
    startProgram({ display: xvfb.display }),
    startProgram({ display: xvfb.display, env: { TOLVANE_TEST_SAVE_DIR: saveDir } }),
  ]);
  if (started[0].status === 'fulfilled') ada = started[0].value;
  if (started[1].status === 'fulfilled') bob = started[1].value;
  const failed = started.find((s) => s.status === 'rejected');
  if (failed) throw failed.reason;
});

after(async () => {
  if (saveDir) rmSync(saveDir, { recursive: true, force: true });
});

test('a message sealed by one program in a community opens in the other, and the answer comes back', async () => {
  let bobMe;
  [adaMe, bobMe] = await Promise.all([signup(ada, 'ada'), signup(bob, 'bob')]);
  assert.notEqual(adaMe.id, bobMe.id);

  // Ada founds a community and hands out an invite; Bob joins with its link.
  assert.equal(await invoke(ada, 'send', { msg: { t: 'create_server', name: 'Lab' } }), null);
  const added = await srvEvent(ada, `(p) => p.t === 'server_added'`, 15000, 'the new community');
  const serverId = added.server.id;
  channel = added.server.channels.find((c) => c.kind === 'text').id;
  assert.equal(await invoke(ada, 'send', { msg: { t: 'create_invite', server_id: serverId } }), null);
  const invite = await srvEvent(ada, `(p) => p.t === 'invite'`, 15000, 'the invite');
  assert.equal(await invoke(bob, 'send', { msg: { t: 'join_server', code: invite.url } }), null);
  const joined = await srvEvent(bob, `(p) => p.t === 'server_added' && p.server.id === ${serverId}`, 15000, 'the joined community');
  assert.ok(joined.server.channels.some((c) => c.id === channel));
  // Ada must know Bob's keys before she can seal for him.
  await srvEvent(ada, `(p) => p.t === 'member_joined'`, 15000, 'Bob joining');

  const text = `hello bob, the time is ${Date.now()} ✓`;
  assert.deepEqual(await invoke(ada, 'send_message', { channelId: channel, text, files: [] }), { skipped: [] });
  const got = await srvEvent(bob, `(p) => p.t === 'message' && p.message.channel_id === ${channel}`, 15000, 'Ada\'s message');
  assert.equal(got.message.error, null);
  assert.equal(got.message.ok, true);
  assert.equal(got.message.text, text);
  assert.equal(got.message.sender_id, adaMe.id);

  // The server only ever saw a sealed envelope, never the text.
  const stored = await (await fetch(`${server.control}/messages`, { method: 'POST',
    body: JSON.stringify({ channel_id: channel }) })).json();
  assert.equal(stored.length, 1);
  assert.ok(!JSON.stringify(stored).includes('hello bob'));

  // Bob answers; Ada opens it.
  const answer = 'hi ada — got it';
  assert.deepEqual(await invoke(bob, 'send_message', { channelId: channel, text: answer, files: [] }), { skipped: [] });
  const back = await srvEvent(ada, `(p) => p.t === 'message' && p.message.sender_id === ${bobMe.id}`, 15000, 'Bob\'s answer');
  assert.equal(back.message.error, null);
  assert.equal(back.message.ok, true);
  assert.equal(back.message.text, answer);
  assert.deepEqual(ada.problems, []);
  assert.deepEqual(bob.problems, []);
});

test('a file one program attaches to a message comes back byte for byte in the other', async () => {
  assert.ok(channel, 'the community of the first test is missing');
  const original = randomBytes(300 * 1024 + 17);
  const file = path.join(ada.dataHome, 'sample.bin');
  writeFileSync(file, original);

  const done = await transfer(ada, 'upload_file', { channelId: channel, path: file }, 'upload');
  assert.equal(done.t, 'done', JSON.stringify(done));
  assert.equal(done.file.name, 'sample.bin');
  assert.equal(done.file.size, original.length);

  const text = 'the sample, as promised';
  assert.deepEqual(await invoke(ada, 'send_message', { channelId: channel, text, files: [done.file] }), { skipped: [] });
  const got = await srvEvent(bob, `(p) => p.t === 'message' && p.message.text === ${JSON.stringify(text)}`, 15000,
    'the message with the file');
  assert.equal(got.message.ok, true);
  assert.equal(got.message.sender_id, adaMe.id);
  assert.equal(got.message.files.length, 1);
  const ref = got.message.files[0];
  assert.equal(ref.size, original.length);

  // Bob fetches and opens the chunks with the key that came inside the sealed message.
  const url = await invoke(bob, 'file_preview', { file: ref });
  const comma = url.indexOf(',');
  assert.ok(url.startsWith('data:') && comma > 0, url.slice(0, 100));
  const fetched = Buffer.from(url.slice(comma + 1), 'base64');
  assert.equal(fetched.length, original.length);
  assert.ok(fetched.equals(original), 'the previewed bytes differ from the uploaded ones');

  // And saves it to a file through the save dialog.
  const savedEnd = await transfer(bob, 'save_file', { file: ref }, 'download');
  assert.equal(savedEnd.t, 'done', JSON.stringify(savedEnd));
  assert.equal(savedEnd.path, path.join(saveDir, 'sample.bin'));
  assert.ok(readFileSync(savedEnd.path).equals(original), 'the saved file differs from the uploaded one');
  assert.deepEqual(ada.problems, []);
  assert.deepEqual(bob.problems, []);
});

// Ada's page, loaded again once she is signed in, driven as she would.
let adaUi;
async function adaPage() {
  if (adaUi) return adaUi;
  await ada.cdp.send('Page.reload');
  adaUi = new Ui(ada, 'e2e-two-programs');
  await adaUi.until(`!!document.querySelector('.layout')`, 'Ada\'s signed-in frame', 40000);
  return adaUi.start();
}

// Where a presence event never reaches Ada (the server dropped it), the
// record of a conversation that arrives later tells Bob's status: every row
// that shows Bob shows that one, the friends list too, not the status the
// last event told.
test('Bob goes invisible unannounced and opens a conversation with Ada: her friends list, the conversation\'s row and its header show him offline', async () => {
  assert.ok(adaMe, 'the accounts of the first test are missing');
  const control = (op, body) => serverControl(server, op, body);
  assert.equal(await invoke(bob, 'send', { msg: { t: 'friend_request', username: 'ada' } }), null);
  await srvEvent(ada, `(p) => p.t === 'relationship_update' && p.kind === 'incoming'`, 15000, 'Bob\'s friend request');
  assert.equal(await invoke(ada, 'send', { msg: { t: 'friend_request', username: 'bob' } }), null);
  await srvEvent(bob, `(p) => p.t === 'relationship_update' && p.kind === 'friend'`, 15000, 'the friendship');

  const ui = await adaPage();
  await ui.clickFor({ text: 'Friends', within: '.ni-label' }, { text: 'All', within: '.ft' }, 30000);
  await ui.clickFor({ text: 'All', within: '.ft' }, { text: 'bob', within: '.f-row' }, 30000);
  const bobId = (await control('user', { username: 'bob' })).id;
  // The status each of Bob's dots shows (null where none is drawn): in the
  // friends list, on the row of conversation `dm`, in the open
  // conversation's header.
  const dots = `((dm) => {
    const dot = (e) => (e ? [...e.classList].filter((c) => c.startsWith('st-')).join(' ') : null);
    return {
      friends: dot(document.querySelector('.f-row[data-uid="${bobId}"] .av-st')),
      row: dot(document.querySelector('[data-key="dm:' + dm + '"] .av-st')),
      header: dot(document.querySelector('.mh-status')),
    };
  })`;
  await ui.until(`!!document.querySelector('.f-row[data-uid="${bobId}"] .av-st.st-online')`, 'Bob online in the friends list', 30000);

  const dropped = await control('fault-send', { t: 'presence', user: 'ada', action: { drop: true }, times: 1 });
  assert.equal(await invoke(bob, 'send', { msg: { t: 'set_status', status: 'invisible' } }), null);
  for (let i = 0; (await control('rule', { id: dropped.id })).hits < 1; i++) {
    assert.ok(i < 300, 'the presence event to Ada was never sent');
    await sleep(100);
  }
  assert.equal(await invoke(bob, 'send', { msg: { t: 'open_dm', user_ids: [adaMe.id] } }), null);
  const added = await srvEvent(bob, `(p) => p.t === 'dm_added'`, 15000, 'the conversation');
  const dm = added.dm.channel.id;
  await ui.shows({ text: 'bob', within: `[data-key="dm:${dm}"]` }, 30000);
  await ui.until(`!!document.querySelector('[data-key="dm:${dm}"] .av-st.st-offline')`, 'Bob offline in the conversation\'s row', 30000);
  assert.deepEqual(await ui.settled(`(${dots})(${dm})`, 'Bob\'s dots'), { friends: 'st-offline', row: 'st-offline', header: null });

  await ui.clickFor({ text: 'bob', within: `[data-key="dm:${dm}"]` }, { text: 'Message @bob' }, 30000);
  assert.deepEqual(await ui.settled(`(${dots})(${dm})`, 'Bob\'s dots'), { friends: null, row: 'st-offline', header: 'st-offline' });
  ui.clean();
});

// The member list as Ada sees it: `rows` are the headings and members drawn,
// each with its key (a member's id, or the heading's name), its count (a
// heading's) and its top in px below the list's sticky head; `top` is the
// key of the row at the top of the view, the first whose bottom is below
// the head; `underHead` those drawn above it from the scroller's top.
const MEMBERS = `(() => {
  const sc = document.querySelector('.member-list.drawer');
  if (!sc || !sc.querySelector('.mem-inner')) return null;
  const head = sc.querySelector('.drawer-head').getBoundingClientRect().bottom;
  const scTop = sc.getBoundingClientRect().top;
  const rows = [...sc.querySelectorAll('.mem-cat, .mem')].map((e) => {
    const r = e.getBoundingClientRect();
    const cat = e.classList.contains('mem-cat');
    return { key: cat ? e.firstChild.textContent : e.dataset.uid, count: cat ? Number(e.querySelector('.count').textContent) : null,
      top: Math.round(r.top - head), bottom: r.bottom - head, above: r.bottom > scTop && r.bottom <= head + 1 };
  });
  const first = rows.findIndex((r) => r.bottom > 1);
  return { rows, top: first < 0 ? null : rows[first].key, underHead: rows.filter((r) => r.above).map((r) => r.key),
    scrollTop: sc.scrollTop };
})()`;

// Where Ada's member list stands once what it draws has settled.
const settledMembers = (ui) => ui.settled(MEMBERS, 'the member list');

// Ada's member list keeps its place while members go offline: with the
// "Offline" heading at the top of the view, the members above it that go
// offline leave the rows above and raise its count, and the heading stays
// where it was on screen; with members at the top of the view, those going
// offline leave the top, and the rows below stay where they were.
test('a member list of 300 scrolled to its "Offline" heading: members going offline above it and at the top of the view leave the rows read where they were', async () => {
  assert.ok(adaMe, 'the account of the first test is missing');
  const control = (op, body) => serverControl(server, op, body);
  const ui = await adaPage();
  await control('crowd', { username: 'ada', members: 300, name: 'Crowd' });
  await ui.clickFor({ text: 'Crowd', within: '.rail-item' }, { text: 'Message #general' }, 30000);
  await ui.click({ text: 'Show members' });
  await ui.until(`(${MEMBERS}) !== null`, 'the member list', 30000);

  // A person scrolls the list until the "Offline" heading is at the top.
  const offlineAtTop = async () => {
    for (let i = 0; ; i++) {
      const m = await settledMembers(ui);
      const heading = m.rows.find((r) => r.key === 'Offline');
      if (heading && heading.top === 0) return m;
      assert.ok(i < 50, `the "Offline" heading never reached the top: ${JSON.stringify(m).slice(0, 1000)}`);
      await ui.eval(`(() => { const sc = document.querySelector('.member-list.drawer');
        sc.scrollTop += ${heading ? heading.top : 2000}; return true; })()`);
    }
  };
  const offline = (ids) => Promise.all(ids.map((id) =>
    control('inject', { target: 'ada', frame: JSON.stringify({ t: 'presence', user_id: Number(id), status: 'offline' }) })));
  const heading = (m) => m.rows.find((r) => r.key === 'Offline');

  const before = await offlineAtTop();
  // the ten members drawn last above the heading, those under the list's
  // head among them
  const above = before.rows.slice(0, before.rows.indexOf(heading(before))).filter((r) => /^\d+$/.test(r.key)).slice(-10);
  assert.equal(above.length, 10);
  assert.ok(before.underHead.length > 0, JSON.stringify(before).slice(0, 1000));
  await offline(above.map((r) => r.key));
  await ui.until(`(${MEMBERS}).rows.some((r) => r.key === 'Offline' && r.count === ${heading(before).count + 10})`,
    'the heading counting the members gone offline', 30000);
  const after = await settledMembers(ui);
  assert.ok(Math.abs(heading(after).top - heading(before).top) <= 2,
    `the "Offline" heading moved from ${heading(before).top} px to ${heading(after).top} px (scrolled ${before.scrollTop} → ${after.scrollTop})`);

  // The view moved up into the members online; those at its top go offline.
  await ui.eval(`(() => { document.querySelector('.member-list.drawer').scrollTop -= 20 * 42 + 17; return true; })()`);
  const reading = await settledMembers(ui);
  const topAt = reading.rows.findIndex((r) => r.key === reading.top);
  const leaving = [...reading.underHead, reading.top];
  const staying = reading.rows.slice(topAt + 1, topAt + 4);
  assert.ok(leaving.every((k) => /^\d+$/.test(k)) && staying.every((r) => /^\d+$/.test(r.key)), JSON.stringify(reading).slice(0, 1000));
  await offline(leaving);
  await ui.until(`(${MEMBERS}).rows.some((r) => r.key === 'Offline' && r.count === ${heading(after).count + leaving.length})`,
    'the heading counting the members gone offline', 30000);
  const moved = await settledMembers(ui);
  const tops = (m) => staying.map((s) => m.rows.find((r) => r.key === s.key)?.top ?? null);
  const was = tops(reading);
  const now = tops(moved);
  assert.ok(now.every((t, i) => t !== null && Math.abs(t - was[i]) <= 2),
    `the rows below the members gone were at ${was} px, now at ${now} px`);
  await ui.screenshot('member-list-kept-its-place');
  ui.clean();
});
