// The user records the page keeps (users.js): those of the users it shows
// or lists, and the 1,000 others seen most recently; the rest dropped. A
// record's avatar and banner are held outside the page's heap, once for
// each distinct picture, let go of when no kept record shows it; one over
// the page's bound is not kept, and the page shows a letter.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser } from './harness.mjs';
import { signedIn, richReply, userInfo, member, messageView, serverInfo } from './fixtures.mjs';
import { encodePng, pngChunk } from './png.mjs';

const env = useBrowser(before, after);

const png = (colour, padding = 0) => {
  const p = encodePng(8, 8, () => colour);
  // (an ancillary chunk makes it as long as a case needs)
  return padding ? Buffer.concat([p.subarray(0, 33), pngChunk('tEXt', Buffer.alloc(padding, 97)), p.subarray(33)]) : p;
};
const dataUrl = (bytes) => 'data:image/png;base64,' + bytes.toString('base64');
const RED = dataUrl(png([200, 40, 40]));
const BLUE = dataUrl(png([40, 40, 200]));

const modules = { St: 'state.js', Us: 'users.js', Pc: 'pictures.js', Ut: 'util.js' };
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
  // a dropped user is an unknown user, its presence gone; one kept keeps its own
  assert.deepEqual(await p.evaluate(() => [St.nameOf(1020), St.S.status.has(1020), St.nameOf(2299), St.S.status.get(2299)]),
    ['Unknown user', false, 'User 2299', 'online']);
  // the listed stay however long ago they were seen: the members and the
  // friend from the sign-in, the message's author, the member who joined
  assert.deepEqual(await p.evaluate(() => [1, 2, 3, 1005, 1010].map(St.nameOf)), ['Alice', 'Bob', 'Carol', 'User 1005', 'User 1010']);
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

// Two data URLs of one length whose checksums (FNV-1a, as users.js keeps
// them) are the same: found by trying, as anyone could.
function colliding() {
  const fnv = (s) => { let x = 0x811c9dc5; for (let i = 0; i < s.length; i++) x = Math.imul(x ^ s.charCodeAt(i), 0x01000193); return x >>> 0; };
  const base = png([10, 200, 10]);
  const seen = new Map();
  for (let i = 0; ; i++) {
    const bytes = Buffer.concat([base, Buffer.from(String(i).padStart(9, '0'))]);
    const url = dataUrl(bytes);
    const sum = fnv(url);
    if (seen.has(sum)) return [seen.get(sum), url];
    seen.set(sum, url);
  }
}

test('a picture made to share another\'s checksum does not take its place: each record shows its own', async () => {
  const [first, second] = colliding();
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
