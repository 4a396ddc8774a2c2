// A call joined by a program that has no microphone at all (started without
// Chromium's fake capture devices, on a machine with no sound card): the
// joiner is told it joined muted, and the others must see it muted as well,
// in the call's tiles and in the channel's participant list. Once the call
// is over, the joiner's own microphone switch is what it was before: the
// mute the missing device forced belonged to that call only.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { invoke, startProgram, startServer, startXvfb, waitFor } from './harness.mjs';
import { Ui } from './ui.mjs';

const WAIT = 30000;
const mod = (name) => `import(new URL('js/${name}.js', document.baseURI).href)`;

let xvfb;
let server;
const app = {};
const ui = {};
const ids = {};

// Whether the mark a person reads as "muted" shows for `uid` in its element
// matching `selector` (a call tile, marked by `data-speak`, or a participant
// row of a voice channel, by `data-uid`): the crossed-out microphone icon,
// drawn and visible.
const mutedMark = (selector, uid) => `(async () => {
  const { icon } = await ${mod('util')};
  const t = document.createElement('template');
  t.innerHTML = icon('micOff');
  const want = t.content.firstElementChild.innerHTML;
  const holder = [...document.querySelectorAll(${JSON.stringify(selector)})]
    .find((e) => e.dataset.speak === '${uid}' || e.dataset.uid === '${uid}');
  if (!holder) return false;
  return [...holder.querySelectorAll('svg')].some((svg) => {
    const r = svg.getBoundingClientRect();
    const cs = getComputedStyle(svg);
    return svg.innerHTML === want && r.width > 0 && r.height > 0 && cs.visibility !== 'hidden' && Number(cs.opacity) > 0.05;
  });
})()`;

// The user panel's microphone button as its owner sees it: its name and
// whether it shows the red "off" state.
const panelMic = (u) => u.eval(`(() => {
  const b = [...document.querySelectorAll('.user-panel .up-btn')].find((e) => /^(Mute|Unmute)$/.test(e.getAttribute('aria-label')));
  return b ? { name: b.getAttribute('aria-label'), off: b.classList.contains('off') } : null;
})()`);

before(async () => {
  [xvfb, server] = await Promise.all([startXvfb(), startServer({ config: { relay: true, limits: { tiers_enabled: false } } })]);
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
  const inputs = await app.bob.cdp.eval(`navigator.mediaDevices.enumerateDevices()
    .then((list) => list.filter((d) => d.kind === 'audioinput').length)`);
  assert.equal(inputs, 0, 'Bob\'s engine lists a microphone: this test needs a machine without a sound card');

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

after(async () => {
  await Promise.allSettled([app.ada?.close(), app.bob?.close()]);
  if (server) server.stop();
  if (xvfb) xvfb.stop();
});

test('Bob calls Ada without a microphone: both see him muted, and after the call his microphone switch is his own again', async () => {
  assert.deepEqual(await panelMic(ui.bob), { name: 'Mute', off: false }, 'Bob starts unmuted');
  await ui.bob.clickFor({ text: 'Direct messages' }, { text: 'Ada', within: '.dm-row' });
  await ui.bob.clickFor({ text: 'Ada', within: '.dm-row' }, { text: 'Start voice call' });
  await ui.bob.click({ text: 'Start voice call' });
  await ui.bob.shows({ text: 'No microphone available. You’ve joined muted.' });
  await ui.ada.click({ text: 'Join call', within: '.incoming-call' });

  // Ada's tile of Bob carries the muted microphone.
  await ui.ada.until(mutedMark('.dm-call .tile', ids.bob), 'Ada seeing Bob muted in the call', WAIT);
  // Bob sees himself muted: the call's microphone button and his panel's.
  await ui.bob.shows({ text: 'Unmute', within: '.stage-controls .vc-btn.off' });
  assert.deepEqual(await panelMic(ui.bob), { name: 'Unmute', off: true });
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

test('in a community voice channel, Bob without a microphone shows muted in both sidebars and on Ada\'s stage', async () => {
  for (const u of [ui.ada, ui.bob]) {
    await u.clickFor({ text: 'Lab', within: '.rail-item' }, { text: 'Lounge', within: '[data-cid]' });
  }
  await ui.ada.clickFor({ text: 'Lounge', within: '[data-cid]' }, { text: 'Disconnect', within: '.stage-controls' });
  await ui.bob.clickFor({ text: 'Lounge', within: '[data-cid]' }, { text: 'Disconnect', within: '.stage-controls' });
  await ui.bob.shows({ text: 'No microphone available. You’ve joined muted.' });

  await ui.ada.until(mutedMark('.vu', ids.bob), 'Ada\'s sidebar showing Bob muted', WAIT);
  await ui.ada.until(mutedMark('.stage .tile', ids.bob), 'Ada\'s stage showing Bob muted', WAIT);
  await ui.bob.until(mutedMark('.vu', ids.bob), 'Bob\'s own sidebar row showing him muted', WAIT);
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
