// Bursts of messages to the real program: a community's peers send
// thousands of sealed messages at once, to the channel the user reads and
// to another, while the user types; a brush of the wheel leaves the view
// following what arrives, and a slow scroll of the wheel while messages
// keep arriving leaves the present once it has gone 60 px; then an older
// message is clicked while messages keep arriving.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { invoke, sleep, startProgram, serverControl, useXvfbAndServer } from './harness.mjs';
import { Ui } from './ui.mjs';
import { Account, community } from '../server/peer.mjs';
import { sealEnvelope } from '../server/sealing.mjs';

let ada;
const peers = [];
let general;
let random;
let audience;

const { xvfb, server } = useXvfbAndServer({}, async () => {
  ada = new Ui(await startProgram({ display: xvfb.display }), 'e2e-bursts');
});

after(async () => {
  for (const p of peers) p.close();
});

// A message of peer `i` to `channel`, sealed for everyone in the community.
function sealed(i, channel, text) {
  const s = peers[i];
  const envelope = sealEnvelope(s.account.identity, s.account.id, `msg:${channel.id}`, JSON.stringify({ text, ts: Date.now() }), audience);
  return JSON.stringify({ t: 'send_message', channel_id: channel.id, envelope, attachments: [] });
}

// What the open chat shows: the newest row's text, the rows drawn, the
// messages held, the composer's text and whether #random is marked unread.
const chat = () => ada.eval(`import(new URL('js/state.js', document.baseURI).href).then(({ S }) => {
  const rows = [...document.querySelectorAll('.msg-list .msg')];
  const box = S.msgs.get(S.route.channelId);
  return { last: rows.length ? rows.at(-1).querySelector('.msg-content')?.textContent ?? '' : null, rows: rows.length,
    held: box ? box.list.length : 0, composer: document.querySelector('.composer-input')?.value ?? null,
    randomUnread: [...document.querySelectorAll('.chan.unread')].some((c) => c.textContent.includes('random')) };
})`);

test('a burst of thousands of messages: the page takes them all, draws the newest, counts the rest and takes what the user types', async () => {
  await ada.start();
  await ada.signUpByBridge(server.url, 'ada', 'Ada');

  const accounts = [new Account('peer1', { displayName: 'Peer One' }), new Account('peer2', { displayName: 'Peer Two' })];
  peers.push(...await Promise.all(accounts.map((a) => a.signup(server.url))));
  const guild = await community(peers[0], [peers[1]], 'Busy');
  general = guild.channels.find((c) => c.kind === 'text');
  peers[0].send({ t: 'create_channel', server_id: guild.id, name: 'random', kind: 'text' });
  random = (await peers[0].waitFor((m) => m.t === 'channel_created')).channel;
  const invite = await peers[0].ask({ t: 'create_invite', server_id: guild.id }, 'invite');
  assert.equal(await invoke(ada, 'send', { msg: { t: 'join_server', code: invite.code } }), null);
  audience = [];
  for (const name of ['peer1', 'peer2', 'ada']) {
    const u = await serverControl(server, 'user', { username: name });
    audience.push({ id: u.id, dhPk: u.dh_pk });
  }
  // the peers no longer read what the server sends them
  for (const p of peers) p.ws.removeAllListeners('message');

  await ada.clickFor({ text: 'Busy', within: '.rail-item' }, { text: 'Message #general' }, 30000);
  await ada.click('Message #general');

  // The page counts the messages of #general it is handed and the times its
  // list of messages is changed (once per task that changes it).
  assert.equal(await ada.eval(`(() => {
    const c = window.__counts = { messages: 0, newest: 0, drawings: 0 };
    T.event.listen('srv', (e) => {
      const m = e.payload.t === 'message' ? e.payload.message : null;
      if (m && m.channel_id === ${general.id}) { c.messages += 1; c.newest = Math.max(c.newest, m.id); }
    });
    new MutationObserver(() => { c.drawings += 1; }).observe(document.querySelector('.msg-list'), { childList: true });
    return true;
  })()`), true);

  // 2,000 messages in #general and 1,000 in #random, sent at once
  const frames = [];
  for (let n = 1; n <= 3000; n++) frames.push([n % 2, n % 3 === 0 ? random : general, `burst ${n}`]);
  const texts = frames.map(([i, channel, text]) => [i, sealed(i, channel, text)]);
  for (const [i, text] of texts) peers[i].ws.send(text);

  // the user types while they arrive, a key at a time
  for (const ch of 'typed through') {
    await ada.cdp.send('Input.dispatchKeyEvent', { type: 'keyDown', key: ch, text: ch, unmodifiedText: ch });
    await ada.cdp.send('Input.dispatchKeyEvent', { type: 'keyUp', key: ch });
  }
  // (the server stores the two peers' messages in whatever order it reads them)
  await ada.until('window.__counts.messages === 2000', 'every message of #general handed to the page', 120000);
  await ada.until(`(() => { const rows = document.querySelectorAll('.msg-list .msg');
    return rows.length > 0 && Number(rows[rows.length - 1].dataset.id) === window.__counts.newest; })()`, 'the newest message drawn', 120000);
  const shown = await chat();
  assert.match(shown.last, /^burst \d+$/);
  // drawn together, many messages a drawing, not one drawing a message
  const counts = await ada.eval('window.__counts');
  assert.equal(counts.messages, 2000);
  assert.ok(counts.drawings < counts.messages / 4, `${counts.drawings} drawings of the list for ${counts.messages} messages`);
  assert.equal(shown.composer, 'typed through', 'every key typed during the burst reached the composer');
  assert.ok(shown.held <= 500, `messages held in #general: ${shown.held}`);
  assert.ok(shown.rows <= 120, `rows drawn: ${shown.rows}`);
  assert.equal(shown.randomUnread, true, '#random shows its unread messages');
  await ada.screenshot('after-a-burst');
  ada.clean();
});

test('a brush of the wheel over the messages: the view stays at the present and follows the messages that arrive', async () => {
  assert.ok(general, 'the community of the first test is missing');
  const dist = `(() => { const sc = document.querySelector('.messages'); return sc.scrollHeight - sc.scrollTop - sc.clientHeight; })()`;
  await ada.until(`${dist} < 2`, 'the view at the newest message');
  // A wheel turn of 20 px up over the middle of the list, as a touchpad
  // brushed in passing; the engine may ease the view there over a few
  // frames: it is measured once it stays put.
  const at = await ada.eval(`(() => { const r = document.querySelector('.messages').getBoundingClientRect();
    return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) }; })()`);
  await ada.cdp.send('Input.dispatchMouseEvent', { type: 'mouseMoved', x: at.x, y: at.y });
  await ada.cdp.send('Input.dispatchMouseEvent', { type: 'mouseWheel', x: at.x, y: at.y, deltaX: 0, deltaY: -20 });
  const still = `new Promise((done) => { const sc = document.querySelector('.messages'); const top = sc.scrollTop;
    requestAnimationFrame(() => requestAnimationFrame(() => done(sc.scrollTop === top ? top : null))); })`;
  let top = null;
  for (let i = 0; i < 100 && (top === null || await ada.eval(dist) < 10); i++) top = await ada.eval(still);
  const brushed = await ada.eval(dist);
  assert.ok(brushed >= 10 && brushed < 60, `the wheel moved the view ${brushed} px from the end`);

  const newest = await ada.eval(`Number([...document.querySelectorAll('.msg-list .msg')].at(-1).dataset.id)`);
  for (let n = 1; n <= 3; n++) peers[n % 2].ws.send(sealed(n % 2, general, `after the brush ${n}`));
  await ada.until(`(() => { const rows = [...document.querySelectorAll('.msg-list .msg')];
    return rows.filter((r) => Number(r.dataset.id) > ${newest}).length === 3; })()`, 'the three messages drawn');
  await ada.until(`${dist} < 2`, 'the view following the messages to the newest', 5000);
  assert.equal(await ada.eval(`(() => { const sc = document.querySelector('.messages').getBoundingClientRect();
    const r = [...document.querySelectorAll('.msg-list .msg')].at(-1).getBoundingClientRect();
    return r.bottom <= sc.bottom + 1 && r.top >= sc.top; })()`), true, 'the newest message in view');
  ada.clean();
});

test('a slow scroll of the wheel while messages arrive every 200 ms: 61 px and more up leaves the present, a brush short of 60 px follows', async () => {
  assert.ok(general, 'the community of the first test is missing');
  const dist = `(() => { const sc = document.querySelector('.messages'); return sc.scrollHeight - sc.scrollTop - sc.clientHeight; })()`;
  const at = await ada.eval(`(() => { const r = document.querySelector('.messages').getBoundingClientRect();
    return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) }; })()`);
  await ada.cdp.send('Input.dispatchMouseEvent', { type: 'mouseMoved', x: at.x, y: at.y });
  const wheel = (deltaY) => ada.cdp.send('Input.dispatchMouseEvent', { type: 'mouseWheel', x: at.x, y: at.y, deltaX: 0, deltaY });
  // the message row at the middle of the view, and where it is on screen
  const middle = `(() => { const box = document.querySelector('.messages').getBoundingClientRect();
    const row = [...document.querySelectorAll('.msg-list > .msg')].find((r) => r.getBoundingClientRect().bottom > box.top + box.height / 2);
    return { id: Number(row.dataset.id), top: Math.round(row.getBoundingClientRect().top - box.top) }; })()`;
  const newest = `Number([...document.querySelectorAll('.msg-list .msg')].at(-1).dataset.id)`;

  let streaming = true;
  const stream = (async () => {
    for (let n = 1; streaming; n++) {
      peers[n % 2].ws.send(sealed(n % 2, general, `slowly ${n}`));
      await sleep(200);
    }
  })();
  try {
    for (const [px, leaves] of [[61, true], [300, true], [40, false]]) {
      // from the present, following what arrives
      await wheel(100000);
      await ada.until(`${dist} < 2`, `${px} px: the view back at the present`);
      const seen = await ada.eval(newest);
      await ada.until(`${newest} > ${seen} && ${dist} < 2`, `${px} px: a message followed before the scroll`);
      // a touchpad's slow scroll: 4 px about every 16 ms
      for (let moved = 0; moved < px; moved += 4) {
        await wheel(-4);
        await sleep(16);
      }
      if (leaves) {
        // where the scroll left the view, it stays as messages arrive
        const last = await ada.eval(newest);
        await ada.until(`${newest} >= ${last + 1}`, `${px} px: a message after the scroll`);
        const read = await ada.eval(middle);
        const later = await ada.eval(newest);
        await ada.until(`${newest} >= ${later + 3}`, `${px} px: three more messages`);
        assert.deepEqual(await ada.eval(middle), read, `${px} px: the view stays where the scroll left it`);
        assert.ok(await ada.eval(dist) > px, `${px} px: the newest messages are below the view`);
      } else {
        await ada.until(`${dist} < 2 && (() => { const sc = document.querySelector('.messages').getBoundingClientRect();
          const r = [...document.querySelectorAll('.msg-list .msg')].at(-1).getBoundingClientRect();
          return r.bottom <= sc.bottom + 1 && r.top >= sc.top; })()`, `${px} px: the view following the messages to the newest`);
      }
    }
  } finally {
    streaming = false;
    await stream;
  }
  ada.clean();
});

test('an older message clicked while messages keep arriving: the view stays where the click brought it', async () => {
  assert.ok(general, 'the community of the first test is missing');
  // a message with a spoiler, then enough after it that it is drawn but
  // out of view
  peers[0].ws.send(sealed(0, general, 'the answer is ||forty-two||'));
  for (let n = 1; n <= 25; n++) peers[1].ws.send(sealed(1, general, `after ${n}`));
  await ada.until(`[...document.querySelectorAll('.msg-list .msg')].at(-1)?.textContent.includes('after 25')`, 'the messages after the spoiler');
  assert.equal(await ada.eval(`(() => { const sc = document.querySelector('.messages').getBoundingClientRect();
    return document.querySelector('.spoiler').getBoundingClientRect().bottom < sc.top; })()`), true, 'the spoiler is above the view');

  // messages keep coming, a few a second
  let streaming = true;
  const stream = (async () => {
    for (let n = 1; streaming; n++) {
      peers[n % 2].ws.send(sealed(n % 2, general, `meanwhile ${n}`));
      await sleep(400);
    }
  })();
  try {
    // The driver brings the spoiler into view as the engine does for a
    // click's target (no wheel turn, no key) and waits until it stays put
    // (rows drawn above it take their real height): it is still in view,
    // and a click there reveals it.
    await ada.locate({ text: 'forty-two' });
    const settled = `new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => {
      const sc = document.querySelector('.messages').getBoundingClientRect();
      const r = document.querySelector('.spoiler').getBoundingClientRect();
      done({ x: r.left + r.width / 2, y: r.top + r.height / 2, inView: r.top >= sc.top && r.bottom <= sc.bottom });
    })))`;
    let at = await ada.eval(settled);
    for (let i = 0; i < 50; i++) {
      const again = await ada.eval(settled);
      if (again.x === at.x && again.y === at.y) break;
      at = again;
    }
    assert.equal(at.inView, true, 'the spoiler stays in view');
    await ada.mouse(at.x, at.y, 'left');
    await ada.until(`!!document.querySelector('.spoiler.revealed')`, 'the spoiler revealed by the click', 10000);
    // and the view stays there while messages arrive
    const more = await ada.eval(`document.querySelectorAll('.msg-list .msg').length`);
    await ada.until(`document.querySelectorAll('.msg-list .msg').length >= ${more + 3}`, 'three more messages drawn');
    assert.equal(await ada.eval(`(() => { const sc = document.querySelector('.messages').getBoundingClientRect();
      const r = document.querySelector('.spoiler').getBoundingClientRect(); return r.top >= sc.top && r.bottom <= sc.bottom; })()`),
    true, 'the spoiler still in view');
  } finally {
    streaming = false;
    await stream;
  }
  ada.clean();
});
