// Screenshots of what a person sees (under the build folder, to be looked
// at) and two measurements: navigation to the painted boot screen, and a
// large sign-in reply to the drawn frame. The figures are printed, not gated.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, ok, fail, never, shot } from './harness.mjs';
import { NOT_SAVED, SAVED, richReply, authReply, serverInfo, channel, member, userInfo, ME, suspendedText } from './fixtures.mjs';

const env = useBrowser(before, after);
const still = { animations: 'disabled' };

test('screenshots of the sign-in, sign-up, code, loading, outage, suspension and signed-in frames', async () => {
  const b = await env.open({ answers: { get_session: ok(NOT_SAVED), signup_info: ok({ turnstile_site_key: null, email: true }), signup_start: ok('alice@example.com') }, clock: false });
  const p = b.page;
  await p.waitForSelector('.auth-form');
  await shot(p, 'sign-in', still);
  await p.fill('.auth-form .af input >> nth=0', 'alice');
  await p.fill('.af-pw input', 'x');
  b.answers.login = fail('Too many attempts. Try again in a minute.');
  await p.click('.auth-form button[type=submit]');
  await p.waitForSelector('.af.error');
  await shot(p, 'sign-in-error', still);
  await p.click('.auth-sub a');
  await p.waitForSelector('.pw-meter');
  await p.fill('.af-row .af >> nth=1 >> input', 'alice');
  await p.locator('.af-pw input').nth(0).fill('Tr0ub4dor&3xyz');
  await shot(p, 'sign-up', still);
  await p.locator('.auth-form .af input').nth(0).fill('alice@example.com');
  await p.locator('.af-pw input').nth(1).fill('Tr0ub4dor&3xyz');
  await p.check('#ack', { force: true });
  await p.click('.auth-form button[type=submit]');
  await p.waitForSelector('.af-code');
  await shot(p, 'sign-up-code', still);
  assert.deepEqual(b.errors, []);
  await b.close();

  const l = await env.open({ answers: { get_session: ok(SAVED), resume: never() }, clock: false });
  await l.page.waitForSelector('.loading .ld-tip');
  await shot(l.page, 'loading', still);
  assert.deepEqual(l.errors, []);
  await l.close();

  const o = await env.open({ answers: { get_session: ok(SAVED), resume: fail('x') } });
  await o.page.waitForSelector('.ld-status:text("Still connecting…")');
  await o.page.clock.runFor(1500);
  await o.page.waitForSelector('.outage');
  await shot(o.page, 'outage', still);
  assert.deepEqual(o.errors, []);
  await o.close();

  const s = await env.open({
    answers: {
      get_session: ok(SAVED),
      resume: fail(suspendedText({ until: Date.now() + 3 * 86400000 + 7200000, reason: 'Repeated spam in public communities.', appeal: 'tok' })),
    },
    clock: false,
  });
  await s.page.waitForSelector('.suspended');
  await shot(s.page, 'suspension', still);
  await s.page.click('.sus-appeal .btn');
  await s.page.waitForSelector('.sus-appeal textarea');
  await shot(s.page, 'suspension-appeal', still);
  assert.deepEqual(s.errors, []);
  await s.close();

  const a = await env.open({ answers: { get_session: ok(SAVED), resume: ok(richReply({ unread: [{ channel_id: 103, count: 3 }] })), check_update: ok({ version: '1.4.0', current: '1.3.2', notes: null, date: null }) } });
  const q = a.page;
  await q.waitForSelector('.layout');
  await shot(q, 'signed-in', still);
  await q.evaluate(async () => { const { App } = await import('/js/state.js'); App.go({ view: 'server', serverId: 100 }); });
  await q.clock.runFor(8000);
  await q.waitForSelector('.upd-card');
  await q.evaluate(async () => { const L = await import('/js/layer.js'); L.toast('Invite expired', 'error', 4000, 4004); L.toast('Saved', 'ok'); });
  await shot(q, 'signed-in-server', still);
  await q.evaluate(async () => { const L = await import('/js/layer.js'); L.confirmModal('Leave Home?', 'You won’t be able to rejoin unless you are re-invited.', 'Leave Server', true); });
  await shot(q, 'modal', still);
  assert.deepEqual(a.errors, []);
  await a.close();
});

test('measurement: navigation to the painted boot screen; a reply with 100 servers and 1,000 friends to the drawn frame', async (t) => {
  const b = await env.open({ answers: { get_session: ok(NOT_SAVED) }, clock: false });
  const p = b.page;
  await p.waitForSelector('.auth-form');
  const fcp = await p.evaluate(() => {
    const e = performance.getEntriesByType('paint').find((x) => x.name === 'first-contentful-paint');
    return e ? e.startTime : null;
  });
  const friends = Array.from({ length: 1000 }, (_, i) => ({ user: userInfo(10000 + i), kind: 'friend', status: i % 3 ? 'online' : 'offline' }));
  const servers = Array.from({ length: 100 }, (_, i) => serverInfo(1000 + i, {
    name: `Server number ${i}`,
    channels: Array.from({ length: 8 }, (_, c) => channel(100000 + i * 10 + c, 1000 + i, `chan-${c}`, c === 7 ? 'voice' : 'text', c)),
    members: [member(ME), ...friends.slice(i * 10, i * 10 + 10).map((f) => member(f.user))],
  }));
  const reply = authReply({ servers, relationships: friends });
  const ms = await p.evaluate(async (r) => {
    const { App } = await import('/js/state.js');
    // a sign-in loads the signed-in modules while the server answers
    await App.loadSession();
    const t0 = performance.now();
    App.onAuth(r);
    await new Promise((res) => requestAnimationFrame(() => requestAnimationFrame(res)));
    return performance.now() - t0;
  }, reply);
  // the rail (home and the 100 servers) draws the items in view plus a
  // margin, home first
  const rail = await p.evaluate(() => ({
    items: [...document.querySelectorAll('#rail .rail-item:not(.action)')].map((el) => el.dataset.key),
    height: document.getElementById('rail').clientHeight,
  }));
  const railMost = Math.ceil((rail.height + 600) / 50) + 4;
  assert.ok(rail.items.length >= 8 && rail.items.length <= railMost, `${rail.items.length} rail items drawn (at most ${railMost})`);
  assert.deepEqual(rail.items.slice(0, 2), ['home', 's:1000']);
  // the friends page opens on its Online tab: it counts every friend who is
  // not offline, and draws the rows in view plus a margin
  assert.equal(await p.locator('.f-count .count').textContent(), String(friends.filter((f) => f.status !== 'offline').length));
  const drawn = await p.locator('.f-row').count();
  assert.ok(drawn >= 8 && drawn <= 36, `${drawn} friend rows drawn`);
  t.diagnostic(`boot screen painted ${fcp == null ? 'n/a' : fcp.toFixed(1) + ' ms'} after navigation start`);
  t.diagnostic(`sign-in reply (100 servers, 1000 friends) to the frame drawn: ${ms.toFixed(1)} ms`);
  await b.close();
});
