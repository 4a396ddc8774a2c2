#!/usr/bin/env node
// The real program's own memory while a server floods it with events.
//
// Ada signs up in the real program (under Xvfb, driven over the DevTools
// protocol like the end-to-end tests) on the loopback server, which then
// sends her presence events at 50,000 a second for a minute: far more than
// her page can run. The program's own process (the browser process, where
// the connection and the queue of events toward the page live) is measured
// four times a second: its memory at the start, its peak during the flood,
// at the end of the flood and a minute later, each as a ratio to the start;
// the target is a peak within 1.5 times the start. The page's renderer is
// shown beside it, and how many events the server could hand over (it
// stops writing while 64 MiB of frames wait for the program to read them).
//
//   node bench/flood/flood.mjs [--seconds 60] [--rate 50000] [--json out.json]
//
// TOLVANE_BUILD_DIR picks the build (build/dev by default; scripts/bench
// uses build/release).
import { writeFileSync } from 'node:fs';
import os from 'node:os';
import { startProgram, startXvfb, startServer, serverControl, sleep } from '../../tests/e2e/harness.mjs';
import { pssTree } from '../support/procmem.mjs';

const argv = process.argv.slice(2);
const opt = (name, dflt) => {
  const i = argv.indexOf(`--${name}`);
  return i >= 0 && i + 1 < argv.length ? argv[i + 1] : dflt;
};
const SECONDS = Number(opt('seconds', '60'));
const RATE = Number(opt('rate', '50000'));
const AFTER = Number(opt('after', '60'));
const JSON_OUT = opt('json', null);
const TARGET = 1.5;
const MIB = 1024 * 1024;

const log = (...a) => console.log(`[${new Date().toISOString().slice(11, 19)}]`, ...a);
const load = () => os.loadavg().map((x) => x.toFixed(1)).join(' ');

// The program's own process, and its renderers.
function measure(rootPid) {
  const t = pssTree(rootPid);
  return { own: t.browser, renderer: t.renderer };
}

const mib = (b) => `${(b / MIB).toFixed(1)} MiB`;

async function main() {
  log(`flood: ${RATE} presence events a second for ${SECONDS} s, then ${AFTER} s quiet; load ${load()}`);
  const [xvfb, server] = await Promise.all([startXvfb(), startServer()]);
  let app = null;
  try {
    app = await startProgram({ display: xvfb.display });
    const signup = await app.cdp.eval(`T.core.invoke('signup', ${JSON.stringify({ url: server.url, username: 'ada',
      displayName: 'Ada', password: 'ada battery staple horse', email: null })}).then((v) => v, (e) => ({ err: String(e) }))`);
    if (signup.err) throw new Error(`sign-up: ${signup.err}`);
    await app.cdp.send('Page.reload');
    const deadline = Date.now() + 60000;
    while (!(await app.cdp.eval(`!!document.querySelector('.layout')`))) {
      if (Date.now() > deadline) throw new Error('the signed-in frame never showed');
      await sleep(200);
    }
    await app.cdp.eval(`T.event.listen('srv', (e) => { if (e.payload.t === 'disconnected') window.__lost = (window.__lost || 0) + 1; })
      .then(() => true)`);
    // The start: the quietest of a few seconds' readings once settled.
    await sleep(5000);
    let start = null;
    for (let i = 0; i < 8; i++) {
      const m = measure(app.proc.pid);
      if (!start || m.own < start.own) start = m;
      await sleep(250);
    }
    log(`start: program ${mib(start.own)}, renderer ${mib(start.renderer)}`);

    const samples = [];
    const t0 = Date.now();
    await serverControl(server, 'flood', { target: 'ada', perSecond: RATE, seconds: SECONDS, bytes: 100, users: 1000 });
    let peak = start;
    let atEnd = null;
    for (;;) {
      const t = (Date.now() - t0) / 1000;
      const m = measure(app.proc.pid);
      samples.push({ t, ...m });
      if (m.own > peak.own) peak = { ...m, t };
      if (!atEnd && t >= SECONDS) {
        atEnd = m;
        log(`end of the flood: program ${mib(m.own)}, renderer ${mib(m.renderer)}`);
      }
      if (t >= SECONDS + AFTER) break;
      // A command's round trip through the page's channel, every 5 s of the
      // flood: its answer travels behind the events handed to the page.
      if (t < SECONDS && samples.length % 20 === 1) {
        app.cdp.eval(`(() => { const t0 = performance.now(); T.core.invoke('get_session')
          .then(() => (window.__rt ||= []).push(performance.now() - t0)); return true; })()`).catch(() => {});
      }
      if (samples.length % 40 === 0) log(`  ${t.toFixed(0)} s: program ${mib(m.own)}, renderer ${mib(m.renderer)}; load ${load()}`);
      await sleep(250);
    }
    const after = samples[samples.length - 1];
    const stats = await serverControl(server, 'flood-stats', {});
    const flood = stats[stats.length - 1] || {};
    const lost = await app.cdp.eval('window.__lost || 0');
    const queue = await app.cdp.eval('T.test.eventStats ? T.test.eventStats() : {}').catch(() => ({}));
    const ratio = (x) => (x / start.own).toFixed(2);
    const rt = (await app.cdp.eval('window.__rt || []')).sort((a, b) => a - b);
    log(`the server handed over ${flood.sent} events (${(flood.sent / SECONDS).toFixed(0)} a second) and held back `
      + `${flood.skipped} while the program was not reading; most waiting in the server ${mib(flood.peakBuffered || 0)}`);
    log(`the queue toward the page: peak ${queue.peak_events} events, ${mib(queue.peak_bytes)}; held the connection ${queue.holds} times; `
      + `connection lost ${lost} times`);
    if (rt.length) log(`a command's round trip through the page's channel during the flood: median ${rt[rt.length >> 1].toFixed(0)} ms, `
      + `longest ${rt[rt.length - 1].toFixed(0)} ms (${rt.length} calls)`);
    console.log('');
    console.log('program memory (PSS of its own process)   MiB     ratio to start');
    console.log(`  start                                ${(start.own / MIB).toFixed(1).padStart(8)}     1.00`);
    console.log(`  peak (at ${peak.t ? peak.t.toFixed(0) : 0} s)                      ${(peak.own / MIB).toFixed(1).padStart(8)}     ${ratio(peak.own)}   target ≤ ${TARGET}`);
    console.log(`  end of the flood                     ${(atEnd.own / MIB).toFixed(1).padStart(8)}     ${ratio(atEnd.own)}`);
    console.log(`  ${AFTER} s after                          ${(after.own / MIB).toFixed(1).padStart(8)}     ${ratio(after.own)}`);
    const both = (x) => x.own + x.renderer;
    const bothPeak = Math.max(...samples.map(both));
    console.log(`renderer (the page; its own share of a flood is the page's to bound): start ${mib(start.renderer)}, `
      + `peak ${mib(Math.max(...samples.map((x) => x.renderer)))}, ${AFTER} s after ${mib(after.renderer)}`);
    console.log(`program and renderer together: start ${mib(both(start))}, peak ${mib(bothPeak)} `
      + `(${(bothPeak / both(start)).toFixed(2)}), ${AFTER} s after ${mib(both(after))} (${(both(after) / both(start)).toFixed(2)})`);
    console.log(`peak / start ${ratio(peak.own)} (target ${TARGET}): ${peak.own / start.own <= TARGET ? 'within' : 'OVER'}`);
    if (JSON_OUT) writeFileSync(JSON_OUT, JSON.stringify({ start, peak, atEnd, after, flood, queue, lost, samples }, null, 1));
  } finally {
    if (app) await app.close();
    server.stop();
    xvfb.stop();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
