// A call joined by a program that has no microphone at all (started without
// Chromium's fake capture devices, on a machine with no sound card): the
// joiner is told it joined muted, and the others must see it muted as well,
// in the call's tiles and in the channel's participant list, from the first
// frame each of them is drawn in. Once the call is over, the joiner's own
// microphone switch is what it was before: the mute the missing device
// forced belonged to that call only.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { invoke, startProgram, waitFor, useXvfbAndServer } from './harness.mjs';
import { Ui } from './ui.mjs';

const WAIT = 30000;
const NO_MIC_WARNING = /^No microphone available\. You’ve joined muted\.( \(×\d+\))?$/;
const mod = (name) => `import(new URL('js/${name}.js', document.baseURI).href)`;

const app = {};
const ui = {};
const ids = {};
// Why the tests cannot run here, when they cannot.
let skipWhy = null;

// Page side: a function (selector, uid) telling how the page shows `uid` in
// its element matching `selector` (a call tile, marked by `data-speak`, or a
// participant row of a voice channel, by `data-uid`): null when there is no
// such element, true when it carries the mark a person reads as "muted" (the
// crossed-out microphone icon, drawn and visible), false when it does not.
const shownMuted = `(async () => {
  const { icon } = await ${mod('util')};
  const t = document.createElement('template');
  t.innerHTML = icon('micOff');
  const want = t.content.firstElementChild.innerHTML;
  return (selector, uid) => {
    const holder = [...document.querySelectorAll(selector)]
      .find((e) => e.dataset.speak === String(uid) || e.dataset.uid === String(uid));
    if (!holder) return null;
    return [...holder.querySelectorAll('svg')].some((svg) => {
      const r = svg.getBoundingClientRect();
      const cs = getComputedStyle(svg);
      return svg.innerHTML === want && r.width > 0 && r.height > 0 && cs.visibility !== 'hidden' && Number(cs.opacity) > 0.05;
    });
  };
})()`;

// Page side: the user panel's microphone button.
const PANEL_MIC = `[...document.querySelectorAll('.user-panel .up-btn')].find((e) => /^(Mute|Unmute)$/.test(e.getAttribute('aria-label')))`;

// Whether the "muted" mark shows for `uid` in its element matching `selector`.
const mutedMark = (selector, uid) => `${shownMuted}.then((shown) => shown(${JSON.stringify(selector)}, ${uid}) === true)`;

// From now on, on every animation frame until `stopWatch`, the page notes
// how it shows `uid` in each of `views` (name -> selector, as in
// `shownMuted`; the name 'panel' stands for the user panel's microphone
// button, which shows its own user: true when it reads Unmute in red), and
// whether it is in a call. It also notes `uid`'s muted flag in every roster
// the server sends it that holds `uid`, and each frame notes how many had
// come by the frame before: what a frame shows was drawn before it, from the
// rosters that had come by then (the page draws in its own animation frame
// callback, after this one, or at once on an event).
const startWatch = (u, uid, views) => u.eval(`(async () => {
  const [shown, { V }] = await Promise.all([${shownMuted}, ${mod('voice')}]);
  const views = ${JSON.stringify(views)};
  const rosters = [];
  const unlisten = await T.event.listen('srv', (e) => {
    const st = e.payload.t === 'voice_state' ? e.payload.state : null;
    const p = st && st.participants.find((x) => x.user_id === ${uid});
    if (p) rosters.push(p.muted);
  });
  const frames = [];
  let on = true;
  let before = 0;
  const panel = () => {
    const b = ${PANEL_MIC};
    return b ? b.getAttribute('aria-label') === 'Unmute' && b.classList.contains('off') : null;
  };
  const tick = () => {
    if (!on) return;
    const f = { call: V.channelId !== null, rosters: before };
    for (const [name, selector] of Object.entries(views)) f[name] = name === 'panel' ? panel() : shown(selector, ${uid});
    frames.push(f);
    before = rosters.length;
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
  window.__watch = { frames, rosters, stop: () => { on = false; unlisten(); } };
  return true;
})()`);

// Stops the watch and answers what it saw: the rosters' flags, and the
// frames in runs of equal ones ({...frame, n}).
async function stopWatch(u) {
  const { frames, rosters } = await u.eval(`(() => { window.__watch.stop(); return { frames: window.__watch.frames, rosters: window.__watch.rosters }; })()`);
  const runs = [];
  for (const f of frames) {
    const last = runs.at(-1);
    if (last && Object.keys(f).every((k) => f[k] === last[k])) last.n++;
    else runs.push({ ...f, n: 1 });
  }
  return { rosters, runs };
}

// What is wrong in the watched user's own page: frames drawn in the call in
// which a view shows them unmuted, and views that never showed them.
function ownFaults(seen, views) {
  return {
    unmutedFrames: seen.runs.filter((r) => r.call && views.some((v) => r[v] === false)),
    neverShown: views.filter((v) => !seen.runs.some((r) => r.call && r[v] !== null)),
  };
}

// What is wrong in another participant's page: rosters from the server
// showing the joiner unmuted after its own first entry for them (made at
// the join, before any flags of theirs can reach it), frames drawn once the
// second had come in which a view shows them unmuted, and views that never
// showed them.
function othersFaults(seen, views) {
  return {
    unmutedRosters: seen.rosters.slice(1).filter((m) => !m).length,
    unmutedFrames: seen.runs.filter((r) => r.rosters >= 2 && views.some((v) => r[v] === false)),
    neverShown: views.filter((v) => !seen.runs.some((r) => r[v] !== null)),
  };
}

// Bob, watched in his own page and in Ada's, was shown muted throughout.
// Notes how many frames Ada drew while she had only the server's first
// entry for him.
async function assertMutedThroughout(t, ownViews, adaViews) {
  // (each page has drawn a frame that shows Bob in every view watched: on a
  // busy machine a page's frames can lag well behind what a look at its
  // document finds, and a frame not drawn yet is not one that showed him
  // unmuted)
  const shownIn = (views, inCall) => `window.__watch.frames.some((f) => ${inCall ? 'f.call && ' : ''}`
    + `${JSON.stringify(views)}.every((v) => f[v] !== null && f[v] !== undefined))`;
  await ui.bob.until(shownIn(ownViews, true), 'a frame of Bob\'s page in the call showing him in every view', WAIT);
  await ui.ada.until(shownIn(adaViews, false), 'a frame of Ada\'s page showing Bob in every view', WAIT);
  const [bob, ada] = [await stopWatch(ui.bob), await stopWatch(ui.ada)];
  assert.deepEqual({ bob: ownFaults(bob, ownViews), ada: othersFaults(ada, adaViews) },
    { bob: { unmutedFrames: [], neverShown: [] }, ada: { unmutedRosters: 0, unmutedFrames: [], neverShown: [] } },
    `Bob's frames in runs: ${JSON.stringify(bob.runs)}\nAda's rosters' muted flags for Bob: ${JSON.stringify(ada.rosters)}; her frames in runs: ${JSON.stringify(ada.runs)}`);
  const early = ada.runs.filter((r) => r.rosters < 2 && adaViews.some((v) => r[v] === false)).reduce((n, r) => n + r.n, 0);
  t.diagnostic(`frames Ada drew Bob unmuted from the server's first entry, before his flags came: ${early}`);
}

// The user panel's microphone button as its owner sees it: its name and
// whether it shows the red "off" state.
const panelMic = (u) => u.eval(`(() => {
  const b = ${PANEL_MIC};
  return b ? { name: b.getAttribute('aria-label'), off: b.classList.contains('off') } : null;
})()`);

const { xvfb, server } = useXvfbAndServer({
  server: { config: { relay: true, limits: { tiers_enabled: false } } },
}, async () => {
  // Ada has Chromium's fake microphone and camera; Bob has no capture
  // device of any kind, so his microphone request fails as on a machine
  // without one.
  const started = await Promise.allSettled([
    startProgram({ display: xvfb.display, env: { QTWEBENGINE_CHROMIUM_FLAGS: '--disable-gpu --use-fake-device-for-media-stream' } }),
    startProgram({ display: xvfb.display }),
  ]);
  if (started[0].status === 'fulfilled') app.ada = started[0].value;
  if (started[1].status === 'fulfilled') app.bob = started[1].value;
  const failed = started.find((s) => s.status === 'rejected');
  if (failed) throw failed.reason;
  // Without fake devices Bob's engine sees the machine's own: on a machine
  // with a microphone (a sound card, or a sound server offering an input)
  // his call would have one, and there is nothing to test.
  const inputs = await app.bob.cdp.eval(`navigator.mediaDevices.enumerateDevices()
    .then((list) => list.filter((d) => d.kind === 'audioinput').length)`);
  if (inputs) {
    skipWhy = `this machine has a microphone (the engine lists ${inputs} audio input${inputs > 1 ? 's' : ''} without fake devices), and these tests need one without`;
    return;
  }

  // The accounts, their conversation and a community come from the bridge;
  // the calls go through the interface.
  for (const [name, display] of [['ada', 'Ada'], ['bob', 'Bob']]) {
    const reply = await invoke(app[name], 'signup', { url: server.url, username: name, displayName: display,
      password: `${name} correct horse battery`, email: null });
    assert.equal(reply.t, 'auth_ok');
    ids[name] = reply.me.id;
    await app[name].cdp.send('Page.reload');
    assert.ok(await waitFor(app[name].cdp, `typeof T === 'object' && !!document.querySelector('.layout')`, 60000), `${name}: no signed-in frame`);
    ui[name] = await new Ui(app[name], 'e2e-call-no-mic').start();
  }
  await invoke(app.bob, 'send', { msg: { t: 'open_dm', user_ids: [ids.ada] } });
  await invoke(app.ada, 'send', { msg: { t: 'create_server', name: 'Lab' } });
  const labId = `${mod('state')}.then((m) => [...m.S.servers.values()].find((s) => s.name === 'Lab')?.id ?? null)`;
  assert.ok(await waitFor(app.ada.cdp, labId, WAIT), 'the community never arrived');
  ids.lab = await app.ada.cdp.eval(labId);
  await app.ada.cdp.eval(`T.event.listen('srv', (e) => { if (e.payload.t === 'invite') window.__invite = e.payload.url; }).then(() => true)`);
  await invoke(app.ada, 'send', { msg: { t: 'create_invite', server_id: ids.lab } });
  assert.ok(await waitFor(app.ada.cdp, '!!window.__invite', WAIT), 'no invite');
  await invoke(app.bob, 'send', { msg: { t: 'join_server', code: await app.ada.cdp.eval('window.__invite') } });
  assert.ok(await waitFor(app.bob.cdp, `${mod('state')}.then((m) => m.S.servers.has(${ids.lab}))`, WAIT), 'Bob never joined the community');
});

test('Bob calls Ada without a microphone: both see him muted, and after the call his microphone switch is his own again', async (t) => {
  if (skipWhy) { t.skip(skipWhy); return; }
  assert.deepEqual(await panelMic(ui.bob), { name: 'Mute', off: false }, 'Bob starts unmuted');
  await ui.bob.clickFor({ text: 'Direct messages' }, { text: 'Ada', within: '.dm-row' });
  await ui.bob.clickFor({ text: 'Ada', within: '.dm-row' }, { text: 'Start voice call' });
  // Watched from before the click: Bob's panel and his own tile, and Ada's
  // tile of him.
  await startWatch(ui.bob, ids.bob, { panel: null, tile: '.dm-call .tile' });
  await startWatch(ui.ada, ids.bob, { tile: '.dm-call .tile' });
  await ui.bob.recordToasts();
  await ui.bob.click({ text: 'Start voice call' });
  await ui.bob.toasted(NO_MIC_WARNING, 'the warning that Bob joined muted', WAIT);
  await ui.ada.click({ text: 'Join call', within: '.incoming-call' });

  // Ada's tile of Bob carries the muted microphone.
  await ui.ada.until(mutedMark('.dm-call .tile', ids.bob), 'Ada seeing Bob muted in the call', WAIT);
  // Bob sees himself muted: the call's microphone button and his panel's.
  await ui.bob.shows({ text: 'Unmute', within: '.stage-controls .vc-btn.off' });
  assert.deepEqual(await panelMic(ui.bob), { name: 'Unmute', off: true });
  // ... and did from the first frame of the call on.
  await assertMutedThroughout(t, ['panel', 'tile'], ['tile']);
  await ui.ada.screenshot('dm-call-ada-sees-bob-muted');
  await ui.bob.screenshot('dm-call-bob-muted');

  await ui.bob.click({ text: 'Disconnect', within: '.stage-controls' });
  await ui.bob.until(`${mod('voice')}.then(({ V }) => V.channelId === null)`, 'Bob leaving the call');
  // He never muted himself: outside the call his switch shows unmuted.
  assert.deepEqual(await panelMic(ui.bob), { name: 'Mute', off: false }, 'the user panel after the call');
  await ui.ada.click({ text: 'Disconnect', within: '.stage-controls' });
  ui.ada.clean();
  ui.bob.clean();
});

test('in a community voice channel, Bob without a microphone shows muted in both sidebars and on Ada\'s stage', async (t) => {
  if (skipWhy) { t.skip(skipWhy); return; }
  for (const u of [ui.ada, ui.bob]) {
    await u.clickFor({ text: 'Lab', within: '.rail-item' }, { text: 'Lounge', within: '[data-cid]' });
  }
  await ui.ada.clickFor({ text: 'Lounge', within: '[data-cid]' }, { text: 'Disconnect', within: '.stage-controls' });
  // Ada is in the call and Bob is not yet: both pages are watched from
  // before his click, his panel, sidebar row and tile, her row and tile of
  // him.
  await startWatch(ui.bob, ids.bob, { panel: null, row: '.vu', tile: '.stage .tile' });
  await startWatch(ui.ada, ids.bob, { row: '.vu', tile: '.stage .tile' });
  await ui.bob.recordToasts();
  await ui.bob.clickFor({ text: 'Lounge', within: '[data-cid]' }, { text: 'Disconnect', within: '.stage-controls' });
  // the warning of the call before may still be on screen: the same warning
  // again counts on its popup ("… (×2)") rather than showing a second one
  await ui.bob.toasted(NO_MIC_WARNING, 'the warning that Bob joined muted', WAIT);

  await ui.ada.until(mutedMark('.vu', ids.bob), 'Ada\'s sidebar showing Bob muted', WAIT);
  await ui.ada.until(mutedMark('.stage .tile', ids.bob), 'Ada\'s stage showing Bob muted', WAIT);
  await ui.bob.until(mutedMark('.vu', ids.bob), 'Bob\'s own sidebar row showing him muted', WAIT);
  await assertMutedThroughout(t, ['panel', 'row', 'tile'], ['row', 'tile']);
  // Ada, who has a microphone, shows unmuted in the same list.
  await ui.bob.shows({ text: 'Ada', within: '.vu' });
  assert.equal(await ui.bob.eval(mutedMark('.vu', ids.ada)), false);
  await ui.ada.screenshot('lounge-ada-sees-bob-muted');

  await ui.bob.click({ text: 'Disconnect', within: '.stage-controls' });
  await ui.bob.until(`${mod('voice')}.then(({ V }) => V.channelId === null)`, 'Bob leaving the channel');
  assert.deepEqual(await panelMic(ui.bob), { name: 'Mute', off: false }, 'the user panel after the call');
  ui.ada.clean();
  ui.bob.clean();
});
