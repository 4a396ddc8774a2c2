// The microphone and output pipeline: device lists and their names, the
// microphone's constraints, the processing chain's gain, level and mute, the
// noise suppressor in the chain and its fallback to the device's own
// suppression, the suppressor's one compile, and output routing.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { useBrowser, uiGeneratedRoot } from './harness.mjs';
import { AUDIO_ARGS, TONE_RMS, fakeSuppressor, fakeWorklet, until } from './audiokit.mjs';

const env = useBrowser(before, after, { args: AUDIO_ARGS });

// A page with the audio module at window.A and the state module at window.St,
// with `prefs` laid over the preferences.
async function audioPage(prefs = {}) {
  const b = await env.open();
  await b.page.evaluate(async (pr) => {
    window.A = await import('/js/audio.js');
    window.St = await import('/js/state.js');
    Object.assign(St.prefs, pr);
    window.warnings = [];
    const warn = console.warn.bind(console);
    console.warn = (...a) => { window.warnings.push(a.map(String).join(' ')); warn(...a); };
  }, prefs);
  return b;
}

// Opens a chain at window.mic; records getUserMedia's constraints and every
// suppressor node with the messages posted to it.
async function openMic(p, arg) {
  await p.evaluate(async (a) => {
    window.gum = [];
    window.nodes = [];
    const md = navigator.mediaDevices;
    if (!md.__spied) {
      const real = md.getUserMedia.bind(md);
      md.getUserMedia = (c) => { window.gum.push(JSON.parse(JSON.stringify(c))); return real(c); };
      md.__spied = true;
      const Real = window.AudioWorkletNode;
      window.AudioWorkletNode = class extends Real {
        constructor(ctx, name, opts) {
          super(ctx, name, opts);
          const rec = { name, opts, posts: [], replies: [] };
          window.nodes.push(rec);
          this.port.addEventListener('message', (e) => rec.replies.push(e.data));
          const post = this.port.postMessage.bind(this.port);
          this.port.postMessage = (m) => {
            rec.posts.push(Object.fromEntries(Object.entries(m).map(([k, v]) => [k, v instanceof WebAssembly.Module ? 'Module' : v])));
            post(m);
          };
        }
      };
    }
    window.mic = await A.openMic(a);
  }, arg);
}

const level = (p) => p.evaluate(() => mic.level());
// Waits until the level tap reads `want` within `tol`: audio runs on its own
// clock, and a stream takes a moment to settle after it opens.
function levelNear(p, want, tol, what) {
  return until(p, ([w, t]) => Math.abs(mic.level() - w) <= t, [want, tol], { what: `${what}: level near ${want}` });
}
const near = (a, b, tol, msg) => assert.ok(Math.abs(a - b) <= tol, `${msg}: ${a} not within ${tol} of ${b}`);

test('device lists: pseudo-devices dropped, unnamed devices numbered, labels cleaned, failures read as none', async () => {
  const b = await audioPage();
  const p = b.page;
  const cases = [
    {
      what: 'before permission: no labels, empty ids dropped, numbering counts kept entries only',
      devices: [['audioinput', '', ''], ['audioinput', 'default', ''], ['audioinput', 'a1', ''], ['audioinput', 'communications', ''],
        ['videoinput', 'v1', ''], ['audioinput', 'a2', '']],
      kind: 'audioinput',
      want: { list: [{ id: 'a1', label: 'Microphone 1' }, { id: 'a2', label: 'Microphone 2' }], defaultLabel: '', named: false, reported: 5 },
    },
    {
      what: 'USB ids and the Default prefix',
      devices: [['audioinput', 'default', 'Default - Yeti Stereo (1a2b:3C4d) '], ['audioinput', 'y', 'Yeti Stereo (1a2b:3C4d)'],
        ['audioinput', 'z', 'Desk mic (12:34)'], ['audioinput', 'w', ''], ['audioinput', 'q', 'Headset(ABCD:ef01)']],
      kind: 'audioinput',
      want: {
        list: [{ id: 'y', label: 'Yeti Stereo' }, { id: 'z', label: 'Desk mic (12:34)' }, { id: 'w', label: 'Microphone 3' }, { id: 'q', label: 'Headset' }],
        defaultLabel: 'Yeti Stereo', named: true, reported: 5,
      },
    },
    {
      what: 'a default without the dash keeps its words; speakers are numbered as speakers',
      devices: [['audiooutput', 'default', 'Default-Speakers'], ['audiooutput', 's1', ''], ['audiooutput', 'communications', 'Comms']],
      kind: 'audiooutput',
      want: { list: [{ id: 's1', label: 'Speaker 1' }], defaultLabel: 'Speakers', named: true, reported: 3 },
    },
    {
      what: 'cameras',
      devices: [['videoinput', 'c1', ''], ['videoinput', 'c2', 'Front (0bda:58fd)']],
      kind: 'videoinput',
      want: { list: [{ id: 'c1', label: 'Camera 1' }, { id: 'c2', label: 'Front' }], defaultLabel: '', named: true, reported: 2 },
    },
    { what: 'none of the kind', devices: [['audioinput', 'a', 'Mic']], kind: 'videoinput', want: { list: [], defaultLabel: '', named: false, reported: 0 } },
    { what: 'enumeration fails', devices: 'reject', kind: 'audioinput', want: { list: [], defaultLabel: '', named: false, reported: 0 } },
  ];
  for (const c of cases) {
    const got = await p.evaluate(async ({ devices, kind }) => {
      const md = navigator.mediaDevices;
      md.enumerateDevices = devices === 'reject'
        ? () => Promise.reject(new DOMException('no', 'NotAllowedError'))
        : async () => devices.map(([k, id, label]) => ({ kind: k, deviceId: id, label, groupId: '' }));
      try { return await A.listDevices(kind); } finally { delete md.enumerateDevices; }
    }, c);
    assert.deepEqual(got, c.want, c.what);
  }

  // the browser's own fake devices: named, without the pseudo-devices
  const real = await p.evaluate(() => A.listDevices('audioinput'));
  assert.equal(real.named, true);
  assert.deepEqual(real.list.map((d) => d.label), ['Fake Audio Input 1', 'Fake Audio Input 2']);
  assert.equal(real.defaultLabel, 'Fake Default Audio Input');
  assert.ok(real.list.every((d) => d.id && d.id !== 'default'));
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('device changes, revealing names, and the constraints per preference', async () => {
  const b = await audioPage();
  const p = b.page;
  // a device change reaches the listener until it is removed
  assert.deepEqual(await p.evaluate(() => {
    let n = 0;
    const off = A.onDevicesChanged(() => n++);
    navigator.mediaDevices.dispatchEvent(new Event('devicechange'));
    navigator.mediaDevices.dispatchEvent(new Event('devicechange'));
    off();
    navigator.mediaDevices.dispatchEvent(new Event('devicechange'));
    return n;
  }), 2);

  // revealing opens and closes at once; a refusal rejects with the webview's error
  assert.deepEqual(await p.evaluate(async () => {
    const md = navigator.mediaDevices;
    const real = md.getUserMedia.bind(md);
    const seen = [];
    md.getUserMedia = async (c) => { const s = await real(c); seen.push({ c, s }); return s; };
    await A.revealDeviceNames(true);
    const states = seen[0].s.getTracks().map((t) => t.kind + ':' + t.readyState).sort();
    md.getUserMedia = () => Promise.reject(new DOMException('', 'NotAllowedError'));
    let err = null;
    try { await A.revealDeviceNames(); } catch (e) { err = e.name; }
    delete md.getUserMedia;
    return { c: seen[0].c, states, err };
  }), { c: { audio: true, video: true }, states: ['audio:ended', 'video:ended'], err: 'NotAllowedError' });

  const constraints = await p.evaluate(() => {
    const out = [];
    for (const [noiseMode, echoCancellation, autoGain, micId] of [
      ['standard', true, true, ''], ['off', false, true, 'mic-7'], ['ai', true, false, ''], ['loud', true, true, ''],
    ]) {
      Object.assign(St.prefs, { noiseMode, echoCancellation, autoGain, micId });
      out.push(A.micConstraints());
    }
    out.push(A.micConstraints('other'));
    return out;
  });
  const base = { channelCount: { ideal: 1 }, sampleRate: { ideal: 48000 }, sampleSize: { ideal: 16 } };
  assert.deepEqual(constraints, [
    { echoCancellation: true, noiseSuppression: true, autoGainControl: true, ...base },
    { deviceId: { ideal: 'mic-7' }, echoCancellation: false, noiseSuppression: false, autoGainControl: true, ...base },
    { echoCancellation: true, noiseSuppression: false, autoGainControl: false, ...base },
    { echoCancellation: true, noiseSuppression: false, autoGainControl: true, ...base },
    { deviceId: { ideal: 'other' }, echoCancellation: true, noiseSuppression: false, autoGainControl: true, ...base },
  ]);
  assert.deepEqual(Object.keys(constraints[1]), ['deviceId', 'echoCancellation', 'noiseSuppression', 'autoGainControl', 'channelCount', 'sampleRate', 'sampleSize']);
  assert.deepEqual(b.errors, []);
  await b.close();
});

const PLAIN = { noiseMode: 'off', echoCancellation: false, autoGain: false };

test('the chain: input volume, level tap, ramped volume changes, mute of the processed track, device actually opened, closing', async () => {
  const b = await audioPage({ ...PLAIN, inputVolume: 100, micId: 'unplugged-device' });
  const p = b.page;
  await openMic(p);
  const shape = await p.evaluate(() => ({
    keys: Object.keys(mic),
    tracks: mic.stream.getTracks().map((t) => t.kind),
    same: mic.track === mic.stream.getAudioTracks()[0],
    ai: mic.ai,
    label: mic.label,
    deviceId: mic.deviceId,
    fft: mic.analyser.fftSize,
    smoothing: mic.analyser.smoothingTimeConstant,
    onended: mic.onended,
    gum: window.gum,
    nodes: window.nodes.length,
  }));
  assert.deepEqual(shape.keys.slice(0, 12), ['stream', 'track', 'raw', 'ai', 'label', 'deviceId', 'analyser', 'onended', 'level', 'setVolume', 'setEnabled', 'close']);
  assert.deepEqual(shape.tracks, ['audio']);
  assert.equal(shape.same, true);
  assert.equal(shape.ai, false);
  assert.equal(shape.label, 'Fake Default Audio Input');
  // the unplugged choice fell back to the default device, and the chain says which one it opened
  assert.equal(shape.deviceId, 'default');
  assert.deepEqual(shape.gum[0].audio.deviceId, { ideal: 'unplugged-device' });
  assert.equal(shape.gum[0].video, false);
  assert.equal(shape.fft, 1024);
  near(shape.smoothing, 0.3, 1e-6, 'smoothing');
  assert.equal(shape.onended, null);
  assert.equal(shape.nodes, 0, 'no suppressor outside noise mode "ai"');

  await levelNear(p, TONE_RMS, 0.03, 'input volume 100 %');
  // the volume glides instead of jumping, and lands at half
  await p.evaluate(() => mic.setVolume(50));
  await until(p, (t) => Math.abs(mic.level() - t) < 0.03, TONE_RMS / 2, { what: 'level at 50 %' });

  // muting silences what peers receive but not the level tap
  await p.evaluate(() => {
    const ctx = new AudioContext();
    window.peer = ctx.createAnalyser();
    ctx.createMediaStreamSource(mic.stream).connect(window.peer);
    window.peerLevel = () => {
      const buf = new Float32Array(1024);
      window.peer.getFloatTimeDomainData(buf);
      return Math.sqrt(buf.reduce((a, x) => a + x * x, 0) / 1024);
    };
  });
  await until(p, () => peerLevel() > 0.1, null, { what: 'sound at the peer' });
  await p.evaluate(() => mic.setEnabled(false));
  assert.equal(await p.evaluate(() => mic.track.enabled), false);
  await until(p, () => peerLevel() === 0, null, { what: 'silence at the peer' });
  assert.ok(await level(p) > 0.1, 'the level tap still reads while muted');
  await p.evaluate(() => mic.setEnabled(true));
  await until(p, () => peerLevel() > 0.1, null, { what: 'sound at the peer again' });

  // an unplugged device calls the owner once; the chain stays open
  const ended = await p.evaluate(() => {
    let n = 0;
    mic.onended = () => n++;
    const dev = mic.raw.getAudioTracks()[0];
    dev.dispatchEvent(new Event('ended'));
    dev.dispatchEvent(new Event('ended'));
    return { n, state: mic.track.readyState };
  });
  assert.deepEqual(ended, { n: 1, state: 'live' });

  const closed = await p.evaluate(async () => {
    mic.close();
    await new Promise((r) => queueMicrotask(r));
    return { raw: mic.raw.getTracks().map((t) => t.readyState), track: mic.track.readyState };
  });
  assert.deepEqual(closed, { raw: ['ended'], track: 'ended' });
  await until(p, () => mic.analyser.context.state === 'closed', null, { what: 'the context closed' });
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('input volume: 0 is silence, 200 doubles, a stored volume that is not a number counts as 100 %; a chosen device is asked for', async () => {
  for (const [vol, want] of [[0, 0], [200, 2 * TONE_RMS], ['loud', TONE_RMS]]) {
    const b = await audioPage({ ...PLAIN, inputVolume: vol });
    const p = b.page;
    const id = await p.evaluate(async () => (await A.listDevices('audioinput')).list[1].id);
    await openMic(p, { deviceId: id });
    // the browser's fake permission prompt picks the device; the chain names the one it got
    const dev = await p.evaluate(() => ({ asked: gum[0].audio.deviceId, got: mic.deviceId, real: mic.raw.getAudioTracks()[0].getSettings().deviceId }));
    assert.deepEqual(dev.asked, { ideal: id });
    assert.equal(dev.got, dev.real);
    if (want === 0) {
      // the tone is playing (the raw stream carries it) yet nothing passes the gain
      await p.evaluate(() => {
        const ctx = new AudioContext();
        window.rawTap = ctx.createAnalyser();
        ctx.createMediaStreamSource(mic.raw).connect(window.rawTap);
      });
      await until(p, () => { const b = new Float32Array(1024); rawTap.getFloatTimeDomainData(b); return b.some((x) => x !== 0); }, null, { what: 'tone on the raw stream' });
      assert.equal(await level(p), 0);
    } else {
      await levelNear(p, want, 0.05, `input volume ${vol}`);
    }
    await p.evaluate(() => mic.close());
    assert.deepEqual(b.errors, []);
    await b.close();
  }
});

test('noise modes: the suppressor joins the chain only in "ai", with its module and the gate, and is told to close', async () => {
  for (const mode of ['ai', 'standard', 'off']) {
    const b = await audioPage({ ...PLAIN, noiseMode: mode });
    const p = b.page;
    const fake = await fakeSuppressor(b.context);
    try {
      await openMic(p);
      const got = await p.evaluate(() => ({
        ai: mic.ai, nodes: window.nodes.map(({ replies, ...n }) => n), ns: window.gum[0].audio.noiseSuppression, devNs: mic.raw.getAudioTracks()[0].getSettings().noiseSuppression,
      }));
      if (mode === 'ai') {
        assert.equal(got.ai, true);
        assert.deepEqual(got.nodes, [{
          name: 'tolvane-denoise',
          opts: { numberOfInputs: 1, numberOfOutputs: 1, outputChannelCount: [1], channelCount: 1, channelCountMode: 'explicit' },
          posts: [{ module: 'Module', gate: true }],
        }]);
        assert.equal(got.ns, false);
        // the stand-in processor scales by a quarter once it holds the module: it is in the path
        await levelNear(p, TONE_RMS / 4, 0.02, 'through the suppressor');
      } else {
        assert.equal(got.ai, false);
        assert.deepEqual(got.nodes, []);
        assert.equal(got.ns, mode === 'standard');
        assert.equal(got.devNs, mode === 'standard');
        if (mode === 'off') await levelNear(p, TONE_RMS, 0.03, 'without suppression');
        else await until(p, () => mic.level() > 0.01, null, { what: 'sound with the standard suppression' });
      }
      await p.evaluate(() => mic.close());
      const posts = await p.evaluate(() => window.nodes.map((n) => n.posts));
      assert.deepEqual(posts, mode === 'ai' ? [[{ module: 'Module', gate: true }, { close: true }]] : []);
      assert.deepEqual(b.errors, []);
    } finally {
      await fake.undo();
    }
    await b.close();
  }
});

test('a suppressor that fails is reported off, the device’s standard suppression takes over and the sound keeps flowing', async () => {
  const cases = [
    { what: 'module missing', wasm: 404, warn: 'denoise.wasm: HTTP 404' },
    { what: 'worklet script missing', worklet: 404, warn: 'AI noise suppression unavailable, using the standard one' },
    { what: 'module that is not WebAssembly', wasm: Buffer.from('not wasm'), warn: 'CompileError' },
    { what: 'processor cannot start the module', worklet: fakeWorklet('error'), warn: 'instantiate failed', late: true },
    { what: 'processor throws while running', worklet: fakeWorklet('throw'), warn: 'AI noise suppression unavailable', late: true },
  ];
  for (const c of cases) {
    const b = await audioPage({ ...PLAIN, noiseMode: 'ai' });
    const p = b.page;
    const fake = await fakeSuppressor(b.context, { ...(c.wasm !== undefined && { wasm: c.wasm }), ...(c.worklet !== undefined && { worklet: c.worklet }) });
    try {
      await openMic(p);
      if (c.late) await until(p, () => mic.ai === false, null, { what: `${c.what}: reported off` });
      assert.equal(await p.evaluate(() => mic.ai), false, c.what);
      await until(p, () => mic.raw.getAudioTracks()[0].getSettings().noiseSuppression === true, null, { what: `${c.what}: standard suppression on` });
      const warnings = await p.evaluate(() => window.warnings);
      assert.ok(warnings.some((w) => w.startsWith('AI noise suppression unavailable, using the standard one') && w.includes(c.warn)),
        `${c.what}: ${JSON.stringify(warnings)}`);
      // the sound still reaches the level tap (the device's suppression damps the steady tone)
      await until(p, () => mic.level() > 0.01, null, { what: `${c.what}: sound after the fallback` });
      const st = await p.evaluate(() => ({ raw: mic.raw.getAudioTracks().map((t) => t.readyState), track: mic.track.readyState }));
      assert.deepEqual(st, { raw: ['live'], track: 'live' }, c.what);
      await p.evaluate(() => mic.close());
      assert.deepEqual(await p.evaluate(() => mic.raw.getTracks().map((t) => t.readyState)), ['ended']);
      assert.deepEqual(b.errors.filter((e) => !e.includes('/denoise.wasm"')), [], c.what);
    } finally {
      await fake.undo();
    }
    await b.close();
  }
});

test('the suppressor module is compiled once for the page; a failed fetch is tried again', async () => {
  const b = await audioPage();
  const p = b.page;
  let fake = await fakeSuppressor(b.context, { wasm: 404 });
  try {
    const r = await p.evaluate(async () => {
      const errs = [];
      for (let i = 0; i < 2; i++) {
        try { await A.loadDenoiser(); } catch (e) { errs.push(e.message); }
      }
      return errs;
    });
    assert.deepEqual(r, ['denoise.wasm: HTTP 404', 'denoise.wasm: HTTP 404']);
    assert.equal(fake.hits.wasm, 2, 'a failure empties the cache');
    b.errors.length = 0; // the browser's own notes of the two 404 answers
  } finally {
    await fake.undo();
  }
  fake = await fakeSuppressor(b.context);
  try {
    const r = await p.evaluate(async () => {
      const a = A.loadDenoiser();
      const b2 = A.loadDenoiser();
      const m = await a;
      return { same: a === b2, again: (await A.loadDenoiser()) === m, module: m instanceof WebAssembly.Module };
    });
    assert.deepEqual(r, { same: true, again: true, module: true });
    assert.equal(fake.hits.wasm, 1);
    // a warm-up and two chains share the one compile
    await p.evaluate(() => St.prefs.noiseMode = 'ai');
    await openMic(p);
    await p.evaluate(async () => { window.mic2 = await A.openMic(); });
    assert.equal(await p.evaluate(() => mic.ai && mic2.ai), true);
    assert.equal(fake.hits.wasm, 1);
    await p.evaluate(() => { mic.close(); mic2.close(); });
  } finally {
    await fake.undo();
  }
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('output: routing elements to the chosen speakers and playing a stream at the speaker volume', async () => {
  const b = await audioPage({ outputVolume: 150 });
  const p = b.page;
  const routed = await p.evaluate(async () => {
    const seen = [];
    const el = (answer) => ({ setSinkId: (id) => { seen.push(id); return answer; } });
    St.prefs.outId = 'spk-2';
    A.routeOutput(el(Promise.resolve()));
    A.routeOutput(el(Promise.resolve()), '');
    A.routeOutput(el(Promise.reject(new DOMException('gone', 'NotFoundError'))), 'unplugged');
    A.routeOutput({ setSinkId: () => { throw new Error('sync'); } }, 'x');
    A.routeOutput({}, 'no-sink');
    A.routeOutput(null);
    await new Promise((r) => queueMicrotask(r));
    return { seen, can: A.canPickOutput };
  });
  assert.deepEqual(routed, { seen: ['spk-2', '', 'unplugged'], can: true });

  // playback: capped volume, the chosen real speaker, and a stop that lets go of the stream
  const out = await p.evaluate(async () => {
    const spk = (await A.listDevices('audiooutput')).list[1].id;
    St.prefs.outId = spk;
    const ctx = new AudioContext();
    const dest = ctx.createMediaStreamDestination();
    const pb = A.playback(dest.stream);
    window.pb = pb;
    const first = { volume: pb.el.volume, src: pb.el.srcObject === dest.stream, inPage: document.contains(pb.el) };
    St.prefs.outputVolume = 40;
    const second = A.playback(dest.stream);
    const v2 = second.el.volume;
    second.stop();
    // stored values that are not numbers play at the default volume
    const odd = ['loud', null, { v: 1 }].map((v) => {
      St.prefs.outputVolume = v;
      const q = A.playback(dest.stream);
      q.stop();
      return q.el.volume;
    });
    return { spk, first, v2, odd, stopped: { paused: second.el.paused, src: second.el.srcObject } };
  });
  assert.deepEqual(out.first, { volume: 1, src: true, inPage: false });
  assert.deepEqual(out.odd, [1, 1, 1]);
  near(out.v2, 0.4, 1e-9, 'volume 40 %');
  assert.deepEqual(out.stopped, { paused: true, src: null });
  await until(p, (spk) => pb.el.sinkId === spk, out.spk, { what: 'the element on the chosen speaker' });
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('the real suppressor: the built module and the worklet start in the chain and say so', async (t) => {
  if (!fs.existsSync(path.join(uiGeneratedRoot, 'denoise.wasm'))) {
    t.skip('denoise.wasm is not built');
    return;
  }
  const b = await audioPage({ ...PLAIN, noiseMode: 'ai' });
  const p = b.page;
  await openMic(p);
  assert.equal(await p.evaluate(() => mic.ai), true);
  await until(p, () => window.nodes[0].replies.length > 0, null, { what: 'the processor’s reply' });
  assert.deepEqual(await p.evaluate(() => window.nodes[0].replies), [{ ready: true }]);
  // the tone goes through it: the chain stays on the suppressor and keeps its sound path
  await until(p, () => mic.level() > 0 || mic.analyser.context.currentTime > 1, null, { what: 'audio through the suppressor' });
  assert.equal(await p.evaluate(() => mic.ai), true);
  assert.deepEqual(await p.evaluate(() => window.warnings), []);
  await p.evaluate(() => mic.close());
  assert.deepEqual(b.errors, []);
  await b.close();
});
