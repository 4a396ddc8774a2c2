// scripts/check-own-code on small repositories: it passes the project's own
// files and names each kind of file that another project wrote.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { execFileSync, spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const script = path.join(root, 'scripts', 'check-own-code');
const iconPackage = path.join(root, 'node_modules', 'lucide-static');

// A repository holding `files` (path → text), all tracked unless listed in
// `untracked`; the result of the check on it.
function check(files, untracked = []) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tolvane-own-code-'));
  try {
    execFileSync('git', ['init', '-q', dir]);
    for (const [name, text] of Object.entries(files)) {
      fs.mkdirSync(path.dirname(path.join(dir, name)), { recursive: true });
      fs.writeFileSync(path.join(dir, name), text);
    }
    const tracked = Object.keys(files).filter((f) => !untracked.includes(f));
    if (tracked.length) execFileSync('git', ['-C', dir, 'add', '--', ...tracked]);
    const r = spawnSync(script, [dir], { encoding: 'utf8', env: { ...process.env, TOLVANE_ICON_PACKAGE_DIR: iconPackage } });
    return { status: r.status, out: r.stdout + r.stderr };
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// One drawing of the icon package, as it ships it.
const packageDrawing = /\sd="([^"]{24,})"/.exec(fs.readFileSync(path.join(iconPackage, 'icons', 'bell.svg'), 'utf8'))[1];
// The licence notices the check must find, put together at run time so that
// a plain search for such notices does not take this test for a copy.
const notice = (...parts) => parts.join('');
const own = {
  'src/main.c': '/* The program\'s entry point. */\nint main(void) { return 0; }\n',
  'ui/icons.js': "export const BELL = '<path d=\"M6 8a6 6 0 0 1 12 0c0 7 3 9 3 9H3s3-2 3-9\"/>';\n",
  'README.md': 'RNNoise (BSD licence) is fetched by scripts/install-deps; see lib/denoise.\n',
};

test('the project\'s own files pass, and so does a copy that is not tracked', () => {
  const r = check({ ...own, 'build/deps/rnnoise/src/kiss_fft.c': `/* ${notice('Copyright (', 'c)')} 2003-2004, Mark Borgerding */\n` },
    ['build/deps/rnnoise/src/kiss_fft.c']);
  assert.equal(r.status, 0, r.out);
  assert.match(r.out, /this project's own/);
});

test('each kind of copied file is named, one finding a line', () => {
  const cases = [
    ['lib/x/rnnoise/src/rnn_data.c', 'float weights[] = {0};\n', /rnn_data\.c: a file of RNNoise/],
    ['vendor/kiss_fft.h', '#pragma once\n', /vendor\/kiss_fft\.h: a file of RNNoise/],
    ['lib/thing.c', `/* ${notice('Copyright (', 'c)')} 2017, Mozilla */\nint x;\n`, /lib\/thing\.c:1:.*another project's notice/],
    ['lib/other.js', `// ${notice('SPDX-License-', 'Identifier')}: MIT\n`, /lib\/other\.js:1:/],
    ['lib/perm.txt', `${notice('Permission is hereby ', 'granted')}, free of charge, to any person\n`, /lib\/perm\.txt:1:/],
    ['lib/bsd.h', ` * ${notice('Redistribution and use in ', 'source and binary forms')}, with or without\n`, /lib\/bsd\.h:1:/],
    ['lib/model.c', 'const struct RNNModel rnnoise_model_orig = {0};\n', /lib\/model\.c:1:/],
    ['ui/bell.js', `export const BELL = '<path d="${packageDrawing}"/>';\n`, /ui\/bell\.js: path data of the icon package/],
  ];
  const r = check({ ...own, ...Object.fromEntries(cases.map(([file, text]) => [file, text])) });
  assert.equal(r.status, 1, r.out);
  for (const [file, , finding] of cases) assert.match(r.out, finding, file);
  assert.match(r.out, new RegExp(`check-own-code: ${cases.length} finding\\(s\\)`));
});

test('this repository is clean', () => {
  const r = spawnSync(script, [root], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stdout + r.stderr);
});
