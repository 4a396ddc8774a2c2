// Asks the page of a program started with QTWEBENGINE_REMOTE_DEBUGGING on
// 127.0.0.1:<port> for what its renderer holds, and prints one "key value"
// line per figure (bench_startup --devtools collects them):
//   - the JS heap (Runtime.getHeapUsage) and the engine's page metrics
//     (Performance.getMetrics: DOM nodes, layout objects, listeners...);
//   - the scripts the page has compiled (count and source size);
//   - a heap snapshot's self sizes by kind of heap object ("code" is the
//     compiled code; the snapshot collects garbage first, so it comes last).
// With --paint it prints only when the page painted first and first painted
// content (bench_startup reads it for every run), each as the system clock's
// time in ms since the epoch: "paint.first-paint.epoch.ms <ms>" and
// "paint.first-contentful-paint.epoch.ms <ms>" (a paint the page has not
// made is left out).
// Usage: node devtools-probe.mjs <port> [--paint]
import WebSocket from 'ws';

const port = Number(process.argv[2]);
const paintOnly = process.argv.includes('--paint');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function pageTarget() {
  const deadline = Date.now() + 20000;
  while (Date.now() < deadline) {
    try {
      const list = await (await fetch(`http://127.0.0.1:${port}/json`)).json();
      const page = list.find((t) => t.type === 'page');
      if (page) return page;
    } catch {
      // not listening yet
    }
    await sleep(100);
  }
  throw new Error('no page on the debugging endpoint');
}

const target = await pageTarget();
const ws = new WebSocket(target.webSocketDebuggerUrl, { perMessageDeflate: false, maxPayload: 1 << 30 });
await new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject); });
let nextId = 1;
const pending = new Map();
const listeners = [];
ws.on('message', (data) => {
  const msg = JSON.parse(data.toString());
  if (msg.id && pending.has(msg.id)) {
    const { resolve, reject } = pending.get(msg.id);
    pending.delete(msg.id);
    if (msg.error) reject(new Error(msg.error.message)); else resolve(msg.result);
  } else if (msg.method) {
    for (const l of listeners) l(msg);
  }
});
const send = (method, params = {}) => new Promise((resolve, reject) => {
  const id = nextId++;
  pending.set(id, { resolve, reject });
  ws.send(JSON.stringify({ id, method, params }));
});
const out = (key, value) => console.log(`${key} ${Math.round(value * 10) / 10}`);
const kib = (bytes) => bytes / 1024;

if (paintOnly) {
  // A paint entry's time is on the page's own clock (ms since its time
  // origin, the start of its navigation); the page's reading of the system
  // clock beside its own, in one task, puts it on the system clock, which
  // the benchmark read when it started the program.
  const { result } = await send('Runtime.evaluate', {
    returnByValue: true,
    expression: `(() => {
      const wall = Date.now();
      const now = performance.now();
      return performance.getEntriesByType('paint').map((e) => [e.name, wall - now + e.startTime]);
    })()`,
  });
  for (const [name, at] of result.value ?? []) out(`paint.${name}.epoch.ms`, at);
  ws.close();
  process.exit(0);
}

const usage = await send('Runtime.getHeapUsage');
out('js.heap.used.kib', kib(usage.usedSize));
out('js.heap.total.kib', kib(usage.totalSize));

await send('Performance.enable');
const { metrics } = await send('Performance.getMetrics');
const wanted = ['Nodes', 'Documents', 'Frames', 'JSEventListeners', 'LayoutObjects', 'LayoutCount',
  'RecalcStyleCount', 'ScriptDuration', 'TaskDuration'];
for (const m of metrics) {
  if (wanted.includes(m.name)) out(`page.${m.name}`, m.name.endsWith('Duration') ? m.value * 1000 : m.value);
}

try {
  const dom = await send('Memory.getDOMCounters');
  out('dom.nodes', dom.nodes);
  out('dom.documents', dom.documents);
  out('dom.jsEventListeners', dom.jsEventListeners);
} catch {
  // this engine may not answer it
}

const scripts = new Map();
listeners.push((msg) => {
  if (msg.method === 'Debugger.scriptParsed') scripts.set(msg.params.scriptId, msg.params.length || 0);
});
await send('Debugger.enable');
await sleep(300);
await send('Debugger.disable');
out('scripts.count', scripts.size);
out('scripts.source.kib', kib([...scripts.values()].reduce((a, b) => a + b, 0)));

let chunks = '';
listeners.push((msg) => {
  if (msg.method === 'HeapProfiler.addHeapSnapshotChunk') chunks += msg.params.chunk;
});
await send('HeapProfiler.enable');
await send('HeapProfiler.takeHeapSnapshot', { reportProgress: false });
const snap = JSON.parse(chunks);
const fields = snap.snapshot.meta.node_fields;
const types = snap.snapshot.meta.node_types[0];
const width = fields.length;
const typeAt = fields.indexOf('type');
const sizeAt = fields.indexOf('self_size');
const byType = new Map();
let total = 0;
for (let i = 0; i < snap.nodes.length; i += width) {
  const t = types[snap.nodes[i + typeAt]];
  const size = snap.nodes[i + sizeAt];
  byType.set(t, (byType.get(t) || 0) + size);
  total += size;
}
out('snapshot.total.kib', kib(total));
for (const [t, size] of [...byType].sort()) out(`snapshot.${t.replace(/\s+/g, '_')}.kib`, kib(size));
ws.close();
process.exit(0);
