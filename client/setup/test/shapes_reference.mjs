// Reference rasteriser for the setup window's shapes, written from the
// drawing rules in single precision (every operation rounded with
// Math.fround), and compared byte for byte with what the program draws.
//
//   node shapes_reference.mjs <path of setup_shapes_dump>
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const F = Math.fround;
const add = (a, b) => F(a + b);
const sub = (a, b) => F(a - b);
const mul = (a, b) => F(a * b);
const div = (a, b) => F(a / b);
const sqrt = (a) => F(Math.sqrt(a));
const clamp = (v, lo, hi) => Math.min(Math.max(v, lo), hi);
// Halves away from zero.
const roundAway = (v) => (v < 0 ? -Math.floor(-v + 0.5) : Math.floor(v + 0.5));

const ACCENT = [124, 77, 255];
const ACCENT_HOVER = [144, 104, 255];
const TRACK = [43, 34, 56];
const HOVER_SQUARE = [42, 34, 54];
const OUTLINE = [61, 49, 80];
const CROSS = [188, 177, 204];
const CROSS_HOT = [246, 242, 252];

class Canvas {
  constructor(width, height) {
    this.width = width;
    this.height = height;
    this.px = new Uint32Array(width * height);
  }
  set(i, [r, g, b]) {
    this.px[i] = ((r << 16) | (g << 8) | b) >>> 0;
  }
  mix(i, colour, a) {
    if (!(a > 0)) return;
    if (a >= 1) return this.set(i, colour);
    const old = this.px[i];
    const oldRgb = [(old >>> 16) & 255, (old >>> 8) & 255, old & 255];
    this.set(i, oldRgb.map((o, c) => roundAway(add(o, mul(colour[c] - o, a)))));
  }
}

// Coverage of a pixel centre by a rounded rectangle (0.5 minus the signed
// distance to its edge).
function roundRectCoverage(px, py, [x, y, w, h], r, radiusAtLeastZero) {
  const hw = div(w, 2);
  const hh = div(h, 2);
  let rr = Math.min(r, hw, hh);
  if (radiusAtLeastZero) rr = Math.max(rr, 0);
  const qx = sub(Math.abs(sub(px, add(x, hw))), sub(hw, rr));
  const qy = sub(Math.abs(sub(py, add(y, hh))), sub(hh, rr));
  const ox = Math.max(qx, 0);
  const oy = Math.max(qy, 0);
  const outside = sqrt(add(mul(ox, ox), mul(oy, oy)));
  const inside = Math.min(Math.max(qx, qy), 0);
  return clamp(add(sub(rr, add(inside, outside)), 0.5), 0, 1);
}

function* rectPixels(cv, [x, y, w, h]) {
  const x0 = Math.max(Math.floor(x), 0);
  const x1 = Math.min(Math.ceil(add(x, w)), cv.width);
  const y0 = Math.max(Math.floor(y), 0);
  const y1 = Math.min(Math.ceil(add(y, h)), cv.height);
  for (let py = y0; py < y1; py++) for (let px = x0; px < x1; px++) yield [px, py];
}

function fillRoundRect(cv, rect, r, colour) {
  for (const [x, y] of rectPixels(cv, rect)) {
    const c = roundRectCoverage(x + 0.5, y + 0.5, rect, r, false);
    if (c > 0) cv.mix(y * cv.width + x, colour, c);
  }
}

const dip = (s, x, y, w, h) => [mul(x, s), mul(y, s), mul(w, s), mul(h, s)];

export function renderReference(scale, status, progress, hover, animTime) {
  const s = F(scale);
  const cv = new Canvas(roundAway(mul(440, s)), roundAway(mul(280, s)));

  // Background rows.
  for (let y = 0; y < cv.height; y++) {
    const t = Math.min(1, div(y, cv.height));
    const row = [roundAway(sub(28, mul(12, t))), roundAway(sub(20, mul(8, t))), roundAway(sub(40, mul(18, t)))];
    for (let x = 0; x < cv.width; x++) cv.set(y * cv.width + x, row);
  }

  // Glow around the icon's centre.
  {
    const cx = add(mul(186, s), mul(0.5, mul(68, s)));
    const cy = add(mul(40, s), mul(0.5, mul(68, s)));
    const R = mul(150, s);
    const x0 = Math.floor(Math.max(0, sub(cx, R)));
    const x1 = Math.min(cv.width, Math.floor(add(cx, R)));
    const y0 = Math.floor(Math.max(0, sub(cy, R)));
    const y1 = Math.min(cv.height, Math.floor(add(cy, R)));
    for (let y = y0; y < y1; y++) {
      for (let x = x0; x < x1; x++) {
        const dx = sub(x + 0.5, cx);
        const dy = sub(y + 0.5, cy);
        const d = div(sqrt(add(mul(dx, dx), mul(dy, dy))), R);
        if (d < 1) {
          const a = mul(F(0.22), mul(sub(1, d), sub(1, d)));
          if (a > 0) cv.mix(y * cv.width + x, ACCENT, a);
        }
      }
    }
  }

  // Close spot.
  if (status !== 'installing') {
    const hot = hover === 1;
    if (hot) fillRoundRect(cv, dip(s, 398, 10, 32, 32), mul(8, s), HOVER_SQUARE);
    const cx = mul(414, s);
    const cy = mul(26, s);
    const e = mul(0.5, mul(10, s));
    const half = mul(F(0.8), s);
    const x1 = Math.min(cv.width, Math.floor(mul(430, s)));
    const y1 = Math.min(cv.height, Math.floor(mul(42, s)));
    for (let y = Math.floor(mul(10, s)); y < y1; y++) {
      for (let x = Math.floor(mul(398, s)); x < x1; x++) {
        const dx = sub(x + 0.5, cx);
        const dy = sub(y + 0.5, cy);
        const k1 = clamp(div(add(dx, dy), 2), -e, e);
        const d1 = sqrt(add(mul(sub(dx, k1), sub(dx, k1)), mul(sub(dy, k1), sub(dy, k1))));
        const k2 = clamp(div(sub(dy, dx), 2), -e, e);
        const d2 = sqrt(add(mul(add(dx, k2), add(dx, k2)), mul(sub(dy, k2), sub(dy, k2))));
        const c = clamp(add(sub(half, Math.min(d1, d2)), 0.5), 0, 1);
        if (c > 0) cv.mix(y * cv.width + x, hot ? CROSS_HOT : CROSS, c);
      }
    }
  }

  if (status === 'failed') {
    fillRoundRect(cv, dip(s, 94, 206, 120, 34), mul(8, s), hover === 2 ? ACCENT_HOVER : ACCENT);
    if (hover === 3) fillRoundRect(cv, dip(s, 226, 206, 120, 34), mul(8, s), HOVER_SQUARE);
    const mask = new Float32Array(cv.width * cv.height);
    const outer = dip(s, 226, 206, 120, 34);
    for (const [x, y] of rectPixels(cv, outer)) {
      const i = y * cv.width + x;
      mask[i] = add(mask[i], roundRectCoverage(x + 0.5, y + 0.5, outer, mul(8, s), true));
    }
    const b = Math.max(s, 1);
    const inner = [add(mul(226, s), b), add(mul(206, s), b), sub(mul(120, s), mul(2, b)), sub(mul(34, s), mul(2, b))];
    const innerRadius = Math.max(0, Math.min(sub(mul(8, s), b), div(inner[2], 2), div(inner[3], 2)));
    for (const [x, y] of rectPixels(cv, inner)) {
      const i = y * cv.width + x;
      mask[i] = sub(mask[i], roundRectCoverage(x + 0.5, y + 0.5, inner, innerRadius, true));
    }
    for (let i = 0; i < mask.length; i++) if (mask[i] > 0) cv.mix(i, OUTLINE, Math.min(mask[i], 1));
  } else {
    fillRoundRect(cv, dip(s, 80, 206, 280, 6), mul(3, s), TRACK);
    const p = clamp(div(F(progress), 100), 0, 1);
    if (p > 0) {
      const fw = Math.max(mul(mul(280, s), p), mul(6, s));
      const fill = [mul(80, s), mul(206, s), fw, mul(6, s)];
      const radius = Math.min(mul(3, s), div(fw, 2));
      const f = mul(F(animTime), F(0.6));
      const phi = sub(mul(sub(f, Math.trunc(f)), F(1.6)), F(0.3));
      for (const [x, y] of rectPixels(cv, fill)) {
        const c = roundRectCoverage(x + 0.5, y + 0.5, fill, radius, false);
        if (!(c > 0)) continue;
        const u = fw > 0 ? div(sub(x + 0.5, fill[0]), fw) : 0;
        const g = clamp(mul(p, u), 0, 1);
        const base = [roundAway(add(124, mul(56, g))), roundAway(add(77, mul(63, g))), 255];
        const k = Math.min(1, mul(F(0.35), Math.max(0, sub(1, div(Math.abs(sub(u, phi)), F(0.18))))));
        cv.mix(y * cv.width + x, base.map((v) => roundAway(add(v, mul(255 - v, k)))), c);
      }
    }
  }
  return cv;
}

const CASES = [];
for (const scale of ['1', '1.5', '2']) {
  CASES.push(
    [scale, 'installing', '62', 0, '0.9'],
    [scale, 'installing', '30', 1, '0.4'],
    [scale, 'installing', '0.5', 0, '0'],
    [scale, 'installing', '0', 0, '1'],
    [scale, 'installing', '-5', 0, '1'],
    [scale, 'installing', 'nan', 0, '1'],
    [scale, 'installing', '7.25', 0, '12.345'],
    [scale, 'done', '100', 1, '1.2'],
    [scale, 'done', '99.7', 0, '2.5'],
    [scale, 'failed', '62', 0, '0.9'],
    [scale, 'failed', '62', 2, '0.9'],
    [scale, 'failed', '62', 3, '0.9'],
  );
}
CASES.push(['1.25', 'failed', '0', 1, '0'], ['1.25', 'installing', '45', 0, '0.3'], ['0.75', 'failed', '0', 0, '0']);

function main() {
  const dumper = process.argv[2];
  if (!dumper) throw new Error('usage: node shapes_reference.mjs <setup_shapes_dump>');
  const dir = mkdtempSync(join(tmpdir(), 'setup-shapes-'));
  let failures = 0;
  try {
    for (const [scale, status, progress, hover, anim] of CASES) {
      const out = join(dir, 'frame.raw');
      const run = spawnSync(dumper, [scale, status, progress, String(hover), anim, out], { encoding: 'utf8' });
      if (run.status !== 0) throw new Error(`dump failed for ${scale} ${status}: ${run.stderr}`);
      const got = new Uint32Array(readFileSync(out).buffer.slice(0));
      const want = renderReference(Number(scale), status, Number(progress), hover, Number(anim));
      const label = `scale ${scale} ${status} progress ${progress} hover ${hover} anim ${anim}`;
      if (got.length !== want.px.length) {
        console.error(`FAIL ${label}: ${got.length} pixels, expected ${want.px.length}`);
        failures++;
        continue;
      }
      let bad = 0;
      let first = -1;
      for (let i = 0; i < got.length; i++) {
        if (got[i] !== want.px[i]) {
          bad++;
          if (first < 0) first = i;
        }
      }
      if (bad) {
        const x = first % want.width;
        const y = Math.floor(first / want.width);
        console.error(
          `FAIL ${label}: ${bad} pixels differ, first at (${x}, ${y}): ` +
            `got ${got[first].toString(16)}, expected ${want.px[first].toString(16)}`,
        );
        failures++;
      } else {
        console.log(`ok   ${label} (${want.width}x${want.height})`);
      }
    }
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
  if (failures) {
    console.error(`${failures} of ${CASES.length} frames differ`);
    process.exit(1);
  }
  console.log(`all ${CASES.length} frames identical`);
}

main();
