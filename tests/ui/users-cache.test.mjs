// The user records the page keeps (users.js): those of the users it shows
// or lists, and the 1,000 others seen most recently; the rest dropped. A
// record's avatar and banner are held outside the page's heap, once for
// each distinct picture, let go of when no kept record shows it; one over
// the page's bound is not kept, and the page shows a letter. All of them
// together stay within a total that holds 5,000 ordinary avatars; past it,
// those drawn longest ago go, and show the letter until their record comes
// again.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, shot, ok } from './harness.mjs';
import { openLoadedChat } from './chatkit.mjs';
import { signedIn, richReply, userInfo, member, messageView, serverInfo, dmInfo, ME } from './fixtures.mjs';
import { collidingPngs, encodePng, pngChunk } from './png.mjs';

const env = useBrowser(before, after);

const png = (colour, padding = 0) => {
  const p = encodePng(8, 8, () => colour);
  // (an ancillary chunk makes it as long as a case needs)
  return padding ? Buffer.concat([p.subarray(0, 33), pngChunk('tEXt', Buffer.alloc(padding, 97)), p.subarray(33)]) : p;
};
const dataUrl = (bytes) => 'data:image/png;base64,' + bytes.toString('base64');
const RED = dataUrl(png([200, 40, 40]));
const BLUE = dataUrl(png([40, 40, 200]));

const modules = { St: 'state.js', Us: 'users.js', Pc: 'pictures.js', Ps: 'picture-store.js', Ut: 'util.js' };
// what a kept record's avatar shows: 'img' or 'letter' (or null: no record)
const shows = (p, ids) => p.evaluate((list) => list.map((id) => {
  if (!St.S.users.has(id)) return null;
  return Ut.avatar(St.S.users.get(id)).querySelector('img') ? 'img' : 'letter';
}), ids);
const totals = (p) => p.evaluate(() => Pc.heldTotals());
// the page's record's picture `field` of each of `ids`, as the data URL it holds
const heldPictures = (p, ids, field = 'avatar') => p.evaluate(async ([list, f]) => Promise.all(list.map((id) => {
  const blob = Pc.heldBlob(St.S.users.get(id)[f]);
  if (!blob) return null;
  return new Promise((resolve) => { const r = new FileReader(); r.onload = () => resolve(r.result); r.readAsDataURL(blob); });
})), [ids, field]);

test('the page keeps the users it lists and the 1,000 others seen last; the rest are dropped, with their presence', async () => {
  const b = await signedIn(env, { modules });
  const p = b.page;
  assert.equal(await p.evaluate(() => Us.USER_CACHE), 1000);
  // 1,300 users the page does not list come with a history page, one of
  // them the author of a message in it; then one joins the server
  const strangers = Array.from({ length: 1300 }, (_, i) => userInfo(1000 + i));
  await b.srv({ t: 'history', channel_id: 101, messages: [messageView(1, 101, 1005, 'hi')], users: strangers, has_more: false });
  await b.srv({ t: 'member_joined', server_id: 100, member: member(userInfo(1010), 'online') });
  await b.srv({ t: 'presence', user_id: 1020, status: 'online' });
  await b.srv({ t: 'presence', user_id: 1299 + 1000, status: 'online' });
  // the records outgrew the cache: the page sweeps them once its timers run
  await p.clock.runFor(10);
  await p.waitForFunction(() => St.S.users.size < 1300, null, { timeout: 10000 })
    .catch(() => assert.fail('the page did not drop the users beyond its cache'));
  const kept = await p.evaluate(() => [...St.S.users.keys()]);
  const want = [1, 2, 3, 1005, 1010, ...strangers.slice(-1000).map((u) => u.id)];
  assert.deepEqual([...kept].sort((x, y) => x - y), [...new Set(want)].sort((x, y) => x - y));
  // a dropped user is held no more, its presence gone; one kept keeps its own
  assert.deepEqual(await p.evaluate(() => [St.S.users.has(1020), St.S.status.has(1020), St.nameOf(2299), St.S.status.get(2299)]),
    [false, false, 'User 2299', 'online']);
  // the listed stay however long ago they were seen: the members and the
  // friend from the sign-in, the message's author, the member who joined
  assert.deepEqual(await p.evaluate(() => [1, 2, 3, 1005, 1010].map(St.nameOf)), ['Alice', 'Bob', 'Carol', 'User 1005', 'User 1010']);
  assert.deepEqual(b.errors, []);
  await b.close();
});

// What the page keeps follows who it lists as the list shrinks, as it does
// as it grows: a community of 3,000 goes, and its members with it but for
// the 1,000 seen last, the users it shares with what stays kept however
// long ago they were seen; members who leave one by one and relationships
// that end go the same way, once more than the cache have gone.
test('a community that goes takes the users only it listed, beyond the cache; so do members who leave and relationships that end', async () => {
  const b = await signedIn(env, { modules });
  const p = b.page;
  const N = 3000;
  const crowd = Array.from({ length: N }, (_, i) => member(userInfo(10000 + i)));
  // Bob (a member of Home, and a friend) and Carol (of Home) are members of the crowd too
  await b.srv({ t: 'server_added', server: serverInfo(900, { name: 'Crowd',
    members: [member(userInfo(1, { username: 'alice', display_name: 'Alice' })), member(userInfo(2, { username: 'bob', display_name: 'Bob' })),
      member(userInfo(3, { username: 'carol', display_name: 'Carol' })), ...crowd],
    channels: [{ id: 901, server_id: 900, name: 'crowd', kind: 'text', position: 0 }] }) });
  await p.clock.runFor(100);
  while (await p.evaluate(() => St.S.servers.get(900)?.members.size ?? 0) < N + 3) await p.clock.runFor(300);
  await p.clock.runFor(10);
  assert.equal(await p.evaluate(() => St.S.users.size), N + 3, 'every member listed is kept');
  assert.equal(await p.evaluate(() => window.__fakeBridge.collections), 0, 'collections asked for while the community came');

  await b.srv({ t: 'server_removed', server_id: 900 });
  // (while it goes, the users are still there: the sweep runs once the event is taken)
  assert.equal(await p.evaluate(() => St.S.users.size), N + 3);
  await p.clock.runFor(10);
  const kept = await p.evaluate(() => [...St.S.users.keys()].sort((x, y) => x - y));
  assert.deepEqual(kept, [1, 2, 3, ...crowd.slice(-1000).map((m) => m.user.id)]);
  // and the engine is asked to collect what went, which an idle page would keep
  assert.equal(await p.evaluate(() => window.__fakeBridge.collections), 1, 'collections asked for once the community went');
  assert.deepEqual(await p.evaluate((last) => [2, 3, 10000, last].map((id) => St.S.users.has(id) && St.nameOf(id)), N + 9999),
    ['Bob', 'Carol', false, `User ${N + 9999}`]);

  // Members of Home join and leave one by one; friends come and go.
  for (let i = 0; i < 1500; i++) await b.srv({ t: 'member_joined', server_id: 100, member: member(userInfo(20000 + i)) });
  await p.clock.runFor(10);
  for (let i = 0; i < 1500; i++) await b.srv({ t: 'member_left', server_id: 100, user_id: 20000 + i });
  await p.clock.runFor(10);
  assert.ok(await p.evaluate(() => St.S.users.size <= 3 + 1000), `users kept after 1,500 members left: ${await p.evaluate(() => St.S.users.size)}`);
  for (let i = 0; i < 1200; i++) await b.srv({ t: 'relationship_update', user: userInfo(30000 + i), kind: 'friend', status: 'online' });
  await p.clock.runFor(10);
  for (let i = 0; i < 1200; i++) await b.srv({ t: 'relationship_update', user: userInfo(30000 + i), kind: null, status: 'offline' });
  await p.clock.runFor(10);
  assert.ok(await p.evaluate(() => St.S.users.size <= 3 + 1000), `users kept after 1,200 friendships ended: ${await p.evaluate(() => St.S.users.size)}`);
  assert.deepEqual(await p.evaluate(() => [1, 2, 3].map(St.nameOf)), ['Alice', 'Bob', 'Carol']);
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('an avatar many users show is held once, outside the page; let go of when the last record showing it goes', async () => {
  const reply = richReply();
  const many = Array.from({ length: 200 }, (_, i) => userInfo(300 + i, { avatar: RED }));
  reply.servers[0].members.push(...many.map((u) => member(u)), member(userInfo(500, { avatar: BLUE, banner: BLUE })));
  const b = await signedIn(env, { reply, modules });
  const p = b.page;
  const ids = many.map((u) => u.id);
  // one URL for the 200, one for the other user's avatar and banner alike
  const urls = await p.evaluate((list) => [...new Set(list.map((id) => St.S.users.get(id).avatar))], [...ids, 500]);
  assert.equal(urls.length, 2);
  assert.ok(urls.every((u) => u.startsWith('blob:')));
  assert.equal(await p.evaluate(() => St.S.users.get(500).banner === St.S.users.get(500).avatar), true);
  assert.deepEqual(await totals(p), { urls: 2, bytes: png([200, 40, 40]).length + png([40, 40, 200]).length });
  assert.deepEqual(await heldPictures(p, [300, 500]), [RED, BLUE]);
  assert.deepEqual(new Set(await shows(p, [...ids, 500])), new Set(['img']));
  // no record holds the picture's text
  assert.equal(await p.evaluate(() => JSON.stringify([...St.S.users.values()]).includes('base64')), false);

  // the same records again hold nothing more
  await b.srv({ t: 'user_updated', user: many[0] });
  assert.equal((await totals(p)).urls, 2);
  // the picture stays while any record shows it, and goes with the last
  for (const u of many.slice(0, -1)) await b.srv({ t: 'user_updated', user: { ...u, avatar: null } });
  assert.equal((await totals(p)).urls, 2);
  assert.deepEqual(await shows(p, [300, 499]), ['letter', 'img']);
  await b.srv({ t: 'user_updated', user: { ...many.at(-1), avatar: BLUE } });
  assert.equal(await p.evaluate((u) => Pc.heldBlob(u), urls[0]), null, 'the picture no record shows is let go of');
  // (its bytes share a Blob with the other picture, which arrived with it,
  // and go with the last picture of that Blob)
  assert.deepEqual(await totals(p), { urls: 1, bytes: png([200, 40, 40]).length + png([40, 40, 200]).length });
  assert.deepEqual(await heldPictures(p, [499]), [BLUE]);
  // and sign-out lets go of every one
  await p.evaluate(() => St.App.onLoggedOut());
  assert.deepEqual(await totals(p), { urls: 0, bytes: 0 });
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('a picture made to share another\'s checksum does not take its place: each record shows its own', async () => {
  const [first, second] = collidingPngs();
  assert.notEqual(first, second);
  const reply = richReply();
  reply.servers[0].members.push(member(userInfo(600, { avatar: first })), member(userInfo(601, { avatar: second })));
  const b = await signedIn(env, { reply, modules });
  const p = b.page;
  await p.waitForFunction(() => St.S.users.get(600).avatar !== St.S.users.get(601).avatar, null, { timeout: 10000 })
    .catch(() => assert.fail('the second picture kept the first one\'s place'));
  assert.deepEqual(await heldPictures(p, [600, 601]), [first, second]);
  assert.equal((await totals(p)).urls, 2);
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('an avatar or banner over the page\'s bound is not kept and shows a letter; one within it is drawn', async () => {
  // base64 of 600,000 bytes is 800,000 characters: the bound
  const within = dataUrl(png([30, 160, 160], 599000 - 200));
  const over = dataUrl(png([160, 30, 160], 600100));
  const reply = richReply();
  reply.servers[0].members.push(
    member(userInfo(700, { avatar: within, banner: within })),
    member(userInfo(701, { avatar: over, banner: over })));
  const b = await signedIn(env, { reply, modules });
  const p = b.page;
  assert.equal(await p.evaluate(() => Us.PROFILE_PICTURE_CHARS), 800000);
  assert.ok(within.length <= 800000 && over.length > 800000);
  assert.deepEqual(await shows(p, [700, 701]), ['img', 'letter']);
  assert.deepEqual(await p.evaluate(() => [St.S.users.get(701).avatar, St.S.users.get(701).banner]), [null, null]);
  assert.deepEqual(await heldPictures(p, [700], 'banner'), [within]);
  assert.equal((await totals(p)).urls, 1);
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('a community of 3,000 members with avatars of their own: their pictures are held a few to a Blob, and a URL is made only for those drawn', async () => {
  const b = await signedIn(env, { modules });
  const p = b.page;
  // every Blob and blob: URL the page makes from here on is counted
  await p.evaluate(() => {
    window.made = { blobs: 0, urls: 0, largest: 0 };
    window.Blob = new Proxy(Blob, { construct: (t, a, n) => {
      const blob = Reflect.construct(t, a, n);
      made.blobs += 1;
      made.largest = Math.max(made.largest, blob.size);
      return blob;
    } });
    const create = URL.createObjectURL;
    URL.createObjectURL = (x) => { made.urls += 1; return create.call(URL, x); };
  });
  const N = 3000;
  const colour = (i) => [i & 0xff, (i >> 8) & 0xff, 99];
  // (each about 2 KB, so that the 3,000 take several packs)
  const members = Array.from({ length: N }, (_, i) => member(userInfo(10000 + i, { avatar: dataUrl(png(colour(i), 2000)) })));
  const bytes = members.reduce((n, m) => n + Buffer.from(m.user.avatar.slice(22), 'base64').length, 0);
  await b.srv({ t: 'server_added', server: serverInfo(900, { name: 'Crowd', members: [member(userInfo(1, { username: 'alice', display_name: 'Alice' })), ...members],
    channels: [{ id: 901, server_id: 900, name: 'crowd', kind: 'text', position: 0 }] }) });
  await p.clock.runFor(100);
  // (its members are taken a part a frame: every one, before they are counted)
  while (await p.evaluate(() => St.S.servers.get(900).members.size) < N + 1) await p.clock.runFor(300);
  // (added by the server, it is a button of the rail until the user opens it)
  await p.click('.rail-btn[data-tip="Crowd"]');
  await p.waitForFunction(() => St.S.route.serverId === 900, null, { timeout: 10000 });
  // (in the test's narrow window the member list floats, closed until asked for)
  if (await p.$('[aria-label="Show members"]')) await p.click('[aria-label="Show members"]');
  await p.clock.runFor(100);
  await p.waitForFunction(() => document.querySelectorAll('.mem').length > 0, null, { timeout: 10000 })
    .catch(async () => assert.fail('the community and its member list never showed: ' + await p.evaluate(() => JSON.stringify(St.S.route) + document.body.innerText.slice(0, 300))));
  const drawn = await p.evaluate(() => [...document.querySelectorAll('.mem img')].filter((i) => i.src.startsWith('blob:')).length);
  const made = await p.evaluate(() => window.made);
  assert.ok(drawn >= 10, `member rows drawn with their pictures: ${drawn}`);
  // every picture held, in Blobs of up to 1 MiB, not one each
  assert.equal((await totals(p)).bytes, bytes);
  assert.ok(made.blobs <= Math.ceil(bytes / (1024 * 1024)) + 2, `Blobs made for ${N} pictures: ${made.blobs}`);
  // and no pack beyond 1 MiB: what one kept picture holds is bounded by it
  assert.ok(made.largest <= 1024 * 1024, `the largest Blob: ${made.largest} bytes`);
  assert.ok(made.urls <= drawn + 20, `URLs made with ${drawn} pictures drawn: ${made.urls}`);
  assert.equal((await totals(p)).urls, made.urls);
  // one out of view shows its own picture once asked for
  assert.deepEqual(await heldPictures(p, [10000 + N - 1]), [members.at(-1).user.avatar]);
  assert.deepEqual(b.errors, []);
  await b.close();
});

// Pictures that arrive one by one, each in a task of its own (people who
// each open a conversation with the user), share packs as those of one
// list do: a Blob costs the engine some KiB whatever it holds, and one for
// each of 10,000 conversations' avatars of a few hundred bytes held the
// program at 100 MiB more.
test('avatars that arrive one by one, each with a conversation of its own, share packs as those of one list do', async () => {
  const b = await signedIn(env, { modules });
  const p = b.page;
  // (the user reads a channel: the conversations are items of the rail)
  await p.evaluate(() => St.App.go({ view: 'server', serverId: 100, channelId: 101 }));
  await p.evaluate(() => {
    window.made = { blobs: 0 };
    window.Blob = new Proxy(Blob, { construct: (t, a, n) => { made.blobs += 1; return Reflect.construct(t, a, n); } });
  });
  const open = await p.evaluate(() => Ps.PACK_OPEN_MS);
  const N = 400;
  const avatar = (i) => dataUrl(png([i & 0xff, (i >> 8) & 0xff, 55], 300));
  let bytes = 0;
  for (let i = 0; i < N; i++) {
    const u = userInfo(20000 + i, { avatar: avatar(i) });
    bytes += Buffer.from(u.avatar.slice(22), 'base64').length;
    await b.srv({ t: 'dm_added', dm: dmInfo(30000 + i, [ME, u]) });
    // (the page's time passes as they come: twice PACK_OPEN_MS in all)
    if (i % 40 === 39) await p.clock.runFor(open / 5);
  }
  await p.clock.runFor(open);
  assert.equal((await totals(p)).bytes, bytes, 'every picture held outside the page');
  const made = await p.evaluate(() => window.made.blobs);
  // a pack each PACK_OPEN_MS, and the few the rail's items drawn asked for
  assert.ok(made <= 12, `Blobs made for ${N} pictures that arrived one by one: ${made}`);
  assert.deepEqual(await heldPictures(p, [20000, 20000 + N - 1]), [avatar(0), avatar(N - 1)]);
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('bots\' commands are kept for the bots seen last within 8,000,000 characters; one seen again has its commands back', async () => {
  const b = await signedIn(env, { modules });
  const p = b.page;
  assert.equal(await p.evaluate(() => Us.COMMAND_CHARS), 8000000);
  // 30 bots join, each with 100 commands of 25 options at their bounds
  // (about 850,000 characters a bot), made in the page
  await p.evaluate(() => {
    const d = 'd'.repeat(256);
    window.commandsOf = () => Array.from({ length: 100 }, (_, c) => ({ name: 'command_' + c, description: d,
      options: Array.from({ length: 25 }, (_, k) => ({ name: 'option_' + k, description: d, kind: 'string', required: false })) }));
    window.botUser = (id) => ({ id, username: 'bot' + id, display_name: 'Bot ' + id, avatar: null, bot: true, commands: commandsOf() });
    for (let i = 0; i < 30; i++) {
      window.__fakeBridge.emit('srv', { t: 'member_joined', server_id: 100, member: { user: botUser(2000 + i), status: 'online' } });
    }
  });
  const counts = () => p.evaluate(() => Array.from({ length: 30 }, (_, i) => (St.S.users.get(2000 + i)?.commands ?? []).length));
  const kept = await counts();
  const held = await p.evaluate(() => [...St.S.users.values()].reduce((n, u) => n + JSON.stringify(u.commands ?? []).length, 0));
  assert.ok(held <= 9000000, `commands kept: ${held} characters`);
  // the last bots seen keep theirs, the first lost them; every bot stays listed
  assert.deepEqual(kept.slice(-5), [100, 100, 100, 100, 100]);
  assert.deepEqual(kept.slice(0, 5), [0, 0, 0, 0, 0]);
  assert.equal(await p.evaluate(() => Array.from({ length: 30 }, (_, i) => St.S.users.has(2000 + i)).every(Boolean)), true);
  // the first bot's record comes again: its commands are back, and the one
  // seen longest ago with commands loses them
  const firstWith = kept.findIndex((n) => n > 0);
  await p.evaluate(() => window.__fakeBridge.emit('srv', { t: 'user_updated', user: botUser(2000) }));
  const now = await counts();
  assert.equal(now[0], 100);
  assert.equal(now[firstWith], 0);
  assert.deepEqual(b.errors, []);
  await b.close();
});

// Profile pictures past the page's total: the ones drawn longest ago go
// (those never drawn first), their rows show the letter, and a record that
// comes again brings its picture back. The signed-in user's stay.
const WIDE = { viewport: { width: 1600, height: 900 } };
// a picture of its own pack (over the 64 KiB that share one), `i` its colour
const bigPng = (i) => png([i * 30, 90, 200 - i * 20], 70000);
const picBytes = (url) => Buffer.from(url.slice(url.indexOf(',') + 1), 'base64').length;
// lowers the page's total, as a program started with its test hooks can
const lowerTotal = (p, bytes) => p.evaluate((n) => { T.test = {}; Us.setPictureTotalForTest(n); }, bytes);
// draws the avatars of `ids`, one after the other
const draw = (p, ids) => p.evaluate((list) => { for (const id of list) Ut.avatar(St.S.users.get(id)); }, ids);
const held = (p) => p.evaluate(() => Us.profilePictureTotals().bytes);

test('past the total, the pictures drawn longest ago are let go of and show the letter until their record comes again', async () => {
  const own = dataUrl(bigPng(0));
  const pics = Object.fromEntries([1, 2, 3, 4, 5, 6].map((k) => [800 + k, dataUrl(bigPng(k))]));
  const me = userInfo(1, { username: 'alice', display_name: 'Alice', avatar: own });
  const reply = richReply({ me });
  reply.dms[0].members[0] = member(me);
  reply.servers[0].members = [member(me), ...Object.entries(pics).map(([id, avatar]) => member(userInfo(Number(id), { avatar })))];
  const b = await signedIn(env, { reply, modules, opts: WIDE });
  const p = b.page;
  const size = picBytes(pics[801]);
  assert.ok(Object.values(pics).every((u) => Math.abs(picBytes(u) - size) < 100));
  // each held whole, in a pack of its own
  assert.equal(await held(p), picBytes(own) + Object.values(pics).reduce((n, u) => n + picBytes(u), 0));
  const ids = Object.keys(pics).map(Number);
  // drawn in this order: 803 longest ago
  await draw(p, [803, 801, 805, 802, 804, 806]);
  const urls = await p.evaluate((list) => list.map((id) => St.S.users.get(id).avatar), ids);
  await draw(p, [803, 801, 805, 802, 804, 806]);
  // room for one's own and four others
  const total = picBytes(own) + 4 * size + size / 2;
  await lowerTotal(p, total);
  assert.ok(await held(p) <= total, `held ${await held(p)} of ${total}`);
  assert.deepEqual(await shows(p, ids), ['letter', 'img', 'letter', 'img', 'img', 'img']);
  assert.deepEqual(await p.evaluate((list) => list.map((u) => !!Pc.heldBlob(u)), urls), [false, true, false, true, true, true],
    'the URLs of the pictures let go of are revoked');
  // one's own was never drawn, and stays
  assert.deepEqual(await shows(p, [1]), ['img']);

  // a member who joins now, never drawn, is the first to go: its row
  // shows the letter; its record coming again brings it back, and the
  // picture drawn longest ago goes (802: reading what they show drew them)
  const late = dataUrl(bigPng(7));
  await b.srv({ t: 'member_joined', server_id: 100, member: member(userInfo(807, { avatar: late })) });
  assert.deepEqual(await shows(p, [807]), ['letter']);
  await b.srv({ t: 'user_updated', user: userInfo(807, { avatar: late }) });
  assert.deepEqual(await shows(p, [807, 802]), ['img', 'letter']);
  assert.ok(await held(p) <= total, `held ${await held(p)} of ${total}`);
  await b.srv({ t: 'user_updated', user: userInfo(807, { avatar: null }) });
  await b.srv({ t: 'user_updated', user: userInfo(802, { avatar: pics[802] }) });
  // (now in this order, 805 drawn longest ago)
  await draw(p, [805, 802, 806, 804]);
  // 801's record comes again with its picture: it is back, and the one
  // drawn longest ago of the others (805) goes in its place
  await b.srv({ t: 'user_updated', user: userInfo(801, { avatar: pics[801] }) });
  assert.deepEqual(await shows(p, ids), ['img', 'img', 'letter', 'img', 'letter', 'img']);
  assert.deepEqual(await heldPictures(p, [801, 802]), [pics[801], pics[802]]);
  assert.ok(await held(p) <= total, `held ${await held(p)} of ${total}`);

  // in the member list on screen, rows whose pictures go are drawn again
  // with the letter
  await p.evaluate(() => St.App.go({ view: 'server', serverId: 100, channelId: 101 }));
  await p.waitForSelector('.member-list .mem[data-uid="806"]');
  const rows = () => p.evaluate((list) => list.map((id) => {
    const row = document.querySelector(`.member-list .mem[data-uid="${id}"]`);
    return row && (row.querySelector('.av img') ? 'img' : 'letter');
  }), [1, ...ids]);
  assert.deepEqual(await rows(), ['img', 'img', 'img', 'letter', 'img', 'letter', 'img']);
  const lower = picBytes(own) + 2 * size + size / 2;
  await lowerTotal(p, lower);
  await p.clock.runFor(300);
  await p.waitForFunction(() => document.querySelectorAll('.member-list .mem .av img').length === 3, null, { timeout: 10000 })
    .catch(async () => assert.fail(`rows with a picture: ${JSON.stringify(await rows())}`));
  const now = await rows();
  assert.equal(now[0], 'img', 'one\'s own picture stays');
  assert.equal(now.filter((x) => x === 'img').length, 3);
  assert.ok(await held(p) <= lower, `held ${await held(p)} of ${lower}`);
  await shot(p, 'users-pictures-past-total');
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('5,000 members with avatars of an ordinary 256 × 256 picture\'s size are all held; past the total, the oldest never drawn go first', async () => {
  const b = await signedIn(env, { modules });
  const p = b.page;
  // an avatar of 30,000 bytes, as large as our page makes of a detailed
  // photo: an 8 × 8 PNG of the member's own colour with a block of text,
  // made in the page from its three parts
  const head = png([0, 0, 0]).subarray(0, 33);
  const pad = pngChunk('tEXt', Buffer.alloc(30000 - 33 - 12 - 57, 97));
  assert.equal(pad.length % 3, 0);
  const tail = (i) => png([i & 0xff, (i >> 8) & 0xff, 77]).subarray(33).toString('base64');
  const N = 5000;
  const MORE = 700;
  const tails = Array.from({ length: N + MORE }, (_, i) => tail(i));
  const sizes = tails.map((t) => 33 + pad.length + Buffer.from(t, 'base64').length);
  assert.ok(sizes.every((n) => n >= 29900 && n <= 30100), `avatar sizes ${Math.min(...sizes)} to ${Math.max(...sizes)}`);
  await p.evaluate(([h, d, list]) => {
    window.avatarOf = (i) => 'data:image/png;base64,' + h + d + list[i];
    window.join = (from, to) => {
      for (let i = from; i < to; i++) {
        window.__fakeBridge.deliver('srv', { t: 'member_joined', server_id: 100, member: { status: 'online', user: {
          id: 10000 + i, username: 'm' + i, display_name: 'Member ' + i, avatar: avatarOf(i), banner: null, bot: false, badges: [], commands: [] } } });
      }
    };
  }, [head.toString('base64'), pad.toString('base64'), tails]);
  const heldBytes = () => p.evaluate(() => Pc.heldTotals().bytes);
  const total = await p.evaluate(() => Us.PROFILE_PICTURE_BYTES);
  await p.evaluate((n) => join(0, n), N);
  // (the last pack is made once it has been open its while)
  const open = await p.evaluate(() => Ps.PACK_OPEN_MS);
  await p.clock.runFor(open);
  // every one held whole, within the total
  const all = sizes.slice(0, N).reduce((n, x) => n + x, 0);
  assert.equal(await heldBytes(), all);
  assert.ok(all <= total, `${all} bytes held of ${total}`);
  assert.deepEqual(await heldPictures(p, [10000, 10000 + N - 1]), await p.evaluate((n) => [avatarOf(0), avatarOf(n - 1)], N));

  // the first 20 are drawn; 700 more join, past the total: the oldest of
  // those never drawn go, the ones drawn and the last to join stay
  const drawnIds = Array.from({ length: 20 }, (_, i) => 10000 + i);
  assert.deepEqual(new Set(await shows(p, drawnIds)), new Set(['img']));
  await p.evaluate(([n, more]) => join(n, n + more), [N, MORE]);
  await p.clock.runFor(open);
  const now = await heldBytes();
  assert.ok(now <= total, `${now} bytes held of ${total}`);
  // (pictures of this size share packs of up to 1 MiB, whose bytes go with
  // the last of their pictures: what goes can run past the crossing by a pack)
  assert.ok(now > total - 2 * 1024 * 1024, `only about what crossed the total is let go of: ${now} bytes held of ${total}`);
  assert.deepEqual(new Set(await shows(p, drawnIds)), new Set(['img']), 'the pictures drawn stay');
  // those that go are the oldest never drawn, a whole pack at a time, as
  // many as crossed the total; those that share the pack of the ones drawn
  // stay with it (letting go of them would free nothing)
  const over = all + sizes.slice(N).reduce((n, x) => n + x, 0) - total;
  const after = await shows(p, Array.from({ length: 300 }, (_, i) => 10020 + i));
  const from = after.indexOf('letter');
  const to = after.indexOf('img', from);
  const perPack = Math.floor((1024 * 1024) / 29900);
  assert.ok(from > 0 && 20 + from <= perPack, `the first let go of: ${10020 + from}`);
  assert.deepEqual(new Set(after.slice(from, to)), new Set(['letter']));
  assert.ok(to - from >= Math.ceil(over / 30100), `${to - from} let go of, for ${over} bytes over the total`);
  assert.deepEqual(new Set(after.slice(to)), new Set(['img']), 'the next ones stay');
  assert.deepEqual(await shows(p, [10000 + N + MORE - 1]), ['img']);
  assert.deepEqual(b.errors, []);
  await b.close();
});

// A user the page is to show but holds no record of (a member past the
// list the page keeps, say) is learnt from the program: the ids wanted
// together are asked for together, one request at a time, a few hundred
// at most each; what the program answers is kept as any record is, and the
// rows show the name; one the program does not know either shows as an
// unknown user and is not asked for again.
test('users the page does not hold are learnt from the program, asked for together, and shown by name', async () => {
  // the program's directory: every member of the big community
  const known = new Map();
  for (let i = 0; i < 700; i++) known.set(40000 + i, { id: 40000 + i, username: `far${i}`, display_name: `Far ${i}`, bot: false });
  // (with `hold`, an answer waits until the test lets it go)
  let hold = false;
  const held = [];
  const b = await openLoadedChat(env, {
    answers: {
      known_users: (args) => {
        const answer = ok(args.userIds.filter((id) => known.has(id)).map((id) => known.get(id)));
        return hold ? new Promise((resolve) => held.push(() => resolve(answer))) : answer;
      },
    },
  });
  const p = b.page;
  await p.evaluate(async () => { window.Us = await import('/js/users.js'); });
  const names = () => p.evaluate(() => [...document.querySelectorAll('.msg-list .msg-name')].map((e) => e.textContent));
  // runs the page's timers until `cond` holds in the page (the bridge's
  // answers come back between them)
  const settle = async (cond) => {
    for (let i = 0; i < 100 && !(await p.evaluate(cond)); i++) await p.clock.runFor(20);
  };

  // 60 members the page holds no record of write at once, and one the
  // program does not know either: the rows drawn ask for their writers
  const writers = [...Array.from({ length: 60 }, (_, i) => 40000 + i), 99999];
  await b.burst('srv', writers.map((id, i) => ({ t: 'message', message: messageView(5000 + i, 101, id, `hello ${i}`) })));
  await p.clock.runFor(10);
  assert.ok((await names()).slice(-3).every((n) => n === '…'), `the rows before the program answers: ${(await names()).slice(-3)}`);
  await settle(() => !document.querySelector('.msg-list .msg-name')?.textContent.includes('…')
    && ![...document.querySelectorAll('.msg-list .msg-name')].some((e) => e.textContent === '…'));
  const shown = await names();
  assert.equal(shown.at(-1), 'Unknown user');
  assert.equal(shown.at(-2), 'Far 59');
  assert.ok(!shown.includes('…'), `every row named: ${shown}`);
  const asked = b.callsOf('known_users').map((c) => c.args.userIds);
  assert.equal(asked.length, 1, 'one request for the burst');
  assert.ok(asked[0].every((id) => writers.includes(id)) && asked[0].includes(99999), `asked for: ${asked[0]}`);
  assert.equal(await p.evaluate(() => St.S.users.get(40059)?.username), 'far59', 'kept as any record');

  // 640 wanted at once (a view naming many): asked for 500 at a time, one
  // request after the other
  hold = true;
  await p.evaluate(() => { for (let i = 60; i < 700; i++) St.nameOf(40000 + i); });
  await p.clock.runFor(100);
  await b.waitCall('known_users', 2);
  // (while the first is on its way, no other goes, whatever is wanted meanwhile)
  await p.evaluate(() => { for (let i = 60; i < 700; i++) St.nameOf(40000 + i); });
  await p.clock.runFor(500);
  await b.flush();
  assert.equal(b.callsOf('known_users').length, 2, 'one request at a time');
  hold = false;
  held.shift()();
  await settle(() => St.S.users.has(40699));
  const more = b.callsOf('known_users').slice(1).map((c) => c.args.userIds);
  assert.deepEqual(more.map((ids) => ids.length), [500, 140]);
  assert.equal(new Set(more.flat()).size, 640);
  assert.equal(await p.evaluate(() => St.nameOf(40699)), 'Far 699');

  // named again (a reaction, a redraw), nobody is asked for again
  await b.srv({ t: 'reaction_update', channel_id: 101, message_id: 5000, emoji: '👍', user_id: 99999, add: true });
  await b.srv({ t: 'reaction_update', channel_id: 101, message_id: 5000, emoji: '👍', user_id: 40001, add: true });
  await p.clock.runFor(200);
  await b.flush();
  assert.equal(b.callsOf('known_users').length, 3);

  // a record of the server's holds over what the program told
  await b.srv({ t: 'user_updated', user: userInfo(40001, { username: 'far1', display_name: 'Far One', avatar: RED }) });
  await p.clock.runFor(50);
  assert.equal(await p.evaluate(() => St.nameOf(40001)), 'Far One');
  assert.deepEqual(b.errors, []);
  await b.close();
});
