// Calvaren Plus, server boosts and bots: the Plus settings page, the boost
// panel and dialog, the Developer page with its bot cards, the token dialog
// and the Bots page of the server settings.
//
// Nothing here changes server, boost or bot data locally: every action is
// one raw message, and the views are redrawn from S when the server's
// events arrive (the dispatcher calls the refresh hooks).

import { App, S, rawSend, invoke, user, dname } from './state.js';
import { h, I, fmtSize, fmtDay, plusBadge, botTag, avatar } from './util.js';
import { openModal, confirmModal, toast } from './layer.js';
import { hasPlus } from './files.js';

const SITE = 'https://calvaren.com';
const DOCS_URL = SITE + '/developers/docs/';
const SDK_URL = SITE + '/developers/sdk/calvaren-bot-sdk.zip';

// ---------------------------------------------------------------------------
// Shared pieces

function tiersOff() {
  return !!S.limits && !S.limits.tiers_enabled;
}

function perkRow(ic, title, desc, on = false) {
  return h('div', { class: 'perk' + (on ? ' on' : '') },
    h('span', { class: 'perk-ic' }, I(ic, 18)),
    h('div', null, h('div', { class: 'perk-t' }, title), h('div', { class: 'perk-d' }, desc)),
    on ? h('span', { class: 'perk-check' }, I('check', 16, 2.6)) : null);
}

function plusPerks() {
  const L = S.limits;
  return [
    ['upload', 'Send files up to ' + fmtSize(L.plus_file_max),
      'Free accounts can send up to ' + fmtSize(L.free_file_max) + ' per file. Every file is still end-to-end encrypted.'],
    ['rocket', L.boosts_per_plus + ' server boosts',
      'Boost any server you’re in. Everyone there gets bigger uploads, more room for channels and bots, and 1080p60 screen sharing.'],
    ['image', 'Animated avatar and profile banner', 'Use a GIF as your avatar and add a banner image to your profile.'],
    ['gem', 'A Plus badge', 'A small gem next to your name on your profile card.'],
  ];
}

export function boostPerks() {
  const L = S.limits || {};
  return [
    ['upload', 'Uploads up to ' + fmtSize(L.plus_file_max) + ' for everyone', 'Instead of ' + fmtSize(L.free_file_max)],
    ['hash', 'Up to ' + L.boosted_channels + ' channels', 'Instead of ' + L.free_channels],
    ['bot', 'Up to ' + L.boosted_bots + ' bots', 'Instead of ' + L.free_bots],
    ['screen', '1080p, 60 fps screen sharing', 'Instead of 720p, 30 fps'],
  ];
}

function perkList(perks, on = false) {
  return h('div', { class: 'perk-list' }, perks.map(([ic, t, d]) => perkRow(ic, t, d, on)));
}

function openUrl(url) {
  invoke('open_url', { url }).catch((err) => toast(String(err), 'error'));
}

function devLinks(docsLabel, sdkLabel) {
  return h('div', { class: 'sn-ver-links' },
    h('button', { type: 'button', onclick: () => openUrl(DOCS_URL) }, docsLabel),
    h('button', { type: 'button', onclick: () => openUrl(SDK_URL) }, sdkLabel));
}

function copyButton(getText, label = 'Copy') {
  let timer = null;
  const btn = h('button', { class: 'btn primary sm', type: 'button' }, label);
  btn.addEventListener('click', async () => {
    try {
      await navigator.clipboard.writeText(getText());
    } catch {
      toast('Couldn’t copy. Select the text and press Ctrl+C.', 'error');
      return;
    }
    clearTimeout(timer);
    btn.textContent = 'Copied';
    btn.classList.add('ok');
    timer = setTimeout(() => {
      btn.textContent = label;
      btn.classList.remove('ok');
    }, 1500);
  });
  return btn;
}

// ---------------------------------------------------------------------------
// Plus page

// a boost's row: 10 px above and below its button, its border, 6 px to
// the next
const BOOST_ROW_PX = 60;

function boostRow(b) {
  const s = b.server_id == null ? null : S.servers.get(b.server_id);
  const row = h('div', { class: 'boost-row', dataset: { boost: b.id } },
    h('span', { class: 'br-ic' }, I('rocket', 16)),
    h('span', { class: 'br-name' }, s ? s.name : 'A server you left'),
    h('button', { class: 'btn link sm', type: 'button', onclick: () => rawSend({ t: 'remove_boost', boost_id: b.id }) }, 'Remove'));
  row.boost = b;
  row.serverName = s ? s.name : null;
  return row;
}

// The boosts come as the server lists them, as many as it says: their rows
// go through the settings page's windowed list (`mount`), and a row is
// built again only when its boost or its server's name changed.
function boostRows(boosts, mount) {
  if (!mount) return boosts.map(boostRow);
  const serverName = (b) => {
    const s = b.server_id == null ? null : S.servers.get(b.server_id);
    return s ? s.name : null;
  };
  const list = mount({
    name: 'boosts',
    key: (b) => b.id,
    draw: boostRow,
    height: () => BOOST_ROW_PX,
    patch: (el, b) => el.boost.server_id === b.server_id && el.serverName === serverName(b),
  });
  list.set(boosts);
  return list.element;
}

// `mount`: the settings page's windowed lists (`pageLists(scroller).mount`)
export function pagePlus(mount) {
  const out = [h('h2', null, 'Calvaren Plus')];
  const L = S.limits;
  if (!L) {
    out.push(h('p', { class: 'set-desc' }, 'Connect to a server to see Plus details.'));
    return out;
  }
  if (!L.tiers_enabled) {
    out.push(h('div', { class: 'plus-hero all' }, I('gem', 28, 1.8),
      h('div', null,
        h('h3', null, 'Everything is unlocked here'),
        h('p', null, 'This Calvaren server gives every account all the Plus perks, so there’s nothing to buy.'))));
    return out;
  }
  const plus = hasPlus();
  out.push(h('div', { class: 'plus-hero' + (plus ? ' active' : '') },
    h('div', { class: 'ph-mark' }, I('gem', 30, 1.8)),
    h('div', { class: 'ph-text' },
      h('h3', null, plus ? 'You have Calvaren Plus' : 'Calvaren Plus'),
      h('p', null, plus
        ? 'Active until ' + fmtDay(S.plusUntil) + '.'
        : 'Bigger uploads, server boosts and a few extras, on top of everything that’s free.')),
    plus
      ? plusBadge(true)
      : h('button', { class: 'btn primary', type: 'button', disabled: true, dataset: { tip: 'Payments aren’t set up yet' } }, 'Get Plus')));
  out.push(perkList(plusPerks()));
  if (!plus) {
    out.push(h('p', { class: 'set-desc fine' }, 'Payments aren’t set up yet. Whoever runs this server can grant Plus with ',
      h('code', null, 'calvaren-server admin plus grant ' + (S.me ? S.me.username : '')), '.'));
    return out;
  }
  const boosts = S.boosts || [];
  out.push(h('div', { class: 'set-sep' }), h('h3', null, 'Your boosts'),
    h('p', { class: 'set-desc' }, boostsUsed() + ' of ' + L.boosts_per_plus
      + ' used. Boost a server from its menu (click the server name).'));
  out.push(h('div', { class: 'boost-list' }, boosts.length
    ? boostRows(boosts, mount)
    : h('div', { class: 'boost-empty' }, 'You haven’t boosted a server yet.')));
  const more = unlistedLine('boosts', 'boost', 'boosts');
  if (more) out.push(more);
  return out;
}

// ---------------------------------------------------------------------------
// Boost panel and dialog

// One's boosts, those listed and those past the bound the program lists
// one's own boosts within.
function boostsUsed() {
  return (S.boosts || []).length + ((S.unlisted && S.unlisted.boosts) || 0);
}

// "12 more bots aren't listed", below one's own list of `key` where the
// program lists only the first of them; else nothing.
function unlistedLine(key, one, many) {
  const n = S.unlisted ? S.unlisted[key] : 0;
  if (!(n > 0)) return null;
  return h('p', { class: 'set-desc fine list-unlisted' }, `${n} more ${n === 1 ? one + ' isn\'t' : many + ' aren\'t'} listed`);
}

// `leave` runs before the panel sends the user elsewhere (the dialog closes
// itself, so the settings it opens are not hidden behind it).
function buildBoostPanel(s, leave) {
  const L = S.limits;
  if (!L || !L.tiers_enabled) {
    return h('div', { class: 'plus-hero all' }, I('rocket', 26, 1.8),
      h('div', null,
        h('h3', null, 'Boosts aren’t needed here'),
        h('p', null, 'This Calvaren server gives every server all the boosted perks.')));
  }
  const all = S.boosts || [];
  const mine = all.filter((b) => b.server_id === s.id);
  const free = L.boosts_per_plus - boostsUsed();
  const count = s.boosts || 0;
  const boosted = count > 0;
  const plus = hasPlus();
  let action;
  if (!plus) {
    action = h('button', {
      class: 'btn secondary', type: 'button',
      onclick: () => { if (leave) leave(); if (App.openSettings) App.openSettings('plus'); },
    }, 'About Plus');
  } else if (free >= 1) {
    action = h('button', {
      class: 'btn primary', type: 'button', onclick: () => rawSend({ t: 'boost_server', server_id: s.id }),
    }, I('rocket', 16), 'Boost');
  } else {
    action = h('button', {
      class: 'btn secondary', type: 'button', disabled: true, dataset: { tip: 'You’ve used all your boosts' },
    }, 'No boosts left');
  }
  return h('div', { class: 'boost-panel' },
    h('div', { class: 'plus-hero' + (boosted ? ' active' : '') },
      h('div', { class: 'ph-mark' }, I('rocket', 28, 1.8)),
      h('div', { class: 'ph-text' },
        h('h3', null, boosted ? 'Boosted by ' + count + (count === 1 ? ' member' : ' members') : 'Not boosted yet'),
        h('p', null, boosted
          ? 'Everyone here has the perks below.'
          : 'One boost from a Calvaren Plus member unlocks the perks below for everyone.')),
      action),
    perkList(boostPerks(), boosted),
    mine.length
      ? h('p', { class: 'set-desc fine' }, 'You’re boosting this server',
        mine.length >= 2 ? ' ' + mine.length + ' times' : '', '. ',
        h('a', { onclick: () => rawSend({ t: 'remove_boost', boost_id: mine[0].id }) }, 'Remove a boost'))
      : null);
}

export function boostPanel(s) {
  return buildBoostPanel(s, null);
}

export function boostModal(s) {
  let hook = null;
  let prev = null;
  const dlg = openModal({
    title: 'Boost ' + s.name,
    className: 'boost-modal',
    body: buildBoostPanel(s, () => dlg.close()),
    // A closed dialog hands the hook back to whoever held it before.
    onClose: () => { if (S.serverSettingsRefresh === hook) S.serverSettingsRefresh = prev; },
  });
  prev = S.serverSettingsRefresh || null;
  hook = () => {
    if (prev) prev();
    const cur = S.servers.get(s.id);
    if (!cur) return;
    const body = dlg.el.querySelector('.m-body');
    if (body) body.replaceChildren(buildBoostPanel(cur, () => dlg.close()));
  };
  S.serverSettingsRefresh = hook;
  return dlg;
}

// ---------------------------------------------------------------------------
// Token dialog

// A token goes into a shell line only when every character of it is one a
// single-quoted word carries literally; anything else is shown but left out.
const SHELL_SAFE_TOKEN = /^[A-Za-z0-9._~+/=-]{16,512}$/;

export function tokenShellLine(token) {
  if (typeof token === 'string' && SHELL_SAFE_TOKEN.test(token)) return `export CALVAREN_BOT_TOKEN='${token}'`;
  return null;
}

export function quickStart(token) {
  return [
    '# In the unzipped bot SDK folder',
    tokenShellLine(token) ?? '# Set CALVAREN_BOT_TOKEN to the token shown above',
    'cmake -B build && cmake --build build --target my-bot && ./build/my-bot',
  ].join('\n');
}

export function showBotToken(bot, token, created) {
  const tok = String(token ?? '');
  const u = bot && bot.user;
  const title = created ? (u ? dname(u) : 'Your bot') + ' is ready' : 'New token';
  const field = h('input', { class: 'input mono', readonly: true, value: tok, spellcheck: 'false' });
  const qs = quickStart(tok);
  const dlg = openModal({
    title,
    className: 'token-modal',
    body: [
      h('p', { class: 'm-text' }, 'This is the bot’s token. Treat it like a password: anyone with it can log in as the bot. It’s only shown now, so copy it somewhere safe. If it leaks, reset it.'),
      h('div', { class: 'code-row' }, field, copyButton(() => tok)),
      h('label', { class: 'f-label mt' }, 'Run the starter bot'),
      h('pre', { class: 'code-block' }, qs),
      h('div', { class: 'row-gap' }, copyButton(() => qs, 'Copy commands')),
      h('p', { class: 'm-fine' }, 'Get the bot SDK from the developer docs. On first login the bot creates its own encryption keys (in my-bot-keys.json): keep that file with the bot. Then add the bot to a server you own from Server settings → Bots.'),
      devLinks('Developer docs', 'Download the SDK'),
    ],
    footer: [{ label: 'Done', kind: 'primary' }],
  });
  setTimeout(() => { if (field.isConnected) field.select(); }, 50);
  return dlg;
}
App.showBotToken = showBotToken;

// ---------------------------------------------------------------------------
// Developer page

function newBotModal() {
  const un = h('input', { class: 'input', placeholder: 'helper_bot', maxlength: 32, spellcheck: 'false' });
  const dn = h('input', { class: 'input', placeholder: 'Helper', maxlength: 32 });
  un.addEventListener('input', () => {
    const clean = un.value.toLowerCase().replace(/[^a-z0-9_.]/g, '');
    if (clean !== un.value) un.value = clean;
  });
  let dlg = null;
  const create = () => {
    const username = un.value.trim();
    if (username.length < 2) {
      toast('Pick a username with at least 2 characters', 'error');
      return;
    }
    rawSend({ t: 'create_bot', username, display_name: dn.value.trim() });
    dlg.close();
  };
  un.addEventListener('keydown', (e) => { if (e.key === 'Enter') { e.preventDefault(); create(); } });
  dlg = openModal({
    title: 'New bot',
    className: 'small',
    body: [
      h('label', { class: 'f-label' }, 'Username'), un,
      h('label', { class: 'f-label mt' }, 'Display name'), dn,
      h('p', { class: 'm-fine' }, 'Bots use the same usernames as people, so pick something unique.'),
    ],
    footer: [
      { label: 'Cancel', kind: 'link' },
      { label: 'Create bot', kind: 'primary', onClick: create },
    ],
  });
}

function editBotModal(bot) {
  const u = bot.user;
  const dn = h('input', { class: 'input', maxlength: 32, value: u.display_name || '' });
  const about = h('textarea', { class: 'input area', rows: 3, maxlength: 190 });
  about.value = u.about || '';
  openModal({
    title: 'Edit ' + dname(u),
    className: 'small',
    body: [h('label', { class: 'f-label' }, 'Display name'), dn, h('label', { class: 'f-label mt' }, 'About'), about],
    footer: [
      { label: 'Cancel', kind: 'link' },
      {
        label: 'Save', kind: 'primary', onClick: (close) => {
          rawSend({
            t: 'update_bot', bot_id: u.id, display_name: dn.value.trim() || u.username,
            avatar: u.avatar || null, about: about.value, public: !!bot.public,
          });
          close();
        },
      },
    ],
  });
}

function botCard(bot) {
  const card = botCardOf(bot);
  card.bot = bot;
  return card;
}

function botCardOf(bot) {
  const u = bot.user;
  const name = dname(u);
  const sw = h('input', { type: 'checkbox', checked: !!bot.public });
  sw.addEventListener('change', () => rawSend({
    t: 'update_bot', bot_id: u.id, display_name: u.display_name || u.username,
    avatar: u.avatar || null, about: u.about || '', public: sw.checked,
  }));
  const cmds = Array.isArray(u.commands) ? u.commands : [];
  const ask = async (title, body, label, danger, msg) => {
    if (await confirmModal(title, body, label, danger)) rawSend(msg);
  };
  return h('div', { class: 'bot-card', dataset: { uid: u.id } },
    h('div', { class: 'bc-top' },
      avatar(u, { size: 44 }),
      h('div', { class: 'bc-names' },
        h('div', { class: 'bc-dn' }, h('span', null, name), botTag()),
        h('div', { class: 'bc-un' }, '@' + u.username)),
      bot.has_keys
        ? h('span', { class: 'bc-state ok' }, I('lock', 12, 2.6), 'Keys registered')
        : h('span', { class: 'bc-state' }, I('refresh', 12, 2.4), 'Waiting for first login')),
    cmds.length ? h('div', { class: 'bc-cmds' }, cmds.map((c) => h('code', null, '/' + c.name))) : null,
    h('div', { class: 'bc-row' },
      h('div', null,
        h('div', { class: 'tr-l' }, 'Public'),
        h('div', { class: 'tr-d' }, 'Let other server owners add this bot by its username.')),
      h('label', { class: 'switch' }, sw, h('span', { class: 'knob' }))),
    h('div', { class: 'bc-actions' },
      h('button', { class: 'btn secondary sm', type: 'button', onclick: () => editBotModal(bot) }, 'Edit'),
      h('button', {
        class: 'btn secondary sm', type: 'button',
        onclick: () => ask('Reset token?', 'The old token stops working right away and the bot is disconnected. You’ll get a new one to give it.',
          'Reset token', false, { t: 'reset_bot_token', bot_id: u.id }),
      }, 'Reset token'),
      h('button', {
        class: 'btn secondary sm', type: 'button',
        onclick: () => ask('Reset keys?', 'Use this if the bot lost its keys file. Its next login registers new keys, and people will see a “security key changed” notice for it.',
          'Reset keys', true, { t: 'reset_bot_keys', bot_id: u.id }),
      }, 'Reset keys'),
      h('button', {
        class: 'btn danger sm outline', type: 'button',
        onclick: () => ask('Delete ' + name + '?', 'The bot is removed from every server and its token stops working. Its old messages stay.',
          'Delete bot', true, { t: 'delete_bot', bot_id: u.id }),
      }, 'Delete')));
}

// a bot card without commands (their line and a long name wrap, and the
// list measures the card), with the 12 px to the next
const BOT_CARD_PX = 202;

// The own bots are as many as the server lists: their cards go through the
// settings page's windowed list (`mount`), and a card is built again only
// when its bot's record changed (each event brings a new one).
function botCards(bots, mount) {
  if (!mount) return bots.map(botCard);
  const list = mount({
    name: 'bots',
    key: (bot) => bot.user.id,
    draw: botCard,
    height: () => BOT_CARD_PX,
    patch: (el, bot) => el.bot === bot,
  });
  list.set(bots);
  return list.element;
}

// `mount`: the settings page's windowed lists (`pageLists(scroller).mount`)
export function pageDeveloper(mount) {
  const bots = S.bots ? [...S.bots.values()] : [];
  return [
    h('h2', null, 'Developer'),
    h('div', { class: 'info-card dev' },
      h('span', { class: 'ic-big' }, I('code', 26, 1.8)),
      h('div', null,
        h('h3', null, 'Bots'),
        h('p', null, 'A bot is an account run by a program. It keeps its own encryption keys, so the server still can’t read anything. Like any member, a bot can read every channel it’s added to.'),
        devLinks('Read the docs', 'Download the bot SDK'))),
    h('div', { class: 'dev-head' },
      h('h3', null, 'Your bots'),
      h('button', { class: 'btn primary sm', type: 'button', onclick: newBotModal }, I('plus', 16, 2.4), 'New bot')),
    h('div', { class: 'bot-list' }, bots.length
      ? botCards(bots, mount)
      : h('div', { class: 'dev-empty' }, I('bot', 32, 1.5),
        h('p', null, 'No bots yet. Create one, copy its token, and connect it with the Calvaren bot SDK.'))),
    unlistedLine('bots', 'bot', 'bots'),
  ];
}

// ---------------------------------------------------------------------------
// Server settings: Bots

// the own bots offered as chips on a server's Bots page
const QUICK_ADD_MAX = 12;

// `mount(opts)` mounts a windowed list in the settings page's scroller
// (`pageLists(scroller).mount`).
export function serverBotsPage(s, mount) {
  const bots = [];
  for (const id of s.members) {
    const u = user(id);
    if (u.bot) bots.push(u);
  }
  const L = S.limits;
  let cap = '';
  if (L) cap = (!L.tiers_enabled || (s.boosts || 0) > 0) ? L.boosted_bots : L.free_bots;

  const field = h('input', { class: 'input', placeholder: 'Bot username', maxlength: 32, spellcheck: 'false' });
  // The bot joins as a member; that join redraws this page (other
  // members' joins leave it as it is).
  const addBot = (name) => {
    S.pendingBotAdd = { serverId: s.id, username: name.toLowerCase() };
    rawSend({ t: 'add_bot', server_id: s.id, username: name }).then((sent) => {
      if (sent === false && S.pendingBotAdd && S.pendingBotAdd.serverId === s.id) S.pendingBotAdd = null;
    });
  };
  const add = () => {
    let name = field.value.trim();
    if (name.startsWith('@')) name = name.slice(1);
    if (!name) return;
    addBot(name);
    field.value = '';
  };
  field.addEventListener('keydown', (e) => { if (e.key === 'Enter') { e.preventDefault(); add(); } });

  // the own bots that could join, as shortcuts: the first few, with how
  // many more there are (any of them can be added by its name)
  const offer = [];
  let more = 0;
  if (S.bots) {
    for (const b of S.bots.values()) {
      if (!b.has_keys || s.members.has(b.user.id)) continue;
      if (offer.length < QUICK_ADD_MAX) offer.push(b); else more += 1;
    }
  }

  return [
    h('h2', null, 'Bots'),
    h('p', { class: 'set-desc' }, 'Bots can read and send messages in every channel here, like any member. '
      + bots.length + ' of ' + cap + ' bots.'),
    h('div', { class: 'add-row' }, field, h('button', { class: 'btn primary', type: 'button', onclick: add }, 'Add bot')),
    offer.length
      ? h('div', { class: 'quick-add' }, h('span', null, 'Your bots:'), offer.map((b) => h('button', {
        class: 'chip', type: 'button', onclick: () => addBot(b.user.username),
      }, I('plus', 12, 2.6), dname(b.user))), more ? h('span', { class: 'qa-more' }, 'and ' + more + ' more') : null)
      : null,
    h('div', { class: 'sm-list' }, bots.length
      ? botRows(s, bots, mount)
      : h('div', { class: 'boost-empty' }, 'No bots in this server.')),
  ];
}

// a bot's row: a 40 px avatar, 12 px above and below, a 1 px rule (a long
// command line wraps, and the list measures it)
const BOT_ROW_PX = 65;

function botRow(s, u) {
  const cmds = Array.isArray(u.commands) ? u.commands : [];
  const name = dname(u);
  return h('div', { class: 'sm-row', dataset: { uid: u.id } },
    avatar(u, { size: 40 }),
    h('div', { class: 'sm-names' },
      h('div', null, name, botTag()),
      h('small', null, cmds.length ? cmds.map((c) => '/' + c.name).join('  ') : '@' + u.username)),
    h('button', {
      class: 'btn danger sm outline', type: 'button',
      onclick: async () => {
        if (await confirmModal('Remove ' + name + '?', 'It stops receiving messages from this server. You can add it again later.', 'Remove', true)) {
          rawSend({ t: 'kick_member', server_id: s.id, user_id: u.id });
        }
      },
    }, 'Remove'));
}

// The bots of a server are as many as its members can be: their rows go
// through the page's windowed list (`mount`, of the settings page's
// scroller), drawn as they come into view.
function botRows(s, bots, mount) {
  const list = mount({ key: (u) => u.id, draw: (u) => botRow(s, u), height: () => BOT_ROW_PX });
  list.set(bots);
  return list.element;
}
