// The server's relay gateway: answers the four relay requests of a client
// (sfu_publish, sfu_subscribe, sfu_renegotiate, sfu_unsubscribe) by driving
// the media relay (relay.mjs), which runs in a child process, and sends back
// what the service's gateway sends: sfu_answer {sdp}, sfu_offer {sdp,
// tracks: [{mid, user_id, name}]}, sfu_renegotiated, or sfu_failed {op,
// message}. It marks a participant live in the call's roster once its
// publish connection is up, and tells a client whose receive connection the
// relay lost with an unasked sfu_failed {op: 'receive_reset'}.
//
// Knobs: failNext (the next matching request is answered by sfu_failed),
// holdNext (the next matching request waits for release()), drop (ends a
// participant's relay connections).
import { fork } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const RELAY_MAIN = path.join(path.dirname(fileURLToPath(import.meta.url)), 'relay.mjs');
// werift is a large library: on a busy machine its loading alone takes seconds.
const START_WAIT_MS = 60000;

const OPS = {
  sfu_publish: 'publish',
  sfu_subscribe: 'subscribe',
  sfu_renegotiate: 'renegotiate',
  sfu_unsubscribe: 'unsubscribe',
};

export class RelayGateway {
  // io: {reply(conn, frame, request), toUser(uid, frame), setLive(uid, live),
  // inCall(uid) -> channel id or null, callOf(uid) -> Set of user ids}
  constructor(io) {
    this.io = io;
    this.proc = null;
    this.nextId = 1;
    this.pending = new Map();
    this.rules = []; // {action: 'fail'|'hold', kind, user, op, message}
    this.held = [];
    this.requests = []; // every relay request seen: {user, t, at, answer}
  }

  async start() {
    this.proc = fork(RELAY_MAIN, ['--relay-process'], { stdio: ['ignore', 'inherit', 'inherit', 'ipc'] });
    await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('the relay process did not start')), START_WAIT_MS);
      this.proc.once('exit', (code) => { clearTimeout(timer); reject(new Error(`the relay process exited ${code}`)); });
      this.proc.on('message', (m) => {
        if (m && m.event === 'ready') {
          clearTimeout(timer);
          resolve();
        } else {
          this.onMessage(m);
        }
      });
    });
    this.proc.removeAllListeners('exit');
    this.proc.on('exit', () => {
      for (const p of this.pending.values()) p.reject(new Error('the relay stopped'));
      this.pending.clear();
      this.proc = null;
    });
  }

  onMessage(m) {
    if (!m || typeof m !== 'object') return;
    if (m.event === 'live') {
      this.io.setLive(m.user, m.live);
      return;
    }
    if (m.event === 'receive_lost') {
      this.io.toUser(m.user, { t: 'sfu_failed', op: 'receive_reset', message: 'The relay lost your receiving connection' });
      return;
    }
    const p = this.pending.get(m.id);
    if (!p) return;
    this.pending.delete(m.id);
    if ('error' in m) p.reject(new Error(m.error));
    else p.resolve(m.ok);
  }

  // One operation of the relay process.
  call(op, args = {}) {
    if (!this.proc) return Promise.reject(new Error('The voice relay is not running'));
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      this.proc.send({ id, op, ...args });
    });
  }

  // ---- knobs ----

  // The next relay request (of `kind`, e.g. 'sfu_subscribe', and from
  // `user`, a user id, when given) is answered by sfu_failed {op, message};
  // op defaults to the request's operation ('publish', 'subscribe', ...).
  failNext({ kind = null, user = null, op = null, message = 'The relay refused the request' } = {}) {
    this.rules.push({ action: 'fail', kind, user, op, message });
  }

  // The next matching relay request is held unanswered until release().
  holdNext({ kind = null, user = null } = {}) {
    this.rules.push({ action: 'hold', kind, user });
  }

  // Handles the held requests now, in the order they came; answers how many.
  release() {
    const list = this.held.splice(0);
    for (const h of list) this.handle(h.conn, h.uid, h.m, h.t);
    return list.length;
  }

  // Ends a participant's relay connections (which: 'publish', 'receive' or
  // 'both'). A dropped receive session is reported to the participant as
  // sfu_failed {op: 'receive_reset'}, as the service's gateway does when it
  // finds one dead; a dropped publish session takes the participant off the
  // live list.
  async drop(uid, which = 'both') {
    const had = await this.call('drop', { user: uid, which });
    if (had.receive && which !== 'publish') {
      this.io.toUser(uid, { t: 'sfu_failed', op: 'receive_reset', message: 'The relay dropped your receiving connection' });
    }
    return had;
  }

  reset() {
    this.rules = [];
    this.release();
  }

  // ---- requests ----

  // A relay request from a signed-in connection.
  request(conn, uid, m) {
    const t = m.t;
    const i = this.rules.findIndex((r) => (r.kind === null || r.kind === t) && (r.user === null || r.user === uid));
    if (i >= 0) {
      const rule = this.rules.splice(i, 1)[0];
      if (rule.action === 'hold') {
        this.requests.push({ user: uid, t, at: Date.now(), answer: 'held' });
        this.held.push({ conn, uid, m, t });
        return;
      }
      this.requests.push({ user: uid, t, at: Date.now(), answer: 'sfu_failed' });
      this.io.reply(conn, { t: 'sfu_failed', op: rule.op ?? OPS[t], message: rule.message }, t);
      return;
    }
    this.handle(conn, uid, m, t);
  }

  handle(conn, uid, m, t) {
    const seen = { user: uid, t, at: Date.now(), answer: null };
    this.requests.push(seen);
    const fail = (message) => {
      seen.answer = 'sfu_failed';
      this.io.reply(conn, { t: 'sfu_failed', op: OPS[t], message }, t);
    };
    const answer = (frame) => {
      seen.answer = frame.t;
      this.io.reply(conn, frame, t);
    };
    if (this.io.inCall(uid) === null) {
      fail('You are not in a call');
      return;
    }
    let work;
    switch (t) {
      case 'sfu_publish':
        work = this.call('publish', { user: uid, sdp: m.sdp, tracks: m.tracks })
          .then((r) => answer({ t: 'sfu_answer', sdp: r.sdp }));
        break;
      case 'sfu_subscribe': {
        const call = this.io.callOf(uid);
        const others = m.user_ids.filter((u) => !call.has(u));
        if (others.length) {
          fail('not in this call');
          return;
        }
        work = this.call('subscribe', { user: uid, targets: m.user_ids })
          .then((r) => answer({ t: 'sfu_offer', sdp: r.sdp, tracks: r.tracks }));
        break;
      }
      case 'sfu_renegotiate':
        work = this.call('renegotiate', { user: uid, sdp: m.sdp }).then(() => answer({ t: 'sfu_renegotiated' }));
        break;
      case 'sfu_unsubscribe':
        work = this.call('unsubscribe', { user: uid, mids: m.mids })
          .then((r) => answer(r.sdp ? { t: 'sfu_offer', sdp: r.sdp, tracks: [] } : { t: 'sfu_renegotiated' }));
        break;
      default:
        return;
    }
    work.catch((e) => fail(String((e && e.message) || e)));
  }

  // The participant left its call (or went offline): its relay sessions end.
  left(uid) {
    if (this.proc) this.call('leave', { user: uid }).catch(() => {});
  }

  // The payloads of the last frames the relay forwarded from `uid`'s track
  // named `name` ('mic', 'cam', 'screen', 'screen-audio'), oldest first:
  // {received, forwarded, frames: [{at, data (base64)}], keyFrame (the last
  // VP8 key frame, or null)}, or null.
  frames(uid, name) {
    return this.call('frames', { user: uid, name });
  }

  info() {
    return this.call('info');
  }

  async close() {
    const proc = this.proc;
    if (!proc) return;
    const exited = new Promise((r) => proc.once('exit', r));
    proc.disconnect();
    const timer = setTimeout(() => proc.kill('SIGKILL'), 3000);
    await exited;
    clearTimeout(timer);
  }
}
