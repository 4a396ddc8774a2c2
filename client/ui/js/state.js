// The root of the page's module graph: the bridge handles, the registry of
// cross-module functions, the one client-state store, the preferences and
// the lookups every view uses. Imports nothing.

export const T = globalThis.T;

// One native command: resolves with its JSON result, rejects with its text.
export function invoke(cmd, args = {}) {
  return T.core.invoke(cmd, args);
}

// Modules register functions here so that others can call them without an
// import (which would close a cycle). Look members up at call time.
export const App = {};

function readJson(key, fallback) {
  try {
    const raw = localStorage.getItem(key);
    if (raw == null) return fallback;
    const v = JSON.parse(raw);
    return v == null ? fallback : v;
  } catch {
    return fallback;
  }
}

function readHiddenDms() {
  const list = readJson('tolvane.hiddenDms', []);
  return new Set(Array.isArray(list) ? list : []);
}

// The user records the page keeps, by id, with an index of their
// usernames (lower-cased) kept in step by every write, so that a name is
// looked up at once however many users are held: a message may name
// hundreds of users, and a big community holds tens of thousands.
class UserMap extends Map {
  // name → the id of the one record of that name, or a Set of the ids of
  // several (a Set for each of tens of thousands of names costs more than
  // the names)
  #byName = new Map();

  #index(id, u) {
    const name = nameKey(u);
    if (name == null) return;
    const ids = this.#byName.get(name);
    if (ids === undefined) this.#byName.set(name, id);
    else if (ids instanceof Set) ids.add(id);
    else if (ids !== id) this.#byName.set(name, new Set([ids, id]));
  }

  #unindex(id, u) {
    const name = nameKey(u);
    const ids = name == null ? undefined : this.#byName.get(name);
    if (ids === undefined) return;
    if (!(ids instanceof Set)) {
      if (ids === id) this.#byName.delete(name);
      return;
    }
    ids.delete(id);
    if (ids.size === 1) this.#byName.set(name, ids.values().next().value);
  }

  set(id, u) {
    const old = super.get(id);
    if (old !== undefined) this.#unindex(id, old);
    this.#index(id, u);
    return super.set(id, u);
  }

  delete(id) {
    const old = super.get(id);
    if (old !== undefined) this.#unindex(id, old);
    return super.delete(id);
  }

  clear() {
    this.#byName.clear();
    super.clear();
  }

  // The record whose username is `name` (any case), or null; of two with
  // one name (which a server should never send), the one indexed first.
  byName(name) {
    const ids = this.#byName.get(String(name).toLowerCase());
    if (ids === undefined) return null;
    if (!(ids instanceof Set)) return super.get(ids) ?? null;
    for (const id of ids) return super.get(id) ?? null;
    return null;
  }
}

function nameKey(u) {
  return u && typeof u.username === 'string' ? u.username.toLowerCase() : null;
}

export const S = {
  me: null,
  statusPref: 'online',
  idle: false,
  ice: [],
  connected: false,
  servers: new Map(),
  // servers past the list of them, by id: their names (listed-servers.js)
  unlistedServers: new Map(),
  dms: new Map(),
  users: new UserMap(),
  status: new Map(),
  rels: new Map(),
  route: { view: 'home', serverId: null, channelId: null, tab: 'online' },
  lastChannel: new Map(),
  msgs: new Map(),
  unread: new Map(),
  // channel id → id of the listed server that lists it
  channelServer: new Map(),
  // channel id → user id → when that user's typing ends (ms), the soonest first
  typing: new Map(),
  replyTo: null,
  editing: null,
  security: new Map(),
  hiddenDms: readHiddenDms(),
};

export const PREF_DEFAULTS = Object.freeze({
  micId: '',
  camId: '',
  outId: '',
  noiseMode: 'ai',
  echoCancellation: true,
  autoGain: true,
  inputVolume: 100,
  outputVolume: 100,
  inputMode: 'voice',
  pttKey: null,
  pttDelay: 200,
  soundMessage: true,
  soundVoice: true,
  soundCall: true,
  compact: false,
  fontSize: 16,
  showMembers: true,
  accent: 'nightshade',
  mediaFilter: 'balanced',
});

export const ACCENTS = [
  { key: 'nightshade', label: 'Nightshade', color: '#7b4fe0' },
  { key: 'ember', label: 'Ember', color: '#ec5f24' },
  { key: 'azure', label: 'Azure', color: '#3f86f2' },
  { key: 'teal', label: 'Teal', color: '#13a094' },
  { key: 'violet', label: 'Violet', color: '#8b6cf0' },
  { key: 'rose', label: 'Rose', color: '#e0527a' },
  { key: 'copper', label: 'Copper', color: '#d9733f' },
  { key: 'slate', label: 'Slate', color: '#6f7a8c' },
];

function loadPrefs() {
  let stored = readJson('tolvane.prefs', {});
  if (typeof stored !== 'object' || Array.isArray(stored)) stored = {};
  // The default accent moved from Ember to Nightshade; records written before
  // that carried the old default, while a later explicit Ember stays.
  if (stored.accent === 'ember' && !stored.theme2) stored.accent = 'nightshade';
  stored.theme2 = true;
  const p = { ...PREF_DEFAULTS, ...stored };
  if (!('noiseMode' in stored) && stored.noiseSuppression === false) p.noiseMode = 'off';
  delete p.noiseSuppression;
  return p;
}

export const prefs = loadPrefs();

export function savePrefs() {
  try {
    localStorage.setItem('tolvane.prefs', JSON.stringify(prefs));
  } catch { /* storage full or unavailable: the preferences stay in memory */ }
}

export function saveHiddenDms() {
  try {
    localStorage.setItem('tolvane.hiddenDms', JSON.stringify([...S.hiddenDms]));
  } catch { /* as above */ }
}

// Sends one raw client message. A failure becomes an error toast and the
// promise resolves to false, so callers never see a rejection and can tell
// a failed send from a queued one.
export function rawSend(msg) {
  return invoke('send', { msg }).then(
    () => true,
    (err) => {
      if (App.toast) App.toast(String(err), 'error', 4000);
      return false;
    },
  );
}

// ---- lookups (read S only) ----

// The record of user `id`. One the page does not hold is learnt (users.js),
// and drawn again once it is: meanwhile it shows as a name still to come,
// and as an unknown user only where the program does not know it either.
export function user(id) {
  const held = S.users.get(id);
  if (held) return held;
  const learning = App.learnUser ? App.learnUser(id) : false;
  return learning
    ? { id, username: '', display_name: '…', about: '', custom_status: '' }
    : { id, username: 'unknown', display_name: 'Unknown user', about: '', custom_status: '' };
}

export function dname(u) {
  if (!u) return 'Unknown';
  if (u.display_name) return u.display_name;
  if (u.username) return u.username;
  return 'Unknown';
}

export function nameOf(id) {
  return dname(user(id));
}

export function myStatus() {
  if (!S.connected) return 'offline';
  if (S.statusPref === 'invisible') return 'offline';
  if (S.statusPref === 'online' && S.idle) return 'idle';
  return S.statusPref;
}

export function statusOf(id) {
  if (S.me && id === S.me.id) return myStatus();
  return S.status.get(id) || 'offline';
}

export function findChannel(cid) {
  for (const s of S.servers.values()) {
    for (const c of s.channels) if (c.id === cid) return c;
  }
  const dm = S.dms.get(cid);
  if (dm) return { id: dm.id, server_id: null, name: dm.name, kind: 'dm' };
  return null;
}

// Whether the page lists channel `cid`: a conversation, or a channel of a
// server it lists. State kept per channel (unread counts, typing) is kept
// only for these.
export function listsChannel(cid) {
  return S.dms.has(cid) || S.channelServer.has(cid);
}

export function dmOthers(dm) {
  const me = S.me ? S.me.id : null;
  return dm.members.filter((id) => id !== me);
}

export function isGroupDm(dm) {
  return dm.members.length > 2 || !!dm.name;
}

export function dmTitle(dm) {
  const others = dmOthers(dm);
  if (!isGroupDm(dm)) {
    if (others.length) return nameOf(others[0]);
    return S.me ? dname(S.me) : nameOf(null);
  }
  if (dm.name && dm.name !== 'Group') return dm.name;
  if (!others.length) return 'Empty group';
  return others.map(nameOf).join(', ');
}

export function dmFor(userId) {
  for (const dm of S.dms.values()) {
    if (!isGroupDm(dm) && dm.members.includes(userId)) return dm;
  }
  return null;
}

export function audience(cid) {
  return [...membersOf(cid)];
}

// The members of channel `cid` as the store holds them (a server's Set, a
// conversation's array), not copied: for reading only, at once.
export function membersOf(cid) {
  for (const s of S.servers.values()) {
    if (s.channels.some((c) => c.id === cid)) return s.members;
  }
  const dm = S.dms.get(cid);
  if (dm) return dm.members;
  return [];
}

export function sharesServer(uid) {
  for (const s of S.servers.values()) if (s.members.has(uid)) return true;
  return false;
}

export function userByName(name) {
  return S.users.byName(name);
}
