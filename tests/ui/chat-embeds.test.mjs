// Embed cards (bots' cards and link previews as the receiver draws them) and
// the link preview the composer builds through unfurl.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, ok, fail, never, text, shot } from './harness.mjs';
import { messageView } from './fixtures.mjs';
import { openLoadedChat, heldAsData } from './chatkit.mjs';

const env = useBrowser(before, after);

// 2 × 2 blue PNG
const PNG = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAFklEQVR4nGNkYPjPwMDAxMDAwMDAAAANHQEDasKb6QAAAABJRU5ErkJggg==';
const SVG = 'data:image/svg+xml;base64,' + Buffer.from('<svg xmlns="http://www.w3.org/2000/svg" onload="alert(1)"/>').toString('base64');

test('embed cards: hostile title, address, picture and colour create nothing and open nothing', async () => {
  const embeds = [
    {
      title: '<img src=x onerror=alert(1)>', url: 'javascript:alert(1)', description: '**bold** <script>alert(2)</script>',
      image: SVG, color: 'red', footer: '**foot** <b>x</b>', site: '',
    },
    {
      title: 'Good', url: 'https://example.com/x', image: PNG, color: '#12AB34', site: 'Example',
      fields: [{ name: '<i>n</i>', value: '*v*', inline: true }, { name: 'plain', value: 'x', inline: false }],
    },
    { title: 'Remote', url: 'https://e.example/', image: 'https://evil.example/p.png', color: '#abc' },
    { title: 'Not a web link', url: 'ftp://files.example/a', image: PNG, color: '12ab34' },
  ];
  const b = await openLoadedChat(env, {
    messages: [messageView(1, 101, 4, 'cards', { embeds })],
    answers: { open_url: [ok(null), ok(null), fail('That address can’t be opened')] },
  });
  const p = b.page;
  const cards = p.locator('.msg[data-id="1"] .embed');
  assert.equal(await cards.count(), 4);
  const info = await cards.evaluateAll((els) => els.map((c) => ({
    cls: c.className,
    em: c.style.getPropertyValue('--em'),
    title: c.querySelector('.em-title') ? [c.querySelector('.em-title').tagName, c.querySelector('.em-title').textContent, c.querySelector('.em-title').getAttribute('href')] : null,
    imgs: [...c.querySelectorAll('img')].map((i) => i.getAttribute('src')),
    tags: [...c.querySelectorAll('*')].map((e) => e.tagName.toLowerCase()).filter((t) => !['div', 'span', 'i', 'a', 'img', 'svg', 'path', 'rect', 'circle', 'b', 'strong', 'em'].includes(t)),
  })));
  // the pictures drawn are those the message carried, held outside the page's heap
  for (const card of info) {
    assert.ok(card.imgs.every((src) => src.startsWith('blob:')), `pictures drawn from ${card.imgs}`);
    card.imgs = await heldAsData(p, card.imgs);
  }
  assert.deepEqual(info, [
    { cls: 'embed', em: '', title: ['DIV', '<img src=x onerror=alert(1)>', null], imgs: [], tags: [] },
    { cls: 'embed link-embed has-pic', em: '#12AB34', title: ['A', 'Good', 'https://example.com/x'], imgs: [PNG], tags: [] },
    { cls: 'embed', em: '', title: ['A', 'Remote', 'https://e.example/'], imgs: [], tags: [] },
    { cls: 'embed has-pic', em: '', title: ['DIV', 'Not a web link', null], imgs: [PNG], tags: [] },
  ]);
  // description and field values are markdown; the footer and field names are plain text
  const first = cards.nth(0);
  assert.equal(await first.locator('.em-desc strong').textContent(), 'bold');
  assert.equal(await first.locator('.em-desc').textContent(), 'bold <script>alert(2)</script>');
  assert.equal(await first.locator('.em-foot').evaluate((e) => [e.childElementCount, e.textContent].join('|')), '0|**foot** <b>x</b>');
  const second = cards.nth(1);
  assert.equal(await second.locator('.em-site').textContent(), 'Example');
  assert.deepEqual(await second.locator('.em-field').evaluateAll((els) => els.map((e) => [e.className, e.querySelector('.em-fname').innerHTML, e.querySelector('.em-fval').innerHTML])), [
    ['em-field inline', '&lt;i&gt;n&lt;/i&gt;', '<em>v</em>'],
    ['em-field', 'plain', 'x'],
  ]);
  // a link opens through the shell only; a card without a web address opens nothing
  await second.locator('.em-title').click();
  await second.locator('.em-pic').click();
  await cards.nth(3).locator('.em-pic').click();
  await cards.nth(2).locator('.em-title').click();
  await p.waitForSelector('.toast.error');
  assert.deepEqual(b.callsOf('open_url').map((c) => c.args.url), ['https://example.com/x', 'https://example.com/x', 'https://e.example/']);
  assert.equal(await text(p, '.toast.error'), 'That address can’t be opened');
  assert.equal(await p.evaluate(() => location.pathname), '/');
  assert.deepEqual(b.dialogs, []);
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('embed pictures are held to their bound by the size their header declares; one left out or unreadable says why', async () => {
  // the 2 × 2 PNG, its header made to declare another size
  const claiming = (w, ht) => {
    const bytes = Buffer.from(PNG.split(',')[1], 'base64');
    bytes.writeUInt32BE(w, 16);
    bytes.writeUInt32BE(ht, 20);
    return 'data:image/png;base64,' + bytes.toString('base64');
  };
  const TOO_LARGE = 'No preview: the picture is too large';
  const cases = [
    // title, embed members, picture drawn, the line said in its place
    ['small', { image: PNG }, PNG, null],
    ['at the bound', { image: claiming(1280, 1280) }, claiming(1280, 1280), null],
    ['one over', { image: claiming(1281, 10) }, null, `${TOO_LARGE} (1281 × 10 pixels)`],
    ['real-sized photo', { image: claiming(8192, 8192) }, null, `${TOO_LARGE} (8192 × 8192 pixels)`],
    ['vast', { image: claiming(60000, 60000) }, null, `${TOO_LARGE} (60000 × 60000 pixels)`],
    ['no size to read', { image: 'data:image/png;base64,' + Buffer.from('not a picture at all').toString('base64') }, null, TOO_LARGE],
    ['left out by the core', { left_out: ['image'] }, null, TOO_LARGE],
    ['no picture', {}, null, null],
  ];
  const embeds = cases.map(([title, members]) => ({ title, site: 'Example', url: 'https://example.com/', ...members }));
  const b = await openLoadedChat(env, { messages: [messageView(1, 101, 4, 'cards', { embeds, cut: true })] });
  const p = b.page;
  const got = await p.locator('.msg[data-id="1"] .embed').evaluateAll((els) => els.map((c) => [
    c.querySelector('.em-title').textContent,
    c.querySelector('.em-pic img') ? c.querySelector('.em-pic img').getAttribute('src') : null,
    c.querySelector('.em-why') ? c.querySelector('.em-why').textContent : null,
  ]));
  for (const row of got) [row[1]] = await heldAsData(p, [row[1]]);
  assert.deepEqual(got, cases.map(([title,, src, why]) => [title, src, why]));
  assert.equal(await text(p, '.msg[data-id="1"] .msg-cut'), 'Shortened: longer than a message can be');
  await shot(p, 'embed-pictures-bounded');
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('embed pictures follow the media filter; a click reveals, the next one opens the link', async () => {
  const embeds = [{ title: 'Pic', url: 'https://example.com/p', image: PNG, site: 'Ex' }];
  const b = await openLoadedChat(env, { messages: [messageView(1, 101, 4, '', { embeds }), messageView(2, 101, 1, '', { embeds })] });
  const p = b.page;
  // balanced: a server channel shows it
  assert.equal(await p.locator('.msg[data-id="1"] .em-pic.veiled').count(), 0);
  await p.evaluate(() => { St.prefs.mediaFilter = 'strict'; St.App.updateChat('messages'); });
  const pic = p.locator('.msg[data-id="1"] .em-pic');
  assert.equal(await pic.getAttribute('class'), 'em-pic veiled');
  assert.equal(await pic.locator('.att-veil').textContent(), 'Preview hiddenShow');
  // the user's own card is never veiled
  assert.equal(await p.locator('.msg[data-id="2"] .em-pic.veiled').count(), 0);
  await pic.click();
  assert.equal(await pic.getAttribute('class'), 'em-pic');
  assert.equal(await pic.locator('.att-veil').count(), 0);
  assert.equal(b.callsOf('open_url').length, 0);
  await pic.click();
  assert.deepEqual(b.callsOf('open_url').map((c) => c.args), [{ url: 'https://example.com/p' }]);
  // not remembered: a rebuilt row is veiled again
  await p.evaluate(() => { St.prefs.compact = true; St.App.updateChat('messages'); });
  assert.equal(await p.locator('.msg[data-id="1"] .em-pic').getAttribute('class'), 'em-pic veiled');
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('finding the link of a draft', async () => {
  const b = await openLoadedChat(env);
  const cases = [
    ['see <https://a.com/x> and https://b.com/y.', 'https://b.com/y'],
    ['HTTPS://Example.com/Path),', 'HTTPS://Example.com/Path'],
    ['(https://a.com/x)', 'https://a.com/x'],
    ['x https://a.b/c?d=e"!', 'https://a.b/c?d=e'],
    ["it's at https://a.com/q]:'", 'https://a.com/q'],
    ['https://a.com/x>', 'https://a.com/x'],
    ['<https://a.com>', null],
    ['http://localhost:3000/x then http://intranet/y', null],
    ['http://localhost/x and https://c.org', 'https://c.org'],
    ['no link here', null],
    ['ftp://a.com/x', null],
    ['https://<a.com>', null],
  ];
  const got = await b.page.evaluate((cs) => cs.map(([t]) => Chat.firstLink(t)), cases);
  assert.deepEqual(got, cases.map((c) => c[1]));
  // pictures are shrunk to at most 480 × 360 and re-encoded; anything else gives nothing
  const shrunk = await b.page.evaluate(async (png) => {
    const c = document.createElement('canvas');
    c.width = 1000; c.height = 600;
    const g = c.getContext('2d');
    g.fillStyle = '#3a7'; g.fillRect(0, 0, 1000, 600);
    const big = await Chat.shrinkPicture(c.toDataURL('image/png'));
    const dims = await new Promise((r) => { const i = new Image(); i.onload = () => r([i.naturalWidth, i.naturalHeight]); i.src = big; });
    return {
      head: big.slice(0, 16), dims, short: big.length < 140000,
      svg: await Chat.shrinkPicture('data:image/svg+xml;base64,PHN2Zy8+'),
      broken: await Chat.shrinkPicture('data:image/png;base64,AAAA'),
      remote: await Chat.shrinkPicture('https://example.com/a.png'),
      tiny: (await Chat.shrinkPicture(png)).slice(0, 16),
    };
  }, PNG);
  assert.deepEqual(shrunk, { head: 'data:image/webp;', dims: [480, 288], short: true, svg: '', broken: '', remote: '', tiny: 'data:image/webp;' });
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('link preview: fetched after a pause, sent with the message, dismissed, dropped, replaced', async () => {
  const ans = { title: 'Example page', description: 'About it', site: '', color: '#ff0000', image: PNG, extra: 1 };
  const b = await openLoadedChat(env, {
    answers: {
      unfurl: (args) => {
        if (args.url === 'https://slow.example/a') return ok({ title: 'Slow A' }, { delay: 1000 });
        if (args.url === 'https://fast.example/b') return ok({ title: 'Fast B' }, { delay: 100 });
        if (args.url === 'https://empty.example/') return ok({ title: '', description: '', image: 'https://x.example/i.png' });
        if (args.url === 'https://down.example/') return fail('HTTP 502');
        return ok(ans, { delay: 50 });
      },
      send_message: ok({ skipped: [] }),
    },
  });
  const p = b.page;
  const bar = p.locator('.link-bar');
  const unfurls = () => b.callsOf('unfurl').map((c) => c.args.url);
  // the pause, then (once the request has reached the bridge) its answer's delay
  const pause = async (calls, answerMs = 60) => {
    await p.clock.runFor(450);
    if (calls > 0) await b.waitCall('unfurl', calls);
    await b.flush();
    assert.equal(unfurls().length, calls);
    await p.clock.runFor(answerMs);
  };
  await p.fill('.composer-input', 'look at https://example.com/page.');
  await p.clock.runFor(449);
  assert.deepEqual(unfurls(), []);
  await p.clock.runFor(1);
  assert.deepEqual(unfurls(), ['https://example.com/page']);
  assert.equal(await text(p, '.link-bar:not(.hidden) .lk-card.loading'), 'Loading link preview…');
  await p.clock.runFor(50);
  await p.waitForSelector('.link-bar .lk-card:not(.loading)');
  assert.deepEqual(await bar.locator('.lk-text > *').allTextContents(), ['example.com', 'Example page', 'Sent inside the encrypted message']);
  assert.match(await bar.locator('.lk-img').getAttribute('src'), /^data:image\/webp;base64,/);
  assert.equal(await bar.locator('.lk-x').getAttribute('data-tip'), 'Send without a preview');
  // more typing with the same link asks nothing more
  await p.type('.composer-input', ' ok');
  await p.clock.runFor(500);
  assert.equal(unfurls().length, 1);
  await p.press('.composer-input', 'Enter');
  const sent = b.callsOf('send_message')[0].args;
  assert.equal(sent.text, 'look at https://example.com/page. ok');
  assert.equal(sent.embeds.length, 1);
  const e = sent.embeds[0];
  assert.match(e.image, /^data:image\/webp;base64,/);
  assert.deepEqual({ ...e, image: null }, { url: 'https://example.com/page', title: 'Example page', description: 'About it', site: '', color: '#ff0000', image: null });
  assert.equal(await p.locator('.link-bar.hidden').count(), 1);

  // dismissed: the bar goes and the same link is not offered again in this view
  await p.fill('.composer-input', 'again https://example.com/page');
  await pause(2);
  await p.waitForSelector('.link-bar .lk-card:not(.loading)');
  await p.click('.lk-x');
  assert.equal(await p.locator('.link-bar.hidden').count(), 1);
  assert.equal(await p.evaluate(() => document.activeElement.className), 'composer-input');
  await p.type('.composer-input', '!');
  await p.clock.runFor(500);
  assert.equal(unfurls().length, 2);
  await p.press('.composer-input', 'Enter');
  assert.deepEqual(b.callsOf('send_message')[1].args.embeds, []);

  // a failed or empty answer shows nothing and is not asked again; angle brackets ask nothing
  for (const url of ['https://down.example/', 'https://empty.example/']) {
    await p.fill('.composer-input', url);
    await p.clock.runFor(500);
    await p.waitForFunction(() => document.querySelector('.link-bar').classList.contains('hidden'));
    await p.type('.composer-input', ' x');
    await p.clock.runFor(500);
  }
  await p.fill('.composer-input', 'quiet <https://quiet.example/>');
  await p.clock.runFor(500);
  assert.deepEqual(unfurls().slice(2), ['https://down.example/', 'https://empty.example/']);

  // a preview replaced while loading: the late answer changes nothing
  await p.fill('.composer-input', 'https://slow.example/a');
  await pause(5, 0);
  await p.fill('.composer-input', 'https://fast.example/b');
  await pause(6, 100);
  await p.waitForFunction(() => document.querySelector('.link-bar b') && document.querySelector('.link-bar b').textContent === 'Fast B');
  await p.clock.runFor(1000);
  assert.equal(await text(p, '.link-bar b'), 'Fast B');
  // the draft no longer holds the previewed link: the card stays home
  await p.fill('.composer-input', 'never mind');
  await p.press('.composer-input', 'Enter');
  assert.deepEqual(b.callsOf('send_message')[2].args.embeds, []);
  // removing the link hides the bar
  await p.fill('.composer-input', 'https://example.com/other');
  await pause(7);
  await p.waitForSelector('.link-bar .lk-card:not(.loading)');
  await p.clock.runFor(300); // the bar's entrance runs on the page clock
  await shot(p, 'chat-embeds-link-bar');
  await p.fill('.composer-input', 'gone');
  await p.clock.runFor(450);
  assert.equal(await p.locator('.link-bar.hidden').count(), 1);
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('a failed send puts the preview back', async () => {
  const b = await openLoadedChat(env, {
    answers: { unfurl: ok({ title: 'T', description: '', image: '' }), send_message: [fail('Not connected'), never()] },
  });
  const p = b.page;
  await p.fill('.composer-input', 'https://example.com/t');
  await p.clock.runFor(450);
  await p.waitForFunction(() => !document.querySelector('.link-bar .lk-card.loading'));
  await p.waitForSelector('.link-bar .lk-card:not(.loading)');
  await p.press('.composer-input', 'Enter');
  await p.waitForSelector('.toast.error');
  assert.equal(await text(p, '.link-bar:not(.hidden) b'), 'T');
  assert.equal(await p.locator('.link-bar .lk-ic').count(), 1);
  await p.press('.composer-input', 'Enter');
  assert.deepEqual(b.callsOf('send_message')[1].args.embeds, [{ url: 'https://example.com/t', title: 'T', description: '', site: '', color: '', image: '' }]);
  assert.deepEqual(b.errors, []);
  await b.close();
});
