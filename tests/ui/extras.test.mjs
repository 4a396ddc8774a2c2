// Calvaren Plus, server boosts and bots: the Plus page, the boost panel and
// dialog, the Developer page with the token dialog, and the server's Bots page.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, ok, text, shot } from './harness.mjs';
import { SAVED, richReply, userInfo, member, serverInfo, ME } from './fixtures.mjs';

const env = useBrowser(before, after);
const DAY = 86400000;

async function app(reply = richReply()) {
  const b = await env.open({ answers: { get_session: ok(SAVED), resume: ok(reply) } });
  await b.page.waitForSelector('.layout');
  await b.page.evaluate(async () => {
    window.St = await import('/js/state.js');
    window.X = await import('/js/extras.js');
    const { pageLists } = await import('/js/list-window.js');
    // A settings frame of the page's own classes hosts one page at a time;
    // App.refreshSettings redraws it from S as the settings screen does.
    window.host = (build) => {
      if (!window.hostEls) {
        const content = document.createElement('div');
        content.className = 'set-content';
        const side = document.createElement('div');
        side.className = 'set-side';
        side.innerHTML = '<nav class="set-nav"><div class="sn-head">You</div><button class="sn-item">Account</button>'
          + '<button class="sn-item active">Calvaren Plus</button><div class="sn-head">App</div><button class="sn-item">Developer</button></nav>';
        const main = document.createElement('div');
        main.className = 'set-main';
        const close = document.createElement('button');
        close.className = 'set-close';
        close.innerHTML = '<span class="ic"><svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2"><path d="M18 6 6 18M6 6l12 12"/></svg></span>Esc';
        main.append(content, close);
        const settings = document.createElement('div');
        settings.className = 'settings';
        settings.append(side, main);
        // a page's windowed lists scroll with the page, as in the settings screen
        const lists = pageLists(main);
        St.App.fullscreen(settings, () => { lists.drop(); window.hostEls = null; });
        window.hostEls = { content, lists };
      }
      const draw = () => {
        const { content, lists } = window.hostEls;
        lists.drop();
        const out = build(lists.mount);
        content.replaceChildren(...(Array.isArray(out) ? out : [out]));
        lists.flush();
      };
      St.App.refreshSettings = draw;
      draw();
    };
  });
  return b;
}

const sent = (b, t) => b.callsOf('send').map((c) => c.args.msg).filter((m) => !t || m.t === t);
const clickText = (p, sel, label) => p.locator(sel, { hasText: label }).first().click();

test('Plus page: unknown limits, tiers off, no Plus with the grant hint, Plus with its boosts', async () => {
  const b = await app();
  const p = b.page;
  await p.evaluate(() => { window.L0 = St.S.limits; St.S.limits = null; host(() => X.pagePlus()); });
  assert.deepEqual(await p.locator('.set-content > *').evaluateAll((els) => els.map((e) => e.tagName + ':' + e.textContent)),
    ['H2:Calvaren Plus', 'P:Connect to a server to see Plus details.']);

  await p.evaluate(() => { St.S.limits = { ...window.L0, tiers_enabled: false }; });
  await b.srv({ t: 'boosts_updated', boosts: [] }); // the dispatcher's refresh redraws the page
  assert.equal(await p.locator('.set-content .btn').count(), 0, 'nothing to buy');
  assert.equal(await text(p, '.plus-hero.all h3'), 'Everything is unlocked here');

  // Plus ended yesterday: the disabled offer and the grant hint with the own username
  await p.evaluate((day) => {
    St.S.limits = { ...St.S.limits, tiers_enabled: true };
    St.S.plusUntil = Date.now() - day;
    St.App.refreshSettings();
  }, DAY);
  assert.equal(await text(p, '.plus-hero h3'), 'Calvaren Plus');
  assert.equal(await p.locator('.plus-hero.active').count(), 0);
  const get = p.locator('.plus-hero .btn.primary');
  assert.equal(await get.textContent(), 'Get Plus');
  assert.ok(await get.isDisabled());
  assert.equal(await get.getAttribute('data-tip'), 'Payments aren’t set up yet');
  assert.deepEqual(await p.locator('.perk .perk-t').allTextContents(),
    ['Send files up to 500 MB', '2 server boosts', 'Animated avatar and profile banner', 'A Plus badge']);
  assert.equal(await text(p, '.perk >> nth=0 >> .perk-d'), 'Free accounts can send up to 25.0 MB per file. Every file is still end-to-end encrypted.');
  assert.equal(await text(p, '.set-desc.fine'), 'Payments aren’t set up yet. Whoever runs this server can grant Plus with calvaren-server admin plus grant alice.');
  assert.equal(await text(p, '.set-desc.fine code'), 'calvaren-server admin plus grant alice');
  assert.equal(await p.locator('.boost-list').count(), 0);
  await shot(p, 'extras-plus-free');

  // Plus: the badge, the end date, and every boost held (one on a server left)
  await p.evaluate((day) => {
    St.S.plusUntil = Date.now() + 30 * day;
    St.S.boosts = [{ id: 7, server_id: 100 }, { id: 8, server_id: null }, { id: 9, server_id: 555 }];
    St.App.refreshSettings();
  }, DAY);
  assert.equal(await text(p, '.plus-hero.active h3'), 'You have Calvaren Plus');
  assert.match(await text(p, '.plus-hero p'), /^Active until [A-Z][a-z]+ \d{1,2}, \d{4}\.$/);
  assert.equal(await p.locator('.plus-hero .plus-badge.big').count(), 1);
  assert.equal(await p.locator('.plus-hero .btn').count(), 0);
  assert.equal(await p.locator('.set-desc.fine').count(), 0);
  assert.equal(await text(p, '.set-content > .set-desc'), '3 of 2 used. Boost a server from its menu (click the server name).');
  assert.deepEqual(await p.locator('.boost-row .br-name').allTextContents(), ['Home', 'A server you left', 'A server you left']);
  await shot(p, 'extras-plus-active');
  await p.locator('.boost-row >> nth=1 >> .btn').click();
  assert.deepEqual(sent(b, 'remove_boost'), [{ t: 'remove_boost', boost_id: 8 }]);
  assert.equal(await p.locator('.boost-row').count(), 3, 'nothing changes before the server answers');
  await b.srv({ t: 'boosts_updated', boosts: [] });
  assert.equal(await text(p, '.boost-list'), 'You haven’t boosted a server yet.');
  assert.equal(await text(p, '.set-content > .set-desc'), '0 of 2 used. Boost a server from its menu (click the server name).');
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('boost dialog: Boost and Remove send raw messages, counts follow the server events, the hook is chained and handed back', async () => {
  const reply = richReply();
  reply.servers.push(serverInfo(300, { name: 'Other', members: [member(ME)] }));
  const b = await app(reply);
  const p = b.page;
  await p.evaluate(() => {
    window.prevRuns = 0;
    St.S.serverSettingsRefresh = () => { window.prevRuns += 1; };
    window.prevHook = St.S.serverSettingsRefresh;
    window.opened = [];
    St.App.openSettings = (page) => window.opened.push(page);
  });

  // no Plus: "About Plus" opens the Plus settings page and leaves the dialog
  await p.evaluate(() => X.boostModal(St.S.servers.get(100)));
  assert.equal(await text(p, '.boost-modal .m-head h2'), 'Boost Home');
  assert.equal(await text(p, '.boost-modal .plus-hero h3'), 'Not boosted yet');
  assert.equal(await text(p, '.boost-modal .plus-hero p'), 'One boost from a Calvaren Plus member unlocks the perks below for everyone.');
  assert.deepEqual(await p.locator('.boost-modal .perk-t').allTextContents(),
    ['Uploads up to 500 MB for everyone', 'Up to 200 channels', 'Up to 10 bots', '1080p, 60 fps screen sharing']);
  assert.deepEqual(await p.locator('.boost-modal .perk-d').allTextContents(),
    ['Instead of 25.0 MB', 'Instead of 50', 'Instead of 3', 'Instead of 720p, 30 fps']);
  assert.equal(await p.locator('.boost-modal .m-foot').count(), 0);
  await clickText(p, '.boost-modal .plus-hero .btn', 'About Plus');
  assert.deepEqual(await p.evaluate(() => window.opened), ['plus']);
  await p.clock.runFor(200);
  assert.equal(await p.locator('.boost-modal').count(), 0);
  assert.equal(await p.evaluate(() => St.S.serverSettingsRefresh === window.prevHook), true, 'closing hands the hook back');

  // Plus with both boosts free
  await p.evaluate((day) => { St.S.plusUntil = Date.now() + day; X.boostModal(St.S.servers.get(100)); }, DAY);
  await clickText(p, '.boost-modal .plus-hero .btn.primary', 'Boost');
  assert.deepEqual(sent(b, 'boost_server'), [{ t: 'boost_server', server_id: 100 }]);
  assert.equal(await text(p, '.boost-modal .plus-hero h3'), 'Not boosted yet', 'no local change before the events');

  const serverUpdated = (boosts) => b.srv({ t: 'server_updated', server_id: 100, name: 'Home', icon: '', boosts, verified: false, partnered: false });
  await b.srv({ t: 'boosts_updated', boosts: [{ id: 7, server_id: 100 }] });
  await serverUpdated(1);
  assert.equal(await text(p, '.boost-modal .plus-hero.active h3'), 'Boosted by 1 member');
  assert.equal(await text(p, '.boost-modal .plus-hero p'), 'Everyone here has the perks below.');
  assert.equal(await p.locator('.boost-modal .perk.on .perk-check').count(), 4);
  assert.equal(await text(p, '.boost-modal .set-desc.fine'), 'You’re boosting this server. Remove a boost');
  assert.equal(await text(p, '.boost-modal .plus-hero .btn'), 'Boost', 'one boost still free');
  assert.ok(await p.evaluate(() => window.prevRuns) >= 2, 'the previous hook runs first');

  // one person, two boosts: counted as boosts; none left
  await b.srv({ t: 'boosts_updated', boosts: [{ id: 7, server_id: 100 }, { id: 9, server_id: 100 }] });
  await serverUpdated(2);
  assert.equal(await text(p, '.boost-modal .plus-hero h3'), 'Boosted by 2 members');
  assert.equal(await text(p, '.boost-modal .set-desc.fine'), 'You’re boosting this server 2 times. Remove a boost');
  const none = p.locator('.boost-modal .plus-hero .btn');
  assert.equal(await none.textContent(), 'No boosts left');
  assert.ok(await none.isDisabled());
  assert.equal(await none.getAttribute('data-tip'), 'You’ve used all your boosts');
  await shot(p, 'extras-boost-dialog');
  await p.locator('.boost-modal .set-desc.fine a').click();
  assert.deepEqual(sent(b, 'remove_boost'), [{ t: 'remove_boost', boost_id: 7 }], 'one boost at a time, the first');

  // a server removed while the dialog is open: the dialog keeps its last panel
  await b.srv({ t: 'server_removed', server_id: 100 });
  await b.srv({ t: 'boosts_updated', boosts: [{ id: 9, server_id: 300 }, { id: 10, server_id: 300 }] });
  assert.equal(await text(p, '.boost-modal .plus-hero h3'), 'Boosted by 2 members');
  await p.keyboard.press('Escape');
  await p.clock.runFor(200);

  // another server's panel with every boost in use elsewhere; tiers off; limits unknown
  const panel = () => p.evaluate(() => {
    const el = X.boostPanel(St.S.servers.get(300));
    return { h3: el.querySelector('h3').textContent, btn: [...el.querySelectorAll('.btn')].map((x) => x.textContent + (x.disabled ? ':off' : '')), fine: !!el.querySelector('.set-desc.fine') };
  });
  await p.evaluate(() => { St.S.boosts = [{ id: 1, server_id: 100 }, { id: 2, server_id: null }]; });
  assert.deepEqual(await panel(), { h3: 'Not boosted yet', btn: ['No boosts left:off'], fine: false });
  await p.evaluate(() => { St.S.limits = { ...St.S.limits, tiers_enabled: false }; });
  assert.deepEqual(await panel(), { h3: 'Boosts aren’t needed here', btn: [], fine: false });
  await p.evaluate(() => { St.S.limits = null; });
  assert.deepEqual(await panel(), { h3: 'Boosts aren’t needed here', btn: [], fine: false });
  assert.deepEqual(b.errors, []);
  await b.close();
});

const BOT = (id, fields = {}, bot = {}) => ({
  user: userInfo(id, { bot: true, username: `bot${id}`, display_name: `Bot ${id}`, ...fields }), public: false, has_keys: false, ...bot,
});

test('Developer page: new bot, token shown once with its quick start, and the copy buttons', async () => {
  const b = await app();
  const p = b.page;
  await b.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: env.url });
  await p.evaluate(() => host(() => X.pageDeveloper()));
  assert.equal(await text(p, '.set-content h2'), 'Developer');
  assert.equal(await text(p, '.dev-empty p'), 'No bots yet. Create one, copy its token, and connect it with the Calvaren bot SDK.');
  assert.deepEqual(await p.locator('.info-card.dev .sn-ver-links button').allTextContents(), ['Read the docs', 'Download the bot SDK']);
  await p.locator('.info-card.dev .sn-ver-links button >> nth=0').click();
  await p.locator('.info-card.dev .sn-ver-links button >> nth=1').click();
  const urls = b.callsOf('open_url').map((c) => c.args.url);
  assert.equal(urls.length, 2);
  assert.match(urls[0], /^https:\/\/[^/]+\/developers\/docs\/$/);
  assert.match(urls[1], /^https:\/\/[^/]+\/developers\/sdk\/[^/]+\.zip$/);
  // both refusals are reported, by one popup that counts them
  assert.equal(await p.locator('.toast.error').count(), 1);
  assert.equal(await text(p, '.toast.error'), 'Command open_url not found (×2)', 'a refused address is reported');
  await shot(p, 'extras-developer-empty');

  // the new-bot dialog cleans the username as it is typed
  await clickText(p, '.dev-head .btn', 'New bot');
  await p.clock.runFor(40);
  const un = p.locator('.modal input >> nth=0');
  assert.ok(await un.evaluate((el) => el === document.activeElement), 'the username field has the focus');
  await un.fill('My Bot!');
  assert.equal(await un.inputValue(), 'mybot');
  await un.fill('A');
  assert.equal(await un.inputValue(), 'a');
  await un.press('Enter');
  assert.equal(await text(p, '.toast.error >> nth=-1'), 'Pick a username with at least 2 characters');
  assert.equal(await p.locator('.modal').count(), 1);
  assert.equal(sent(b, 'create_bot').length, 0);
  await un.fill('helper_bot');
  await p.locator('.modal input >> nth=1').fill('   ');
  await clickText(p, '.modal .m-foot .btn', 'Create bot');
  const cb = sent(b, 'create_bot');
  assert.equal(JSON.stringify(cb), JSON.stringify([{ t: 'create_bot', username: 'helper_bot', display_name: '' }]));
  await p.clock.runFor(200);
  assert.equal(await p.locator('.modal').count(), 0);

  // the server answers: the card appears and the token dialog opens once
  const token = 'cvb_Abc.def~ghi+jkl/mno=pqr-0123456789';
  await b.srv({ t: 'bot_created', bot: BOT(50, { username: 'helper_bot', display_name: 'Helper' }), token });
  assert.equal(await text(p, '.bot-card .bc-un'), '@helper_bot');
  assert.equal(await text(p, '.bot-card .bc-state'), 'Waiting for first login');
  assert.equal(await text(p, '.token-modal .m-head h2'), 'Helper is ready');
  const field = p.locator('.token-modal .code-row input');
  assert.equal(await field.inputValue(), token);
  assert.equal(await field.getAttribute('readonly'), '');
  const lines = (await text(p, '.token-modal .code-block')).split('\n');
  assert.equal(lines.length, 3);
  assert.equal(lines[0], '# In the unzipped bot SDK folder');
  assert.equal(lines[1], `export CALVAREN_BOT_TOKEN='${token}'`);
  assert.match(lines[2], /my-bot/);
  assert.equal(await text(p, '.token-modal .f-label.mt'), 'Run the starter bot');
  assert.deepEqual(await p.locator('.token-modal .sn-ver-links button').allTextContents(), ['Developer docs', 'Download the SDK']);
  await p.clock.runFor(50);
  assert.equal(await field.evaluate((el) => [el.selectionStart, el.selectionEnd].join()), `0,${token.length}`);
  await p.clock.runFor(5000); // the earlier toasts leave the picture
  await shot(p, 'extras-token-dialog');

  // copying: the token, then the commands; the label returns after 1500 ms
  const copy = p.locator('.token-modal .code-row .btn');
  await copy.click();
  await p.waitForFunction(() => document.querySelector('.token-modal .code-row .btn').textContent === 'Copied');
  assert.equal(await p.evaluate(() => navigator.clipboard.readText()), token);
  assert.match(await copy.getAttribute('class'), /\bok\b/);
  await p.clock.runFor(1500);
  assert.equal(await copy.textContent(), 'Copy');
  assert.doesNotMatch(await copy.getAttribute('class'), /\bok\b/);
  await clickText(p, '.token-modal .row-gap .btn', 'Copy commands');
  await p.waitForFunction(() => document.querySelector('.token-modal .row-gap .btn').textContent === 'Copied');
  assert.equal(await p.evaluate(() => navigator.clipboard.readText()), lines.join('\n'));
  await p.evaluate(() => { navigator.clipboard.writeText = () => Promise.reject(new Error('denied')); });
  await p.clock.runFor(1500);
  await copy.click();
  await p.waitForFunction(() => [...document.querySelectorAll('.toast.error')].some((t) => t.textContent === 'Couldn’t copy. Select the text and press Ctrl+C.'));
  assert.equal(await copy.textContent(), 'Copy');

  // Done closes it and the token is gone from the page and the store
  await clickText(p, '.token-modal .m-foot .btn', 'Done');
  await p.clock.runFor(200);
  assert.equal(await p.evaluate((tk) => document.body.innerHTML.includes(tk)
    || [...document.querySelectorAll('input, textarea')].some((el) => el.value.includes(tk))
    || JSON.stringify([...St.S.bots.values()]).includes(tk), token), false);

  // a token for a bot the page does not know still opens "New token"
  await b.srv({ t: 'bot_token', bot_id: 999, token: 'x'.repeat(20) });
  assert.equal(await text(p, '.token-modal .m-head h2'), 'New token');
  await p.keyboard.press('Escape');
  await p.clock.runFor(200);
  await b.srv({ t: 'bot_token', bot_id: 50, token: 'y'.repeat(20) });
  assert.equal(await text(p, '.token-modal .m-head h2'), 'New token');
  await p.keyboard.press('Escape');
  await p.clock.runFor(200);
  await p.evaluate(() => St.App.showBotToken(null, 'z'.repeat(20), true));
  assert.equal(await text(p, '.token-modal .m-head h2'), 'Your bot is ready');
  await p.keyboard.press('Escape');
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('only a token of plain characters reaches the shell line, single-quoted', async () => {
  const b = await app();
  const p = b.page;
  const A16 = 'abcdefghijklmnop';
  const cases = [
    [A16, true],
    ['A-Za-z0-9._~+/=-x', true],
    ['a'.repeat(512), true],
    ['a'.repeat(15), false],
    ['a'.repeat(513), false],
    [A16 + "'; rm -rf ~ #", false],
    [A16 + ' more', false],
    [A16 + '$(id)', false],
    [A16 + '$HOME', false],
    [A16 + '\nexport X=1', false],
    [A16 + '`id`', false],
    [A16 + '"', false],
    [A16 + '\\', false],
    ['äöü' + A16, false],
    ['', false],
  ];
  for (const [tok, safe] of cases) {
    const got = await p.evaluate((t) => {
      St.App.showBotToken(undefined, t, false);
      const m = [...document.querySelectorAll('.token-modal')].pop();
      const out = { block: m.querySelector('.code-block').textContent, value: m.querySelector('.code-row input').value };
      m.querySelector('.m-x').click();
      return out;
    }, tok);
    const lines = got.block.split('\n');
    assert.equal(lines.length, 3, JSON.stringify(tok));
    if (safe) {
      assert.equal(lines[1], `export CALVAREN_BOT_TOKEN='${tok}'`, tok);
    } else {
      assert.ok(lines[1].startsWith('#'), JSON.stringify(tok));
      assert.ok(!/export|CALVAREN_BOT_TOKEN=/.test(lines[1]), JSON.stringify(tok));
      if (tok) assert.ok(!got.block.includes(tok), JSON.stringify(tok));
    }
    // the token itself is still shown (an input drops line breaks)
    assert.equal(got.value, tok.replace(/\n/g, ''), JSON.stringify(tok));
  }
  assert.equal(await p.evaluate(() => X.tokenShellLine(42)), null);
  await p.clock.runFor(200);
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('bot cards: commands, key state, the Public switch, edit, reset and delete, hostile names as text', async () => {
  const evil = '<img src=x onerror="window.pwned=1">';
  const reply = richReply({
    bots: [
      BOT(50, { username: 'helper_bot', display_name: 'Helper', about: 'Helps.', commands: [{ name: 'ping', description: '', args: [] }, { name: 'roll', description: 'dice', args: [] }] }, { public: true, has_keys: true }),
      BOT(51, { display_name: evil, username: 'evil_bot', avatar: 'javascript:alert(1)' }),
    ],
  });
  const b = await app(reply);
  const p = b.page;
  await p.evaluate(() => host(() => X.pageDeveloper()));
  assert.equal(await p.locator('.bot-card').count(), 2);
  const c0 = p.locator('.bot-card >> nth=0');
  const c1 = p.locator('.bot-card >> nth=1');
  assert.deepEqual(await c0.locator('.bc-cmds code').allTextContents(), ['/ping', '/roll']);
  assert.equal(await c1.locator('.bc-cmds').count(), 0);
  assert.equal(await c0.locator('.bc-state.ok').textContent(), 'Keys registered');
  assert.equal(await c1.locator('.bc-state:not(.ok)').textContent(), 'Waiting for first login');
  assert.equal(await c0.locator('.bc-dn .bot-tag').count(), 1);
  assert.equal(await c1.locator('.bc-dn > span').first().textContent(), evil);
  assert.equal(await p.locator('.set-content img').count(), 0, 'no markup from a name, no unsafe picture');
  assert.deepEqual(await c0.locator('.bc-actions .btn').allTextContents(), ['Edit', 'Reset token', 'Reset keys', 'Delete']);
  await shot(p, 'extras-developer');

  // Public off: the whole profile goes out, about "" when there is none
  await c0.locator('.switch input').uncheck();
  await c1.locator('.switch input').check();
  const ups = sent(b, 'update_bot');
  assert.equal(JSON.stringify(ups), JSON.stringify([
    { t: 'update_bot', bot_id: 50, display_name: 'Helper', avatar: null, about: 'Helps.', public: false },
    { t: 'update_bot', bot_id: 51, display_name: evil, avatar: 'javascript:alert(1)', about: '', public: true },
  ]));

  // edit: an empty display name falls back to the username; about as typed
  await clickText(p, '.bot-card >> nth=0 >> .bc-actions .btn', 'Edit');
  assert.equal(await text(p, '.modal .m-head h2'), 'Edit Helper');
  assert.equal(await p.locator('.modal textarea').inputValue(), 'Helps.');
  await p.locator('.modal input').fill('  ');
  await p.locator('.modal textarea').fill('  two\nlines ');
  await clickText(p, '.modal .m-foot .btn', 'Save');
  assert.deepEqual(sent(b, 'update_bot')[2], { t: 'update_bot', bot_id: 50, display_name: 'helper_bot', avatar: null, about: '  two\nlines ', public: true });
  await p.clock.runFor(200);

  // confirmations: cancel sends nothing; each confirm sends its one message
  const confirmFlow = async (label, title, confirm, danger) => {
    await clickText(p, '.bot-card >> nth=0 >> .bc-actions .btn', label);
    assert.equal(await text(p, '.modal .m-head h2'), title);
    assert.equal(await p.locator(`.modal .m-foot .btn.${danger ? 'danger' : 'primary'}`).textContent(), confirm);
    await clickText(p, '.modal .m-foot .btn', 'Cancel');
    await p.clock.runFor(200);
    await clickText(p, '.bot-card >> nth=0 >> .bc-actions .btn', label);
    await clickText(p, '.modal .m-foot .btn', confirm);
    await p.clock.runFor(200);
  };
  await confirmFlow('Reset token', 'Reset token?', 'Reset token', false);
  await confirmFlow('Reset keys', 'Reset keys?', 'Reset keys', true);
  await confirmFlow('Delete', 'Delete Helper?', 'Delete bot', true);
  assert.deepEqual(sent(b).filter((m) => /^(reset|delete)_bot/.test(m.t)),
    [{ t: 'reset_bot_token', bot_id: 50 }, { t: 'reset_bot_keys', bot_id: 50 }, { t: 'delete_bot', bot_id: 50 }]);

  // the page follows the events: keys registered, a bot deleted
  await b.srv({ t: 'bot_updated', bot: BOT(51, { display_name: 'Calm', username: 'evil_bot' }, { has_keys: true }) });
  assert.equal(await text(p, '.bot-card >> nth=1 >> .bc-state'), 'Keys registered');
  await b.srv({ t: 'bot_deleted', bot_id: 50 });
  assert.deepEqual(await p.locator('.bot-card .bc-un').allTextContents(), ['@evil_bot']);
  assert.equal(await p.evaluate(() => window.pwned), undefined);
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('server Bots page: the cap, adding by name or chip, removing, and the lists following member events', async () => {
  const evil = '<b>x</b>';
  const b1 = userInfo(50, { bot: true, username: 'helper_bot', display_name: 'Helper', commands: [{ name: 'ping', description: '', args: [] }, { name: 'roll', description: '', args: [] }] });
  const b2 = userInfo(51, { bot: true, username: 'quiet_bot', display_name: evil });
  const reply = richReply({
    bots: [
      { user: b1, public: false, has_keys: true },
      { user: userInfo(60, { bot: true, username: 'mine_bot', display_name: 'Mine' }), public: false, has_keys: true },
      { user: userInfo(61, { bot: true, username: 'new_bot', display_name: 'Fresh' }), public: false, has_keys: false },
    ],
  });
  reply.servers[0].members.push(member(b1), member(b2));
  const b = await app(reply);
  const p = b.page;
  await p.evaluate(() => host((mount) => X.serverBotsPage(St.S.servers.get(100), mount)));
  assert.equal(await text(p, '.set-content h2'), 'Bots');
  assert.equal(await text(p, '.set-content .set-desc'), 'Bots can read and send messages in every channel here, like any member. 2 of 3 bots.');
  assert.deepEqual(await p.locator('.sm-row .sm-names small').allTextContents(), ['/ping  /roll', '@quiet_bot']);
  assert.equal(await p.locator('.sm-row >> nth=1 >> .sm-names > div').textContent(), evil + 'bot');
  assert.equal(await p.locator('.sm-row b').count(), 0);
  assert.deepEqual(await p.locator('.quick-add .chip').allTextContents(), ['Mine'], 'only own bots with keys that are not members');
  await shot(p, 'extras-server-bots');

  // the cap: boosted limits with a boost or with tiers off, empty when unknown
  const desc = async (fn) => { await p.evaluate(fn); await p.evaluate(() => St.App.refreshSettings()); return text(p, '.set-content .set-desc'); };
  assert.match(await desc(() => { St.S.servers.get(100).boosts = 1; }), / 2 of 10 bots\.$/);
  assert.match(await desc(() => { St.S.servers.get(100).boosts = 0; St.S.limits = { ...St.S.limits, tiers_enabled: false }; }), / 2 of 10 bots\.$/);
  assert.match(await desc(() => { St.S.limits = null; }), / 2 of  bots\.$/);

  // adding: one "@" removed, blank ignored, the field emptied; the chip by username
  const field = p.locator('.add-row input');
  await field.fill('  @helper_bot ');
  await field.press('Enter');
  assert.equal(await field.inputValue(), '');
  await field.fill('@@x');
  await clickText(p, '.add-row .btn', 'Add bot');
  await field.fill('  @ ');
  await field.press('Enter');
  await field.fill('   ');
  await clickText(p, '.add-row .btn', 'Add bot');
  await p.locator('.quick-add .chip').click();
  assert.equal(JSON.stringify(sent(b, 'add_bot')), JSON.stringify([
    { t: 'add_bot', server_id: 100, username: 'helper_bot' },
    { t: 'add_bot', server_id: 100, username: '@x' },
    { t: 'add_bot', server_id: 100, username: 'mine_bot' },
  ]));

  // the bot joins through the server's event; the next draw lists it and drops its chip
  await b.srv({ t: 'member_joined', server_id: 100, member: member(userInfo(60, { bot: true, username: 'mine_bot', display_name: 'Mine' })) });
  await p.evaluate(() => St.App.refreshSettings());
  assert.equal(await p.locator('.sm-row').count(), 3);
  assert.equal(await p.locator('.quick-add').count(), 0);

  // removing asks first
  await p.locator('.sm-row >> nth=0 >> .btn.danger').click();
  assert.equal(await text(p, '.modal .m-head h2'), 'Remove Helper?');
  assert.equal(await text(p, '.modal .m-text'), 'It stops receiving messages from this server. You can add it again later.');
  await clickText(p, '.modal .m-foot .btn.danger', 'Remove');
  assert.equal(JSON.stringify(sent(b, 'kick_member')), JSON.stringify([{ t: 'kick_member', server_id: 100, user_id: 50 }]));
  assert.equal(await p.locator('.sm-row').count(), 3, 'no local change before the event');
  for (const uid of [50, 51, 60]) await b.srv({ t: 'member_left', server_id: 100, user_id: uid });
  await p.evaluate(() => St.App.refreshSettings());
  assert.equal(await text(p, '.sm-list .boost-empty'), 'No bots in this server.');
  assert.deepEqual(await p.locator('.quick-add .chip').allTextContents(), ['Helper', 'Mine']);
  await p.clock.runFor(200);
  // a narrow window: the navigation is one sideways row, the close button only its icon
  await p.setViewportSize({ width: 600, height: 800 });
  const narrow = await p.evaluate(() => ({
    dir: getComputedStyle(document.querySelector('.set-nav')).display,
    head: getComputedStyle(document.querySelector('.sn-head')).display,
    esc: getComputedStyle(document.querySelector('.set-close')).fontSize,
  }));
  assert.deepEqual(narrow, { dir: 'flex', head: 'none', esc: '0px' });
  await shot(p, 'extras-server-bots-narrow');
  await p.setViewportSize({ width: 1280, height: 800 });
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('in the settings screen: the Plus and Developer pages redraw from the events', async () => {
  const reply = richReply({ plus_until: Date.now() + 40 * DAY, bots: [BOT(50, { username: 'helper_bot', display_name: 'Helper' }, { has_keys: true })] });
  const b = await app(reply);
  const p = b.page;
  await p.evaluate(() => St.App.openSettings('plus'));
  await p.waitForSelector('.settings .set-content .plus-hero.active');
  assert.equal(await text(p, '.settings .set-content h2'), 'Calvaren Plus');
  assert.equal(await text(p, '.boost-list'), 'You haven’t boosted a server yet.');
  await b.srv({ t: 'boosts_updated', boosts: [{ id: 3, server_id: 100 }] });
  assert.deepEqual(await p.locator('.boost-row .br-name').allTextContents(), ['Home']);
  await shot(p, 'extras-settings-plus');

  await p.evaluate(() => St.App.openSettings('developer'));
  assert.deepEqual(await p.locator('.bot-card .bc-un').allTextContents(), ['@helper_bot']);
  await b.srv({ t: 'bot_created', bot: BOT(51, { username: 'second_bot', display_name: 'Second' }), token: 'T'.repeat(40) });
  assert.deepEqual(await p.locator('.bot-card .bc-un').allTextContents(), ['@helper_bot', '@second_bot']);
  assert.equal(await text(p, '.token-modal .m-head h2'), 'Second is ready');
  await p.keyboard.press('Escape');
  await p.clock.runFor(200);
  await p.keyboard.press('Escape');
  await p.clock.runFor(200);
  assert.equal(await p.locator('.settings').count(), 0);

  assert.deepEqual(b.errors, []);
  await b.close();
});

// The core lists one's own bots and boosts up to 1,000 each and gives the
// true count of a list it cut; a bot made past the bound is counted too.
test('bots and boosts past the bound of the sign-in: each page says how many more there are, and the boosts used count them', async () => {
  const reply = richReply({
    plus_until: Date.now() + 40 * DAY,
    bots: Array.from({ length: 1000 }, (_, i) => BOT(20000 + i)), bots_count: 1003,
    boosts: Array.from({ length: 1000 }, (_, i) => ({ id: i + 1, server_id: 100 })), boosts_count: 1002,
  });
  const b = await app(reply);
  const p = b.page;
  const more = () => p.evaluate(() => document.querySelector('.settings .list-unlisted')?.textContent ?? null);
  await p.evaluate(() => St.App.openSettings('developer'));
  await p.waitForSelector('.settings .bot-card');
  assert.equal(await more(), "3 more bots aren't listed");
  // made past the bound: its token is shown, the bot counted, not listed
  await b.srv({ t: 'bot_created', bot: BOT(30000), token: 'T'.repeat(40) });
  await p.waitForSelector('.token-modal');
  assert.equal(await p.evaluate(() => St.S.bots.size), 1000);
  assert.equal(await more(), "4 more bots aren't listed");
  await p.keyboard.press('Escape');
  await p.clock.runFor(200);
  // a listed bot deleted, then one not listed
  await b.srv({ t: 'bot_deleted', bot_id: 20000 });
  await b.srv({ t: 'bot_deleted', bot_id: 30000 });
  await p.clock.runFor(100);
  assert.equal(await p.evaluate(() => St.S.bots.size), 999);
  assert.equal(await more(), "3 more bots aren't listed");

  await p.evaluate(() => St.App.openSettings('plus'));
  await p.waitForSelector('.settings .boost-row');
  assert.equal(await more(), "2 more boosts aren't listed");
  assert.match(await text(p, '.settings .set-content .set-desc'), /^1002 of 2 used/);
  // the server's new list, cut again: its count replaces the one before
  await b.srv({ t: 'boosts_updated', boosts: [{ id: 1, server_id: 100 }], boosts_count: 2 });
  await p.clock.runFor(100);
  assert.equal(await more(), "1 more boost isn't listed");
  await b.srv({ t: 'boosts_updated', boosts: [{ id: 1, server_id: 100 }] });
  await p.clock.runFor(100);
  assert.equal(await more(), null);
  assert.match(await text(p, '.settings .set-content .set-desc'), /^1 of 2 used/);
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('in the server settings: the Boosts page follows the server events, the Bots page offers the own bots', async () => {
  const reply = richReply({ bots: [BOT(50, { username: 'helper_bot', display_name: 'Helper' }, { has_keys: true })] });
  const b = await app(reply);
  const p = b.page;
  await p.evaluate(() => St.App.openServerSettings(100));
  await p.waitForSelector('.settings');
  await p.locator('.settings .sn-item', { hasText: 'Boosts' }).click();
  assert.equal(await text(p, '.settings .boost-panel .plus-hero h3'), 'Not boosted yet');
  await b.srv({ t: 'server_updated', server_id: 100, name: 'Home', icon: '', boosts: 1, verified: false, partnered: false });
  assert.equal(await text(p, '.settings .boost-panel .plus-hero h3'), 'Boosted by 1 member');
  await shot(p, 'extras-server-boosts');
  await p.locator('.settings .sn-item', { hasText: 'Bots' }).click();
  assert.equal(await text(p, '.settings .set-content h2'), 'Bots');
  assert.deepEqual(await p.locator('.settings .quick-add .chip').allTextContents(), ['Helper']);
  assert.deepEqual(b.errors, []);
  await b.close();
});
