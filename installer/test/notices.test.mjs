// The notices file of a built tree: a section for every library the program
// links and for what is compiled into it, each holding its authors' notice;
// and the file travels in the installer that the setup program carries.
//   TOLVANE_NOTICES_FILE, TOLVANE_PROGRAM, TOLVANE_INSTALLER, CALVAREN_SETUP
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { execFileSync, spawnSync } from 'node:child_process';

const env = (name) => {
  const v = process.env[name];
  assert.ok(v && fs.existsSync(v), `${name} names no file: ${v}`);
  return v;
};
const notices = fs.readFileSync(env('TOLVANE_NOTICES_FILE'), 'utf8');
const sections = notices.split(`\n${'='.repeat(78)}\n`).slice(1).map((chunk) => {
  const [heading, rule, ...body] = chunk.split('\n');
  assert.equal(rule, '-'.repeat(78), heading);
  return { heading, body: body.join('\n') };
});
const sectionOf = (pattern) => sections.filter((s) => pattern.test(s.heading));

test('every library the program links has a section of its own notice', () => {
  const needed = [...execFileSync('readelf', ['-d', '-W', env('TOLVANE_PROGRAM')], { encoding: 'utf8' })
    .matchAll(/\(NEEDED\)\s+Shared library: \[([^\]]+)\]/g)].map((m) => m[1]);
  assert.ok(needed.includes('libsodium.so.23') && needed.includes('libQt6Core.so.6'), needed.join(' '));
  for (const soname of needed) {
    const found = sections.filter((s) => (/\(linked: ([^;)]*)/.exec(s.heading)?.[1] ?? '').split(', ').includes(soname));
    assert.equal(found.length, 1, `${soname}: ${found.map((s) => s.heading).join(' | ')}`);
    assert.match(found[0].body, /Copyright|License/, soname);
  }
});

// What Debian says of the package holding a shared library: its copyright
// file. dpkg knows the file under one of its /usr-merged names.
function copyrightOfLibrary(file) {
  for (const name of new Set([file, fs.realpathSync(file), file.replace(/^\/usr\//, '/'), `/usr${file}`])) {
    const r = spawnSync('dpkg-query', ['-S', name], { encoding: 'utf8' });
    const line = r.status === 0 && r.stdout.split('\n').find((l) => l.endsWith(`: ${name}`));
    if (line) return fs.readFileSync(`/usr/share/doc/${line.split(':')[0]}/copyright`, 'utf8');
  }
  throw new Error(`no package holds ${file}`);
}

test('the setup program\'s libraries are covered too: the notice of each is in the file', () => {
  const setup = env('CALVAREN_SETUP');
  const resolved = new Map([...execFileSync('ldd', [setup], { encoding: 'utf8' }).matchAll(/^\s*(\S+) => (\/\S+)/gm)]
    .map((m) => [m[1], m[2]]));
  const needed = [...execFileSync('readelf', ['-d', '-W', setup], { encoding: 'utf8' })
    .matchAll(/\(NEEDED\)\s+Shared library: \[([^\]]+)\]/g)].map((m) => m[1]);
  assert.ok(needed.includes('libQt6Network.so.6'), needed.join(' '));
  for (const soname of needed.filter((n) => !n.startsWith('ld-linux'))) {
    assert.ok(resolved.has(soname), `ldd finds ${soname}`);
    assert.ok(notices.includes(copyrightOfLibrary(resolved.get(soname)).trimEnd()), soname);
  }
});

test('the named components carry their authors\' notices', () => {
  const table = [
    [/^RNNoise: /, ['Jean-Marc Valin', 'Xiph.Org Foundation', 'in source and binary forms']],
    [/^lucide-static: /, ['ISC License', 'Lucide Icons and Contributors', 'Cole Bemis']],
    [/linked: .*libQt6Core\.so\.6/, ['The Qt Company', 'Lesser General Public License']],
    [/linked: .*libQt6WebEngineCore\.so\.6/, ['The Qt Company', 'chromium']],
    [/linked: libsodium\.so\.23/, ['Frank Denis', 'License: ISC']],
    [/compiled in: Boost headers/, ['Boost Software License - Version 1.0']],
    [/compiled into denoise\.wasm: the C library/, ['wasi-libc']],
    [/linked: libssl\.so\.3/, ['OpenSSL', 'Apache License']],
    [/linked: libcurl\.so\.4/, ['Daniel Stenberg']],
    [/^Licence text LGPL-3\b/, ['LESSER GENERAL PUBLIC LICENSE', 'Version 3, 29 June 2007']],
  ];
  for (const [heading, phrases] of table) {
    const found = sectionOf(heading);
    assert.equal(found.length, 1, `one section for ${heading}`);
    for (const phrase of phrases) assert.ok(found[0].body.includes(phrase), `${found[0].heading}: "${phrase}"`);
  }
});

test('the installer carries the notices file, and the setup program carries that installer', () => {
  const installer = fs.readFileSync(env('TOLVANE_INSTALLER'));
  const line = Number(/^payload_line=(\d+)$/m.exec(installer.subarray(0, 65536).toString('latin1'))[1]);
  let start = 0;
  for (let n = 1; n < line; n += 1) start = installer.indexOf(10, start) + 1;
  const packed = execFileSync('tar', ['-xzO', 'NOTICES.txt'], { input: installer.subarray(start), maxBuffer: 1 << 26 });
  assert.equal(packed.toString('utf8'), notices);
  assert.ok(fs.readFileSync(env('CALVAREN_SETUP')).includes(installer), 'Calvaren-setup holds the installer');
});
