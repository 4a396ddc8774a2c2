// Typing and presence of users the page holds no record of: in the channel
// open now, anyone typing shows (named where the page has the record, else
// counted), within a bound of typing users per channel; a presence told of
// a user not held is kept, within its own bound, for when the page comes to
// hold that user, and a status its record brings holds over it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser } from './harness.mjs';
import { richReply, userInfo, serverInfo, channel, member, ME, signedIn } from './fixtures.mjs';

const env = useBrowser(before, after);
const modules = { St: 'state.js', Us: 'users.js', Ty: 'typing.js', Pr: 'presence.js' };
const st = (b, fn, arg) => b.page.evaluate(fn, arg);

// Home (server 100) is a big community: three members listed of 5,000.
function bigHome() {
  const bob = userInfo(2, { username: 'bob', display_name: 'Bob' });
  const carol = userInfo(3, { username: 'carol', display_name: 'Carol' });
  return richReply({
    servers: [serverInfo(100, {
      name: 'Home',
      channels: [channel(101, 100, 'general', 'text', 0), channel(103, 100, 'random', 'text', 1)],
      members: [member(ME), member(bob), member(carol, 'idle')],
      members_count: 5000,
    })],
  });
}

const line = (b) => st(b, () => {
  const el = document.querySelector('.typing');
  return [el.textContent, [...el.querySelectorAll('b')].map((x) => x.textContent).join('|')];
});

test('in the open channel, members the page holds no record of show as typing, counted; elsewhere they are not kept', async () => {
  const b = await signedIn(env, { reply: bigHome(), modules });
  const p = b.page;
  await st(b, () => St.App.go({ view: 'server', serverId: 100, channelId: 101 }));
  // (4001 and 4002 are members far down the community's list: not held)
  assert.deepEqual(await st(b, () => [St.S.users.has(4001), St.S.users.has(4002)]), [false, false]);
  const cases = [
    [[4001], ['Someone is typing…', 'Someone']],
    [[4001, 4002], ['2 people are typing…', '2 people']],
    [[2, 4001], ['Bob and 1 other are typing…', 'Bob|1 other']],
    [[4001, 2, 4002], ['Bob and 2 others are typing…', 'Bob|2 others']],
    [[2, 3, 4001], ['Bob, Carol and 1 other are typing…', 'Bob|Carol|1 other']],
    [[2, 4001, 3, 4002], ['Several people are typing…', 'Several people']],
    [[1, 2], ['Bob is typing…', 'Bob']],
  ];
  for (const [ids, want] of cases) {
    await st(b, () => St.S.typing.clear());
    for (const id of ids) await b.srv({ t: 'typing', channel_id: 101, user_id: id });
    assert.deepEqual(await line(b), want, `typing: ${ids.join(', ')}`);
  }
  // in a channel of the page's that is not open, only those it holds
  await b.srv({ t: 'typing', channel_id: 103, user_id: 4003 });
  await b.srv({ t: 'typing', channel_id: 103, user_id: 3 });
  assert.deepEqual(await st(b, () => [...St.S.typing.get(103).keys()]), [3]);
  // the channel opened elsewhere: those without a record typing in the one
  // left are no longer kept, those held are
  await st(b, () => { St.S.typing.clear(); });
  for (const id of [4001, 2]) await b.srv({ t: 'typing', channel_id: 101, user_id: id });
  await st(b, () => St.App.go({ view: 'server', serverId: 100, channelId: 103 }));
  assert.deepEqual(await st(b, () => [...St.S.typing.get(101).keys()]), [2]);

  // a flood of typing from 10,000 ids in the open channel keeps its bound,
  // and the line counts them
  await b.burst('srv', Array.from({ length: 10000 }, (_, i) => ({ t: 'typing', channel_id: 103, user_id: 50000 + i })));
  assert.deepEqual(await st(b, () => [St.S.typing.get(103).size, [...St.S.typing.get(103).keys()].at(-1)]),
    [await st(b, () => Ty.TYPING_PER_CHANNEL), 59999]);
  assert.deepEqual(await line(b), ['Several people are typing…', 'Several people']);
  await p.clock.runFor(8000);
  assert.deepEqual(await st(b, () => St.S.typing.size), 0);
  assert.deepEqual(await line(b), ['', '']);
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('a presence told before the page holds its user is what the user shows once held, within a bound; a record\'s own status holds over it', async () => {
  const b = await signedIn(env, { reply: bigHome(), modules });
  const statusOf = (id) => st(b, (i) => St.statusOf(i), id);
  const history = (users) => b.srv({ t: 'history', channel_id: 101, messages: [], users, has_more: false });

  // told while not held: nothing in S.status yet; held by a history page
  // (whose records carry no status): the status told
  await b.srv({ t: 'presence', user_id: 4001, status: 'dnd' });
  assert.equal(await st(b, () => St.S.status.has(4001)), false);
  await history([userInfo(4001)]);
  assert.equal(await statusOf(4001), 'dnd');
  // a profile change brings a record too
  await b.srv({ t: 'presence', user_id: 4004, status: 'idle' });
  await b.srv({ t: 'user_updated', user: userInfo(4004, { display_name: 'Dee' }) });
  assert.equal(await statusOf(4004), 'idle');

  // a record with a status of its own (a join) is newer than what was told
  await b.srv({ t: 'presence', user_id: 4002, status: 'dnd' });
  await b.srv({ t: 'member_joined', server_id: 100, member: member(userInfo(4002), 'online') });
  assert.equal(await statusOf(4002), 'online');

  // a user whose record the cache let go of shows its last status when held again
  await history([userInfo(5000)]);
  await b.srv({ t: 'presence', user_id: 5000, status: 'idle' });
  await history(Array.from({ length: 1000 }, (_, i) => userInfo(6000 + i)));
  await st(b, () => Us.sweepUsers());
  assert.deepEqual(await st(b, () => [St.S.users.has(5000), St.S.status.has(5000)]), [false, false]);
  await history([userInfo(5000)]);
  assert.equal(await statusOf(5000), 'idle');

  // presence of 20,000 ids never held: the most recent PRESENCE_KEPT are
  // kept, the oldest told went first
  const kept = await st(b, () => Pr.PRESENCE_KEPT);
  await b.burst('srv', Array.from({ length: 20000 }, (_, i) => ({ t: 'presence', user_id: 100000 + i, status: 'dnd' })));
  assert.equal(await st(b, () => Pr.presenceKept()), kept);
  await history([userInfo(100000), userInfo(119999)]);
  assert.deepEqual([await statusOf(100000), await statusOf(119999)], ['offline', 'dnd']);
  assert.deepEqual(b.errors, []);
  await b.close();
});
