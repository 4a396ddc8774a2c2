// The "Voice & video" settings page.
import { h } from './util.js';

export function pageVoice() {
  return h('div', { class: 'voice-settings' });
}

export function stopVoiceTests() {}
