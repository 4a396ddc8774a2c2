// scripts/import-circles.mjs: the static imports of the JavaScript modules
// go one way only. A small tree shows what counts as an import and that a
// circle is found; the repository itself has none.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { execFileSync, spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const script = path.join(root, 'scripts', 'import-circles.mjs');

function run(dir) {
  const r = spawnSync(process.execPath, [script, dir], { encoding: 'utf8' });
  return { status: r.status, out: r.stdout + r.stderr };
}

// A git work tree holding `files` (path → text), none of them committed.
function tree(files) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tolvane-import-circles-'));
  execFileSync('git', ['init', '-q', dir]);
  for (const [name, text] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(dir, name)), { recursive: true });
    fs.writeFileSync(path.join(dir, name), text);
  }
  return dir;
}

test('a circle through a re-export is found; dynamic imports and imports written in text are not statements', () => {
  const dir = tree({
    'ui/a.js': "import { b } from './b.js';\nexport const a = 1;\n",
    'ui/b.js': [
      "import {\n  c,\n} from './sub/c.js';",
      'export const b = 2;',
      "// import { a } from './a.js';",
      "/* export * from './a.js'; */",
      "const page = `import { a } from './a.js';`;",
      "const re = /import '.\\/a.js'/;",
      "export async function later() { return import('./a.js'); }",
      "function inner() { const s = \"export * from './a.js'\"; return s; }",
    ].join('\n'),
    'ui/sub/c.js': "export * from '../a.js';\nimport 'node:fs';\nimport x from 'some-package';\n",
    'ui/d.mjs': "import './d.mjs';\n",
    'ui/e.js': "import { b } from './b.js';\n",
    'node_modules/p/x.js': "import './y.js';\n",
    'node_modules/p/y.js': "import './x.js';\n",
  });
  try {
    const r = run(dir);
    assert.equal(r.status, 1, r.out);
    const circles = r.out.split('\n').filter((l) => l.includes(' -> '));
    assert.deepEqual(circles.sort(), [
      'ui/a.js -> ui/b.js -> ui/sub/c.js -> ui/a.js',
      'ui/d.mjs -> ui/d.mjs',
    ]);
    assert.match(r.out, /5 modules, 2 circle\(s\)/);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('the modules of this repository import one way only', () => {
  const r = run(root);
  assert.equal(r.status, 0, r.out);
  assert.match(r.out, / 0 circle\(s\)/);
});
