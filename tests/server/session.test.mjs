// A live session: a community, two users exchanging an opaque envelope,
// history, edits, reactions, read marks, typing, signals, presence,
// friends, conversations and a replaced key.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { startServer } from './server.mjs';
import { Account, Identity, aliceAndBob, fakeEnvelope } from './peer.mjs';

const STORED_MESSAGE_KEYS = ['id', 'channel_id', 'sender_id', 'created', 'edited', 'envelope', 'reactions'];
const ENVELOPE_KEYS = ['v', 'sender', 'eph_pk', 'nonce', 'ct', 'keys', 'sig'];
const SERVER_INFO_KEYS = ['id', 'name', 'icon', 'owner_id', 'channels', 'members', 'voice', 'boosts', 'verified', 'partnered'];

describe('a community with two members', () => {
  let server;
  let alice;
  let bob;
  let a;
  let b;
  let community;
  let text;

  before(async () => {
    server = await startServer({ historyPageSize: 2 });
    ({ alice, bob, a, b } = await aliceAndBob(server.url));
  });
  after(() => server.close());

  test('create, invite and join', async () => {
    a.send({ t: 'create_server', name: ' Lab ' });
    const added = await a.waitFor('server_added');
    community = added.server;
    assert.deepEqual(Object.keys(community), SERVER_INFO_KEYS);
    assert.equal(community.name, 'Lab');
    assert.equal(community.owner_id, alice.id);
    assert.deepEqual(community.channels.map((c) => [c.name, c.kind, c.server_id]),
      [['general', 'text', community.id], ['Lounge', 'voice', community.id]]);
    assert.deepEqual(Object.keys(community.channels[0]), ['id', 'server_id', 'name', 'kind', 'position']);
    text = community.channels[0];

    const invite = await a.request({ t: 'create_invite', server_id: community.id });
    assert.deepEqual(Object.keys(invite), ['t', 'server_id', 'code', 'url']);
    assert.equal(invite.url, `${server.httpUrl}/invite/${invite.code}`);

    b.send({ t: 'join_server', code: invite.url });
    const joined = await b.waitFor('server_added');
    assert.deepEqual(joined.server.members.map((m) => [m.user.username, m.status]), [['alice', 'online'], ['bob', 'online']]);
    const seen = await a.waitFor('member_joined');
    assert.equal(seen.raw.startsWith(`{"t":"member_joined","server_id":${community.id},"member":{"user":{"id":${bob.id},`), true);
    assert.equal((await b.request({ t: 'join_server', code: invite.code })).message, 'You are already a member of this server');
    assert.equal((await b.request({ t: 'join_server', code: 'nope' })).message, 'This invite is invalid or has expired');
  });

  test('an opaque envelope reaches both members unchanged and is stored', async () => {
    const envelope = fakeEnvelope(alice.id, [alice.id, bob.id]);
    a.send({ t: 'send_message', channel_id: text.id, envelope });
    const echo = await a.waitFor('message');
    const got = await b.waitFor('message');
    assert.equal(echo.raw, got.raw);
    assert.deepEqual(Object.keys(got.message), STORED_MESSAGE_KEYS);
    assert.deepEqual(Object.keys(got.message.envelope), ENVELOPE_KEYS);
    assert.deepEqual(got.message.envelope, envelope);
    assert.equal(got.message.sender_id, alice.id);
    assert.equal(got.message.edited, null);
    assert.deepEqual(got.message.reactions, []);
    assert.deepEqual(server.storedMessages(text.id), [got.message]);

    // the envelope is stored in declaration order whatever order it came in
    const reordered = Object.fromEntries(Object.entries(fakeEnvelope(bob.id, [alice.id])).reverse());
    b.send({ t: 'send_message', channel_id: text.id, envelope: reordered, attachments: [] });
    const second = await a.waitFor('message');
    assert.deepEqual(Object.keys(second.message.envelope), ENVELOPE_KEYS);
    await b.waitFor('message');

    const spoof = await b.request({ t: 'send_message', channel_id: text.id, envelope: fakeEnvelope(alice.id, [bob.id]) });
    assert.equal(spoof.message, 'Envelope sender does not match your account');
    const voice = await b.request({ t: 'send_message', channel_id: community.channels[1].id, envelope: fakeEnvelope(bob.id, []) });
    assert.equal(voice.message, 'This is a voice channel');
    const broken = await b.request({ t: 'send_message', channel_id: text.id, envelope: { v: 1 } });
    assert.equal(broken.message, 'Bad request: missing field `sender`');
  });

  test('history pages, edits, reactions, deletion', async () => {
    a.send({ t: 'send_message', channel_id: text.id, envelope: fakeEnvelope(alice.id, [alice.id, bob.id]) });
    const third = (await b.waitFor('message')).message;
    await a.waitFor('message');
    const all = server.storedMessages(text.id);
    assert.equal(all.length, 3);

    const page = await b.request({ t: 'fetch_history', channel_id: text.id, before: null });
    assert.deepEqual(Object.keys(page), ['t', 'channel_id', 'messages', 'users', 'has_more']);
    assert.deepEqual(page.messages.map((m) => m.id), [all[1].id, all[2].id]);
    assert.equal(page.has_more, true);
    assert.deepEqual(page.users.map((u) => u.username).sort(), ['alice', 'bob']);
    const older = await b.request({ t: 'fetch_history', channel_id: text.id, before: all[1].id });
    assert.deepEqual([older.messages.map((m) => m.id), older.has_more], [[all[0].id], false]);

    const replacement = fakeEnvelope(alice.id, [alice.id, bob.id]);
    a.send({ t: 'edit_message', message_id: third.id, envelope: replacement });
    const edited = (await b.waitFor('message_updated')).message;
    assert.deepEqual(edited.envelope, replacement);
    assert.ok(edited.edited >= third.created);
    await a.waitFor('message_updated');
    assert.equal((await b.request({ t: 'edit_message', message_id: third.id, envelope: fakeEnvelope(bob.id, []) })).message,
      'You can only edit your own messages');

    b.send({ t: 'react', message_id: third.id, emoji: '👍', add: true });
    const r = await a.waitFor('reaction_update');
    assert.equal(r.raw, `{"t":"reaction_update","channel_id":${text.id},"message_id":${third.id},"emoji":"👍","user_id":${bob.id},"add":true}`);
    await b.waitFor('reaction_update');
    assert.deepEqual(server.storedMessages(text.id).at(-1).reactions, [{ emoji: '👍', users: [bob.id] }]);

    a.send({ t: 'delete_message', message_id: third.id });
    assert.equal((await b.waitFor('message_deleted')).message_id, third.id);
    assert.equal((await b.request({ t: 'delete_message', message_id: all[0].id })).message, 'You cannot delete this message');
    a.send({ t: 'delete_message', message_id: all[1].id }); // the owner may delete any message
    const gone = await b.waitFor('message_deleted');
    assert.deepEqual([gone.channel_id, gone.message_id], [text.id, all[1].id]);
    await a.waitFor('message_deleted');
    await a.waitFor('message_deleted');
    assert.deepEqual(server.storedMessages(text.id).map((m) => m.id), [all[0].id]);
  });

  test('read marks, typing to the others only, and signals to one user', async () => {
    b.send({ t: 'ack', channel_id: text.id, message_id: 5 });
    b.send({ t: 'typing', channel_id: text.id });
    const typing = await a.waitFor('typing');
    assert.deepEqual([typing.channel_id, typing.user_id], [text.id, bob.id]);
    assert.equal(await b.silentFor(100, (m) => m.t === 'typing'), true);
    assert.deepEqual(server.readMarks('bob'), { [text.id]: 5 });

    const env = fakeEnvelope(alice.id, [bob.id]);
    a.send({ t: 'signal', to: bob.id, envelope: env });
    const sig = await b.waitFor('signal');
    assert.deepEqual([sig.from, sig.envelope], [alice.id, env]);
    assert.equal(await a.silentFor(100, (m) => m.t === 'signal'), true);
  });

  test('friends, a direct conversation, presence and profile updates', async () => {
    a.send({ t: 'friend_request', username: '@Bob' });
    const out = await a.waitFor('relationship_update');
    const inc = await b.waitFor('relationship_update');
    assert.deepEqual([out.user.username, out.kind, out.status], ['bob', 'outgoing', 'online']);
    assert.deepEqual([inc.user.username, inc.kind], ['alice', 'incoming']);
    b.send({ t: 'accept_friend', user_id: alice.id });
    assert.equal((await a.waitFor('relationship_update')).kind, 'friend');
    assert.equal((await b.waitFor('relationship_update')).kind, 'friend');

    a.send({ t: 'open_dm', user_ids: [bob.id] });
    const dmA = (await a.waitFor('dm_added')).dm;
    const dmB = (await b.waitFor('dm_added')).dm;
    assert.deepEqual(Object.keys(dmA), ['channel', 'members', 'voice', 'last_message_id']);
    assert.equal(dmA.channel.server_id, null);
    assert.equal(dmA.channel.kind, 'dm');
    assert.equal(dmB.channel.id, dmA.channel.id);
    b.send({ t: 'send_message', channel_id: dmA.channel.id, envelope: fakeEnvelope(bob.id, [alice.id, bob.id]) });
    assert.equal((await a.waitFor('message')).message.channel_id, dmA.channel.id);
    await b.waitFor('message');

    b.send({ t: 'set_status', status: 'dnd' });
    assert.equal((await b.waitFor('self_status')).status, 'dnd');
    assert.deepEqual(await a.waitFor('presence'), { t: 'presence', user_id: bob.id, status: 'dnd' });

    b.send({ t: 'update_profile', display_name: 'Bobby', about: 'hi', custom_status: '' });
    const upd = await a.waitFor('user_updated');
    assert.deepEqual([upd.user.display_name, upd.user.avatar, upd.user.about], ['Bobby', null, 'hi']);
    await b.waitFor('user_updated');
  });

  test('a group conversation and a call roster', async () => {
    const carol = new Account('carol');
    const c = await carol.signup(server.url);
    c.send({ t: 'open_dm', user_ids: [alice.id, bob.id] });
    const group = (await a.waitFor('dm_added')).dm;
    await b.waitFor('dm_added');
    assert.deepEqual(group.members.map((m) => m.user.username), ['carol', 'alice', 'bob']);
    assert.equal((await c.waitFor('dm_added')).dm.channel.id, group.channel.id);

    c.send({ t: 'join_voice', channel_id: group.channel.id });
    const joined = await c.waitFor('voice_joined');
    assert.equal(joined.raw, `{"t":"voice_joined","channel_id":${group.channel.id},"peers":[],"sfu":false,"ice_servers":[]}`);
    const roster = await b.waitFor('voice_state');
    assert.equal(roster.raw, `{"t":"voice_state","server_id":null,"state":{"channel_id":${group.channel.id},"participants":[`
      + `{"user_id":${carol.id},"muted":false,"deafened":false,"video":false,"screen":false,"live":false}]}}`);
    c.send({ t: 'update_voice', muted: true, deafened: false, video: true, screen: false });
    const changed = await a.waitFor((m) => m.t === 'voice_state' && m.state.participants[0]?.video);
    assert.equal(changed.state.participants[0].muted, true);
    c.close();
    const left = await b.waitFor((m) => m.t === 'voice_state' && m.state.participants.length === 0);
    assert.equal(left.state.channel_id, group.channel.id, 'a user who goes away leaves the call');
  });

  test('a replaced key is announced with user_updated and, when asked, member_joined', async () => {
    const fresh = new Identity();
    server.replaceKeys('bob', { sign_pk: fresh.signPk, dh_pk: fresh.dhPk, key_sig: fresh.keySig() }, { memberJoined: true });
    const upd = await a.waitFor('user_updated');
    assert.deepEqual([upd.user.sign_pk, upd.user.dh_pk], [fresh.signPk, fresh.dhPk]);
    const joined = await a.waitFor('member_joined');
    assert.deepEqual([joined.server_id, joined.member.user.sign_pk], [community.id, fresh.signPk]);
    assert.equal((await b.waitFor('user_updated')).user.sign_pk, fresh.signPk);
    assert.equal(server.userRecord('bob').key_sig, fresh.keySig());
    bob.identity = fresh; // from now on bob signs in with the new key
  });

  test('System notices arrive live and in the next auth_ok', async () => {
    const notice = server.systemMessage('alice', '**Welcome**', 'welcome');
    const live = await a.waitFor('system_message');
    assert.equal(live.raw, `{"t":"system_message","message":{"id":${notice.id},"ts":${notice.ts},"body":"**Welcome**","everyone":false,"kind":"welcome"}}`);
    const later = await alice.resume(server.url);
    assert.deepEqual(later.authOk.system, [live.message]);
    later.close();
  });

  test('auth_ok on a later sign-in carries servers, conversations, friends and unread counts', async () => {
    a.send({ t: 'send_message', channel_id: text.id, envelope: fakeEnvelope(alice.id, [alice.id, bob.id]) });
    await b.waitFor('message');
    b.close();
    const gone = await a.waitFor((m) => m.t === 'presence' && m.user_id === bob.id);
    assert.equal(gone.status, 'offline');
    const again = await bob.login(server.url);
    const ok = again.authOk;
    assert.deepEqual(ok.servers.map((s) => s.id), [community.id]);
    assert.equal(ok.dms.length, 2, 'the direct and the group conversation');
    assert.deepEqual(ok.relationships.map((r) => [r.user.username, r.kind, r.status]), [['alice', 'friend', 'online']]);
    assert.ok(ok.unread.some((u) => u.channel_id === text.id && u.count >= 1));
    assert.equal(ok.status_pref, 'dnd');
    assert.equal((await a.waitFor((m) => m.t === 'presence' && m.user_id === bob.id)).status, 'dnd');
    b = again;
  });

  test('leaving, kicking and deleting channels reach every member', async () => {
    a.send({ t: 'create_channel', server_id: community.id, name: 'news', kind: 'text' });
    const created = (await b.waitFor('channel_created')).channel;
    assert.deepEqual([created.name, created.kind, created.position], ['news', 'text', 2]);
    await a.waitFor('channel_created');
    assert.equal((await b.request({ t: 'create_channel', server_id: community.id, name: 'x', kind: 'text' })).message,
      'Only the owner can create channels');
    a.send({ t: 'delete_channel', channel_id: created.id });
    assert.deepEqual(await b.waitFor('channel_deleted'), { t: 'channel_deleted', server_id: community.id, channel_id: created.id });
    await a.waitFor('channel_deleted');

    const lounge = community.channels[1];
    b.send({ t: 'join_voice', channel_id: lounge.id });
    await a.waitFor((m) => m.t === 'voice_state' && m.state.channel_id === lounge.id && m.state.participants.length === 1);
    a.send({ t: 'kick_member', server_id: community.id, user_id: bob.id });
    assert.equal((await b.waitFor('voice_left')).channel_id, lounge.id, 'a removed member leaves the server call');
    assert.equal((await b.waitFor('server_removed')).server_id, community.id);
    const emptied = await a.waitFor((m) => m.t === 'voice_state' && m.state.channel_id === lounge.id);
    assert.deepEqual([emptied.server_id, emptied.state.participants], [community.id, []]);
    assert.deepEqual(await a.waitFor('member_left'), { t: 'member_left', server_id: community.id, user_id: bob.id });
    b.send({ t: 'fetch_history', channel_id: text.id, before: null });
    assert.equal((await b.waitFor('error')).message, 'You cannot read this channel');
  });
});
