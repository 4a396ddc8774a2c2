// The made-up members of a crowd (crowd.mjs) have no connections of their
// own; the status the crowd gives each is the one every record of the world
// tells, so a conversation opened with one of them, or a friendship, shows
// the status its last presence event announced.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { startServer } from './server.mjs';
import { Account } from './peer.mjs';

let server;
let ada;

before(async () => {
  server = await startServer();
  ada = await new Account('ada').signup(server.url);
});
after(() => { ada?.close(); return server.close(); });

const control = async (op, body) => {
  const res = await fetch(`${server.httpUrl}/_test/${op}`, { method: 'POST', body: JSON.stringify(body) });
  const text = await res.text();
  assert.ok(res.ok, `${op}: ${text}`);
  return JSON.parse(text);
};

const statusIn = (dm, uid) => dm.members.find((m) => m.user.id === uid).status;

test('records of made-up members tell the status their presence events announced', async () => {
  // the first three made-up members: online, online, offline
  await control('crowd', { username: 'ada', members: 3 });
  const { server: community } = await ada.waitFor('server_added');
  const crowd = community.members.filter((m) => m.user.id !== ada.account.id);
  assert.deepEqual(crowd.map((m) => m.status), ['online', 'online', 'offline']);

  const open = async (uid) => {
    ada.send({ t: 'open_dm', user_ids: [uid] });
    return (await ada.waitFor('dm_added')).dm;
  };
  for (const m of crowd) assert.equal(statusIn(await open(m.user.id), m.user.id), m.status, m.user.username);

  // presence changes (online, idle, dnd, online, offline by turns): the
  // conversation, opened again, tells the last one announced of each
  const { job } = await control('crowd-changes', { username: 'ada', server_id: community.id, perSecond: 1000, seconds: 0.005 });
  const last = new Map();
  for (let i = 0; i < 5; i++) {
    const ev = await ada.waitFor('presence');
    last.set(ev.user_id, ev.status);
  }
  assert.equal((await control('crowd-job', { job })).sent, 5);
  for (const [uid, status] of last) assert.equal(statusIn(await open(uid), uid), status, `member ${uid}`);
});

test('crowd-sign-in: right after the next sign-in reply, which lists them as they were, each member of the crowd not offline is told offline once, however many communities share it', async () => {
  const bea = await new Account('bea').signup(server.url);
  const first = await control('crowd', { username: 'bea', members: 6, quiet: true });
  await control('crowd', { username: 'bea', same: first.server_id, quiet: true });
  await control('crowd-sign-in', { username: 'bea', status: 'offline' });
  assert.equal(await control('crowd-sign-in-job', {}), null);
  bea.close();
  const again = await bea.account.resume(server.url);
  try {
    const crowds = again.authOk.servers.filter((s) => s.members.length === 7);
    assert.equal(crowds.length, 2);
    const listed = crowds[0].members.filter((m) => m.user.id !== again.account.id);
    assert.deepEqual(crowds[1].members, crowds[0].members, 'the same members');
    assert.deepEqual(listed.map((m) => m.status), ['online', 'online', 'offline', 'online', 'online', 'offline']);
    const told = [];
    for (let i = 0; i < 4; i++) told.push(await again.waitFor('presence'));
    assert.deepEqual(told.map((e) => [e.user_id, e.status]),
      listed.filter((m) => m.status === 'online').map((m) => [m.user.id, 'offline']));
    assert.deepEqual(await control('crowd-sign-in-job', {}), { count: 4, sent: 4, done: true, error: null });
    // (the world keeps what was told: the next sign-in lists them offline)
    const third = await again.account.resume(server.url);
    assert.ok(third.authOk.servers.every((s) => s.members.every((m) => m.user.id === third.account.id || m.status === 'offline')));
    third.close();
  } finally {
    again.close();
  }
});
