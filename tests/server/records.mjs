// Writers of the records and server messages this server sends. Every
// object is built with its keys in the protocol's declaration order, and
// each message starts with its tag "t"; JSON.stringify keeps that order.

export const PROTOCOL_VERSION = 3;
export const CHUNK_PLAIN_BYTES = 8 * 1024 * 1024;
export const CHUNK_SEAL_OVERHEAD = 16;

// The largest signed 64-bit value: a suspension without an end date.
export const FOREVER = 9223372036854775807n;

// JSON text of a message. Numbers are JavaScript numbers (identifiers stay
// below 2^53); a BigInt, used only for times such as FOREVER, is written as
// its exact decimal digits.
export function jsonText(value) {
  const marks = [];
  const text = JSON.stringify(value, (key, v) => {
    if (typeof v !== 'bigint') return v;
    marks.push(v.toString());
    return `\u0000bigint${marks.length - 1}\u0000`;
  });
  return marks.length === 0 ? text : text.replace(/"\\u0000bigint(\d+)\\u0000"/g, (_, i) => marks[Number(i)]);
}

export const DEFAULT_LIMITS = Object.freeze({
  tiers_enabled: true,
  free_file_max: 2147483648,
  plus_file_max: 10737418240,
  boosts_per_plus: 2,
  free_channels: 50,
  boosted_channels: 250,
  free_bots: 5,
  boosted_bots: 25,
});

export function limitsRecord(l) {
  return {
    tiers_enabled: l.tiers_enabled,
    free_file_max: l.free_file_max,
    plus_file_max: l.plus_file_max,
    boosts_per_plus: l.boosts_per_plus,
    free_channels: l.free_channels,
    boosted_channels: l.boosted_channels,
    free_bots: l.free_bots,
    boosted_bots: l.boosted_bots,
  };
}

export function userInfo(u) {
  return {
    id: u.id,
    username: u.username,
    display_name: u.display_name,
    avatar: u.avatar,
    banner_color: u.banner_color,
    about: u.about,
    custom_status: u.custom_status,
    created: u.created,
    sign_pk: u.sign_pk,
    dh_pk: u.dh_pk,
    key_sig: u.key_sig,
    premium: u.premium,
    bot: u.bot,
    banner: u.banner,
    commands: u.commands,
    badges: u.badges,
  };
}

export function channelInfo(c) {
  return { id: c.id, server_id: c.server_id, name: c.name, kind: c.kind, position: c.position };
}

export function voiceParticipant(p) {
  return {
    user_id: p.user_id,
    muted: p.muted,
    deafened: p.deafened,
    video: p.video,
    screen: p.screen,
    live: p.live,
  };
}

export function voiceChannelState(channelId, participants) {
  return { channel_id: channelId, participants: participants.map(voiceParticipant) };
}

export function envelopeRecord(e) {
  return {
    v: e.v,
    sender: e.sender,
    eph_pk: e.eph_pk,
    nonce: e.nonce,
    ct: e.ct,
    keys: e.keys.map((k) => ({ recipient: k.recipient, nonce: k.nonce, key: k.key })),
    sig: e.sig,
  };
}

export function storedMessage(m) {
  return {
    id: m.id,
    channel_id: m.channel_id,
    sender_id: m.sender_id,
    created: m.created,
    edited: m.edited,
    envelope: envelopeRecord(m.envelope),
    reactions: m.reactions.map((r) => ({ emoji: r.emoji, users: [...r.users] })),
  };
}

// A bot as its owner sees it.
export function botInfo(u) {
  return { user: userInfo(u), public: u.public, has_keys: u.has_keys };
}

export function boostRecord(b) {
  return { id: b.id, server_id: b.server_id };
}

export function systemMessage(s) {
  return { id: s.id, ts: s.ts, body: s.body, everyone: s.everyone, kind: s.kind };
}

// Server messages, one writer per kind used here.
export const msg = {
  challenge: (nonce, server_name, protocol, signup) => ({
    t: 'challenge',
    nonce,
    server_name,
    protocol,
    signup: { turnstile_site_key: signup.turnstile_site_key, email: signup.email },
  }),
  loginParams: (salt, kdf) => ({
    t: 'login_params',
    salt,
    kdf: { m_cost: kdf.m_cost, t_cost: kdf.t_cost, p_cost: kdf.p_cost },
  }),
  keyBackup: (b) => ({ t: 'key_backup', backup: { nonce: b.nonce, ct: b.ct } }),
  emailCodeSent: (email) => ({ t: 'email_code_sent', email }),
  emailUpdated: (email) => ({ t: 'email_updated', email }),
  error: (message, code = 0) => ({ t: 'error', message, code }),
  suspended: (s) => ({
    t: 'suspended',
    until: s.until,
    reason: s.reason,
    appeal: s.appeal,
    appeal_status: s.appeal_status,
    appeal_response: s.appeal_response,
  }),
  appealFiled: () => ({ t: 'appeal_filed' }),
  reportFiled: (id) => ({ t: 'report_filed', id }),
  boostsUpdated: (boosts) => ({ t: 'boosts_updated', boosts }),
  botCreated: (bot, token) => ({ t: 'bot_created', bot, token }),
  botToken: (bot_id, token) => ({ t: 'bot_token', bot_id, token }),
  botUpdated: (bot) => ({ t: 'bot_updated', bot }),
  botDeleted: (bot_id) => ({ t: 'bot_deleted', bot_id }),
  userUpdated: (user) => ({ t: 'user_updated', user }),
  presence: (user_id, status) => ({ t: 'presence', user_id, status }),
  selfStatus: (status) => ({ t: 'self_status', status }),
  relationshipUpdate: (user, kind, status) => ({ t: 'relationship_update', user, kind, status }),
  dmAdded: (dm) => ({ t: 'dm_added', dm }),
  serverAdded: (server) => ({ t: 'server_added', server }),
  serverUpdated: (s) => ({
    t: 'server_updated',
    server_id: s.id,
    name: s.name,
    icon: s.icon,
    boosts: s.boosts,
    verified: s.verified,
    partnered: s.partnered,
  }),
  serverRemoved: (server_id) => ({ t: 'server_removed', server_id }),
  invite: (server_id, code, url) => ({ t: 'invite', server_id, code, url }),
  memberJoined: (server_id, member) => ({ t: 'member_joined', server_id, member }),
  memberLeft: (server_id, user_id) => ({ t: 'member_left', server_id, user_id }),
  channelCreated: (channel) => ({ t: 'channel_created', channel }),
  channelDeleted: (server_id, channel_id) => ({ t: 'channel_deleted', server_id, channel_id }),
  message: (message) => ({ t: 'message', message }),
  messageUpdated: (message) => ({ t: 'message_updated', message }),
  messageDeleted: (channel_id, message_id) => ({ t: 'message_deleted', channel_id, message_id }),
  reactionUpdate: (channel_id, message_id, emoji, user_id, add) => ({
    t: 'reaction_update', channel_id, message_id, emoji, user_id, add,
  }),
  history: (channel_id, messages, users, has_more) => ({
    t: 'history', channel_id, messages, users, has_more,
  }),
  typing: (channel_id, user_id) => ({ t: 'typing', channel_id, user_id }),
  voiceState: (server_id, state) => ({ t: 'voice_state', server_id, state }),
  voiceJoined: (channel_id, peers, sfu, ice_servers) => ({
    t: 'voice_joined', channel_id, peers, sfu, ice_servers,
  }),
  voiceLeft: (channel_id) => ({ t: 'voice_left', channel_id }),
  signal: (from, envelope) => ({ t: 'signal', from, envelope }),
  pong: () => ({ t: 'pong' }),
  systemMessage: (message) => ({ t: 'system_message', message }),
};
