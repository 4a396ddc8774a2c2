// The X server's side of a real-program test: xdotool runs that must
// succeed, the program's window, and its place on the screen.
import assert from 'node:assert/strict';
import net from 'node:net';
import { run, sleep } from './harness.mjs';

// An xdotool run on `display` that fails the test when xdotool fails;
// answers its output.
export async function xdotool(display, args) {
  const r = await run('xdotool', args, { DISPLAY: display });
  assert.equal(r.code, 0, `xdotool ${args.join(' ')}: ${r.stderr}`);
  return r.stdout.trim();
}

// The visible windows titled as `name` (a regular expression) of program
// `app`, or of any program where `app` is null (one started by another
// process), as the X server shows them now: their ids, none as []. Qt also
// keeps an unmapped helper window named after the application: only
// visible ones count.
export async function windowsTitled(display, app, name = '^Calvaren') {
  const pid = app ? ['--pid', String(app.proc.pid)] : [];
  const found = await run('xdotool', ['search', '--all', '--onlyvisible', ...pid, '--name', name], { DISPLAY: display });
  // (a search that finds nothing ends with 1 and says nothing)
  assert.ok(found.code === 0 || (found.code === 1 && !found.stderr.trim()), `xdotool search ${name}: ${found.stderr}`);
  return found.stdout.trim().split('\n').filter(Boolean);
}

// The first of those windows, once the X server shows one.
export async function windowOf(display, app, name = '^Calvaren') {
  for (let i = 0; ; i++) {
    const [id] = await windowsTitled(display, app, name);
    if (id) return id;
    assert.ok(i < 300, `no window titled ${name}`);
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

// The startup notification messages broadcast on the root window of
// `display` (X messages of type _NET_STARTUP_INFO_BEGIN, then
// _NET_STARTUP_INFO: a text in 20-byte pieces, ending at its NUL), each as
// one text once whole, in `messages` of the answer, from the moment the
// answer resolves on. Spoken over the X protocol itself (no tool here
// prints a client message's bytes); `close()` ends it.
export async function startupMessages(display) {
  const socket = net.createConnection(`/tmp/.X11-unix/X${/^:(\d+)/.exec(display)[1]}`);
  const pad = (n) => (n + 3) & ~3;
  let input = Buffer.alloc(0);
  let failure = null;
  let wake = () => {};
  socket.on('data', (d) => { input = Buffer.concat([input, d]); wake(); });
  socket.on('error', (e) => { failure = e; wake(); });
  socket.on('close', () => { failure ??= new Error('the X connection closed'); wake(); });
  const bytes = async (n) => {
    while (input.length < n) {
      if (failure) throw failure;
      await new Promise((resolve) => { wake = resolve; });
    }
    const out = input.subarray(0, n);
    input = input.subarray(n);
    return out;
  };
  // the connection's set-up: little-endian, protocol 11.0, no authorization
  const setup = Buffer.alloc(12);
  setup.write('l', 0, 'latin1');
  setup.writeUInt16LE(11, 2);
  socket.write(setup);
  const head = await bytes(8);
  const body = await bytes(head.readUInt16LE(6) * 4);
  assert.equal(head[0], 1, `the X server refused the connection: ${body.toString('latin1')}`);
  const vendorLength = body.readUInt16LE(16);
  const formats = body[21];
  const root = body.readUInt32LE(32 + pad(vendorLength) + 8 * formats);

  // PropertyChangeMask on the root window: the mask the messages are sent to
  const select = Buffer.alloc(16);
  select[0] = 2; // ChangeWindowAttributes
  select.writeUInt16LE(4, 2);
  select.writeUInt32LE(root, 4);
  select.writeUInt32LE(0x800, 8); // the event mask, which follows
  select.writeUInt32LE(0x400000, 12);
  socket.write(select);
  const atoms = [];
  for (const name of ['_NET_STARTUP_INFO_BEGIN', '_NET_STARTUP_INFO']) {
    const request = Buffer.alloc(8 + pad(name.length));
    request[0] = 16; // InternAtom
    request.writeUInt16LE(request.length / 4, 2);
    request.writeUInt16LE(name.length, 4);
    request.write(name, 8, 'latin1');
    socket.write(request);
  }
  // (the server answers in order: once both atoms are known, the root
  // window's mask is set)
  const packet = async () => {
    const p = await bytes(32);
    assert.notEqual(p[0], 0, `X error ${p[1]} for request ${p[10]}`);
    if (p[0] === 1) await bytes(p.readUInt32LE(4) * 4);
    return p;
  };
  while (atoms.length < 2) {
    const p = await packet();
    if (p[0] === 1) atoms.push(p.readUInt32LE(8));
  }
  const [begin, more] = atoms;
  const messages = [];
  const partial = new Map(); // by the window a message names
  const reading = (async () => {
    for (;;) {
      let p;
      try { p = await packet(); } catch { return; }
      if ((p[0] & 0x7f) !== 33 || p[1] !== 8) continue; // a client message of bytes
      const type = p.readUInt32LE(8);
      const window = p.readUInt32LE(4);
      if (type === begin) partial.set(window, Buffer.alloc(0));
      else if (type !== more || !partial.has(window)) continue;
      const text = Buffer.concat([partial.get(window), p.subarray(12, 32)]);
      const end = text.indexOf(0);
      if (end < 0) {
        partial.set(window, text);
      } else {
        partial.delete(window);
        messages.push(text.subarray(0, end).toString('utf8'));
      }
    }
  })();
  return { messages, close: () => { socket.destroy(); return reading; } };
}
