// Attachments: limits, uploads and their transfer events, the composer's
// file cards, drops, the media filter, previews, saving and the image viewer.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, ok, fail, never, text, shot } from './harness.mjs';
import { encodePng, jpegWithMetadata, pngChunk } from './png.mjs';
import { NOT_SAVED, SAVED, richReply, serverInfo, dmInfo, channel, member, userInfo, messageView, ME } from './fixtures.mjs';

const env = useBrowser(before, after);

// real, decodable pictures: one colour with a diagonal band, so they are not flat
const png = (w, h, colour) => encodePng(w, h, (x, y) => (Math.abs(x - y * (w / h)) < w / 8 ? [240, 200, 90] : colour));
const PNG_640 = png(640, 400, [60, 90, 160]);
const PNG_640_B64 = PNG_640.toString('base64');
const PNG_SMALL_B64 = png(48, 32, [150, 60, 90]).toString('base64');
const dataUrl = (b64) => 'data:image/png;base64,' + b64;
const SVG_URL = 'data:image/svg+xml;base64,' + Buffer.from('<svg xmlns="http://www.w3.org/2000/svg"><script>window.pwned=1</script></svg>').toString('base64');

const MiB = 1024 * 1024;
const HOSTILE = '<img src=x onerror="window.pwned=1">.png';

// Bob (2) is a friend with a DM (200); Carol (3) is no friend and has a DM
// (201); server 100 has no boosts, server 300 has one.
function world(fields = {}) {
  const bob = userInfo(2, { username: 'bob', display_name: 'Bob' });
  const carol = userInfo(3, { username: 'carol', display_name: 'Carol' });
  return richReply({
    servers: [
      serverInfo(100, { name: 'Home', channels: [channel(101, 100, 'general')], members: [member(ME), member(bob), member(carol)] }),
      serverInfo(300, { name: 'Boosted', boosts: 1, channels: [channel(301, 300, 'lobby')], members: [member(ME), member(carol)] }),
    ],
    dms: [dmInfo(200, [ME, bob]), dmInfo(201, [ME, carol])],
    ...fields,
  });
}

// The sign-in screen with the store filled by hand: the attachments module
// needs the store, not the signed-in views.
async function bare(answers = {}, reply = world()) {
  const b = await env.open({ answers: { get_session: ok(NOT_SAVED), ...answers } });
  await b.page.waitForSelector('.auth-form');
  await b.page.evaluate(async (r) => {
    window.F = await import('/js/files.js');
    window.St = await import('/js/state.js');
    const { S } = window.St;
    S.me = r.me;
    S.limits = r.limits;
    S.plusUntil = r.plus_until;
    for (const s of r.servers) {
      S.servers.set(s.id, { id: s.id, name: s.name, channels: s.channels, members: new Set(s.members.map((m) => m.user.id)), boosts: s.boosts });
    }
    for (const d of r.dms) S.dms.set(d.channel.id, { id: d.channel.id, name: d.channel.name, members: d.members.map((m) => m.user.id) });
    for (const rel of r.relationships) S.rels.set(rel.user.id, rel.kind);
    window.ev = [];
    window.v = { cid: 101, files: [] };
    window.track = (it, what) => window.ev.push([it ? it.name : null, what]);
    // an empty chat body for attachments and the viewer's scope
    document.getElementById('app').replaceChildren();
    window.body = document.createElement('div');
    window.body.className = 'chat-body';
    document.getElementById('app').appendChild(window.body);
  }, reply);
  return b;
}

const toasts = (p) => p.locator('#toasts .toast').allTextContents();
const waitFor = (b, fn, arg) => b.page.waitForFunction(fn, arg, { polling: 20 });

test('file limit per channel, tier and boost; no limits known means no limit', async () => {
  const b = await bare();
  const cases = [
    // [limits, plus, channel, expected]
    ['known', false, 101, 26214400],
    ['known', false, 200, 26214400],
    ['known', false, 301, 524288000],
    ['known', true, 101, 524288000],
    ['known', false, 999, 26214400],
    ['off', false, 101, 524288000],
    ['none', false, 101, null],
  ];
  for (const [lim, plus, cid, want] of cases) {
    const got = await b.page.evaluate(([l, pl, c]) => {
      const { S } = St;
      S.limits = l === 'none' ? null : { tiers_enabled: l !== 'off', free_file_max: 26214400, plus_file_max: 524288000 };
      S.plusUntil = pl ? Date.now() + 86400000 : 0;
      const n = F.fileLimit(c);
      return n === Infinity ? null : n;
    }, [lim, plus, cid]);
    assert.equal(got, want, `${lim} plus=${plus} channel ${cid}`);
  }
  assert.equal(await b.page.evaluate(() => { St.S.plusUntil = Date.now() - 1; return F.hasPlus(); }), false);
  await b.close();
});

test('ten files per message and the too-big dialog, with and without the Plus offer', async () => {
  const b = await bare({ upload_file: (args, n) => ok(n) });
  const p = b.page;
  await p.evaluate(() => {
    const list = Array.from({ length: 12 }, (_, i) => ({ path: `/tmp/f${i}.txt`, name: `f${i}.txt`, size: 10, mime: 'text/plain' }));
    F.startUploads(v, list, track);
  });
  await waitFor(b, () => v.files.every((f) => f.transfer != null));
  assert.equal(await p.evaluate(() => v.files.length), 10);
  assert.deepEqual(b.callsOf('upload_file').map((c) => c.args), Array.from({ length: 10 }, (_, i) => ({ channelId: 101, path: `/tmp/f${i}.txt` })));
  assert.deepEqual(await toasts(p), ['You can attach up to 10 files per message.']);
  assert.match(await p.getAttribute('#toasts .toast', 'class'), /\bwarn\b/);
  assert.deepEqual(await p.evaluate(() => ev), [[null, 'added']]);

  // a fresh composer: three files, the first too big, in a DM without Plus
  await p.evaluate(() => {
    window.v = { cid: 200, files: [] };
    window.opened = [];
    St.App.openSettings = (page) => opened.push(page);
    F.startUploads(v, [
      { path: '/a', name: 'huge.mov', size: 26214401, mime: 'video/quicktime' },
      { path: '/b', name: 'b.txt', size: 26214400, mime: '' },
      { path: '/c', name: 'c.txt', size: 1, mime: 'text/plain' },
    ], track);
  });
  assert.deepEqual(await p.evaluate(() => v.files.map((f) => [f.name, f.mime, f.state, f.sent])),
    [['b.txt', 'application/octet-stream', 'uploading', 0], ['c.txt', 'text/plain', 'uploading', 0]]);
  assert.equal(await p.locator('.modal').count(), 1);
  assert.equal(await text(p, '.modal h2'), 'That file is too big');
  assert.equal(await text(p, '.modal .m-text'),
    'huge.mov is larger than 25.0 MB, the most you can send here. Calvaren Plus, or a boosted server, raises it to 500 MB.');
  assert.deepEqual(await p.locator('.modal .m-foot .btn').allTextContents(), ['About Plus', 'Okay']);
  await p.click('.modal .m-foot .btn.link');
  assert.deepEqual(await p.evaluate(() => opened), ['plus']);
  await p.clock.runFor(200);
  assert.equal(await p.locator('.modal').count(), 0);

  // with Plus the limit is the top one: no offer
  await p.evaluate(() => {
    St.S.plusUntil = Date.now() + 1e9;
    F.startUploads({ cid: 101, files: [] }, [{ path: '/x', name: 'x.bin', size: 524288001, mime: '' }], () => {});
  });
  assert.equal(await text(p, '.modal .m-text'), 'x.bin is larger than 500 MB, the most you can send here.');
  assert.deepEqual(await p.locator('.modal .m-foot .btn').allTextContents(), ['Okay']);
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('transfer events: early progress and done, errors with and without a toast, cancel, ready files', async () => {
  const b = await bare({
    // ids come back late, after the core has already reported on them
    upload_file: (args) => ok({ '/a': 7, '/b': 8, '/c': 9, '/d': 10 }[args.path], { delay: 100 }),
    cancel_transfer: ok(null),
  });
  const p = b.page;
  await p.evaluate(() => F.startUploads(v, ['a', 'b', 'c', 'd'].map((n) => ({ path: '/' + n, name: n + '.bin', size: 1000, mime: 'application/zip' })), track));
  await waitFor(b, () => true);
  // cancelling before the id came back names it to the core once it is known
  await p.evaluate(() => F.cancelUpload(v.files[3]));
  await b.emit('transfer', { id: 7, t: 'progress', sent: 250, total: 1000 });
  await b.emit('transfer', { id: 8, t: 'progress', sent: 100, total: 1000 });
  await b.emit('transfer', { id: 8, t: 'done', file: { id: 5008, name: 'b.bin', mime: 'application/zip', size: 1000, key: 'k', nonce: 'n', chunks: 1, thumb: 'data:image/png;base64,AAAA', sensitive: false } });
  assert.deepEqual(await p.evaluate(() => v.files.map((f) => f.sent)), [0, 0, 0, 0], 'nothing applies before the ids are known');
  await p.clock.runFor(100);
  await waitFor(b, () => v.files.every((f) => f.transfer != null));
  assert.deepEqual(await p.evaluate(() => v.files.map((f) => [f.transfer, f.state, f.sent])),
    [[7, 'uploading', 250], [8, 'done', 1000], [9, 'uploading', 0], [10, 'uploading', 0]]);
  assert.deepEqual(await p.evaluate(() => ev.filter((e) => e[1] !== 'added')), [['a.bin', 'progress'], ['b.bin', 'progress'], ['b.bin', 'done']]);
  await b.flush();
  assert.deepEqual(b.callsOf('cancel_transfer').map((c) => c.args), [{ id: 10 }]);

  // cancel: only a running upload; the canceled error shows no toast
  await p.evaluate(() => { F.cancelUpload(v.files[2]); F.cancelUpload(v.files[1]); });
  await b.flush();
  assert.deepEqual(b.callsOf('cancel_transfer').map((c) => c.args), [{ id: 10 }, { id: 9 }]);
  await b.emit('transfer', { id: 9, t: 'error', error: 'Upload canceled' });
  await b.emit('transfer', { id: 7, t: 'error', error: 'Server said no' });
  await b.emit('transfer', { id: 7, t: 'error', error: 'a second end is ignored' });
  assert.deepEqual(await p.evaluate(() => v.files.map((f) => [f.state, f.error || ''])),
    [['error', 'Server said no'], ['done', ''], ['error', 'Upload canceled'], ['uploading', '']]);
  assert.deepEqual(await toasts(p), ['a.bin: Server said no']);

  // only finished items go into a message; the page's own fields replace the core's
  await b.emit('transfer', { id: 10, t: 'done', file: { id: 5010, name: 'd.bin', mime: 'application/zip', size: 1000, key: 'k', nonce: 'n', chunks: 1 } });
  const ready = await p.evaluate(() => {
    v.files[3].thumb = 'data:image/webp;base64,UklG';
    v.files[3].width = 640;
    v.files[3].height = 400;
    v.files[3].sensitive = true;
    return F.readyFiles(v.files);
  });
  assert.deepEqual(ready, [
    { id: 5008, name: 'b.bin', mime: 'application/zip', size: 1000, key: 'k', nonce: 'n', chunks: 1 },
    { id: 5010, name: 'd.bin', mime: 'application/zip', size: 1000, key: 'k', nonce: 'n', chunks: 1, thumb: 'data:image/webp;base64,UklG', width: 640, height: 400, sensitive: true },
  ]);
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('pasted pictures upload as data with a thumbnail; a picked picture gets its thumbnail from disk', async () => {
  const b = await bare({
    upload_data: [ok(21), fail('Invalid file data')],
    upload_file: ok(22),
    image_data: (args) => (args.path === '/pics/wide.png' ? ok(dataUrl(PNG_640_B64)) : fail('Not an image')),
  });
  const p = b.page;
  await p.evaluate((b64) => {
    const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
    const blob = new Blob([bytes], { type: 'image/png' });
    F.startUploads(v, [
      { blob, name: 'pasted-image.png', size: blob.size, mime: 'image/png' },
      { blob: new Blob([]), name: 'empty.bin', size: 0, mime: 'application/octet-stream' },
      { path: '/pics/wide.png', name: 'wide.png', size: 5000, mime: 'image/png' },
      { path: '/pics/fake.png', name: 'fake.png', size: 10, mime: 'image/png' },
    ], track);
  }, PNG_640_B64);
  await waitFor(b, () => ev.filter((e) => e[1] === 'thumb').length === 2 && v.files[1].state === 'error');
  const up = b.callsOf('upload_data').map((c) => c.args);
  assert.deepEqual(up, [
    { channelId: 101, name: 'pasted-image.png', mime: 'image/png', data: PNG_640_B64 },
    { channelId: 101, name: 'empty.bin', mime: 'application/octet-stream', data: '' },
  ]);
  assert.deepEqual(b.callsOf('image_data').map((c) => c.args.path), ['/pics/wide.png', '/pics/fake.png']);
  const thumbs = await p.evaluate(async () => Promise.all(v.files.map(async (f) => {
    if (!f.thumb) return null;
    const im = new Image();
    await new Promise((r) => { im.onload = r; im.src = f.thumb; });
    return [f.thumb.slice(0, 15), im.naturalWidth, im.naturalHeight, f.width, f.height];
  })));
  assert.deepEqual(thumbs, [['data:image/webp', 320, 200, 640, 400], null, ['data:image/webp', 320, 200, 640, 400], null]);
  assert.deepEqual(await p.evaluate(() => v.files.map((f) => f.transfer ?? null)), [21, null, 22, 22]);

  // cards: a pasted picture waits at 0 %; an empty file is finishing; a refused start failed
  const cards = await p.evaluate(() => {
    const holder = document.createElement('div');
    holder.className = 'pending-files';
    body.appendChild(holder);
    for (const it of v.files) holder.appendChild(F.pendingCard(it, () => {}));
    return [...holder.children].map((c) => [c.className, c.querySelector('.pf-meta').textContent, c.querySelector('.pf-bar i').style.width, !!c.querySelector('.pf-preview img')]);
  });
  assert.deepEqual(cards, [
    ['pf uploading', `0% of ${(PNG_640.length / 1024).toFixed(1)} KB`, '0%', true],
    ['pf error', 'Upload failed', '100%', false],
    ['pf uploading', '0% of 4.9 KB', '0%', true],
    ['pf uploading', '0% of 10 B', '0%', false],
  ]);
  assert.deepEqual(await toasts(p), ['empty.bin: Invalid file data']);
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('file cards: progress, done, sensitive toggle in place, remove; hostile names stay text', async () => {
  const b = await bare();
  const p = b.page;
  const r = await p.evaluate((bad) => {
    const removed = [];
    const card = (it) => F.pendingCard(it, (x) => removed.push(x.name));
    const holder = document.createElement('div');
    body.appendChild(holder);
    const items = [
      { key: 'k1', name: 'clip.mp4', size: 2048, mime: 'video/mp4', sent: 1024, state: 'uploading' },
      { key: 'k2', name: 'zero.txt', size: 0, mime: 'text/plain', sent: 0, state: 'uploading' },
      { key: 'k3', name: bad, size: 3 * 1048576, mime: 'IMAGE/PNG', sent: 3 * 1048576, state: 'done' },
      { key: 'k4', name: 'notes.txt', size: 2000, mime: 'text/plain', sent: 0, state: 'uploading' },
    ];
    for (const it of items) holder.appendChild(card(it));
    const desc = () => [...holder.children].map((c) => ({
      cls: c.className,
      key: c.dataset.key,
      name: c.querySelector('.pf-name').textContent,
      title: c.querySelector('.pf-name').title,
      meta: c.querySelector('.pf-meta').textContent,
      tools: [...c.querySelectorAll('.pf-tool')].map((t) => [t.className, t.getAttribute('aria-pressed'), t.dataset.tip]),
      flag: c.querySelector('.pf-flag') ? c.querySelector('.pf-flag').textContent : null,
    }));
    const before = desc();
    holder.children[0].querySelector('.pf-tool').click();
    const flipped = desc()[0];
    holder.children[0].querySelector('.pf-tool').click();
    const back = desc()[0];
    holder.children[3].querySelector('.pf-tool').click();
    return { before, flipped, back, removed, sens: items[0].sensitive, imgs: document.querySelectorAll('img[src="x"]').length };
  }, HOSTILE);
  const unmarkTip = 'Mark as sensitive (nudity, gore…)';
  assert.deepEqual(r.before, [
    { cls: 'pf uploading', key: 'k1', name: 'clip.mp4', title: 'clip.mp4', meta: '50% of 2.0 KB', tools: [['pf-tool', 'false', unmarkTip], ['pf-tool', null, 'Cancel upload']], flag: null },
    { cls: 'pf uploading', key: 'k2', name: 'zero.txt', title: 'zero.txt', meta: 'Finishing…', tools: [['pf-tool', null, 'Cancel upload']], flag: null },
    { cls: 'pf done', key: 'k3', name: HOSTILE, title: HOSTILE, meta: 'Encrypted · 3.0 MB', tools: [['pf-tool', 'false', unmarkTip], ['pf-tool', null, 'Remove']], flag: null },
    { cls: 'pf uploading', key: 'k4', name: 'notes.txt', title: 'notes.txt', meta: '0% of 2.0 KB', tools: [['pf-tool', null, 'Cancel upload']], flag: null },
  ]);
  assert.deepEqual(r.flipped.tools[0], ['pf-tool on', 'true', 'Marked sensitive: blurred for everyone until they choose to look']);
  assert.equal(r.flipped.cls, 'pf uploading sensitive');
  assert.equal(r.flipped.flag, 'Sensitive');
  assert.equal(r.back.cls, 'pf uploading');
  assert.equal(r.sens, false);
  assert.deepEqual(r.removed, ['notes.txt']);
  assert.equal(r.imgs, 0);
  assert.equal(await p.evaluate(() => window.pwned), undefined);
  await b.close();
});

test('window drops are described and handed on, hover follows the drag; the picker', async () => {
  const b = await bare({
    describe_files: (args) => ok(args.paths.filter((x) => x !== '/dir').map((x) => ({ path: x, name: x.slice(1), size: 3, mime: 'text/plain' }))),
    pick_files: [ok([{ path: '/p', name: 'p', size: 1, mime: '' }]), fail('channel closed')],
  });
  const p = b.page;
  // the webview handle is wrapped so the test can play the shell's drag events
  assert.equal(await p.evaluate(() => {
    window.drops = [];
    const real = T.webview.getCurrentWebview;
    T.webview.getCurrentWebview = () => {
      const wv = real();
      return { onDragDropEvent: (fn) => { window.dragTo = fn; return wv.onDragDropEvent(fn); } };
    };
    return F.initDragDrop((list) => drops.push(['paths', list.map((f) => f.path)]), (on) => drops.push(['hover', on]));
  }), true);
  const drag = (payload) => p.evaluate((pl) => window.dragTo({ event: 'drag-drop', payload: pl }), payload);
  await drag({ type: 'enter', paths: ['/a'], position: { x: 1, y: 1 } });
  await drag({ type: 'over', position: { x: 2, y: 2 } });
  await drag({ type: 'leave' });
  await drag({ type: 'enter', paths: ['/a', '/dir'], position: { x: 1, y: 1 } });
  await drag({ type: 'drop', paths: ['/a', '/dir'], position: { x: 1, y: 1 } });
  await waitFor(b, () => drops.some((d) => d[0] === 'paths'));
  await drag({ type: 'drop', paths: [], position: { x: 1, y: 1 } });
  assert.deepEqual(await p.evaluate(() => drops), [
    ['hover', true], ['hover', true], ['hover', false], ['hover', true], ['hover', false], ['paths', ['/a']], ['hover', false],
  ]);
  assert.deepEqual(b.callsOf('describe_files').map((c) => c.args), [{ paths: ['/a', '/dir'] }]);
  // without the webview's drop events there is nothing to listen to
  assert.equal(await p.evaluate(() => { const w = T.webview; T.webview = undefined; const r = F.initDragDrop(() => {}, () => {}); T.webview = w; return r; }), false);

  assert.deepEqual(await p.evaluate(() => F.pickFiles()), [{ path: '/p', name: 'p', size: 1, mime: '' }]);
  assert.deepEqual(await p.evaluate(() => F.pickFiles()), []);
  assert.deepEqual(await toasts(p), ['channel closed']);
  assert.deepEqual(b.errors, []);
  await b.close();
});

// ---- receiving ----

test('media filter: own pictures, off, strict, sensitive, and balanced by channel and friendship', async () => {
  const b = await bare();
  const cases = [
    // [mode, sender, channel, sensitive, veiled]
    ['strict', 1, 201, true, false],
    ['off', 3, 201, true, false],
    ['strict', 2, 101, false, true],
    ['strict', 2, 200, false, true],
    ['balanced', 2, 200, false, false],
    ['balanced', 3, 201, false, true],
    ['balanced', 3, 101, false, false],
    ['balanced', 3, 101, true, true],
    ['balanced', 2, 200, true, true],
    ['balanced', 3, 999, false, true],
    [null, 3, 201, false, true],
    [null, 3, 101, false, false],
  ];
  for (const [mode, from, cid, sensitive, want] of cases) {
    const got = await b.page.evaluate(([m, s, c, sens]) => {
      if (m == null) delete St.prefs.mediaFilter; else St.prefs.mediaFilter = m;
      return F.blurred({ id: 1, name: 'p.png', sensitive: sens }, { id: 9, sender_id: s, channel_id: c });
    }, [mode, from, cid, sensitive]);
    assert.equal(got, want, `${mode} from ${from} in ${cid} sensitive=${sensitive}`);
  }
  assert.equal(await b.page.evaluate(() => F.blurred({ id: 1, name: 'p.png', sensitive: true }, null)), false);
  await b.close();
});

test('veils name their reason; a click reveals without reaching the row, and the picture stays revealed', async () => {
  const b = await bare({ file_preview: never() });
  const p = b.page;
  const r = await p.evaluate(async (png) => {
    const msg = (id, from, cid) => ({ id, sender_id: from, channel_id: cid });
    const pic = (fields) => ({ name: 'p.png', mime: 'image/png', size: 100, data: png, ...fields });
    const veil = (el) => (el.querySelector('.att-veil') ? [...el.querySelectorAll('.att-veil b, .att-veil small, .att-veil .av-show')].map((x) => x.textContent) : null);
    St.prefs.mediaFilter = 'balanced';
    const out = {};
    out.stranger = veil(F.attachment(pic({}), msg(10, 3, 201)));
    out.sensitive = veil(F.attachment(pic({ sensitive: true }), msg(11, 2, 101)));
    St.prefs.mediaFilter = 'strict';
    out.strict = veil(F.attachment(pic({}), msg(12, 2, 200)));
    St.prefs.mediaFilter = 'balanced';
    // reveal an inline picture: its key is the message id and the file name
    window.rowClicks = 0;
    body.addEventListener('click', () => { rowClicks += 1; });
    window.box = F.attachment(pic({}), msg(13, 3, 201));
    body.appendChild(box);
    out.tipBefore = box.dataset.tip ?? null;
    return out;
  }, PNG_SMALL_B64);
  await waitFor(b, () => !box.classList.contains('loading'));
  Object.assign(r, await p.evaluate((png) => {
    const msg = (id, from, cid) => ({ id, sender_id: from, channel_id: cid });
    const pic = (fields) => ({ name: 'p.png', mime: 'image/png', size: 100, data: png, ...fields });
    box.click();
    return {
      after: [box.className, !!box.querySelector('.att-veil'), box.dataset.tip, rowClicks],
      again: F.attachment(pic({}), msg(13, 3, 201)).classList.contains('veiled'),
      otherMessage: F.attachment(pic({}), msg(14, 3, 201)).classList.contains('veiled'),
    };
  }, PNG_SMALL_B64));
  assert.deepEqual(r.stranger, ['Image hidden', 'From someone who isn’t your friend', 'Show']);
  assert.deepEqual(r.sensitive, ['Sensitive content', 'Marked sensitive by the sender', 'Show']);
  assert.deepEqual(r.strict, ['Image hidden', 'Hidden by your media filter', 'Show']);
  assert.equal(r.tipBefore, null);
  assert.deepEqual(r.after, ['att-img-wrap', false, 'p.png', 0]);
  assert.equal(r.again, false, 'drawn again, it stays revealed');
  assert.equal(r.otherMessage, true, 'the same name in another message is another picture');
  assert.deepEqual(b.errors, []);
  await b.close();
});

// The same picture as an animated PNG of one frame: a control chunk and a
// frame chunk before the image data, which an engine still decodes as a
// picture.
function animatedPng(still) {
  const frame = Buffer.alloc(26);
  frame.writeUInt32BE(still.readUInt32BE(16), 4);
  frame.writeUInt32BE(still.readUInt32BE(20), 8);
  frame.writeUInt16BE(1, 20);
  frame.writeUInt16BE(10, 22);
  const control = Buffer.alloc(8);
  control.writeUInt32BE(1, 0);
  return Buffer.concat([still.subarray(0, 33), pngChunk('acTL', control), pngChunk('fcTL', frame), still.subarray(33)]);
}

// A real picture whose header claims another size (a PNG's IHDR says
// w × h): decoding it would mean holding that many pixels.
function claiming(pngBytes, w, ht) {
  const out = Buffer.from(pngBytes);
  out.writeUInt32BE(w, 16);
  out.writeUInt32BE(ht, 20);
  return out;
}

test('still pictures are drawn at the size they are shown; pictures that can move stay an img; undecodable and oversized ones are file cards saying why', async () => {
  const b = await bare({ file_preview: never() });
  const p = b.page;
  const GIF_1PX = 'R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7';
  const cases = [
    // name, mime, data, declared size, what is drawn: [tag, bitmap or source, css size]
    ['declared.png', 'image/png', PNG_640_B64, [640, 400], ['canvas', [420, 263], ['', '']]],
    ['undeclared.png', 'image/png', PNG_640_B64, null, ['canvas', [420, 263], ['420px', '263px']]],
    ['small.png', 'image/png', PNG_SMALL_B64, null, ['canvas', [48, 32], ['48px', '32px']]],
    ['moving.png', 'image/png', animatedPng(PNG_640).toString('base64'), [640, 400], ['img', 'data:image/png;base64,']],
    ['still.gif', 'image/gif', GIF_1PX, [1, 1], ['img', 'data:image/gif;base64,']],
    ['gif-sent-as.png', 'image/png', GIF_1PX, [1, 1], ['img', 'data:image/png;base64,']],
    ['broken.png', 'image/png', Buffer.from('not a picture at all').toString('base64'), [10, 10],
      ['card', 'No preview: the picture could not be read']],
    ['huge.png', 'image/png', claiming(PNG_640, 60000, 60000).toString('base64'), [640, 400],
      ['card', 'No preview: the picture is too large (60000 × 60000 pixels)']],
  ];
  await p.evaluate((rows) => {
    window.boxes = rows.map(([name, mime, data, size]) => {
      const box = F.attachment({ name, mime, size: data.length, data, ...(size ? { width: size[0], height: size[1] } : {}) }, null);
      body.appendChild(box);
      return box;
    });
  }, cases);
  await waitFor(b, () => boxes.every((x) => !x.classList.contains('loading')));
  const got = await p.evaluate(() => {
    return [window.devicePixelRatio, boxes.map((x) => {
      if (!x.isConnected) {
        // replaced by the card of its file
        const card = [...document.querySelectorAll('.att-file')].find((e) => e.querySelector('.af-name').textContent === x.dataset.tip);
        return ['card', card ? card.querySelector('.af-why').textContent : 'no card'];
      }
      const c = x.querySelector('canvas.att-img');
      if (c) return ['canvas', [c.width, c.height], [c.style.width, c.style.height], c.getAttribute('aria-label'), !!x.querySelector('img')];
      const im = x.querySelector('img.att-img');
      return ['img', im.getAttribute('src').slice(0, 22), im.alt];
    })];
  });
  assert.equal(got[0], 1, 'the test page draws at one device pixel per CSS pixel');
  for (const [i, [name,,,, want]] of cases.entries()) {
    const expect = want[0] === 'canvas' ? [...want, name, false] : want[0] === 'card' ? want : [...want, name];
    assert.deepEqual(got[1][i], expect, name);
  }
  // a size past the bound that the sender declares: a card at once, nothing fetched or decoded
  const vast = await p.evaluate(() => {
    const el = F.attachment({ id: 70, name: 'vast.png', mime: 'image/png', size: 10, width: 60000, height: 40000 }, null);
    body.append(el);
    return [el.className, el.querySelector('.af-why').textContent];
  });
  assert.deepEqual(vast, ['att-file', 'No preview: the picture is too large (60000 × 40000 pixels)']);
  assert.equal(b.callsOf('file_preview').length, 0);

  // The sender's thumbnail is held to the same bound as the picture: one
  // whose header claims too much makes the same card, and is never handed
  // to a decoder; a thumbnail within the bound is drawn while the picture
  // is on its way.
  const thumbs = [
    ['claims-60000.png', claiming(png(48, 32, [90, 140, 60]), 60000, 60000),
      ['att-file', 'No preview: the picture is too large (60000 × 60000 pixels)']],
    ['claims-wide.png', claiming(png(48, 32, [90, 140, 60]), 20000, 10),
      ['att-file', 'No preview: the picture is too large (20000 × 10 pixels)']],
    ['fits.png', png(48, 32, [90, 140, 60]), ['att-img-wrap has-thumb', null]],
    // a thumbnail is held to twice what a sender's page makes of one
    ['claims-641.png', claiming(png(48, 32, [90, 140, 60]), 641, 10),
      ['att-file', 'No preview: the picture is too large (641 × 10 pixels)']],
    // one whose size cannot be read counts as too large, also where a
    // JPEG's size comes after more metadata than the check reads
    ['no-size.png', Buffer.from('not a picture at all'), ['att-file', 'No preview: the picture is too large']],
    ['late-size.jpg', jpegWithMetadata(180 * 1024), ['att-file', 'No preview: the picture is too large']],
  ];
  const drawn = await p.evaluate((rows) => {
    window.decoded = [];
    const post = Worker.prototype.postMessage;
    Worker.prototype.postMessage = function (m, ...rest) { decoded.push(m && m.src); return post.call(this, m, ...rest); };
    const decode = HTMLImageElement.prototype.decode;
    HTMLImageElement.prototype.decode = function () { decoded.push(this.src); return decode.call(this); };
    return rows.map(([name, thumb], i) => {
      const el = F.attachment({ id: 80 + i, name, mime: 'image/png', size: 10, width: 48, height: 32, thumb }, null);
      body.append(el);
      const why = el.querySelector('.af-why');
      return [el.className, why ? why.textContent : null];
    });
  }, thumbs.map(([name, bytes]) => [name, dataUrl(bytes.toString('base64'))]));
  assert.deepEqual(drawn, thumbs.map((t) => t[2]));
  // only the thumbnail that fits reached the decoder, and only its picture was asked for
  assert.deepEqual(await p.evaluate(() => decoded.map((src) => src.slice(0, 22))), ['data:image/png;base64,']);
  assert.equal(await p.evaluate((fits) => decoded[0] === fits, dataUrl(thumbs[2][1].toString('base64'))), true);
  assert.deepEqual(b.callsOf('file_preview').map((c) => c.args.file.id), [82]);
  // what the core left out says so: a thumbnail as a picture too large, and
  // inline content on a card that cannot save what is not there
  const leftOut = await p.evaluate(() => [
    F.attachment({ id: 90, name: 'thumb-gone.png', mime: 'image/png', size: 10, width: 48, height: 32, left_out: ['thumb'] }, null),
    F.attachment({ name: 'content-gone.png', mime: 'image/png', size: 10, left_out: ['data'] }, null),
    F.attachment({ id: 91, name: 'keyless.png', mime: 'image/png', size: 10, width: 48, height: 32, left_out: ['key'] }, null),
  ].map((el) => {
    body.append(el);
    el.querySelector('.af-name').click();
    return [el.className, el.querySelector('.af-why').textContent];
  }));
  assert.deepEqual(leftOut, [
    ['att-file', 'No preview: the picture is too large'],
    ['att-file', 'Not shown: the file is larger than a message can carry'],
    ['att-file', 'Can’t be opened: the file’s key is damaged'],
  ]);
  await b.waitCall('save_file', 1);
  assert.deepEqual(b.callsOf('save_file').map((c) => c.args.file.id), [90]);

  // the decoder ends once it has been idle a while, and starts again for the next picture
  await p.evaluate(() => {
    window.ended = 0;
    const end = Worker.prototype.terminate;
    Worker.prototype.terminate = function () { window.ended += 1; return end.call(this); };
  });
  await p.clock.runFor(2900);
  assert.equal(await p.evaluate(() => ended), 0, 'not before it has been idle for three seconds');
  await p.clock.runFor(200);
  assert.equal(await p.evaluate(() => ended), 1);
  await p.evaluate((png) => {
    window.later = F.attachment({ name: 'later.png', mime: 'image/png', size: 10, data: png }, null);
    body.appendChild(later);
  }, PNG_SMALL_B64);
  await waitFor(b, () => later.querySelector('canvas.att-img'));
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('a picture decoder that cannot start or dies leaves pictures shown in an img', async () => {
  for (const broken of ['throws', 'dies']) {
    const b = await bare({ file_preview: never() });
    const p = b.page;
    await p.evaluate((how) => {
      const Real = window.Worker;
      window.Worker = function (url, opts) {
        if (how === 'throws') throw new Error('no workers here');
        const w = new Real(url, opts);
        w.postMessage = () => setTimeout(() => w.onerror(new Event('error')));
        return w;
      };
    }, broken);
    await p.evaluate((png) => {
      window.boxes = [1, 2].map((n) => F.attachment({ name: `p${n}.png`, mime: 'image/png', size: 10, data: png, width: 48, height: 32 }, null));
      body.append(...boxes);
    }, PNG_SMALL_B64);
    await p.clock.runFor(10);
    await waitFor(b, () => boxes.every((x) => !x.classList.contains('loading')));
    assert.deepEqual(await p.evaluate(() => boxes.map((x) => [!!x.querySelector('canvas'), x.querySelector('img.att-img').getAttribute('src').slice(0, 22)])),
      [[false, 'data:image/png;base64,'], [false, 'data:image/png;base64,']], broken);
    await b.close();
  }
});

test('pictures and file cards: sizes, one shared preview per file, failures forgotten, only raster sources', async () => {
  const b = await bare({
    file_preview: (args) => {
      if (args.file.id === 60) return ok(dataUrl(PNG_SMALL_B64), { delay: 50 });
      if (args.file.id === 61) return b.counts.file_preview === 2 ? fail('gone') : ok(dataUrl(PNG_SMALL_B64));
      if (args.file.id === 62) return ok(SVG_URL);
      return never();
    },
    save_file: ok(null),
  });
  const p = b.page;
  const own = { id: 1, sender_id: 1, channel_id: 101 };
  const r1 = await p.evaluate(([thumb, m]) => {
    const f = { id: 60, name: 'wide.png', mime: 'image/png', size: 1000, width: 840, height: 320, thumb };
    window.b1 = F.attachment(f, m);
    window.b2 = F.attachment({ ...f }, m);
    body.append(b1, b2);
    return [b1.className, b1.style.width, b1.style.height, b1.querySelector('img').hasAttribute('src'), b1.querySelector('img').alt, b1.querySelector('img').getAttribute('draggable')];
  }, [dataUrl(PNG_SMALL_B64), own]);
  assert.deepEqual(r1, ['att-img-wrap has-thumb', '420px', '160px', false, 'wide.png', 'false']);
  // the thumbnail is drawn while the preview is on its way
  await waitFor(b, () => b1.querySelector('canvas.att-img') && b2.querySelector('canvas.att-img'));
  assert.deepEqual(await p.evaluate(() => [b1.className, b1.querySelector('canvas').getAttribute('aria-label')]), ['att-img-wrap has-thumb', 'wide.png']);
  await p.clock.runFor(50);
  await waitFor(b, () => !b1.classList.contains('has-thumb') && !b2.classList.contains('has-thumb'));
  // both boxes draw the one preview, at the size the box is shown at
  assert.deepEqual(await p.evaluate(() => [b1, b2].map((x) => {
    const c = x.querySelector('canvas.att-img');
    return [x.className, !!x.querySelector('img'), c && c.getAttribute('role'), c && c.getAttribute('aria-label'), c && c.width, c && c.height];
  })), [['att-img-wrap', false, 'img', 'wide.png', 420, 160], ['att-img-wrap', false, 'img', 'wide.png', 420, 160]]);
  assert.equal(b.callsOf('file_preview').length, 1, 'one native call for both boxes');

  // a failed preview is forgotten; the next box asks again
  await p.evaluate((m) => { window.b3 = F.attachment({ id: 61, name: 'a.png', mime: 'image/png', size: 10 }, m); body.append(b3); }, own);
  await waitFor(b, () => !b3.classList.contains('loading'));
  assert.equal(await p.evaluate(() => b3.querySelector('img').hasAttribute('src')), false);
  await p.evaluate((m) => { window.b4 = F.attachment({ id: 61, name: 'a.png', mime: 'image/png', size: 10 }, m); body.append(b4); }, own);
  await waitFor(b, () => b4.querySelector('canvas.att-img'));
  assert.equal(b.callsOf('file_preview').length, 3);

  // an SVG answer is never a picture: the box stays without a source and a click saves instead
  await p.evaluate((m) => { window.b5 = F.attachment({ id: 62, name: 'logo.png', mime: 'image/png', size: 10 }, m); body.append(b5); }, own);
  await waitFor(b, () => !b5.classList.contains('loading'));
  assert.equal(await p.evaluate(() => b5.querySelector('img').hasAttribute('src')), false);
  await p.evaluate(() => b5.click());
  await b.waitCall('save_file', 1);
  await b.flush();
  assert.equal(b.callsOf('save_file').length, 1);
  assert.equal(b.callsOf('save_file')[0].args.file.id, 62);
  assert.equal(await p.locator('.lightbox').count(), 0);

  const r2 = await p.evaluate(async ([svg, m, png, bad]) => {
    const els = window.els = {
      svgThumb: F.attachment({ id: 63, name: 't.png', mime: 'image/png', size: 10, thumb: svg }, m),
      svgInline: F.attachment({ name: 'x.svg', mime: 'image/svg+xml', size: 10, data: btoa('<svg/>') }, m),
      big: F.attachment({ id: 64, name: 'big.png', mime: 'image/png', size: 30 * 1048576 }, m),
      mixedCase: F.attachment({ name: 'c.png', mime: 'Image/PNG; q=1', size: 10, data: png }, m),
      ghost: F.attachment({ name: 'ghost.png', mime: 'image/png', size: 10 }, m),
      hostileCard: F.attachment({ id: 65, name: bad, mime: 'text/html', size: 2048 }, m),
    };
    const hostileBox = F.attachment({ id: 66, name: bad, mime: 'image/gif', size: 20 }, m);
    for (let i = 0; i < 5; i++) await Promise.resolve();
    const out = { hostileBox: [hostileBox.dataset.tip, hostileBox.querySelector('img').alt] };
    for (const [k, el] of Object.entries(els)) {
      const src = el.querySelector('img') ? el.querySelector('img').getAttribute('src') : null;
      out[k] = [el.className, src && src.slice(0, 22), el.textContent];
    }
    return out;
  }, [SVG_URL, own, PNG_SMALL_B64, HOSTILE]);
  assert.deepEqual(r2.svgThumb, ['att-img-wrap loading', null, '']);
  assert.deepEqual(r2.svgInline, ['att-file', null, 'x.svg6 B · end-to-end encrypted']);
  assert.deepEqual(r2.big, ['att-file', null, 'big.png30.0 MB · end-to-end encrypted']);
  assert.deepEqual(r2.mixedCase, ['att-img-wrap loading', null, '']);
  await waitFor(b, () => els.mixedCase.querySelector('canvas.att-img'));
  assert.equal(await p.evaluate(() => els.mixedCase.className), 'att-img-wrap');
  assert.deepEqual(r2.ghost, ['att-img-wrap', null, '']);
  assert.deepEqual(r2.hostileCard, ['att-file', null, HOSTILE + '2.0 KB · end-to-end encrypted']);
  assert.deepEqual(r2.hostileBox, [HOSTILE, HOSTILE]);
  await b.flush();
  assert.equal(await p.evaluate(() => document.querySelectorAll('img[src="x"]').length + (window.pwned ? 1 : 0)), 0);
  // inline pictures resolve without the core; the refused SVG was asked for again on the click
  assert.deepEqual(b.callsOf('file_preview').map((c) => c.args.file.id), [60, 61, 61, 62, 62, 63, 66]);
  // a picture with neither id nor data saves on click
  await p.evaluate((m) => { const g = F.attachment({ name: 'ghost.png', mime: 'image/png', size: 10 }, m); body.append(g); g.click(); }, own);
  await b.waitCall('save_file', 2);
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('memory: pasted data above 100 MB is refused unread; kept previews stay within their bound, oldest out', async () => {
  const b = await bare({
    upload_data: ok(31),
    // each preview a data URL of 1000 characters
    file_preview: (args) => (args.file.id === 89 ? never() : ok(dataUrl(PNG_SMALL_B64.slice(0, 4) + 'A'.repeat(1000 - 26)))),
  });
  const p = b.page;
  const refused = await p.evaluate(async () => {
    window.reads = 0;
    const read = FileReader.prototype.readAsDataURL;
    FileReader.prototype.readAsDataURL = function (...a) { window.reads += 1; return read.apply(this, a); };
    const big = new Blob([new ArrayBuffer(F.DATA_UPLOAD_MAX + 1)]);
    const small = new Blob(['ok']);
    const out = [];
    // with Plus (500 MB) and with no limits known, the data ceiling is the lower one
    for (const limits of ['plus', 'none']) {
      St.S.plusUntil = limits === 'plus' ? Date.now() + 1e9 : 0;
      if (limits === 'none') St.S.limits = null;
      window.v = { cid: 101, files: [] };
      F.startUploads(v, [{ blob: big, name: 'big.bin', size: big.size, mime: '' }, { blob: small, name: 'small.txt', size: small.size, mime: 'text/plain' }], () => {});
      out.push([v.files.map((f) => f.name), document.querySelector('.modal .m-text').textContent,
        [...document.querySelectorAll('.modal .m-foot .btn')].map((e) => e.textContent)]);
      document.querySelector('.modal').remove();
    }
    return { out };
  });
  const refusal = 'big.bin is larger than 100 MB, the most you can paste or drop here. Upload it with the + button instead.';
  assert.deepEqual(refused.out, [[['small.txt'], refusal, ['Okay']], [['small.txt'], refusal, ['Okay']]]);
  await b.waitCall('upload_data', 2);
  await b.flush();
  assert.deepEqual(b.callsOf('upload_data').map((c) => c.args.name), ['small.txt', 'small.txt']);
  assert.equal(await p.evaluate(() => window.reads), 2, 'only the small files were read');

  // five previews of 1000 characters under a bound of 2500: the newest two stay
  await p.evaluate((m) => {
    F.previewCache.max = 2500;
    window.pic = (id) => F.attachment({ id, name: id + '.png', mime: 'image/png', size: 10 }, m);
    // one request still on its way is never let go
    body.append(pic(89));
  }, { id: 1, sender_id: 2, channel_id: 101 });
  for (const id of [81, 82, 83, 84, 85]) {
    await p.evaluate((i) => { window.box = pic(i); body.append(window.box); }, id);
    await waitFor(b, () => !window.box.classList.contains('loading'));
  }
  await b.flush();
  const before = b.callsOf('file_preview').length;
  await p.evaluate(() => { for (const id of [84, 85, 89, 83]) body.append(pic(id)); });
  await b.waitCall('file_preview', before + 1);
  await b.flush();
  assert.deepEqual(b.callsOf('file_preview').slice(before).map((c) => c.args.file.id), [83]);
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('saving: progress on the card, one save at a time, cancelled dialog, failures', async () => {
  const b = await bare({ save_file: [ok(31), ok(null), fail('No space left'), ok(32)] });
  const p = b.page;
  await p.evaluate(() => {
    window.card = F.attachment({ id: 80, name: 'report.pdf', mime: 'application/pdf', size: 200 }, { id: 1, sender_id: 2, channel_id: 101 });
    body.append(card);
  });
  const state = () => p.evaluate(() => [card.className, card.querySelector('.af-bar').className, card.querySelector('.af-bar i').style.width]);
  assert.deepEqual(await state(), ['att-file', 'af-bar hidden', '']);
  assert.equal(await p.getAttribute('.af-dl', 'data-tip'), 'Save');
  await p.click('.af-dl');
  await waitFor(b, () => card.classList.contains('busy'));
  await b.emit('transfer', { id: 31, t: 'progress', sent: 50, total: 200 });
  assert.deepEqual(await state(), ['att-file busy', 'af-bar', '25%']);
  await p.evaluate(() => card.querySelector('.af-name').click());
  await b.flush();
  assert.equal(b.callsOf('save_file').length, 1, 'a busy card starts no second save');
  assert.deepEqual(b.callsOf('save_file')[0].args, { file: { id: 80, name: 'report.pdf', mime: 'application/pdf', size: 200 } });
  await b.emit('transfer', { id: 31, t: 'done', path: '/home/alice/report.pdf' });
  assert.deepEqual((await state()).slice(0, 2), ['att-file', 'af-bar hidden']);
  assert.deepEqual(await toasts(p), ['Saved report.pdf']);
  assert.match(await p.getAttribute('#toasts .toast', 'class'), /\bok\b/);

  await p.click('.af-name'); // dialog cancelled
  await waitFor(b, () => true);
  await p.click('.af-dl'); // refused
  await p.waitForSelector('#toasts .toast >> nth=1');
  await p.click('.af-dl');
  await waitFor(b, () => card.classList.contains('busy'));
  await b.emit('transfer', { id: 32, t: 'error', error: 'Download canceled' });
  assert.deepEqual(await toasts(p), ['Saved report.pdf', 'No space left', 'report.pdf: Download canceled']);
  assert.deepEqual((await state()).slice(0, 2), ['att-file', 'af-bar hidden']);
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('image viewer: stepping round the pictures, zoom, save, keys, closing; one picture; a failed step', async () => {
  const b = await bare({ save_file: ok(null), file_preview: (args) => (args.file.id === 70 ? fail('gone') : never()) });
  const p = b.page;
  await p.evaluate(([png, m]) => {
    const pic = (n) => ({ name: `pic${n}.png`, mime: 'image/png', size: 100, data: png });
    window.boxes = [1, 2, 3].map((n) => F.attachment(pic(n), m));
    const veiled = F.attachment(pic(9), { id: 5, sender_id: 3, channel_id: 201 });
    body.append(boxes[0], veiled, boxes[1], boxes[2]);
    // pictures outside the chat body are not part of its viewer
    document.getElementById('layer').before(F.attachment(pic(7), m));
  }, [PNG_SMALL_B64, { id: 4, sender_id: 1, channel_id: 101 }]);
  await p.evaluate(() => boxes[1].click());
  await p.waitForSelector('.lightbox');
  const view = () => p.evaluate(() => {
    const lb = document.querySelector('.lightbox');
    return {
      name: lb.querySelector('.lb-name').textContent,
      count: lb.querySelector('.lb-count').textContent,
      cls: lb.className,
      img: lb.querySelector('.lb-img').className,
      alt: lb.querySelector('.lb-img').alt,
      prevHidden: lb.querySelector('.lb-prev').hidden,
    };
  });
  assert.deepEqual(await view(), { name: 'pic2.png', count: '2 of 3', cls: 'lightbox', img: 'lb-img', alt: 'pic2.png', prevHidden: false });
  await p.clock.runFor(20);
  assert.equal((await view()).img, 'lb-img in');
  assert.deepEqual(await p.evaluate(() => {
    const lb = document.querySelector('.lightbox');
    return [lb.getAttribute('role'), lb.getAttribute('aria-modal'), lb.getAttribute('aria-label'), document.activeElement.getAttribute('aria-label'),
      [...lb.querySelectorAll('.lb-btn')].map((x) => [x.getAttribute('aria-label'), x.dataset.tip === x.getAttribute('aria-label')])];
  }), ['dialog', 'true', 'Image viewer', 'Close (Esc)', [['Zoom (Z)', true], ['Save original (S)', true], ['Close (Esc)', true], ['Previous (←)', true], ['Next (→)', true]]]);

  await p.keyboard.press('ArrowRight');
  await waitFor(b, () => document.querySelector('.lb-count').textContent === '3 of 3');
  await p.click('.lb-next');
  await waitFor(b, () => document.querySelector('.lb-count').textContent === '1 of 3');
  assert.equal((await view()).name, 'pic1.png');
  await p.keyboard.press('ArrowLeft');
  await waitFor(b, () => document.querySelector('.lb-count').textContent === '3 of 3');
  // a one-finger swipe to the left steps forward, to the right back; a short one does nothing
  const swipe = (from, to) => p.evaluate(([a, z]) => {
    const st = document.querySelector('.lb-stage');
    const t = (x) => new Touch({ identifier: 1, target: st, clientX: x, clientY: 300 });
    st.dispatchEvent(new TouchEvent('touchstart', { touches: [t(a)], changedTouches: [t(a)], bubbles: true }));
    st.dispatchEvent(new TouchEvent('touchend', { touches: [], changedTouches: [t(z)], bubbles: true }));
  }, [from, to]);
  await swipe(400, 340);
  await waitFor(b, () => document.querySelector('.lb-count').textContent === '1 of 3');
  await swipe(400, 380);
  await swipe(300, 400);
  await waitFor(b, () => document.querySelector('.lb-count').textContent === '3 of 3');
  await p.keyboard.press('z');
  assert.equal((await view()).cls, 'lightbox zoomed');
  await p.click('.lb-img');
  assert.equal((await view()).cls, 'lightbox');
  await p.keyboard.press('s');
  await b.flush();
  assert.deepEqual(b.callsOf('save_file').map((c) => c.args.file.name), ['pic3.png']);
  await p.keyboard.press('Escape');
  assert.equal((await view()).cls, 'lightbox out');
  await p.clock.runFor(160);
  assert.equal(await p.locator('.lightbox').count(), 0);
  await p.keyboard.press('s');
  assert.equal(b.callsOf('save_file').length, 1, 'no key reaches a closed viewer');

  // one picture: no stepping, no count; a click beside the picture closes
  await p.evaluate(([png, m]) => {
    body.replaceChildren(F.attachment({ name: 'solo.png', mime: 'image/png', size: 100, data: png }, m));
    body.firstChild.click();
  }, [PNG_SMALL_B64, { id: 4, sender_id: 1, channel_id: 101 }]);
  await p.waitForSelector('.lightbox');
  assert.deepEqual(await p.evaluate(() => [document.querySelector('.lb-count').textContent, document.querySelector('.lb-prev').hidden, document.querySelector('.lb-next').hidden]), ['', true, true]);
  await p.keyboard.press('ArrowRight');
  assert.equal((await view()).name, 'solo.png');
  await p.click('.lb-stage', { position: { x: 20, y: 20 } });
  assert.equal((await view()).cls, 'lightbox out');
  await p.clock.runFor(160);

  // a step whose preview fails keeps what is on screen
  await p.evaluate(([png, m]) => {
    body.replaceChildren(F.attachment({ name: 'ok.png', mime: 'image/png', size: 100, data: png }, m), F.attachment({ id: 70, name: 'broken.png', mime: 'image/png', size: 100 }, m));
    body.firstChild.click();
  }, [PNG_SMALL_B64, { id: 4, sender_id: 1, channel_id: 101 }]);
  await p.waitForSelector('.lightbox');
  await p.keyboard.press('ArrowRight');
  await waitFor(b, () => true);
  const v2 = await view();
  assert.deepEqual([v2.name, v2.count], ['ok.png', '1 of 2']);
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('screenshots: pictures and a file card in the chat, upload cards in the composer, the viewer', async () => {
  const bigPng = dataUrl(PNG_640_B64);
  const b = await env.open({
    answers: {
      get_session: ok(SAVED),
      resume: ok(world()),
      pick_files: ok([
        { path: '/home/alice/beach.png', name: 'beach.png', size: 2400000, mime: 'image/png' },
        { path: '/home/alice/notes-for-the-trip-with-a-long-name.txt', name: 'notes-for-the-trip-with-a-long-name.txt', size: 5400, mime: 'text/plain' },
        { path: '/home/alice/clip.mp4', name: 'clip.mp4', size: 9000000, mime: 'video/mp4' },
        { path: '/home/alice/budget.xlsx', name: 'budget.xlsx', size: 48000, mime: '' },
      ]),
      upload_file: (args) => ok({ '/home/alice/beach.png': 41, '/home/alice/notes-for-the-trip-with-a-long-name.txt': 42, '/home/alice/clip.mp4': 43, '/home/alice/budget.xlsx': 44 }[args.path]),
      image_data: ok(bigPng),
      file_preview: ok(bigPng),
    },
  });
  const p = b.page;
  await p.waitForSelector('.layout');
  await p.evaluate(async () => { const St = await import('/js/state.js'); St.App.go({ view: 'server', serverId: 100, channelId: 101 }); });
  const pic = { id: 500, name: 'harbour.png', mime: 'image/png', size: PNG_640.length, width: 640, height: 400, thumb: dataUrl(PNG_SMALL_B64), key: 'k', nonce: 'n', chunks: 1 };
  const hidden = { ...pic, id: 501, name: 'after-the-storm.png', sensitive: true };
  const pdf = { id: 502, name: 'itinerary.pdf', mime: 'application/pdf', size: 184320, key: 'k', nonce: 'n', chunks: 1 };
  await b.srv({
    t: 'history', channel_id: 101, users: [], has_more: false,
    messages: [
      messageView(10, 101, 2, 'Photos from the harbour', { files: [pic, hidden] }),
      messageView(11, 101, 3, 'And the plan for Saturday', { files: [pdf] }),
    ],
  });
  await p.waitForSelector('.msg-attach .att-img-wrap');
  await p.click('.cmp-btn.attach');
  await p.waitForSelector('.pending-files .pf >> nth=3');
  await waitFor(b, () => document.querySelectorAll('.pending-files .pf img').length === 1);
  await b.emit('transfer', { id: 42, t: 'progress', sent: 2000, total: 5400 });
  await b.emit('transfer', { id: 43, t: 'done', file: { id: 600, name: 'clip.mp4', mime: 'video/mp4', size: 9000000, key: 'k', nonce: 'n', chunks: 1 } });
  await b.emit('transfer', { id: 44, t: 'error', error: 'File changed while it was read' });
  await p.evaluate(() => document.querySelector('.pending-files .pf.done .pf-tool').click());
  await p.clock.runFor(500);
  await p.mouse.move(700, 300);
  // the pictures are decoded off the page's thread
  await waitFor(b, () => !document.querySelector('.msg-attach .att-img-wrap.loading'));
  assert.deepEqual(await p.locator('.msg-attach .att-img-wrap').evaluateAll((els) => els.map((e) => e.className)), ['att-img-wrap', 'att-img-wrap veiled']);
  assert.deepEqual(await p.locator('.pending-files .pf').evaluateAll((els) => els.map((e) => e.className)),
    ['pf uploading', 'pf uploading', 'pf done sensitive', 'pf error']);
  await shot(p, 'files-chat');

  await p.click('.msg-attach .att-img-wrap >> nth=0');
  await p.waitForSelector('.lightbox');
  await p.clock.runFor(500);
  assert.equal(await text(p, '.lb-name'), 'harbour.png');
  // the paused test clock holds CSS transitions at their start: finish them for the picture
  await p.evaluate(() => document.querySelectorAll('.lightbox, .lightbox *').forEach((el) => el.getAnimations().forEach((x) => x.finish())));
  await shot(p, 'files-viewer');
  await p.keyboard.press('Escape');
  await p.clock.runFor(200);
  assert.equal(await p.locator('.lightbox').count(), 0);
  await p.evaluate(() => document.querySelector('.msg-attach .att-file').scrollIntoView({ block: 'center' }));
  await p.clock.runFor(100);
  await shot(p, 'files-card');
  assert.deepEqual(b.errors, []);
  await b.close();
});
