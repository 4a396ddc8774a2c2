#!/usr/bin/env node
// Build step: the program's notices file, made from what the build actually
// used, so that it ships with the program (the installer places it beside
// tolvane).
//
//   node make-notices.mjs --out <file> --title <text> --program <elf>...
//        [--owner-of <what>=<file>]... [--notice <name>|<what>|<file>]...
//
// Sections, in this order:
//   --notice     a component compiled into the program from outside Debian's
//                binary packages (RNNoise, the icon package): its own notice
//                file, whole;
//   --program    every shared library the program links directly (its ELF
//                NEEDED entries), by the Debian package that holds it: that
//                package's copyright file;
//   --owner-of   a Debian package the build compiled in without linking it
//                as a library (headers, a static C library): the package
//                holding <file>, with its copyright file.
// Packages whose copyright files are the same text share one section. A
// copyright file of more than kCondenseAbove bytes is shortened to its
// header and its licence texts (the per-file lists of a machine-readable
// copyright file are left out). The licence texts that a copyright file
// points to in /usr/share/common-licenses follow at the end, each once.
// Fails when a library's package or a notice cannot be found.
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';

const kCondenseAbove = 256 * 1024;
const kRule = '='.repeat(78);
const kThin = '-'.repeat(78);
const kCommonLicenses = '/usr/share/common-licenses';
const kLinked = 'linked: ';

function fail(message) {
  process.stderr.write(`make-notices: ${message}\n`);
  process.exit(1);
}

function parseArgs(argv) {
  const a = { program: [], 'owner-of': [], notice: [] };
  for (let i = 0; i < argv.length; i += 2) {
    const key = argv[i]?.slice(2);
    if (!argv[i]?.startsWith('--') || i + 1 >= argv.length) fail(`unexpected argument ${argv[i]}`);
    if (Array.isArray(a[key])) a[key].push(argv[i + 1]); else a[key] = argv[i + 1];
  }
  if (!a.out || !a.title || a.program.length === 0) fail('--out, --title and --program are needed');
  return a;
}

const run = (cmd, args) => execFileSync(cmd, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });

// The sonames an ELF file names as NEEDED, in its own order.
function neededOf(file) {
  return [...run('readelf', ['-d', '-W', file]).matchAll(/\(NEEDED\)\s+Shared library: \[([^\]]+)\]/g)].map((m) => m[1]);
}

// soname → the file the dynamic loader picks for this program.
function resolvedLibraries(file) {
  const map = new Map();
  const listing = run('ldd', [file]);
  for (const m of listing.matchAll(/^\s*(\S+) => (\/\S+)/gm)) map.set(m[1], m[2]);
  // the dynamic loader itself is listed by its path alone
  for (const m of listing.matchAll(/^\s*(\/\S+) \(0x/gm)) map.set(path.basename(m[1]), m[1]);
  return map;
}

// The Debian package holding a file. dpkg knows each file under the path its
// package ships it at, which on a merged-/usr system may differ from the
// path a program sees (/lib vs /usr/lib, a symlink vs its target).
function packageOf(file) {
  const candidates = new Set([file]);
  try { candidates.add(fs.realpathSync(file)); } catch { /* as given */ }
  for (const c of [...candidates]) {
    if (c.startsWith('/usr/')) candidates.add(c.slice(4)); else candidates.add('/usr' + c);
  }
  for (const c of candidates) {
    try {
      const line = run('dpkg-query', ['-S', c]).split('\n').find((l) => l.endsWith(`: ${c}`));
      if (line) return line.slice(0, line.lastIndexOf(': ')).split(',')[0].trim().replace(/:[a-z0-9]+$/, '');
    } catch { /* next form */ }
  }
  return null;
}

function copyrightOf(pkg) {
  const file = `/usr/share/doc/${pkg}/copyright`;
  try {
    return fs.readFileSync(file, 'utf8');
  } catch {
    fail(`package ${pkg} has no ${file}`);
  }
  return '';
}

// A machine-readable copyright file cut down to its header paragraph and its
// stand-alone licence paragraphs; any other text is kept whole.
function condensed(text) {
  if (text.length <= kCondenseAbove || !/^Format: /.test(text)) return text;
  const paragraphs = text.split(/\n\s*\n/);
  const kept = [paragraphs[0]];
  for (const p of paragraphs.slice(1)) if (/^License: /.test(p)) kept.push(p);
  return kept.join('\n\n') + '\n\n(The list of files and their copyright holders is in '
    + 'the package\'s copyright file, /usr/share/doc/<package>/copyright on Debian.)\n';
}

function main() {
  const a = parseArgs(process.argv.slice(2));
  const out = [];
  const section = (heading, body) => {
    out.push(kRule, heading, kThin, body.replace(/\s+$/, ''), '');
  };

  for (const spec of a.notice) {
    const [name, what, file] = spec.split('|');
    if (!name || !what || !file) fail(`--notice ${spec}: expected <name>|<what>|<file>`);
    let text;
    try { text = fs.readFileSync(file, 'utf8'); } catch { fail(`the notice of ${name} is missing: ${file}`); }
    section(`${name}: ${what}`, text);
  }

  // package → what it provides; then packages grouped by identical text.
  const provides = new Map();
  const add = (pkg, item) => {
    if (!provides.has(pkg)) provides.set(pkg, []);
    if (!provides.get(pkg).includes(item)) provides.get(pkg).push(item);
  };
  for (const program of a.program) {
    const resolved = resolvedLibraries(program);
    for (const soname of neededOf(program)) {
      const file = resolved.get(soname);
      if (!file) fail(`${program} needs ${soname}, which the dynamic loader does not find`);
      const pkg = packageOf(file);
      if (!pkg) fail(`no Debian package holds ${file} (${soname})`);
      add(pkg, kLinked + soname);
    }
  }
  for (const spec of a['owner-of']) {
    const eq = spec.indexOf('=');
    if (eq <= 0) fail(`--owner-of ${spec}: expected <what>=<file>`);
    const pkg = packageOf(spec.slice(eq + 1));
    if (!pkg) fail(`no Debian package holds ${spec.slice(eq + 1)}`);
    add(pkg, spec.slice(0, eq));
  }
  const groups = new Map();
  for (const [pkg, items] of provides) {
    const text = condensed(copyrightOf(pkg));
    if (!groups.has(text)) groups.set(text, { packages: [], items: [] });
    const g = groups.get(text);
    g.packages.push(pkg);
    g.items.push(...items.filter((i) => !g.items.includes(i)));
  }
  for (const [text, g] of groups) {
    const linked = g.items.filter((i) => i.startsWith(kLinked)).map((i) => i.slice(kLinked.length));
    const uses = [...(linked.length ? [`linked: ${linked.join(', ')}`] : []), ...g.items.filter((i) => !i.startsWith(kLinked))];
    section(`Debian package${g.packages.length > 1 ? 's' : ''} ${g.packages.join(', ')} (${uses.join('; ')})`, text);
  }

  // Each licence text once, under all the names that point to it (GPL and
  // GPL-3 are one file).
  const names = new Map();
  for (const text of out) {
    for (const m of text.matchAll(/\/usr\/share\/common-licenses\/([A-Za-z0-9.+_-]*[A-Za-z0-9+_-])/g)) {
      let real;
      try { real = fs.realpathSync(path.join(kCommonLicenses, m[1])); } catch { continue; }
      if (!fs.statSync(real).isFile()) continue;
      if (!names.has(real)) names.set(real, new Set());
      names.get(real).add(m[1]);
    }
  }
  for (const real of [...names.keys()].sort()) {
    const aliases = [...names.get(real)].filter((n) => n !== path.basename(real)).sort();
    section(`Licence text ${path.basename(real)}${aliases.length ? ` (also named ${aliases.join(', ')})` : ''}`,
      fs.readFileSync(real, 'utf8'));
  }

  const head = `${a.title}\n\nThis program is built from the software below. Each section names a component `
    + 'and gives the notice its authors ask to be passed on with it.\n\n';
  fs.mkdirSync(path.dirname(a.out), { recursive: true });
  fs.writeFileSync(`${a.out}.tmp`, head + out.join('\n') + '\n');
  fs.renameSync(`${a.out}.tmp`, a.out);
}

main();
