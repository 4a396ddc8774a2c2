// The chat body's width rules: the member drawer docks on a wide body,
// floats over the chat at 960 px and below, and covers the right edge of
// a phone-sized window; the empty main view.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, ok, shot, finishAnimations } from './harness.mjs';
import { SAVED, serverInfo, member, ME } from './fixtures.mjs';
import { openChat, history, messageView, chatReply } from './chatkit.mjs';

const env = useBrowser(before, after);

const drawer = (p) => p.evaluate(() => {
  const body = document.querySelector('.chat-body');
  const d = document.querySelector('.member-list');
  // the settled layout: the drawer's own entrance, and the frame's around it
  // (a scale up from 99.2 %, which a measurement midway finds a pixel short)
  for (const a of document.getAnimations()) {
    if (a.effect && a.effect.getComputedTiming().endTime !== Infinity) a.finish();
  }
  const cs = getComputedStyle(d);
  const r = d.getBoundingClientRect();
  const br = body.getBoundingClientRect();
  return {
    body: Math.round(br.width), cls: [...body.classList].filter((c) => c.startsWith('cq-')).join(' '),
    shown: cs.display !== 'none', position: cs.position, width: Math.round(r.width),
    // a sub-pixel gap on the left of zero rounds to -0, which is no gap
    right: Math.round(br.right - r.right) + 0, top: Math.round(r.top - br.top) + 0,
  };
});

function filler(cid) {
  const now = Date.now();
  return Array.from({ length: 14 }, (_, i) => messageView(i + 1, cid, [2, 3, 1][i % 3],
    ['Shipping the build tonight.', 'Looks good on my side — the drawer floats when the window is narrow.', 'Agreed.'][i % 3],
    { created: now - (14 - i) * 9 * 60000 }));
}

test('member drawer: docked on a wide chat, floating at 960 and below, following the width as it changes', async () => {
  const b = await openChat(env, { viewport: { width: 1600, height: 900 } });
  const p = b.page;
  await history(b, 101, filler(101), false);
  let d = await drawer(p);
  assert.ok(d.body > 960, String(d.body));
  assert.deepEqual([d.cls, d.shown, d.position, d.width, d.right], ['', true, 'static', 256, 0]);

  await p.setViewportSize({ width: 1200, height: 800 });
  await p.waitForFunction(() => document.querySelector('.chat-body').classList.contains('cq-960'));
  d = await drawer(p);
  assert.ok(d.body <= 960 && d.body > 700, String(d.body));
  assert.deepEqual([d.cls, d.shown], ['cq-960', false], 'a drawer that would float closes unasked');
  await p.click('.main-header .hdr-btn[data-tip="Show members"]');
  d = await drawer(p);
  assert.deepEqual([d.cls, d.position, d.width, d.right, d.top], ['cq-960', 'absolute', 256, 8, 8]);
  await shot(p, 'chat-layout-floating');

  await p.setViewportSize({ width: 1000, height: 800 });
  await p.waitForFunction(() => document.querySelector('.chat-body').classList.contains('cq-700'));
  d = await drawer(p);
  assert.ok(d.body <= 700, String(d.body));
  assert.equal(d.cls, 'cq-960 cq-700');
  assert.equal(d.position, 'absolute');

  await p.setViewportSize({ width: 1600, height: 900 });
  await p.waitForFunction(() => !document.querySelector('.chat-body').className.includes('cq-'));
  assert.equal((await drawer(p)).position, 'static');
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('at the default size and at 960 × 600 nothing covers the composer or the channel start; a restart opens the same way', async () => {
  for (const viewport of [{ width: 1280, height: 800 }, { width: 960, height: 600 }]) {
    const b = await openChat(env, { viewport });
    const p = b.page;
    await history(b, 101, [], false);
    const uncovered = () => p.evaluate(() => ['.cmp-send', '.cmp-row .cmp-btn:not(.attach)', '.chan-start p'].map((sel) => {
      const el = document.querySelector(sel);
      const r = el.getBoundingClientRect();
      // the centre and the far right end of each
      return [[r.left + r.width / 2, r.top + r.height / 2], [r.right - 4, r.top + r.height / 2]]
        .every(([x, y]) => el.contains(document.elementFromPoint(x, y)));
    }));
    const where = `${viewport.width} × ${viewport.height}`;
    assert.equal(await p.evaluate(() => St.prefs.showMembers), true, 'the saved preference is to show members');
    assert.equal((await drawer(p)).shown, false, where);
    assert.deepEqual(await uncovered(), [true, true, true], where);
    await p.click('.cmp-send');
    // asked for, it floats over the chat; Escape closes it and the preference stays
    await p.click('.main-header .hdr-btn[data-tip="Show members"]');
    assert.deepEqual([(await drawer(p)).shown, (await drawer(p)).position], [true, 'absolute'], where);
    await p.keyboard.press('Escape');
    assert.equal((await drawer(p)).shown, false, where);
    assert.equal(await p.evaluate(() => St.prefs.showMembers), true);
    assert.notEqual(await p.evaluate(() => (JSON.parse(localStorage.getItem('tolvane.prefs')) || {}).showMembers), false);
    await p.reload();
    await p.waitForSelector('.layout .chat .msg-list');
    assert.equal((await drawer(p)).shown, false, where + ' after a restart');
    assert.deepEqual(b.errors, []);
    await b.close();
  }
});

test('phone-sized window: the drawer starts closed and covers the right edge when opened', async () => {
  const b = await openChat(env, { viewport: { width: 420, height: 800 } });
  const p = b.page;
  await history(b, 101, filler(101), false);
  assert.equal((await drawer(p)).shown, false, 'closed at mount on a phone');
  assert.equal(await p.locator('.main-header .bot-chip').isVisible(), false, 'the narrow header drops the bot chip');
  assert.equal(await p.locator('.mh-search input').isVisible(), false, 'and the search input');
  await p.evaluate(() => Chat.setMembers(true));
  // measured where it comes to rest, not while it slides in
  await finishAnimations(p);
  const d = await drawer(p);
  await shot(p, 'chat-layout-phone-drawer');
  assert.deepEqual([d.shown, d.position, d.width, d.right, d.top], [true, 'absolute', 320, 0, 0]);
  // a press in the chat column closes it
  await p.locator('.messages').dispatchEvent('pointerdown');
  assert.equal((await drawer(p)).shown, false);
  await shot(p, 'chat-layout-phone');
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('screenshot: the empty main view of a server without text channels', async () => {
  const reply = chatReply();
  reply.servers.push(serverInfo(300, { name: 'Quiet', channels: [], members: [member(ME)] }));
  const b = await env.open({ answers: { get_session: ok(SAVED), resume: ok(reply) } });
  const p = b.page;
  await p.waitForSelector('.layout');
  await p.evaluate(async () => { (await import('/js/state.js')).App.go({ view: 'server', serverId: 300 }); });
  await p.waitForSelector('.empty-main');
  const look = await p.evaluate(() => {
    const e = document.querySelector('.empty-main');
    const cs = getComputedStyle(e);
    const art = e.querySelector('.em-art');
    return [cs.display, cs.flexDirection, cs.alignItems, cs.textAlign, cs.padding, art ? getComputedStyle(art).width : null];
  });
  assert.deepEqual(look, ['flex', 'column', 'center', 'center', '40px', '88px']);
  await shot(p, 'chat-layout-empty');
  await b.close();
});
