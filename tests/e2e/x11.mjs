// The X server's side of a real-program test: xdotool runs that must
// succeed, the program's window, and its place on the screen.
import assert from 'node:assert/strict';
import { run, sleep } from './harness.mjs';

// An xdotool run on `display` that fails the test when xdotool fails;
// answers its output.
export async function xdotool(display, args) {
  const r = await run('xdotool', args, { DISPLAY: display });
  assert.equal(r.code, 0, `xdotool ${args.join(' ')}: ${r.stderr}`);
  return r.stdout.trim();
}

// The first visible window titled as `name` (a regular expression) of
// program `app`, or of any program where `app` is null (one started by
// another process), once the X server shows it. Qt also keeps an unmapped
// helper window named after the application: only visible ones count.
export async function windowOf(display, app, name = '^Calvaren') {
  const pid = app ? ['--pid', String(app.proc.pid)] : [];
  for (let i = 0; ; i++) {
    const found = await run('xdotool', ['search', '--all', '--onlyvisible', ...pid, '--name', name], { DISPLAY: display });
    if (found.code === 0 && found.stdout.trim()) return found.stdout.trim().split('\n')[0];
    assert.ok(i < 300, `no window titled ${name}: ${found.stderr}`);
    await sleep(100);
  }
}

export async function geometry(display, id) {
  const out = await xdotool(display, ['getwindowgeometry', id]);
  const pos = /Position: (-?\d+),(-?\d+)/.exec(out);
  const size = /Geometry: (\d+)x(\d+)/.exec(out);
  assert.ok(pos && size, `the window's geometry: ${out}`);
  return { x: Number(pos[1]), y: Number(pos[2]), width: Number(size[1]), height: Number(size[2]) };
}

// Moves and sizes the window as a person would (`box`: x, y, width,
// height), and waits until the X server holds it there.
export async function placeWindow(display, id, box) {
  for (let i = 0; ; i++) {
    await xdotool(display, ['windowmove', id, String(box.x), String(box.y)]);
    await xdotool(display, ['windowsize', id, String(box.width), String(box.height)]);
    const now = await geometry(display, id);
    if (now.x === box.x && now.y === box.y && now.width === box.width && now.height === box.height) return;
    assert.ok(i < 100, `the window stays at ${JSON.stringify(now)}, not at ${JSON.stringify(box)}`);
    await sleep(100);
  }
}
