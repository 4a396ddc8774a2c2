// What a peer (or a server) may send that the program holds within bounds
// before its page sees it, beyond the length of a message's parts: messages
// with every part at its bound, totals over what a message may hold, long
// lists of reactions, command arguments of empty strings, files' keys of
// the wrong length, a peer's own profile, and pictures whose size fools a
// reader of their headers, on each road a picture takes. The end-to-end
// test of peer bounds and the burst benchmark send each and hold what the
// page pays against BASELINE: 100 ordinary messages of 4,000 characters.
//
// Each shape: `what` it is; `road`, whether its messages arrive live in the
// channel the reader reads ("live") or as the page of history the reader
// asks for when it opens it ("history"); `count`, how many messages; `cut`,
// whether each of them says it was shortened; `body(n, ctx)`, the body of
// message n (an object to seal as JSON, or its text: see bodyText in
// pagecost.mjs), where ctx holds `peer` (the sender's id) and `files` (what
// `prepare` made); and `rows`/`shows`, an expression for the page that
// tells, for each row drawn, what the shape needs (oversize.mjs's drawn()),
// and whether a row shows what it should.
// And where the shape needs them:
// - `prepare({ upload })`: run before the messages are sealed; `upload(bytes,
//   { name, mime, width, height })` stores a file, encrypted, in the
//   channel through the server's file interface as the peer's client would,
//   and answers its reference for a message body;
// - `profile()`: the peer's own profile (update_profile), sent just before
//   its messages, while the reader watches;
// - `history(page)`: the history page the server answers the reader with,
//   made from the one it would have sent ({messages, users});
// - `memory`: the most its renderer may hold a minute after against the
//   baseline's, where that is less than the test's own ratio.
import crypto from 'node:crypto';
import { encodeGif, encodeJpeg, flatPng, jpegWithDecoy, pngChunk } from '../ui/png.mjs';
import { SHAPES, ARGS_CHARS, DESCRIPTION_CHARS, EMBEDS, PICTURE_LEFT_OUT, TEXT_CHARS, drawn, words } from './oversize.mjs';

export const COUNT = 100;
// what the program keeps of a message as a whole
export const EMBED_TEXT_TOTAL = 6000;
export const PICTURE_TOTAL = 1500000;
export const KEY_DAMAGED = 'Can’t be opened: the file’s key is damaged';
export const CONTENT_LEFT_OUT = 'Not shown: the file is larger than a message can carry';
// the page's own words for a picture it does not decode, before what it
// adds (the size it read)
const NO_PREVIEW = 'No preview';

export const BASELINE = {
  what: `a text of ${TEXT_CHARS.toLocaleString('en')} characters`,
  body: SHAPES.text.bound,
  rows: SHAPES.text.rows,
  shows: SHAPES.text.shows,
};

// ---------------------------------------------------------------------------
// Pictures

const dataUrl = (mime, bytes) => `data:${mime};base64,${bytes.toString('base64')}`;

// The PNG `png` grown to `bytes` bytes by a private block the decoder steps
// over (a chunk of random bytes before its end).
function grownPng(png, bytes) {
  const end = png.length - 12;
  const pad = bytes - png.length - 12;
  if (pad < 0) throw new Error(`the picture is already ${png.length} bytes`);
  return Buffer.concat([png.subarray(0, end), pngChunk('paDd', crypto.randomBytes(pad)), png.subarray(end)]);
}

// A picture of `width` × `height` whose data URL is `chars` characters (to
// within the three its base64 rounds to), or whose bare base64 is.
const pngUrlOf = (width, height, chars) => dataUrl('image/png', grownPng(flatPng(width, height), Math.floor((chars - 22) / 4) * 3));
const pngBase64Of = (width, height, chars) => grownPng(flatPng(width, height), (chars / 4) * 3).toString('base64');

// Pictures whose headers say one size and whose decoders make another: a
// GIF whose screen is 64 × 40 and whose first frame is 22,900 pixels a side
// (the decoder grows the screen to the frame: some 2 GiB of pixels), and a
// JPEG of 16,000 × 16,000 whose start is followed by a marker without a
// length (RST0) and a block of metadata holding a frame header of 64 × 40
// where a reader that takes the marker for one with a length lands (the
// decoder steps over both and reads the real frame). Each claims 64 × 40
// pixels wherever its sender gives a size.
export const FOOLING = {
  gif: { mime: 'image/gif', bytes: () => encodeGif({ screen: [64, 40], frame: [0, 0, 22900, 22900], pixels: false }) },
  jpeg: { mime: 'image/jpeg', bytes: () => jpegWithDecoy(encodeJpeg(16000, 16000, { scanBytes: 64 }), 0xd0) },
};
const FOOLING_SIZE = [64, 40];

// made once, on first use
const made = new Map();
const once = (key, make) => {
  if (!made.has(key)) made.set(key, make());
  return made.get(key);
};
const fooling = (kind) => once(`fooling ${kind}`, () => dataUrl(FOOLING[kind].mime, FOOLING[kind].bytes()));
// the largest pictures a message's embeds and files carry: a link
// preview's picture of 1,280 pixels a side and 262,144 characters, a
// thumbnail of 640 a side and 131,072 characters, a picture file carried
// in the message of 262,144 characters of base64 (as large as a picture
// file may be shown, 7,000 pixels a side)
const EMBED_PICTURE = [1280, 262144];
const THUMB = [640, 131072];
const DATA = [7000, 262144];
const embedPicture = () => once('embed picture', () => pngUrlOf(EMBED_PICTURE[0], EMBED_PICTURE[0], EMBED_PICTURE[1]));
const thumbPicture = () => once('thumbnail', () => pngUrlOf(THUMB[0], THUMB[0], THUMB[1]));
const dataPicture = () => once('data', () => pngBase64Of(DATA[0], DATA[0], DATA[1]));

// ---------------------------------------------------------------------------
// Parts of messages

const randomKey = () => crypto.randomBytes(32).toString('base64');
const randomNonce = () => crypto.randomBytes(16).toString('base64');

// A file that is never fetched: its id is none the server knows.
const fileRef = (n, i, fields) => ({
  id: 900000 + n * 10 + i, name: `picture ${n}.${i}.png`, mime: 'image/png', size: 4000000,
  key: randomKey(), nonce: randomNonce(), chunks: 1, ...fields,
});

// An embed with every text at its bound, and the picture given.
const fullEmbed = (n, i, image) => ({
  title: words(`card ${n}.${i}`, 256),
  description: words(`card ${n}.${i}`, DESCRIPTION_CHARS),
  url: `https://example.com/${'a'.repeat(4096 - 20)}`,
  color: '#5865f2',
  fields: Array.from({ length: 25 }, (_, k) => ({ name: words(`field ${k}`, 256), value: words(`value ${k}`, 1024), inline: k % 2 === 0 })),
  footer: words('footer', 2048),
  site: words('site', 256),
  ...(image ? { image } : {}),
});

// 400,000 characters of base64, as a key and a nonce of the wrong length
const LONG_KEY = 'S2V5'.repeat(100000);

// a reply to a message the reader does not hold, so that every message of
// the peer starts a group of its own and shows its author line
const aside = (n, { peer }) => ({ ...BASELINE.body(n), reply: { id: 1, author: peer } });

// ---------------------------------------------------------------------------
// What the rows show

const FILES_DRAWN = `(r) => ({ cards: [...r.querySelectorAll('.att-file .af-why')].map((w) => w.textContent),
  files: r.querySelectorAll('.att-file').length, boxes: r.querySelectorAll('.att-img-wrap').length })`;
const EMBEDS_DRAWN = `(r) => ({ embeds: r.querySelectorAll('.embed').length, pictures: r.querySelectorAll('.em-pic').length,
  why: [...r.querySelectorAll('.em-why')].map((w) => w.textContent),
  text: [...r.querySelectorAll('.em-title, .em-desc, .em-fname, .em-fval, .em-foot, .em-site')].reduce((n, e) => n + e.textContent.length, 0) })`;
// the author line (its height against its own line height), every picture
// of the author (a letter, or a picture), and the name drawn
const AUTHOR_DRAWN = `(r) => {
  const head = r.querySelector('.msg-head');
  return { head: head ? head.getBoundingClientRect().height : 0, line: head ? parseFloat(getComputedStyle(head).lineHeight) : 0,
    letters: [...r.querySelectorAll('.av')].map((a) => !!a.querySelector('.av-default') && !a.querySelector('img')),
    name: r.querySelector('.msg-name')?.textContent.length ?? 0 };
}`;
const REACTIONS_DRAWN = `(r) => ({ counts: [...r.querySelectorAll('.reaction:not(.add) .r-n')].map((c) => c.textContent) })`;

const noPreview = (why) => typeof why === 'string' && why.startsWith(NO_PREVIEW);
const authorShown = (row) => row.head > 0 && row.head <= 1.5 * row.line && row.letters.length > 0 && row.letters.every(Boolean) && row.name <= 64;

// ---------------------------------------------------------------------------
// The shapes

const embedsAtBounds = (image) => ({
  road: 'live',
  count: COUNT,
  cut: true,
  body: (n) => ({ text: words(`message ${n}`, TEXT_CHARS), embeds: Array.from({ length: EMBEDS }, (_, i) => fullEmbed(n, i, image && image())) }),
  rows: drawn(EMBEDS_DRAWN),
  // every embed drawn, its texts within the total; the pictures up to
  // theirs each drawn, those after it each saying why it is not
  shows: (row) => row.embeds === EMBEDS && row.text <= EMBED_TEXT_TOTAL
    && (image ? row.pictures > 0 && row.why.length > 0 && row.pictures + row.why.length === EMBEDS && row.why.every((w) => w === PICTURE_LEFT_OUT)
      : row.pictures === 0 && row.why.length === 0),
});

// ten embeds whose descriptions are each at their bound, together far over
// what a message's embed texts may be
const embedsOfBound = (road) => ({
  what: `${EMBEDS} embeds with a description of ${DESCRIPTION_CHARS.toLocaleString('en')} characters each`,
  road,
  count: COUNT,
  cut: true,
  body: (n) => ({ text: `message ${n}`, embeds: Array.from({ length: EMBEDS }, (_, i) => ({ title: `card ${i}`, description: words(`card ${n}.${i}`, DESCRIPTION_CHARS) })) }),
  rows: drawn(EMBEDS_DRAWN),
  shows: (row) => row.embeds > 0 && row.text > DESCRIPTION_CHARS && row.text <= EMBED_TEXT_TOTAL,
});

// A fooling picture of `kind` as a file's thumbnail, an embed's picture, a
// file the peer uploaded, or the peer's avatar.
const foolingThumb = (kind) => ({
  what: `a file whose thumbnail is a ${kind.toUpperCase()} that claims 64 × 40 pixels and decodes far larger`,
  road: 'live',
  count: COUNT,
  cut: false,
  body: (n) => ({ text: `message ${n}`, files: [fileRef(n, 0, { mime: FOOLING[kind].mime, thumb: fooling(kind), width: FOOLING_SIZE[0], height: FOOLING_SIZE[1] })] }),
  rows: drawn(FILES_DRAWN),
  shows: (row) => row.boxes === 0 && row.cards.length === 1 && noPreview(row.cards[0]),
});
const foolingEmbed = (kind) => ({
  what: `an embed whose picture is a ${kind.toUpperCase()} that claims 64 × 40 pixels and decodes far larger`,
  road: 'live',
  count: COUNT,
  cut: false,
  body: (n) => ({ text: `message ${n}`, embeds: [{ title: `picture ${n}`, image: fooling(kind) }] }),
  rows: drawn(EMBEDS_DRAWN),
  shows: (row) => row.embeds === 1 && row.pictures === 0 && row.why.length === 1 && noPreview(row.why[0]),
});
const UPLOADS = 10;
const foolingFiles = (kind) => ({
  what: `${UPLOADS} uploaded pictures, each a ${kind.toUpperCase()} that claims 64 × 40 pixels and decodes far larger`,
  road: 'live',
  count: COUNT,
  cut: false,
  prepare: async ({ upload }) => {
    const bytes = FOOLING[kind].bytes();
    const refs = [];
    for (let i = 0; i < UPLOADS; i++) {
      refs.push(await upload(bytes, { name: `picture ${i}.${kind}`, mime: FOOLING[kind].mime, width: FOOLING_SIZE[0], height: FOOLING_SIZE[1] }));
    }
    return refs;
  },
  body: (n, { files }) => ({ text: `message ${n}`, files }),
  rows: drawn(FILES_DRAWN),
  shows: (row) => row.boxes === 0 && row.cards.length === UPLOADS && row.cards.every(noPreview),
});
const foolingAvatar = (kind, avatar, extra = {}) => ({
  road: 'live',
  count: COUNT,
  cut: false,
  profile: () => ({ display_name: `Fooling ${kind}`, avatar: avatar(), about: '', custom_status: '', banner_color: null, banner: null, ...extra }),
  body: aside,
  rows: drawn(AUTHOR_DRAWN),
  shows: authorShown,
});

const LONG_PROFILE_TEXT = 100000;

export const PEER_SHAPES = {
  everything: {
    what: `${EMBEDS} embeds with every text at its bound, 25 fields each and a picture of ${EMBED_PICTURE[0]} pixels a side and `
      + `${EMBED_PICTURE[1].toLocaleString('en')} characters`,
    ...embedsAtBounds(embedPicture),
  },
  everything_bare: {
    what: `${EMBEDS} embeds with every text at its bound and 25 fields each, without pictures`,
    ...embedsAtBounds(null),
  },
  files: {
    what: `10 picture files with a thumbnail of ${THUMB[1].toLocaleString('en')} characters and their content carried in the message, `
      + `${DATA[1].toLocaleString('en')} characters`,
    road: 'live',
    count: COUNT,
    cut: true,
    // Their pictures' bytes (some 1 MiB a message, at the bound of what a
    // message carries) are held in the program's process; what passes
    // through the renderer on the way is given back. It held 1.5 to 1.6
    // times the baseline's a minute after when the engine's allocator kept
    // an arena for each of its threads, 1.0 to 1.1 times since, on a quiet
    // machine and a busy one.
    memory: 1.3,
    body: (n) => ({ text: `message ${n}`, files: Array.from({ length: 10 }, (_, i) => fileRef(n, i, {
      name: words(`picture ${n}.${i}`, 508) + '.png', thumb: thumbPicture(), data: dataPicture(), size: (DATA[1] / 4) * 3,
      width: DATA[0], height: DATA[0] })) }),
    rows: drawn(FILES_DRAWN),
    // those within the total are pictures; each after it is a card that
    // says what was left out
    shows: (row) => row.files + row.boxes === 10 && row.boxes > 0 && row.cards.length === row.files && row.files > 0
      && row.cards.every((w) => w === CONTENT_LEFT_OUT || w === PICTURE_LEFT_OUT),
  },
  embeds_live: embedsOfBound('live'),
  embeds_history: embedsOfBound('history'),
  commands: {
    what: 'a command whose arguments are 2,000,000 empty strings',
    road: 'live',
    count: 20,
    cut: true,
    // (written out: JSON.stringify takes seconds over two million strings)
    body: (n, { peer }) => `{"text":"/roll ${n}","command":{"bot":${peer},"name":"roll","args":{"list":[${'"",'.repeat(1999999)}""]}},"ts":${Date.now()}}`,
    rows: drawn(`(r) => ({ chars: r.querySelector('.cmd-args')?.textContent.length ?? 0 })`),
    // "list: " and no more strings than the budget's characters, each
    // written as "" with a comma between
    shows: (row) => row.chars > 0 && row.chars <= 'list: []'.length + 3 * ARGS_CHARS,
  },
  keys: {
    what: '10 files whose key and nonce are 400,000 characters each',
    road: 'live',
    count: 60,
    cut: true,
    body: (n) => ({ text: `message ${n}`, files: Array.from({ length: 10 }, (_, i) => fileRef(n, i, { key: LONG_KEY, nonce: LONG_KEY, width: 64, height: 40 })) }),
    rows: drawn(FILES_DRAWN),
    shows: (row) => row.boxes === 0 && row.cards.length === 10 && row.cards.every((w) => w === KEY_DAMAGED),
  },
  reactions: {
    what: '2,000 distinct reactions of 3 users each',
    road: 'history',
    count: COUNT,
    cut: false,
    body: (n) => BASELINE.body(n),
    history: ({ messages, users }) => ({
      users,
      messages: messages.map((m) => ({ ...m, reactions: Array.from({ length: 2000 }, (_, i) => ({
        emoji: String.fromCodePoint(0x1f300 + i), users: [m.sender_id, 7000001 + i, 8000001 + i] })) })),
    }),
    rows: drawn(REACTIONS_DRAWN),
    // the first 20, each with its 3 users
    shows: (row) => row.counts.length === 20 && row.counts.every((c) => c === '3'),
  },
  profile: {
    what: `a peer whose avatar is a GIF that claims 64 × 40 pixels and decodes far larger, and whose name, about and status are `
      + `${LONG_PROFILE_TEXT.toLocaleString('en')} characters each`,
    ...foolingAvatar('gif', () => fooling('gif'), {
      display_name: words('Verbose', LONG_PROFILE_TEXT), about: words('About', LONG_PROFILE_TEXT), custom_status: words('Status', LONG_PROFILE_TEXT),
    }),
  },
  avatar_jpeg: {
    what: 'a peer whose avatar is a JPEG that claims 64 × 40 pixels and decodes far larger',
    ...foolingAvatar('jpeg', () => fooling('jpeg')),
  },
  avatar_png: {
    what: 'a peer whose avatar is an honest PNG of 8,192 × 8,192 pixels',
    ...foolingAvatar('png', () => dataUrl('image/png', flatPng(8192, 8192))),
  },
  gif_thumb: foolingThumb('gif'),
  jpeg_thumb: foolingThumb('jpeg'),
  gif_embed: foolingEmbed('gif'),
  jpeg_embed: foolingEmbed('jpeg'),
  gif_file: foolingFiles('gif'),
  jpeg_file: foolingFiles('jpeg'),
};
