#!/usr/bin/env node
// Build step: draws the page's icon table and the badge images from the
// pinned icon package, as icon-map.mjs says.
//
//   node build-icons.mjs --package <lucide-static folder> --pin <package.json>
//                        --badge-art <js/badge-art.js> --out <folder>
//
// Writes <out>/js/icons.js (the GLYPHS table util.js imports: each icon's
// inner markup on the 24-unit grid, no stroke or colour of its own) and
// <out>/badges/<file>.svg (64 × 64, stroked 1.7 in the badge's colour).
// Fails, naming the cause, when the installed package is not the pinned
// version, an icon or an element to drop is missing, or the badge catalogue
// and the image table disagree.
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { GLYPHS, BADGE_IMAGES } from './icon-map.mjs';

const PACKAGE_NAME = 'lucide-static';

function fail(message) {
  process.stderr.write(`build-icons: ${message}\n`);
  process.exit(1);
}

function parseArgs(argv) {
  const args = {};
  for (let i = 0; i < argv.length; i += 2) {
    const key = argv[i];
    if (!key.startsWith('--') || i + 1 >= argv.length) fail(`unexpected argument ${key}`);
    args[key.slice(2)] = argv[i + 1];
  }
  for (const k of ['package', 'pin', 'badge-art', 'out']) if (!args[k]) fail(`--${k} is missing`);
  return args;
}

// The installed package must be the version package.json pins.
function checkVersion(packageDir, pinFile) {
  const pinned = JSON.parse(fs.readFileSync(pinFile, 'utf8')).devDependencies?.[PACKAGE_NAME];
  if (!/^\d+\.\d+\.\d+$/.test(pinned ?? '')) fail(`${pinFile} pins no exact version of ${PACKAGE_NAME}`);
  let installed;
  try {
    installed = JSON.parse(fs.readFileSync(path.join(packageDir, 'package.json'), 'utf8'));
  } catch {
    fail(`${PACKAGE_NAME} is not installed in ${packageDir}: run scripts/install-deps`);
  }
  if (installed.name !== PACKAGE_NAME || installed.version !== pinned) {
    fail(`${packageDir} holds ${installed.name} ${installed.version}, not ${PACKAGE_NAME} ${pinned}: run scripts/install-deps`);
  }
  return pinned;
}

// Attribute values the page can take as they are: numbers, path data, lists.
const SAFE_VALUE = /^[-0-9A-Za-z .,]*$/;

// The child elements of one of the package's SVG files, each written as
// `<tag a="v" .../>` in the file's own attribute order.
function readIcon(packageDir, name, cache) {
  if (cache.has(name)) return cache.get(name);
  const file = path.join(packageDir, 'icons', `${name}.svg`);
  if (!/^[a-z0-9-]+$/.test(name) || !fs.existsSync(file)) fail(`${PACKAGE_NAME} has no icon "${name}"`);
  const text = fs.readFileSync(file, 'utf8');
  const body = /<svg\b[^>]*>([\s\S]*)<\/svg>/.exec(text);
  if (!body) fail(`${file}: no <svg> element`);
  const elements = [];
  const element = /<([a-z]+)((?:\s+[a-z][a-z0-9-]*="[^"]*")*)\s*\/>/g;
  let rest = body[1];
  for (const m of body[1].matchAll(element)) {
    const attrs = [...m[2].matchAll(/([a-z][a-z0-9-]*)="([^"]*)"/g)];
    for (const [, key, value] of attrs) {
      if (!SAFE_VALUE.test(value)) fail(`${file}: unexpected value in ${key}`);
    }
    elements.push(`<${m[1]}${attrs.map(([, k, v]) => ` ${k}="${v}"`).join('')}/>`);
    rest = rest.replace(m[0], '');
  }
  if (rest.trim() !== '' || elements.length === 0) fail(`${file}: content other than simple shapes`);
  cache.set(name, elements);
  return elements;
}

function draw(packageDir, entry, what, cache) {
  const spec = typeof entry === 'string' ? { icon: entry } : entry;
  let elements = readIcon(packageDir, spec.icon, cache);
  for (const d of spec.drop ?? []) {
    if (!elements.includes(d)) fail(`${what}: "${spec.icon}" holds no ${d}`);
    elements = elements.filter((e) => e !== d);
  }
  return elements.join('') + (spec.add ?? '');
}

const jsString = (s) => `'${s.replace(/\\/g, '\\\\').replace(/'/g, "\\'")}'`;

async function main() {
  const args = parseArgs(process.argv.slice(2));
  const version = checkVersion(args.package, args.pin);
  const cache = new Map();

  const glyphs = Object.entries(GLYPHS).map(([name, entry]) => [name, draw(args.package, entry, `icon ${name}`, cache)]);
  const module = `// Generated at build time from ${PACKAGE_NAME} ${version} (ISC licence, in the program's notices)\n`
    + '// by client/icons/build-icons.mjs: the inner markup of each of the page\'s icons.\n'
    + 'export const GLYPHS = Object.freeze({\n'
    + glyphs.map(([name, markup]) => `  ${name}: ${jsString(markup)},\n`).join('')
    + '});\n';

  // Each image's colour is its badge's, from the catalogue itself.
  const { BADGES } = await import(pathToFileURL(path.resolve(args['badge-art'])).href);
  const colours = new Map();
  for (const [id, b] of Object.entries(BADGES)) {
    if (!b.asset) continue;
    if (!(b.asset in BADGE_IMAGES)) fail(`badge ${id} shows ${b.asset}, which icon-map.mjs does not draw`);
    if (!colours.has(b.asset)) colours.set(b.asset, b.color);
  }
  const images = Object.entries(BADGE_IMAGES).map(([file, entry]) => {
    if (!colours.has(file)) fail(`${file} belongs to no badge of the catalogue`);
    if (!/^#[0-9A-Fa-f]{6}$/.test(colours.get(file))) fail(`${file}: unusable colour`);
    return [file, '<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64" viewBox="0 0 24 24" fill="none" '
      + `stroke="${colours.get(file)}" stroke-width="1.7" stroke-linecap="round" stroke-linejoin="round">`
      + `${draw(args.package, entry, file, cache)}</svg>\n`];
  });

  fs.mkdirSync(path.join(args.out, 'js'), { recursive: true });
  fs.mkdirSync(path.join(args.out, 'badges'), { recursive: true });
  write(path.join(args.out, 'js', 'icons.js'), module);
  for (const [file, svg] of images) write(path.join(args.out, 'badges', file), svg);
}

// A reader never sees half a file.
function write(file, text) {
  fs.writeFileSync(`${file}.tmp`, text);
  fs.renameSync(`${file}.tmp`, file);
}

await main();
