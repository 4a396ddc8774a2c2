// Every screen shown while nobody is signed in, and the way back into a
// session: boot, the loading and outage screens, sign-in, the resume series,
// sign-up, the suspension notice with its appeal, log out and the developer
// server switch.

import { invoke, App, S } from './state.js';
import { h, I, icon, avatar, LOGO_GLYPH } from './util.js';
import { openModal } from './layer.js';
import { badgeSvg, markSvg } from './badge-art.js';

export const OFFICIAL_SERVER = 'wss://api.calvaren.com/ws';
export const STATUS_URL = 'https://status.calvaren.com/';

const TIPS = [
  'Messages are encrypted on your device before they ever leave it.',
  'Click someone’s avatar to compare safety numbers and verify them.',
  'Shift-click an emoji to add more than one at a time.',
  'Press Escape while editing to cancel, Enter to save.',
  'Wrap text in ||double bars|| to hide a spoiler.',
  'Press the Up arrow in an empty message box to edit your last message.',
  'Set yourself to Do Not Disturb to silence all notification sounds.',
  'Drag and drop files anywhere on the chat to upload them.',
];

let session = null;
let serverUrl = '';
let retryTimer = null;
let retryAttempt = 0;
let outageTick = null;

function appEl() {
  return document.getElementById('app');
}

// `keepComposer`: a loading or outage screen of a reconnection, which keeps
// taking the keys meant for the chat's composer (see composerStandIn).
function show(el, { keepComposer = false } = {}) {
  const standIn = keepComposer ? composerStandIn() : null;
  appEl().replaceChildren(el);
  if (!standIn) return;
  el.appendChild(standIn.el);
  if (standIn.focused) standIn.el.focus({ preventScroll: true });
}

// While a loading or outage screen takes the application's place during a
// reconnection, a text area on it, out of sight, stands in for the chat's
// composer when that had the keyboard: the keys typed meanwhile land there
// (Enter sends nothing), and the chat drawn again takes its text, caret and
// focus (takeComposerStandIn). {el, composer, focused}, from the first such
// screen until the chat takes it.
let standIn = null;

// The stand-in to put on a screen that is replacing the application, or
// null when no composer had the keyboard. `focused`: whether it takes the
// keyboard (the user has not moved it elsewhere on an earlier screen).
function composerStandIn() {
  if (!S.me) { standIn = null; return null; }
  if (standIn) return standIn;
  const ta = document.activeElement;
  if (!(ta instanceof HTMLTextAreaElement) || !ta.matches('.layout .composer-input')) return null;
  const el = h('textarea', { class: 'composer-stand-in', tabindex: '-1', 'aria-label': ta.placeholder, spellcheck: 'false' });
  el.value = ta.value;
  el.setSelectionRange(ta.selectionStart, ta.selectionEnd, ta.selectionDirection);
  const kept = { el, composer: ta, focused: true };
  el.addEventListener('keydown', (e) => { if (e.key === 'Enter' && !e.shiftKey) e.preventDefault(); });
  // a click on the screen's own buttons takes the keyboard away; a screen
  // replacing this one, or the window losing focus, moves it nowhere
  el.addEventListener('blur', (e) => { if (e.relatedTarget) kept.focused = false; });
  el.addEventListener('focus', () => { kept.focused = true; });
  standIn = kept;
  return kept;
}

// The chat, taking down the view of `composer`: the stand-in that took its
// keys, if any, which is then done with.
export function takeComposerStandIn(composer) {
  if (!standIn || standIn.composer !== composer) return null;
  const kept = standIn;
  standIn = null;
  return kept;
}

export function dropComposerStandIn() {
  standIn = null;
}

export function getSession() {
  return session;
}

export function currentServer() {
  return serverUrl;
}

export function cancelRetry() {
  clearTimeout(retryTimer);
  retryTimer = null;
  clearInterval(outageTick);
  outageTick = null;
  retryAttempt = 0;
}

// ---------------------------------------------------------------------------
// Boot and addresses

export async function boot() {
  session = await invoke('get_session');
  if (!session || typeof session !== 'object') session = { profile: 'default', saved: null, last_url: null };
  const saved = session.saved;
  if (saved && typeof saved.url === 'string' && saved.url) serverUrl = saved.url;
  else if (typeof session.last_url === 'string' && session.last_url) serverUrl = session.last_url;
  else serverUrl = OFFICIAL_SERVER;
  if (saved) {
    showLoading();
    resume(true);
  } else {
    renderLogin();
  }
}

export function hostOf(url) {
  if (!url) return '';
  return String(url).replace(/^wss?:\/\//, '').replace(/\/ws$/, '');
}

export function siteUrl(path) {
  let u;
  try { u = new URL(serverUrl); } catch { return null; }
  if (!u.host) return null;
  const scheme = u.protocol === 'wss:' ? 'https:' : 'http:';
  const host = u.host.replace(/^api\./, '');
  return scheme + '//' + host + path;
}

// ---------------------------------------------------------------------------
// Loading and outage screens

export function showLoading(message) {
  const host = hostOf(serverUrl);
  show(h('div', { class: 'loading' },
    h('div', { class: 'ld-mark' }, h('span', { class: 'ld-ring' }), h('span', { class: 'ld-logo', html: LOGO_GLYPH })),
    h('div', { class: 'ld-status' }, message || (host ? `Connecting to ${host}…` : 'Connecting…')),
    message ? null : h('div', { class: 'ld-tip' },
      h('span', { class: 'ld-tag' }, 'Tip'),
      h('span', null, TIPS[Math.floor(Math.random() * TIPS.length)]))), { keepComposer: true });
}

// Failures of the connection or of the server's replies themselves, in the
// native side's words: the server could not be reached, did not answer in
// time, hung up, or answered with something that cannot be read. They say
// nothing about the user's name or password.
const CONNECTION_TROUBLE = /reach|timed out|protocol|did not respond|closed by server|closed connection|Bad server message|UTF-8|Space limit|IO error|TLS error|Unexpected handshake/i;

// Replies that cannot be read at all: not text, not the protocol's JSON,
// larger than a reply can be, or something else where the challenge belongs.
const GARBLED_TEXTS = 'Bad server message|UTF-8 encoding error|Space limit exceeded|Unexpected handshake from server';
const GARBLED = new RegExp(`^(${GARBLED_TEXTS})`);

// A server that answers, but with replies this program cannot read: no
// outage, and no use pretending there is one. Besides garbled replies, a
// reply out of place or another protocol's.
const UNREADABLE = new RegExp(`^(${GARBLED_TEXTS}|Unexpected reply from server|Server speaks protocol)`);
const UNREADABLE_TITLE = 'The server’s replies can’t be read';

// A form's words for a failure: garbled replies are named as the outage
// screen names them, with the native side's words after.
const formError = (m) => (GARBLED.test(m) ? `${UNREADABLE_TITLE} (${m})` : m);

// `trouble`: the failure's text when the server answered with replies that
// cannot be read (UNREADABLE); the screen then says so instead.
function showOutage(delay, retry, trouble = null) {
  clearInterval(outageTick);
  outageTick = null;
  const offline = !trouble && navigator.onLine === false;
  const countdown = h('span', null);
  let left = Math.round(delay / 1000);
  const tick = () => {
    if (outageTick && !countdown.isConnected) { clearInterval(outageTick); outageTick = null; return; }
    countdown.textContent = left > 0 ? `Trying again in ${left}s` : 'Trying again…';
    left -= 1;
  };
  const tryNow = () => {
    clearInterval(outageTick); outageTick = null;
    clearTimeout(retryTimer); retryTimer = null;
    showLoading();
    retry();
  };
  show(h('div', { class: 'loading outage' },
    devServerTag(),
    h('div', { class: 'og-card' },
      h('div', { class: 'og-ic' + (offline ? ' off' : '') }, I(offline ? 'wifiOff' : 'cloudOff', 30)),
      h('p', { class: 'og-kicker' }, h('span', { class: 'og-dot' }),
        offline ? 'No internet connection' : trouble ? 'Unreadable replies' : 'Service disruption'),
      h('h1', null, offline ? 'You’re offline' : trouble ? UNREADABLE_TITLE : 'We can’t reach Calvaren right now'),
      h('p', { class: 'og-lead' }, offline
        ? 'Check your Wi-Fi or network cable. Calvaren reconnects on its own as soon as you’re back online.'
        : trouble
          ? 'The server is answering, but not in a form this version of Calvaren can read. Calvaren keeps trying; if this goes on, check for an update or the status page.'
          : 'Our servers aren’t answering. It’s usually brief, and the team is alerted automatically. Check the status page for updates.'),
      h('div', { class: 'og-safe' }, I('lock', 15), h('span', null, 'Your messages are end-to-end encrypted and stay safe while we’re away.')),
      h('div', { class: 'og-actions' },
        h('button', { class: 'btn primary', type: 'button', onclick: tryNow }, I('refresh', 16), 'Try now'),
        offline ? null : h('button', {
          class: 'btn secondary', type: 'button',
          onclick: () => invoke('open_url', { url: STATUS_URL }).catch(() => {}),
        }, I('pulse', 16), 'Calvaren Status')),
      h('div', { class: 'og-meta' }, countdown, h('span', { class: 'og-code' }, offline ? 'Offline' : trouble || 'Error 10004'))),
    h('button', {
      class: 'btn link sm ld-out', type: 'button',
      onclick: async () => {
        cancelRetry();
        try { await invoke('logout'); } catch { /* the form shows either way */ }
        if (session) session.saved = null;
        renderLogin();
      },
    }, 'Log out instead')), { keepComposer: true });
  tick();
  outageTick = setInterval(tick, 1000);
}

window.addEventListener('online', () => {
  if (!document.querySelector('.outage')) return;
  clearTimeout(retryTimer); retryTimer = null;
  clearInterval(outageTick); outageTick = null;
  showLoading();
  resume(true);
});

// ---------------------------------------------------------------------------
// The resume series

// Whether a connection's failure (in the native side's words) is the
// server's having sent something this program cannot read or carry.
export function unreadableReply(text) {
  return UNREADABLE.test(String(text));
}

export function resume(initial) {
  clearTimeout(retryTimer);
  retryTimer = null;
  if (App.loadSession) App.loadSession();
  return invoke('resume').then((reply) => {
    retryAttempt = 0;
    App.onAuth(reply);
  }, (err) => {
    const text = String(err);
    const notice = parseSuspended(text);
    if (notice) {
      retryAttempt = 0;
      App.onLoggedOut();
      renderSuspended(notice, session && session.saved ? session.saved.username : undefined);
      return;
    }
    if (text.startsWith('AUTH:')) {
      App.onLoggedOut();
      renderLogin(text.slice(5));
      return;
    }
    const delay = Math.min(30000, 1500 * 2 ** retryAttempt);
    retryAttempt += 1;
    if (retryAttempt === 1) showLoading('Still connecting…');
    else showOutage(delay, () => resume(initial), UNREADABLE.test(text) ? text : null);
    App.setConnBanner('');
    retryTimer = setTimeout(() => resume(initial), delay);
  });
}

// ---------------------------------------------------------------------------
// The sign-in shell and form helpers

const LATTICE = '<svg width="100%" height="100%" aria-hidden="true"><defs><pattern id="as-hex" width="56" height="100" patternUnits="userSpaceOnUse"><path d="M28 66L0 50L0 16L28 0L56 16L56 50L28 66L28 100" fill="none" stroke="#fff" stroke-opacity="0.05" stroke-width="1"/></pattern></defs><rect width="100%" height="100%" fill="url(#as-hex)"/><g fill="none" stroke-width="1.5" style="stroke: var(--brand)"><path d="M308 100L336 116L336 150L308 166L280 150L280 116Z" stroke-opacity="0.6"/><path d="M364 200L392 216L392 250L364 266L336 250L336 216Z" stroke-opacity="0.28"/><path d="M392 250L420 266L420 300" stroke-opacity="0.2"/></g><g style="fill: var(--brand)"><circle cx="308" cy="100" r="3"/><circle cx="336" cy="150" r="3" fill-opacity="0.6"/><circle cx="392" cy="216" r="2.5" fill-opacity="0.5"/><circle cx="420" cy="300" r="2.5" fill-opacity="0.35"/></g></svg>';

export function devServerTag() {
  if (serverUrl === OFFICIAL_SERVER) return null;
  return h('span', {
    class: 'srv-dev', dataset: { tip: 'Developer server (Ctrl+Shift+Alt+S to change)', tipSide: 'bottom' },
  }, 'DEV · ' + hostOf(serverUrl));
}

export function authShell(form) {
  show(h('div', { class: 'auth' },
    h('aside', { class: 'auth-side' },
      h('div', { class: 'as-art', html: LATTICE }),
      h('div', { class: 'as-brand' }, h('span', { class: 'as-logo', html: LOGO_GLYPH }), 'calvaren'),
      h('div', { class: 'as-copy' },
        h('h2', null, 'Your conversations, sealed on your own device.'),
        h('p', null, 'Every message is encrypted before it leaves your computer. The server only passes along data it can’t read.')),
      h('div', { class: 'as-demo' },
        h('div', { class: 'asd-msg' },
          avatar({ id: 2, display_name: 'marlow' }, { size: 36 }),
          h('div', null,
            h('div', { class: 'asd-name' }, 'marlow', h('span', null, 'Today at 8:14 PM')),
            h('div', { class: 'asd-text' }, 'still on for tonight? I’ll bring snacks'))),
        h('div', { class: 'asd-wire' },
          h('span', { class: 'asd-label' }, I('lock', 12, 2.5), 'What the server stores'),
          h('code', null, 'xC2p9kq0V7Lw…3fN1aR8e='))),
      h('ul', { class: 'as-points' },
        h('li', null, I('lock', 16), 'Encrypted messages and files'),
        h('li', null, I('phone', 16), 'Voice, video and screen share'),
        h('li', null, I('shield', 16), 'Your IP stays hidden in calls'))),
    h('main', { class: 'auth-main' }, h('div', { class: 'auth-top' }, devServerTag()), form)));
}

export function input(props = {}) {
  return h('input', { class: 'input', spellcheck: 'false', autocomplete: 'off', ...props });
}

// Each field's label names its control (the input itself, or the input inside
// a password box), so a click on the label focuses it and assistive tools
// read the label as the input's name.
let fieldSeq = 0;

export function field(label, control, { hint, aside } = {}) {
  const err = h('div', { class: 'af-err' });
  const target = control.matches('input, textarea, select') ? control : control.querySelector('input, textarea, select');
  const labelEl = h('label', { class: 'af-label' }, label);
  if (target) {
    if (!target.id) target.id = 'af-' + (++fieldSeq);
    labelEl.htmlFor = target.id;
  }
  const el = h('div', { class: 'af' },
    h('div', { class: 'af-head' }, labelEl, aside || null),
    control,
    err,
    hint ? h('div', { class: 'af-hint' }, hint) : null);
  return {
    el,
    setError(text) {
      err.textContent = text || '';
      el.classList.toggle('error', !!text);
    },
  };
}

export function passwordInput(props = {}) {
  const inp = input({ type: 'password', ...props });
  const eye = h('button', { class: 'af-eye', type: 'button', tabindex: '-1', 'aria-label': 'Show password' }, I('eye', 18));
  eye.addEventListener('click', () => {
    const showing = inp.type === 'password';
    inp.type = showing ? 'text' : 'password';
    eye.replaceChildren(I(showing ? 'eyeOff' : 'eye', 18));
    eye.setAttribute('aria-label', showing ? 'Hide password' : 'Show password');
    inp.focus();
  });
  return { el: h('div', { class: 'af-pw' }, inp, eye), input: inp };
}

function busyDots() {
  return h('span', { class: 'dots' }, h('i'), h('i'), h('i'));
}

function setBusy(btn, busy, label) {
  btn.disabled = busy;
  btn.replaceChildren(busy ? busyDots() : label);
}

function textLink(label, onClick) {
  return h('a', { onclick: (e) => { e.preventDefault(); onClick(); } }, label);
}

// ---------------------------------------------------------------------------
// Sign-in form

export function renderLogin(error) {
  const saved = session && session.saved;
  const user = input({ value: saved && saved.username ? saved.username : '' });
  const pw = passwordInput();
  const fUser = field('Username', user);
  const forgot = h('button', { class: 'af-link', type: 'button', onclick: openForgot }, 'Forgot password?');
  const fPw = field('Password', pw.el, { aside: forgot });
  const btn = h('button', { class: 'btn primary block lg', type: 'submit' }, 'Log in');
  const form = h('form', { class: 'auth-form', autocomplete: 'off' },
    h('h1', null, 'Log in'),
    h('p', { class: 'auth-sub' }, 'New to Calvaren? ', textLink('Create an account', () => renderSignup())),
    fUser.el, fPw.el, btn);
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    fUser.setError(''); fPw.setError('');
    if (!user.value.trim()) { fUser.setError('Enter your username.'); return; }
    if (!pw.input.value) { fPw.setError('Enter your password.'); return; }
    setBusy(btn, true);
    if (App.loadSession) App.loadSession();
    let reply;
    try {
      reply = await invoke('login', { url: serverUrl, username: user.value, password: pw.input.value });
    } catch (err) {
      const m = String(err);
      const notice = parseSuspended(m);
      if (notice) { renderSuspended(notice, user.value.trim().toLowerCase()); return; }
      if (CONNECTION_TROUBLE.test(m)) fUser.setError(formError(m));
      else if (m.includes('Too many')) fPw.setError(m);
      else fPw.setError('That username and password don’t match.');
      setBusy(btn, false, 'Log in');
      return;
    }
    App.onAuth(reply);
  });
  authShell(form);
  if (error && !/no saved session/i.test(error)) fUser.setError(error);
  (saved && saved.username ? pw.input : user).focus();
}

function openForgot() {
  openModal({
    title: 'Forgot your password?',
    body: h('p', { class: 'm-text' },
      'Calvaren never sees your password, and it’s also what protects your encryption keys, so nobody (not even the server owner) can reset it. '
      + 'If you’re still logged in on another device, you can keep using it there. Otherwise you’ll need to register a new account.'),
    footer: [{ label: 'Okay', kind: 'primary' }],
  });
}

// ---------------------------------------------------------------------------
// Developer server switch

function openDevSwitch() {
  const inp = input({ value: serverUrl, placeholder: 'ws://127.0.0.1:8080/ws' });
  let modal = null;
  const save = () => {
    serverUrl = inp.value.trim() || OFFICIAL_SERVER;
    modal.close();
    const top = document.querySelector('.auth-top');
    if (top) top.replaceChildren(...[devServerTag()].filter(Boolean));
    if (signupFollow) signupFollow();
  };
  inp.addEventListener('keydown', (e) => { if (e.key === 'Enter') { e.preventDefault(); save(); } });
  modal = openModal({
    title: 'Developer: server address',
    body: h('div', null,
      h('p', { class: 'm-text' }, 'For testing against another Calvaren server. Leave it empty for the official one.'),
      inp),
    footer: [{ label: 'Cancel', kind: 'link' }, { label: 'Save', kind: 'primary', onClick: save }],
  });
  setTimeout(() => inp.select(), 40);
}

document.addEventListener('keydown', (e) => {
  if (!(e.ctrlKey && e.shiftKey && e.altKey && e.code === 'KeyS')) return;
  if (S.me || !document.querySelector('.auth')) return;
  e.preventDefault();
  openDevSwitch();
});

// ---------------------------------------------------------------------------
// Log out

export async function logout() {
  cancelRetry();
  try { await invoke('logout'); } catch { /* signed out locally either way */ }
  if (session) session.saved = null;
  App.onLoggedOut();
  renderLogin();
}

// ---------------------------------------------------------------------------
// Sign-up

const STRENGTH = ['Too weak', 'Weak', 'Okay', 'Good', 'Strong'];
const signupInfos = new Map();
// Redraws the sign-up form on screen for the current address, keeping what
// was typed; null when no sign-up form is shown.
let signupFollow = null;

function signupInfo() {
  const url = serverUrl;
  let p = signupInfos.get(url);
  if (!p) {
    p = invoke('signup_info', { url });
    signupInfos.set(url, p);
    p.catch(() => { if (signupInfos.get(url) === p) signupInfos.delete(url); });
  }
  return p;
}

export function passwordScore(pw) {
  let s = 0;
  if (pw.length >= 8) s += 1;
  if (pw.length >= 12) s += 1;
  if (/[a-z]/.test(pw) && /[A-Z]/.test(pw)) s += 1;
  if (/[0-9]/.test(pw)) s += 1;
  if (/[^A-Za-z0-9]/.test(pw)) s += 1;
  return Math.min(4, s);
}

const EMAIL_RE = /^[^\s@]+@([^\s@]+)$/;
function validEmail(v) {
  const m = EMAIL_RE.exec(v);
  if (!m) return false;
  return m[1].slice(1, -1).includes('.');
}

export function renderSignup({ keep = {}, error } = {}) {
  const url = serverUrl;
  let info = null;
  let form = null;
  const email = input({ type: 'email', maxlength: 254, autocomplete: 'email', inputmode: 'email', value: keep.email || '' });
  const display = input({ maxlength: 32, placeholder: 'Optional', value: keep.displayName || '' });
  const uname = input({ maxlength: 32, value: keep.username || '' });
  const pw = passwordInput({ value: keep.password || '' });
  const pw2 = passwordInput({ value: keep.password || '' });
  const ack = h('input', { type: 'checkbox', id: 'ack', checked: !!keep.password });
  const meter = h('div', { class: 'pw-meter' }, h('i'), h('i'), h('i'), h('i'));
  const label = h('span', { class: 'pw-label' });
  const fEmail = field('Email', email);
  const fDisplay = field('Display name', display);
  const fUser = field('Username', uname);
  const fPw = field('Password', pw.el, { aside: label });
  fPw.el.insertBefore(meter, pw.el.nextSibling);
  const fPw2 = field('Confirm password', pw2.el);
  const note = h('label', { class: 'check af-note', for: 'ack' },
    ack, h('span', { class: 'box' }, I('check', 14, 3)),
    h('span', null, 'My password also unlocks my encryption keys. If I forget it, my account ',
      h('b', null, 'can’t be recovered'), '.'));
  const btn = h('button', { class: 'btn primary block lg', type: 'submit' }, 'Continue');
  // novalidate: the page checks the fields itself and words its own errors
  form = h('form', { class: 'auth-form', autocomplete: 'off', novalidate: true },
    h('h1', null, 'Create your account'),
    h('p', { class: 'auth-sub' }, 'Already have one? ', textLink('Log in', () => renderLogin())),
    fEmail.el,
    h('div', { class: 'af-row' }, fDisplay.el, fUser.el),
    h('div', { class: 'af-hint af-row-hint' }, 'Usernames use lowercase letters, numbers, _ and . only.'),
    fPw.el, fPw2.el, note, btn);

  const buttonLabel = () => (info && info.email === false ? 'Create account' : 'Continue');
  const strength = () => {
    const v = pw.input.value;
    const s = v ? String(passwordScore(v)) : '';
    meter.dataset.s = s;
    label.dataset.s = s;
    label.textContent = v ? STRENGTH[passwordScore(v)] : '';
  };
  uname.addEventListener('input', () => {
    const clean = uname.value.toLowerCase().replace(/[^a-z0-9_.]/g, '');
    if (clean !== uname.value) uname.value = clean;
  });
  pw.input.addEventListener('input', strength);
  ack.addEventListener('change', () => note.classList.remove('need'));
  strength();

  // What the server needs differs from one server to the next: when the
  // address changes while the form is open, the form is drawn again for the
  // new one (asking it afresh), with what was typed. The password stays only
  // where its acknowledgement was given, which it brings back.
  const follow = () => {
    if (!form.isConnected || serverUrl === url) return;
    renderSignup({
      keep: {
        email: email.value, displayName: display.value, username: uname.value,
        password: ack.checked ? pw.input.value : '',
      },
    });
  };
  signupFollow = follow;

  // The answer about what the server needs applies only to this form, on
  // the address it was asked for.
  const apply = (answer) => {
    if (!form.isConnected) return false;
    if (serverUrl !== url) { follow(); return false; }
    info = answer || {};
    if (info.email === false) {
      fEmail.el.remove();
      if (!btn.disabled) btn.textContent = 'Create account';
    }
    if (typeof info.turnstile_site_key === 'string' && info.turnstile_site_key) {
      renderSignupOnWeb();
      return false;
    }
    return true;
  };
  signupInfo().then(apply, () => {});

  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    for (const f of [fEmail, fUser, fPw, fPw2]) f.setError('');
    if (!info) {
      let answer;
      try { answer = await signupInfo(); } catch (err) { fUser.setError(String(err)); return; }
      if (!form.isConnected) return;
      if (!apply(answer)) return;
    }
    const wantsEmail = info.email !== false;
    let bad = false;
    if (wantsEmail && !validEmail(email.value.trim())) { fEmail.setError('Enter a valid email address.'); bad = true; }
    const u = uname.value.trim();
    if (!u) { fUser.setError('Pick a username.'); bad = true; }
    else if (u.length < 2 || u.length > 32) { fUser.setError('Use 2 to 32 characters.'); bad = true; }
    if (pw.input.value.length < 8) { fPw.setError('Use at least 8 characters.'); bad = true; }
    if (pw2.input.value !== pw.input.value) { fPw2.setError('Passwords don’t match.'); bad = true; }
    if (!ack.checked) {
      note.classList.add('shake', 'need');
      setTimeout(() => note.classList.remove('shake'), 500);
      bad = true;
    }
    if (bad) return;
    setBusy(btn, true);
    const st = { email: email.value.trim(), username: u, displayName: display.value.trim(), password: pw.input.value };
    try {
      if (wantsEmail) {
        const sentTo = await invoke('signup_start', { url: serverUrl, username: st.username, email: st.email, turnstile: '' });
        st.email = typeof sentTo === 'string' && sentTo ? sentTo : st.email;
        renderVerify(st);
        return;
      }
      if (App.loadSession) App.loadSession();
      const reply = await invoke('signup', {
        url: serverUrl, username: st.username, displayName: st.displayName, password: st.password, turnstile: '',
      });
      App.onAuth(reply, { fresh: true });
    } catch (err) {
      const m = String(err);
      const notice = parseSuspended(m);
      if (notice) { renderSuspended(notice, st.username.toLowerCase()); return; }
      if (wantsEmail && /email|code/i.test(m)) fEmail.setError(m);
      else fUser.setError(formError(m));
      setBusy(btn, false, buttonLabel());
    }
  });

  authShell(form);
  if (error) fUser.setError(error);
  (keep.username ? uname : email).focus();
}

export function renderVerify(st) {
  const code = h('input', {
    class: 'input af-code', inputmode: 'numeric', autocomplete: 'one-time-code', maxlength: 6,
    placeholder: '••••••', 'aria-label': 'Verification code', spellcheck: 'false',
  });
  const fCode = field('Verification code', code);
  const btn = h('button', { class: 'btn primary block lg', type: 'submit' }, 'Verify and create account');
  const resend = h('button', { type: 'button', class: 'af-link' });
  const sent = h('span', { class: 'af-sent', 'aria-live': 'polite' });
  let wait = 60;
  let ticker = null;
  const stop = () => { clearInterval(ticker); ticker = null; };
  const tick = () => {
    if (!resend.isConnected && ticker) { stop(); return; }
    if (wait > 0) { resend.disabled = true; resend.textContent = `Resend code in ${wait}s`; }
    else { resend.disabled = false; resend.textContent = 'Resend code'; }
    if (wait === 0) { stop(); return; }
    wait -= 1;
  };
  const startCountdown = () => { stop(); wait = 60; ticker = setInterval(tick, 1000); tick(); };

  resend.addEventListener('click', async () => {
    resend.disabled = true;
    fCode.setError('');
    try {
      await invoke('signup_start', { url: serverUrl, username: st.username, email: st.email, turnstile: '' });
    } catch (err) {
      fCode.setError(String(err));
      resend.disabled = false;
      return;
    }
    sent.textContent = 'New code sent.';
    startCountdown();
  });

  const form = h('form', { class: 'auth-form', autocomplete: 'off' },
    h('div', { class: 'af-mail' }, I('inbox', 26)),
    h('h1', null, 'Check your email'),
    h('p', { class: 'auth-sub' }, 'We sent a 6-digit code to ', h('b', null, st.email), '. It expires in 15 minutes.'),
    fCode.el, btn,
    h('div', { class: 'af-alt' }, resend, sent, h('span', { class: 'af-dot' }, '·'),
      textLink('Use a different email', () => { stop(); renderSignup({ keep: st }); })),
    h('p', { class: 'af-hint af-safe' }, I('shield', 14), 'Calvaren staff will never ask you for this code.'));

  // A pasted code may carry spaces between its groups; the digits are kept
  // even where the spaces would have pushed them past the length limit.
  code.addEventListener('paste', (e) => {
    const pasted = e.clipboardData ? e.clipboardData.getData('text') : '';
    if (!pasted) return;
    e.preventDefault();
    code.value = pasted.replace(/\D/g, '').slice(0, 6);
    code.dispatchEvent(new Event('input'));
  });
  code.addEventListener('input', () => {
    const digits = code.value.replace(/\D/g, '').slice(0, 6);
    if (digits !== code.value) code.value = digits;
    fCode.setError('');
    if (digits.length === 6 && !btn.disabled) form.requestSubmit();
  });

  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    if (code.value.length < 6) { fCode.setError('Enter the 6-digit code from the email.'); return; }
    setBusy(btn, true);
    if (App.loadSession) App.loadSession();
    let reply;
    try {
      reply = await invoke('signup', {
        url: serverUrl, username: st.username, displayName: st.displayName, password: st.password,
        email: st.email, emailCode: code.value,
      });
    } catch (err) {
      const m = String(err);
      const notice = parseSuspended(m);
      if (notice) { stop(); renderSuspended(notice, st.username.toLowerCase()); return; }
      if (/username/i.test(m)) { stop(); renderSignup({ keep: st, error: m }); return; }
      fCode.setError(formError(m));
      code.select();
      setBusy(btn, false, 'Verify and create account');
      return;
    }
    stop();
    App.onAuth(reply, { fresh: true });
  });

  authShell(form);
  startCountdown();
  code.focus();
}

export function renderSignupOnWeb() {
  const addr = siteUrl('/register');
  const form = h('form', { class: 'auth-form', onsubmit: (e) => e.preventDefault() },
    h('h1', null, 'Create your account'),
    h('p', { class: 'auth-sub' }, 'Already have one? ', textLink('Log in', () => renderLogin())),
    h('div', { class: 'af-web' },
      h('span', { class: 'af-web-ic' }, I('shield', 22)),
      h('div', null,
        h('b', null, 'Sign up in your browser'),
        h('p', null, 'New accounts pass a quick security check and confirm their email on the website. It takes a minute; then log in here with the same username and password.'))),
    h('button', {
      class: 'btn primary block lg', type: 'button', disabled: !addr,
      onclick: () => { if (addr) invoke('open_url', { url: addr }).catch(() => {}); },
    }, 'Open the sign-up page'),
    addr ? h('p', { class: 'af-hint af-url' }, addr.replace(/^https?:\/\//, '')) : null);
  authShell(form);
}

// ---------------------------------------------------------------------------
// Suspension notice and appeal

export const PERMANENT = 9e15;
let banTimer = null;
// The page's clock may run ahead of the server's: a notice it counts as over
// can come back at once. Automatic rounds are kept 30 s apart.
const AUTO_RESUME_GAP_MS = 30000;
let lastAutoResume = -Infinity;

export function suspensionOf(o) {
  const src = o && typeof o === 'object' ? o : {};
  const n = Number(src.until);
  const str = (v) => (v == null || v === '' ? '' : String(v));
  return {
    until: src.until == null || !Number.isFinite(n) || n === 0 ? PERMANENT : n,
    reason: str(src.reason),
    appeal: str(src.appeal),
    appeal_status: str(src.appeal_status),
    appeal_response: str(src.appeal_response),
  };
}

export function parseSuspended(text) {
  if (typeof text !== 'string' || !text.startsWith('SUSPENDED:')) return null;
  try {
    return suspensionOf(JSON.parse(text.slice(10)));
  } catch {
    return suspensionOf({});
  }
}

export function timeLeft(ms) {
  const minutes = Math.max(1, Math.ceil(ms / 60000));
  const days = Math.floor(minutes / 1440);
  const hours = Math.floor((minutes % 1440) / 60);
  const rest = minutes % 60;
  const part = (n, unit) => `${n} ${unit}${n === 1 ? '' : 's'}`;
  if (days) return part(days, 'day') + (hours ? ', ' + part(hours, 'hour') : '');
  if (hours) return part(hours, 'hour') + (rest ? ', ' + part(rest, 'minute') : '');
  return part(minutes, 'minute');
}

function stopBan() {
  clearInterval(banTimer);
  clearTimeout(banTimer);
  banTimer = null;
}

function appealColumn(notice) {
  const col = h('div', { class: 'sus-appeal' });
  const draw = (state) => {
    if (state === 'open') {
      col.replaceChildren(h('h2', null, 'Appeal sent'),
        h('div', { class: 'sus-state' }, I('clock', 16, 2.2),
          h('span', null, 'Trust & Safety is reviewing your appeal. Check back here: the answer shows on this screen, and if it’s accepted you can log in again right away.')));
    } else if (state === 'denied') {
      col.replaceChildren(h('h2', null, 'Appeal reviewed'),
        h('div', { class: 'sus-state no' }, I('x', 16, 2.5),
          h('span', null, 'Trust & Safety looked at your appeal again and the suspension stands.')),
        notice.appeal_response ? h('blockquote', { class: 'sus-response' }, notice.appeal_response) : null,
        h('p', { class: 'sus-fine' }, 'Each suspension can be appealed once.'));
    } else if (notice.appeal) {
      col.replaceChildren(h('h2', null, 'Think we got it wrong?'),
        h('p', null, 'Appeal and a different member of Trust & Safety takes another look. Explain what happened. Making a new account to get around a suspension can make it permanent.'),
        h('button', { class: 'btn secondary', type: 'button', onclick: form }, I('message', 16), 'Appeal this suspension'));
    } else {
      col.replaceChildren(h('h2', null, 'Think we got it wrong?'),
        h('p', null, 'Log in again to appeal. Trust & Safety reviews every appeal.'));
    }
  };
  const form = () => {
    const area = h('textarea', {
      class: 'input', rows: 5, maxlength: 1500, placeholder: 'What happened, and why should the suspension be lifted?',
    });
    const err = h('p', { class: 'sus-err' });
    const send = h('button', { class: 'btn primary', type: 'button' }, 'Send appeal');
    send.addEventListener('click', async () => {
      const body = area.value.trim();
      if (body.length < 10) { err.textContent = 'Write at least a sentence.'; area.focus(); return; }
      send.disabled = true;
      err.textContent = '';
      try {
        await invoke('appeal', { url: serverUrl, token: notice.appeal, body });
      } catch (e) {
        err.textContent = String(e);
        send.disabled = false;
        return;
      }
      notice.appeal = '';
      draw('open');
    });
    col.replaceChildren(h('h2', null, 'Appeal this suspension'),
      h('p', { class: 'sus-fine' }, 'You can appeal each suspension once, so include everything Trust & Safety should know.'),
      area, err,
      h('div', { class: 'sus-form-actions' },
        h('button', { class: 'btn ghost', type: 'button', onclick: () => draw('') }, 'Cancel'), send));
    setTimeout(() => area.focus(), 20);
  };
  draw(notice.appeal_status);
  return col;
}

function resumeFromNotice() {
  stopBan();
  showLoading();
  resume(true);
}

export function renderSuspended(n, username) {
  const notice = suspensionOf(n);
  cancelRetry();
  stopBan();
  const permanent = notice.until >= PERMANENT;
  const saved = !!(session && session.saved);
  const endEl = h('div', { class: 'sus-v' });
  const leftEl = h('div', { class: 'sus-left' });
  const subject = username ? h('b', null, '@' + username) : 'This account';
  show(h('div', { class: 'suspended' },
    h('div', { class: 'sus-brand' }, h('span', { class: 'as-logo', html: LOGO_GLYPH }), 'calvaren'),
    h('section', { class: 'sus-card', role: 'alertdialog', 'aria-labelledby': 'sus-title' },
      h('header', { class: 'sus-from' },
        h('span', { class: 'sus-badge', html: badgeSvg('trust_safety', 44) }),
        h('div', null,
          h('div', { class: 'sus-team' }, 'Calvaren Trust & Safety',
            h('span', { class: 'sus-official', html: markSvg(10) }, h('span', null, 'Official'))),
          h('div', { class: 'sus-kind' }, 'Account notice'))),
      h('h1', { id: 'sus-title' }, 'Your account has been suspended'),
      h('p', { class: 'sus-lede' }, subject, ' broke the ', h('b', null, 'Calvaren Community Guidelines'),
        ', so Trust & Safety has suspended it. You can’t use Calvaren with this account ',
        permanent ? 'unless the suspension is lifted.' : 'until the suspension ends.'),
      h('dl', { class: 'sus-facts' },
        h('div', null, h('dt', null, 'Reason'), h('dd', { class: 'sus-reason' }, notice.reason.trim() || 'No reason was given.')),
        h('div', null, h('dt', null, permanent ? 'Length' : 'Ends'), h('dd', null, endEl, leftEl))),
      h('div', { class: 'sus-cols' },
        h('div', null,
          h('h2', null, 'What this means'),
          h('ul', { class: 'sus-list' },
            h('li', { class: 'no' }, I('x', 14, 2.5), 'You can’t send messages, join voice or use communities.'),
            h('li', null, I('check', 14, 2.5), 'Your messages, files and friends are not deleted.'),
            h('li', null, I('check', 14, 2.5), permanent ? 'If it’s lifted, just log in again.' : 'When it ends, just log in again. Nothing else to do.'))),
        appealColumn(notice)),
      h('p', { class: 'sus-safe' }, I('shield', 15),
        h('span', null, 'Calvaren staff will never ask for your password or keys. Official notices only come from ',
          h('b', null, 'Calvaren System'), '.')),
      h('div', { class: 'sus-actions' },
        saved
          ? h('button', { class: 'btn ghost', type: 'button', onclick: resumeFromNotice }, I('refresh', 16), 'Check again')
          : h('button', { class: 'btn ghost', type: 'button', onclick: () => { stopBan(); renderLogin(); } }, 'Back to log in'),
        h('button', { class: 'btn primary', type: 'button', onclick: () => { stopBan(); logout(); } }, I('logout', 16), 'Log out'))),
    h('footer', { class: 'sus-foot' }, 'Calvaren Trust & Safety')));

  if (!permanent) {
    endEl.textContent = new Date(notice.until).toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' });
  } else {
    endEl.textContent = 'Permanent';
    leftEl.textContent = 'Until Calvaren Trust & Safety lifts it';
  }
  const tick = () => {
    const remaining = notice.until - Date.now();
    if (remaining > 0) { leftEl.textContent = timeLeft(remaining) + ' left'; return false; }
    leftEl.textContent = 'Ended. You can log in again.';
    stopBan();
    if (saved) {
      const wait = lastAutoResume + AUTO_RESUME_GAP_MS - Date.now();
      const go = () => { lastAutoResume = Date.now(); resumeFromNotice(); };
      if (wait > 0) banTimer = setTimeout(go, wait);
      else go();
    }
    return true;
  };
  if (!permanent && !tick()) {
    banTimer = setInterval(tick, 30000);
  }
}
