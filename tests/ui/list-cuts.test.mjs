// One's own lists cut by the core: the core lists at most so many servers,
// conversations, relationships and channels of a server, and gives the true
// count of a list it cut; each such list says how many more there are.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, text } from './harness.mjs';
import { richReply, signedIn } from './fixtures.mjs';

const env = useBrowser(before, after);

const notes = (p) => p.evaluate(() => ({
  dms: document.querySelector('[data-key="unlisted-dms"]')?.textContent ?? null,
  friends: document.querySelector('[data-key="unlisted-relationships"]')?.textContent ?? null,
  rail: document.querySelector('.rail-item[data-key="unlisted"] .rail-btn')?.getAttribute('aria-label') ?? null,
}));

test('a list the core cut says how many more there are', async () => {
  const reply = richReply({ servers_count: 4, dms_count: 41, relationships_count: 31, unread_count: 0 });
  reply.servers[0].channels_count = 9;
  const b = await signedIn(env, { reply });
  const p = b.page;
  await p.evaluate(() => St.App.go({ view: 'home', channelId: null }));
  await p.waitForSelector('[data-key="unlisted-dms"]');
  await p.waitForSelector('[data-key="unlisted-relationships"]');
  assert.deepEqual(await notes(p), {
    dms: "40 more conversations aren't listed",
    friends: "30 more friends and requests aren't listed",
    rail: "3 more servers aren't listed",
  });
  await p.evaluate(() => St.App.go({ view: 'server', serverId: 100 }));
  await p.waitForSelector('.sn-sub');
  assert.match(await text(p, '.sn-sub'), /· 6 channels not listed$/);
});

test('lists within their bounds say nothing of it', async () => {
  const b = await signedIn(env);
  const p = b.page;
  await p.evaluate(() => St.App.go({ view: 'home', channelId: null }));
  await p.waitForSelector('.f-count');
  assert.deepEqual(await notes(p), { dms: null, friends: null, rail: null });
  await p.evaluate(() => St.App.go({ view: 'server', serverId: 100 }));
  await p.waitForSelector('.sn-sub');
  assert.doesNotMatch(await text(p, '.sn-sub'), /not listed/);
});

test('the rail counts the servers not listed in full, and the count fits its button', async () => {
  const b = await signedIn(env, { reply: richReply({ servers_count: 101 }) });
  const p = b.page;
  const item = () => p.evaluate(() => {
    const btn = document.querySelector('.rail-item[data-key="unlisted"] .rail-btn');
    const count = btn.querySelector('.rail-initials');
    return { text: count.textContent, tip: btn.dataset.tip, fits: count.getBoundingClientRect().width <= btn.clientWidth };
  });
  // [servers not listed, what the item reads, its tooltip]
  const cases = [
    [100, '+100', "100 more servers aren't listed"],
    [1, '+1', "1 more server isn't listed"],
    [12345, '+12,345', "12,345 more servers aren't listed"],
    [1000000, '+1,000,000', "1,000,000 more servers aren't listed"],
  ];
  for (const [n, shows, tip] of cases) {
    await p.evaluate((x) => { St.S.unlisted.servers = x; St.App.renderNav(); }, n);
    assert.deepEqual(await item(), { text: shows, tip, fits: true }, `${n} not listed`);
  }
  assert.deepEqual(b.errors, []);
  await b.close();
});
