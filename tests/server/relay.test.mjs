// The relay gateway and its media relay, driven by scripted participants
// whose WebRTC connections are werift's: what the gateway answers to each
// relay request, that RTP really goes from one participant's publish
// connection to another's receive connection and what the relay keeps of it,
// and the knobs.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { MediaStreamTrack, RTCPeerConnection, RtpHeader, RtpPacket, useOPUS, useVP8 } from 'werift';
import './dtls-duplicates.mjs';
import { startServer } from './server.mjs';
import { Account } from './peer.mjs';

const SLOTS = [['mic', 'audio'], ['cam', 'video'], ['screen', 'video'], ['screen-audio', 'audio']];
const WAIT = 30000;

const clientConfig = () => ({
  iceServers: [],
  iceUseIpv6: false,
  iceAdditionalHostAddresses: ['127.0.0.1'],
  bundlePolicy: 'max-bundle',
  codecs: { audio: [useOPUS()], video: [useVP8()] },
});

async function gathered(pc) {
  while (pc.iceGatheringState !== 'complete') await new Promise((r) => setTimeout(r, 20));
}

async function until(what, fn, ms = WAIT, detail = async () => '') {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what} ${await detail()}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// A participant as the relay sees one: a protocol session plus werift
// connections that publish four slots and receive what it subscribes to.
class Participant {
  constructor(account, peer) {
    this.account = account;
    this.peer = peer;
    this.seq = SLOTS.map(() => 1000);
    this.sub = null;
    this.got = new Map(); // receive mid -> [payload]
  }

  get id() { return this.account.id; }

  // Sends a request and waits for the relay's answer (or an error).
  ask(message, ms = WAIT) {
    this.peer.send(message);
    return this.answer(ms);
  }

  answer(ms = WAIT) {
    return this.peer.waitFor((m) => m.t === 'error' || (m.t.startsWith('sfu_') && m.op !== 'receive_reset'), ms);
  }

  // Publishes the four slots; the answer once the connection is up. A
  // connection that fails is built again, as the program does: werift's DTLS
  // client (this scripted participant's) can fail its handshake on a busy
  // machine.
  async publish() {
    for (let attempt = 1; ; attempt++) {
      await this.pub?.close();
      const pc = new RTCPeerConnection(clientConfig());
      this.pub = pc;
      this.sources = SLOTS.map(([, kind]) => new MediaStreamTrack({ kind }));
      const trs = this.sources.map((track) => pc.addTransceiver(track, { direction: 'sendonly' }));
      await pc.setLocalDescription(await pc.createOffer());
      await gathered(pc);
      const tracks = trs.map((tr, i) => ({ mid: tr.mid, name: SLOTS[i][0] }));
      const answer = await this.ask({ t: 'sfu_publish', sdp: pc.localDescription.sdp, tracks }, WAIT);
      assert.equal(answer.t, 'sfu_answer', answer.raw);
      await pc.setRemoteDescription({ type: 'answer', sdp: answer.sdp });
      const state = await until('the publish connection', () => ['connected', 'failed'].find((x) => x === pc.connectionState));
      if (state === 'connected') return answer;
      assert.ok(attempt < 3, 'the publish connection failed three times');
    }
  }

  // Subscribes to users; the relay's offer once the receive connection is
  // up (built again when it fails, as above).
  async receive(uids) {
    for (let attempt = 1; ; attempt++) {
      const offer = await this.ask({ t: 'sfu_subscribe', user_ids: uids });
      assert.equal((await this.applyOffer(offer)).t, 'sfu_renegotiated');
      const state = await until('the receive connection', () => ['connected', 'failed'].find((x) => x === this.sub.connectionState));
      if (state === 'connected') return offer;
      assert.ok(attempt < 3, 'the receive connection failed three times');
      assert.equal((await this.ask({ t: 'sfu_unsubscribe', mids: [] })).t, 'sfu_renegotiated');
      await this.sub.close();
      this.sub = null;
      this.got.clear();
    }
  }

  // Sends one packet on a slot; marker ends a frame.
  send(slot, payload, { marker = true, timestamp = 0 } = {}) {
    this.seq[slot] += 1;
    const header = new RtpHeader({ payloadType: 96, sequenceNumber: this.seq[slot], timestamp, marker, ssrc: 1 });
    this.sources[slot].writeRtp(new RtpPacket(header, Buffer.from(payload)));
  }

  // Applies a relay offer (when it has a description) and answers it.
  async applyOffer(offer) {
    assert.equal(offer.t, 'sfu_offer', offer.raw);
    if (!offer.sdp) return null;
    if (!this.sub) {
      this.sub = new RTCPeerConnection(clientConfig());
      this.listening = new Set();
    }
    await this.sub.setRemoteDescription({ type: 'offer', sdp: offer.sdp });
    for (const tr of this.sub.getTransceivers()) {
      if (this.listening.has(tr)) continue;
      this.listening.add(tr);
      tr.receiver.track?.onReceiveRtp.subscribe((rtp) => {
        if (!this.got.has(tr.mid)) this.got.set(tr.mid, []);
        this.got.get(tr.mid).push(Buffer.from(rtp.payload));
      });
    }
    await this.sub.setLocalDescription(await this.sub.createAnswer());
    await gathered(this.sub);
    return this.ask({ t: 'sfu_renegotiate', sdp: this.sub.localDescription.sdp }, WAIT);
  }

  async close() {
    await Promise.allSettled([this.pub?.close(), this.sub?.close()]);
    this.peer.close();
  }
}

describe('the relay gateway', () => {
  let server;
  let ada;
  let bob;
  let lounge;

  const roster = () => [...server.world.voice.get(lounge.id).values()];

  before(async () => {
    server = await startServer({ relay: true });
    const accounts = [new Account('ada'), new Account('bob')];
    const [pa, pb] = await Promise.all(accounts.map((a) => a.signup(server.url)));
    ada = new Participant(accounts[0], pa);
    bob = new Participant(accounts[1], pb);
    pa.send({ t: 'create_server', name: 'Lab' });
    const community = (await pa.waitFor('server_added')).server;
    lounge = community.channels.find((c) => c.kind === 'voice');
    const invite = await pa.request({ t: 'create_invite', server_id: community.id });
    pb.send({ t: 'join_server', code: invite.code });
    await pb.waitFor('server_added');
  });

  after(async () => {
    await Promise.allSettled([ada?.close(), bob?.close()]);
    await server?.close();
  });

  test('outside a call every relay request is refused with sfu_failed naming its operation', async () => {
    const cases = [
      [{ t: 'sfu_publish', sdp: 'v=0', tracks: [] }, 'publish'],
      [{ t: 'sfu_subscribe', user_ids: [bob.id] }, 'subscribe'],
      [{ t: 'sfu_renegotiate', sdp: 'v=0' }, 'renegotiate'],
      [{ t: 'sfu_unsubscribe', mids: [] }, 'unsubscribe'],
    ];
    for (const [request, op] of cases) {
      const r = await ada.ask(request);
      assert.deepEqual({ t: r.t, op: r.op, message: r.message }, { t: 'sfu_failed', op, message: 'You are not in a call' });
    }
    const bad = await ada.ask({ t: 'sfu_publish', sdp: 'v=0', tracks: [{ mid: 0, name: 'mic' }] });
    assert.equal(bad.message, 'Bad request: invalid field `mid`');
  });

  test('joining says the relay is on; a publish is answered with a loopback ICE lite description and makes the participant live', async () => {
    ada.peer.send({ t: 'join_voice', channel_id: lounge.id });
    const joined = await ada.peer.waitFor('voice_joined', WAIT);
    assert.equal(joined.raw, `{"t":"voice_joined","channel_id":${lounge.id},"peers":[],"sfu":true,"ice_servers":[]}`);
    bob.peer.send({ t: 'join_voice', channel_id: lounge.id });
    await bob.peer.waitFor('voice_joined', WAIT);

    // Subscribing to somebody who has not published yet is refused.
    const early = await bob.ask({ t: 'sfu_subscribe', user_ids: [ada.id] });
    assert.deepEqual([early.t, early.op, early.message], ['sfu_failed', 'subscribe', 'not live yet']);

    const answer = await ada.publish();
    const candidates = answer.sdp.split('\r\n').filter((l) => l.startsWith('a=candidate:'));
    assert.ok(candidates.length > 0);
    assert.ok(candidates.every((l) => / 127\.0\.0\.1 \d+ typ host/.test(l)), candidates.join('\n'));
    assert.match(answer.sdp, /a=ice-lite/);
    assert.ok(!/a=setup:(active|actpass)/.test(answer.sdp), 'the relay answers as the DTLS server');
    const live = await ada.peer.waitFor((m) => m.t === 'voice_state' && m.state.participants.some((p) => p.user_id === ada.id && p.live), WAIT);
    assert.equal(live.state.channel_id, lounge.id);
    await bob.publish();
    await until('bob live', () => roster().every((p) => p.live));
  });

  test('a subscriber gets an offer of the four slots, and the publisher\'s packets arrive unchanged; the relay keeps the frames', async () => {
    const offer = await bob.receive([ada.id]);
    assert.deepEqual(offer.tracks.map((t) => [t.user_id, t.name]), SLOTS.map(([name]) => [ada.id, name]));
    assert.equal(new Set(offer.tracks.map((t) => t.mid)).size, 4);
    assert.ok(offer.tracks.every((t) => typeof t.mid === 'string'));

    const mic = offer.tracks[0].mid;
    const cam = offer.tracks[1].mid;
    // Audio: one frame per packet. Video: a VP8 frame in two packets, each
    // with a payload descriptor (the first with a picture id).
    const sent = [];
    await until('audio through the relay', async () => {
      const frame = Buffer.from([0x78, sent.length & 255, 1, 2, 3]);
      sent.push(frame);
      ada.send(0, frame);
      return (bob.got.get(mic) ?? []).length >= 3;
    }, WAIT, async () => JSON.stringify({ relay: await server.relay.info(), bob: [bob.sub.connectionState, bob.sub.iceConnectionState], ada: [ada.pub.connectionState], inbox: bob.peer.inbox.map((m) => m.t) }));
    const heard = bob.got.get(mic);
    assert.ok(heard.every((p) => sent.some((s) => s.equals(p))), 'a forwarded audio payload was changed');

    const partA = Buffer.from('VP8-first-half-');
    const partB = Buffer.from('second-half');
    await until('a video frame through the relay', async () => {
      ada.send(1, Buffer.concat([Buffer.from([0x90, 0x80, 0x05]), partA]), { marker: false, timestamp: 9000 });
      ada.send(1, Buffer.concat([Buffer.from([0x80, 0x80, 0x05]), partB]), { marker: true, timestamp: 9000 });
      return (bob.got.get(cam) ?? []).length >= 2;
    });
    assert.ok(bob.got.get(cam)[0].subarray(3).equals(partA));

    const audio = await server.relay.frames(ada.id, 'mic');
    assert.ok(audio.forwarded >= 3 && audio.frames.length >= 3);
    assert.ok(audio.frames.every((f) => sent.some((s) => s.equals(Buffer.from(f.data, 'base64')))));
    const video = await server.relay.frames(ada.id, 'cam');
    assert.ok(video.frames.length >= 1);
    assert.equal(Buffer.from(video.frames.at(-1).data, 'base64').toString(), 'VP8-first-half-second-half');
    // 'V' has its lowest bit clear: a VP8 key frame's tag
    assert.equal(Buffer.from(video.keyFrame.data, 'base64').toString(), 'VP8-first-half-second-half');
    assert.equal(audio.keyFrame, null);
    assert.equal(await server.relay.frames(ada.id, 'nope'), null);
  });

  test('unsubscribing some tracks is answered by an offer that stops them; an empty list drops the receive session', async () => {
    const mids = [...bob.got.keys()];
    const offer = await bob.ask({ t: 'sfu_unsubscribe', mids: mids.slice(0, 1) }, WAIT);
    assert.deepEqual(offer.tracks, []);
    const section = offer.sdp.split('\r\nm=').find((s) => s.includes(`a=mid:${mids[0]}\r\n`));
    assert.match(section, /a=inactive/);
    assert.equal((await bob.applyOffer(offer)).t, 'sfu_renegotiated');
    const unknown = await bob.ask({ t: 'sfu_unsubscribe', mids: ['no-such-mid'] });
    assert.equal(unknown.t, 'sfu_renegotiated');

    assert.equal((await bob.ask({ t: 'sfu_unsubscribe', mids: [] }, WAIT)).t, 'sfu_renegotiated');
    assert.deepEqual((await server.relay.info()).receivers, []);
    const stale = await bob.ask({ t: 'sfu_renegotiate', sdp: bob.sub.localDescription.sdp });
    assert.deepEqual([stale.t, stale.op, stale.message], ['sfu_failed', 'renegotiate', 'Nothing to renegotiate']);
    await bob.sub.close();
    bob.sub = null;
    bob.got.clear();
  });

  test('knobs: a failed and a held request, a dropped receive and publish connection; also through the control interface', async () => {
    const control = async (op, body) => {
      const res = await fetch(`${server.httpUrl}/_test/${op}`, { method: 'POST', body: JSON.stringify(body) });
      assert.equal(res.status, 200, await res.clone().text());
      return res.json();
    };
    await control('relay-fail', { kind: 'sfu_subscribe', username: 'bob', message: 'relay busy' });
    const failed = await bob.ask({ t: 'sfu_subscribe', user_ids: [ada.id] });
    assert.deepEqual([failed.t, failed.op, failed.message], ['sfu_failed', 'subscribe', 'relay busy']);

    server.relay.holdNext({ kind: 'sfu_subscribe' });
    bob.peer.send({ t: 'sfu_subscribe', user_ids: [ada.id] });
    assert.ok(await bob.peer.silentFor(300, (m) => m.t.startsWith('sfu_')), 'a held request was answered');
    assert.equal(await control('relay-release', {}), 1);
    const offer = await bob.answer();
    assert.equal((await bob.applyOffer(offer)).t, 'sfu_renegotiated');

    await control('relay-drop', { username: 'bob', which: 'receive' });
    const reset = await bob.peer.waitFor('sfu_failed', WAIT);
    assert.equal(reset.op, 'receive_reset');
    assert.deepEqual((await server.relay.info()).receivers, []);

    await control('relay-drop', { username: 'ada', which: 'publish' });
    await until('ada no longer live', () => roster().some((p) => p.user_id === ada.id && !p.live));
    const refused = await bob.ask({ t: 'sfu_subscribe', user_ids: [ada.id] });
    assert.equal(refused.message, 'not live yet');
    assert.deepEqual((await control('relay-info', {})).publishers.map((p) => p.user), [bob.id]);
  });

  test('leaving the call ends the participant\'s relay sessions', async () => {
    bob.peer.send({ t: 'leave_voice' });
    await bob.peer.waitFor('voice_left', WAIT);
    await until('bob\'s sessions gone', async () => (await server.relay.info()).publishers.length === 0);
  });
});
