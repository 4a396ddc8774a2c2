// Builders for the records the page receives from the core.

import { ok } from './harness.mjs';

export function userInfo(id, fields = {}) {
  return {
    id,
    username: `user${id}`,
    display_name: `User ${id}`,
    avatar: null,
    banner_color: null,
    about: '',
    custom_status: '',
    created: 1700000000000,
    premium: false,
    bot: false,
    banner: null,
    commands: [],
    badges: [],
    sign_pk: 'AAAA',
    dh_pk: 'AAAA',
    key_sig: 'AAAA',
    ...fields,
  };
}

export function channel(id, serverId, name, kind = 'text', position = 0) {
  return { id, server_id: serverId, name, kind, position };
}

export function member(user, status = 'online') {
  return { user, status };
}

export function serverInfo(id, fields = {}) {
  return {
    id,
    name: `Server ${id}`,
    icon: null,
    owner_id: 1,
    channels: [],
    members: [],
    voice: [],
    boosts: 0,
    verified: false,
    partnered: false,
    ...fields,
  };
}

export function dmInfo(id, members, fields = {}) {
  return {
    channel: { id, server_id: null, name: fields.name || '', kind: 'dm', position: 0 },
    members: members.map((u) => member(u)),
    voice: [],
    last_message_id: null,
    ...fields,
  };
}

export const ME = userInfo(1, { username: 'alice', display_name: 'Alice' });

export function authReply(fields = {}) {
  return {
    me: ME,
    status_pref: 'online',
    servers: [],
    dms: [],
    relationships: [],
    unread: [],
    ice_servers: [],
    limits: {
      tiers_enabled: true, free_file_max: 26214400, plus_file_max: 524288000, boosts_per_plus: 2,
      free_channels: 50, boosted_channels: 200, free_bots: 3, boosted_bots: 10,
    },
    plus_until: 0,
    boosts: [],
    bots: [],
    http_token: 'token',
    system: [],
    email: 'alice@example.com',
    ...fields,
  };
}

// A home server with a text and a voice channel, plus a DM with bob.
export function richReply(fields = {}) {
  const bob = userInfo(2, { username: 'bob', display_name: 'Bob' });
  const carol = userInfo(3, { username: 'carol', display_name: 'Carol' });
  return authReply({
    servers: [serverInfo(100, {
      name: 'Home',
      owner_id: 1,
      channels: [channel(101, 100, 'general', 'text', 0), channel(102, 100, 'Lounge', 'voice', 1), channel(103, 100, 'random', 'text', 2)],
      members: [member(ME), member(bob), member(carol, 'idle')],
    })],
    dms: [dmInfo(200, [ME, bob])],
    relationships: [{ user: bob, kind: 'friend', status: 'online' }],
    ...fields,
  });
}

export function messageView(id, channelId, senderId, text, fields = {}) {
  return {
    id, channel_id: channelId, sender_id: senderId, created: 1700000000000 + id, edited: null,
    reactions: [], ok: true, text, files: [], reply: null, embeds: [], command: null, error: null, ...fields,
  };
}

export function suspendedText(fields = {}) {
  const n = { appeal: '', appeal_response: '', appeal_status: '', reason: '', until: 9223372036854775807, ...fields };
  // keys in the order the core writes them; a 64-bit "until lifted" stays a literal
  const until = typeof n.until === 'number' && n.until > Number.MAX_SAFE_INTEGER ? '9223372036854775807' : JSON.stringify(n.until);
  return 'SUSPENDED:{' + [
    `"appeal":${JSON.stringify(n.appeal)}`,
    `"appeal_response":${JSON.stringify(n.appeal_response)}`,
    `"appeal_status":${JSON.stringify(n.appeal_status)}`,
    `"reason":${JSON.stringify(n.reason)}`,
    `"until":${until}`,
  ].join(',') + '}';
}

export const SAVED = { profile: 'default', saved: { url: 'ws://127.0.0.1:4000/ws', username: 'alice' }, last_url: 'ws://127.0.0.1:4000/ws' };
export const NOT_SAVED = { profile: 'default', saved: null, last_url: 'ws://127.0.0.1:4000/ws' };

// A page signed in by resuming the saved session with `reply`: the bridge's
// further `answers` and openPage's other options `opts`, and the front-end
// modules named in `modules` ({ global name: file under /js/ }) on window.
export async function signedIn(env, { reply = richReply(), answers = {}, modules = { St: 'state.js' }, opts = {} } = {}) {
  const b = await env.open({ answers: { get_session: ok(SAVED), resume: ok(reply), ...answers }, ...opts });
  await b.page.waitForSelector('.layout');
  await b.page.evaluate(async (mods) => {
    for (const [name, file] of Object.entries(mods)) window[name] = await import('/js/' + file);
  }, modules);
  return b;
}
