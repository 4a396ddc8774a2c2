// Slash commands of the bots in a channel and the composer's autocomplete.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser } from './harness.mjs';
import { openChat, history, go } from './chatkit.mjs';

const env = useBrowser(before, after);

test('parsing: plain text, positional and named arguments, conversions and their errors', async () => {
  const b = await openChat(env);
  const cases = [
    ['/Roll 6', null],
    ['/nothere 1', null],
    ['hello /roll 6', null],
    ['/roll', { error: '/roll needs sides' }],
    ['/roll 6', { bot: 9, name: 'roll', args: { sides: 6 } }],
    ['/roll 6   four\nmore  words here', { bot: 9, name: 'roll', args: { sides: 6, note: 'four more words here' } }],
    ['/roll 2.5', { error: '/roll: sides must be a whole number' }],
    ['/roll six', { error: '/roll: sides must be a whole number' }],
    ['/roll 1e3', { bot: 9, name: 'roll', args: { sides: 1000 } }],
    ['/roll  0x10 ', { bot: 9, name: 'roll', args: { sides: 16 } }],
    ['/roll sides: 3 note: "a, b  c"', { bot: 9, name: 'roll', args: { sides: 3, note: 'a, b  c' } }],
    ['/roll note: hello there sides:4', { bot: 9, name: 'roll', args: { note: 'hello there', sides: 4 } }],
    ['/roll sides: 5 extra: x y note: ""', { bot: 9, name: 'roll', args: { sides: 5, extra: 'x y' } }],
    ['/roll sides: 1 sides: 2', { bot: 9, name: 'roll', args: { sides: 2 } }],
    // an address with a scheme reads as a named value
    ['/roll https://example.com/x', { error: '/roll needs sides' }],
    ['/remind @BOB yes call   mom', { bot: 9, name: 'remind', args: { who: 2, loud: true, text: 'call mom' } }],
    ['/remind carol nope', { bot: 9, name: 'remind', args: { who: 3, loud: false } }],
    ['/remind who: Dave loud: ON', { bot: 9, name: 'remind', args: { who: 4, loud: true } }],
    ['/remind @zed', { error: '/remind: no member named @zed' }],
    // first bot in audience order wins a shared name; extra words of an option-less command are dropped
    ['/ping and more', { bot: 9, name: 'ping', args: {} }],
    ['/echo', { bot: 10, name: 'echo', args: {} }],
  ];
  const got = await b.page.evaluate((list) => list.map(([t]) => Chat.parseCommand(101, t)), cases);
  cases.forEach(([t, want], i) => assert.deepEqual(got[i], want, t));
  // channels without the bots have no commands
  assert.equal(await b.page.evaluate(() => Chat.parseCommand(200, '/ping')), null);
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('sending a command: the call goes out without a pending row; a parse error keeps the text', async () => {
  const b = await openChat(env);
  const p = b.page;
  await history(b, 101, [], false);
  await p.fill('.composer-input', '/roll');
  await p.press('.composer-input', 'Escape');
  await p.press('.composer-input', 'Enter');
  assert.equal(await p.locator('.toast.error').last().textContent(), '/roll needs sides');
  assert.equal(await p.locator('.composer-input').inputValue(), '/roll');
  assert.equal(b.callsOf('send_message').length, 0);
  await p.fill('.composer-input', '/roll 20 for luck');
  await p.press('.composer-input', 'Escape');
  await p.press('.composer-input', 'Enter');
  assert.deepEqual(b.callsOf('send_message')[0].args, {
    channelId: 101, text: '/roll 20 for luck', files: [], reply: null, embeds: [],
    command: { bot: 9, name: 'roll', args: { sides: 20, note: 'for luck' } },
  });
  assert.equal(await p.locator('.msg.pending').count(), 0);
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('autocomplete: command list, usage hint, member list, keys and picking', async () => {
  const b = await openChat(env);
  const p = b.page;
  const ac = () => p.evaluate(() => {
    const el = document.querySelector('.autocomplete');
    return {
      hidden: el.classList.contains('hidden'),
      title: el.querySelector('.ac-title')?.textContent ?? null,
      names: [...el.querySelectorAll('.ac-item .ac-name')].map((x) => x.textContent),
      sel: [...el.querySelectorAll('.ac-item')].findIndex((x) => x.classList.contains('sel')),
      usage: el.querySelector('.ac-usage')?.textContent ?? null,
    };
  });
  const input = p.locator('.composer-input');
  await input.pressSequentially('/');
  assert.deepEqual(await ac(), { hidden: false, title: 'Commands', names: ['/roll', '/remind', '/ping', '/echo'], sel: 0, usage: null });
  await input.pressSequentially('R');
  assert.deepEqual((await ac()).names, ['/roll', '/remind'], 'typed in any case');
  await input.press('ArrowUp');
  assert.equal((await ac()).sel, 1, 'wraps round');
  await input.press('ArrowDown');
  await input.press('ArrowDown');
  await input.press('Tab');
  assert.equal(await input.inputValue(), '/remind ');
  assert.deepEqual(await ac(), {
    hidden: false, title: null, names: [], sel: -1,
    usage: '/remind <who> [loud] [text]who: Who to remind · loud: boolean · text: What about',
  });
  await input.fill('/ping ');
  assert.equal((await ac()).hidden, true, 'a command without options has no hint');
  await input.fill('/zz');
  assert.equal((await ac()).hidden, true);

  // members: the channel's audience without the user, by user or display name
  await input.fill('hey @');
  assert.deepEqual((await ac()).names, ['Bob', 'Carol', 'Dice Bot', 'Echo Bot', 'Dave']);
  await input.pressSequentially('B');
  assert.deepEqual(await ac(), { hidden: false, title: 'Members', names: ['Bob', 'Dice Bot', 'Echo Bot'], sel: 0, usage: null });
  await input.press('Enter');
  assert.equal(await input.inputValue(), 'hey @bob ');
  assert.equal(b.callsOf('send_message').length, 0, 'Enter picked, it did not send');
  await input.fill('@al');
  assert.equal((await ac()).hidden, true, 'never the user themself');
  await input.fill('mail@bo');
  assert.equal((await ac()).hidden, true, 'an @ inside a word starts nothing');

  // a mouse press picks and keeps the focus; the caret's @ is replaced, the rest kept
  await input.fill('to @ca and more');
  await p.evaluate(() => {
    const t = document.querySelector('.composer-input');
    t.setSelectionRange(6, 6);
    t.dispatchEvent(new Event('input'));
  });
  await p.locator('.ac-item').first().dispatchEvent('mousedown');
  assert.equal(await input.inputValue(), 'to @carol  and more');
  assert.equal(await p.evaluate(() => document.activeElement.className), 'composer-input');

  // losing focus hides the list but keeps it: the arrows bring it back
  await input.fill('/r');
  await p.evaluate(() => document.querySelector('.composer-input').blur());
  await p.clock.runFor(150);
  assert.equal((await ac()).hidden, true);
  await input.focus();
  await input.press('ArrowDown');
  assert.deepEqual(await ac(), { hidden: false, title: 'Commands', names: ['/roll', '/remind'], sel: 1, usage: null });
  await input.press('Escape');
  assert.equal((await ac()).hidden, true);
  await input.press('Enter');
  assert.equal(b.callsOf('send_message').length, 1, 'after Escape, Enter sends');

  // a DM has its own audience and no bots
  await go(b, 200);
  await p.locator('.composer-input').fill('/');
  assert.equal((await ac()).hidden, true);
  assert.deepEqual(b.errors, []);
  await b.close();
});
