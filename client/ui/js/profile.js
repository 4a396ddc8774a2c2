// Who a person is and how the signed-in user appears: the profile card, the
// safety-number dialog, the status menu with its custom-status dialog, the
// Settings screen with its pages, and the profile editor.

import {
  T, App, S, invoke, rawSend, user, dname, myStatus, statusOf, findChannel, prefs, savePrefs, ACCENTS,
} from './state.js';
import {
  h, I, icon, avatar, avatarColor, statusSvg, STATUS_LABEL, plusBadge, pickFile, squareImage, pictureFor, PictureRefused, PICTURE_UNREADABLE,
  safeImageSrc, pictureSrc,
} from './util.js';
import { openModal, confirmModal, openPopout, closeFloat, toast } from './layer.js';
import { logout } from './auth.js';
import { badgeRow, nameTags, manageBadges, permsOf } from './badges.js';
import { staffRole, openDashboard } from './staff.js';
import { hasPlus } from './files.js';
import { PROFILE_PICTURE_CHARS } from './users.js';
import { dropAllChannels, fetchHistory } from './chat.js';
import { pageVoice, stopVoiceTests } from './voicesettings.js';
import { onceAFrame, pageLists } from './list-window.js';
// Looked up when used: these pages and the picker come from modules that
// may load after this one in a cycle.
import * as extras from './extras.js';
import * as colors from './colorpicker.js';

// ---------------------------------------------------------------------------
// Colours and images of other people

const HEX6 = /^#[0-9a-f]{6}$/i;

// A banner colour comes from the server as "#rrggbb"; anything else (which
// could smuggle a url() into the style) falls back to the avatar colour.
export function bannerColor(u) {
  const c = u && typeof u.banner_color === 'string' ? u.banner_color.trim() : '';
  if (HEX6.test(c)) return c.toLowerCase();
  return avatarColor(u ? u.id : 0);
}

// The engine has no color-mix(): the strip's shade (55 % of the colour over
// the dark base) travels beside the colour itself.
function bannerMix(hex) {
  const a = parseInt(hex.slice(1), 16);
  const b = 0x1c1822;
  const ch = (sh) => Math.round(((a >> sh) & 255) * 0.55 + ((b >> sh) & 255) * 0.45);
  return `rgb(${ch(16)}, ${ch(8)}, ${ch(0)})`;
}

export function bannerStyle(u) {
  const c = bannerColor(u);
  return { '--banner': c, '--banner-bg': bannerMix(c) };
}

// A picture as a CSS url(): only raster data URLs and own blobs, quoted so
// that nothing in it can end the value early.
function cssUrl(src) {
  return 'url("' + src.replace(/["\\\n\r\f]/g, (c) => '%' + c.charCodeAt(0).toString(16).padStart(2, '0')) + '")';
}

// ---------------------------------------------------------------------------
// Profile card

function sinceText(created) {
  const n = Number(created);
  if (!n) return '—';
  return new Date(n).toLocaleDateString(undefined, { month: 'short', day: 'numeric', year: 'numeric' });
}

function friendButton(u) {
  if (u.bot) return null;
  const rel = S.rels.get(u.id);
  if (rel === 'friend') return null;
  if (rel === 'outgoing') {
    return h('button', { class: 'btn secondary sm', type: 'button', disabled: true, dataset: { tip: 'Friend request sent' }, 'aria-label': 'Friend request sent' },
      I('userPlus', 16));
  }
  if (rel === 'incoming') {
    return h('button', {
      class: 'btn green sm', type: 'button', dataset: { tip: 'Accept friend request' }, 'aria-label': 'Accept friend request',
      onclick: () => rawSend({ t: 'accept_friend', user_id: u.id }),
    }, I('check', 16));
  }
  return h('button', {
    class: 'btn secondary sm', type: 'button', dataset: { tip: 'Add friend' }, 'aria-label': 'Add friend',
    onclick: () => { rawSend({ t: 'friend_request', username: u.username }); closeFloat(); },
  }, I('userPlus', 16));
}

export function profileCard(u, { status, preview = false } = {}) {
  const st = status ?? statusOf(u.id);
  const own = !!(S.me && u.id === S.me.id);
  const bad = S.security.has(u.id);

  const img = pictureSrc(u.banner, 'banner');
  const banner = h('div', { class: 'pc-banner' + (img ? ' img' : ''), style: bannerStyle(u) });
  if (img) banner.style.backgroundImage = cssUrl(img);

  const av = avatar(u, { size: 80, status: st });
  av.classList.add('pc-av');

  const body = h('div', { class: 'pc-body' });
  body.appendChild(h('div', { class: 'pc-names' },
    h('div', { class: 'pc-dn' }, dname(u), nameTags(u)),
    h('div', { class: 'pc-un' }, u.username || ''),
    badgeRow(u)));
  if (u.custom_status) body.appendChild(h('div', { class: 'pc-cs' }, u.custom_status));
  body.appendChild(h('div', { class: 'pc-sep' }));
  if (u.about) {
    body.appendChild(h('h4', null, u.bot ? 'About' : 'About me'));
    body.appendChild(h('div', { class: 'pc-about' }, u.about));
  }
  const cmds = u.bot && Array.isArray(u.commands) ? u.commands.filter((c) => c && c.name) : [];
  if (cmds.length) {
    body.appendChild(h('h4', null, 'Commands'));
    body.appendChild(h('div', { class: 'pc-cmds' }, cmds.map((c) =>
      h('code', { dataset: { tip: c.description ? String(c.description) : null } }, '/' + c.name))));
  }
  body.appendChild(h('h4', null, 'Member since'));
  body.appendChild(h('div', { class: 'pc-since' }, sinceText(u.created)));

  if (!preview) {
    if (!own) {
      body.appendChild(h('div', { class: 'pc-actions' },
        h('button', {
          class: 'btn primary sm grow', type: 'button',
          onclick: () => { closeFloat(); if (App.openDmWith) App.openDmWith(u.id); },
        }, I('message', 16), h('span', null, 'Message')),
        friendButton(u)));
    }
    let verifyText = 'Verify end-to-end encryption';
    if (bad) verifyText = 'Security key changed — review';
    else if (own) verifyText = 'View your safety number';
    body.appendChild(h('button', {
      class: 'pc-verify' + (bad ? ' bad' : ''), type: 'button',
      onclick: () => { closeFloat(); verifyUser(u.id); },
    }, I(bad ? 'shieldAlert' : 'shield', 16), h('span', null, verifyText)));
    if (own) {
      body.appendChild(h('button', {
        class: 'btn secondary sm block mt', type: 'button',
        onclick: () => { closeFloat(); openSettings('profiles'); },
      }, 'Edit profile'));
    } else {
      body.appendChild(h('button', {
        class: 'pc-report', type: 'button',
        onclick: () => { closeFloat(); if (App.reportUser) App.reportUser(u.id); },
      }, I('flag', 14), h('span', null, 'Report')));
    }
    const perms = permsOf(S.me && Array.isArray(S.me.badges) ? S.me.badges : []);
    if (perms.badges || perms.partner) {
      body.appendChild(h('button', {
        class: 'pc-staff', type: 'button',
        onclick: () => { closeFloat(); manageBadges(u); },
      }, I('settings', 14), h('span', null, 'Manage badges')));
    }
  }

  return h('div', { class: 'pcard', dataset: { user: u.id } }, banner, av, body);
}

export function openProfile(uid, anchor, options = {}) {
  const u = user(uid);
  // (a user the page does not hold yet: the card shows them once learnt)
  if (!S.users.has(uid) && App.userLearnt) {
    App.userLearnt(uid).then(() => {
      const card = document.querySelector(`.profile-pop .pcard[data-user="${CSS.escape(String(uid))}"]`);
      if (card) card.replaceWith(profileCard(user(uid)));
    });
  }
  let at = anchor;
  let side = 'right';
  if (!at) {
    const x = window.innerWidth / 2 - 170;
    at = { left: x, right: x, top: 120, bottom: 120, width: 0, height: 0 };
    side = 'bottom';
  }
  return openPopout(at, profileCard(u), { className: 'profile-pop', side, ...options });
}

// ---------------------------------------------------------------------------
// Safety numbers

function fpGrid(text) {
  const groups = typeof text === 'string' ? text.split(' ').filter(Boolean) : [];
  return h('div', { class: 'fp-grid' }, (groups.length ? groups : ['']).map((g) => h('span', null, g)));
}

export async function verifyUser(uid) {
  if (App.userLearnt) await App.userLearnt(uid);
  const u = user(uid);
  const name = dname(u);
  let sec;
  try {
    sec = await invoke('user_security', { userId: uid });
  } catch {
    sec = null;
  }
  if (!sec || typeof sec !== 'object') sec = { trust: 'invalid', fingerprint: null };
  let mine = '';
  try {
    mine = await invoke('my_fingerprint');
  } catch {
    mine = '';
  }
  if (typeof mine !== 'string') mine = '';
  const isMe = sec.is_me === true;
  const trust = sec.trust === 'trusted' || sec.trust === 'changed' ? sec.trust : 'invalid';

  let bannerText;
  if (trust === 'trusted') bannerText = isMe ? 'This is your device’s identity key.' : 'This key matches the one you saw the first time you met.';
  else if (trust === 'changed') bannerText = name + '’s security key has changed. This happens if they re-created their account, or if someone is intercepting. Verify before trusting it.';
  else bannerText = 'These keys are invalid.';

  const cols = h('div', { class: 'fp-cols' },
    h('div', { class: 'fp-col' },
      h('div', { class: 'fp-who' }, avatar(u, { size: 24 }), h('span', null, isMe ? 'You' : name)),
      fpGrid(sec.fingerprint)),
    !isMe && mine ? h('div', { class: 'fp-col' },
      h('div', { class: 'fp-who' }, avatar(S.me, { size: 24 }), h('span', null, 'You')),
      fpGrid(mine)) : null);

  const fine = isMe
    ? 'Friends can compare this with what Calvaren shows them for you.'
    : 'Compare these numbers with what ' + name + ' sees on their device — in person, or over another app you trust. If they match, nobody (including the server) can read or alter your messages and calls.';

  const footer = [];
  let dlg = null;
  if (trust === 'changed' && !isMe) {
    footer.push({
      label: 'I verified — trust new key', kind: 'danger',
      onClick: async (close) => {
        const btn = dlg && dlg.el.querySelector('.m-foot .btn.danger');
        if (btn) { if (btn.disabled) return; btn.disabled = true; }
        try {
          await invoke('trust_key', { userId: uid });
        } catch (e) {
          if (btn) btn.disabled = false;
          toast(String(e), 'error');
          return;
        }
        S.security.delete(uid);
        dropAllChannels();
        close();
        refreshSettings('privacy');
        toast('You now trust ' + name + '’s new key.', 'ok');
        if (App.render) App.render();
        const cid = S.route.channelId;
        const c = cid != null ? findChannel(cid) : null;
        if (c && c.kind !== 'voice') fetchHistory(cid);
      },
    });
  }
  footer.push({ label: 'Done', kind: 'primary' });

  dlg = openModal({
    title: isMe ? 'Your safety number' : 'Verify ' + name,
    className: 'verify',
    body: [
      h('div', { class: 'trust ' + (trust === 'trusted' ? 'ok' : 'bad') },
        I(trust === 'trusted' ? 'shield' : 'shieldAlert', 18), h('div', null, bannerText)),
      cols,
      h('p', { class: 'm-fine' }, fine),
    ],
    footer,
  });
  return dlg;
}

// ---------------------------------------------------------------------------
// Status menu and custom status

const STATUS_OPTS = [
  ['online', null],
  ['idle', null],
  ['dnd', 'Mutes notification sounds'],
  ['invisible', 'Look offline to everyone; you can still chat'],
];

export function openStatusMenu(anchor) {
  if (!S.me) return null;
  const setStatus = (s) => {
    rawSend({ t: 'set_status', status: s });
    S.statusPref = s;
    closeFloat();
    if (App.render) App.render();
  };
  const link = (label, name, fn) => h('button', {
    class: 'st-opt', type: 'button', onclick: () => { closeFloat(); fn(); },
  }, h('span', { class: 'st-ic', html: icon(name, 16) }), h('div', null, h('div', { class: 'st-l' }, label)));
  const list = h('div', { class: 'st-list' },
    STATUS_OPTS.map(([s, desc]) => h('button', {
      class: 'st-opt' + (S.statusPref === s ? ' sel' : ''), type: 'button', dataset: { status: s },
      onclick: () => setStatus(s),
    },
    h('span', { class: 'st-ic', html: statusSvg(s === 'invisible' ? 'offline' : s) }),
    h('div', null,
      h('div', { class: 'st-l' }, STATUS_LABEL[s]),
      desc ? h('div', { class: 'st-d' }, desc) : null))),
    h('div', { class: 'menu-sep' }),
    link(S.me.custom_status ? 'Edit custom status' : 'Set custom status', 'smile', openCustomStatus),
    link('Edit profile', 'edit', () => openSettings('profiles')),
    link('Safety number', 'shield', () => verifyUser(S.me.id)));
  const box = h('div', { class: 'status-menu' }, profileCard(S.me, { status: myStatus(), preview: true }), list);
  return openPopout(anchor, box, { className: 'status-pop', side: 'top', align: 'start' });
}

function openCustomStatus() {
  const current = (S.me && S.me.custom_status) || '';
  const inp = h('input', {
    class: 'input', type: 'text', maxlength: 128, placeholder: 'Heads down until 3pm', value: current,
  });
  openModal({
    title: 'Set a custom status',
    center: true,
    className: 'cs-modal',
    body: [
      h('div', { class: 'cs-head', html: icon('smile', 48, 1.5) }),
      h('label', { class: 'f-label' }, 'What are you up to?'),
      inp,
    ],
    footer: [
      current
        ? { label: 'Clear', kind: 'link', onClick: (close) => { updateProfile({ custom_status: '' }); close(); } }
        : { label: 'Cancel', kind: 'link' },
      { label: 'Save', kind: 'primary', onClick: (close) => { updateProfile({ custom_status: inp.value.trim() }); close(); } },
    ],
  });
}

// Sends the whole profile with the patch applied; the views change when the
// server answers with the updated user.
export function updateProfile(patch = {}) {
  const m = { ...(S.me || {}), ...patch };
  return rawSend({
    t: 'update_profile',
    display_name: m.display_name ?? '',
    avatar: m.avatar || null,
    banner_color: m.banner_color || null,
    about: m.about || '',
    custom_status: m.custom_status || '',
    banner: m.banner || null,
  });
}

// ---------------------------------------------------------------------------
// Settings screen

let settingsPage = 'account';
let closeSettings = null;
// the windowed lists of the page shown (bots, boosts, changed keys), in the
// settings' scroller
let settingsLists = null;

const PAGES = [
  { group: 'You', id: 'account', label: 'Account', build: pageAccount },
  { id: 'profiles', label: 'Profile', build: (save) => pageProfiles(save) },
  { id: 'privacy', label: 'Privacy & security', build: (save, mount) => pagePrivacy(mount) },
  { id: 'plus', label: 'Calvaren Plus', gem: true, build: (save, mount) => (typeof extras.pagePlus === 'function' ? extras.pagePlus(mount) : []) },
  { group: 'App', id: 'voice', label: 'Voice & video', build: () => pageVoice() },
  { id: 'notifications', label: 'Notifications', build: pageNotifications },
  { id: 'appearance', label: 'Appearance', build: pageAppearance },
  { id: 'developer', label: 'Developer', build: (save, mount) => (typeof extras.pageDeveloper === 'function' ? extras.pageDeveloper(mount) : []) },
];

function pageOf(id) {
  return PAGES.find((p) => p.id === id) || PAGES[0];
}

export function openSettings(page = 'account') {
  settingsPage = pageOf(page).id;
  if (closeSettings) {
    stopVoiceTests();
    drawSettings();
    return;
  }
  const nav = h('nav', { class: 'set-nav' });
  const content = h('div', { class: 'set-content' });
  const save = h('div', { class: 'save-bar hidden' });
  const main = h('div', { class: 'set-main' },
    content,
    save,
    h('button', { class: 'set-close', type: 'button', 'aria-label': 'Close', onclick: () => { if (closeSettings) closeSettings(); } },
      h('span', { class: 'sc-x', html: icon('x', 18, 2.5) }), h('span', null, 'Esc')));
  const el = h('div', { class: 'settings' },
    h('div', { class: 'set-side' }, nav),
    main);
  const lists = pageLists(main);
  settingsLists = lists;
  S.settingsEls = { nav, content, save };
  closeSettings = App.fullscreen(el, () => {
    closeSettings = null;
    S.settingsEls = null;
    // (the rows stay drawn while the screen fades out)
    lists.drop(true);
    if (settingsLists === lists) settingsLists = null;
    stopVoiceTests();
  });
  drawSettings();
  // (drawn again now that the screen is in the window and has a size)
  lists.flush();
}

function switchPage(id) {
  stopVoiceTests();
  settingsPage = id;
  drawSettings();
}

function drawNav(nav) {
  const kids = [];
  for (const p of PAGES) {
    if (p.group) {
      if (p.group === 'App') kids.push(h('div', { class: 'sn-sep' }));
      kids.push(h('div', { class: 'sn-head' }, p.group));
    }
    kids.push(h('button', {
      class: 'sn-item' + (p.id === settingsPage ? ' active' : ''), type: 'button', dataset: { page: p.id },
      onclick: () => switchPage(p.id),
    }, p.gem ? I('gem', 14, 2.2) : null, p.label));
  }
  kids.push(h('div', { class: 'sn-sep' }));
  if (S.me && staffRole(S.me)) {
    kids.push(h('div', { class: 'sn-head' }, 'Staff'));
    kids.push(h('button', {
      class: 'sn-item', type: 'button', dataset: { tip: 'Opens the staff dashboard on the web' }, onclick: () => openDashboard(),
    }, h('span', { class: 'sn-label' }, I('shield', 14, 2.2), 'Staff dashboard'), h('span', { class: 'sn-ext', html: icon('expand', 14) })));
    kids.push(h('div', { class: 'sn-sep' }));
  }
  kids.push(h('button', { class: 'sn-item danger', type: 'button', onclick: () => confirmLogout() },
    'Log out', h('span', { class: 'sn-ic', html: icon('logout', 16) })));
  kids.push(h('div', { class: 'sn-sep' }));
  // The version is the program's own; a build without update checks offers none.
  kids.push(h('div', { class: 'sn-ver' },
    'Calvaren ' + T.app.version, h('br'), 'End-to-end encrypted',
    h('div', { class: 'sn-ver-links' },
      h('button', { type: 'button', onclick: () => App.openChangelog && App.openChangelog() }, 'What’s new'),
      T.app.updates
        ? h('button', { type: 'button', onclick: () => App.checkForUpdates && App.checkForUpdates({ manual: true }) }, 'Check for updates')
        : null)));
  nav.replaceChildren(...kids);
}

// A page drawn again as it is shown keeps its lists (see pageLists): only
// the rows of records that changed are built again.
function drawSettings() {
  const els = S.settingsEls;
  if (!els) return;
  const lists = settingsLists;
  const same = els.content.dataset.page === settingsPage;
  if (lists) {
    if (same) lists.again();
    else lists.drop();
  }
  drawNav(els.nav);
  els.save.classList.add('hidden');
  els.save.replaceChildren();
  let out = pageOf(settingsPage).build(els.save, lists ? lists.mount : null);
  if (out == null) out = [];
  if (!Array.isArray(out)) out = [out];
  els.content.replaceChildren(...out.flat(Infinity).filter((x) => x != null && x !== false));
  els.content.dataset.page = settingsPage;
  // another page starts at its top (a long list's place is no place in it)
  if (!same && els.content.parentElement) els.content.parentElement.scrollTop = 0;
  if (lists) lists.flush();
}

// What the server's events changed is drawn once a frame, however many
// came (a burst of bots or of changed keys redraws the page once).
const settingsLater = onceAFrame(() => {
  if (!closeSettings || settingsPage === 'profiles') return;
  drawSettings();
});

// `page`: only if that page is shown
function refreshSettings(page) {
  if (!closeSettings || settingsPage === 'profiles') return;
  if (page && page !== settingsPage) return;
  settingsLater();
}

async function confirmLogout() {
  const yes = await confirmModal('Log out?', 'You’ll need your password to log back in on this device.', 'Log out', true);
  if (!yes) return;
  if (closeSettings) closeSettings();
  if (App.leaveVoice) App.leaveVoice();
  await logout();
}

// ---- Account ----

export function maskEmail(addr) {
  const s = String(addr);
  const at = s.lastIndexOf('@');
  if (at < 0) return s;
  const local = [...s.slice(0, at)];
  const n = Math.max(3, Math.min(8, local.length - 1));
  return (local[0] || '') + '•'.repeat(n) + s.slice(at);
}

function pageAccount() {
  const me = S.me || user(null);
  const email = S.email || '';
  let emailValue;
  if (email) {
    let shown = false;
    const val = h('span', null, maskEmail(email));
    const reveal = h('a', {
      class: 'acf-reveal', role: 'button', tabindex: 0,
      onclick: () => {
        shown = !shown;
        val.textContent = shown ? email : maskEmail(email);
        reveal.textContent = shown ? 'Hide' : 'Reveal';
      },
    }, 'Reveal');
    emailValue = h('div', { class: 'acf-v' }, val, ' ', reveal);
  } else {
    emailValue = h('div', { class: 'acf-v muted' }, 'You haven’t added an email yet.');
  }
  const row = (label, value, btn) => h('div', { class: 'acf' },
    h('div', null, h('div', { class: 'acf-l' }, label), typeof value === 'string' ? h('div', { class: 'acf-v' }, value) : value),
    btn || null);
  const created = Number(me.created);
  return [
    h('h2', null, 'Account'),
    h('div', { class: 'acct-card' },
      h('div', { class: 'ac-banner', style: bannerStyle(me) }),
      h('div', { class: 'ac-top' },
        avatar(me, { size: 80, status: myStatus() }),
        h('div', { class: 'ac-name' }, dname(me)),
        h('button', { class: 'btn primary sm', type: 'button', onclick: () => switchPage('profiles') }, 'Edit user profile')),
      h('div', { class: 'ac-fields' },
        row('Display name', dname(me), h('button', { class: 'btn secondary sm', type: 'button', onclick: () => switchPage('profiles') }, 'Edit')),
        row('Username', me.username || ''),
        row('Email', emailValue, email
          ? h('button', { class: 'btn secondary sm', type: 'button', onclick: () => openEmailDialog() }, 'Edit')
          : h('button', { class: 'btn primary sm', type: 'button', onclick: () => openEmailDialog() }, 'Add email')),
        row('Member since', created ? new Date(created).toLocaleDateString() : '—'))),
    h('div', { class: 'set-sep' }),
    h('h3', null, 'Password and Encryption'),
    h('p', { class: 'set-desc' }, 'Your password is stretched on this device and never sent to the server. It also encrypts the backup of your identity keys, which is why it can’t be reset.'),
    h('button', { class: 'btn primary sm', type: 'button', onclick: () => S.me && verifyUser(S.me.id) }, 'View safety number'),
    h('div', { class: 'set-sep' }),
    h('h3', null, 'Account removal'),
    h('p', { class: 'set-desc' }, 'Logging out removes your keys from this device. You can log back in anywhere with your username and password.'),
    h('button', { class: 'btn danger sm outline', type: 'button', onclick: () => confirmLogout() }, 'Log out'),
  ];
}

const EMAIL_RE = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

function openEmailDialog() {
  const had = !!S.email;
  let step = 'email';
  let target = '';
  const addr = h('input', {
    class: 'input', type: 'email', maxlength: 254, autocomplete: 'email', placeholder: 'you@example.com',
  });
  const err = h('div', { class: 'm-err' });
  const code = h('input', {
    class: 'input m-code', type: 'text', inputmode: 'numeric', autocomplete: 'one-time-code', maxlength: 6, placeholder: '••••••',
  });
  const stack = h('div', { class: 'm-stack' },
    h('p', { class: 'm-text' }, had
      ? 'Enter your new email. We’ll send a code to it, and let your current address know it changed.'
      : 'Add an email so we can reach you about your account. We’ll send a code to check it’s yours.'),
    addr, err);
  let btn = null;
  const setBusy = (label) => { btn.disabled = true; btn.textContent = label; };
  const setReady = () => { btn.disabled = false; btn.textContent = step === 'email' ? 'Send code' : 'Confirm'; };
  const submit = () => {
    err.textContent = '';
    if (step === 'email') {
      const v = addr.value.trim();
      if (!EMAIL_RE.test(v)) { err.textContent = 'Enter a valid email address.'; return; }
      setBusy('Sending…');
      rawSend({ t: 'email_start', email: v });
    } else {
      const c = code.value;
      if (c.length !== 6) { err.textContent = 'Enter the 6-digit code.'; return; }
      setBusy('Checking…');
      rawSend({ t: 'email_confirm', email: target, code: c });
    }
  };
  addr.addEventListener('keydown', (e) => { if (e.key === 'Enter') { e.preventDefault(); submit(); } });
  code.addEventListener('input', () => {
    const digits = code.value.replace(/[^0-9]/g, '').slice(0, 6);
    if (code.value !== digits) code.value = digits;
    if (digits.length === 6) submit();
  });
  const hooks = {
    sent(email) {
      if (step !== 'email') return;
      step = 'code';
      target = String(email ?? '');
      stack.replaceChildren(
        h('p', { class: 'm-text' }, 'We sent a 6-digit code to ', h('b', null, target), '. Enter it to confirm. It expires in 15 minutes.'),
        code, err,
        h('div', { class: 'm-hint' }, I('shield', 13), h('span', null, 'Calvaren staff will never ask you for this code.')));
      setReady();
      code.focus();
    },
    error(message) {
      err.textContent = String(message ?? '');
      setReady();
    },
    updated() {
      dlg.close();
      toast(had ? 'Email updated' : 'Email added', 'ok');
    },
  };
  const dlg = openModal({
    title: had ? 'Change your email' : 'Add an email',
    className: 'email-modal',
    body: stack,
    footer: [
      { label: 'Cancel', kind: 'link' },
      { label: 'Send code', kind: 'primary', onClick: () => { if (!btn.disabled) submit(); } },
    ],
    onClose: () => { if (S.pendingEmail === hooks) S.pendingEmail = null; },
  });
  btn = dlg.el.querySelector('.m-foot .btn.primary');
  S.pendingEmail = hooks;
  return dlg;
}

// ---- Privacy & security ----

function radioRow(name, value, selected, label, desc, onPick) {
  return h('label', { class: 'radio-row' + (selected ? ' sel' : ''), dataset: { value: String(value) } },
    h('input', { type: 'radio', name, value: String(value), checked: selected, onchange: onPick }),
    h('span', { class: 'radio' }),
    h('div', { class: 'rr-text' }, desc ? [h('b', null, label), h('small', null, desc)] : h('span', null, label)));
}

const FILTERS = [
  ['strict', 'Blur all images', 'Every image from someone else starts blurred.'],
  ['balanced', 'Blur sensitive images and DMs from non-friends', 'Images marked sensitive, and images from people who aren’t your friends. Recommended.'],
  ['off', 'Don’t blur anything', 'Shows everything, including images marked sensitive.'],
];

// a changed key's row: its button (taller than the 32 px avatar), 12 px
// above and below, a 1 px rule
const KEY_ROW_PX = 60;

function keyRow([uid, state]) {
  const u = user(uid);
  const row = h('div', { class: 'sm-row', dataset: { user: uid } },
    avatar(u, { size: 32 }),
    h('div', { class: 'sm-names' }, h('div', null, dname(u)), h('small', null, state === 'invalid' ? 'Invalid keys' : 'Key changed')),
    h('button', { class: 'btn secondary sm', type: 'button', onclick: () => verifyUser(uid) }, 'Review'));
  row.keyState = state;
  row.keyUser = S.users.get(uid);
  return row;
}

// The users whose keys changed are as many as a server sends alerts for:
// their rows go through the page's windowed list, keyed by user, and a row
// is built again only when its state or its user's record changed.
function keyRows(changed, mount) {
  const opts = {
    name: 'changed-keys',
    key: ([uid]) => uid,
    draw: keyRow,
    height: () => KEY_ROW_PX,
    patch: (el, [uid, state]) => el.keyState === state && el.keyUser === S.users.get(uid),
  };
  if (!mount) return changed.map((it) => keyRow(it));
  const list = mount(opts);
  list.set(changed);
  return list.element;
}

function pagePrivacy(mount) {
  const cur = FILTERS.some((f) => f[0] === prefs.mediaFilter) ? prefs.mediaFilter : 'balanced';
  const changed = [...S.security.entries()];
  return [
    h('h2', null, 'Privacy & security'),
    h('div', { class: 'info-card' },
      h('span', { class: 'ic-big', html: icon('lock', 28) }),
      h('div', null,
        h('h3', null, 'End-to-end encryption is always on'),
        h('p', null, 'Messages, files, call setup and media are encrypted on your device. The server only relays ciphertext and can’t read or change anything.'))),
    h('h3', null, 'Explicit media filter'),
    h('p', { class: 'set-desc' }, 'Blur images until you choose to look. Because chats are end-to-end encrypted, this happens on your device: nobody else sees what you open.'),
    FILTERS.map(([v, label, desc]) => radioRow('media-filter', v, v === cur, label, desc, () => {
      prefs.mediaFilter = v;
      savePrefs();
      drawSettings();
      if (App.updateChat) App.updateChat('messages');
    })),
    h('p', { class: 'set-desc fine' }, 'Sending something explicit? Mark it sensitive with the eye button on the attachment before you send.'),
    h('div', { class: 'set-sep' }),
    h('h3', null, 'Your safety number'),
    h('p', { class: 'set-desc' }, 'Friends can compare this with what they see for you to make sure nobody is in the middle.'),
    h('button', { class: 'btn primary sm', type: 'button', onclick: () => S.me && verifyUser(S.me.id) }, 'Show safety number'),
    h('div', { class: 'set-sep' }),
    h('h3', null, 'Changed security keys'),
    changed.length
      ? h('div', { class: 'sm-list' }, keyRows(changed, mount))
      : h('p', { class: 'set-desc' }, 'No problems. Everyone’s keys match what you first saw.'),
  ];
}

// ---- Notifications ----

const SOUND_PREFS = [
  ['Message sounds', 'Play a sound for direct messages and mentions.', 'soundMessage'],
  ['Voice sounds', 'Join, leave, mute and disconnect sounds.', 'soundVoice'],
  ['Incoming call ringtone', 'Ring when someone calls you in a DM.', 'soundCall'],
];

function toggleRow(label, desc, key) {
  return h('label', { class: 'toggle-row', dataset: { pref: key } },
    h('div', null, h('div', { class: 'tr-l' }, label), h('div', { class: 'tr-d' }, desc)),
    h('span', { class: 'switch' },
      h('input', {
        type: 'checkbox', checked: prefs[key] !== false,
        onchange: (e) => { prefs[key] = e.target.checked; savePrefs(); },
      }),
      h('span', { class: 'knob' })));
}

function pageNotifications() {
  return [
    h('h2', null, 'Notifications'),
    SOUND_PREFS.map(([l, d, k]) => toggleRow(l, d, k)),
    h('p', { class: 'set-desc fine' }, 'Do Not Disturb silences all notification sounds.'),
  ];
}

// ---- Appearance ----

function pageAppearance() {
  const acc = (ACCENTS.find((a) => a.key === prefs.accent) || ACCENTS[0]).key;
  const compact = !!prefs.compact;
  const me = S.me || user(null);
  const cls = (kind) => 'msg ' + kind + (compact ? ' compact' : '');
  const av = avatar(me, { size: 40 });
  av.classList.add('msg-av');
  const size = Math.min(20, Math.max(12, Math.round(Number(prefs.fontSize) || 16)));
  const val = h('span', { class: 'slider-val' }, size + 'px');
  return [
    h('h2', null, 'Appearance'),
    h('label', { class: 'f-label' }, 'Accent color'),
    h('div', { class: 'accents' }, ACCENTS.map((a) => h('button', {
      class: 'accent' + (a.key === acc ? ' sel' : ''), type: 'button', style: { '--c': a.color }, dataset: { accent: a.key },
      'aria-label': a.label,
      onclick: () => { prefs.accent = a.key; savePrefs(); App.applyAppearance(); drawSettings(); },
    }, h('i', null, a.key === acc ? I('check', 18, 3) : null), h('span', null, a.label)))),
    h('div', { class: 'set-sep sm' }),
    h('label', { class: 'f-label' }, 'Preview'),
    h('div', { class: 'appearance-sample' },
      h('div', { class: cls('start') }, av,
        h('div', { class: 'msg-head' }, h('span', { class: 'msg-name' }, dname(me)), h('span', { class: 'msg-ts' }, 'Today at 4:20 PM')),
        h('div', { class: 'msg-content' }, 'Anyone up for a round later?')),
      h('div', { class: cls('cont') }, h('span', { class: 'msg-gutter-time' }, '4:20 PM'),
        h('div', { class: 'msg-content' }, 'I’ll be on around 8 🎮')),
      h('div', { class: cls('cont') }, h('span', { class: 'msg-gutter-time' }, '4:20 PM'),
        h('div', { class: 'msg-content' }, 'Bring snacks this time'))),
    h('label', { class: 'f-label mt' }, 'Message layout'),
    [[false, 'Comfortable: avatars and names on every group of messages.'], [true, 'Compact: one line per message, no avatars.']]
      .map(([v, label]) => radioRow('disp', v ? 'compact' : 'comfortable', v === compact, label, null, () => {
        prefs.compact = v;
        savePrefs();
        drawSettings();
        App.applyAppearance();
      })),
    h('div', { class: 'set-sep' }),
    h('label', { class: 'f-label' }, 'Chat text size'),
    h('div', { class: 'slider-row' },
      h('input', {
        class: 'slider', type: 'range', min: 12, max: 20, step: 1, value: String(size),
        oninput: (e) => {
          const n = Number(e.target.value);
          prefs.fontSize = n;
          val.textContent = n + 'px';
          savePrefs();
          App.applyAppearance();
        },
      }),
      val),
  ];
}

// ---------------------------------------------------------------------------
// Profile editor

export const BANNERS = ['#4f8ef7', '#2fb3a3', '#7fae3f', '#d6a83a', '#e0864f', '#e05f86', '#9c72f0', '#5b6b8c', '#3a3d45', '#c2554a'];

const ANIMATED_MAX = 3 * 1024 * 1024;
const IMAGE_TYPES = 'image/png,image/jpeg,image/webp,image/gif';

function normHex(v) {
  return colors.normalizeHex(v);
}

function blank(v) {
  return v == null || v === '' ? null : v;
}

function draftDirty(d) {
  const me = S.me || {};
  if (normHex(d.banner_color) !== normHex(me.banner_color)) return true;
  for (const k of ['display_name', 'avatar', 'about', 'custom_status', 'banner']) {
    if (blank(d[k]) !== blank(me[k])) return true;
  }
  return false;
}

// A banner picture becomes a 3:1 picture of 960 by 320, cropped from the
// middle; a GIF that fits the banner's road, and whose data URL is within
// what every page shows of a banner, stays as it is (made a still where it
// does not).
export function bannerImage(file) {
  return pictureFor(file, 'banner', { width: 960, height: 320, gifChars: PROFILE_PICTURE_CHARS, quality: 0.86, fallback: 'image/jpeg' });
}

export function pageProfiles(save) {
  const me = S.me || user(null);
  const d = {
    display_name: me.display_name || '',
    avatar: me.avatar || null,
    banner_color: normHex(me.banner_color),
    about: me.about || '',
    custom_status: me.custom_status || '',
    banner: me.banner || null,
  };
  const plus = hasPlus();
  const preview = h('div', { class: 'pp-preview' });

  let pending = false;
  const redraw = () => {
    if (pending) return;
    pending = true;
    requestAnimationFrame(() => {
      pending = false;
      const live = S.me || me;
      preview.replaceChildren(
        h('label', { class: 'f-label' }, 'Preview'),
        profileCard({ ...live, ...d }, { status: myStatus(), preview: true }));
      save.classList.toggle('hidden', !draftDirty(d));
      save.replaceChildren(
        h('span', null, 'You have unsaved changes'),
        h('button', { class: 'btn link sm', type: 'button', onclick: () => drawSettings() }, 'Reset'),
        h('button', { class: 'btn primary sm', type: 'button', onclick: saveDraft }, 'Save changes'));
    });
  };
  const saveDraft = () => {
    const name = d.display_name.trim();
    if (!name) { toast('Display name can’t be empty', 'error'); return; }
    updateProfile({ ...d, display_name: name });
    save.classList.add('hidden');
  };
  const bad = (why = PICTURE_UNREADABLE) => toast(why, 'error');
  // Reads a picked image with `read` into the draft's `field` and shows its
  // Remove button `rm`; only a raster data URL is taken, and a refusal
  // shows its reason.
  const takeImage = async (file, read, field, rm) => {
    let url;
    try {
      url = await read(file);
    } catch (err) {
      bad(err instanceof PictureRefused ? err.message : undefined);
      return;
    }
    if (!safeImageSrc(url) || !url.startsWith('data:')) { bad(); return; }
    d[field] = url;
    rm.classList.remove('hidden');
    redraw();
  };

  // display name
  const nameIn = h('input', {
    class: 'input', type: 'text', maxlength: 32, value: d.display_name, dataset: { field: 'display_name' },
    oninput: (e) => { d.display_name = e.target.value; redraw(); },
  });

  // avatar
  const rmAvatar = h('button', {
    class: 'btn link sm rm' + (d.avatar ? '' : ' hidden'), type: 'button',
    onclick: () => { d.avatar = null; rmAvatar.classList.add('hidden'); redraw(); },
  }, 'Remove avatar');
  const changeAvatar = async () => {
    const file = await pickFile(IMAGE_TYPES);
    if (!file) return;
    // with Plus, a GIF of up to 3 MB that fits the avatar's road stays animated,
    // where its data URL is within what every page shows of an avatar
    const read = (f) => squareImage(f, 256, { road: 'avatar', keepGif: hasPlus() && f.size <= ANIMATED_MAX, gifChars: PROFILE_PICTURE_CHARS });
    await takeImage(file, read, 'avatar', rmAvatar);
  };

  // banner colour swatches, made once; choosing changes only their classes
  const swDefault = h('button', {
    class: 'sw default', type: 'button', dataset: { tip: 'Default (from your avatar)' }, 'aria-label': 'Default color',
    style: { '--c': avatarColor(me.id) }, onclick: () => choose(null),
  });
  const swPresets = BANNERS.map((c) => h('button', {
    class: 'sw', type: 'button', dataset: { tip: c, color: c }, 'aria-label': c, style: { '--c': c }, onclick: () => choose(c),
  }));
  const swCustom = h('button', {
    class: 'sw custom-wrap', type: 'button', dataset: { tip: 'Custom color' }, 'aria-label': 'Custom color',
    html: icon('edit', 14),
    onclick: () => {
      colors.openColorPicker(swCustom, d.banner_color || bannerColor(S.me || me), {
        onInput: (hex) => choose(hex), onDone: (hex) => choose(hex), presets: BANNERS,
      });
    },
  });
  const mark = () => {
    const c = d.banner_color;
    swDefault.classList.toggle('sel', !c);
    swPresets.forEach((el, i) => el.classList.toggle('sel', BANNERS[i] === c));
    const custom = !!c && !BANNERS.includes(c);
    swCustom.classList.toggle('sel', custom);
    swCustom.classList.toggle('filled', custom);
    swCustom.style.setProperty('--c', custom ? c : 'transparent');
  };
  const choose = (c) => {
    d.banner_color = normHex(c);
    mark();
    redraw();
  };
  mark();

  // banner image
  let bannerBlock;
  if (plus) {
    const rmBanner = h('button', {
      class: 'btn link sm' + (d.banner ? '' : ' hidden'), type: 'button',
      onclick: () => { d.banner = null; rmBanner.classList.add('hidden'); redraw(); },
    }, 'Remove banner');
    const upload = async () => {
      const file = await pickFile(IMAGE_TYPES);
      if (!file) return;
      if (file.type === 'image/gif' && file.size > ANIMATED_MAX) { toast('Animated banners can be up to 3 MB', 'error'); return; }
      await takeImage(file, bannerImage, 'banner', rmBanner);
    };
    bannerBlock = h('div', { class: 'row-gap' },
      h('button', { class: 'btn secondary sm', type: 'button', onclick: upload }, 'Upload banner'), rmBanner);
  } else {
    bannerBlock = h('p', { class: 'set-desc sm' }, 'Add an image banner to your profile with ',
      h('a', { role: 'button', tabindex: 0, onclick: () => openSettings('plus') }, 'Calvaren Plus'), '.');
  }

  const statusIn = h('input', {
    class: 'input', type: 'text', maxlength: 128, placeholder: 'What are you up to?', value: d.custom_status,
    dataset: { field: 'custom_status' },
    oninput: (e) => { d.custom_status = e.target.value; redraw(); },
  });
  const counter = h('span', { class: 'counter' }, String(190 - d.about.length));
  const aboutIn = h('textarea', {
    class: 'input area', rows: 4, maxlength: 190, dataset: { field: 'about' },
    oninput: (e) => { d.about = e.target.value; counter.textContent = String(190 - d.about.length); redraw(); },
  });
  aboutIn.value = d.about;

  const sep = () => h('div', { class: 'set-sep sm' });
  const form = h('div', { class: 'pp-form' },
    h('label', { class: 'f-label' }, 'Display name'), nameIn,
    sep(),
    h('label', { class: 'f-label' }, 'Avatar'),
    h('div', { class: 'row-gap' }, h('button', { class: 'btn primary sm', type: 'button', onclick: changeAvatar }, 'Change avatar'), rmAvatar),
    sep(),
    h('label', { class: 'f-label' }, 'Banner color'),
    h('div', { class: 'swatches' }, swDefault, swPresets, swCustom),
    sep(),
    h('label', { class: 'f-label' }, 'Banner image ', plusBadge()),
    bannerBlock,
    sep(),
    h('label', { class: 'f-label' }, 'Custom status'), statusIn,
    sep(),
    h('label', { class: 'f-label' }, 'About me'),
    h('p', { class: 'set-desc sm' }, 'Tell people a little about yourself.'),
    h('div', { class: 'area-wrap' }, aboutIn, counter));

  redraw();
  return [h('h2', null, 'Profile'), h('div', { class: 'pp' }, form, preview)];
}

App.openProfile = openProfile;
App.verifyUser = verifyUser;
App.openSettings = openSettings;
App.refreshSettings = refreshSettings;
