// Bots: the developer page and the token dialog.
import { App } from './state.js';
import { h } from './util.js';
import { openModal } from './layer.js';

export function showBotToken(bot, token) {
  openModal({
    title: 'Bot token',
    className: 'token-modal',
    body: h('code', { class: 'input mono' }, String(token ?? '')),
    footer: [{ label: 'Done', kind: 'primary' }],
  });
}
App.showBotToken = showBotToken;
