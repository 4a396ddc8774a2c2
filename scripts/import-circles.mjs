#!/usr/bin/env node
// Finds circles among the static imports of the repository's JavaScript
// modules (.js, .mjs): a module that, through its `import … from` and
// `export … from` statements, comes back to itself. Dynamic `import()` does
// not count: it loads after the importing module has run, so it cannot make
// two modules wait on each other's evaluation. Only relative specifiers are
// followed; packages and `node:` modules are outside the tree.
//
//   scripts/import-circles.mjs [DIR]   (default: this repository)
//
// Prints each circle as a chain of paths and exits 1 when there is one.

import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';

// The specifiers of the static import and re-export statements of `text`.
// Comments, strings, template literals and regular expressions are passed
// over, so an `import` written inside them is not taken for a statement;
// static imports stand at the top level only, outside any braces.
export function staticImports(text) {
  const out = [];
  let depth = 0;
  let last = ''; // the last significant character, to tell a regex from a division
  let i = 0;
  const n = text.length;
  const skipString = (q) => {
    for (i++; i < n && text[i] !== q; i++) if (text[i] === '\\') i++;
    i++;
  };
  const skipTemplate = () => {
    for (i++; i < n && text[i] !== '`'; i++) {
      if (text[i] === '\\') { i++; continue; }
      if (text[i] === '$' && text[i + 1] === '{') {
        let d = 1;
        for (i += 2; i < n && d > 0; i++) {
          const c = text[i];
          if (c === '{') d++;
          else if (c === '}') d--;
          else if (c === '\'' || c === '"') { skipString(c); i--; }
          else if (c === '`') { skipTemplate(); i--; }
        }
        i--;
      }
    }
    i++;
  };
  const skipRegex = () => {
    let inClass = false;
    for (i++; i < n; i++) {
      const c = text[i];
      if (c === '\\') { i++; continue; }
      if (c === '\n') break;
      if (inClass) { if (c === ']') inClass = false; continue; }
      if (c === '[') inClass = true;
      else if (c === '/') break;
    }
    i++;
  };
  while (i < n) {
    const c = text[i];
    if (c === '/' && text[i + 1] === '/') { while (i < n && text[i] !== '\n') i++; continue; }
    if (c === '/' && text[i + 1] === '*') { const e = text.indexOf('*/', i + 2); i = e < 0 ? n : e + 2; continue; }
    if (c === '\'' || c === '"') { skipString(c); last = 'a'; continue; }
    if (c === '`') { skipTemplate(); last = 'a'; continue; }
    if (c === '/') {
      if (last === '' || '(,=:[!&|?{};+-*%<>~^'.includes(last)) { skipRegex(); last = 'a'; continue; }
      i++; last = '/'; continue;
    }
    if (/[A-Za-z_$]/.test(c)) {
      const m = /^[A-Za-z_$][\w$]*/.exec(text.slice(i, i + 64));
      const word = m[0];
      const before = i > 0 ? text[i - 1] : '';
      if (depth === 0 && before !== '.' && (word === 'import' || word === 'export')) {
        const rest = text.slice(i, i + 4000);
        const s = word === 'import'
          ? /^import\s*(?:[\w$*{}\s,]+?\s*from\s*)?(['"])([^'"\n]+)\1/.exec(rest)
          : /^export\s*(?:\*\s*(?:as\s+[\w$]+\s*)?|\{[^}]*\}\s*)from\s*(['"])([^'"\n]+)\1/.exec(rest);
        if (s) {
          out.push(s[2]);
          i += s[0].length;
          last = 'a';
          continue;
        }
      }
      // `return /x/` and the like start a regex after a keyword
      last = ['return', 'typeof', 'case', 'do', 'else', 'in', 'of', 'void', 'yield', 'await'].includes(word) ? '(' : 'a';
      i += word.length;
      continue;
    }
    if (c === '{') depth++;
    else if (c === '}') depth = Math.max(0, depth - 1);
    if (!/\s/.test(c)) last = c === ')' || c === ']' ? 'a' : c;
    i++;
  }
  return out;
}

// The JavaScript modules of the tree at `root` that git knows of (tracked,
// or untracked and not ignored), as paths relative to it.
export function listModules(root) {
  const out = execFileSync('git', ['-C', root, 'ls-files', '-co', '--exclude-standard', '-z', '--', '*.js', '*.mjs'], { encoding: 'utf8' });
  return out.split('\0').filter((f) => f && !f.split('/').includes('node_modules') && fs.existsSync(path.join(root, f)));
}

// The graph of static imports among `files` (relative to `root`): each file
// to the files of the tree it imports.
export function importGraph(root, files) {
  const known = new Set(files);
  const graph = new Map();
  for (const f of files) {
    const deps = [];
    for (const spec of staticImports(fs.readFileSync(path.join(root, f), 'utf8'))) {
      if (!spec.startsWith('./') && !spec.startsWith('../')) continue;
      const to = path.posix.normalize(path.posix.join(path.posix.dirname(f), spec));
      if (known.has(to)) deps.push(to);
    }
    graph.set(f, deps);
  }
  return graph;
}

// The circles of `graph`: one per strongly connected group of two or more
// modules (or a module importing itself), each as a chain that starts and
// ends at the same module.
export function findCircles(graph) {
  const index = new Map();
  const low = new Map();
  const onStack = new Set();
  const stack = [];
  const groups = [];
  let next = 0;
  const visit = (v) => {
    index.set(v, next); low.set(v, next); next++;
    stack.push(v); onStack.add(v);
    for (const w of graph.get(v) || []) {
      if (!index.has(w)) { visit(w); low.set(v, Math.min(low.get(v), low.get(w))); }
      else if (onStack.has(w)) low.set(v, Math.min(low.get(v), index.get(w)));
    }
    if (low.get(v) === index.get(v)) {
      const group = [];
      let w;
      do { w = stack.pop(); onStack.delete(w); group.push(w); } while (w !== v);
      if (group.length > 1 || (graph.get(v) || []).includes(v)) groups.push(group);
    }
  };
  for (const v of [...graph.keys()].sort()) if (!index.has(v)) visit(v);
  // One chain through each group: from its first module, the shortest way back.
  return groups.map((group) => {
    const inGroup = new Set(group);
    const start = [...group].sort()[0];
    const from = new Map([[start, null]]);
    const queue = [start];
    while (queue.length) {
      const v = queue.shift();
      for (const w of graph.get(v) || []) {
        if (w === start) {
          const back = [];
          for (let u = v; u !== null; u = from.get(u)) back.push(u);
          return back.reverse().concat(start);
        }
        if (inGroup.has(w) && !from.has(w)) { from.set(w, v); queue.push(w); }
      }
    }
    return [start, start];
  });
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const root = path.resolve(process.argv[2] || path.join(path.dirname(fileURLToPath(import.meta.url)), '..'));
  const files = listModules(root);
  const circles = findCircles(importGraph(root, files));
  for (const c of circles) console.log(c.join(' -> '));
  console.log(`import-circles: ${files.length} modules, ${circles.length} circle(s)`);
  process.exit(circles.length ? 1 : 0);
}
