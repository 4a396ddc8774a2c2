// The media relay of the loopback server: a WebRTC selective forwarding unit
// on werift (pure JavaScript WebRTC), run in a process of its own by
// relay-gateway.mjs and driven over the process's IPC channel.
//
// Each participant has at most one publish session (a connection that
// receives its send slots, one media section per slot) and one receive
// session (a connection this relay offers, carrying the tracks of the
// participants it asked for; tracks are added and removed by renegotiation).
// RTP arriving on a publish session's track is copied to every receive
// session that carries that track. Nothing is decoded or opened: the
// participants' frames are sealed with keys the relay never sees. For tests
// it keeps, per published track, the payloads of the last frames it
// forwarded (an Opus packet, or a VP8 frame put back together from its
// packets without the payload descriptors).
//
// No transport-wide congestion feedback is negotiated (werift's does not
// let Chromium's estimate grow): the browsers estimate bandwidth from loss
// in the relay's receiver reports. That estimate starts low and grows slowly,
// so the publish answer gives Chromium a start and a floor for video that a
// loopback link always carries, and a camera is sent at its full size from
// the start.
//
// Only loopback host candidates are offered, and the relay is an ICE lite
// agent: the browsers make the connectivity checks, so nothing is ever sent
// to an address the relay did not receive from.
//
// IPC, parent -> relay: {id, op, ...}; relay -> parent: {id, ok} or
// {id, error}, and unasked {event: 'live', user, live} when a participant's
// publish session connects or ends, {event: 'receive_lost', user} when a
// receive session failed by itself.
import {
  RTCPeerConnection, RtpPacket, useOPUS, useSdesMid, useVP8,
} from 'werift';
import './dtls-duplicates.mjs';

export const KEEP_FRAMES = 24;
const GATHER_WAIT_MS = 5000;

const peerConfig = () => ({
  iceServers: [],
  iceLite: true,
  iceUseIpv6: false,
  iceAdditionalHostAddresses: ['127.0.0.1'],
  iceInterfaceAddresses: { udp4: '127.0.0.1' },
  bundlePolicy: 'max-bundle',
  codecs: {
    audio: [useOPUS()],
    video: [useVP8()],
  },
  headerExtensions: {
    audio: [useSdesMid()],
    video: [useSdesMid()],
  },
});

// Only the loopback candidates go into a description this relay hands out.
export function loopbackOnly(sdp) {
  return sdp.split('\r\n')
    .filter((l) => !l.startsWith('a=candidate:') || / 127\.0\.0\.1 /.test(l))
    .join('\r\n');
}

const VIDEO_START_KBPS = 2500;
const VIDEO_FLOOR_KBPS = 1500;

// Adds Chromium's start and minimum bitrate to every VP8 format of a
// description this relay answers with.
export function withVideoBitrates(sdp) {
  const lines = sdp.split('\r\n');
  const out = [];
  const extra = `x-google-start-bitrate=${VIDEO_START_KBPS};x-google-min-bitrate=${VIDEO_FLOOR_KBPS}`;
  const vp8 = new Set(lines.map((l) => /^a=rtpmap:(\d+) VP8\//i.exec(l)).filter(Boolean).map((m) => m[1]));
  const hasFmtp = new Set(lines.map((l) => /^a=fmtp:(\d+) /.exec(l)).filter(Boolean).map((m) => m[1]));
  for (const l of lines) {
    const fmtp = /^a=fmtp:(\d+) (.*)$/.exec(l);
    if (fmtp && vp8.has(fmtp[1])) {
      out.push(`a=fmtp:${fmtp[1]} ${fmtp[2]};${extra}`);
      continue;
    }
    out.push(l);
    const map = /^a=rtpmap:(\d+) VP8\//i.exec(l);
    if (map && !hasFmtp.has(map[1])) out.push(`a=fmtp:${map[1]} ${extra}`);
  }
  return out.join('\r\n');
}

async function gathered(pc) {
  if (pc.iceGatheringState === 'complete') return;
  await new Promise((resolve) => {
    const timer = setTimeout(done, GATHER_WAIT_MS);
    const sub = pc.iceGatheringStateChange.subscribe((s) => { if (s === 'complete') done(); });
    function done() {
      clearTimeout(timer);
      sub.unSubscribe();
      resolve();
    }
  });
}

// The payload of a VP8 RTP packet without its payload descriptor (RFC 7741),
// and whether it starts a frame; null when it is too short to hold one.
export function vp8Payload(buf) {
  if (buf.length < 1) return null;
  let i = 1;
  const x = buf[0] & 0x80;
  const start = (buf[0] & 0x10) !== 0 && (buf[0] & 0x07) === 0;
  if (x) {
    if (buf.length < 2) return null;
    const ext = buf[1];
    i = 2;
    if (ext & 0x80) i += (buf[i] & 0x80) ? 2 : 1; // picture id, 7 or 15 bits
    if (ext & 0x40) i += 1; // TL0PICIDX
    if (ext & 0x30) i += 1; // TID / KEYIDX
  }
  if (i > buf.length) return null;
  return { start, data: buf.subarray(i) };
}

class Track {
  constructor(owner, mid, name, kind) {
    this.owner = owner; // the publishing user's id
    this.mid = mid; // media id in the publish session
    this.name = name;
    this.kind = kind;
    this.ssrc = null;
    this.receiver = null;
    this.outs = new Set(); // subscriber outputs: {sender, session}
    this.frames = [];
    this.received = 0;
    this.forwarded = 0;
    this.partial = null; // VP8 frame being put together: {ts, parts}
    this.keyFrame = null;
  }

  keep(payload) {
    const frame = { at: Date.now(), data: Buffer.from(payload) };
    this.frames.push(frame);
    if (this.frames.length > KEEP_FRAMES) this.frames.shift();
    // VP8 key frames are rare: the last one is kept apart (the frame tag's
    // lowest bit, which stays clear when the frame is sealed, is 0).
    if (this.kind === 'video' && frame.data.length > 0 && (frame.data[0] & 1) === 0) this.keyFrame = frame;
  }

  onRtp(rtp) {
    this.received += 1;
    const live = [...this.outs].filter((o) => o.session.pc.connectionState === 'connected');
    if (live.length === 0) {
      this.partial = null;
      return;
    }
    for (const o of live) {
      const copy = RtpPacket.deSerialize(rtp.serialize());
      copy.header.extensions = [];
      o.sender.sendRtp(copy).catch(() => {});
    }
    this.forwarded += 1;
    if (this.kind === 'audio') {
      if (rtp.payload.length > 0) this.keep(rtp.payload);
      return;
    }
    const p = vp8Payload(rtp.payload);
    if (!p) return;
    if (p.start) this.partial = { ts: rtp.header.timestamp, parts: [] };
    if (!this.partial || this.partial.ts !== rtp.header.timestamp) {
      this.partial = null;
      return;
    }
    this.partial.parts.push(Buffer.from(p.data));
    if (rtp.header.marker) {
      this.keep(Buffer.concat(this.partial.parts));
      this.partial = null;
    }
  }

  askKeyFrame() {
    if (this.kind === 'video' && this.receiver && this.ssrc != null) this.receiver.sendRtcpPLI(this.ssrc).catch(() => {});
  }
}

export class Relay {
  constructor(emit) {
    this.emit = emit;
    this.publishers = new Map(); // user -> {pc, tracks: Map(mid -> Track)}
    this.receivers = new Map(); // user -> {pc, outs: Map(mid -> {track, sender, transceiver})}
    this.chains = new Map(); // user -> promise: one operation per user at a time
  }

  // Runs fn after the user's earlier operations.
  serial(user, fn) {
    const run = (this.chains.get(user) ?? Promise.resolve()).then(fn);
    this.chains.set(user, run.catch(() => {}));
    return run;
  }

  async publish({ user, sdp, tracks }) {
    this.closePublish(user, false);
    const pc = new RTCPeerConnection(peerConfig());
    const session = { pc, tracks: new Map(), connected: false };
    this.publishers.set(user, session);
    const names = new Map((tracks ?? []).map((t) => [String(t.mid), String(t.name)]));
    pc.connectionStateChange.subscribe((s) => {
      if (this.publishers.get(user) !== session) return;
      if (s === 'connected' && !session.connected) {
        session.connected = true;
        this.emit({ event: 'live', user, live: true });
      } else if (s === 'failed' || s === 'closed') {
        this.closePublish(user, true);
      }
    });
    await pc.setRemoteDescription({ type: 'offer', sdp });
    for (const tr of pc.getTransceivers()) {
      const name = names.get(String(tr.mid)) ?? '';
      const track = new Track(user, tr.mid, name, tr.kind);
      track.receiver = tr.receiver;
      session.tracks.set(tr.mid, track);
      // werift makes the receiving track while it applies the offer
      tr.receiver.track?.onReceiveRtp.subscribe((rtp) => {
        track.ssrc = rtp.header.ssrc;
        track.onRtp(rtp);
      });
    }
    // The relay is always the DTLS server: werift's DTLS client fails its
    // handshake when a retransmitted hello brings a second verify request,
    // which a busy machine brings about.
    const answer = await pc.createAnswer();
    await pc.setLocalDescription({ type: 'answer', sdp: answer.sdp.replace(/a=setup:active/g, 'a=setup:passive') });
    await gathered(pc);
    return { sdp: withVideoBitrates(loopbackOnly(pc.localDescription.sdp)) };
  }

  receiveSession(user) {
    let r = this.receivers.get(user);
    if (r) return r;
    const pc = new RTCPeerConnection(peerConfig());
    r = { pc, outs: new Map() };
    this.receivers.set(user, r);
    pc.connectionStateChange.subscribe((s) => {
      if (this.receivers.get(user) !== r) return;
      if (s === 'connected') for (const o of r.outs.values()) o.track.askKeyFrame();
      if (s === 'failed') {
        this.closeReceive(user);
        this.emit({ event: 'receive_lost', user });
      }
    });
    return r;
  }

  async subscribe({ user, targets }) {
    const wanted = [];
    for (const t of targets) {
      const p = this.publishers.get(t);
      if (!p || !p.connected) throw new Error('not live yet');
      wanted.push(...p.tracks.values());
    }
    const r = this.receiveSession(user);
    const added = [];
    for (const track of wanted) {
      const transceiver = r.pc.addTransceiver(track.kind, { direction: 'sendonly' });
      const out = { track, sender: transceiver.sender, transceiver, session: r };
      transceiver.sender.onPictureLossIndication.subscribe(() => track.askKeyFrame());
      added.push(out);
    }
    const offer = await r.pc.createOffer();
    await r.pc.setLocalDescription(offer);
    await gathered(r.pc);
    const tracks = [];
    for (const out of added) {
      r.outs.set(out.transceiver.mid, out);
      out.track.outs.add(out);
      tracks.push({ mid: out.transceiver.mid, user_id: out.track.owner, name: out.track.name });
    }
    return { sdp: loopbackOnly(r.pc.localDescription.sdp), tracks };
  }

  async renegotiate({ user, sdp }) {
    const r = this.receivers.get(user);
    if (!r || r.pc.signalingState !== 'have-local-offer') throw new Error('Nothing to renegotiate');
    await r.pc.setRemoteDescription({ type: 'answer', sdp });
    for (const o of r.outs.values()) o.track.askKeyFrame();
    return true;
  }

  // Stops the tracks of the given media ids; an empty list drops the whole
  // receive session. Answers {sdp} with a new offer, or {sdp: null} when
  // there is nothing to negotiate.
  async unsubscribe({ user, mids }) {
    const r = this.receivers.get(user);
    if (!r) return { sdp: null };
    if (mids.length === 0) {
      this.closeReceive(user);
      return { sdp: null };
    }
    let changed = false;
    for (const mid of mids) {
      const out = r.outs.get(String(mid));
      if (!out) continue;
      r.outs.delete(String(mid));
      out.track.outs.delete(out);
      out.transceiver.setDirection('inactive');
      changed = true;
    }
    if (!changed) return { sdp: null };
    const offer = await r.pc.createOffer();
    await r.pc.setLocalDescription(offer);
    return { sdp: loopbackOnly(r.pc.localDescription.sdp) };
  }

  closePublish(user, announce) {
    const p = this.publishers.get(user);
    if (!p) return;
    this.publishers.delete(user);
    for (const track of p.tracks.values()) {
      for (const out of track.outs) out.session.outs.delete(out.transceiver.mid);
      track.outs.clear();
    }
    p.pc.close().catch(() => {});
    if (announce && p.connected) this.emit({ event: 'live', user, live: false });
  }

  closeReceive(user) {
    const r = this.receivers.get(user);
    if (!r) return;
    this.receivers.delete(user);
    for (const out of r.outs.values()) out.track.outs.delete(out);
    r.pc.close().catch(() => {});
  }

  leave({ user }) {
    this.closePublish(user, false);
    this.closeReceive(user);
    return true;
  }

  // A knob: ends a participant's publish or receive connection (or both)
  // as if the network had dropped it.
  drop({ user, which = 'both' }) {
    const had = { publish: this.publishers.has(user), receive: this.receivers.has(user) };
    if (which === 'publish' || which === 'both') this.closePublish(user, true);
    if (which === 'receive' || which === 'both') this.closeReceive(user);
    return had;
  }

  frames({ user, name }) {
    const p = this.publishers.get(user);
    const track = p && [...p.tracks.values()].find((t) => t.name === name);
    if (!track) return null;
    const out = (f) => ({ at: f.at, data: f.data.toString('base64') });
    return { received: track.received, forwarded: track.forwarded, frames: track.frames.map(out), keyFrame: track.keyFrame && out(track.keyFrame) };
  }

  info() {
    const pcState = (pc) => ({ connection: pc.connectionState, ice: pc.iceConnectionState });
    return {
      publishers: [...this.publishers].map(([user, p]) => ({
        user, ...pcState(p.pc), live: p.connected,
        tracks: [...p.tracks.values()].map((t) => ({ mid: t.mid, name: t.name, kind: t.kind, received: t.received, forwarded: t.forwarded, subscribers: t.outs.size })),
      })),
      receivers: [...this.receivers].map(([user, r]) => ({
        user, ...pcState(r.pc),
        tracks: [...r.outs].map(([mid, o]) => ({ mid, user_id: o.track.owner, name: o.track.name })),
      })),
    };
  }

  close() {
    for (const user of [...this.publishers.keys()]) this.closePublish(user, false);
    for (const user of [...this.receivers.keys()]) this.closeReceive(user);
    return true;
  }
}

const PER_USER = new Set(['publish', 'subscribe', 'renegotiate', 'unsubscribe', 'leave', 'drop']);

// Wires a relay to the process's IPC channel.
function serveIpc() {
  const relay = new Relay((ev) => process.send(ev));
  process.on('message', (m) => {
    if (!m || typeof m !== 'object' || typeof relay[m.op] !== 'function' || m.op === 'serial') {
      process.send({ id: m?.id, error: `unknown op ${m?.op}` });
      return;
    }
    const run = () => relay[m.op](m);
    const p = PER_USER.has(m.op) ? relay.serial(m.user, run) : Promise.resolve().then(run);
    p.then((ok) => process.send({ id: m.id, ok: ok ?? null }),
      (e) => process.send({ id: m.id, error: String((e && e.message) || e) }));
  });
  process.on('disconnect', () => {
    relay.close();
    process.exit(0);
  });
  process.send({ event: 'ready' });
}

if (process.send && process.argv.includes('--relay-process')) serveIpc();
