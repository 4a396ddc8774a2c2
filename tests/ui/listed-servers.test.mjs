// Which servers the page lists past the bound of its list: those the user
// opens or is added to are listed, the one least recently used goes to the
// count, and the core is told the choice (list_servers) before each
// sign-in, the server of the route the page opens on included; those not
// listed are found by name (the quick switcher, and the rail's count of
// them) and come with a sign-in. Served with a list of three servers and
// four names past it, so that a few records show every step.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, served, text, ok } from './harness.mjs';
import { richReply, ME, channel, signedIn, serverInfo, member } from './fixtures.mjs';
import { liveBoundsModule } from '../../client/app/tools/live-bounds.mjs';
import { encodePng } from './png.mjs';

const env = useBrowser(before, after);
const modules = { St: 'state.js' };
const st = (b, fn, arg) => b.page.evaluate(fn, arg);

before(() => {
  const bounds = liveBoundsModule()
    .replace(/servers: \d+/, 'servers: 3')
    .replace(/UNLISTED_SERVER_NAMES = \d+/, 'UNLISTED_SERVER_NAMES = 4');
  served.set('/js/live-bounds.js', { body: bounds, type: 'text/javascript; charset=utf-8' });
});

// (Bravo, 20, has an icon)
const ICON = 'data:image/png;base64,' + encodePng(8, 8, () => [200, 100, 50]).toString('base64');
const place = (id, name) => serverInfo(id, { name, owner_id: 2, icon: id === 20 ? ICON : null,
  channels: [channel(id + 1, id, 'general')], members: [member(ME)] });
const iconsHeld = (b) => st(b, () => import('/js/server-icons.js').then((m) => m.serverIconTotals().icons));
// servers 10, 20, 30 listed; 40 and 50 (a name of markup) named past the list
const NAMED = [{ id: 40, name: 'Delta' }, { id: 50, name: '<b>Echo</b>' }];
const reply = (listed = [10, 20, 30], named = NAMED) => richReply({
  servers: listed.map((id) => place(id, { 10: 'Alpha', 20: 'Bravo', 30: 'Charlie', 40: 'Delta', 60: 'Foxtrot' }[id] ?? `S${id}`)),
  servers_unlisted: named,
  servers_count: listed.length + named.length,
});
const listed = (b) => st(b, () => [...St.S.servers.keys()]);
const named = (b) => st(b, () => [...St.S.unlistedServers].map(([id, name]) => `${id}:${name}`));
const counted = (b) => st(b, () => St.S.unlisted.servers);
// what the page told the core last, once the told changes are out
const told = async (b) => {
  await b.page.clock.runFor(1);
  const calls = b.callsOf('list_servers');
  return calls.length ? calls.at(-1).args.ids : null;
};
const callIndex = (b, cmd) => b.calls.findIndex((c) => c.cmd === cmd);

test('the core is told the page\'s choice, with the route\'s server, before the first sign-in; one added is listed in place of the least used', async () => {
  const b = await signedIn(env, {
    reply: reply(),
    modules,
    opts: { storage: {
      'tolvane.listedServers': JSON.stringify([20, 10]),
      'tolvane.route': JSON.stringify({ view: 'server', serverId: 30, channelId: 31 }),
    } },
  });
  const p = b.page;
  // told before the sign-in: the route's server as the one used last
  assert.deepEqual(b.callsOf('list_servers')[0].args.ids, [30, 20, 10]);
  assert.ok(callIndex(b, 'list_servers') < callIndex(b, 'resume'), 'the core was told after the sign-in began');
  assert.equal(await text(p, '#tb-title'), '#general | Charlie');
  assert.deepEqual(await named(b), ['40:Delta', '50:<b>Echo</b>']);

  // 10 opened; a server added from elsewhere takes the place of the one
  // used least (20), whose icon goes with it
  await st(b, () => St.App.go({ view: 'server', serverId: 10 }));
  assert.equal(await iconsHeld(b), 1);
  await b.srv({ t: 'server_added', server: place(60, 'Foxtrot') });
  assert.deepEqual(await listed(b), [10, 30, 60]);
  assert.equal(await iconsHeld(b), 0);
  assert.deepEqual(await named(b), ['40:Delta', '50:<b>Echo</b>', '20:Bravo']);
  assert.equal(await counted(b), 3);
  assert.deepEqual(await told(b), [60, 10, 30]);
  assert.equal(await text(p, '#tb-title'), '#general | Alpha', 'a server added from elsewhere opened');
  assert.equal(await p.locator('.rail-btn[data-tip="Foxtrot"]').count(), 1);
  assert.equal(await p.locator('.rail-btn[data-tip="Bravo"]').count(), 0);
  assert.equal(await p.locator('.rail-btn[data-tip="3 more servers aren\'t listed"]').count(), 1);
  assert.equal(await st(b, () => localStorage.getItem('tolvane.listedServers')), '[60,10,30]');

  // neither the server open nor the one of the user's call goes: 30 (the
  // call's) and 10 (open) stay, and 60 goes
  await st(b, async () => {
    const VS = await import('/js/voice.js');
    Object.assign(VS.V, { channelId: 31, serverId: 30 });
  });
  await b.srv({ t: 'server_added', server: place(70, 'Golf') });
  assert.deepEqual(await listed(b), [10, 30, 70]);
  assert.deepEqual(await named(b), ['40:Delta', '50:<b>Echo</b>', '20:Bravo', '60:Foxtrot']);
  await st(b, async () => Object.assign((await import('/js/voice.js')).V, { channelId: null, serverId: null }));

  // one named past the list, added again, is listed and named no more; a
  // name past the bound of names is counted only
  await b.srv({ t: 'server_added', server: place(40, 'Delta') });
  assert.deepEqual(await listed(b), [10, 70, 40]);
  assert.deepEqual(await named(b), ['50:<b>Echo</b>', '20:Bravo', '60:Foxtrot', '30:Charlie']);
  await b.srv({ t: 'server_added', server: place(80, 'Hotel') });
  assert.deepEqual(await named(b), ['50:<b>Echo</b>', '20:Bravo', '60:Foxtrot', '30:Charlie']);
  assert.equal(await counted(b), 5);
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('a server past the list is found by name and opened with a sign-in that lists it; the rail\'s count lists only those', async () => {
  const b = await signedIn(env, {
    reply: reply(),
    answers: { resume: [ok(reply()), ok(reply([10, 30, 40], [{ id: 20, name: 'Bravo' }, NAMED[1]]))] },
    modules,
  });
  const p = b.page;
  await st(b, () => St.App.go({ view: 'server', serverId: 30 }));
  await st(b, () => St.App.go({ view: 'server', serverId: 10 }));
  await p.keyboard.press('Control+k');
  await p.fill('.qs-input', 'delt');
  const rows = () => p.$$eval('.qs-item', (els) => els.map((e) => [e.querySelector('.qs-label').textContent, e.querySelector('.qs-sub').textContent]));
  assert.deepEqual(await rows(), [['Delta', 'Server not in your list']]);
  await p.press('.qs-input', 'Enter');
  // listed from this sign-in on in place of the one used least (20), and
  // told before the sign-in that brings it
  const resumes = b.callsOf('resume').length;
  assert.equal(resumes, 2);
  assert.deepEqual(b.callsOf('list_servers').at(-1).args.ids, [40, 10, 30]);
  assert.ok(b.calls.findLastIndex((c) => c.cmd === 'list_servers') < b.calls.findLastIndex((c) => c.cmd === 'resume'));
  await p.waitForFunction(() => document.querySelector('#tb-title').textContent === '#general | Delta');
  assert.deepEqual(await listed(b), [10, 30, 40]);
  assert.deepEqual(await named(b), ['20:Bravo', '50:<b>Echo</b>']);

  // the rail's count: the quick switcher with those past the list alone; a
  // name of markup is its text
  await p.clock.runFor(500);
  await p.click('.rail-btn[data-tip="2 more servers aren\'t listed"]');
  assert.equal(await p.getAttribute('.qs-input', 'placeholder'), 'Find a server that isn’t in your list');
  assert.deepEqual(await rows(), [['Bravo', 'Server not in your list'], ['<b>Echo</b>', 'Server not in your list']]);
  assert.equal(await p.locator('.qs-results b').count(), 0);
  await p.press('.qs-input', 'Escape');

  // one whose sign-in does not bring it (the server's choice) says so, and
  // the view stays where it was
  await st(b, () => { St.App.openServer(50); });
  assert.equal(b.callsOf('resume').length, 3);
  await p.waitForSelector('.toast-text');
  assert.equal(await text(p, '.toast-text'), 'That server couldn’t be opened. Find it again with Ctrl+K to try once more.');
  assert.equal(await text(p, '#tb-title'), '#general | Delta');

  // renamed, it is found by its new name; gone, it is neither named nor counted
  await b.srv({ t: 'server_updated', server_id: 20, name: 'Bravo Two', icon: null, boosts: 0, verified: false, partnered: false });
  await b.srv({ t: 'server_removed', server_id: 50 });
  assert.deepEqual(await named(b), ['20:Bravo Two']);
  assert.equal(await counted(b), 1);
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('a listed server left while others wait past the list: a sign-in brings one in its place, once for a burst; a call is asked about', async () => {
  const b = await signedIn(env, { reply: reply(), modules });
  const p = b.page;
  await st(b, () => St.App.go({ view: 'server', serverId: 20 }));
  await b.srv({ t: 'server_removed', server_id: 20 });
  await b.srv({ t: 'server_removed', server_id: 30 });
  assert.deepEqual(await listed(b), [10]);
  assert.equal(await text(p, '#tb-title'), 'Friends');
  assert.equal(b.callsOf('resume').length, 1);
  await p.clock.runFor(1000);
  assert.equal(b.callsOf('resume').length, 2, 'no sign-in brought the servers past the list');
  assert.deepEqual(b.callsOf('list_servers').at(-1).args.ids, [10]);
  // (the sign-in's reply lists three again)
  await p.waitForFunction(() => document.querySelector('#conn-banner').classList.contains('hidden'));

  // one past the list opened during a call is asked about first (the
  // sign-in that brings it ends the call)
  await st(b, async () => Object.assign((await import('/js/voice.js')).V, { channelId: 11, serverId: 10 }));
  await st(b, () => { St.App.openServer(40); });
  await p.waitForSelector('.modal .m-text');
  assert.match(await text(p, '.modal .m-text'), /ends your call/);
  await p.click('.modal button:has-text("Cancel")');
  assert.equal(b.callsOf('resume').length, 2);
  await st(b, async () => Object.assign((await import('/js/voice.js')).V, { channelId: null, serverId: null }));
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('signed out, the choice is forgotten and the core told so', async () => {
  const b = await signedIn(env, { reply: reply(), modules });
  await st(b, () => St.App.go({ view: 'server', serverId: 20 }));
  await b.page.clock.runFor(1);
  assert.notEqual(await st(b, () => localStorage.getItem('tolvane.listedServers')), null);
  await st(b, () => St.App.onLoggedOut());
  assert.equal(await st(b, () => localStorage.getItem('tolvane.listedServers')), null);
  assert.deepEqual(b.callsOf('list_servers').at(-1).args.ids, []);
  assert.deepEqual(await named(b), []);
  assert.deepEqual(b.errors, []);
  await b.close();
});
