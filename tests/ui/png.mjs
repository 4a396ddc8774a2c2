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
