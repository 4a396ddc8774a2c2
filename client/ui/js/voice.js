// Calls: the call state and the functions the rest of the page uses. The
// media machinery comes with the call views; until then a call cannot be
// joined and these functions leave the state as it is.

import { App, S, findChannel } from './state.js';
import { h, I } from './util.js';

export const V = { channelId: null, muted: false, deafened: false };

export function joinVoice() {}
export function leaveVoice() {}
export function onVoiceJoined() {}
export function onVoiceState() {}
export function handleSignal() {}
export function onSfuEvent() {}

export function cleanupVoice() {
  if (V.channelId == null) return;
  V.channelId = null;
  if (App.render) App.render();
}

export function renderVoicePanel(panel) {
  if (!panel) return;
  panel.classList.add('hidden');
  panel.replaceChildren();
}

export function toggleMute() {}
export function toggleDeafen() {}

export function mountVoiceStage(container, cid) {
  const c = findChannel(cid);
  const draw = () => container.replaceChildren(h('div', { class: 'voice-stage' },
    h('div', { class: 'main-header voice-head' }, I('speaker', 20), h('span', { class: 'mh-title' }, c ? c.name : ''))));
  draw();
  return { update: draw, destroy() {} };
}

App.voiceChannel = () => V.channelId;
App.voiceServer = () => {
  if (V.channelId == null) return null;
  for (const s of S.servers.values()) if (s.channels.some((c) => c.id === V.channelId)) return s.id;
  return null;
};
App.prewarmVoice = () => {};
App.joinVoice = joinVoice;
App.leaveVoice = leaveVoice;
App.cleanupVoice = cleanupVoice;
App.syncPtt = () => Promise.resolve(false);
App.applyOutputDevice = () => {};
App.setMicVolume = () => {};
App.restartMic = () => {};
App.voiceMic = () => null;
App.toggleMute = toggleMute;
App.toggleDeafen = toggleDeafen;
App.renderStage = () => {};
App.renderDmCall = (box) => { if (box) box.classList.add('hidden'); };
App.renderVoicePanel = () => renderVoicePanel(document.getElementById('voice-panel'));
