// Key round trips to the page of a program, timed from a thread of their
// own: a benchmark that sends a peer's frames of megabytes from its main
// thread is busy for tens of milliseconds at a time (writing and collecting
// them), and key presses timed there would time the benchmark as well as
// the page. The thread keeps a DevTools connection of its own to the page
// (the endpoint takes several) and sends a key press every tenth of a
// second, timed until the page has handled it.
//
//   const probe = startKeyProbe(app.port, keys);   // keys: [] filled with {at, ms}
//   ...
//   await probe.stop();
import { Worker, isMainThread, parentPort, workerData } from 'node:worker_threads';
import { setTimeout as sleep } from 'node:timers/promises';
import WebSocket from 'ws';

export function startKeyProbe(port, keys) {
  const worker = new Worker(new URL(import.meta.url), { workerData: { port } });
  // (it keeps no benchmark that has failed from ending)
  worker.unref();
  const ready = new Promise((resolve, reject) => {
    worker.on('message', (m) => {
      if (m.ready) resolve();
      else keys.push(m);
    });
    worker.once('error', reject);
  });
  return {
    ready,
    stop: async () => {
      worker.postMessage('stop');
      await new Promise((resolve) => worker.once('exit', resolve));
    },
  };
}

async function probe(port) {
  const list = await (await fetch(`http://127.0.0.1:${port}/json`)).json();
  const page = list.find((t) => t.type === 'page' && t.url.startsWith('tolvane://localhost/'));
  if (!page) throw new Error('no page on the debugging endpoint');
  const ws = new WebSocket(page.webSocketDebuggerUrl, { perMessageDeflate: false });
  await new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject); });
  let next = 1;
  const waiting = new Map();
  ws.on('message', (data) => {
    const msg = JSON.parse(data.toString('utf8'));
    const done = waiting.get(msg.id);
    if (done) { waiting.delete(msg.id); done(msg); }
  });
  const send = (method, params) => new Promise((resolve) => {
    const id = next++;
    waiting.set(id, resolve);
    ws.send(JSON.stringify({ id, method, params }));
  });
  let probing = true;
  parentPort.on('message', (m) => { if (m === 'stop') probing = false; });
  parentPort.postMessage({ ready: true });
  while (probing) {
    const at = Date.now();
    await send('Input.dispatchKeyEvent', { type: 'rawKeyDown', key: 'Shift', code: 'ShiftLeft', windowsVirtualKeyCode: 16, modifiers: 8 });
    await send('Input.dispatchKeyEvent', { type: 'keyUp', key: 'Shift', code: 'ShiftLeft', windowsVirtualKeyCode: 16 });
    parentPort.postMessage({ at, ms: Date.now() - at });
    await sleep(100);
  }
  ws.close();
  process.exit(0);
}

if (!isMainThread && workerData && workerData.port) await probe(workerData.port);
