// A call of 5,000 whose roster flips between 3 and 5,000 every 300 ms and
// then rests at 5,000: once it rests, Ada's media key goes to the 4,997 who
// came back, one signal each, and to nobody else (the two who stayed
// through the flips hold it from her join). Those signals are thousands of
// bridge calls, each sealed by the core for its one recipient: the page
// hands them out a slice at a time, so it keeps answering while they go
// out. Its own event loop is timed by a heartbeat in the page; the longest
// gap while the keys go out is compared with the longest gap of the same
// call at rest, measured in the same run.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { serverControl, startProgram, until, useXvfbAndServer } from './harness.mjs';
import { Ui } from './ui.mjs';

// the others in the call: with Ada, 5,000
const OTHERS = 4999;
// members of the community who are not in the call
const OUTSIDE = 5;
// the made-up members who stay through the flips: with Ada, 3
const KEEP = 2;
// updates of the flipping roster, one every 300 ms; an even count ends whole
const FLIPS = 20;
const FLIPS_PER_SECOND = 1000 / 300;

let ui;

const { xvfb, server } = useXvfbAndServer({
  server: { config: { relay: true, limits: { tiers_enabled: false } } },
}, async () => {
  const app = await startProgram({ display: xvfb.display, env: { QTWEBENGINE_CHROMIUM_FLAGS: '--disable-gpu --use-fake-device-for-media-stream' } });
  ui = await new Ui(app, 'e2e-call-keys-at-rest').start();
  await ui.signUpByBridge(server.url, 'ada', 'Ada');
  await serverControl(server, 'crowd', { username: 'ada', name: 'Hall', members: OTHERS + OUTSIDE, voice: 1, rosters: 1, participants: OTHERS });
});

// The signals Ada's program has sent, in order, as their recipients read
// them ({to, data}), fetched on from those fetched before.
const signals = [];
const signalsNow = async () => {
  signals.push(...await serverControl(server, 'crowd-signals', { username: 'ada', from: signals.length }));
  return signals.length;
};
// How many signals of her key `id` each user was sent after the first `from`.
const keysSince = (from, id) => {
  const counts = new Map();
  for (const { to, data } of signals.slice(from)) {
    if (data && data.kind === 'key' && data.id === id) counts.set(to, (counts.get(to) ?? 0) + 1);
  }
  return counts;
};
// Whether each of `ids`, and nobody else, appears once in `counts`.
const eachOnce = (counts, ids) => counts.size === ids.length && ids.every((id) => counts.get(id) === 1);

// Page side: a heartbeat that notes the gaps between its ticks (a timer of
// 10 ms), and a probe of the bridge that notes the round trip of a cheap
// command of the core's (asked again 20 ms after each answer), each with
// the page's time at which it ended; `longest(from, to)` answers the
// longest gap and the longest round trip that ended within that time.
const HEARTBEAT = `(() => {
  if (window.__beats) return true;
  const beats = window.__beats = [];
  const trips = [];
  let last = performance.now();
  const tick = () => {
    const now = performance.now();
    beats.push([now, now - last]);
    last = now;
    setTimeout(tick, 10);
  };
  setTimeout(tick, 10);
  const probe = () => {
    const asked = performance.now();
    T.core.invoke('my_fingerprint').catch(() => {}).then(() => {
      const now = performance.now();
      trips.push([now, now - asked]);
      setTimeout(probe, 20);
    });
  };
  probe();
  const most = (list, from, to) => Math.round(Math.max(0, ...list.filter(([at]) => at > from && at <= to).map(([, ms]) => ms)));
  window.__longest = (from, to) => ({ gap: most(beats, from, to), trip: most(trips, from, to) });
  return true;
})()`;

test(`a roster flipped between ${KEEP + 1} and ${OTHERS + 1} every 300 ms, then at rest: one key each to those back, and the page answers while they go out`, async () => {
  await ui.clickFor({ text: 'Hall', within: '.rail-item' }, { text: 'voice-0' }, 60000);
  await ui.clickFor({ text: 'voice-0' }, { text: 'Disconnect', within: '.stage-controls' }, 30000);
  const sfu = `import(new URL('js/sfu.js', document.baseURI).href)`;
  const keyNow = () => ui.eval(`${sfu}.then((m) => m.testHooks.mediaKey().id)`);
  const call = await ui.eval(`(async () => {
    const { App, S } = await import(new URL('js/state.js', document.baseURI).href);
    window.__rosterSize = () => App.voiceRoster(App.voiceChannel()).length;
    window.__rosterIds = () => App.voiceRoster(App.voiceChannel()).map((p) => p.user_id);
    return { channel: App.voiceChannel(), me: S.me.id };
  })()`);
  await ui.until(`window.__rosterSize() === ${OTHERS + 1}`, 'her whole call in her roster', 60000);
  const others = (await ui.eval('window.__rosterIds()')).filter((id) => id !== call.me);
  assert.equal(others.length, OTHERS);
  // her key to each of the others once her relay session is up
  await until(async () => (await signalsNow()) >= OTHERS, 120000, () => `her key to each of the ${OTHERS} others (${signals.length} sent)`);
  assert.ok(eachOnce(keysSince(0, await keyNow()), others), 'one key for each of the others at the join');
  await ui.eval(HEARTBEAT);

  // the flips, ending with everyone back; the crowd never rests in between
  const { job } = await serverControl(server, 'crowd-flip', { username: 'ada', channel_id: call.channel, flips: FLIPS, perSecond: FLIPS_PER_SECOND, keep: KEEP });
  await until(async () => (await serverControl(server, 'crowd-job', { job })).done, 60000, 'the flips');
  // (the last flip is on its way to her: what she sends from here on is
  // sent once the roster rests)
  const rested = await signalsNow();
  await ui.until(`window.__rosterSize() === ${OTHERS + 1}`, 'everyone back in her roster', 60000);
  const restFrom = await ui.eval('performance.now()');
  const kept = others.slice(0, KEEP);
  const back = others.slice(KEEP);
  await until(async () => {
    await signalsNow();
    return keysSince(rested, await keyNow()).size >= back.length;
  }, 120000, () => `her key to the ${back.length} back (${signals.length - rested} sent)`);
  const restTo = await ui.eval('performance.now()');
  const sending = await ui.eval(`window.__longest(${restFrom}, ${restTo})`);

  // the same call at rest, as long again (2 s at least), without key signals
  const quietFor = Math.max(2000, restTo - restFrom);
  await ui.eval(`new Promise((r) => setTimeout(r, ${quietFor}))`);
  const quietTo = await ui.eval('performance.now()');
  const resting = await ui.eval(`window.__longest(${restTo}, ${quietTo})`);
  await signalsNow();
  console.log(`a call of ${OTHERS + 1} at rest after ${FLIPS} flips: ${signals.length - rested} key signals, `
    + `received by the server over ${signals.at(-1).at - signals[rested].at} ms; `
    + `the page's longest gap ${sending.gap} ms and the bridge's longest round trip ${sending.trip} ms while they went out, ${resting.gap} ms and ${resting.trip} ms at rest`);

  // at rest, exactly those in the call hold her current key, each handed it
  // once: those back once since the roster rested, the two who stayed once
  // in the whole call; nothing to the members outside the call
  const key = await keyNow();
  assert.ok(eachOnce(keysSince(rested, key), back), 'one key each to those back, and to nobody else, once the roster rested');
  const whole = keysSince(0, key);
  assert.deepEqual(kept.map((id) => whole.get(id)), kept.map(() => 1), 'one key each to those who stayed');
  const inCall = new Set(others);
  assert.deepEqual(signals.filter((s) => !inCall.has(s.to)), [], 'signals only to those in the call');

  // the page kept answering, and the core its other commands: the longest
  // gap and round trip while the keys went out are within a few times
  // those of the call at rest, or a twentieth of the time from the rest to
  // the last key (handed out in one go, the page froze for nearly all of
  // it, over a second even on an idle machine)
  const took = restTo - restFrom;
  for (const what of ['gap', 'trip']) {
    assert.ok(sending[what] <= Math.max(4 * resting[what], took / 20),
      `the longest ${what} ${sending[what]} ms while the keys went out in ${Math.round(took)} ms, ${resting[what]} ms at rest`);
  }
  await ui.click({ text: 'Disconnect', within: '.stage-controls' });
  await ui.gone({ text: 'Disconnect', within: '.stage-controls' });
  ui.clean();
});
