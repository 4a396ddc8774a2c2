// Keeps the program up to date: periodic checks, the update card and the
// native installation with its progress.

import { T, invoke, App } from './state.js';
import { h, I } from './util.js';
import { toast } from './layer.js';

const FIRST_CHECK_MS = 8000;
const CHECK_EVERY_MS = 21600000;
const CHANGELOG_URL = 'https://calvaren.com/changelog/';

let card = null;
let found = null;
let installing = false;

// A build without a release key has no update check at all: nothing is
// asked and nothing is said about updates.
export async function checkForUpdates({ manual = false } = {}) {
  if (installing || !T.app.updates) return;
  let answer;
  try {
    answer = await invoke('check_update');
  } catch (e) {
    if (manual) toast('Couldn’t check for updates. Check your connection and try again.', 'error');
    else console.warn('update check failed', String(e));
    return;
  }
  if (installing) return;
  found = answer || null;
  if (found) showCard(found);
  else if (manual) toast('You’re on the latest version of Calvaren.', 'success');
}
App.checkForUpdates = checkForUpdates;

function changelog() {
  invoke('open_url', { url: CHANGELOG_URL }).catch(() => {});
}
App.openChangelog = changelog;

function showCard(upd) {
  if (card) card.remove();
  const sub = h('span', { class: 'upd-sub' }, `Calvaren ${upd.version} is ready to install.`);
  const fill = h('i');
  const bar = h('div', { class: 'upd-bar' }, fill);
  const btn = h('button', { class: 'btn primary sm', type: 'button' }, 'Restart to update');
  let failed = false;
  const el = h('div', { class: 'upd-card', role: 'status' },
    h('div', { class: 'upd-ic' }, I('download', 20, 2.2)),
    h('div', { class: 'upd-text' }, h('b', null, 'Update available'), sub, bar),
    h('div', { class: 'upd-actions' },
      btn,
      h('button', { class: 'upd-link', type: 'button', onclick: changelog }, 'What’s new')),
    h('button', {
      class: 'upd-x', type: 'button', 'aria-label': 'Later', dataset: { tip: 'Later' },
      onclick: () => { if (installing) return; el.remove(); if (card === el) card = null; },
    }, I('x', 16, 2.4)));

  btn.addEventListener('click', async () => {
    if (failed) { checkForUpdates({ manual: true }); return; }
    if (installing) return;
    installing = true;
    btn.disabled = true;
    btn.textContent = 'Updating…';
    bar.classList.add('on');
    let unlisten = null;
    try {
      unlisten = await T.event.listen('update', (e) => {
        const p = (e && e.payload) || {};
        if (p.installing === true) {
          sub.textContent = 'Installing… Calvaren will restart by itself.';
          fill.style.width = '100%';
        } else if (p.total != null && p.total !== 0) {
          fill.style.width = Math.min(100, (p.got / p.total) * 100).toFixed(1) + '%';
          sub.textContent = `Downloading… ${(p.got / 1048576).toFixed(1)} of ${(p.total / 1048576).toFixed(1)} MB`;
        }
      });
      await invoke('install_update');
    } catch (e) {
      console.warn('update failed', String(e));
      if (unlisten) unlisten();
      installing = false;
      failed = true;
      btn.disabled = false;
      btn.textContent = 'Try again';
      bar.classList.remove('on');
      sub.textContent = 'The update didn’t install. Your current version still works.';
      found = null;
    }
  });
  document.getElementById('layer').appendChild(el);
  card = el;
}

if (T.app.updates) {
  setTimeout(() => checkForUpdates(), FIRST_CHECK_MS);
  setInterval(() => { if (!found) checkForUpdates(); }, CHECK_EVERY_MS);
}
