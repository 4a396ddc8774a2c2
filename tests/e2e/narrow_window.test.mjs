// What a new user sees in the real program in a window 800 px wide, and
// still sees at 1280 px: each of these fits the room it has, whatever
// fonts the machine draws them with, so the checks compare an element's
// geometry with its own room rather than with pixel values:
// - a code block holds on one line a line of code that the message's width
//   holds;
// - "(edited)" stays on the last line of the message's text where that line
//   has room for it, also after a quote or a heading, and is never broken
//   across lines, also right after a link (no space between them);
// - the invite dialog shows its link from its start ("http…"), however
//   long the server made it;
// - the server settings' name field holds the server's name;
// - the add-friend field's hint fits the field, and is the whole sentence
//   wherever the field holds that.
// Screenshots go to build/dev/screenshots/e2e-narrow-window.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { serverControl, startProgram, useXvfbAndServer } from './harness.mjs';
import { Ui } from './ui.mjs';
import { windowOf, placeWindow as placeWindowAt } from './x11.mjs';

const SERVER = 'Ada\'s workshop';
const CODE = 'function add(a, b) { return a + b; }';
const FULL_HINT = 'You can add friends with their Calvaren username.';
// Messages Ada writes and then edits: what she wrote, and what it became;
// `short`: its last line leaves room for "(edited)" at any width here.
const EDITS = [
  { wrote: 'see you at 5', now: 'see you at 6', short: true },
  { wrote: '> the build is green', now: '> the build is green again', short: true },
  { wrote: '# Notes', now: '# Meeting notes', short: true },
  // a link with "(edited)" right after it: where the link's line lacks the
  // room, "(edited)" goes whole to the next line, the link staying whole
  { wrote: 'join us: http://127.0.0.1:40299/invite/641ab64d729c', now: 'see http://127.0.0.1:40299/invite/641ab64d729c' },
];

let ui;
let app;

const { xvfb, server } = useXvfbAndServer({}, async () => {
  app = await startProgram({ display: xvfb.display });
  ui = await new Ui(app, 'e2e-narrow-window').start();
  await ui.signUpByBridge(server.url, 'ada', 'Ada');
  await ui.click('Add a Server');
  await ui.shows({ text: 'Create a server' });
  await ui.fill({ label: 'Server name' }, SERVER);
  await ui.press('Enter');
  await ui.shows({ text: 'Message #general' });
});

// The program's window at `size`, its page drawn at that size.
async function windowAt(size) {
  await placeWindowAt(xvfb.display, await windowOf(xvfb.display, app), { x: 0, y: 0, ...size });
  await ui.cdp.send('Emulation.setDeviceMetricsOverride', { ...size, deviceScaleFactor: 1, mobile: false });
  await ui.until(`innerWidth === ${size.width}`, `the page ${size.width} px wide`);
}

async function send(text) {
  await ui.click({ text: 'Message #general' });
  await ui.type(text);
  await ui.press('Enter');
  await ui.until(`!document.querySelector('.msg.pending') && document.querySelectorAll('.msg:not(.pending)').length > 0`, `"${text}" sent`);
}

// Ada's messages, written once for both widths: the code block, then each
// of EDITS written and edited (the composer's Up key edits her last one).
let written = null;
const writeMessages = () => (written ||= (async () => {
  await send('```\n' + CODE + '\n```');
  await ui.shows({ text: CODE, within: '.msg:not(.pending) .msg-content pre' });
  for (const [i, { wrote, now }] of EDITS.entries()) {
    await send(wrote);
    await ui.click({ text: 'Message #general' });
    await ui.press('ArrowUp');
    await ui.shows({ text: 'Edit message' });
    await ui.press('a', ['Control']);
    await ui.type(now);
    await ui.press('Enter');
    await ui.until(`document.querySelectorAll('.msg .edited').length === ${i + 1}`, `"${now}" shown as edited`);
  }
})());

const openChannel = async () => {
  await writeMessages();
  await ui.shows({ text: 'Message #general' });
};

const serverMenu = async (item) => {
  await openChannel();
  await ui.click({ within: '.server-name' });
  await ui.click(item);
};

// The invite dialog, opened after `before` ran: its link shown from its
// start, whole selected.
const inviteCase = (name, shot, before = async () => {}) => ({
  name, shot,
  open: async () => {
    await before();
    await serverMenu('Invite people');
    await ui.shows({ text: 'Copy', within: '.invite-modal' });
    // the dialog gives the field the keyboard once it shows
    await ui.until(`document.activeElement === document.querySelector('.invite-modal .code-row input')`, 'the link field focused');
  },
  look: `(() => {
    const f = document.querySelector('.invite-modal .code-row input');
    return { link: f.value, scrolled: f.scrollLeft, longer: f.scrollWidth > f.clientWidth,
      selected: f.selectionStart === 0 && f.selectionEnd === f.value.length };
  })()`,
  check: (seen) => {
    assert.match(seen.link, /^http:\/\/127\.0\.0\.1:\d+\/invite\/\w+$/);
    assert.ok(seen.longer, `the link ${seen.link} fits its field: the case shows nothing`);
    assert.equal(seen.scrolled, 0, 'the field shows the link from its start');
    assert.ok(seen.selected, 'the whole link is selected, for Ctrl+C');
  },
  close: async () => {
    await ui.press('Escape');
    await ui.gone({ within: '.invite-modal' });
  },
});

// The server answers the next invite asked for with a link of 500 characters.
async function longLink() {
  const serverId = await ui.eval(`import(new URL('js/state.js', document.baseURI).href)
    .then(({ S }) => [...S.servers.values()].find((s) => s.name === ${JSON.stringify(SERVER)}).id)`);
  const url = `http://127.0.0.1:8080/invite/${'7f'.repeat(236)}`;
  const frame = JSON.stringify({ t: 'invite', server_id: serverId, code: '7f'.repeat(6), url });
  await serverControl(server, 'fault-send', { t: 'invite', user: 'ada', times: 1, action: { replace: frame } });
}

// Each case: how to show it, what to read of it once drawn, what must hold
// at the window's width, and how to leave it.
const CASES = [
  {
    name: 'a code block', shot: 'code-block', open: openChannel,
    // The block's line, its room (the message's width) and what the line
    // needs of it: the block drawn unwrapped (a copy in the same place, so
    // the same rules style it).
    look: `(() => {
      const pre = [...document.querySelectorAll('.msg .msg-content pre')].find((p) => p.textContent === ${JSON.stringify(CODE)});
      pre.scrollIntoView({ block: 'nearest' });
      const code = pre.querySelector('code');
      const range = document.createRange();
      range.selectNodeContents(code);
      const lines = new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
      const probe = code.cloneNode(true);
      probe.style.cssText = 'position: absolute; visibility: hidden; white-space: pre; width: max-content';
      pre.appendChild(probe);
      const need = probe.getBoundingClientRect().width;
      probe.remove();
      const content = pre.parentElement.getBoundingClientRect();
      const box = pre.getBoundingClientRect();
      return { lines, need: Math.ceil(need), room: Math.floor(content.width), width: Math.round(box.width),
        over: Math.round(box.right - content.right) };
    })()`,
    check: (seen, size) => {
      assert.ok(seen.need <= seen.room, `the line needs ${seen.need} px, more than the message's ${seen.room}: the case shows nothing`);
      assert.equal(seen.lines, 1, `the line wrapped in a block ${seen.width} px wide of the message's ${seen.room}`);
      assert.ok(seen.over <= 0, 'the block stays within the message');
      // where there is room to spare, the usual look: 90 % of the message
      if (size.width >= 1280) assert.ok(Math.abs(seen.width - 0.9 * seen.room) <= 1, `the block ${seen.width} px wide`);
    },
  },
  {
    name: '"(edited)"', shot: 'edited', open: openChannel,
    // For each edited message: "(edited)", and the end of the text before
    // it (the last line of its last words) with the room that line leaves
    // in the block holding those words.
    look: `[...document.querySelectorAll('.msg .edited')].map((ed) => {
      const content = ed.closest('.msg-content');
      const walk = document.createTreeWalker(content, NodeFilter.SHOW_TEXT);
      let words = null;
      for (let n = walk.nextNode(); n && !ed.contains(n); n = walk.nextNode()) if (n.nodeValue.trim()) words = n;
      const range = document.createRange();
      range.selectNodeContents(words);
      const last = [...range.getClientRects()].at(-1);
      let block = words.parentElement;
      while (getComputedStyle(block).display.startsWith('inline')) block = block.parentElement;
      const bs = getComputedStyle(block);
      const end = block.getBoundingClientRect().right - parseFloat(bs.paddingRight) - parseFloat(bs.borderRightWidth);
      const e = ed.getBoundingClientRect();
      const middle = e.top + e.height / 2;
      return {
        text: content.textContent, pieces: ed.getClientRects().length,
        room: Math.floor(end - last.right), need: Math.ceil(e.width + parseFloat(getComputedStyle(ed).marginLeft)),
        sameLine: middle >= last.top && middle <= last.bottom, below: e.top >= last.bottom - 2,
      };
    })`,
    check: (seen) => {
      assert.equal(seen.length, EDITS.length, 'every edited message says so');
      for (const [i, s] of seen.entries()) {
        const what = `"${s.text}"`;
        assert.equal(s.pieces, 1, `${what}: "(edited)" broken across lines`);
        if (EDITS[i].short) assert.ok(s.room >= s.need, `${what}: its last line leaves ${s.room} px: the case shows nothing`);
        if (s.room >= s.need) assert.ok(s.sameLine, `${what}: "(edited)" not on the last line, which leaves ${s.room} px of the ${s.need} it needs`);
        else assert.ok(s.below, `${what}: "(edited)" neither on the last line nor under it`);
      }
    },
  },
  inviteCase('the invite link', 'invite'),
  // a server may make its links as long as it likes
  inviteCase('a long invite link', 'invite-long', longLink),
  {
    name: 'the server\'s name in its settings', shot: 'server-settings',
    open: async () => {
      await serverMenu('Server settings');
      await ui.shows({ text: 'Server overview' });
    },
    look: `(() => {
      const f = document.querySelector('.ov-name input');
      const top = (s) => Math.round(document.querySelector(s).getBoundingClientRect().top);
      return { name: f.value, text: f.scrollWidth, room: f.clientWidth, besidePicture: top('.ov-name') === top('.ov-icon') };
    })()`,
    check: (seen, size) => {
      assert.equal(seen.name, SERVER);
      assert.ok(seen.text <= seen.room, `the name takes ${seen.text} px of a field that holds ${seen.room}`);
      // where there is room to spare, the usual look: the name beside the picture
      if (size.width >= 1280) assert.ok(seen.besidePicture, 'the name field beside the picture');
    },
    close: async () => {
      await ui.click('Close');
      await ui.gone({ text: 'Server overview' });
    },
  },
  {
    name: 'the add-friend hint', shot: 'add-friend',
    open: async () => {
      await ui.click({ text: 'Direct messages', within: '.rail' });
      await ui.click({ text: 'Add friend', within: '.friends-head' });
      await ui.shows({ text: 'Add a friend' });
    },
    // The hint's width and the whole sentence's, in the field's font (a
    // span beside the field), against the field's text box.
    look: `(() => {
      const f = document.querySelector('.add-friend .af-input');
      const cs = getComputedStyle(f);
      const width = (text) => {
        const s = document.createElement('span');
        s.style.cssText = 'position: absolute; visibility: hidden; white-space: pre';
        for (const p of ['fontFamily', 'fontSize', 'fontWeight', 'fontStyle', 'letterSpacing']) s.style[p] = cs[p];
        s.textContent = text;
        f.parentElement.appendChild(s);
        const w = s.getBoundingClientRect().width;
        s.remove();
        return Math.ceil(w);
      };
      return { hint: f.placeholder, width: width(f.placeholder), full: width(${JSON.stringify(FULL_HINT)}),
        room: Math.floor(f.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight)) };
    })()`,
    check: (seen) => {
      assert.match(seen.hint, /username/i);
      assert.ok(seen.width <= seen.room, `the hint "${seen.hint}" takes ${seen.width} px of a field that holds ${seen.room}`);
      if (seen.full <= seen.room) assert.equal(seen.hint, FULL_HINT, 'the whole sentence where the field holds it');
    },
    close: async () => {
      await ui.click({ text: SERVER, within: '.rail' });
      await ui.shows({ text: 'Message #general' });
    },
  },
];

async function eachFits(t, size) {
  await windowAt(size);
  for (const c of CASES) {
    await t.test(c.name, async () => {
      try {
        await c.open();
        const seen = await ui.settled(c.look, c.name);
        await ui.screenshot(`${c.shot}-${size.width}`);
        t.diagnostic(`${size.width} px, ${c.name}: ${JSON.stringify(seen).slice(0, 800)}`);
        c.check(seen, size);
      } finally {
        if (c.close) await c.close();
      }
    });
  }
  ui.clean();
}

test('at 800 px a code block, "(edited)", the invite link, the server\'s name and the add-friend hint each fit the room they have', async (t) => {
  await eachFits(t, { width: 800, height: 600 });
});

test('at 1280 px they fit as well, with the usual look where there is room to spare', async (t) => {
  await eachFits(t, { width: 1280, height: 800 });
});
