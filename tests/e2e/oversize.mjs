// Message bodies far beyond what any sender of ours makes, as a peer's own
// client can seal them, each beside a body of the same shape at the bounds
// the program shows a message within: the end-to-end test of long messages
// and the burst benchmark send both and compare what the page pays.
//
// Each shape: `over(n)` and `bound(n)`, the body of message n (an object
// to seal as JSON, with `ts`), and `rows`, an expression for the page that
// tells, for each row of the open channel drawn, whether it shows the part
// as the program should: cut or left out with its reason for `over`, whole
// for `bound`.
import crypto from 'node:crypto';
import { encodePng } from '../ui/png.mjs';

export const TEXT_CHARS = 4000;
export const DESCRIPTION_CHARS = 4096;
// all the embed texts of one message together
export const EMBED_TEXTS_CHARS = 6000;
// ten embeds titled "card 0" … "card 9" sharing the rest equally
export const SHARED_DESCRIPTION_CHARS = (EMBED_TEXTS_CHARS - 10 * 'card 0'.length) / 10;
export const EMBEDS = 10;
export const THUMB_CHARS = 131072;
export const ARGS_CHARS = 8192;
export const NOTE = 'Shortened: longer than a message can be';
export const PICTURE_LEFT_OUT = 'No preview: the picture is too large';

// Plain words, `length` characters, starting with `head`.
export const words = (head, length) => (head + ' ' + 'a long line of words that goes on and on '.repeat(Math.ceil(length / 41))).slice(0, length);

// A PNG of noise, which no compression makes smaller, as a data URL.
function noisePng(width, height) {
  const noise = crypto.randomBytes(width * height * 3);
  const at = (x, y) => (y * width + x) * 3;
  return 'data:image/png;base64,' + encodePng(width, height, (x, y) => [noise[at(x, y)], noise[at(x, y) + 1], noise[at(x, y) + 2]]).toString('base64');
}
// made once: every file of a shape carries the same picture
let thumbs = null;
function pictures() {
  if (!thumbs) {
    // 240 × 170 is a thumbnail's size but some 163,000 characters; 180 ×
    // 180 is just within the length a thumbnail may have (a history page of
    // 100 messages of two such pictures stays within what one message from
    // the server may be)
    thumbs = { over: noisePng(240, 170), bound: noisePng(180, 180) };
    if (thumbs.bound.length > THUMB_CHARS) throw new Error(`the thumbnail at the bound is ${thumbs.bound.length} characters`);
  }
  return thumbs;
}

const file = (n, i, thumb, [width, height]) => ({
  id: 900000 + n * 10 + i, name: `picture ${n}.${i}.png`, mime: 'image/png', size: 4000000,
  key: crypto.randomBytes(32).toString('base64'), nonce: crypto.randomBytes(16).toString('base64'), chunks: 62,
  thumb, width, height,
});

// What the page draws for the open channel: for each row drawn, its note
// and what the shape's check needs; for each message held, whether it was
// cut; how many it could not open; the longest text held, and the most that
// one message held of embed texts and of pictures and inline content, in
// characters.
export const drawn = (fn) => `Promise.all([import(new URL('js/state.js', document.baseURI).href),
  import(new URL('js/pictures.js', document.baseURI).href)]).then(([{ S }, { heldBlob }]) => {
  const list = S.msgs.get(S.route.channelId)?.list ?? [];
  const rows = [...document.querySelectorAll('.msg-list .msg')].filter((r) => r.querySelector('.msg-content, .embed, .att-file, .att-img-wrap, .cmd-chip'));
  const chars = (...texts) => texts.reduce((n, t) => n + (typeof t === 'string' ? t.length : 0), 0);
  // a picture the page holds counts as the base64 it came as
  const pictureChars = (...srcs) => srcs.reduce((n, s) => {
    const blob = heldBlob(s);
    return n + (blob ? Math.ceil(blob.size / 3) * 4 : chars(s));
  }, 0);
  const embedText = (e) => chars(e.title, e.description, e.footer, e.site)
    + (Array.isArray(e.fields) ? e.fields.reduce((n, f) => n + chars(f.name, f.value), 0) : 0);
  return {
    held: list.map((m) => !!m.cut),
    unopened: list.filter((m) => !m.ok).length,
    longest: Math.max(0, ...list.map((m) => (m.text || '').length)),
    embedText: Math.max(0, ...list.map((m) => (m.embeds || []).reduce((n, e) => n + embedText(e), 0))),
    pictures: Math.max(0, ...list.map((m) => (m.embeds || []).reduce((n, e) => n + pictureChars(e.image), 0)
      + (m.files || []).reduce((n, f) => n + pictureChars(f.thumb, f.held ?? f.data), 0))),
    rows: rows.map((r) => ({ note: r.querySelector('.msg-cut')?.textContent ?? null, ...(${fn})(r) })),
  };
})`;

export const SHAPES = {
  text: {
    what: 'a text of 400,000 characters',
    over: (n) => ({ text: words(`message ${n}`, 400000) }),
    bound: (n) => ({ text: words(`message ${n}`, TEXT_CHARS) }),
    rows: drawn(`(r) => ({ chars: r.querySelector('.msg-content')?.textContent.length ?? 0 })`),
    shows: (row) => row.chars === TEXT_CHARS,
  },
  embeds: {
    what: `${EMBEDS} embeds with a description of 40,000 characters each`,
    over: (n) => ({ text: `message ${n}`, embeds: Array.from({ length: EMBEDS }, (_, i) => ({ title: `card ${i}`, description: words(`card ${n}.${i}`, 40000) })) }),
    // every embed text of a message together is at its bound: ten titles
    // "card i" and ten descriptions sharing the rest
    bound: (n) => ({ text: `message ${n}`, embeds: Array.from({ length: EMBEDS }, (_, i) => ({ title: `card ${i}`, description: words(`card ${n}.${i}`, SHARED_DESCRIPTION_CHARS) })) }),
    rows: drawn(`(r) => ({ chars: [...r.querySelectorAll('.em-desc')].map((d) => d.textContent.length) })`),
    // cut: the first description at its own bound, the rest of the
    // message's embed texts after it; at the bound: every description whole
    shows: (row, over) => (over
      ? row.chars[0] === DESCRIPTION_CHARS && row.chars.reduce((a, c) => a + c, 0) <= EMBED_TEXTS_CHARS
      : row.chars.length === EMBEDS && row.chars.every((c) => c === SHARED_DESCRIPTION_CHARS)),
  },
  thumbs: {
    what: 'two pictures with a thumbnail of some 163,000 characters each',
    over: (n) => ({ text: `message ${n}`, files: [0, 1].map((i) => file(n, i, pictures().over, [240, 170])) }),
    bound: (n) => ({ text: `message ${n}`, files: [0, 1].map((i) => file(n, i, pictures().bound, [180, 180])) }),
    rows: drawn(`(r) => ({ cards: [...r.querySelectorAll('.att-file .af-why')].map((w) => w.textContent), boxes: r.querySelectorAll('.att-img-wrap').length })`),
    // left out, each picture's card says why; at the bound, each is a picture
    shows: (row, over) => (over ? row.cards.length === 2 && row.cards.every((w) => w === PICTURE_LEFT_OUT) : row.boxes === 2),
  },
  command: {
    what: 'a command with 400,000 characters of arguments',
    // (the object counts one among the arguments' characters, and the name
    // "text" four)
    over: (n, bot) => ({ text: `/roll message ${n}`, command: { bot, name: 'roll', args: { text: words(`message ${n}`, 400000) } } }),
    bound: (n, bot) => ({ text: `/roll message ${n}`, command: { bot, name: 'roll', args: { text: words(`message ${n}`, ARGS_CHARS - 5) } } }),
    rows: drawn(`(r) => ({ chars: r.querySelector('.cmd-args')?.textContent.length ?? 0 })`),
    // "text: " and the argument
    shows: (row) => row.chars === 'text: '.length + ARGS_CHARS - 5,
  },
};
