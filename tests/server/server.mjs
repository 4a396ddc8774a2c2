// The loopback protocol server: WebSocket sessions on "/ws", the HTTP file
// interface and link previews under "/api", and a test control interface
// under "/_test". One port serves all three, plain or over TLS.
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import { WebSocketServer } from 'ws';
import { makeTestCertificates } from './certs.mjs';
import { randomToken } from './crypto.mjs';
import { Faults } from './faults.mjs';
import { FileService } from './files.mjs';
import { DEFAULT_LIMITS, PROTOCOL_VERSION, jsonText, msg, storedMessage, userInfo } from './records.mjs';
import { BadRequest } from './validate.mjs';
import { SESSION_EXPIRED_TEXT, World } from './world.mjs';
import { controlRoutes } from './control.mjs';
import { botAuth } from './bots.mjs';
import { plusUntilFrom, setPlus } from './plus.mjs';
import { RelayGateway } from './relay-gateway.mjs';

const ACCOUNT_KINDS = new Set(['pre_login', 'login', 'auth', 'register', 'signup_start', 'appeal', 'bot_auth']);

function normaliseOptions(o = {}) {
  return {
    host: o.host ?? '127.0.0.1',
    port: o.port ?? 0,
    tls: o.tls ?? false,
    wsPath: o.wsPath ?? '/ws',
    serverName: o.serverName ?? 'Tolvane Test Server',
    idBase: o.idBase ?? 2 ** 32 + 1000,
    signup: { turnstile_site_key: null, email: false, turnstile_token: null, ...(o.signup ?? {}) },
    limits: { ...DEFAULT_LIMITS, ...(o.limits ?? {}) },
    iceServers: o.iceServers ?? [{ urls: ['stun:127.0.0.1:3478'] }],
    sfu: o.sfu ?? false,
    relay: o.relay ?? false,
    relayIceServers: o.relayIceServers ?? [],
    historyPageSize: o.historyPageSize ?? 50,
    keepFrames: o.keepFrames ?? true,
    unfurl: { ...(o.unfurl ?? {}) },
    control: o.control ?? true,
    // a function given one line at a time of what the server does (that it
    // listens, sign-ins, errors), or null: the tests that start it keep quiet
    log: typeof o.log === 'function' ? o.log : null,
    knobs: o.knobs ?? {},
  };
}

function defaultKnobs(k) {
  return {
    protocol: PROTOCOL_VERSION,
    nonce: null,
    upgradeStatus: null,
    upgradeDelayMs: 0,
    hangUpgrade: false,
    dropUpgrade: false,
    challengeDelayMs: 0,
    silent: false,
    firstFrame: null,
    pingsBeforeChallenge: 0,
    historyPage: null,
    ...k,
  };
}

// The kind of a frame about to be sent, for the log of what was sent. A
// frame given as text is parsed only when it is short; a long one is named
// by the `t` it starts with (the server writes it first): parsing a page
// of tens of MiB here would hold the event loop, and every pong it owes,
// for seconds on a busy machine.
const KIND_PARSE_MAX = 65536;
// The longest frame sent whose text the log of frames sent keeps: pages of
// tens of MiB, sent again at each ask, would hold hundreds of MiB here, and
// a read of the log (`sent`) would answer more text than a string holds.
const KEPT_TEXT_MAX = 8 * 1024 * 1024;
function kindOf(frame) {
  if (frame === null || frame === undefined) return null;
  if (typeof frame === 'object' && !Buffer.isBuffer(frame)) return frame.t ?? null;
  if (frame.length > KIND_PARSE_MAX) {
    const head = Buffer.isBuffer(frame) ? frame.subarray(0, 256).toString('latin1') : String(frame).slice(0, 256);
    return /^\{"t":"([^"\\]*)"/.exec(head)?.[1] ?? null;
  }
  try {
    const v = JSON.parse(String(frame));
    return v !== null && typeof v === 'object' && typeof v.t === 'string' ? v.t : null;
  } catch {
    return null;
  }
}

// The head of a server-to-client WebSocket frame (never masked).
function frameHead(fin, opcode, length) {
  const first = (fin ? 0x80 : 0) | opcode;
  if (length < 126) return Buffer.from([first, length]);
  if (length < 65536) return Buffer.from([first, 126, length >> 8, length & 0xff]);
  const head = Buffer.alloc(10);
  head[0] = first;
  head[1] = 127;
  head.writeBigUInt64BE(BigInt(length), 2);
  return head;
}

class Connection {
  constructor(server, ws, id) {
    this.server = server;
    this.ws = ws;
    this.id = id;
    this.userId = null;
    this.nonce = null;
    this.passwordProvedFor = null;
    this.httpToken = null;
    this.pings = 0;
    this.chain = Promise.resolve();
    this.open = true;
  }

  get username() {
    return this.userId === null ? null : this.server.world.user(this.userId)?.username ?? null;
  }

  // Sends one frame (an object, or raw text as is) after the frames queued
  // before it, applying the send rules that match its kind.
  send(frame, ctx = {}) {
    const t = typeof frame === 'object' && frame !== null ? frame.t : null;
    if ((t === 'error' || t === 'suspended') && this.server.options.log) {
      const who = this.userId !== null ? this.username : `connection ${this.id}`;
      this.server.note(`error: ${t === 'error' ? JSON.stringify(frame.message) : 'suspended'}, answering `
        + `${ctx.request ?? 'nothing'} from ${who}`);
    }
    // the sender's own copy of a message it sent
    const own = t === 'message' && this.userId !== null && frame.message?.sender_id === this.userId;
    const rule = t === null ? null : this.server.faults.sendAction(t, this.username, ctx.request ?? null, own, frame.channel_id ?? null);
    let delay = 0;
    let pingEveryMs = 0;
    let out = frame;
    if (rule) {
      const a = rule.action;
      if (a.drop) return;
      if (a.cut) {
        this.ws.terminate();
        return;
      }
      if (a.holdMs) {
        const held = a.replace !== undefined ? a.replace : frame;
        this.server.timer(() => { if (this.open) this.write(held); }, a.holdMs);
        return;
      }
      if (a.delayMs) delay = a.delayMs;
      if (a.pingEveryMs) pingEveryMs = a.pingEveryMs;
      if (a.replace !== undefined) out = a.replace;
      // raw bytes in a text frame, invalid UTF-8 included
      if (a.replaceBytes !== undefined) out = Buffer.from(a.replaceBytes, 'base64');
    }
    if (t === 'history' && out === frame && this.server.knobs.historyPage) out = this.server.historyPage(frame);
    this.write(out, { delayMs: delay, pingEveryMs });
  }

  // Sends one text message slowly, `bytes` of it every `everyMs`, after the
  // frames queued before it (later frames wait behind it). Without `frame`
  // the message is `declared` bytes of spaces: at a few bytes a step it
  // never ends. In one frame (the default) the client's pings wait for their
  // pongs until the frame has ended, as they must; `fragmented` sends each
  // step as a fragment of its own, with a WebSocket ping every `pingEveryMs`
  // between the fragments. It stops when the connection closes.
  trickle({ frame = null, declared = 60 * 1024 * 1024, bytes = 16, everyMs = 1000, fragmented = false, pingEveryMs = 0 } = {}) {
    this.chain = this.chain.then(() => this.trickleNow({ frame, declared, bytes, everyMs, fragmented, pingEveryMs }));
  }

  async trickleNow({ frame, declared, bytes, everyMs, fragmented, pingEveryMs }) {
    if (!this.open) return;
    const payload = frame === null ? null : Buffer.from(typeof frame === 'string' ? frame : jsonText(frame), 'utf8');
    const total = payload ? payload.length : declared;
    const sock = this.ws._socket;
    // pingsHeld: the client's pings that came while the frame was on its way
    const record = { conn: this.id, total, at: Date.now(), pingsHeld: 0 };
    const missed = [];
    const onPing = (data) => {
      missed.push(data);
      record.pingsHeld += 1;
    };
    const sleep = (ms) => new Promise((r) => { this.server.timer(r, ms); });
    let pinger = null;
    if (fragmented) {
      if (pingEveryMs > 0) pinger = setInterval(() => { if (this.open) sock.write(frameHead(true, 0x9, 0)); }, pingEveryMs);
    } else {
      // a pong cannot go out in the middle of a frame
      this.ws._autoPong = false;
      this.ws.on('ping', onPing);
      sock.write(frameHead(true, 0x1, total));
    }
    this.server.trickles.push(record);
    try {
      for (let sent = 0; this.open && sent < total;) {
        const n = Math.min(bytes, total - sent);
        const chunk = payload ? payload.subarray(sent, sent + n) : Buffer.alloc(n, 0x20);
        if (fragmented) sock.write(Buffer.concat([frameHead(sent + n === total, sent === 0 ? 0x1 : 0x0, n), chunk]));
        else sock.write(chunk);
        sent += n;
        if (sent < total) await sleep(everyMs);
      }
    } finally {
      clearInterval(pinger);
      if (!fragmented) {
        this.ws.off('ping', onPing);
        this.ws._autoPong = true;
        if (this.open) for (const data of missed) this.ws.pong(data);
      }
    }
  }

  // Queues a frame. While a delayed frame waits, the connection can be
  // kept busy with WebSocket pings every pingEveryMs.
  write(frame, { delayMs = 0, pingEveryMs = 0, binary = false } = {}) {
    const data = typeof frame === 'string' || Buffer.isBuffer(frame) ? frame : jsonText(frame);
    const sleep = (ms) => new Promise((r) => { this.server.timer(r, ms); });
    this.chain = this.chain.then(async () => {
      let left = delayMs;
      while (this.open && left > 0) {
        const step = pingEveryMs > 0 ? Math.min(pingEveryMs, left) : left;
        await sleep(step);
        left -= step;
        if (pingEveryMs > 0 && left > 0 && this.open) this.ws.ping();
      }
      if (!this.open) return;
      const text = binary || !this.server.options.keepFrames || data.length > KEPT_TEXT_MAX ? null : String(data);
      this.server.sent.push({ conn: this.id, user: this.username, t: kindOf(frame), text, bytes: data.length, binary, at: Date.now() });
      await new Promise((r) => { this.ws.send(data, { binary }, () => r()); });
    });
  }
}

export async function startServer(options = {}) {
  const opts = normaliseOptions(options);
  const s = new TestServer(opts);
  await s.listen();
  return s;
}

export class TestServer {
  constructor(opts) {
    this.options = opts;
    this.knobs = defaultKnobs(opts.knobs);
    this.faults = new Faults();
    this.frames = [];
    this.sent = [];
    this.upgrades = [];
    this.pings = [];
    this.closes = [];
    this.trickles = [];
    this.floods = new Set();
    this.floodStats = [];
    this.connections = new Set();
    this.timers = new Set();
    this.sockets = new Set();
    this.nextConnId = 1;
    // username -> what runs once, right after that user's next sign-in
    // reply has been sent (onNextSignIn)
    this.signInHooks = new Map();
    this.world = new World(opts, {
      sendToUser: (uid, obj, ctx) => {
        for (const c of this.connections) if (c.userId === uid) c.send(obj, ctx);
      },
      onlineUsers: () => new Set([...this.connections].filter((c) => c.userId !== null).map((c) => c.userId)),
      cutUser: (uid) => {
        for (const c of this.connections) if (c.userId === uid) c.ws.terminate();
      },
      httpUrl: () => this.httpUrl,
    });
    this.files = new FileService(this.world, this.faults, opts);
    this.control = controlRoutes(this);
  }

  timer(fn, ms) {
    const t = setTimeout(() => {
      this.timers.delete(t);
      fn();
    }, ms);
    this.timers.add(t);
    return t;
  }

  async listen() {
    const o = this.options;
    if (o.tls) {
      if (typeof o.tls === 'object') {
        this.certs = { caFile: o.tls.caFile ?? null, certFile: o.tls.certFile, keyFile: o.tls.keyFile, cleanup() {} };
      } else {
        this.certs = makeTestCertificates();
      }
      this.http = https.createServer({
        cert: fs.readFileSync(this.certs.certFile),
        key: fs.readFileSync(this.certs.keyFile),
      });
    } else {
      this.certs = null;
      this.http = http.createServer();
    }
    // An idle kept-alive connection is closed by its client, never here. A
    // server that closes one after its own idle time races the client's next
    // request on it: a request sent as the close is on its way meets a reset
    // and fails with nothing to retry (Node's fetch reuses a connection for up
    // to two seconds less than the server's advertised idle time, and a busy
    // client or server eats that margin). close() ends what is left.
    this.http.keepAliveTimeout = 0;
    this.http.on('connection', (sock) => {
      this.sockets.add(sock);
      sock.on('close', () => this.sockets.delete(sock));
    });
    this.http.on('secureConnection', (sock) => {
      this.sockets.add(sock);
      sock.on('close', () => this.sockets.delete(sock));
    });
    this.http.on('request', (req, res) => this.onRequest(req, res));
    this.http.on('upgrade', (req, socket, head) => this.onUpgrade(req, socket, head));
    this.wss = new WebSocketServer({ noServer: true, perMessageDeflate: false });
    await new Promise((resolve, reject) => {
      this.http.once('error', reject);
      this.http.listen(o.port, o.host, resolve);
    });
    this.port = this.http.address().port;
    const scheme = o.tls ? 'https' : 'http';
    this.httpUrl = `${scheme}://${o.host}:${this.port}`;
    this.url = `${o.tls ? 'wss' : 'ws'}://${o.host}:${this.port}${o.wsPath}`;
    this.caFile = this.certs ? this.certs.caFile : null;
    if (o.relay) await this.startRelay();
    this.note(`listening on ${this.url} (files, previews and control on ${this.httpUrl}; `
      + `${o.relay ? 'with' : 'no'} media relay)`);
  }

  // The media relay in its own process, and the gateway that answers the
  // relay requests with it.
  async startRelay() {
    const w = this.world;
    this.relay = new RelayGateway({
      reply: (conn, frame, request) => { if (conn.open) conn.send(frame, { request }); },
      toUser: (uid, frame) => w.toUser(uid, frame),
      setLive: (uid, live) => w.setLive(uid, live),
      inCall: (uid) => w.callOf(uid),
      callOf: (uid) => new Set(w.voice.get(w.callOf(uid))?.keys() ?? []),
    });
    await this.relay.start();
    w.relay = this.relay;
  }

  // One line for the log, when the server was given one (options.log).
  note(line) {
    if (this.options.log) this.options.log(line);
  }

  // ---- HTTP --------------------------------------------------------------

  onRequest(req, res) {
    const url = new URL(req.url, 'http://localhost');
    if (url.pathname.startsWith('/api/')) {
      if (this.options.log) {
        res.on('finish', () => {
          if (res.statusCode >= 400) this.note(`error: HTTP ${res.statusCode} for ${req.method} ${url.pathname}`);
        });
      }
      this.files.handle(req, res, url).catch((e) => {
        if (!res.headersSent) {
          res.writeHead(500, { 'Content-Type': 'text/plain' });
          res.end(String(e && e.message));
        }
      });
      return;
    }
    if (this.options.control && url.pathname.startsWith('/_test/')) {
      this.control(req, res, url);
      return;
    }
    res.writeHead(404, { 'Content-Type': 'text/plain' });
    res.end('Not found');
  }

  onUpgrade(req, socket, head) {
    this.upgrades.push({ path: req.url, rawHeaders: [...req.rawHeaders], at: Date.now() });
    const k = this.knobs;
    const refuse = (status, text) => {
      socket.end(`HTTP/1.1 ${status} ${text}\r\nConnection: close\r\nContent-Length: 0\r\n\r\n`);
    };
    if (k.hangUpgrade) return; // the socket stays open and unanswered until close()
    if (k.dropUpgrade) {
      socket.destroy();
      return;
    }
    const path = req.url.split('?')[0];
    if (k.upgradeStatus !== null) {
      refuse(k.upgradeStatus, http.STATUS_CODES[k.upgradeStatus] ?? 'Refused');
      return;
    }
    if (path !== this.options.wsPath) {
      refuse(404, 'Not Found');
      return;
    }
    const complete = () => {
      if (socket.destroyed) return;
      this.wss.handleUpgrade(req, socket, head, (ws) => this.onConnection(ws));
    };
    if (k.upgradeDelayMs > 0) this.timer(complete, k.upgradeDelayMs);
    else complete();
  }

  // ---- WebSocket sessions -------------------------------------------------

  onConnection(ws) {
    const conn = new Connection(this, ws, this.nextConnId++);
    this.connections.add(conn);
    ws.on('ping', () => {
      conn.pings += 1;
      this.pings.push({ conn: conn.id, user: conn.username, at: Date.now() });
    });
    ws.on('message', (data, isBinary) => this.onFrame(conn, data, isBinary));
    ws.on('close', (code, reason) => {
      // 1006: the TCP connection ended without a close frame from the client
      this.closes.push({ conn: conn.id, user: conn.username, code, reason: reason.toString(), at: Date.now() });
      if (conn.userId !== null) this.note(`closed: connection ${conn.id} of ${conn.username} (code ${code})`);
      this.onClosed(conn);
    });
    ws.on('error', () => {});
    const k = this.knobs;
    conn.nonce = k.nonce ?? randomToken(32);
    for (let i = 0; i < k.pingsBeforeChallenge; i++) ws.ping();
    if (k.silent) return;
    const first = k.firstFrame !== null
      ? k.firstFrame
      : msg.challenge(conn.nonce, this.options.serverName, k.protocol, this.world.signupInfo());
    conn.write(first, { delayMs: k.challengeDelayMs });
  }

  onClosed(conn) {
    if (!conn.open) return;
    conn.open = false;
    this.connections.delete(conn);
    const uid = conn.userId;
    if (uid !== null && ![...this.connections].some((c) => c.userId === uid)) {
      this.world.userWentOffline(uid);
    }
  }

  onFrame(conn, data, isBinary) {
    const text = isBinary ? null : data.toString('utf8');
    let parsed = null;
    if (text !== null) {
      try {
        parsed = JSON.parse(text);
      } catch {
        parsed = null;
      }
    }
    const t = parsed && typeof parsed === 'object' && !Array.isArray(parsed) && typeof parsed.t === 'string' ? parsed.t : null;
    const keep = this.options.keepFrames;
    this.frames.push({ conn: conn.id, user: conn.username, t, text: keep ? text : null, json: keep ? parsed : null, bytes: data.length,
      binary: isBinary, at: Date.now() });
    if (isBinary) return;
    const rule = t === null ? null : this.faults.requestAction(t, conn.username);
    if (rule) {
      const a = rule.action;
      if (a.drop) return;
      if (a.cut) {
        conn.ws.terminate();
        return;
      }
      if (a.close) {
        conn.ws.close(a.close.code ?? 1000, a.close.reason ?? '');
        return;
      }
      if (a.reply !== undefined) {
        for (const f of Array.isArray(a.reply) ? a.reply : [a.reply]) conn.send(f, { request: t });
        return;
      }
      if (a.delayMs) {
        this.timer(() => {
          if (conn.open) this.dispatch(conn, parsed, t);
        }, a.delayMs);
        return;
      }
    }
    this.dispatch(conn, parsed, t);
  }

  dispatch(conn, parsed, t) {
    const ctx = { request: t };
    if (parsed === null) {
      conn.send(msg.error('Bad request: malformed JSON'), ctx);
      return;
    }
    if (t === null) {
      conn.send(msg.error('Bad request: missing field `t`'), ctx);
      return;
    }
    let result;
    try {
      if (ACCOUNT_KINDS.has(t)) {
        if (conn.userId !== null) result = msg.error('Already signed in');
        else result = this.accountRequest(conn, t, parsed);
      } else if (conn.userId === null) {
        result = msg.error('Not signed in');
      } else {
        result = this.world.handleSession(conn, parsed);
      }
    } catch (e) {
      if (e instanceof BadRequest) {
        result = msg.error(e.message);
      } else {
        // a fault of this server: report it loudly, keep serving
        if (this.options.log) this.note(`error: ${t} failed: ${e && e.stack}`);
        else process.stderr.write(`test server: ${t} failed: ${e && e.stack}\n`);
        result = msg.error('Internal server error');
      }
    }
    if (result === null || result === undefined) return;
    if (result.reply) {
      // the frames this connection sent before signing in belong to the
      // account it signed in to
      for (const f of this.frames) if (f.conn === conn.id && f.user === null) f.user = conn.username;
      this.note(`sign-in: ${conn.username} (${t === 'register' ? 'a new account' : t}, connection ${conn.id})`);
      conn.send(result.reply, ctx);
      result.after?.();
      const hook = this.signInHooks.get(conn.username);
      if (hook) {
        this.signInHooks.delete(conn.username);
        hook(conn);
      }
    } else {
      conn.send(result, ctx);
    }
  }

  accountRequest(conn, t, m) {
    const w = this.world;
    switch (t) {
      case 'pre_login': return w.preLogin(conn, m);
      case 'login': return w.login(conn, m);
      case 'auth': return w.auth(conn, m);
      case 'register': return w.register(conn, m);
      case 'signup_start': return w.signupStart(conn, m);
      case 'appeal': return w.appeal(conn, m);
      case 'bot_auth': return botAuth(w, conn, m);
      default: return msg.error(`Unknown request \`${t}\``);
    }
  }

  // ---- targets -------------------------------------------------------------

  // A target is a user name (its signed-in connections), a connection id,
  // 'all' / undefined (every connection) or 'anonymous' (connections that
  // have not signed in).
  connectionsOf(target) {
    const all = [...this.connections];
    if (target === undefined || target === null || target === 'all') return all;
    if (target === 'anonymous') return all.filter((c) => c.userId === null);
    if (typeof target === 'number') return all.filter((c) => c.id === target);
    return all.filter((c) => c.username === target);
  }

  requireUser(username) {
    const u = this.world.userByName(username);
    if (!u) throw new Error(`no user ${username}`);
    return u;
  }

  // ---- knobs and hooks (public API) ----------------------------------------

  setKnobs(k) {
    Object.assign(this.knobs, k);
    return this.knobs;
  }

  setSignup(s) {
    Object.assign(this.options.signup, s);
    return this.world.signupInfo();
  }

  setUnfurl(url, answer) {
    if (answer === undefined) delete this.options.unfurl[url];
    else this.options.unfurl[url] = answer;
  }

  closeConnections(target, code = 1000, reason = '') {
    const list = this.connectionsOf(target);
    for (const c of list) c.ws.close(code, reason);
    return list.length;
  }

  cutConnections(target) {
    const list = this.connectionsOf(target);
    for (const c of list) c.ws.terminate();
    return list.length;
  }

  inject(target, frame, { binary = false } = {}) {
    const list = this.connectionsOf(target);
    for (const c of list) c.write(binary && typeof frame === 'string' ? Buffer.from(frame, 'utf8') : frame, { binary });
    return list.length;
  }

  // Stops (held = false: resumes) reading the connections' sockets: what a
  // client sends then waits in the network's buffers, and its sends block
  // once those are full.
  holdReading(target, held = true) {
    const list = this.connectionsOf(target);
    for (const c of list) {
      if (held) c.ws._socket.pause();
      else c.ws._socket.resume();
    }
    return list.length;
  }

  // Sends `count` presence frames of `bytes` bytes each (user_id 1, 2, …,
  // padded by an unknown member) at once: they are handed to the socket
  // without waiting for the network and are not logged in `sent`.
  flood(target, { count = 1, bytes = 1024 } = {}) {
    const list = this.connectionsOf(target);
    for (const c of list) {
      for (let i = 1; i <= count; i += 1) {
        const head = `{"t":"presence","user_id":${i},"status":"online","pad":"`;
        c.ws.send(head + 'x'.repeat(Math.max(0, bytes - head.length - 2)) + '"}');
      }
    }
    return list.length;
  }

  // Sends presence frames (or, with kind 'typing', typing frames in channel
  // 1) at `perSecond` for `seconds`, in steps every 10 ms (user_id cycling
  // through 1 … `users`, padded to `bytes`). A client that
  // holds the server back (its reading stopped) is not written past 64 MiB
  // of frames waiting in the server: those steps are skipped. Answers at
  // once; floodStats() tells how it went.
  floodAt(target, { perSecond = 50000, seconds = 60, bytes = 100, users = 1000, kind = 'presence' } = {}) {
    const list = this.connectionsOf(target);
    for (const c of list) {
      const stats = { conn: c.id, sent: 0, skipped: 0, peakBuffered: 0, done: false, started: Date.now() };
      const frame = (i) => {
        const head = kind === 'typing'
          ? `{"t":"typing","channel_id":1,"user_id":${i},"pad":"`
          : `{"t":"presence","user_id":${i},"status":"${i % 2 ? 'online' : 'idle'}","pad":"`;
        return head + 'x'.repeat(Math.max(0, bytes - head.length - 2)) + '"}';
      };
      let due = 0;
      let next = 0;
      const step = () => {
        if (!c.open || Date.now() - stats.started >= seconds * 1000) {
          clearInterval(timer);
          this.floods.delete(timer);
          stats.done = true;
          return;
        }
        due = Math.floor(((Date.now() - stats.started) / 1000) * perSecond) - stats.sent - stats.skipped;
        stats.peakBuffered = Math.max(stats.peakBuffered, c.ws.bufferedAmount);
        if (c.ws.bufferedAmount > 64 * 1024 * 1024) {
          stats.skipped += due;
          return;
        }
        for (let k = 0; k < due; k += 1) {
          c.ws.send(frame((next % users) + 1));
          next += 1;
        }
        stats.sent += Math.max(0, due);
      };
      const timer = setInterval(step, 10);
      this.floods.add(timer);
      this.floodStats.push(stats);
    }
    return list.length;
  }

  // Sends a text message slowly (see Connection.trickle).
  trickle(target, options = {}) {
    const list = this.connectionsOf(target);
    for (const c of list) c.trickle(options);
    return list.length;
  }

  // The `historyPage` knob, applied to a history page about to be sent:
  // `messages` made-up messages (opaque envelopes, ids 1 … messages, older
  // than the page's own) go before the page's own, and `bytes` pads the
  // frame to that size. `channel_id`, when given, limits it to one channel.
  historyPage(frame) {
    const k = this.knobs.historyPage;
    if (k.channel_id !== undefined && k.channel_id !== null && k.channel_id !== frame.channel_id) return frame;
    const out = { ...frame };
    const made = [];
    const sender = frame.messages[0]?.sender_id ?? this.options.idBase;
    for (let i = 1; i <= (k.messages ?? 0); i += 1) {
      made.push({
        id: i, channel_id: frame.channel_id, sender_id: sender, created: 1700000000000 + i, edited: null,
        envelope: {
          v: 1, sender, eph_pk: randomToken(32), nonce: randomToken(24), ct: randomToken(40),
          keys: [], sig: randomToken(64),
        },
        reactions: [],
      });
    }
    out.messages = [...made, ...frame.messages];
    if (made.length) out.has_more = false;
    if (!k.bytes) return out;
    const text = jsonText(out);
    const pad = Math.max(0, k.bytes - text.length - 10);
    return text.slice(0, -1) + ',"pad":"' + 'x'.repeat(pad) + '"}';
  }

  pingClients(target) {
    const list = this.connectionsOf(target);
    for (const c of list) c.ws.ping();
    return list.length;
  }

  // WebSocket ping frames received from clients, also from connections
  // that have since closed.
  pingCount(target) {
    return this.pings.filter((p) => target === undefined || target === null || p.user === target || p.conn === target).length;
  }

  framesFrom(target, t) {
    return this.frames.filter((f) => (target === undefined || target === null || f.user === target || f.conn === target)
      && (t === undefined || t === null || f.t === t));
  }

  sentTo(target, t) {
    return this.sent.filter((f) => (target === undefined || target === null || f.user === target || f.conn === target)
      && (t === undefined || t === null || f.t === t));
  }

  expireSession(username, { cut = true, text = SESSION_EXPIRED_TEXT } = {}) {
    const u = this.requireUser(username);
    u.sessionExpired = true;
    u.sessionExpiredText = text;
    for (const [token, uid] of this.world.tokens) if (uid === u.id) this.world.tokens.delete(token);
    return cut ? this.cutConnections(username) : 0;
  }

  suspend(username, { until = Date.now() + 86400000, reason = '', appeal, appeal_status = '', appeal_response = '', notify = true, cut = false } = {}) {
    const u = this.requireUser(username);
    u.suspension = {
      until: typeof until === 'string' ? BigInt(until) : until,
      reason,
      appeal: appeal ?? randomToken(18),
      appeal_status,
      appeal_response,
    };
    if (notify) for (const c of this.connectionsOf(username)) c.send(msg.suspended(u.suspension));
    if (cut) this.cutConnections(username);
    return { ...u.suspension, until: String(u.suspension.until) };
  }

  unsuspend(username) {
    this.requireUser(username).suspension = null;
  }

  decideAppeal(username, status, response = '') {
    const u = this.requireUser(username);
    if (!u.suspension) throw new Error(`${username} is not suspended`);
    u.suspension.appeal_status = status;
    u.suspension.appeal_response = response;
  }

  // Replaces a user's published keys and tells everyone who sees the user
  // (user_updated), and, when asked, each server's other members
  // (member_joined with the new record).
  replaceKeys(username, { sign_pk, dh_pk, key_sig }, { memberJoined = false, rename } = {}) {
    const u = this.requireUser(username);
    if (rename !== undefined) this.world.renameUser(u, rename);
    if (sign_pk !== undefined) Object.assign(u, { sign_pk, dh_pk, key_sig });
    const record = msg.userUpdated(userInfo(u));
    this.world.toUser(u.id, record);
    this.world.toUsers(this.world.watchersOf(u.id), record);
    if (memberJoined) {
      for (const s of this.world.servers.values()) {
        if (!s.members.includes(u.id)) continue;
        this.world.toUsers(s.members.filter((m) => m !== u.id), msg.memberJoined(s.id, this.world.memberInfo(u.id)));
      }
    }
    return userInfo(u);
  }

  // Grants Plus (until a Unix ms time, or for `days`, 30 by default) or,
  // with grant false, takes it and the user's boosts. Cuts the user's
  // connections unless cut is false: clients learn of Plus when they sign in.
  setPlus(username, { grant = true, until, days, cut = true } = {}) {
    const u = this.requireUser(username);
    return setPlus(this.world, u.id, grant ? plusUntilFrom({ until, days }) : 0, { cut });
  }

  // The current token of a bot, for tests that play the bot's owner.
  botToken(username) {
    const u = this.requireUser(username);
    if (!u.bot) throw new Error(`${username} is not a bot`);
    return u.token;
  }

  // Filed reports: {id, reporter (user name), target, category, details,
  // evidence: [{message_id, key}]}, as received.
  get reports() {
    return this.world.reports.map((r) => ({
      id: r.id, reporter: this.world.user(r.reporter)?.username ?? null, ...r.report,
    }));
  }

  systemMessage(username, body, kind = '') {
    return this.world.postSystemMessage(this.requireUser(username).id, body, kind);
  }

  emailCode(email) {
    return this.world.emailCodes.get(String(email).trim().toLowerCase())?.code ?? null;
  }

  get appeals() {
    return this.world.appeals;
  }

  // The record of user `username`, or of the user of id `id`.
  userRecord(username, id) {
    const u = id !== undefined ? this.world.user(id) : this.world.userByName(username);
    return u ? userInfo(u) : null;
  }

  // Stored messages as the server would send them, oldest first; all
  // channels when channelId is omitted.
  storedMessages(channelId) {
    const out = [];
    for (const [cid, list] of this.world.messages) {
      if (channelId !== undefined && channelId !== null && cid !== channelId) continue;
      for (const m of list) out.push(m);
    }
    return out.sort((a, b) => a.id - b.id).map((m) => JSON.parse(jsonText(storedMessage(m))));
  }

  uploads() {
    return [...this.files.files.values()].map((f) => ({
      id: f.id, owner: this.world.user(f.owner)?.username ?? null, channel_id: f.channel_id, size: f.size,
      chunks: f.chunks, stored: [...f.stored.keys()].sort((a, b) => a - b), complete: f.complete,
      message_id: f.messageId,
    }));
  }

  uploadedChunks(fileId) {
    const f = this.files.files.get(fileId);
    if (!f) return null;
    return [...f.stored.entries()].sort((a, b) => a[0] - b[0]).map(([, b]) => b);
  }

  readMarks(username) {
    const u = this.requireUser(username);
    return Object.fromEntries(this.world.readMarks.get(u.id) ?? new Map());
  }

  // Runs `fn(conn)` once, right after `username`'s next sign-in reply has
  // been sent on connection `conn` (a later call for the same user replaces it).
  onNextSignIn(username, fn) {
    this.signInHooks.set(username, fn);
  }

  reset() {
    this.relay?.reset();
    this.signInHooks.clear();
    this.faults.clear();
    this.knobs = defaultKnobs(this.options.knobs);
  }

  async close() {
    this.faults.endStalled();
    for (const t of this.timers) clearTimeout(t);
    this.timers.clear();
    for (const t of this.floods) clearInterval(t);
    this.floods.clear();
    for (const c of this.connections) {
      c.open = false;
      c.ws.terminate();
    }
    this.connections.clear();
    this.wss?.close();
    for (const sock of this.sockets) sock.destroy();
    if (this.http) await new Promise((r) => { this.http.close(() => r()); });
    this.certs?.cleanup();
    await this.relay?.close();
  }
}
