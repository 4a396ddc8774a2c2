// Events of 64 KiB or more reach the page as parcels it fetches from the
// app's own origin. A fetch that fails or stalls is made once more and the
// event still arrives, in its place among the others; one that fails on its
// second try too ends the session as a lost connection does: the program
// signs in again and the page loads afresh, showing nothing twice, and no
// event after the lost one is run before that. The real program against the
// loopback server; the parcel route fails through the program's test hooks.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { invoke, sleep, startProgram, serverControl, useXvfbAndServer } from './harness.mjs';
import { Ui } from './ui.mjs';

let ada;

const control = (op, body) => serverControl(server, op, body);
// a burst of 260 "srv" events from one native thread, the 251st (seq 250)
// of just over 64 KiB: it goes as a parcel
const PER_THREAD = 260;
const PAD = 64 * 1024 + 100;
const LARGE_SEQ = 250;

// The chat's message texts, in order.
const messageTexts = `JSON.stringify([...document.querySelectorAll('.msg-list .msg .msg-content')].map((e) => e.textContent))`;

// From now on the page keeps every "srv" event's kind (a burst's tick with
// its seq and its pad's length) and every parcel fetch it makes.
const RECORD = `(async () => {
  window.__seen = [];
  window.__fetched = [];
  if (!window.__recording) {
    window.__recording = true;
    const open = XMLHttpRequest.prototype.open;
    XMLHttpRequest.prototype.open = function (method, url, ...rest) {
      if (String(url).startsWith('/~event/')) window.__fetched.push(String(url));
      return open.call(this, method, url, ...rest);
    };
    await T.event.listen('srv', (e) => {
      const p = e.payload;
      window.__seen.push(p.t === 'test_tick' ? [p.seq, p.pad?.length ?? 0] : p.t);
    });
  }
  return true;
})()`;

// Engine log lines of the fetches the hooks made fail: nothing else may be
// logged.
function leaveOutRefusedFetches(ui) {
  ui.logged = ui.logged.filter((e) => !(e.source === 'network' && /^tolvane:\/\/localhost\/~event\//.test(e.url ?? '')));
}

const { xvfb, server } = useXvfbAndServer({}, async () => {
  ada = new Ui(await startProgram({ display: xvfb.display }), 'e2e-parcels');
  await ada.start();
  await ada.signUpByBridge(server.url, 'ada');
  assert.equal(await invoke(ada, 'send', { msg: { t: 'create_server', name: 'Lab' } }), null);
  // (a community the page did not ask for itself is a button of the rail
  // until the user opens it)
  await ada.clickFor({ text: 'Lab', within: '.rail-item' }, { within: '.layout .composer-input' }, 30000);
  await ada.click({ within: '.composer-input' });
  await ada.keys('one message, shown once');
  await ada.press('Enter');
  await ada.until(`${messageTexts} === ${JSON.stringify(JSON.stringify(['one message, shown once']))}`, 'the message in the chat');
});

test('a parcel whose fetch fails once or stalls is fetched again and runs in its place among the events', async () => {
  const cases = [
    { name: 'refused once', refusals: 1, stalls: 0 },
    // (the first fetch's deadline is cut to 1 s; the second has the
    // page's own)
    { name: 'stalled once', refusals: 0, stalls: 1, stallLimit: 1 },
  ];
  await ada.eval(RECORD);
  const since = Date.now();
  for (const c of cases) {
    await ada.eval(`(window.__seen.length = 0, window.__fetched.length = 0, true)`);
    await ada.eval(`T.test.failParcelFetches(${c.refusals}, ${c.stalls}).then(() => true)`);
    if (c.stallLimit) await ada.eval(`(T.test.limitNextParcelWait(${c.stallLimit}), true)`);
    const order = await ada.eval(`(async () => {
      let finish;
      const finished = new Promise((r) => { finish = r; });
      const unlisten = await T.event.listen('srv', (e) => { if (e.payload.t === 'test_burst_done') finish(e.payload.order); });
      await T.test.emitBurst(1, ${PER_THREAD}, ${PAD});
      const order = await finished;
      unlisten();
      return order;
    })()`);
    const seen = await ada.eval('window.__seen');
    const ticks = seen.filter((s) => Array.isArray(s));
    assert.deepEqual(ticks.map(([seq]) => [0, seq]), order, `${c.name}: the ticks arrive whole and in order`);
    assert.equal(ticks.length, PER_THREAD, c.name);
    assert.deepEqual(ticks.filter(([, pad]) => pad > 0), [[LARGE_SEQ, PAD]], `${c.name}: the large event arrives with its text`);
    assert.equal(seen.filter((s) => s === 'disconnected').length, 0, `${c.name}: the session goes on`);
    const fetched = await ada.eval('window.__fetched');
    assert.equal(fetched.length, 2, `${c.name}: the parcel is fetched, then once more`);
    assert.equal(fetched[0], fetched[1], c.name);
  }
  // the connection was never given up
  assert.deepEqual((await control('sent', { target: 'ada', t: 'auth_ok' })).filter((f) => f.at > since), []);
  assert.equal(await ada.eval(`document.getElementById('conn-banner').classList.contains('hidden')`), true);
  assert.equal(await ada.eval(messageTexts), JSON.stringify(['one message, shown once']));
  leaveOutRefusedFetches(ada);
  ada.clean();
});

test('a parcel that cannot be fetched at all starts the session afresh, and nothing after it runs first', async () => {
  await ada.eval(RECORD);
  const since = Date.now();
  // the fetch and the retry fail
  await ada.eval('T.test.failParcelFetches(2, 0).then(() => true)');
  await ada.eval(`T.test.emitBurst(1, ${PER_THREAD}, ${PAD}).then(() => true)`);

  // The program signs in again, and the page draws the signed-in frame
  // afresh, its banner gone.
  const back = async () => (await control('sent', { target: 'ada', t: 'auth_ok' })).filter((f) => f.at > since);
  for (let i = 0; i < 300 && !(await back()).length; i++) await sleep(100);
  assert.equal((await back()).length, 1, 'the program signed in again, once');
  const closed = (await control('closes', {})).filter((c) => c.user === 'ada' && c.at >= since);
  assert.equal(closed.length, 1, 'the connection the page lost an event of was closed');
  await ada.until(`!!document.querySelector('.layout .composer-input') && document.getElementById('conn-banner').classList.contains('hidden')`
    + ` && ${messageTexts} === ${JSON.stringify(JSON.stringify(['one message, shown once']))}`, 'the chat loaded afresh, its message once');

  // Every tick before the lost one ran, in order; then the end of the
  // connection, with nothing of the burst after the lost one before it.
  const seen = await ada.eval('window.__seen');
  const end = seen.indexOf('disconnected');
  assert.ok(end >= 0, `the page was told the connection ended: ${JSON.stringify(seen).slice(0, 500)}`);
  const before = seen.slice(0, end).filter((s) => Array.isArray(s));
  assert.deepEqual(before, Array.from({ length: LARGE_SEQ }, (_, seq) => [seq, 0]),
    'the ticks before the lost one ran, and none after it ran before the end of the connection');
  assert.equal((await ada.eval('window.__fetched')).length, 2, 'the parcel was fetched, then once more, and no more');

  // The new session's parcels arrive again.
  await ada.eval(`(window.__seen.length = 0, true)`);
  await ada.eval(`T.test.emitBurst(1, ${PER_THREAD}, ${PAD}).then(() => true)`);
  await ada.until(`window.__seen.includes('test_burst_done')`, 'a burst after the new sign-in');
  assert.deepEqual((await ada.eval('window.__seen')).filter((s) => Array.isArray(s) && s[1] > 0), [[LARGE_SEQ, PAD]]);
  assert.equal(await ada.eval(messageTexts), JSON.stringify(['one message, shown once']));
  leaveOutRefusedFetches(ada);
  ada.clean();
});

test('after every few MiB of parcels taken the bridge collects what they left, a means the page\'s own scripts are not given', async () => {
  assert.equal(await ada.eval('typeof gc'), 'undefined', 'the page finds no gc of its own');
  await ada.eval(RECORD);
  const before = await ada.eval('T.test.parcelCollections()');
  // four threads of 3,000 ticks, every 500th of 4 MiB: 24 parcels, 96 MiB
  const big = 4 * 1024 * 1024;
  await ada.eval(`T.test.emitBurst(4, 3000, ${big}).then(() => true)`);
  await ada.until(`window.__seen.includes('test_burst_done')`, 'the burst taken', 120000);
  const seen = await ada.eval('window.__seen');
  assert.equal(seen.filter((s) => Array.isArray(s) && s[1] === big).length, 24, 'every parcel arrived with its text');
  await ada.until(`T.test.parcelCollections() >= ${before + 3}`, 'a collection after each 8 MiB or so of parcels', 30000);
  ada.clean();
});

test('a parcel whose text arrives slowly is waited for while it arrives, however long it takes in all', async () => {
  await ada.eval(RECORD);
  // eight pieces half a second apart: the whole text takes about 4 s, with
  // nothing arriving for at most half a second, against a deadline of 2 s
  await ada.eval('T.test.trickleParcelFetches(1, 500).then(() => true)');
  await ada.eval('(T.test.limitNextParcelWait(2), true)');
  await ada.eval(`T.test.emitBurst(1, ${PER_THREAD}, ${PAD}).then(() => true)`);
  await ada.until(`window.__seen.includes('test_burst_done')`, 'the burst taken', 60000);
  const seen = await ada.eval('window.__seen');
  assert.deepEqual(seen.filter((s) => Array.isArray(s) && s[1] > 0), [[LARGE_SEQ, PAD]], 'the large event arrived with its text');
  assert.equal((await ada.eval('window.__fetched')).length, 1, 'the parcel was fetched once, not given up while it arrived');
  assert.equal(seen.filter((s) => s === 'disconnected').length, 0, 'the session goes on');
  ada.clean();
});

test('an event whose parcel fails in two sessions is passed over with a notice, the program does not sign in again for good, and the other events still arrive', async () => {
  await ada.eval(RECORD);
  // A community of 150 members: its members past the first 100 (with their
  // pictures, a parcel) come as a part of their own, again at every
  // sign-in.
  await control('crowd', { username: 'ada', name: 'Crowd', members: 150, avatarChars: 2000 });
  await ada.until(`window.__seen.includes('server_members')`, 'the community\'s members taken');
  // From now on every fetch of that part fails.
  await ada.eval(`T.test.failParcelsHolding('"t":"server_members"').then(() => true)`);
  await ada.eval(`(window.__seen.length = 0, window.__fetched.length = 0, true)`);
  const since = Date.now();
  const signIns = async () => (await control('sent', { target: 'ada', t: 'auth_ok' })).filter((f) => f.at > since).length;
  // the server closes the connection; at the sign-in after it the part
  // fails, which costs a session, and at the next it fails again
  await control('close', { target: 'ada' });
  const notice = `[...document.querySelectorAll('#toasts .toast:not(.out)')].some((t) => t.textContent.includes('Part of what the server sent couldn’t be loaded'))`;
  await ada.until(notice, 'the notice that something was left out', 60000);
  await ada.screenshot('event-passed-over');
  assert.equal(await signIns(), 2, 'signed in after the server closed the connection, and once more after the part first failed');
  // (each session's part has a ticket of its own, fetched twice; whatever
  // else came as a parcel was fetched once)
  const fetched = await ada.eval('window.__fetched');
  const twice = [...new Set(fetched)].filter((url) => fetched.filter((u) => u === url).length === 2);
  assert.equal(twice.length, 2, `the part was fetched twice in each of the two sessions: ${fetched.length} fetches`);
  assert.equal(fetched.length - 4, new Set(fetched).size - 2, 'no other parcel was fetched twice');
  assert.equal((await ada.eval('window.__seen')).filter((s) => s === 'event_passed_over').length, 1);

  // The session goes on: a message typed in Lab is shown, and parcels of
  // other events arrive.
  await ada.clickFor({ text: 'Lab', within: '.rail-item' }, { within: '.layout .composer-input' }, 30000);
  await ada.click({ within: '.composer-input' });
  await ada.keys('after the part left out');
  await ada.press('Enter');
  await ada.until(`${messageTexts}.includes('after the part left out')`, 'the message in the chat');
  await ada.eval(`(window.__seen.length = 0, true)`);
  await ada.eval(`T.test.emitBurst(1, ${PER_THREAD}, ${PAD}).then(() => true)`);
  await ada.until(`window.__seen.includes('test_burst_done')`, 'a burst after the part left out');
  assert.deepEqual((await ada.eval('window.__seen')).filter((s) => Array.isArray(s) && s[1] > 0), [[LARGE_SEQ, PAD]]);
  assert.equal(await signIns(), 2, 'no sign-in after the part was passed over');
  assert.equal(await ada.eval(`document.getElementById('conn-banner').classList.contains('hidden')`), true);
  await ada.eval(`T.test.failParcelsHolding('').then(() => true)`);
  leaveOutRefusedFetches(ada);
  ada.clean();
});

test('a page of history known apart from the others of its channel: one that fails in two sessions ends as a failed page with Try again, and another that fails once costs a sign-in, not a pass-over', async () => {
  await ada.eval(RECORD);
  // A channel of 70 messages of 3,900 characters: its newest page (50
  // messages) and the page before it (20) each come as a parcel; the
  // newest message is marked.
  assert.equal(await invoke(ada, 'send', { msg: { t: 'create_server', name: 'Pages' } }), null);
  const pagesChannel = `import(new URL('js/state.js', document.baseURI).href).then(({ S }) => {
    const s = [...S.servers.values()].find((x) => x.name === 'Pages');
    return s && s.channels.length ? s.channels[0].id : null;
  })`;
  await ada.until(pagesChannel, 'the community Pages');
  const channel = await ada.eval(pagesChannel);
  const body = (i) => `${i === 70 ? 'newest-page-mark ' : ''}message ${i} ` + 'x'.repeat(3900 - 20);
  for (let i = 1; i <= 70; i++) {
    assert.deepEqual(await invoke(ada, 'send_message', { channelId: channel, text: body(i), files: [] }), { skipped: [] });
  }
  for (let i = 0; i < 300 && (await control('messages', { channel_id: channel })).length < 70; i++) await sleep(100);
  assert.equal((await control('messages', { channel_id: channel })).length, 70);
  const signIns = async (since) => (await control('sent', { target: 'ada', t: 'auth_ok' })).filter((f) => f.at > since).length;
  const shown = (i) => `[...document.querySelectorAll('.msg-list .msg .msg-content')].some((e) => e.textContent.includes(${JSON.stringify(`message ${i} x`)}))`;
  const failedRow = `!!document.querySelector('.msg-list .history-failed')`;
  const passedNotice = `[...document.querySelectorAll('#toasts .toast')].some((t) => t.textContent.includes('Part of what the server sent'))`;
  // (an earlier test's notice goes first)
  await ada.until(`!${passedNotice}`, 'no notice of a part passed over', 30000);
  await ada.recordToasts();

  // The newest page fails in every session: the page signs in again once,
  // then the page is passed over, and the channel says its history
  // couldn't be loaded, with Try again, where the loading rows stood.
  await ada.eval(`T.test.failParcelsHolding('newest-page-mark').then(() => true)`);
  let since = Date.now();
  await ada.clickFor({ text: 'Pages', within: '.rail-item' }, { text: 'Pages', within: '.rail-item.active' }, 30000);
  await ada.shows({ text: 'This channel’s history couldn’t be loaded.' }, 60000);
  await ada.screenshot('history-page-passed-over');
  assert.equal(await signIns(since), 1, 'one sign-in after the page first failed, none after it was passed over');
  assert.equal((await ada.eval('window.__seen')).filter((s) => s === 'event_passed_over').length, 1);
  assert.equal(await ada.eval(`!!document.querySelector('.msg-list .history-loading')`), false, 'no loading rows left');
  assert.deepEqual(await ada.eval('window.__toastLog'), [], 'the channel says so, not a notice');
  // Try again while it still fails: the row again, and no sign-in
  const fetched = (await ada.eval('window.__fetched')).length;
  await ada.click('Try again');
  await ada.until(`window.__fetched.length >= ${fetched + 2} && ${failedRow}`, 'the row again after trying again', 60000);
  assert.equal(await signIns(since), 1, 'trying again cost no sign-in');

  // Once the page can be fetched, Try again loads it.
  await ada.eval(`T.test.failParcelsHolding('').then(() => true)`);
  await ada.click('Try again');
  await ada.until(shown(70), 'the newest page after trying again', 60000);
  assert.equal(await ada.eval(failedRow), false);

  // The page before it fails once (the fetch and its retry): it is another
  // page, so the session starts afresh, as for any event lost once, rather
  // than being passed over for the newest page's failures.
  await ada.eval(`(window.__seen.length = 0, true)`);
  const wheelUp = async () => {
    const at = await ada.eval(`(() => { const r = document.querySelector('.messages').getBoundingClientRect(); return { x: r.left + r.width / 2, y: r.top + r.height / 2 }; })()`);
    await ada.cdp.send('Input.dispatchMouseEvent', { type: 'mouseWheel', x: at.x, y: at.y, deltaX: 0, deltaY: -3000 });
  };
  await ada.eval('T.test.failParcelFetches(2, 0).then(() => true)');
  since = Date.now();
  for (let i = 0; i < 200 && !(await ada.eval(`window.__seen.some((s) => s === 'disconnected' || s === 'event_passed_over')`)); i++) {
    await wheelUp();
    await sleep(100);
  }
  const seen = await ada.eval('window.__seen');
  assert.ok(seen.includes('disconnected'), `the session started afresh: ${JSON.stringify(seen).slice(0, 300)}`);
  assert.ok(!seen.includes('event_passed_over'), 'the page before was not passed over');
  await ada.until(`document.getElementById('conn-banner').classList.contains('hidden') && ${shown(70)}`, 'the channel loaded afresh', 60000);
  assert.equal(await signIns(since), 1);
  // and the page before arrives as the user reads back
  for (let i = 0; i < 200 && !(await ada.eval(shown(1))); i++) {
    await wheelUp();
    await sleep(100);
  }
  assert.ok(await ada.eval(shown(1)), 'the oldest message, of the page before');
  assert.equal(await ada.eval(failedRow), false);
  leaveOutRefusedFetches(ada);
  ada.clean();
});
