// The frame encryption worker: the sealed frame format, what opens and what
// is dropped, the per-sender key tables, and the worker itself driven
// through its messages with transferred frame streams.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser } from './harness.mjs';

const env = useBrowser(before, after);

async function page() {
  const b = await env.open({ clock: false });
  await b.page.evaluate(async () => {
    const m = await import('/js/e2ee-worker.js');
    window.E = m;
    window.frame = (len, seed = 1) => Uint8Array.from({ length: len }, (_, i) => (i * 7 + seed) & 255);
    window.rawKey = (seed) => Uint8Array.from({ length: 32 }, (_, i) => (i * 13 + seed) & 255);
    window.withKeys = async (send, recv) => {
      const st = m.makeState();
      if (send) await m.applyMessage(st, { type: 'sendKey', id: send.id, raw: window.rawKey(send.seed) });
      for (const k of recv || []) await m.applyMessage(st, { type: 'key', uid: k.uid, id: k.id, raw: window.rawKey(k.seed) });
      return st;
    };
  });
  return b;
}

test('sealing and opening: sizes, clear codec header, round trip', async () => {
  const b = await page();
  const rows = [
    // kind, frame type, length → sealed length, clear bytes, opens back
    ['audio', undefined, 1, 30, 1, true],
    ['audio', undefined, 120, 149, 1, true],
    ['video', 'key', 100, 129, 10, true],
    ['video', 'key', 6, 35, 6, false], // shorter than the key-frame header: all clear; too short to open
    ['video', 'delta', 500, 529, 3, true],
    ['video', 'delta', 2, 31, 2, false], // both bytes clear; opening needs 32 for a delta frame
    ['video', 'delta', 3, 32, 3, true],
  ];
  const got = await b.page.evaluate(async (rows) => {
    const st = await window.withKeys({ id: 42, seed: 1 }, [{ uid: 7, id: 42, seed: 1 }]);
    const out = [];
    for (const [kind, type, len] of rows) {
      const f = window.frame(len);
      const s = await window.E.sealBytes(st, f, kind, type);
      const clear = [...s.subarray(0, Math.min(len, kind === 'audio' ? 1 : type === 'key' ? 10 : 3))];
      const opened = await window.E.openBytes(st, s, kind, type, 7);
      // the ciphertext differs from the plaintext (when there is any)
      const hidden = len <= clear.length || [...s.subarray(clear.length, len)].join() !== [...f.subarray(clear.length)].join();
      out.push([s.length, clear.join() === [...f.subarray(0, clear.length)].join() ? clear.length : -1, s[s.length - 1],
        opened ? [...opened].join() === [...f].join() : false, hidden]);
    }
    return out;
  }, rows);
  for (let i = 0; i < rows.length; i++) {
    const [kind, type, len, size, clear, opens] = rows[i];
    assert.deepEqual(got[i], [size, clear, 42, opens, true], `${kind} ${type} ${len}`);
  }
  // fresh IVs: the same frame twice seals to different bytes; empty frames pass
  const misc = await b.page.evaluate(async () => {
    const st = await window.withKeys({ id: 1, seed: 2 });
    const f = window.frame(50);
    const a = await window.E.sealBytes(st, f, 'audio');
    const c = await window.E.sealBytes(st, f, 'audio');
    const none = window.E.makeState();
    return {
      differ: [...a].join() !== [...c].join(),
      emptyWithKey: (await window.E.sealBytes(st, new Uint8Array(0), 'video', 'key')).length,
      emptyWithout: await window.E.sealBytes(none, new Uint8Array(0), 'audio'),
      withoutKey: await window.E.sealBytes(none, f, 'audio'),
      emptyIn: (await window.E.openBytes(none, new Uint8Array(0), 'video', 'delta', 7)).length,
    };
  });
  assert.deepEqual(misc, { differ: true, emptyWithKey: 0, emptyWithout: null, withoutKey: null, emptyIn: 0 });
  await b.close();
});

test('opening drops frames that are short, under an unknown key, or changed anywhere', async () => {
  const b = await page();
  const res = await b.page.evaluate(async () => {
    const st = await window.withKeys({ id: 9, seed: 3 }, [{ uid: 7, id: 9, seed: 3 }, { uid: 8, id: 9, seed: 4 }]);
    const f = window.frame(60);
    const s = await window.E.sealBytes(st, f, 'video', 'key'); // 89 bytes: 10 clear, 50+16, 12 IV, id
    const flip = (i) => { const c = s.slice(); c[i] ^= 1; return c; };
    const cases = {
      intact: [s, 7],
      'wrong sender key': [s, 8],
      'sender without keys': [s, 99],
      'unknown key id': [(() => { const c = s.slice(); c[c.length - 1] = 10; return c; })(), 7],
      'clear header byte': [flip(0), 7],
      'last clear byte': [flip(9), 7],
      ciphertext: [flip(20), 7],
      tag: [flip(10 + 50 + 15), 7],
      iv: [flip(s.length - 2), 7],
      truncated: [s.subarray(0, 38), 7], // n + 28
      'tail cut': [s.subarray(1, s.length), 7],
    };
    const out = {};
    for (const [name, [data, uid]] of Object.entries(cases)) {
      const o = await window.E.openBytes(st, data, 'video', 'key', uid);
      out[name] = o ? [...o].join() === [...f].join() : null;
    }
    // a key frame's sealed bytes read as a delta frame: a different header split fails authentication
    out['as delta'] = (await window.E.openBytes(st, s, 'video', 'delta', 7)) ? true : null;
    return out;
  });
  assert.deepEqual(res, {
    intact: true,
    'wrong sender key': null,
    'sender without keys': null,
    'unknown key id': null,
    'clear header byte': null,
    'last clear byte': null,
    ciphertext: null,
    tag: null,
    iv: null,
    truncated: null,
    'tail cut': null,
    'as delta': null,
  });
  await b.close();
});

test('key tables: four keys per sender, replacement keeps age, forget, reset, ids taken low 8 bits', async () => {
  const b = await page();
  const res = await b.page.evaluate(async () => {
    const E = window.E;
    const sender = await window.withKeys({ id: 0, seed: 0 });
    const st = E.makeState();
    const sealed = {};
    for (const id of [1, 2, 3, 4, 5]) {
      await E.applyMessage(sender, { type: 'sendKey', id, raw: window.rawKey(id) });
      sealed[id] = await E.sealBytes(sender, window.frame(20), 'audio');
    }
    const opens = async (id, uid = 7) => !!(await E.openBytes(st, sealed[id], 'audio', undefined, uid));
    const out = {};
    for (const id of [1, 2, 3, 4]) await E.applyMessage(st, { type: 'key', uid: 7, id, raw: window.rawKey(id) });
    // replacing id 1 keeps its place as the oldest
    await E.applyMessage(st, { type: 'key', uid: 7, id: 1, raw: window.rawKey(1) });
    out.four = [await opens(1), await opens(2), await opens(3), await opens(4)];
    await E.applyMessage(st, { type: 'key', uid: 7, id: 5, raw: window.rawKey(5) });
    out.fifth = [await opens(1), await opens(2), await opens(5), [...st.recv.get(7).keys()].join()];
    // a key id is one byte: 261 stores under 5
    await E.applyMessage(st, { type: 'key', uid: 8, id: 261, raw: window.rawKey(5) });
    out.lowByte = await opens(5, 8);
    await E.applyMessage(st, { type: 'route', rid: 3, uid: 8 });
    await E.applyMessage(st, { type: 'forget', uid: 7 });
    out.forgotten = [await opens(5), await opens(5, 8), st.routes.get(3)];
    await E.applyMessage(st, { type: 'sendKey', id: 3, raw: window.rawKey(3) });
    await E.applyMessage(st, { type: 'reset' });
    out.reset = [await opens(5, 8), st.routes.size, await E.sealBytes(st, window.frame(5), 'audio')];
    return out;
  });
  assert.deepEqual(res, {
    four: [true, true, true, true],
    fifth: [false, true, true, '2,3,4,5'],
    lowByte: true,
    forgotten: [false, true, 8],
    reset: [false, 0, null],
  });
  await b.close();
});

// Runs frames through the real worker: messages in order, then one stream.
const throughWorker = (b, steps) => b.page.evaluate(async (steps) => {
  const E = window.E;
  const w = new Worker('/js/e2ee-worker.js', { type: 'module' });
  const results = [];
  for (const s of steps) {
    if (s.type === 'post') {
      w.postMessage(s.msg);
      continue;
    }
    if (s.type !== 'stream') {
      const m = { ...s };
      if (m.seed != null) { m.raw = window.rawKey(m.seed); delete m.seed; }
      w.postMessage(m);
      continue;
    }
    const frames = s.frames.map((f) => ({ type: f.type, data: (f.sealWith
      ? null : window.frame(f.len, f.seed || 1)), ...f }));
    for (const f of frames) {
      if (f.sealWith) {
        const st = await window.withKeys({ id: f.sealWith.id, seed: f.sealWith.seed });
        f.data = await E.sealBytes(st, window.frame(f.len, f.seed || 1), s.kind, f.type);
      }
      f.data = f.data.buffer;
      delete f.sealWith;
    }
    const out = [];
    const readable = new ReadableStream({ start(c) { for (const f of frames) c.enqueue({ type: f.type, data: f.data }); c.close(); } });
    let done;
    const finished = new Promise((r) => { done = r; });
    const writable = new WritableStream({ write(f) { out.push(new Uint8Array(f.data)); }, close() { done(); } });
    w.postMessage({ type: 'stream', op: s.op, kind: s.kind, uid: s.uid, rid: s.rid, readable, writable }, [readable, writable]);
    await finished;
    // check what came out in the page: sealed frames open under the expected key
    const summary = [];
    for (const o of out) {
      if (s.check) {
        const st = await window.withKeys(null, [{ uid: 1, id: s.check.id, seed: s.check.seed }]);
        const opened = await E.openBytes(st, o, s.kind, 'delta', 1);
        summary.push(opened ? [...opened].join() === [...window.frame(opened.length, 1)].join() && opened.length : 'closed');
      } else {
        summary.push([...o].join() === [...window.frame(o.length, 1)].join() ? o.length : 'changed');
      }
    }
    results.push(summary);
  }
  w.terminate();
  return results;
}, steps);

test('the worker: key before stream, order kept, routes decide whose keys open, nothing clear goes out', async () => {
  const b = await page();
  const A = 'audio';
  const res = await throughWorker(b, [
    // no sending key yet: every outgoing frame is dropped
    { type: 'stream', op: 'encrypt', kind: A, rid: 1, frames: [{ len: 10 }, { len: 20 }] },
    // a key posted right before the stream seals its first frame
    { type: 'sendKey', id: 4, seed: 11 },
    { type: 'stream', op: 'encrypt', kind: A, rid: 2, frames: [{ len: 10 }, { len: 0 }, { len: 30 }, { len: 1 }], check: { id: 4, seed: 11 } },
    // a route that arrives before the stream of the same id wins over the stream's uid
    { type: 'key', uid: 7, id: 4, seed: 11 },
    { type: 'route', rid: 9, uid: 7 },
    { type: 'stream', op: 'decrypt', kind: A, uid: 8, rid: 9,
      frames: [{ len: 12, sealWith: { id: 4, seed: 11 } }, { len: 40, sealWith: { id: 5, seed: 11 } }, { len: 0 }, { len: 25, sealWith: { id: 4, seed: 11 } }] },
    // the stream's own uid when no route was given: 8 has no keys
    { type: 'stream', op: 'decrypt', kind: A, uid: 8, rid: 10, frames: [{ len: 12, sealWith: { id: 4, seed: 11 } }, { len: 0 }] },
    { type: 'forget', uid: 7 },
    { type: 'stream', op: 'decrypt', kind: A, uid: 7, rid: 11, frames: [{ len: 12, sealWith: { id: 4, seed: 11 } }] },
    { type: 'reset' },
    { type: 'stream', op: 'encrypt', kind: A, rid: 12, frames: [{ len: 10 }] },
  ]);
  assert.deepEqual(res, [
    [],
    [10, 0, 30, 1],
    [12, 0, 25], // the frame under the unknown id 5 is dropped; order kept
    [0],
    [],
    [],
  ]);
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('the worker: a stream it cannot pipe and a key it cannot import cost only themselves', async () => {
  const b = await page();
  const A = 'audio';
  const res = await throughWorker(b, [
    { type: 'post', msg: { type: 'stream', op: 'encrypt', kind: A, rid: 1 } },
    { type: 'sendKey', id: 4, seed: 11 },
    { type: 'stream', op: 'encrypt', kind: A, rid: 2, frames: [{ len: 10 }], check: { id: 4, seed: 11 } },
    { type: 'post', msg: { type: 'stream', op: 'encrypt', kind: A, rid: 3, readable: 'not a stream' } },
    { type: 'post', msg: { type: 'sendKey', id: 5, raw: new Uint8Array(3) } },
    { type: 'key', uid: 7, id: 6, seed: 12 },
    { type: 'stream', op: 'encrypt', kind: A, rid: 4, frames: [{ len: 20 }], check: { id: 4, seed: 11 } },
    { type: 'stream', op: 'decrypt', kind: A, uid: 7, rid: 5, frames: [{ len: 12, sealWith: { id: 6, seed: 12 } }] },
  ]);
  assert.deepEqual(res, [[10], [20], [12]]);
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('IVs: every sealed frame carries its own, across refills of the random block, and every frame opens', async () => {
  const b = await page();
  const res = await b.page.evaluate(async () => {
    const st = await window.withKeys({ id: 3, seed: 5 }, [{ uid: 7, id: 3, seed: 5 }]);
    const ivs = new Set();
    let opened = 0;
    const n = 1000; // the block holds 341 IVs: two refills and more
    for (let i = 0; i < n; i++) {
      const s = await window.E.sealBytes(st, window.frame(40, i), 'audio');
      ivs.add([...s.subarray(s.length - 13, s.length - 1)].join());
      if (await window.E.openBytes(st, s, 'audio', undefined, 7)) opened++;
    }
    return { distinct: ivs.size, opened };
  });
  assert.deepEqual(res, { distinct: 1000, opened: 1000 });
  await b.close();
});

test('the pipe: a failing side or a failing seal cancels both, a frame that fails to open costs only itself, and the pipe ends without rejecting', async () => {
  const b = await page();
  const res = await b.page.evaluate(async () => {
    const st = await window.withKeys({ id: 1, seed: 1 });
    const frames = (n) => Array.from({ length: n }, (_, i) => ({ data: window.frame(20, i).buffer }));
    const out = {};
    // the writable fails at its second frame: the readable is cancelled
    {
      let cancelled = null;
      let i = 0;
      const all = frames(5);
      const readable = new ReadableStream({ pull(c) { if (i < all.length) c.enqueue(all[i++]); }, cancel(r) { cancelled = String(r); } });
      let written = 0;
      const writable = new WritableStream({ write() { written++; if (written === 2) throw new Error('connection closed'); } });
      const ended = await window.E.pipe(st, { op: 'encrypt', kind: 'audio', readable, writable }).then(() => 'resolved', () => 'rejected');
      out.writeFails = { ended, written, cancelled };
    }
    // the readable fails: the writable is aborted
    {
      let aborted = null;
      let c0;
      const readable = new ReadableStream({ start(c) { c0 = c; c.enqueue(frames(1)[0]); } });
      const writable = new WritableStream({ write() { c0.error(new Error('receiver gone')); }, abort(r) { aborted = String(r); } });
      const ended = await window.E.pipe(st, { op: 'encrypt', kind: 'audio', readable, writable }).then(() => 'resolved', () => 'rejected');
      out.readFails = { ended, aborted };
    }
    // the readable ends: the writable is closed
    {
      let closed = false;
      const all = frames(3);
      const readable = new ReadableStream({ start(c) { for (const f of all) c.enqueue(f); c.close(); } });
      const writable = new WritableStream({ close() { closed = true; } });
      const ended = await window.E.pipe(st, { op: 'encrypt', kind: 'audio', readable, writable }).then(() => 'resolved', () => 'rejected');
      out.ends = { ended, closed };
    }
    // the AES-GCM call refuses to seal (a key that may only decrypt): nothing
    // goes out, the readable is cancelled and the writable aborted
    {
      const raw = window.rawKey(1);
      const sealOnly = { ...window.E.makeState(), send: { id: 1, key: await crypto.subtle.importKey('raw', raw, 'AES-GCM', false, ['decrypt']) } };
      let cancelled = null;
      let aborted = null;
      let i = 0;
      const all = frames(3);
      const readable = new ReadableStream({
        pull(c) { if (i < all.length) c.enqueue(all[i++]); else c.close(); },
        cancel(r) { cancelled = r && r.name; },
      });
      let written = 0;
      const writable = new WritableStream({ write() { written++; }, abort(r) { aborted = r && r.name; } });
      const ended = await window.E.pipe(sealOnly, { op: 'encrypt', kind: 'audio', readable, writable }).then(() => 'resolved', () => 'rejected');
      out.sealFails = { ended, written, cancelled, aborted };
    }
    // opening: a frame under a known key id that fails authentication (sealed
    // with other key bytes under the same id) is dropped, and the frames
    // after it still open, in order
    {
      const rx = await window.withKeys(null, [{ uid: 7, id: 1, seed: 1 }]);
      const other = await window.withKeys({ id: 1, seed: 2 });
      const sealed = [];
      for (const [s, seed] of [[st, 1], [other, 2], [st, 3]]) sealed.push({ data: (await window.E.sealBytes(s, window.frame(20, seed), 'audio')).buffer });
      const readable = new ReadableStream({ start(c) { for (const f of sealed) c.enqueue(f); c.close(); } });
      const got = [];
      let closed = false;
      const writable = new WritableStream({ write(f) { got.push(new Uint8Array(f.data)[5]); }, close() { closed = true; } });
      const ended = await window.E.pipe(rx, { op: 'decrypt', kind: 'audio', uid: 7, rid: 1, readable, writable }).then(() => 'resolved', () => 'rejected');
      out.openFails = { ended, got, closed };
    }
    // streams that are not streams
    out.notStreams = await window.E.pipe(st, { op: 'encrypt', kind: 'audio', readable: 'x', writable: null }).then(() => 'resolved', () => 'rejected');
    return out;
  });
  assert.deepEqual(res, {
    writeFails: { ended: 'resolved', written: 2, cancelled: 'Error: connection closed' },
    readFails: { ended: 'resolved', aborted: 'Error: receiver gone' },
    ends: { ended: 'resolved', closed: true },
    sealFails: { ended: 'resolved', written: 0, cancelled: 'InvalidAccessError', aborted: 'InvalidAccessError' },
    openFails: { ended: 'resolved', got: [36, 38], closed: true }, // byte 5 of the first and third frames (seeds 1 and 3)
    notStreams: 'resolved',
  });
  await b.close();
});
