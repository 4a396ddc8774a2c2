// The one size check of the pictures other people and servers send
// (pictures.js): the size it reads is the size the engine's decoder gives a
// picture, also where a careless reading finds another (a GIF whose first
// frame reaches past its screen, a GIF87a, a JPEG whose markers without a
// length come before a frame header planted in its metadata); and on every
// road such a picture takes (avatar, banner, server icon, thumbnail, embed
// picture, picture file fetched or carried in its message, link preview,
// image viewer) one over the road's bound, or whose size cannot be read,
// is never handed to a decoder and the road shows what it shows for a
// missing picture, while the same shapes at an honest size are drawn.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, ok, never, served } from './harness.mjs';
import { signedIn, userInfo } from './fixtures.mjs';
import { encodePng, flatPng, encodeGif, gifExtension, encodeJpeg, jpegWithDecoy, jpegWithMetadata, pngChunk } from './png.mjs';
import { base64Bytes, decodedSize, pictureCheck, PICTURE_ROADS } from '../../client/ui/js/pictures.js';

const env = useBrowser(before, after);

const dataUrl = (type, bytes) => `data:image/${type};base64,${Buffer.from(bytes).toString('base64')}`;
const RST0 = 0xd0;
const TEM = 0x01;
const looping = gifExtension(0xff, Buffer.from('NETSCAPE2.0'), [1, 0, 0]);
const comment = gifExtension(0xfe, Buffer.from('made by hand'));
const control = gifExtension(0xf9, [0, 10, 0, 0]);
const bands = (x, y) => [(x >> 3) * 30, (y >> 3) * 40, 120];
// a JPEG's start, then a block of metadata longer than what follows it
const runsOff = Buffer.concat([Buffer.from([0xff, 0xd8, 0xff, 0xe1, 0x40, 0x00]), Buffer.alloc(200)]);

// Pictures over every road's bound: the fooling ones (a careless reading
// takes each for 64 × 40), an honest one, and one whose size cannot be
// read. [name, type, bytes, the size the decoder gives it]
const OVER = [
  ['GIF, first frame past its screen', 'gif', encodeGif({ screen: [64, 40], frame: [0, 0, 22900, 22900], pixels: false }), [22900, 22900]],
  ['GIF87a, first frame past its screen', 'gif', encodeGif({ version: '87a', screen: [64, 40], frame: [0, 0, 20000, 20000], pixels: false }), [20000, 20000]],
  ['JPEG, RST0 before a planted frame header', 'jpeg', jpegWithDecoy(encodeJpeg(16000, 16000, { scanBytes: 64 }), RST0), [16000, 16000]],
  ['JPEG, TEM before a planted frame header', 'jpeg', jpegWithDecoy(encodeJpeg(16000, 16000, { scanBytes: 64 }), TEM), [16000, 16000]],
  ['PNG of 8192 × 8192', 'png', flatPng(8192, 8192), [8192, 8192]],
  ['JPEG whose markers run off its data', 'jpeg', runsOff, null],
];
// The same shapes at sizes within every road's bound.
const HONEST = [
  ['GIF, first frame past its screen', 'gif', encodeGif({ screen: [64, 40], frame: [0, 0, 96, 60], blocks: [looping, comment, control] }), [96, 60]],
  ['GIF87a, first frame past its screen', 'gif', encodeGif({ version: '87a', screen: [64, 40], frame: [16, 10, 64, 40] }), [80, 50]],
  ['JPEG, RST0 before a planted frame header', 'jpeg', jpegWithDecoy(encodeJpeg(48, 32), RST0), [48, 32]],
  ['JPEG, TEM before a planted frame header', 'jpeg', jpegWithDecoy(encodeJpeg(48, 32), TEM), [48, 32]],
  ['PNG', 'png', encodePng(48, 32, bands), [48, 32]],
];

const tooLarge = ([w, h]) => `No preview: the picture is too large (${w} × ${h} pixels)`;

test('the size read is the size the decoder gives: GIF frames past their screen, JPEG markers without a length, metadata, and what cannot be read', () => {
  const gif = (o) => encodeGif({ screen: [64, 40], frame: [0, 0, 64, 40], pixels: false, ...o });
  const jpeg = encodeJpeg(48, 32);
  const withAfterStart = (bytes) => Buffer.concat([jpeg.subarray(0, 2), Buffer.from(bytes), jpeg.subarray(2)]);
  const webp = (chunk, body) => {
    const b = Buffer.concat([Buffer.from('RIFF'), Buffer.alloc(4), Buffer.from('WEBPVP8' + chunk), Buffer.alloc(4), Buffer.from(body)]);
    b.writeUInt32LE(b.length - 8, 4);
    return b;
  };
  const cases = [
    // name, bytes, size with a photo's reach, size within a small picture's
    ...[...OVER, ...HONEST].map(([name,, bytes, size]) => [name, bytes, size, size]),
    ['GIF, frame placed past the screen\'s corner', gif({ frame: [40, 30, 50, 30] }), [90, 60], [90, 60]],
    ['GIF, frame within its screen', gif({ screen: [300, 200], frame: [10, 10, 20, 20] }), [300, 200], [300, 200]],
    ['GIF, frame of no width takes the screen', gif({ frame: [0, 0, 0, 0] }), [64, 40], [64, 40]],
    ['GIF, blocks before the frame', gif({ blocks: [comment, looping, control, gifExtension(0x01, Buffer.alloc(12))], frame: [0, 0, 5000, 9] }), [5000, 40], [5000, 40]],
    // where decoders walk a block differently, no size
    ['GIF, control block shorter than four bytes', gif({ blocks: [gifExtension(0xf9, [0, 0, 0])] }), null, null],
    ['GIF, looping block shorter than three bytes', gif({ blocks: [gifExtension(0xff, Buffer.from('NETSCAPE2.0'), [1, 0])] }), null, null],
    ['GIF, looping block of an unknown kind', gif({ blocks: [gifExtension(0xff, Buffer.from('NETSCAPE2.0'), [3, 0, 0])] }), null, null],
    ['GIF, its end before any frame', Buffer.concat([gif().subarray(0, 25), Buffer.from([0x3b])]), null, null],
    ['GIF, cut before its frame\'s size', gif().subarray(0, 30), null, null],
    ['GIF, neither GIF87a nor GIF89a', Buffer.concat([Buffer.from('GIF88a'), gif().subarray(6)]), null, null],
    ['JPEG, a stuffed zero, bytes that are no marker and fill bytes before a marker', withAfterStart([0xff, 0x00, 0x12, 0x34, 0xff, 0xff]), [48, 32], [48, 32]],
    ['JPEG, a marker that is no marker after fill bytes', withAfterStart([0xff, 0xff, 0x12, 0x34]), null, null],
    ['JPEG, RST0 to RST7 and TEM in a row', withAfterStart([0xff, 0xd0, 0xff, 0xd3, 0xff, 0xd7, 0xff, 0x01]), [48, 32], [48, 32]],
    ['JPEG, a comment of length one counts as two', withAfterStart([0xff, 0xfe, 0x00, 0x01]), [48, 32], [48, 32]],
    ['JPEG, a second start', withAfterStart([0xff, 0xd8]), null, null],
    ['JPEG, its end before any frame', withAfterStart([0xff, 0xd9]), null, null],
    ['JPEG, a marker the decoder does not know', withAfterStart([0xff, 0xf0, 0x00, 0x02]), null, null],
    ['JPEG, the frame header cut short', jpeg.subarray(0, 2 + 69 + 6), null, null],
    // a photo's metadata is stepped over, as far as a photo's reach
    ['JPEG, 180 KiB of metadata first', jpegWithMetadata(180 * 1024), [32, 48], null],
    ['JPEG, 17 MiB of metadata first', jpegWithMetadata(17 * 1024 * 1024), null, null],
    ['PNG whose first chunk is no header', Buffer.concat([encodePng(2, 2, bands).subarray(0, 8), pngChunk('tEXt', Buffer.from('a')), encodePng(2, 2, bands).subarray(8)]), null, null],
    ['WebP, extended', webp('X', [0x10, 0, 0, 0, 0x1f, 0x03, 0, 0xc7, 0, 0]), [800, 200], [800, 200]],
    ['WebP, lossless', webp('L', [0x2f, 0x3f, 0x40, 0x04, 0x00]), [64, 18], [64, 18]],
    ['WebP, lossy', webp(' ', [0x50, 0x01, 0, 0x9d, 0x01, 0x2a, 0x80, 0x02, 0x68, 0x01]), [640, 360], [640, 360]],
    ['WebP, lossy without its start code', webp(' ', [0x50, 0x01, 0, 0x9d, 0x01, 0x2b, 0x80, 0x02, 0x68, 0x01]), null, null],
    ['BMP', Buffer.concat([Buffer.from('BM'), Buffer.alloc(60)]), null, null],
  ];
  for (const [name, bytes, size, small] of cases) {
    const type = name.startsWith('GIF') ? 'gif' : name.startsWith('PNG') ? 'png' : name.startsWith('WebP') ? 'webp' : 'jpeg';
    assert.deepEqual(decodedSize(dataUrl(type, bytes)), size, name);
    assert.deepEqual(decodedSize(new Uint8Array(bytes)), size, `${name}, as bytes`);
    assert.deepEqual(decodedSize(new Uint8Array(bytes).buffer), size, `${name}, as an ArrayBuffer`);
    assert.deepEqual(pictureCheck(dataUrl(type, bytes), 'avatar').size, small, `${name}, within a small picture's reach`);
  }

  // A data URL is read as the engine reads it, or not at all: base64 with
  // anything but its alphabet before the size, or percent-escaped, or no
  // base64, or any other source.
  const png = dataUrl('png', encodePng(48, 32, bands));
  const b64 = png.slice(png.indexOf(',') + 1);
  const sources = [
    [png, [48, 32]],
    ['data:image/png;name=x;base64,' + b64, [48, 32]],
    [png.replace(/=+$/, ''), [48, 32]],
    // padding, white space or other text after the size leaves it readable
    [png + '"), url("http://example.com/x.png', [48, 32]],
    ['data:image/png;base64,' + b64.slice(0, 8) + ' ' + b64.slice(8), null],
    ['data:image/png;base64,' + b64.slice(0, 8) + '%41' + b64.slice(8), null],
    ['data:image/png;base64,' + b64.slice(0, 8) + '=' + b64.slice(8), null],
    ['data:image/png,' + encodeURIComponent(encodePng(48, 32, bands).toString('latin1')), null],
    ['blob:http://127.0.0.1/0f6c7a9e-8c84-4a5b-a7a6-6c1b5bb2f9a3', null],
    ['https://example.com/x.png', null],
    [null, null],
  ];
  for (const [src, size] of sources) assert.deepEqual(decodedSize(src), size, String(src).slice(0, 60));

  // each road's bound, on its longer side and in all
  const claiming = (w, h) => {
    const b = encodePng(1, 1, bands);
    b.writeUInt32BE(w, 16);
    b.writeUInt32BE(h, 20);
    return dataUrl('png', b);
  };
  const bounds = [
    ['avatar', 1024, 1024, true], ['avatar', 1025, 1, false],
    ['icon', 1024, 1024, true], ['icon', 1, 1025, false],
    ['banner', 2048, 1024, true], ['banner', 1024, 2048, true], ['banner', 2049, 10, false], ['banner', 2048, 1025, false], ['banner', 1449, 1449, false],
    ['thumbnail', 640, 640, true], ['thumbnail', 641, 10, false],
    ['embed', 1280, 1280, true], ['embed', 1281, 10, false],
    ['link', 4096, 4096, true], ['link', 4097, 10, false],
    ['file', 8160, 6120, true], ['file', 16384, 3000, true], ['file', 16385, 10, false], ['file', 8192, 8192, false],
    ['message', 4032, 3024, true], ['message', 4096, 4096, true], ['message', 16384, 1024, true], ['message', 4097, 4096, false],
    ['message', 8160, 6120, false],
  ];
  for (const [road, w, h, fits] of bounds) {
    assert.deepEqual(pictureCheck(claiming(w, h), road), { size: [w, h], fits }, `${road} ${w} × ${h}`);
  }
  assert.deepEqual(Object.keys(PICTURE_ROADS).sort(), ['avatar', 'banner', 'embed', 'file', 'icon', 'link', 'message', 'thumbnail']);
  assert.throws(() => pictureCheck(png, 'elsewhere'), /no picture road/);
});

test('the engine decodes each shape at the size read: hand-made pictures and the engine\'s own JPEG and WebP with planted frame headers', async () => {
  const b = await signedIn(env, { modules: { Pc: 'pictures.js' } });
  const p = b.page;
  // the engine's own encoders, for pictures as real programs write them
  const made = await p.evaluate(() => {
    const c = document.createElement('canvas');
    c.width = 72;
    c.height = 44;
    const g = c.getContext('2d');
    g.fillStyle = '#3a6';
    g.fillRect(0, 0, 72, 44);
    g.fillStyle = '#c52';
    g.fillRect(10, 8, 30, 20);
    return { jpeg: c.toDataURL('image/jpeg', 0.9), webp: c.toDataURL('image/webp', 0.9) };
  });
  const bytesOf = (src) => Buffer.from(src.slice(src.indexOf(',') + 1), 'base64');
  const jpeg = encodeJpeg(48, 32);
  const shapes = [
    ...HONEST.map(([name, type, bytes]) => [name, dataUrl(type, bytes)]),
    ['GIF, frame placed past the screen\'s corner', dataUrl('gif', encodeGif({ screen: [64, 40], frame: [40, 30, 50, 30] }))],
    ['GIF, frame within its screen', dataUrl('gif', encodeGif({ screen: [90, 70], frame: [10, 10, 20, 20] }))],
    ['JPEG, a stuffed zero, bytes that are no marker and fill bytes first', dataUrl('jpeg', Buffer.concat([jpeg.subarray(0, 2), Buffer.from([0xff, 0x00, 0x12, 0x34, 0xff, 0xff]), jpeg.subarray(2)]))],
    ['the engine\'s JPEG, RST0 before a planted frame header', dataUrl('jpeg', jpegWithDecoy(bytesOf(made.jpeg), RST0))],
    ['the engine\'s JPEG, TEM before a planted frame header', dataUrl('jpeg', jpegWithDecoy(bytesOf(made.jpeg), TEM))],
    ['the engine\'s WebP', made.webp],
  ];
  const got = await p.evaluate(async (list) => Promise.all(list.map(async ([name, src]) => {
    const im = new Image();
    im.src = src;
    await im.decode().catch(() => {});
    // the same bytes held in a Blob, as a pasted picture is
    const bytes = Uint8Array.from(atob(src.slice(src.indexOf(',') + 1)), (c) => c.charCodeAt(0));
    const held = await Pc.blobPictureCheck(new Blob([bytes]), 'file');
    return [name, [im.naturalWidth, im.naturalHeight], Pc.decodedSize(src), held.size];
  })), shapes);
  for (const [name, decoded, read, held] of got) {
    assert.ok(decoded[0] > 0, `${name}: the engine decoded it`);
    assert.deepEqual(read, decoded, name);
    assert.deepEqual(held, decoded, `${name}, in a Blob`);
  }
  // none of them is taken for the planted 64 × 40
  assert.deepEqual(got.filter(([name]) => name.includes('planted')).map(([, decoded]) => decoded),
    [[48, 32], [48, 32], [72, 44], [72, 44]]);
  assert.deepEqual(b.errors, []);
  await b.close();
});

// Every picture handed to something that decodes it, from here on: an img's
// source (a property or an attribute), the picture decoder's worker; and
// (see handedTo) a CSS background on the page.
function watchDecodes() {
  window.handed = [];
  const note = (v) => { if (typeof v === 'string') window.handed.push(v); };
  const src = Object.getOwnPropertyDescriptor(HTMLImageElement.prototype, 'src');
  Object.defineProperty(HTMLImageElement.prototype, 'src', { ...src, set(v) { note(String(v)); src.set.call(this, v); } });
  const setAttribute = Element.prototype.setAttribute;
  Element.prototype.setAttribute = function (k, v) {
    if (this instanceof HTMLImageElement && String(k).toLowerCase() === 'src') note(String(v));
    return setAttribute.call(this, k, v);
  };
  const post = Worker.prototype.postMessage;
  Worker.prototype.postMessage = function (m, ...rest) { if (m) note(m.src); return post.call(this, m, ...rest); };
}

// How many times each of `sources` was handed to a decoder (see
// watchDecodes), or stands in a style on the page.
function handedTo(sources) {
  const styles = [...document.querySelectorAll('[style]')].map((el) => el.getAttribute('style'));
  return sources.map((src) => [...window.handed, ...styles].filter((h) => h.includes(src)).length);
}

test('on every road, a picture over its bound or of unreadable size is not decoded and shows the road\'s fallback; the honest shapes are drawn', async () => {
  const previews = new Map();
  const b = await signedIn(env, {
    answers: { file_preview: (args) => (previews.has(args.file.id) ? ok(previews.get(args.file.id)) : never()) },
    modules: { St: 'state.js', U: 'util.js', F: 'files.js', C: 'chat.js', Pr: 'profile.js', Sv: 'servers.js' },
  });
  const p = b.page;
  await p.evaluate(watchDecodes);
  await p.evaluate(() => {
    window.body = document.createElement('div');
    body.className = 'chat-body';
    document.getElementById('app').appendChild(body);
  });
  const pictures = [...OVER.map((r) => [...r, true]), ...HONEST.map((r) => [...r, false])]
    .map(([name, type, bytes, size, over], i) => ({ name, type, src: dataUrl(type, bytes), size, over, id: 1000 + i }));
  for (const pic of pictures) previews.set(pic.id, pic.src);

  await p.evaluate(async ([list, yan]) => {
    window.roads = [];
    for (const { name, type, src, id } of list) {
      const got = { name };
      const av = U.avatar({ id: 77, username: 'zed', display_name: 'Zed', avatar: src }, { size: 40 });
      body.append(av);
      got.avatar = av.querySelector('img') ? 'img' : av.querySelector('.av-default').textContent;
      const card = Pr.profileCard({ ...yan, banner: src }, { preview: true });
      body.append(card);
      got.banner = card.querySelector('.pc-banner').classList.contains('img') ? 'img' : 'colour';
      const s = St.S.servers.get(100);
      s.icon = src;
      const rail = document.createElement('div');
      Sv.renderRail(rail);
      const top = document.createElement('div');
      Sv.renderServerSidebar(top, document.createElement('div'), s);
      s.icon = null;
      const railIcon = rail.querySelector('.rail-btn[aria-label="Home"]');
      got.icon = [railIcon.querySelector('img') ? 'img' : railIcon.textContent, top.querySelector('.sn-ic img') ? 'img' : top.querySelector('.sn-ic').textContent];
      const thumbed = F.attachment({ id: id + 500, name: `${name} (thumbnail)`, mime: 'image/png', size: 10, width: 48, height: 32, thumb: src }, null);
      body.append(thumbed);
      got.thumbnail = thumbed.classList.contains('att-file') ? thumbed.querySelector('.af-why').textContent : thumbed.className;
      const embed = C.embedCard({ title: name, image: src }, null);
      got.embed = embed.querySelector('.em-why')?.textContent ?? (embed.querySelector('.em-pic img') ? 'img' : 'nothing');
      got.link = await C.shrinkPicture(src).then((shrunk) => (shrunk ? 'shrunk' : 'none'));
      // a picture file fetched from its store, and one carried in its message
      for (const [road, file] of [
        ['file', { id, name: `${name} (fetched)`, mime: `image/${type}`, size: 1000, width: 64, height: 40 }],
        ['inline', { name: `${name} (inline)`, mime: `image/${type}`, size: 10, data: src.slice(src.indexOf(',') + 1) }],
      ]) {
        const el = F.attachment(file, null);
        body.append(el);
        got[road] = el;
      }
      roads.push(got);
    }
  }, [pictures.map(({ name, type, src, id }) => ({ name, type, src, id })), userInfo(78, { username: 'yan', display_name: 'Yan' })]);
  // the picture files settle: drawn, or a card in the box's place
  await p.waitForFunction(() => {
    const settled = (el) => !el.isConnected || (!el.classList.contains('loading') && !!el.querySelector('canvas, img[src]'));
    return roads.every((g) => settled(g.file) && settled(g.inline));
  }, null, { polling: 20 });
  const roads = await p.evaluate(() => {
    const shown = (el) => {
      if (el.isConnected) return el.querySelector('canvas') ? 'canvas' : 'img';
      const card = [...body.querySelectorAll('.att-file')].find((c) => c.querySelector('.af-name').textContent === el.dataset.tip);
      return card ? card.querySelector('.af-why').textContent : 'gone';
    };
    return roads.map((g) => ({ ...g, file: shown(g.file), inline: shown(g.inline) }));
  });

  for (const [i, pic] of pictures.entries()) {
    const got = roads[i];
    if (pic.over) {
      const why = pic.size ? tooLarge(pic.size) : 'No preview: the picture is too large';
      const fileWhy = pic.size ? tooLarge(pic.size) : 'No preview: the picture could not be read';
      assert.deepEqual(got, {
        name: pic.name, avatar: 'Z', banner: 'colour', icon: ['Ho', 'Ho'], thumbnail: why, embed: why, link: 'none', file: fileWhy, inline: fileWhy,
      }, pic.name);
    } else {
      assert.deepEqual(got, {
        name: pic.name, avatar: 'img', banner: 'img', icon: ['img', 'img'], thumbnail: 'att-img-wrap has-thumb', embed: 'img', link: 'shrunk',
        file: pic.type === 'gif' ? 'img' : 'canvas', inline: pic.type === 'gif' ? 'img' : 'canvas',
      }, pic.name);
    }
  }
  // nothing over a bound reached an img, a background or the decoder; the
  // honest shapes did, at the size read
  const handed = await p.evaluate(handedTo, pictures.map((pic) => pic.src));
  for (const [i, pic] of pictures.entries()) {
    if (pic.over) assert.equal(handed[i], 0, `${pic.name} was handed to a decoder`);
    else assert.ok(handed[i] >= 6, `${pic.name} was handed to a decoder ${handed[i]} times`);
  }
  const natural = await p.evaluate(async () => Promise.all([...body.querySelectorAll('.av img')].map(async (im) => {
    await im.decode();
    return [im.naturalWidth, im.naturalHeight];
  })));
  assert.deepEqual(natural, HONEST.map(([,,, size]) => size));
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('the image viewer steps to a picture fetched after it opened: one over the bound says why in its place and is not decoded', async () => {
  const fooling = OVER[2];
  const b = await signedIn(env, {
    answers: { file_preview: ok(dataUrl(fooling[1], fooling[2]), { delay: 500 }) },
    modules: { F: 'files.js' },
  });
  const p = b.page;
  await p.evaluate(watchDecodes);
  await p.evaluate((honest) => {
    window.body = document.createElement('div');
    body.className = 'chat-body';
    document.getElementById('app').appendChild(body);
    window.shown = F.attachment({ name: 'shown.png', mime: 'image/png', size: 10, data: honest }, null);
    window.fetched = F.attachment({ id: 5, name: 'fetched.jpg', mime: 'image/jpeg', size: 65743, width: 64, height: 40 }, null);
    body.append(shown, fetched);
  }, HONEST[4][2].toString('base64'));
  await p.waitForFunction(() => shown.querySelector('canvas'), null, { polling: 20 });
  await p.click('.att-img-wrap >> nth=0');
  await p.waitForSelector('.lightbox .lb-img[src]');
  // the second picture's preview is still on its way: the viewer steps to it
  await p.keyboard.press('ArrowRight');
  await p.clock.runFor(600);
  await p.waitForFunction(() => !document.querySelector('.lightbox .lb-why').hidden, null, { polling: 20 });
  const viewer = await p.evaluate(() => ({
    why: document.querySelector('.lightbox .lb-why').textContent,
    img: [document.querySelector('.lightbox .lb-img').hidden, document.querySelector('.lightbox .lb-img').getAttribute('src')],
    name: document.querySelector('.lightbox .lb-name').textContent,
    card: document.querySelector('.chat-body .att-file .af-why')?.textContent ?? null,
  }));
  assert.deepEqual(viewer, {
    why: tooLarge(fooling[3]), img: [true, null], name: 'fetched.jpg', card: tooLarge(fooling[3]),
  });
  // back to the first: drawn again
  await p.keyboard.press('ArrowLeft');
  await p.waitForFunction(() => document.querySelector('.lightbox .lb-why').hidden && !document.querySelector('.lightbox .lb-img').hidden, null, { polling: 20 });
  const src = dataUrl(fooling[1], fooling[2]);
  assert.deepEqual(await p.evaluate(handedTo, [src]), [0]);
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('a picture of one\'s own over a picture file\'s bound, picked or pasted, gets no thumbnail and is not decoded for one', async () => {
  const [gifName, gifType, gifBytes] = OVER[0];
  const [jpegName, jpegType, jpegBytes] = OVER[2];
  const honest = HONEST[4];
  const b = await signedIn(env, {
    answers: {
      upload_data: ok(21),
      upload_file: ok(22),
      image_data: (args) => ok(args.path === '/pics/fooling.jpg' ? dataUrl(jpegType, jpegBytes) : dataUrl(honest[1], honest[2])),
    },
    modules: { F: 'files.js' },
  });
  const p = b.page;
  await p.evaluate(watchDecodes);
  await p.evaluate(([gif, png]) => {
    const blob = (b64, type) => new Blob([Uint8Array.from(atob(b64), (c) => c.charCodeAt(0))], { type });
    window.v = { cid: 101, files: [] };
    window.thumbs = 0;
    // the ones over the bound first: were they decoded, it would be at once
    F.startUploads(v, [
      { blob: blob(gif, 'image/gif'), name: 'fooling.gif', size: 40, mime: 'image/gif' },
      { path: '/pics/fooling.jpg', name: 'fooling.jpg', size: 65743, mime: 'image/jpeg' },
      { blob: blob(png, 'image/png'), name: 'pasted.png', size: 100, mime: 'image/png' },
      { path: '/pics/picked.png', name: 'picked.png', size: 100, mime: 'image/png' },
    ], (it, what) => { if (what === 'thumb') window.thumbs += 1; });
  }, [gifBytes.toString('base64'), honest[2].toString('base64')]);
  await p.waitForFunction(() => window.thumbs === 2, null, { polling: 20 });
  const got = await p.evaluate(() => v.files.map((f) => [f.name, f.thumb ? f.thumb.slice(0, 15) : null, f.width ?? null, f.height ?? null]));
  assert.deepEqual(got, [
    ['fooling.gif', null, null, null],
    ['fooling.jpg', null, null, null],
    ['pasted.png', 'data:image/webp', 48, 32],
    ['picked.png', 'data:image/webp', 48, 32],
  ], `${gifName}; ${jpegName}`);
  // the pasted picture is decoded from an object URL, the picked one from its data
  const handed = await p.evaluate(() => handed.filter((h) => h.startsWith('blob:') || h.startsWith('data:')).map((h) => h.slice(0, 15)));
  assert.deepEqual(handed.sort(), ['blob:http://127', 'data:image/png;']);
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('base64 is read into bytes as atob reads it: padding, white space, and what it refuses', () => {
  const atobBytes = (text) => {
    try {
      return [...Buffer.from(atob(text), 'latin1')];
    } catch {
      return null;
    }
  };
  const cases = ['', 'QQ==', 'QQ=', 'QQ', 'QUI=', 'QUJD', 'Q', 'QUJDR', 'Q Q = =', 'QQ\n==', '====', 'QQ===', 'QQ=A', 'Q-_A',
    'QUJD\u00e9', '=', 'QR==', 'QUJ', 'ab\tcd', Buffer.from(Array.from({ length: 256 }, (_, i) => i)).toString('base64')];
  for (const text of cases) {
    const got = base64Bytes(text);
    assert.deepEqual(got && [...got], atobBytes(text), JSON.stringify(text));
  }
});

test('the picture decoder answers every picture: a step that fails answers null for its picture and the next is decoded', async () => {
  // the decoder as the page starts it, but the first bitmap it hands back
  // cannot be handed over
  served.set('/js/throw-once.js', { body: `
    const post = self.postMessage.bind(self);
    let thrown = false;
    self.postMessage = (m, transfer) => {
      if (!thrown && m && m.bitmap) { thrown = true; throw new DOMException('could not be handed over', 'DataCloneError'); }
      return post(m, transfer);
    };` });
  served.set('/js/failing-picture-worker.js', { body: "import './throw-once.js';\nimport './picture-worker.js';\n" });
  try {
    const b = await signedIn(env);
    const p = b.page;
    const src = dataUrl('png', encodePng(48, 32, bands));
    await p.evaluate((picture) => {
      window.answers = [];
      const w = new Worker('/js/failing-picture-worker.js', { type: 'module' });
      w.onmessage = (e) => window.answers.push([e.data.id, e.data.bitmap ? [e.data.bitmap.width, e.data.bitmap.height] : null]);
      for (const id of [1, 2]) w.postMessage({ id, src: picture, declared: null, dpr: 1 });
    }, src);
    await p.waitForFunction(() => window.answers.length === 2, null, { timeout: 20000 })
      .catch(async () => assert.fail(`the decoder answered ${JSON.stringify(await p.evaluate(() => window.answers))}, not both pictures`));
    assert.deepEqual(await p.evaluate(() => window.answers), [[1, null], [2, [48, 32]]]);
    assert.deepEqual(b.errors, []);
    await b.close();
  } finally {
    served.delete('/js/throw-once.js');
    served.delete('/js/failing-picture-worker.js');
  }
});
