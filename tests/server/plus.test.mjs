// Plus and server boosts: Plus granted and taken by the operator, boosts
// put on and taken off servers, the limits a boost lifts for every member,
// and the control interface's Plus and report operations.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { startServer } from './server.mjs';
import { Account, aliceAndBob, community, fakeEnvelope, httpRequest, openDm } from './peer.mjs';

const FREE = 1000;
const PLUS = 5000;


describe('Plus and boosts', () => {
  let server;
  let alice;
  let bob;
  let a;
  let b;
  let lab;
  let dm;

  const upload = (who, channelId, size) => httpRequest(`${server.httpUrl}/api/files`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${who.httpToken}` },
    body: JSON.stringify({ channel_id: channelId, size, chunks: 1 }),
  });
  const control = async (op, body) => {
    const res = await httpRequest(`${server.httpUrl}/_test/${op}`, { method: 'POST', body: JSON.stringify(body) });
    assert.equal(res.status, 200, res.text);
    return JSON.parse(res.text);
  };

  before(async () => {
    server = await startServer({ limits: { free_file_max: FREE, plus_file_max: PLUS, boosts_per_plus: 2 } });
    ({ alice, bob, a, b } = await aliceAndBob(server.url));
    lab = await community(a, [b], 'Lab');
    dm = (await openDm(a, [b])).channel;
  });
  after(() => server.close());

  test('without Plus nobody boosts, and the free file size holds everywhere', async () => {
    assert.equal((await a.ask({ t: 'boost_server', server_id: lab.id })).message, 'Boosting a server needs Calvaren Plus');
    assert.equal(a.authOk.plus_until, 0);
    assert.deepEqual(a.authOk.boosts, []);
    for (const channel of [lab.channels[0].id, dm.id]) {
      assert.equal((await upload(bob, channel, FREE)).status, 200);
      assert.equal((await upload(bob, channel, FREE + 1)).status, 413);
    }
  });

  test('granted Plus reaches the user at the next sign-in and the others at once', async () => {
    const before = Date.now();
    const granted = await control('plus', { username: 'alice', days: 30 });
    assert.equal(granted.premium, true);
    assert.ok(granted.plus_until >= before + 30 * 86400000 && granted.plus_until <= Date.now() + 30 * 86400000);
    // Her connection is cut so that her client signs in again and reads it.
    await a.waitClosed();
    const seen = await b.waitFor((m) => m.t === 'user_updated' && m.user.id === alice.id);
    assert.equal(seen.user.premium, true);
    a = await alice.resume(server.url);
    assert.equal(a.authOk.plus_until, granted.plus_until);
    assert.equal(a.authOk.me.premium, true);
    // Plus lifts her own file size everywhere.
    assert.equal((await upload(alice, dm.id, PLUS)).status, 200);
    assert.equal((await upload(alice, dm.id, PLUS + 1)).status, 413);
  });

  test('boosts: every member hears of the count, a boosted server lifts the file size for all, the number is capped', async () => {
    a.send({ t: 'boost_server', server_id: lab.id });
    const mine = await a.waitFor('boosts_updated');
    assert.deepEqual(Object.keys(mine), ['t', 'boosts']);
    assert.equal(mine.boosts.length, 1);
    assert.deepEqual(Object.keys(mine.boosts[0]), ['id', 'server_id']);
    assert.equal(mine.boosts[0].server_id, lab.id);
    for (const peer of [a, b]) {
      const updated = await peer.waitFor((m) => m.t === 'server_updated' && m.server_id === lab.id);
      assert.equal(updated.boosts, 1);
    }
    // Bob has no Plus: the boosted server takes his larger file, their conversation does not.
    assert.equal((await upload(bob, lab.channels[0].id, PLUS)).status, 200);
    assert.equal((await upload(bob, dm.id, FREE + 1)).status, 413);
    assert.equal((await b.ask({ t: 'boost_server', server_id: lab.id })).message, 'Boosting a server needs Calvaren Plus');

    a.send({ t: 'boost_server', server_id: lab.id });
    const two = await a.waitFor((m) => m.t === 'boosts_updated' && m.boosts.length === 2);
    assert.equal((await b.waitFor((m) => m.t === 'server_updated' && m.boosts === 2)).boosts, 2);
    assert.equal((await a.ask({ t: 'boost_server', server_id: lab.id })).message, 'You have used all your boosts');

    // Removing: only one's own boosts, one at a time.
    assert.equal((await b.ask({ t: 'remove_boost', boost_id: two.boosts[0].id })).message, 'Unknown boost');
    a.send({ t: 'remove_boost', boost_id: two.boosts[0].id });
    const left = await a.waitFor('boosts_updated');
    assert.deepEqual(left.boosts, [two.boosts[1]]);
    assert.equal((await b.waitFor((m) => m.t === 'server_updated' && m.boosts === 1)).boosts, 1);
    assert.equal((await a.ask({ t: 'remove_boost', boost_id: two.boosts[0].id })).message, 'Unknown boost');
  });

  test('a deleted server keeps its boost in the list, pointing nowhere; taking Plus takes the boosts', async () => {
    a.send({ t: 'create_server', name: 'Short lived' });
    const gone = (await a.waitFor('server_added')).server;
    a.send({ t: 'boost_server', server_id: gone.id });
    await a.waitFor((m) => m.t === 'boosts_updated' && m.boosts.length === 2);
    a.send({ t: 'leave_server', server_id: gone.id });
    await a.waitFor('server_removed');
    const again = await alice.resume(server.url);
    assert.deepEqual(again.authOk.boosts.map((x) => x.server_id), [lab.id, null]);
    again.close();

    const taken = await control('plus', { username: 'alice', grant: false, cut: false });
    assert.deepEqual(taken, { plus_until: 0, premium: false });
    assert.deepEqual((await a.waitFor('boosts_updated')).boosts, []);
    assert.equal((await b.waitFor((m) => m.t === 'server_updated' && m.server_id === lab.id)).boosts, 0);
    assert.equal((await b.waitFor((m) => m.t === 'user_updated' && m.user.id === alice.id)).user.premium, false);
    assert.equal((await upload(bob, lab.channels[0].id, FREE + 1)).status, 413);
    assert.equal((await control('plus', { username: 'alice', until: Date.now() - 1, cut: false })).premium, false);
  });

  test('a report keeps its target and the revealed keys; a malformed one is refused', async () => {
    a.send({ t: 'send_message', channel_id: dm.id, envelope: fakeEnvelope(alice.id, [alice.id, bob.id]) });
    const stored = (await b.waitFor('message')).message;
    const key = Buffer.alloc(32, 7).toString('base64');
    const filed = await b.ask({
      t: 'report', target: { message_id: stored.id, kind: 'message', channel_id: dm.id }, category: 'spam',
      details: 'unwanted', evidence: [{ message_id: stored.id, key }],
    }, 'report_filed');
    assert.deepEqual(await control('reports', {}), [{
      id: filed.id, reporter: 'bob', target: { kind: 'message', channel_id: dm.id, message_id: stored.id },
      category: 'spam', details: 'unwanted', evidence: [{ message_id: stored.id, key }],
    }]);
    const refusals = [
      [{ target: { kind: 'channel', channel_id: 1 }, category: 'spam' }, 'Bad request: invalid field `target`'],
      [{ target: { kind: 'user' }, category: 'spam' }, 'Bad request: missing field `user_id`'],
      [{ target: { kind: 'user', user_id: alice.id }, category: 'spam', evidence: [{ message_id: 1 }] }, 'Bad request: missing field `key`'],
      [{ target: { kind: 'user', user_id: alice.id } }, 'Bad request: missing field `category`'],
    ];
    for (const [m, text] of refusals) assert.equal((await b.ask({ t: 'report', ...m })).message, text, JSON.stringify(m));
  });
});

test('with tiers off every server has the boosted perks and nothing is boosted', async () => {
  const server = await startServer({ limits: { tiers_enabled: false, free_file_max: FREE, plus_file_max: PLUS } });
  try {
    const carol = new Account('carol');
    const c = await carol.signup(server.url);
    c.send({ t: 'create_server', name: 'Open' });
    const s = (await c.waitFor('server_added')).server;
    const big = await httpRequest(`${server.httpUrl}/api/files`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${carol.httpToken}` },
      body: JSON.stringify({ channel_id: s.channels[0].id, size: PLUS, chunks: 1 }),
    });
    assert.equal(big.status, 200);
    server.setPlus('carol', { cut: false });
    assert.equal((await c.ask({ t: 'boost_server', server_id: s.id })).message, 'Every server here already has the boosted perks');
  } finally {
    await server.close();
  }
});
