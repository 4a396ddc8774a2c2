// What the X screen shows, native windows and widgets included (the page's
// own screenshots over the DevTools protocol see only the page): read from
// the image Xvfb keeps of its screen in a file (startXvfb({ framebuffer:
// true })), an XWD image it updates as it draws. Written out as PNG.
import { readFileSync, writeFileSync, mkdirSync } from 'node:fs';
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
