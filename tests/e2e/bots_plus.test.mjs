// The real program driven through its interface, as a person would, against
// the loopback server: Ada signs up, makes a bot on the Developer page and
// runs it with the token she is shown, adds it to her community and calls
// its command from the slash autocomplete; she is granted Plus, boosts her
// community and sends a file over the free size; a System notice reaches her
// inbox; she reports the bot's message and the server receives the keys
// that open it. Every step fails on a console error; screenshots of each
// screen go to build/dev/screenshots/e2e-bots.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { randomBytes } from 'node:crypto';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { clipboardText, serverControl, startProgram, sleep, useXvfbAndServer } from './harness.mjs';
import { Ui } from './ui.mjs';
import { startBot } from '../server/bot-client.mjs';
import { contentAad, xchachaOpen } from '../server/sealing.mjs';

const FREE_MAX = 64 * 1024;
const PLUS_MAX = 1024 * 1024;
const PASSWORD = 'correct horse battery staple';

let app;
let ui;
let bot;
let home;
let files;
let botMessageId;

const control = (op, body) => serverControl(server, op, body);

const { xvfb, server } = useXvfbAndServer({
  server: { config: { limits: { free_file_max: FREE_MAX, plus_file_max: PLUS_MAX } } },
}, async () => {
  home = mkdtempSync(path.join(tmpdir(), 'tolvane-e2e-bots-'));
  files = mkdtempSync(path.join(tmpdir(), 'tolvane-e2e-files-'));
  app = await startProgram({ display: xvfb.display, env: { XDG_DATA_HOME: home } });
  ui = await new Ui(app, 'e2e-bots').start();
});

after(async () => {
  await bot?.close();
  for (const dir of [home, files]) if (dir) rmSync(dir, { recursive: true, force: true });
});

test('Ada signs up on the developer server and founds a community', async () => {
  await ui.shows({ text: 'Log in', within: '.auth-form h1' }, 30000);
  await ui.screenshot('01-sign-in');
  await ui.useServer(server.url);
  await ui.signUp({ displayName: 'Ada', username: 'Ada', password: PASSWORD }, () => ui.screenshot('02-sign-up'));
  assert.equal((await control('user', { username: 'ada' })).display_name, 'Ada');

  await ui.click('Add a Server');
  await ui.shows({ text: 'Create a server' });
  await ui.fill({ label: 'Server name' }, 'Lab');
  await ui.press('Enter');
  await ui.shows({ text: 'Message #general' });
  await ui.screenshot('03-community');
  ui.clean();
});

test('a bot made on the Developer page signs in with its token, joins the community and answers its slash command', async () => {
  await ui.click('User settings');
  await ui.click({ text: 'Developer', within: '.set-nav' });
  await ui.shows({ text: 'No bots yet. Create one, copy its token, and connect it with the Calvaren bot SDK.' });
  await ui.click('New bot');
  await ui.shows({ text: 'New bot', within: '.modal h2' });
  // The user name field keeps only what a user name may hold.
  await ui.fill({ text: 'helper_bot' }, 'Dice Bot!');
  assert.equal(await ui.eval(`__ui.find({ text: 'helper_bot' }).value`), 'dicebot');
  await ui.fill({ label: 'Display name' }, 'Dice');
  await ui.click('Create bot');

  // The token, shown once, with a copyable shell line since it is plain.
  await ui.shows({ text: 'Dice is ready' });
  const token = await ui.eval(`__ui.find({ within: '.token-modal input.mono' }).value`);
  assert.equal(token, await control('bot-token', { username: 'dicebot' }));
  assert.match(token, /^[A-Za-z0-9._~+/=-]{16,512}$/);
  const quickStart = await ui.textOf({ within: '.token-modal .code-block' });
  assert.ok(quickStart.includes(`export CALVAREN_BOT_TOKEN='${token}'`), quickStart);
  // Both Copy buttons put their text on the system clipboard.
  await ui.click({ text: 'Copy', within: '.token-modal .code-row' });
  await ui.shows({ text: 'Copied', within: '.token-modal .code-row' });
  assert.equal(await clipboardText(xvfb.display, token), token);
  await ui.click({ text: 'Copy commands', within: '.token-modal' });
  const commands = await ui.eval(`document.querySelector('.token-modal .code-block').textContent`);
  assert.equal(await clipboardText(xvfb.display, commands), commands);
  await ui.gone({ text: 'Couldn’t copy. Select the text and press Ctrl+C.' }, 1000);
  await ui.screenshot('04-bot-token');
  await ui.click('Done');
  await ui.shows({ text: 'Waiting for first login' });

  // The bot's program signs in with that token and publishes its commands.
  bot = await startBot({ url: server.url, token });
  await ui.shows({ text: 'Keys registered' });
  await ui.shows({ text: '/roll', within: '.bc-cmds' });
  await ui.shows({ text: '/echo', within: '.bc-cmds' });
  await ui.screenshot('05-developer-page');
  await ui.click('Close');

  // Ada adds it to her community by its user name.
  await ui.click({ text: 'Lab', within: '.server-name' });
  await ui.click('Server settings');
  await ui.click({ text: 'Bots', within: '.set-nav' });
  await ui.shows({ text: 'No bots in this server.' });
  await ui.fill({ text: 'Bot username' }, '@dicebot');
  await ui.click('Add bot');
  // The page shows the bot once the server has added it.
  await ui.shows({ text: '/roll /echo', within: '.sm-row' });
  await ui.shows({ text: 'Bots can read and send messages in every channel here, like any member. 1 of 5 bots.' });
  await ui.screenshot('06-server-bots');
  await ui.click('Close');
  // The member list has a section of its own for bots.
  await ui.click('Show members');
  await ui.shows({ text: 'Bots', within: '.member-list .mem-cat' });
  await ui.shows({ text: 'Dice', within: '.member-list .mem' });
  await ui.screenshot('07-member-list');
  await ui.click('Hide members');

  // "/" lists the bot's commands; Enter picks the selected one and the usage shows.
  await ui.click({ text: 'Message #general' });
  await ui.type('/');
  await ui.shows({ text: 'Commands', within: '.autocomplete' });
  assert.deepEqual(await ui.eval(`[...document.querySelectorAll('.autocomplete .ac-item .ac-name')].map((e) => e.textContent)`),
    ['/roll', '/echo']);
  await ui.screenshot('08-command-list');
  await ui.press('Enter');
  await ui.shows({ text: '/roll <sides> [count]', within: '.ac-usage' });
  assert.equal(await ui.eval(`__ui.find({ text: 'Message #general' }).value`), '/roll ');
  await ui.screenshot('09-command-usage');
  await ui.type('20 3');
  await ui.press('Enter');

  const answer = await bot.answered(1);
  assert.deepEqual(answer.command.args, { count: 3, sides: 20 });
  botMessageId = (await control('messages', { channel_id: answer.channel_id })).at(-1).id;
  const row = `.msg[data-id="${botMessageId}"]`;
  await ui.shows({ text: '🎲 3d20', within: `${row} .embed` });
  const dice = await ui.eval(`[...document.querySelectorAll('${row} .em-fval')].map((e) => Number(e.textContent))`);
  assert.equal(dice.length, 3);
  const total = dice.reduce((a, b) => a + b, 0);
  assert.equal(await ui.textOf({ within: `${row} .em-desc` }), `Total: ${total}`);
  assert.equal(await ui.textOf({ within: `${row} .em-foot` }), 'Rolled for Ada');
  // Ada's own message shows the call it made.
  await ui.shows({ within: '.cmd-chip' });
  assert.deepEqual(await ui.eval(`[...document.querySelectorAll('.cmd-chip')].map((c) => [
    c.querySelector('b').textContent, c.querySelector('.cmd-bot').textContent, c.querySelector('.cmd-args').textContent])`),
  [['/roll', 'Dice', 'count: 3 · sides: 20']]);
  await ui.screenshot('10-bot-answer');

  // The message menu's "Copy text" puts the message's text on the clipboard.
  await ui.rightClick({ within: `${row} .embed` });
  await ui.click('Copy text');
  const copied = await clipboardText(xvfb.display, `Rolled 3d20: ${total}`);
  assert.equal(copied, `Rolled 3d20: ${total}`);
  ui.clean();
});

test('granted Plus, Ada boosts her community and sends a file larger than the free size', async () => {
  const file = path.join(files, 'notes.bin');
  writeFileSync(file, randomBytes(200 * 1024));

  await ui.click('Upload a file');
  await ui.chooseFile(xvfb.display, file);
  await ui.shows({ text: 'That file is too big' });
  assert.match(await ui.textOf({ within: '.modal .m-text' }),
    /^notes\.bin is larger than 64(\.0)? KB, the most you can send here\. Calvaren Plus, or a boosted server, raises it to 1(\.0)? MB\.$/);
  await ui.screenshot('11-file-too-big');
  await ui.click('Okay');

  // Plus is granted outside the client; the program signs in again and sees it.
  const auths = (await control('frames', { target: 'ada', t: 'auth' })).length;
  await control('plus', { username: 'ada', days: 30 });
  const deadline = Date.now() + 30000;
  while ((await control('frames', { target: 'ada', t: 'auth' })).length <= auths) {
    assert.ok(Date.now() < deadline, 'the program never signed in again');
    await sleep(100);
  }
  await ui.gone({ text: 'Connection lost. Reconnecting…' });
  await ui.click('User settings');
  await ui.click({ text: 'Calvaren Plus', within: '.set-nav' });
  await ui.shows({ text: 'You have Calvaren Plus' });
  await ui.shows({ text: 'You haven’t boosted a server yet.' });
  await ui.screenshot('12-plus');
  await ui.click('Close');

  await ui.click({ text: 'Lab', within: '.server-name' });
  await ui.click('Boost server');
  await ui.shows({ text: 'Boost Lab' });
  await ui.shows({ text: 'Not boosted yet' });
  await ui.click({ text: 'Boost', within: '.boost-panel button' });
  await ui.shows({ text: 'Boosted by 1 member' });
  await ui.shows({ text: 'You’re boosting this server.', within: '.boost-panel' });
  await ui.screenshot('13-boosted');
  await ui.press('Escape');
  await ui.click({ text: 'Lab', within: '.server-name' });
  await ui.shows({ text: 'Boosted (1)' });
  await ui.press('Escape');

  // The same file now goes through and reaches the server sealed.
  await ui.click('Upload a file');
  await ui.chooseFile(xvfb.display, file);
  await ui.shows({ text: 'Encrypted · 200.0 KB', within: '.pending-files' });
  await ui.screenshot('14-file-ready');
  await ui.click({ text: 'Message #general' });
  await ui.press('Enter');
  // (a message on its way shows its files too, before the server has it)
  await ui.shows({ text: 'notes.bin', within: '.msg:not(.pending):not(.send-failed) .msg-attach' });
  const uploads = await control('uploads', {});
  assert.deepEqual(uploads.map((u) => [u.owner, u.size, u.complete, u.message_id !== null]), [['ada', 200 * 1024, true, true]]);
  await ui.screenshot('15-file-sent');
  ui.clean();
});

test('a System notice from the control interface arrives in the System inbox with its unread badge', async () => {
  await control('system-message', { username: 'ada', body: 'Welcome to **Calvaren**. This is where official notices arrive.', kind: '' });
  await ui.shows({ text: 'New message from Calvaren in your System inbox' });
  await ui.shows({ text: '1', within: '.rail-item.home .rail-badge' });
  await ui.click('Direct messages');
  await ui.shows({ text: '1 new notice', within: '.sys-row' });
  await ui.shows({ text: '1', within: '.sys-row .badge' });
  await ui.screenshot('16-system-badge');
  await ui.click('1 new notice');
  await ui.shows({ text: 'System notices' });
  await ui.shows({ text: 'Welcome to Calvaren. This is where official notices arrive.', within: '.notice .nt-body' });
  // Seen once shown: the badges go, the notice stays marked new while the inbox is open.
  await ui.gone({ within: '.sys-row .badge' });
  await ui.gone({ within: '.rail-item.home .rail-badge' });
  await ui.shows({ text: 'New', within: '.notice .nt-new' });
  await ui.screenshot('17-system-inbox');
  ui.clean();
});

test('a report of the bot\'s message reaches the server with the keys that open it and the ones before', async () => {
  await ui.click({ text: 'Lab', within: '.rail-item' });
  const row = `.msg[data-id="${botMessageId}"]`;
  await ui.rightClick({ within: `${row} .embed` });
  await ui.click('Report message');
  await ui.shows({ text: 'Report message', within: '.modal h2' });
  await ui.click('Spam or scams');
  await ui.fill({ text: 'Anything else Trust & Safety should know? (optional)' }, 'It keeps rolling');
  await ui.screenshot('18-report');
  await ui.click('Send report');
  await ui.shows({ text: 'Report sent. Calvaren Trust & Safety will review it, and you’ll hear back in your System inbox.' });

  const [report] = await control('reports', {});
  const channel = (await control('messages', {})).find((m) => m.id === botMessageId).channel_id;
  assert.deepEqual([report.reporter, report.target, report.category, report.details],
    ['ada', { kind: 'message', channel_id: channel, message_id: botMessageId }, 'spam', 'It keeps rolling']);
  // The reported message first, then the earlier ones of the channel, newest first.
  const stored = await control('messages', { channel_id: channel });
  const earlier = stored.filter((m) => m.id < botMessageId).map((m) => m.id).reverse();
  assert.deepEqual(report.evidence.map((e) => e.message_id), [botMessageId, ...earlier]);
  for (const { message_id: id, key } of report.evidence) {
    const m = stored.find((x) => x.id === id);
    const body = xchachaOpen(Buffer.from(key, 'base64'), Buffer.from(m.envelope.nonce, 'base64'),
      Buffer.from(m.envelope.ct, 'base64'), contentAad(`msg:${channel}`, m.sender_id));
    assert.ok(body, `the revealed key of message ${id} does not open it`);
    if (id === botMessageId) assert.match(JSON.parse(body.toString('utf8')).text, /^Rolled 3d20: \d+$/);
  }
  ui.clean();
});

// Each settings list of what the server sends draws about a screenful of
// hundreds or thousands of records, and End reaches the last one.
// The program lists 1,000 of one's own bots and boosts, and says how many
// more there are.
test('1,006 own bots and boosts and 2,000 changed keys: each settings list draws about a screenful, reaches its last record and says how many more there are', async () => {
  // The bots and boosts are made on the server and seen at the next sign-in.
  // With the bot and the boost Ada made above, she has 1,006 of each: the
  // first 1,000 are listed, the last listed is the 999th made here.
  const { bots, boosts } = await control('crowd-owned', { username: 'ada', bots: 1005, boosts: 1005 });
  const auths = (await control('frames', { target: 'ada', t: 'auth' })).length;
  await control('cut', { target: 'ada' });
  const deadline = Date.now() + 30000;
  while ((await control('frames', { target: 'ada', t: 'auth' })).length <= auths) {
    assert.ok(Date.now() < deadline, 'the program never signed in again');
    await sleep(100);
  }
  await ui.gone({ text: 'Connection lost. Reconnecting…' });
  // A community of 2,000 whose members' keys then all change.
  const { server_id: keysServer, last: lastMember } = await control('crowd', { username: 'ada', members: 2000, name: 'Keys' });
  const { job } = await control('crowd-changes', { username: 'ada', server_id: keysServer, kinds: ['keys'], perSecond: 2000, seconds: 1 });
  for (let done = false; !done;) {
    const state = await control('crowd-job', { job });
    assert.equal(state.error, null);
    done = state.done;
    if (!done) await sleep(100);
  }

  const scroller = '.settings .set-main';
  const lists = [
    { page: 'Developer', shot: '19-many-bots', row: '.bot-card', last: `[data-uid="${bots[998]}"]`, more: "6 more bots aren't listed" },
    { page: 'Calvaren Plus', shot: '20-many-boosts', row: '.boost-row', last: `[data-boost="${boosts[998]}"]`, more: "6 more boosts aren't listed" },
    { page: 'Privacy & security', shot: '21-many-keys', row: '.sm-row[data-user]', last: `[data-user="${lastMember}"]`, more: null },
  ];
  // the rows drawn, and the most that the view and a margin of 600 px on
  // each side hold at the rows' own height
  const drawn = (row) => ui.eval(`(() => {
    const rows = [...document.querySelectorAll(${JSON.stringify(row)})];
    const least = Math.min(...rows.map((el) => el.getBoundingClientRect().height));
    return { n: rows.length, most: Math.ceil((document.querySelector(${JSON.stringify(scroller)}).clientHeight + 1200) / least) + 4 };
  })()`);
  await ui.click('User settings');
  for (const l of lists) {
    await ui.click({ text: l.page, within: '.set-nav' });
    await ui.until(`document.querySelectorAll(${JSON.stringify(l.row)}).length > 3`, `${l.page}: its rows`);
    // (at its top, though the page before was left at its end)
    assert.equal(await ui.eval(`document.querySelector(${JSON.stringify(scroller)}).scrollTop`), 0, `${l.page}: opens at its top`);
    const first = await drawn(l.row);
    assert.ok(first.n <= first.most, `${l.page}: rows drawn ${first.n} (at most ${first.most})`);
    await ui.screenshot(l.shot);
    // End, pressed once on the page, shows its last record, however the
    // rows near the end measure against their estimate
    await ui.click({ text: l.page, within: '.set-content h2' });
    await ui.press('End');
    await ui.until(`!!document.querySelector(${JSON.stringify(l.row + l.last)})`, `${l.page}: the last record after one press of End`, 30000);
    const end = await drawn(l.row);
    assert.ok(end.n <= end.most, `${l.page}: rows drawn at the end ${end.n} (at most ${end.most})`);
    if (l.more) {
      await ui.shows({ text: l.more });
      await ui.screenshot(`${l.shot}-end`);
    }
  }
  await ui.press('Escape');
  ui.clean();
});
