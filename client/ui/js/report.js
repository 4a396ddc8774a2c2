// Reports of a message, an account or a community to Trust & Safety. The
// native command gathers the content keys of a reported message (and, when
// asked, of the ten before it) from what this device opened; the service
// acknowledges with report_filed and answers later in the System inbox.

import { App, invoke, user, dname, nameOf } from './state.js';
import { h, I } from './util.js';
import { openModal, toast } from './layer.js';

export const REPORT_CATEGORIES = [
  { id: 'spam', label: 'Spam or scams', hint: 'Unwanted ads, phishing, fake giveaways' },
  { id: 'harassment', label: 'Harassment or bullying', hint: 'Targeting, insulting or threatening someone' },
  { id: 'hate', label: 'Hate speech', hint: 'Attacking people for who they are' },
  { id: 'violence', label: 'Threats or violence', hint: 'Threats, or encouraging violence' },
  { id: 'self_harm', label: 'Self-harm or suicide', hint: 'Someone may hurt themselves' },
  { id: 'sexual', label: 'Unwanted sexual content', hint: 'Sexual content sent without consent' },
  { id: 'child_safety', label: 'Child safety', hint: 'Anything that puts a minor at risk' },
  { id: 'private_info', label: 'Private information', hint: 'Sharing someone’s details without consent' },
  { id: 'impersonation', label: 'Impersonation', hint: 'Pretending to be someone else, or Calvaren' },
  { id: 'illegal', label: 'Illegal goods or activity', hint: 'Drugs, weapons, stolen accounts, cheats' },
  { id: 'other', label: 'Something else', hint: 'Tell us below' },
];

const URGENT = new Set(['self_harm', 'child_safety', 'violence']);
const DETAILS_MAX = 1000;

const Q = 'What’s wrong?';
const URGENT_TEXT = 'If someone is in immediate danger, contact your local emergency services first. '
  + 'Trust & Safety looks at these reports before anything else.';
const CONTEXT_TEXT = 'Include the 10 messages before it, so Trust & Safety sees the context';
const FINE_MESSAGE = 'Your messages are end-to-end encrypted. Reporting gives Calvaren Trust & Safety the key to '
  + 'this message (and the ones before it, if ticked) and nothing else from this conversation. '
  + 'They aren’t told who reported them.';
const FINE_OTHER = 'Trust & Safety reviews every report. The person or community you report isn’t told who reported them.';

function openReport({ title, subtitle, preview = null, target, contextOption = false }) {
  let chosen = null;
  let sendBtn = null;

  const urgent = h('div', { class: 'rp-urgent hidden' }, I('shieldAlert', 16), h('span', null, URGENT_TEXT));
  const options = REPORT_CATEGORIES.map((c) => h('button', {
    class: 'rp-opt', type: 'button', role: 'radio', 'aria-checked': 'false', dataset: { cat: c.id },
    onclick: () => choose(c.id),
  }, h('span', { class: 'rp-dot' }), h('span', { class: 'rp-text' }, h('b', null, c.label), h('small', null, c.hint))));
  const details = h('textarea', {
    class: 'input', rows: '3', maxlength: String(DETAILS_MAX),
    placeholder: 'Anything else Trust & Safety should know? (optional)',
  });
  const context = contextOption ? h('input', { type: 'checkbox', checked: true }) : null;

  const body = h('div', { class: 'rp-body' },
    preview ? h('div', { class: 'rp-preview' }, preview) : null,
    h('h3', { class: 'rp-q' }, Q),
    h('div', { class: 'rp-grid', role: 'radiogroup', 'aria-label': Q }, options),
    urgent,
    details,
    context ? h('label', { class: 'rp-check' }, context, h('span', null, CONTEXT_TEXT)) : null,
    h('p', { class: 'rp-fine' }, I('lock', 14, 2.2), h('span', null, contextOption ? FINE_MESSAGE : FINE_OTHER)));

  function choose(id) {
    chosen = id;
    for (const o of options) o.setAttribute('aria-checked', o.dataset.cat === id ? 'true' : 'false');
    urgent.classList.toggle('hidden', !URGENT.has(id));
    if (sendBtn) sendBtn.disabled = false;
  }

  function send(close) {
    if (!chosen || !sendBtn || sendBtn.disabled) return;
    sendBtn.disabled = true;
    invoke('report', {
      target,
      category: chosen,
      details: details.value.trim(),
      context: !!(context && context.checked),
    }).then(
      // the confirmation toast waits for the service's acknowledgement
      () => close(),
      (err) => {
        sendBtn.disabled = false;
        toast(String(err), 'error');
      },
    );
  }

  const m = openModal({
    title,
    subtitle,
    body,
    className: 'report-modal',
    footer: [
      { label: 'Cancel', kind: 'link' },
      { label: 'Send report', kind: 'danger', onClick: send },
    ],
  });
  sendBtn = m.el.querySelector('.m-foot .btn.danger');
  if (sendBtn) sendBtn.disabled = true;
  return m;
}

// msg: the MessageView reported; previewEl: the message as the chat drew it.
export function reportMessage(msg, previewEl) {
  return openReport({
    title: 'Report message',
    subtitle: `From ${nameOf(msg.sender_id)}`,
    preview: previewEl || null,
    target: { kind: 'message', channel_id: msg.channel_id, message_id: msg.id },
    contextOption: true,
  });
}

export function reportUser(uid) {
  const u = user(uid);
  return openReport({
    title: `Report ${dname(u)}`,
    subtitle: `@${u.username}`,
    target: { kind: 'user', user_id: uid },
  });
}

export function reportServer(server) {
  return openReport({
    title: `Report ${server.name}`,
    subtitle: 'The whole community, not one message. To report a message, right-click it.',
    target: { kind: 'server', server_id: server.id },
  });
}

export function onReportFiled() {
  toast('Report sent. Calvaren Trust & Safety will review it, and you’ll hear back in your System inbox.', 'ok');
}

App.reportUser = reportUser;
App.reportServer = reportServer;
