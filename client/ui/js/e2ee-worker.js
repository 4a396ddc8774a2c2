// Frame encryption worker: one per relay session. Every encoded frame we send
// is sealed with AES-256-GCM under our current sending key; every frame we
// receive is opened with its sender's key before it reaches the decoder, so
// the relay only ever forwards ciphertext.
//
// Sealed frame: clear codec header (n bytes) | ciphertext + 16-byte tag |
// 12-byte IV | 1-byte key id. The clear header (Opus TOC byte; VP8 frame
// tag, plus start code and size on key frames) keeps the packetiser and the
// decoder working and is authenticated as additional data.
//
// Page messages: stream {op, kind, uid, rid, readable, writable},
// sendKey {id, raw}, key {uid, id, raw}, route {rid, uid}, forget {uid},
// reset. Nothing is sent back; terminating the worker drops every key.

export const IV = 12;
export const TAG = 16;
export const MAX_KEYS = 4;

// Clear-header size of a frame by media kind and frame type.
export function clearBytes(kind, type) {
  if (kind === 'audio') return 1;
  return type === 'key' ? 10 : 3;
}

export function makeState() {
  return { send: null, recv: new Map(), routes: new Map() };
}

// IVs are cut from a block of random bytes, taken afresh from the random
// source when used up: one call to it per 341 frames rather than one per
// frame (a call costs microseconds whatever the number of bytes it gives, a
// good part of sealing a small frame). Every IV is handed out once; a new
// block replaces the old one rather than overwriting it, so an IV already
// handed out never changes.
const IV_BLOCK = 4096;
let ivBlock = new Uint8Array(0);
let ivNext = 0;

function freshIv() {
  if (ivNext + IV > ivBlock.length) {
    ivBlock = crypto.getRandomValues(new Uint8Array(IV_BLOCK));
    ivNext = 0;
  }
  const iv = ivBlock.subarray(ivNext, ivNext + IV);
  ivNext += IV;
  return iv;
}

export function importKey(raw) {
  return crypto.subtle.importKey('raw', raw, { name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt']);
}

// Sealing and opening each come in two halves: the first, synchronous,
// issues the one AES-GCM call and lays the new frame out around the part the
// call will fill, while the engine encrypts or decrypts on a thread of its
// own (it copies its input when asked); the pipe then awaits the call alone
// and copies its result in. The new frame's buffer is written through while
// the call runs: a new buffer's pages each cost a fault on their first write
// in this engine (some 12 faults, 50-80 µs, for a 60 KB key frame), which
// would otherwise come after the wait rather than during it.
//
// A started frame is {out, at, result}: `out` the new frame, `at` where the
// call's result goes in it, `result` the call's promise.

// Starts sealing one frame's bytes: null when the frame must be dropped, the
// bytes themselves when they pass unchanged, else a started frame.
function startSeal(st, data, kind, type) {
  const k = st.send; // key and id are taken together, once per frame
  if (!k) return null;
  if (data.length === 0) return data;
  const n = Math.min(clearBytes(kind, type), data.length);
  const iv = freshIv();
  const result = crypto.subtle.encrypt(
    { name: 'AES-GCM', iv, additionalData: data.subarray(0, n), tagLength: 128 }, k.key, data.subarray(n));
  const out = new Uint8Array(data.length + TAG + IV + 1);
  out.set(data.subarray(0, n), 0);
  out.fill(0, n, data.length + TAG);
  out.set(iv, data.length + TAG);
  out[out.length - 1] = k.id;
  return { out, at: n, result };
}

// Starts opening one sealed frame from uid, answering as startSeal does. A
// started frame whose call fails (wrong key, changed bytes) is dropped.
function startOpen(st, data, kind, type, uid) {
  if (data.length === 0) return data;
  const n = clearBytes(kind, type);
  if (data.length < n + TAG + IV + 1) return null;
  const keys = st.recv.get(uid);
  const key = keys && keys.get(data[data.length - 1]);
  if (!key) return null;
  const ivAt = data.length - 1 - IV;
  const result = crypto.subtle.decrypt(
    { name: 'AES-GCM', iv: data.subarray(ivAt, ivAt + IV), additionalData: data.subarray(0, n), tagLength: 128 },
    key, data.subarray(n, ivAt));
  const out = new Uint8Array(ivAt - TAG);
  out.set(data.subarray(0, n), 0);
  out.fill(0, n);
  return { out, at: n, result };
}

// Seals one frame's bytes; null when the frame must be dropped.
export async function sealBytes(st, data, kind, type) {
  const s = startSeal(st, data, kind, type);
  if (!s || s === data) return s;
  s.out.set(new Uint8Array(await s.result), s.at);
  return s.out;
}

// Opens one sealed frame from uid; null when it must be dropped.
export async function openBytes(st, data, kind, type, uid) {
  const s = startOpen(st, data, kind, type, uid);
  if (!s || s === data) return s;
  try {
    s.out.set(new Uint8Array(await s.result), s.at);
  } catch {
    return null;
  }
  return s.out;
}

// Applies one key-table message. Imports complete before the next message.
export async function applyMessage(st, m) {
  switch (m.type) {
    case 'sendKey': {
      const key = await importKey(m.raw);
      st.send = { id: m.id & 255, key };
      break;
    }
    case 'key': {
      const key = await importKey(m.raw);
      let keys = st.recv.get(m.uid);
      if (!keys) { keys = new Map(); st.recv.set(m.uid, keys); }
      // a Map keeps the first insertion's place when an id is replaced
      keys.set(m.id & 255, key);
      while (keys.size > MAX_KEYS) keys.delete(keys.keys().next().value);
      break;
    }
    case 'route':
      st.routes.set(m.rid, m.uid);
      break;
    case 'forget':
      st.recv.delete(m.uid);
      break;
    case 'reset':
      st.send = null;
      st.recv.clear();
      st.routes.clear();
      break;
    default:
      break;
  }
}

// Pipes one sender's or receiver's frames through sealing or opening: reads
// a frame, seals or opens it, and writes it before reading the next, so their
// order is kept. When the streams end the writable is closed; when either
// fails (its connection closed) or a step throws, both sides are cancelled
// and the pipe ends without a word. Never rejects.
export async function pipe(st, { op, kind, uid, rid, readable, writable }) {
  if (rid != null && uid != null && !st.routes.has(rid)) st.routes.set(rid, uid);
  let reader = null;
  let writer = null;
  try {
    reader = readable.getReader();
    writer = writable.getWriter();
    for (;;) {
      const { value: frame, done } = await reader.read();
      if (done) break;
      const data = new Uint8Array(frame.data);
      const type = kind === 'video' ? frame.type : undefined;
      const s = op === 'encrypt'
        ? startSeal(st, data, kind, type)
        : startOpen(st, data, kind, type, st.routes.has(rid) ? st.routes.get(rid) : uid);
      if (!s) continue;
      if (s !== data) {
        let bytes;
        if (op === 'encrypt') {
          bytes = await s.result; // a failure to seal ends the pipe: nothing goes out in the clear
        } else {
          try { bytes = await s.result; } catch { continue; }
        }
        s.out.set(new Uint8Array(bytes), s.at);
        frame.data = s.out.buffer;
      }
      await writer.write(frame);
    }
    await writer.close();
  } catch (e) {
    if (reader) reader.cancel(e).catch(() => {});
    if (writer) writer.abort(e).catch(() => {});
  }
}

// Worker wiring: only when running as a worker.
if (typeof WorkerGlobalScope !== 'undefined' && self instanceof WorkerGlobalScope) {
  const st = makeState();
  let queue = Promise.resolve();
  // Messages are handled one after another, each on its own: one that fails
  // (a stream the engine refuses, a key that does not import) costs only
  // itself, never the messages after it.
  const enqueue = (fn) => { queue = queue.then(fn).catch(() => {}); };
  self.onmessage = (e) => {
    const m = e.data || {};
    if (m.type === 'stream') {
      // ordered behind any key import still running; the stream itself runs on
      enqueue(() => { pipe(st, m); });
      return;
    }
    enqueue(() => applyMessage(st, m));
  };
  if ('RTCTransformEvent' in self) {
    self.onrtctransform = (e) => {
      const tr = e.transformer;
      const o = tr.options || {};
      enqueue(() => {
        pipe(st, { op: o.op, kind: o.kind, uid: o.uid, rid: o.rid, readable: tr.readable, writable: tr.writable });
      });
    };
  }
}
