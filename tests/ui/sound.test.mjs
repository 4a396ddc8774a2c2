// Interface sounds asked for many times at once or in a flood: a sound never
// plays twice over itself, the message chime sounds at most once within
// its gap, and a flood of new conversations chimes at that pace however
// many arrive. Sounds are counted where they start (an audio element's
// play), on the page's test clock.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, never } from './harness.mjs';
import { userInfo, messageView, dmInfo, ME, signedIn, richReply } from './fixtures.mjs';

const env = useBrowser(before, after);

// Records, in the page, each sound that starts: its name (from the WAV it
// plays, looked up in `window.__soundNames`) and the clock's time.
const recordStarts = (p) => p.evaluate(() => {
  window.__starts = [];
  const play = HTMLMediaElement.prototype.play;
  HTMLMediaElement.prototype.play = function counted() {
    if (String(this.src).startsWith('blob:')) window.__starts.push(performance.now());
    return play.call(this).catch(() => {});
  };
});
const starts = (p) => p.evaluate(() => window.__starts.slice());

test('the sound module: a sound asked for many times at once starts once, the chime at most once in its gap, others once at a time', async () => {
  const b = await env.open({ answers: { get_session: never() } });
  const p = b.page;
  await recordStarts(p);
  const gap = await p.evaluate(async () => {
    window.Sound = await import('/js/sound.js');
    window.St = await import('/js/state.js');
    return window.Sound.CHIME_GAP_MS;
  });
  assert.ok(gap >= 1000 && gap <= 2000, `a chime gap of ${gap} ms`);
  // [what, the calls: [name, times] at one moment or [ms] of the clock, starts wanted]
  const cases = [
    ['499 joins at once', [['join', 499]], 1],
    ['joins and leaves at once: one of each', [['join', 300], ['leave', 300]], 2],
    ['a join while one plays, then one after it', [['join', 1], [100], ['join', 1], [300], ['join', 1]], 2],
    ['chimes within the gap', [['message', 50], [gap - 1], ['message', 50]], 1],
    ['a chime once the gap is over', [['message', 1], [gap], ['message', 1]], 2],
  ];
  for (const [what, steps, want] of cases) {
    await p.clock.runFor(5000);
    await p.evaluate(() => { window.__starts.length = 0; });
    for (const step of steps) {
      if (step.length === 1) await p.clock.runFor(step[0]);
      else await p.evaluate(([name, n]) => { for (let i = 0; i < n; i++) window.Sound.play(name); }, step);
    }
    assert.equal((await starts(p)).length, want, what);
  }
  // a flood of chimes, 35 a second for 10 s: one at the start, then one a gap
  await p.clock.runFor(5000);
  await p.evaluate(() => { window.__starts.length = 0; });
  for (let i = 0; i < 350; i++) {
    await p.evaluate(() => window.Sound.play('message'));
    await p.clock.runFor(1000 / 35);
  }
  const flood = await starts(p);
  assert.ok(flood.length >= 10000 / gap - 1 && flood.length <= 10000 / gap + 1, `${flood.length} chimes in 10 s`);
  for (let i = 1; i < flood.length; i++) assert.ok(flood[i] - flood[i - 1] >= gap, `chimes ${flood[i] - flood[i - 1]} ms apart`);
  // a sound switched off in the preferences does not start at all
  await p.clock.runFor(5000);
  await p.evaluate(() => { window.__starts.length = 0; window.St.prefs.soundVoice = false; window.Sound.play('join'); });
  assert.equal((await starts(p)).length, 0);
  assert.deepEqual(b.errors, []);
  await b.close();
});

// A friend request sounds the message chime, as a message does: arriving
// with a message, or within the chime's gap of one, it sounds once with
// it; past the gap each sounds. Driven by the server's events, with the
// window in the background (a message read as it arrives sounds nothing).
test('a friend request and a message together sound one chime; a gap apart, one each', async () => {
  const b = await signedIn(env, { reply: richReply() });
  const p = b.page;
  await p.evaluate(() => { document.hasFocus = () => false; });
  await recordStarts(p);
  const gap = await p.evaluate(() => import('/js/sound.js').then((m) => m.CHIME_GAP_MS));
  let n = 0;
  // a friend request from a new user; a message from a new user in a new
  // conversation
  const request = () => {
    n += 1;
    return b.srv({ t: 'relationship_update', user: userInfo(8000 + n), kind: 'incoming', status: 'online' });
  };
  const message = async () => {
    n += 1;
    const from = userInfo(8000 + n);
    await b.srv({ t: 'dm_added', dm: dmInfo(6000 + n, [ME, from]) });
    await b.srv({ t: 'message', message: messageView(9500 + n, 6000 + n, from.id, `hello ${n}`) });
  };
  // [what, steps: an event or [ms] of the clock, chimes wanted]
  const cases = [
    ['a friend request and a message at once', [request, message], 1],
    ['a message and a friend request at once', [message, request], 1],
    ['a friend request, a message within the gap', [request, [gap - 100], message], 1],
    ['a message, a friend request within the gap', [message, [gap - 100], request], 1],
    ['a friend request, a message past the gap', [request, [gap], message], 2],
    ['a message, a friend request past the gap', [message, [gap], request], 2],
  ];
  for (const [what, steps, want] of cases) {
    // (past the gap of the case before, and its popups gone)
    await p.clock.runFor(15000);
    await p.evaluate(() => { window.__starts.length = 0; });
    for (const step of steps) {
      if (Array.isArray(step)) await p.clock.runFor(step[0]);
      else await step();
    }
    await p.clock.runFor(100);
    assert.equal((await starts(p)).length, want, what);
  }
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('a flood of new conversations, 35 a second for 6 s: a chime at the first, then at most one a gap', async () => {
  const b = await signedIn(env, { reply: richReply() });
  const p = b.page;
  await p.evaluate(() => { document.hasFocus = () => false; });
  await recordStarts(p);
  const gap = await p.evaluate(() => import('/js/sound.js').then((m) => m.CHIME_GAP_MS));
  const COUNT = 210;
  for (let i = 0; i < COUNT; i++) {
    const cid = 5000 + i;
    const from = userInfo(7000 + i);
    await b.srv({ t: 'dm_added', dm: dmInfo(cid, [ME, from]) });
    await b.srv({ t: 'message', message: messageView(9000 + i, cid, from.id, `hello ${i}`) });
    await p.clock.runFor(1000 / 35);
  }
  const chimes = await starts(p);
  const unread = await p.evaluate(() => St.S.unread.get(5000 + 209));
  assert.equal(unread, 1, 'the last conversation counts its message');
  assert.ok(chimes.length >= 1, 'the flood chimes');
  assert.ok(chimes.length <= 6000 / gap + 1, `${chimes.length} chimes for ${COUNT} new conversations in 6 s`);
  for (let i = 1; i < chimes.length; i++) assert.ok(chimes[i] - chimes[i - 1] >= gap, `chimes ${chimes[i] - chimes[i - 1]} ms apart`);
  assert.deepEqual(b.errors, []);
  await b.close();
});

// Others coming to and leaving the user's call sound at the chime's pace,
// joins and leaves together: a roster that changes every 300 ms for 9 s
// sounds once, then once a gap at most (each update's own sound, at its own
// length, would be 3.3 sounds a second).
test('a call roster changing every 300 ms: its join and leave sounds start at most once a chime gap', async () => {
  const b = await signedIn(env, { reply: richReply(), modules: { St: 'state.js', Vc: 'voice.js' } });
  const p = b.page;
  await recordStarts(p);
  const gap = await p.evaluate(() => import('/js/sound.js').then((m) => m.CHIME_GAP_MS));
  await p.evaluate(() => window.Vc.joinVoice(102));
  // (no sounds for the roster within 1500 ms of the join)
  await p.clock.runFor(2000);
  await p.evaluate(() => { window.__starts.length = 0; });
  const part = (user_id) => ({ user_id, muted: false, deafened: false, video: false, screen: false, live: false });
  const FLIPS = 30;
  for (let i = 0; i < FLIPS; i++) {
    const participants = i % 2 === 0 ? [part(ME.id), part(2), part(3)] : [part(ME.id)];
    await b.srv({ t: 'voice_state', server_id: 100, state: { channel_id: 102, participants } });
    await p.clock.runFor(300);
  }
  const sounds = await starts(p);
  const took = FLIPS * 300;
  assert.ok(sounds.length >= 2, `${sounds.length} sounds for ${FLIPS} roster changes`);
  assert.ok(sounds.length <= 1 + took / gap, `${sounds.length} sounds in ${took} ms`);
  for (let i = 1; i < sounds.length; i++) assert.ok(sounds[i] - sounds[i - 1] >= gap, `sounds ${sounds[i] - sounds[i - 1]} ms apart`);
  await p.evaluate(() => window.Vc.leaveVoice(true));
  await b.close();
});
