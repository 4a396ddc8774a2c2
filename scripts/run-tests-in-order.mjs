// Runs the node test files given, in the order given, `--concurrency n` at a
// time, and prints one TAP report; exits 1 where a test failed. (Node's own
// `--test` takes its files in the order of their names, so the longest
// files, started last, would run alone at the end.)
import path from 'node:path';
import { run } from 'node:test';
import { tap } from 'node:test/reporters';

const args = process.argv.slice(2);
let concurrency = 1;
const files = [];
for (let i = 0; i < args.length; i++) {
  if (args[i] === '--concurrency') concurrency = Number(args[++i]);
  else files.push(path.resolve(args[i]));
}
if (!(concurrency >= 1) || !files.length) {
  console.error('usage: run-tests-in-order.mjs [--concurrency n] file…');
  process.exit(2);
}
const stream = run({ files, concurrency });
stream.on('test:fail', () => { process.exitCode = 1; });
stream.compose(tap).pipe(process.stdout);
