// What the X screen shows, native windows and widgets included (the page's
// own screenshots over the DevTools protocol see only the page): read from
// the image Xvfb keeps of its screen in a file (startXvfb({ framebuffer:
// true })), an XWD image it updates as it draws. Written out as PNG.
import { readFileSync, writeFileSync, mkdirSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { encodePng } from '../ui/png.mjs';

// The screen as it is now: {width, height, rgb(x, y) → [r, g, b]}.
export function readScreen(file) {
  const data = readFileSync(file);
  // The header: 25 big-endian 32-bit fields, then the window's name.
  const field = (i) => data.readUInt32BE(i * 4);
  const headerSize = field(0);
  const width = field(4);
  const height = field(5);
  const lsbFirst = field(7) === 0;
  const bitsPerPixel = field(11);
  const bytesPerLine = field(12);
  const masks = [field(14), field(15), field(16)];
  const colours = field(19);
  if (bitsPerPixel !== 32) throw new Error(`the screen has ${bitsPerPixel} bits per pixel; 32 are read here`);
  const start = headerSize + colours * 12;
  const shifts = masks.map((m) => 31 - Math.clz32(m & -m));
  const rgb = (x, y) => {
    const at = start + y * bytesPerLine + x * 4;
    const v = lsbFirst ? data.readUInt32LE(at) : data.readUInt32BE(at);
    return masks.map((m, i) => (v & m) >>> shifts[i]);
  };
  return { width, height, rgb };
}

// The smallest box holding every pixel of exactly `colour` ([r, g, b]),
// with their count; null when there is none.
export function boxOf(screen, colour) {
  let box = null;
  for (let y = 0; y < screen.height; y++) {
    for (let x = 0; x < screen.width; x++) {
      const [r, g, b] = screen.rgb(x, y);
      if (r !== colour[0] || g !== colour[1] || b !== colour[2]) continue;
      if (!box) box = { left: x, top: y, right: x, bottom: y, count: 0 };
      box.left = Math.min(box.left, x);
      box.right = Math.max(box.right, x);
      box.top = Math.min(box.top, y);
      box.bottom = Math.max(box.bottom, y);
      box.count += 1;
    }
  }
  return box;
}

// Writes the screen, or the part of it in `box` ({left, top, right,
// bottom}, inclusive), as an RGB PNG file.
export function writePng(file, screen, box = { left: 0, top: 0, right: screen.width - 1, bottom: screen.height - 1 }) {
  mkdirSync(path.dirname(file), { recursive: true });
  writeFileSync(file, encodePng(box.right - box.left + 1, box.bottom - box.top + 1,
    (x, y) => screen.rgb(box.left + x, box.top + y)));
}

// A window's own pixels with their alpha, as the X server holds them for a
// window of a 32-bit visual (the program's translucent window): read with
// one GetImage request over the display's socket, since the screen image
// above has lost the alpha by the time it is drawn. Answers {width, height,
// argb(x, y) → [a, r, g, b]} (colours premultiplied by alpha, as X keeps
// them); rejects for a window that is not 32 bits deep.
export function readWindow(display, windowId) {
  const number = /^:(\d+)/.exec(display)?.[1];
  if (number === undefined) return Promise.reject(new Error(`not a local display: ${display}`));
  return new Promise((resolve, reject) => {
    const socket = net.createConnection(`/tmp/.X11-unix/X${number}`);
    let data = Buffer.alloc(0);
    let setupDone = false;
    let msbFirst = false;
    let size = null;
    const fail = (e) => { socket.destroy(); reject(e); };
    socket.on('error', fail);
    socket.on('connect', () => {
      // Connection set-up: little-endian, protocol 11.0, no authorization.
      const setup = Buffer.alloc(12);
      setup.writeUInt8(0x6c, 0);
      setup.writeUInt16LE(11, 2);
      socket.write(setup);
    });
    socket.on('data', (chunk) => {
      data = Buffer.concat([data, chunk]);
      if (!setupDone) {
        if (data.length < 8) return;
        const length = 8 + 4 * data.readUInt16LE(6);
        if (data.length < length) return;
        if (data.readUInt8(0) !== 1) return fail(new Error(`the X server refused the connection: ${data.subarray(8, length)}`));
        msbFirst = data.readUInt8(30) === 1;  // the server's image byte order
        data = data.subarray(length);
        setupDone = true;
        // The window's size first (GetGeometry), then its pixels.
        const geometry = Buffer.alloc(8);
        geometry.writeUInt8(14, 0);
        geometry.writeUInt16LE(2, 2);
        geometry.writeUInt32LE(windowId, 4);
        socket.write(geometry);
      }
      if (!size) {
        if (data.length < 32) return;
        if (data.readUInt8(0) !== 1) return fail(new Error(`no window 0x${windowId.toString(16)} (X error ${data.readUInt8(1)})`));
        const depth = data.readUInt8(1);
        size = { width: data.readUInt16LE(16), height: data.readUInt16LE(18) };
        data = data.subarray(32);
        if (depth !== 32) return fail(new Error(`window 0x${windowId.toString(16)} is ${depth} bits deep, not 32`));
        const image = Buffer.alloc(20);
        image.writeUInt8(73, 0);  // GetImage
        image.writeUInt8(2, 1);   // ZPixmap
        image.writeUInt16LE(5, 2);
        image.writeUInt32LE(windowId, 4);
        image.writeInt16LE(0, 8);
        image.writeInt16LE(0, 10);
        image.writeUInt16LE(size.width, 12);
        image.writeUInt16LE(size.height, 14);
        image.writeUInt32LE(0xffffffff, 16);
        socket.write(image);
      }
      if (data.length < 32) return;
      if (data.readUInt8(0) !== 1) return fail(new Error(`GetImage failed (X error ${data.readUInt8(1)})`));
      const length = 32 + 4 * data.readUInt32LE(4);
      if (data.length < length) return;
      socket.destroy();
      // 32 bits a pixel, so rows need no padding.
      const pixels = data.subarray(32, length);
      const { width, height } = size;
      resolve({
        width, height,
        argb: (x, y) => {
          const at = (y * width + x) * 4;
          const v = msbFirst ? pixels.readUInt32BE(at) : pixels.readUInt32LE(at);
          return [v >>> 24, (v >>> 16) & 255, (v >>> 8) & 255, v & 255];
        },
      });
    });
  });
}
