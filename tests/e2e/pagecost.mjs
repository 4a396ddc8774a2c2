// What a page of the real program pays for what a scripted peer sends it,
// read the same way by every end-to-end test that compares two pages: the
// renderer's memory, the longest wait for a key; and the peers' messages
// sealed beforehand and sent at once, and their files.
import assert from 'node:assert/strict';
import { sleep } from './harness.mjs';
import { httpRequest } from '../server/peer.mjs';
import { newFileKey, sealEnvelope, sealFileChunk } from '../server/sealing.mjs';
import { pssTree } from '../../bench/support/procmem.mjs';

export const MIB = 1024 * 1024;
export const mib = (n) => (n / MIB).toFixed(0);

// How long a page is watched after it has drawn what it was sent.
export const SETTLE_MS = 60000;

// The longest key round trip a page may take against the page it is
// compared with, with room for what a busy two-core machine adds to one
// page and not the other: the faults this guards against kept a page from
// answering for seconds on end, while the memory compared beside it
// catches the faults whose stalls were shorter.
export const answerBound = (against) => 2 * against + 3000;

// Key presses sent to a page one after the other, 100 ms apart, each timed
// until the page has handled it (the DevTools protocol answers a key event
// then), until `stop` is called (or the program has been closed): the
// longest round trip.
export function probeKeys(ui) {
  let probing = true;
  let longest = 0;
  const loop = (async () => {
    while (probing) {
      const at = Date.now();
      try {
        await ui.cdp.send('Input.dispatchKeyEvent', { type: 'rawKeyDown', key: 'Shift', code: 'ShiftLeft', windowsVirtualKeyCode: 16, modifiers: 8 });
        await ui.cdp.send('Input.dispatchKeyEvent', { type: 'keyUp', key: 'Shift', code: 'ShiftLeft', windowsVirtualKeyCode: 16 });
      } catch {
        return;
      }
      longest = Math.max(longest, Date.now() - at);
      await sleep(100);
    }
  })();
  return async () => {
    probing = false;
    await loop;
    return longest;
  };
}

// A renderer's memory (PSS), read as the benchmarks read it, with its share
// of the files it maps (the engine's libraries, fonts) counted as at
// `start`: that share follows the other programs on the machine that map
// the same files, as they start and end, by tens of MiB; what the page
// holds is the rest, its own memory.
export function renderer(ui, start) {
  const p = pssTree(ui.app.proc.pid);
  return { pss: p.renderer, own: p.rendererAnon, held: start ? start.pss + p.rendererAnon - start.own : p.renderer };
}

// The renderer of each of `uis` read every half second from now until
// `stop` is called, which answers the most each held (as renderer() counts
// it against its reading at the start) at any one reading. One that holds
// more than `cap` is ended at once, and `over(i)` called (the test has
// failed then, and the page may be on its way to taking all the machine
// has: it is not read again).
export function samplePeaks(uis, { cap = Infinity, over = () => {} } = {}) {
  const start = uis.map((ui) => renderer(ui));
  const peaks = start.map((s) => s.pss);
  const read = () => uis.forEach((ui, i) => {
    if (peaks[i] > cap) return;
    peaks[i] = Math.max(peaks[i], renderer(ui, start[i]).held);
    if (peaks[i] <= cap) return;
    for (const pid of pssTree(ui.app.proc.pid).rendererPids) {
      try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ }
    }
    over(i);
  });
  const timer = setInterval(read, 500);
  return {
    start,
    stop: () => {
      clearInterval(timer);
      read();
      return peaks;
    },
  };
}

// Whether the open channel holds `count` messages and draws the newest.
export const arrived = (count) => `import(new URL('js/state.js', document.baseURI).href).then(({ S }) => {
  const list = S.msgs.get(S.route.channelId)?.list ?? [];
  const rows = document.querySelectorAll('.msg-list .msg');
  return list.length >= ${count} && rows.length > 0 && Number(rows[rows.length - 1].dataset.id) === list[list.length - 1].id;
})`;

// A scripted peer's session once everything it had to ask of the server
// has been asked: from here on it only sends, and counts the copies of its
// own messages that come back (each is stored then) without reading them.
export class Sender {
  constructor(session) {
    this.session = session;
    this.echoed = 0;
    session.ws.removeAllListeners('message');
    session.ws.on('message', (data) => { if (data.toString('utf8', 0, 14) === '{"t":"message"') this.echoed += 1; });
  }

  get account() {
    return this.session.account;
  }

  // A send_message frame of `body` (see bodyText) to `channel`, sealed for
  // `audience` ([{id, dhPk}]).
  frame(channel, audience, body) {
    return JSON.stringify({ t: 'send_message', channel_id: channel.id, attachments: [],
      envelope: sealEnvelope(this.account.identity, this.account.id, `msg:${channel.id}`, bodyText(body), audience) });
  }
}

// A message body as sealed: an object, written with its `ts` now, or the
// text of one already written (a body too large for JSON.stringify to write
// quickly).
export const bodyText = (body) => (typeof body === 'string' ? body : JSON.stringify({ ...body, ts: Date.now() }));

// Sends frames at once, as a peer bent on it would, each [sender, frame] in
// the order given (so that pages sent theirs by different peers get them at
// the same pace), and waits until the server has stored every message.
export async function sendAll(frames) {
  const want = new Map();
  for (const [sender, frame] of frames) {
    if (!want.has(sender)) want.set(sender, sender.echoed);
    if (frame.startsWith('{"t":"send_message"')) want.set(sender, want.get(sender) + 1);
    sender.session.ws.send(frame);
  }
  // (a busy machine stores hundreds of MiB slowly: the run fails only once
  // the server has stored nothing more for two minutes)
  for (const [sender, target] of want) {
    let seen = sender.echoed;
    let since = Date.now();
    while (sender.echoed < target) {
      if (sender.echoed !== seen) [seen, since] = [sender.echoed, Date.now()];
      assert.ok(Date.now() < since + 120000, `the server stored ${sender.echoed} of ${target} messages of ${sender.account.username}`);
      await sleep(100);
    }
  }
}

// Uploads for a scripted peer (a signed-in session) to `channel` through
// the server's file interface at `http`, as a client does: `upload(bytes,
// fields)` stores the file encrypted in one chunk and answers its
// reference for a message body (with `fields`: its name, type, size in
// pixels).
export function uploader(session, http, channel) {
  const api = async (method, path, body, want, headers = {}) => {
    const r = await httpRequest(`${http}${path}`, { method, body, headers: { Authorization: `Bearer ${session.account.httpToken}`, ...headers } });
    assert.equal(r.status, want, `${method} ${path}: ${r.text}`);
    return r;
  };
  return async (bytes, fields) => {
    const made = await api('POST', '/api/files', JSON.stringify({ channel_id: channel.id, size: bytes.length, chunks: 1 }), 200,
      { 'Content-Type': 'application/json' });
    const id = JSON.parse(made.text).file_id;
    const fileKey = newFileKey();
    await api('PUT', `/api/files/${id}/chunks/0`, sealFileChunk(fileKey, 0, true, bytes), 204);
    await api('POST', `/api/files/${id}/complete`, undefined, 204);
    return { id, size: bytes.length, key: fileKey.key.toString('base64'), nonce: fileKey.prefix.toString('base64'), chunks: 1, ...fields };
  };
}
