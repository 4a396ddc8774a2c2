// Sign-up and resume end to end: the real program under Xvfb against the
// loopback protocol server, driven over the DevTools protocol.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync, statSync, truncateSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { buildDir, sleep, startProgram, waitFor, serverControl, useXvfbAndServer } from './harness.mjs';

let dataHome;
let app;

const control = (op, body) => serverControl(server, op, body);


const { xvfb, server } = useXvfbAndServer({}, async () => {
  dataHome = mkdtempSync(path.join(tmpdir(), 'tolvane-e2e-session-'));
});

after(async () => {
  if (dataHome) rmSync(dataHome, { recursive: true, force: true });
});

test('sign-up answers the authentication reply, events arrive as "srv", and a restart resumes the session', async () => {
  app = await startProgram({ display: xvfb.display, env: { XDG_DATA_HOME: dataHome } });
  const url = JSON.stringify(server.url);

  // Collect every "srv" event the page receives from now on.
  await app.cdp.eval(`T.event.listen('srv', (e) => { (window.__srv ||= []).push(e.payload); }).then(() => true)`);

  const reply = await app.cdp.eval(`T.core.invoke('signup', { url: ${url}, username: 'Ada', displayName: 'Ada L',
    password: 'correct horse battery', email: null }).then((v) => ({ ok: v }), (e) => ({ err: String(e) }))`);
  assert.ok(reply.ok, `signup failed: ${reply.err}`);
  assert.equal(reply.ok.t, 'auth_ok');
  assert.equal(reply.ok.me.username, 'ada');

  // The session is live: a raw ping comes back as a "srv" event.
  assert.equal(await app.cdp.eval(`T.core.invoke('send', { msg: { t: 'ping' } })`), null);
  assert.ok(await waitFor(app.cdp, `(window.__srv || []).some((p) => p.t === 'pong')`, 10000),
    `no pong among the srv events: ${JSON.stringify(await app.cdp.eval('window.__srv || []'))}`);

  // The encrypted paths refuse the raw send; the own safety number exists.
  const refused = await app.cdp.eval(`T.core.invoke('send', { msg: { t: 'pre_login', username: 'ada' } })
    .then(() => 'resolved', (e) => e)`);
  assert.equal(refused, 'Use the encrypted commands for this');
  const fingerprint = await app.cdp.eval(`T.core.invoke('my_fingerprint')`);
  assert.equal(typeof fingerprint, 'string');
  assert.ok(fingerprint.length > 0);

  // A data upload into the System conversation, then its preview through
  // the server's file interface: the bytes come back unchanged.
  assert.equal(await app.cdp.eval(`T.core.invoke('send', { msg: { t: 'create_server', name: 'Lab' } })`), null);
  assert.ok(await waitFor(app.cdp, `(window.__srv || []).some((p) => p.t === 'server_added')`, 10000));
  const added = await app.cdp.eval(`window.__srv.find((p) => p.t === 'server_added')`);
  const channel = added.server.channels.find((c) => c.kind === 'text').id;
  await app.cdp.eval(`T.event.listen('transfer', (e) => { (window.__transfers ||= []).push(e.payload); }).then(() => true)`);
  const content = Buffer.from('hello from the e2e test\n').toString('base64');
  const id = await app.cdp.eval(`T.core.invoke('upload_data', { channelId: ${channel}, name: 'note.txt',
    mime: 'text/plain', data: '${content}' })`);
  assert.equal(typeof id, 'number');
  assert.ok(await waitFor(app.cdp, `(window.__transfers || []).some((p) => p.id === ${id} && p.t !== 'progress')`, 15000));
  const done = await app.cdp.eval(`window.__transfers.find((p) => p.id === ${id} && p.t !== 'progress')`);
  assert.equal(done.t, 'done', JSON.stringify(done));
  const preview = await app.cdp.eval(`T.core.invoke('file_preview', { file: ${JSON.stringify(done.file)} })
    .then((v) => ({ ok: v }), (e) => ({ err: String(e) }))`);
  assert.equal(preview.ok, `data:application/octet-stream;base64,${content}`, preview.err);

  // A message with that file: the server's echo comes back opened as a "srv" event.
  const sent = await app.cdp.eval(`T.core.invoke('send_message', { channelId: ${channel}, text: 'first words',
    files: [${JSON.stringify(done.file)}] })`);
  assert.deepEqual(sent, { skipped: [] });
  assert.ok(await waitFor(app.cdp, `(window.__srv || []).some((p) => JSON.stringify(p).includes('first words'))`, 10000),
    `the message never came back: ${JSON.stringify(await app.cdp.eval('window.__srv || []')).slice(0, 2000)}`);

  const session = await app.cdp.eval(`T.core.invoke('get_session')`);
  assert.deepEqual(session, { last_url: server.url, profile: 'default', saved: { url: server.url, username: 'ada' } });
  const identity = path.join(dataHome, 'app.calvaren.tolvane/profiles/default/identity.json');
  assert.equal(statSync(identity).mode & 0o777, 0o600);
  assert.deepEqual(app.problems, []);

  // Closing the window while an upload runs: the upload is cancelled at its
  // next chunk and the program ends promptly instead of finishing it.
  const big = path.join(dataHome, 'big.bin');
  writeFileSync(big, Buffer.alloc(0));
  truncateSync(big, 48 * 1024 * 1024);
  await control('fault-chunk', { match: { method: 'PUT' }, action: { stallMs: 4000 }, times: 10 });
  const uploadId = await app.cdp.eval(`T.core.invoke('upload_file', { channelId: ${channel}, path: ${JSON.stringify(big)} })`);
  assert.ok(await waitFor(app.cdp, `(window.__transfers || []).some((p) => p.id === ${uploadId} && p.t === 'progress')`, 20000));
  const closing = Date.now();
  const ended = new Promise((resolve) => app.proc.once('exit', (code) => resolve(code)));
  app.cdp.eval(`T.window.getCurrentWindow().close()`).catch(() => {});
  const code = await Promise.race([ended, sleep(15000).then(() => 'still running')]);
  assert.equal(code, 0);
  assert.ok(Date.now() - closing < 12000, `exit took ${Date.now() - closing} ms`);
  await control('clear-faults', {});
  await app.close();
  app = null;

  // Same profile, new process: the page's own start-up resumes the session
  // and shows the signed-in frame.
  app = await startProgram({ display: xvfb.display, env: { XDG_DATA_HOME: dataHome } });
  const shown = await waitFor(app.cdp, `!!document.querySelector('.layout')`, 30000);
  await sleep(1000);  // the frame's entrance animation
  const screen = await app.cdp.send('Page.captureScreenshot', { format: 'png' });
  const shots = path.join(buildDir, 'screenshots');
  mkdirSync(shots, { recursive: true });
  writeFileSync(path.join(shots, 'signed-in.png'), Buffer.from(screen.data, 'base64'));
  assert.ok(shown, `the signed-in frame never appeared: ${await app.cdp.eval('document.body.innerText.slice(0, 300)')}`);
  assert.equal(await app.cdp.eval(`T.core.invoke('my_fingerprint')`), fingerprint);
  assert.deepEqual(app.problems, []);

  // Logging out forgets the sign-in but keeps the address; logging in again
  // with the password brings the same keys back from the server's backup.
  assert.equal(await app.cdp.eval(`T.core.invoke('logout')`), null);
  assert.deepEqual(await app.cdp.eval(`T.core.invoke('get_session')`),
    { last_url: server.url, profile: 'default', saved: null });
  assert.equal(await app.cdp.eval(`T.core.invoke('my_fingerprint').then(() => 'resolved', (e) => e)`), 'Not logged in');
  const wrong = await app.cdp.eval(`T.core.invoke('login', { url: ${url}, username: 'ada', password: 'not the password' })
    .then(() => 'resolved', (e) => e)`);
  assert.equal(wrong, 'Invalid username or password');
  const again = await app.cdp.eval(`T.core.invoke('login', { url: ${url}, username: ' ADA ', password: 'correct horse battery' })`);
  assert.equal(again.t, 'auth_ok');
  assert.equal(again.me.username, 'ada');
  assert.equal(await app.cdp.eval(`T.core.invoke('my_fingerprint')`), fingerprint);
});
