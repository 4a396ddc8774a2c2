// The emoji table and the emoji picker popout.

import { h, I } from './util.js';
import { openPopout } from './layer.js';

// Seven categories; each list is one text with the emoji separated by single
// spaces (an entry may be several code points: a variation selector, or
// emoji joined by a zero-width joiner).
const TABLE = [
  { name: 'Smileys', icon: '😀', list: '😀 😃 😄 😁 😆 😅 🤣 😂 🙂 🙃 😉 😊 😇 🥰 😍 🤩 😘 😗 😚 😋 😛 😜 🤪 😝 🤑 🤗 🤭 🤫 🤔 🤐 🤨 😐 😑 😶 😏 😒 🙄 😬 🤥 😌 😔 😪 🤤 😴 😷 🤒 🤕 🤢 🤮 🥵 🥶 🥴 😵 🤯 🤠 🥳 😎 🤓 🧐 😕 😟 🙁 😮 😯 😲 😳 🥺 😦 😧 😨 😰 😥 😢 😭 😱 😖 😣 😞 😓 😩 😫 🥱 😤 😡 😠 🤬 😈 👿 💀 💩 🤡 👻 👽 🤖 😺 😸 😹 😻 😼 😽 🙀 😿 😾' },
  { name: 'People', icon: '👋', list: '👋 🤚 ✋ 🖖 👌 🤌 🤏 ✌️ 🤞 🤟 🤘 🤙 👈 👉 👆 👇 ☝️ 👍 👎 ✊ 👊 🤛 🤜 👏 🙌 👐 🤲 🤝 🙏 💪 🧠 👀 👁️ 👅 👄 🫶 🙋 🤷 🤦 🙇 💃 🕺 🧑‍💻 🥷 🧙 🧛 🧟' },
  { name: 'Nature', icon: '🐶', list: '🐶 🐱 🐭 🐹 🐰 🦊 🐻 🐼 🐨 🐯 🦁 🐮 🐷 🐸 🐵 🐔 🐧 🐦 🐤 🦆 🦅 🦉 🦇 🐺 🐗 🐴 🦄 🐝 🐛 🦋 🐌 🐞 🐢 🐍 🦎 🐙 🦑 🦀 🐠 🐬 🐳 🦈 🐊 🦖 🦕 🌵 🌲 🌴 🌱 🌿 🍀 🍁 🍄 🌸 🌹 🌻 🌞 🌝 🌚 🌙 ⭐ 🌟 ✨ ⚡ 🔥 🌈 ☀️ ⛅ ☁️ 🌧️ ⛄ ❄️ 🌊' },
  { name: 'Food', icon: '🍕', list: '🍏 🍎 🍐 🍊 🍋 🍌 🍉 🍇 🍓 🍒 🍑 🥭 🍍 🥥 🥝 🍅 🥑 🥦 🌽 🥕 🥔 🥐 🍞 🧀 🥚 🍳 🥓 🍔 🍟 🍕 🌭 🥪 🌮 🌯 🍝 🍜 🍣 🍱 🍩 🍪 🎂 🍰 🧁 🍫 🍬 🍭 🍿 ☕ 🍵 🧃 🥤 🧋 🍺 🍻 🥂 🍷' },
  { name: 'Activities', icon: '🎮', list: '⚽ 🏀 🏈 ⚾ 🎾 🏐 🏉 🎱 🏓 🏸 🏒 ⛳ 🏹 🎣 🥊 🛹 ⛸️ 🎿 🏆 🥇 🥈 🥉 🏅 🎮 🕹️ 🎲 ♟️ 🎯 🎳 🎰 🧩 🎨 🎬 🎤 🎧 🎼 🎹 🥁 🎷 🎺 🎸 🎻' },
  { name: 'Objects', icon: '💡', list: '💻 🖥️ ⌨️ 🖱️ 💾 💿 📱 ☎️ 📷 📹 🎥 📺 📻 ⏰ ⌛ 💡 🔦 🕯️ 💸 💵 💰 💎 🔧 🔨 ⚙️ 🔩 🧲 💣 🔪 🛡️ 🔑 🗝️ 🔒 🔓 📦 📫 📝 📁 📌 📎 ✂️ 📚 📖 🔖 🎁 🎈 🎉 🎊 🚀 ✈️ 🚗 🏠 🏝️' },
  { name: 'Symbols', icon: '❤️', list: '❤️ 🧡 💛 💚 💙 💜 🖤 🤍 🤎 💔 ❣️ 💕 💞 💓 💗 💖 💘 💝 💯 💢 💥 💫 💦 💨 💬 💭 💤 ✅ ❌ ⭕ ❗ ❓ ⚠️ 🚫 ♻️ ✔️ ➕ ➖ ➗ ✖️ 🔴 🟠 🟡 🟢 🔵 🟣 ⚫ ⚪ 🆗 🆕 🆒 🆙 🔝 🎵 🎶' },
];

export const EMOJI = TABLE.map((c) => ({ name: c.name, icon: c.icon, list: c.list.split(' ') }));

const RECENT_KEY = 'tolvane.recentEmoji';
const RECENT_MAX = 24;
const RECENT_DEFAULT = ['👍', '😂', '❤\uFE0F', '🔥', '😭', '🎉', '👀', '💯'];

// The stored list, most recent first. Nothing stored, or a value that is not
// a list of texts (the page only ever writes one), gives the default list.
export function recentEmoji() {
  let v = null;
  try { v = JSON.parse(localStorage.getItem(RECENT_KEY)); } catch { v = null; }
  if (!Array.isArray(v)) return RECENT_DEFAULT.slice();
  return v.filter((e) => typeof e === 'string' && e).slice(0, RECENT_MAX);
}

function rememberEmoji(e) {
  const list = [e, ...recentEmoji().filter((x) => x !== e)].slice(0, RECENT_MAX);
  try { localStorage.setItem(RECENT_KEY, JSON.stringify(list)); } catch { /* storage full or refused: the pick still counts */ }
}

export function emojiPicker(anchor, onPick, opts = {}) {
  const cats = [{ name: 'Frequently used', icon: '🕘', list: recentEmoji() }, ...EMOJI];
  const big = h('span', { class: 'ep-big' }, '😀');
  const label = h('span', null, 'Pick an emoji');
  const grid = h('div', { class: 'ep-grid' });
  const rail = h('div', { class: 'ep-rail' });
  let close = null;

  for (const cat of cats) {
    const items = h('div', { class: 'ep-items' });
    for (const e of cat.list) {
      items.appendChild(h('button', {
        class: 'ep-e', type: 'button',
        onmouseenter: () => { big.textContent = e; label.textContent = cat.name + ' \u00b7 shift-click to pick several'; },
        onclick: (ev) => {
          rememberEmoji(e);
          if (onPick) onPick(e);
          if (!ev.shiftKey && close) close();
        },
      }, e));
    }
    const sec = h('div', { class: 'ep-sec' }, h('div', { class: 'ep-cat' }, cat.name), items);
    grid.appendChild(sec);
    rail.appendChild(h('button', {
      class: 'ep-tab', type: 'button', 'aria-label': cat.name, dataset: { tip: cat.name, tipSide: 'right' },
      onclick: () => { grid.scrollTop += sec.getBoundingClientRect().top - grid.getBoundingClientRect().top; },
    }, cat.icon));
  }

  const el = h('div', { class: 'emoji-picker' },
    h('div', { class: 'ep-head' }, h('span', null, I('smile', 16)), 'Emoji'),
    h('div', { class: 'ep-main' }, rail, grid),
    h('div', { class: 'ep-preview' }, big, label));

  close = openPopout(anchor, el, { side: 'top', align: 'end', className: 'ep-pop', ...opts });
  return close;
}
