// Memory of a running program and the engine processes it started, read
// from /proc: what the benchmarks that drive the real program report.
import { readFileSync, readdirSync } from 'node:fs';

// The children of a process (of every one of its threads).
export function childrenOf(pid) {
  const out = [];
  let tasks = [];
  try { tasks = readdirSync(`/proc/${pid}/task`); } catch { return out; }
  for (const t of tasks) {
    try {
      for (const c of readFileSync(`/proc/${pid}/task/${t}/children`, 'utf8').trim().split(/\s+/)) if (c) out.push(Number(c));
    } catch { /* gone */ }
  }
  return out;
}

// The PSS of one process in KiB by kind of mapping: the main heap, unnamed
// mappings (other threads' heaps, the engine's own allocators), shared
// memory, files. Empty once the process is gone.
export function pssByMapping(pid) {
  const out = {};
  let name = '';
  let text = '';
  try { text = readFileSync(`/proc/${pid}/smaps`, 'utf8'); } catch { return out; }
  for (const line of text.split('\n')) {
    const head = /^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \S+\s*(.*)$/.exec(line);
    if (head) {
      const n = head[1];
      name = n === '' ? '(anonymous)' : n.startsWith('/memfd:') || n.startsWith('/dev/shm') ? 'shared memory' : n.startsWith('/') ? 'files' : n;
      continue;
    }
    const m = /^Pss:\s+(\d+) kB/.exec(line);
    if (m) out[name] = (out[name] || 0) + Number(m[1]);
  }
  return out;
}

// The engine's processes: the program itself (the browser process), the
// zygotes it starts, and the processes the zygotes fork, which keep their
// zygote's command line: here, with the GPU off and the network service in
// the browser process, those are the renderers. In bytes: PSS of each kind
// and in all, the renderers' RSS and anonymous PSS, the program's anonymous
// PSS (its own heaps, without the engine's files that other processes
// share), and the renderers' process ids.
export function pssTree(rootPid) {
  const parts = { browser: 0, renderer: 0, other: 0, rendererPids: [], rendererRss: 0, rendererAnon: 0, browserAnon: 0 };
  const queue = [{ pid: rootPid, parentZygote: false }];
  while (queue.length) {
    const { pid, parentZygote } = queue.shift();
    let kb = 0;
    let rss = 0;
    let anon = 0;
    try {
      const text = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
      const m = /^Pss:\s+(\d+) kB/m.exec(text);
      kb = m ? Number(m[1]) : 0;
      const r = /^Rss:\s+(\d+) kB/m.exec(text);
      rss = r ? Number(r[1]) : 0;
      const a = /^Pss_Anon:\s+(\d+) kB/m.exec(text);
      anon = a ? Number(a[1]) : 0;
    } catch { continue; }
    let cmd = '';
    try { cmd = readFileSync(`/proc/${pid}/cmdline`, 'utf8'); } catch { /* gone */ }
    const zygote = cmd.includes('--type=zygote');
    const kind = pid === rootPid ? 'browser' : parentZygote || cmd.includes('--type=renderer') ? 'renderer' : 'other';
    parts[kind] += kb * 1024;
    if (kind === 'renderer' && parentZygote) parts.rendererPids.push(pid);
    if (kind === 'renderer') {
      parts.rendererRss += rss * 1024;
      parts.rendererAnon += anon * 1024;
    }
    if (kind === 'browser') parts.browserAnon += anon * 1024;
    for (const c of childrenOf(pid)) queue.push({ pid: c, parentZygote: zygote });
  }
  return { total: parts.browser + parts.renderer + parts.other, ...parts };
}
