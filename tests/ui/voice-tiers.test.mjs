// Media quality tiers: which tier a call is in, the Opus parameters written
// into our own session descriptions, and the send caps of the four slots.
// Pure functions of the voice module, run in the page against its state.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, ok } from './harness.mjs';
import { SAVED, richReply } from './fixtures.mjs';

const env = useBrowser(before, after);

async function open() {
  const b = await env.open({ answers: { get_session: ok(SAVED), resume: ok(richReply()) } });
  await b.page.waitForSelector('.layout');
  await b.page.evaluate(async () => {
    window.St = await import('/js/state.js');
    window.Vc = await import('/js/voice.js');
  });
  return b;
}

const CRLF = '\r\n';
const sdp = (...lines) => lines.join(CRLF) + CRLF;
const SESSION = ['v=0', 'o=- 46117 2 IN IP4 127.0.0.1', 's=-', 't=0 0', 'a=group:BUNDLE 0 1 2 3'];
const audioSec = (mid, extra = [], pt = 111, enc = 'opus/48000/2') => [
  `m=audio 9 UDP/TLS/RTP/SAVPF ${pt} 63 9`, 'c=IN IP4 0.0.0.0', `a=mid:${mid}`, 'a=sendonly',
  `a=rtpmap:${pt} ${enc}`, 'a=rtcp-fb:111 transport-cc', ...extra, 'a=rtpmap:63 red/48000/2', 'a=fmtp:63 111/111',
];
const VIDEO = ['m=video 9 UDP/TLS/RTP/SAVPF 96', 'c=IN IP4 0.0.0.0', 'a=mid:1', 'a=rtpmap:96 VP8/90000', 'a=fmtp:96 x-google-start-bitrate=800'];

test('tier: Plus, tiers switched off or unknown, or a boosted server give the high tier; a conversation only the first two', async () => {
  const b = await open();
  const rows = [
    // [plus, limits, in call on, boosts of server 100, high]
    [false, { tiers_enabled: true }, 102, 0, false],
    [true, { tiers_enabled: true }, 102, 0, true],
    [false, { tiers_enabled: false }, 102, 0, true],
    [false, null, 102, 0, true],
    [false, {}, 102, 0, true],
    [false, { tiers_enabled: true }, 102, 1, true],
    [false, { tiers_enabled: true }, 102, 3, true],
    [false, { tiers_enabled: true }, 200, 3, false],
    [true, { tiers_enabled: true }, 200, 0, true],
    [false, { tiers_enabled: false }, 200, 0, true],
    [false, { tiers_enabled: true }, null, 5, false],
  ];
  for (const [plus, limits, cid, boosts, high] of rows) {
    const got = await b.page.evaluate(([pl, li, c, bo]) => {
      St.S.plusUntil = pl ? Date.now() + 86400000 : Date.now() - 1;
      St.S.limits = li;
      St.S.servers.get(100).boosts = bo;
      Vc.V.serverId = c === 102 ? 100 : null;
      const plan = Vc.sendPlan();
      return {
        high: Vc.highTier(), bitrate: Vc.voiceBitrate(), plan, screen: Vc.screenVideo(),
      };
    }, [plus, limits, cid, boosts]);
    const label = JSON.stringify({ plus, limits, cid, boosts });
    assert.equal(got.high, high, label);
    assert.equal(got.bitrate, high ? 128000 : 96000, label);
    assert.deepEqual(got.plan, [
      { maxBitrate: 160000, priority: 'high', networkPriority: 'high' },
      { maxBitrate: high ? 2500000 : 1500000, maxFramerate: 30 },
      { maxBitrate: high ? 8000000 : 3500000, maxFramerate: high ? 60 : 30, priority: 'medium', networkPriority: 'medium' },
      { maxBitrate: 256000, priority: 'high', networkPriority: 'high' },
    ], label);
    assert.deepEqual(got.screen, high
      ? { frameRate: { ideal: 60, max: 60 }, width: { ideal: 1920, max: 1920 }, height: { max: 1080 } }
      : { frameRate: { ideal: 30, max: 30 }, width: { ideal: 1280, max: 1280 }, height: { max: 720 } }, label);
  }
  await b.page.evaluate(() => { Vc.V.serverId = null; });
  await b.close();
});

test('SDP rewrite: the Opus format line per media section, in place or inserted; everything else byte for byte', async () => {
  const b = await open();
  const tune = (text, bitrate, stereo) => b.page.evaluate(([t, br, st]) => (st === undefined
    ? Vc.tuneSdp(t, br) : Vc.tuneSdp(t, br, new Set(st))), [text, bitrate, stereo]);
  const fmtp = (text) => text.split(CRLF).filter((l) => l.startsWith('a=fmtp:111') || l.startsWith('a=fmtp:109'));

  const base = sdp(...SESSION, ...audioSec('0', ['a=fmtp:111 minptime=10;useinbandfec=1']), ...VIDEO,
    ...audioSec('3', ['a=fmtp:111 minptime=10;useinbandfec=1']));
  const rows = [
    // [bitrate, stereo set (undefined: the default, holding "3"), expected fmtp lines of 111 in order]
    [96000, undefined, [
      'a=fmtp:111 minptime=10;useinbandfec=1;stereo=0;maxaveragebitrate=96000;usedtx=0;maxplaybackrate=48000',
      'a=fmtp:111 minptime=10;useinbandfec=1;stereo=1;sprop-stereo=1;maxaveragebitrate=192000;usedtx=0']],
    [128000, undefined, [
      'a=fmtp:111 minptime=10;useinbandfec=1;stereo=0;maxaveragebitrate=128000;usedtx=0;maxplaybackrate=48000',
      'a=fmtp:111 minptime=10;useinbandfec=1;stereo=1;sprop-stereo=1;maxaveragebitrate=192000;usedtx=0']],
    [128000, ['0'], [
      'a=fmtp:111 minptime=10;useinbandfec=1;stereo=1;sprop-stereo=1;maxaveragebitrate=192000;usedtx=0',
      'a=fmtp:111 minptime=10;useinbandfec=1;stereo=0;maxaveragebitrate=128000;usedtx=0;maxplaybackrate=48000']],
    [96000, [], [
      'a=fmtp:111 minptime=10;useinbandfec=1;stereo=0;maxaveragebitrate=96000;usedtx=0;maxplaybackrate=48000',
      'a=fmtp:111 minptime=10;useinbandfec=1;stereo=0;maxaveragebitrate=96000;usedtx=0;maxplaybackrate=48000']],
  ];
  for (const [br, st, want] of rows) {
    const out = await tune(base, br, st);
    assert.deepEqual(fmtp(out), want, JSON.stringify([br, st]));
    // only those two lines changed
    const a = base.split(CRLF);
    const o = out.split(CRLF);
    assert.equal(o.length, a.length);
    assert.deepEqual(o.filter((l, i) => l !== a[i]).length, 2);
  }

  // existing values change in their place; odd spacing and empty pieces are tidied
  const odd = sdp(...SESSION, ...audioSec('0', ['a=fmtp:111 usedtx=1; stereo=1 ;;maxplaybackrate=24000;minptime=10']));
  assert.deepEqual(fmtp(await tune(odd, 96000)), ['a=fmtp:111 usedtx=0;stereo=0;maxplaybackrate=48000;minptime=10;maxaveragebitrate=96000;useinbandfec=1']);

  // no format line for the Opus type: one is inserted right after its rtpmap line
  const bare = sdp(...SESSION, ...audioSec('0', [], 109, 'OPUS/48000/2'));
  const lines = (await tune(bare, 96000)).split(CRLF);
  const at = lines.indexOf('a=rtpmap:109 OPUS/48000/2');
  assert.equal(lines[at + 1], 'a=fmtp:109 stereo=0;maxaveragebitrate=96000;useinbandfec=1;usedtx=0;maxplaybackrate=48000');
  assert.equal(lines.length, bare.split(CRLF).length + 1);

  // sections that are not Opus audio, and the session part, come back unchanged
  const untouched = [
    sdp(...SESSION, ...VIDEO),
    sdp(...SESSION, 'm=audio 9 UDP/TLS/RTP/SAVPF 0', 'a=mid:0', 'a=rtpmap:0 PCMU/8000', 'a=fmtp:0 foo=1'),
    sdp(...SESSION, 'm=audio 9 UDP/TLS/RTP/SAVPF 111', 'a=mid:0', 'a=rtpmap:111 opus/24000/2'),
    sdp('v=0', 'a=fmtp:111 minptime=10', 'a=rtpmap:111 opus/48000/2'),
  ];
  for (const text of untouched) assert.equal(await tune(text, 96000), text);
  // a format line of another payload type that merely starts alike is not taken
  const lookalike = sdp(...SESSION, ...audioSec('0', ['a=fmtp:1110 minptime=10']));
  const out = (await tune(lookalike, 96000)).split(CRLF);
  assert.ok(out.includes('a=fmtp:1110 minptime=10'));
  assert.ok(out.includes('a=fmtp:111 stereo=0;maxaveragebitrate=96000;useinbandfec=1;usedtx=0;maxplaybackrate=48000'));

  // the platform's own description is accepted after the rewrite
  const accepted = await b.page.evaluate(async () => {
    const pc = new RTCPeerConnection();
    pc.addTransceiver('audio', { direction: 'sendonly' });
    pc.addTransceiver('video', { direction: 'sendonly' });
    pc.addTransceiver('video', { direction: 'sendonly' });
    pc.addTransceiver('audio', { direction: 'sendonly' });
    const offer = await pc.createOffer();
    const tuned = Vc.tuneSdp(offer.sdp, 128000, new Set(['3']));
    await pc.setLocalDescription({ type: 'offer', sdp: tuned });
    const local = pc.localDescription.sdp;
    pc.close();
    return { changed: tuned !== offer.sdp, kept: local.includes('sprop-stereo=1') && local.includes('maxaveragebitrate=128000') };
  });
  assert.deepEqual(accepted, { changed: true, kept: true });
  await b.close();
});
