// A small PNG encoder for test pictures that must really decode: 8-bit RGB,
// no filtering, one compressed data chunk. `pixel(x, y)` gives each pixel's
// [red, green, blue]; each value is taken modulo 256.
import zlib from 'node:zlib';

const CRC = new Int32Array(256).map((_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c;
});

function crc32(buf) {
  let c = -1;
  for (const b of buf) c = CRC[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ -1) >>> 0;
}

// One chunk of a PNG file: length, type, data and CRC.
export function pngChunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const td = Buffer.concat([Buffer.from(type), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(td));
  return Buffer.concat([len, td, crc]);
}

export function encodePng(width, height, pixel) {
  const stride = width * 3 + 1;
  const raw = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const [r, g, b] = pixel(x, y);
      const o = y * stride + 1 + x * 3;
      raw[o] = r & 0xff;
      raw[o + 1] = g & 0xff;
      raw[o + 2] = b & 0xff;
    }
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr.set([8, 2, 0, 0, 0], 8);
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), pngChunk('IHDR', ihdr),
    pngChunk('IDAT', zlib.deflateSync(raw)), pngChunk('IEND', Buffer.alloc(0))]);
}

// Decodes a PNG as screenshots come: 8 bits a channel, grey, RGB or RGBA
// (with or without alpha), not interlaced, any row filter. Answers
// { width, height, channels, data } with the rows unfiltered and packed.
export function decodePng(png) {
  if (!png.subarray(0, 8).equals(Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]))) throw new Error('not a PNG');
  let width = 0;
  let height = 0;
  let channels = 0;
  const idat = [];
  for (let at = 8; at < png.length;) {
    const len = png.readUInt32BE(at);
    const type = png.toString('latin1', at + 4, at + 8);
    const data = png.subarray(at + 8, at + 8 + len);
    if (type === 'IHDR') {
      width = data.readUInt32BE(0);
      height = data.readUInt32BE(4);
      const [depth, colour, , , interlace] = data.subarray(8, 13);
      channels = { 0: 1, 2: 3, 4: 2, 6: 4 }[colour];
      if (depth !== 8 || !channels || interlace !== 0) throw new Error(`unsupported PNG (depth ${depth}, colour ${colour}, interlace ${interlace})`);
    } else if (type === 'IDAT') {
      idat.push(data);
    } else if (type === 'IEND') {
      break;
    }
    at += 12 + len;
  }
  const raw = zlib.inflateSync(Buffer.concat(idat));
  const stride = width * channels;
  const out = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    const row = out.subarray(y * stride, (y + 1) * stride);
    const up = y ? out.subarray((y - 1) * stride, y * stride) : Buffer.alloc(stride);
    for (let i = 0; i < stride; i++) {
      const a = i >= channels ? row[i - channels] : 0;
      const b = up[i];
      const c = i >= channels ? up[i - channels] : 0;
      let v = line[i];
      if (filter === 1) v += a;
      else if (filter === 2) v += b;
      else if (filter === 3) v += (a + b) >> 1;
      else if (filter === 4) {
        const p = a + b - c;
        const pa = Math.abs(p - a);
        const pb = Math.abs(p - b);
        const pc = Math.abs(p - c);
        v += pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      } else if (filter !== 0) throw new Error(`unknown PNG row filter ${filter}`);
      row[i] = v & 0xff;
    }
  }
  return { width, height, channels, data: out };
}

// Where two pictures of the same size differ clearly, outside the box
// `spared` ({x, y, width, height} in the pictures' pixels, widened to whole
// pixels): the pixels where some channel differs by more than `tolerance`
// (an edge drawn again can come out a step or two apart), as [x, y] pairs.
export function changedOutside(pngA, pngB, spared, tolerance = 24) {
  const a = decodePng(pngA);
  const b = decodePng(pngB);
  if (a.width !== b.width || a.height !== b.height || a.channels !== b.channels) throw new Error('pictures of different sizes');
  const x0 = Math.floor(spared.x);
  const y0 = Math.floor(spared.y);
  const x1 = Math.ceil(spared.x + spared.width);
  const y1 = Math.ceil(spared.y + spared.height);
  const out = [];
  for (let y = 0; y < a.height; y++) {
    for (let x = 0; x < a.width; x++) {
      if (x >= x0 && x < x1 && y >= y0 && y < y1) continue;
      const at = (y * a.width + x) * a.channels;
      for (let k = 0; k < Math.min(a.channels, 3); k++) {
        if (Math.abs(a.data[at + k] - b.data[at + k]) > tolerance) {
          out.push([x, y]);
          break;
        }
      }
    }
  }
  return out;
}

// A JPEG whose frame header, and so the size it declares (32 × 48), comes
// after `bytes` of metadata (one APP1 block after another); it holds no
// picture.
export function jpegWithMetadata(bytes) {
  const parts = [Buffer.from([0xff, 0xd8])];
  for (let left = bytes; left > 0; left -= 65533) {
    const n = Math.min(left, 65533);
    const block = Buffer.alloc(4 + n);
    block.writeUInt16BE(0xffe1, 0);
    block.writeUInt16BE(n + 2, 2);
    parts.push(block);
  }
  // SOF0: 8 bits, 48 rows of 32, one component
  parts.push(Buffer.from([0xff, 0xc0, 0, 11, 8, 0, 48, 0, 32, 1, 1, 0x11, 0]), Buffer.from([0xff, 0xd9]));
  return Buffer.concat(parts);
}

// A PNG of one colour that any size costs a few bytes of: 1-bit grey, every
// pixel white. `width` × `height` is what it decodes to, whatever its file
// costs.
export function flatPng(width, height) {
  const stride = Math.ceil(width / 8) + 1;
  const raw = Buffer.alloc(stride * height, 0xff);
  for (let y = 0; y < height; y++) raw[y * stride] = 0;
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr.set([1, 0, 0, 0, 0], 8);
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), pngChunk('IHDR', ihdr),
    pngChunk('IDAT', zlib.deflateSync(raw, { level: 9 })), pngChunk('IEND', Buffer.alloc(0))]);
}

const le16 = (n) => Buffer.from([n & 0xff, (n >> 8) & 0xff]);

// One GIF extension: its label and its sub-blocks' bytes, each block
// written with its own length (a block may be given as a Buffer or as an
// array of bytes), then the terminator.
export function gifExtension(label, ...blocks) {
  return Buffer.concat([Buffer.from([0x21, label]), ...blocks.map((b) => Buffer.concat([Buffer.from([b.length]), Buffer.from(b)])), Buffer.from([0])]);
}

// A GIF of one frame: `screen` is the [width, height] its header declares,
// `frame` the first frame's [left, top, width, height], `version` "87a" or
// "89a", `blocks` the extensions before the frame (see gifExtension). Its
// colours: a table of four, every pixel the second (a warm orange).
// `pixels: false` leaves the frame's data out (a clear code and the end),
// which a decoder still makes a picture of, of the whole size.
export function encodeGif({ screen, frame, version = '89a', blocks = [], pixels = true }) {
  const [left, top, width, height] = frame;
  // LZW of two-bit pixels in three-bit codes: a clear code (4) before
  // every two pixels keeps the code size from growing; 5 ends the data
  const codes = [];
  if (pixels) for (let n = 0; n < width * height; n++) { if (n % 2 === 0) codes.push(4); codes.push(1); }
  else codes.push(4);
  codes.push(5);
  const packed = Buffer.alloc(Math.ceil((codes.length * 3) / 8));
  codes.forEach((c, n) => {
    for (let k = 0; k < 3; k++) if (c & (1 << k)) packed[(n * 3 + k) >> 3] |= 1 << ((n * 3 + k) & 7);
  });
  const data = [Buffer.from([2])];
  for (let at = 0; at < packed.length; at += 255) {
    const piece = packed.subarray(at, at + 255);
    data.push(Buffer.from([piece.length]), piece);
  }
  data.push(Buffer.from([0]));
  return Buffer.concat([
    Buffer.from('GIF' + version, 'latin1'), le16(screen[0]), le16(screen[1]), Buffer.from([0x81, 0, 0]),
    Buffer.from([20, 20, 20, 240, 150, 40, 60, 90, 160, 255, 255, 255]),
    ...blocks,
    Buffer.from([0x2c]), le16(left), le16(top), le16(width), le16(height), Buffer.from([0]),
    ...data, Buffer.from([0x3b]),
  ]);
}

// One JPEG segment: its marker and contents, after their length.
function jpegSegment(marker, contents) {
  const head = Buffer.from([0xff, marker, 0, 0]);
  head.writeUInt16BE(contents.length + 2, 2);
  return Buffer.concat([head, Buffer.from(contents)]);
}

// A grey baseline JPEG of `width` × `height` that decodes: one component,
// every quantiser 1 and one code of one bit for each of the two symbols the
// picture uses (no change of the block's average; end of block), so each 8
// × 8 block costs two bits. `scanBytes` keeps no more than that much of the
// picture's data, as a download cut short: the decoder fills in the rest,
// still making a picture of the whole size. `before`: segments (bytes) put
// right after the start marker.
export function encodeJpeg(width, height, { before = [], scanBytes = Infinity } = {}) {
  const blocks = Math.ceil(width / 8) * Math.ceil(height / 8);
  const bits = blocks * 2;
  let scan = Buffer.alloc(Math.ceil(bits / 8));
  // the last byte's bits after the data are ones, as the format pads
  if (bits % 8) scan[scan.length - 1] = 0xff >> (bits % 8);
  if (scan.length > scanBytes) scan = scan.subarray(0, scanBytes);
  const sof = Buffer.from([8, 0, 0, 0, 0, 1, 1, 0x11, 0]);
  sof.writeUInt16BE(height, 1);
  sof.writeUInt16BE(width, 3);
  const oneCode = (tableClass) => [tableClass << 4, 1, ...new Array(15).fill(0), 0];
  return Buffer.concat([
    Buffer.from([0xff, 0xd8]), ...before,
    jpegSegment(0xdb, [0, ...new Array(64).fill(1)]),
    jpegSegment(0xc0, sof),
    jpegSegment(0xc4, oneCode(0)), jpegSegment(0xc4, oneCode(1)),
    jpegSegment(0xda, [1, 1, 0, 0, 63, 0]),
    scan, Buffer.from([0xff, 0xd9]),
  ]);
}

// A JPEG whose start is followed by `marker`, one of the markers that have
// no length (RST0–RST7: 0xd0–0xd7; TEM: 0x01), then a block of metadata
// (APP1) that holds a frame header of `decoy` = [width, height] at the
// place a reader lands that takes the next two bytes (the metadata's own
// marker, 0xffe1) for the marker's length. The decoder steps over the
// marker and the whole block and reads the picture's own frame header.
export function jpegWithDecoy(jpeg, marker, decoy = [64, 40]) {
  const landing = 2 + 2 + 0xffe1;
  const app1 = Buffer.alloc(2 + 2 + 65533);
  app1.writeUInt16BE(0xffe1, 0);
  app1.writeUInt16BE(65535, 2);
  const sof = Buffer.from([0xff, 0xc0, 0, 11, 8, 0, 0, 0, 0, 1, 1, 0x11, 0]);
  sof.writeUInt16BE(decoy[1], 5);
  sof.writeUInt16BE(decoy[0], 7);
  sof.copy(app1, landing - 4);
  return Buffer.concat([jpeg.subarray(0, 2), Buffer.from([0xff, marker]), app1, jpeg.subarray(2)]);
}

// Two PNG data URLs of one length whose checksums (FNV-1a of the text, as
// the page's picture store keeps them) are the same: found by trying, as
// anyone could. Each decodes (the bytes after the PNG's end are ignored).
export function collidingPngs() {
  const fnv = (s) => { let x = 0x811c9dc5; for (let i = 0; i < s.length; i++) x = Math.imul(x ^ s.charCodeAt(i), 0x01000193); return x >>> 0; };
  const base = encodePng(8, 8, () => [10, 200, 10]);
  const seen = new Map();
  for (let i = 0; ; i++) {
    const url = 'data:image/png;base64,' + Buffer.concat([base, Buffer.from(String(i).padStart(9, '0'))]).toString('base64');
    const sum = fnv(url);
    if (seen.has(sum)) return [seen.get(sum), url];
    seen.set(sum, url);
  }
}
