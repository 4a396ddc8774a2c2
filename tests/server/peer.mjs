// A scripted protocol client for tests: it speaks the client side of the
// protocol as the wire tables give it (its own writers, independent of the
// product's code), signs with Node's Ed25519 and X25519 keys, and treats
// envelopes as opaque records. Other tests may use it as a second user.
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import WebSocket from 'ws';
import { authTranscript, keybindMessage, rawPublicKey } from './crypto.mjs';

const b64 = (buf) => Buffer.from(buf).toString('base64');
const randomB64 = (n) => b64(crypto.randomBytes(n));

export class Identity {
  constructor() {
    const sign = crypto.generateKeyPairSync('ed25519');
    const dh = crypto.generateKeyPairSync('x25519');
    this.signPrivate = sign.privateKey;
    this.dhPrivate = dh.privateKey;
    this.signPk = b64(rawPublicKey(sign.publicKey));
    this.dhPk = b64(rawPublicKey(dh.publicKey));
  }

  // The private keys as JSON-ready text (PKCS #8 DER in base64), and back.
  toJSON() {
    const der = (k) => k.export({ format: 'der', type: 'pkcs8' }).toString('base64');
    return { sign: der(this.signPrivate), dh: der(this.dhPrivate) };
  }

  static fromJSON({ sign, dh }) {
    const id = Object.create(Identity.prototype);
    const key = (text) => crypto.createPrivateKey({ key: Buffer.from(text, 'base64'), format: 'der', type: 'pkcs8' });
    id.signPrivate = key(sign);
    id.dhPrivate = key(dh);
    id.signPk = b64(rawPublicKey(crypto.createPublicKey(id.signPrivate)));
    id.dhPk = b64(rawPublicKey(crypto.createPublicKey(id.dhPrivate)));
    return id;
  }

  keySig(dhPk = this.dhPk) {
    return b64(crypto.sign(null, keybindMessage(Buffer.from(dhPk, 'base64')), this.signPrivate));
  }

  authSig(nonce, username) {
    return b64(crypto.sign(null, authTranscript(nonce, username), this.signPrivate));
  }
}

// An opaque envelope as a client would send it; the server cannot read it.
export function fakeEnvelope(sender, recipients, ctBytes = 40) {
  return {
    v: 1,
    sender,
    eph_pk: randomB64(32),
    nonce: randomB64(24),
    ct: randomB64(ctBytes),
    keys: recipients.map((r) => ({ recipient: r, nonce: randomB64(24), key: randomB64(48) })),
    sig: randomB64(64),
  };
}

export class Peer {
  constructor(ws) {
    this.ws = ws;
    this.inbox = [];
    this.waiters = [];
    this.closed = null;
    this.pingsReceived = 0;
    ws.on('message', (data, isBinary) => {
      if (isBinary) return;
      const text = data.toString('utf8');
      let value;
      try {
        value = JSON.parse(text);
      } catch {
        value = { t: null, malformed: text };
      }
      value = Object.defineProperty(value, 'raw', { value: text, enumerable: false });
      this.inbox.push(value);
      this.flush();
    });
    ws.on('ping', () => {
      this.pingsReceived += 1;
    });
    ws.on('close', (code, reason) => {
      this.closed = { code, reason: reason.toString() };
      this.flush();
    });
    ws.on('error', () => {});
  }

  static connect(url, { ca, timeoutMs = 3000 } = {}) {
    return new Promise((resolve, reject) => {
      const ws = new WebSocket(url, { ca: ca ? fs.readFileSync(ca) : undefined, perMessageDeflate: false });
      const peer = new Peer(ws);
      const timer = setTimeout(() => {
        ws.terminate();
        reject(new Error('connect timed out'));
      }, timeoutMs);
      ws.once('open', () => {
        clearTimeout(timer);
        resolve(peer);
      });
      ws.once('unexpected-response', (req, res) => {
        clearTimeout(timer);
        reject(new Error(`HTTP ${res.statusCode}`));
      });
      ws.once('error', (e) => {
        clearTimeout(timer);
        reject(e);
      });
    });
  }

  // Opens a connection and reads the challenge.
  static async open(url, opts) {
    const peer = await Peer.connect(url, opts);
    peer.challenge = await peer.next();
    return peer;
  }

  flush() {
    for (const w of [...this.waiters]) {
      const i = this.inbox.findIndex(w.predicate);
      if (i >= 0) {
        const [m] = this.inbox.splice(i, 1);
        this.waiters.splice(this.waiters.indexOf(w), 1);
        clearTimeout(w.timer);
        w.resolve(m);
      } else if (this.closed) {
        this.waiters.splice(this.waiters.indexOf(w), 1);
        clearTimeout(w.timer);
        w.reject(new Error(`connection closed (${this.closed.code}) while waiting`));
      }
    }
  }

  // The first received message that matches (by kind, or by predicate),
  // taken out of the inbox.
  waitFor(match, timeoutMs = 3000) {
    const predicate = typeof match === 'function' ? match : (m) => m.t === match;
    return new Promise((resolve, reject) => {
      const w = { predicate, resolve, reject };
      w.timer = setTimeout(() => {
        this.waiters.splice(this.waiters.indexOf(w), 1);
        reject(new Error(`timed out waiting for ${typeof match === 'string' ? match : 'a message'}`));
      }, timeoutMs);
      this.waiters.push(w);
      this.flush();
    });
  }

  next(timeoutMs) {
    return this.waitFor(() => true, timeoutMs);
  }

  // Resolves true when nothing matching arrives within ms.
  async silentFor(ms, match = () => true) {
    try {
      await this.waitFor(match, ms);
      return false;
    } catch {
      return true;
    }
  }

  send(message) {
    this.ws.send(typeof message === 'string' ? message : JSON.stringify(message));
  }

  request(message, timeoutMs) {
    this.send(message);
    return this.next(timeoutMs);
  }

  // Sends a request and resolves its reply of kind t (a refusal by
  // default), dropping whatever arrived before: for sessions where other
  // events may still be waiting in the inbox.
  ask(message, t = 'error', timeoutMs) {
    this.inbox.length = 0;
    this.send(message);
    return this.waitFor(t, timeoutMs);
  }

  waitClosed(timeoutMs = 3000) {
    if (this.closed) return Promise.resolve(this.closed);
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('not closed')), timeoutMs);
      this.ws.once('close', () => {
        clearTimeout(timer);
        resolve(this.closed);
      });
    });
  }

  close() {
    this.ws.terminate();
  }
}

// An account as the test client knows it. The auth key stands for the key
// a real client derives from the password: the server only compares it.
export class Account {
  constructor(username, { displayName = username } = {}) {
    this.username = username;
    this.displayName = displayName;
    this.identity = new Identity();
    this.authKey = randomB64(32);
    this.salt = randomB64(16);
    this.keyBackup = { nonce: randomB64(24), ct: randomB64(141) };
  }

  registerMessage(nonce, { email = '', emailCode = '', turnstile = '' } = {}) {
    const id = this.identity;
    return {
      t: 'register',
      email,
      email_code: emailCode,
      turnstile,
      username: this.username,
      display_name: this.displayName,
      auth_key: this.authKey,
      salt: this.salt,
      kdf: { m_cost: 65536, t_cost: 3, p_cost: 1 },
      key_backup: this.keyBackup,
      sign_pk: id.signPk,
      dh_pk: id.dhPk,
      key_sig: id.keySig(),
      sig: id.authSig(nonce, this.username),
    };
  }

  authMessage(nonce) {
    return { t: 'auth', username: this.username, sign_pk: this.identity.signPk, sig: this.identity.authSig(nonce, this.username) };
  }

  // Signs up on a fresh connection; resolves the open session.
  async signup(url, opts = {}) {
    const peer = await Peer.open(url, opts);
    const reply = await peer.request(this.registerMessage(peer.challenge.nonce, opts));
    if (reply.t !== 'auth_ok') throw new Error(`sign-up refused: ${reply.raw}`);
    return this.adopt(peer, reply);
  }

  async login(url, opts = {}) {
    const peer = await Peer.open(url, opts);
    const params = await peer.request({ t: 'pre_login', username: this.username });
    if (params.t !== 'login_params') throw new Error(`pre_login: ${params.raw}`);
    const backup = await peer.request({ t: 'login', username: this.username, auth_key: this.authKey });
    if (backup.t !== 'key_backup') throw new Error(`login: ${backup.raw}`);
    const ok = await peer.request(this.authMessage(peer.challenge.nonce));
    if (ok.t !== 'auth_ok') throw new Error(`auth: ${ok.raw}`);
    return this.adopt(peer, ok);
  }

  async resume(url, opts = {}) {
    const peer = await Peer.open(url, opts);
    const ok = await peer.request(this.authMessage(peer.challenge.nonce));
    if (ok.t !== 'auth_ok') throw new Error(`auth: ${ok.raw}`);
    return this.adopt(peer, ok);
  }

  adopt(peer, authOk) {
    this.id = authOk.me.id;
    this.httpToken = authOk.http_token;
    peer.authOk = authOk;
    peer.account = this;
    return peer;
  }
}

// The owner's new community, joined by each member through an invite;
// resolves its ServerInfo as the owner first saw it.
export async function community(owner, members, name) {
  owner.send({ t: 'create_server', name });
  const s = (await owner.waitFor((m) => m.t === 'server_added' && m.server.name === name)).server;
  const invite = await owner.ask({ t: 'create_invite', server_id: s.id }, 'invite');
  for (const member of members) {
    member.send({ t: 'join_server', code: invite.code });
    await member.waitFor((m) => m.t === 'server_added' && m.server.id === s.id);
    await owner.waitFor((m) => m.t === 'member_joined' && m.server_id === s.id);
  }
  return s;
}

// The two users most tests start from: Alice and Bob signed up on the
// server at `url`, in that order; their accounts and open sessions.
export async function aliceAndBob(url) {
  const alice = new Account('alice');
  const bob = new Account('bob');
  const a = await alice.signup(url);
  const b = await bob.signup(url);
  return { alice, bob, a, b };
}

// A direct conversation that `opener` opens with the users of `others`
// (signed-in peers), once each of them has been told of it; resolves the
// conversation as the opener saw it.
export async function openDm(opener, others) {
  opener.send({ t: 'open_dm', user_ids: others.map((p) => p.account.id) });
  const [seen] = await Promise.all([opener, ...others].map((p) => p.waitFor('dm_added')));
  return seen.dm;
}

// A minimal HTTP client: resolves { status, headers, body (Buffer), text }.
export function httpRequest(url, { method = 'GET', headers = {}, body, ca } = {}) {
  const u = new URL(url);
  const lib = u.protocol === 'https:' ? https : http;
  return new Promise((resolve, reject) => {
    const req = lib.request(u, { method, headers, ca: ca ? fs.readFileSync(ca) : undefined, agent: false }, (res) => {
      const parts = [];
      res.on('data', (c) => parts.push(c));
      res.on('end', () => {
        const buf = Buffer.concat(parts);
        resolve({ status: res.statusCode, headers: res.headers, body: buf, text: buf.toString('utf8') });
      });
      res.on('error', reject);
    });
    req.on('error', reject);
    if (body !== undefined) req.end(body);
    else req.end();
  });
}
