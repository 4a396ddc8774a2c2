// Shared set-up of the chat view tests: a signed-in page on a server with
// two text channels, a DM with bob, and bots that publish slash commands,
// with one chat mounted; and what the tests read back from it.
import { ok } from './harness.mjs';
import { SAVED, richReply, userInfo, member, messageView } from './fixtures.mjs';

export const DICE = userInfo(9, {
  username: 'dicebot', display_name: 'Dice Bot', bot: true,
  commands: [
    { name: 'roll', description: 'Roll a die', options: [
      { name: 'sides', description: 'How many sides', kind: 'integer', required: true },
      { name: 'note', description: '', kind: 'string', required: false }] },
    { name: 'remind', description: 'Set a reminder', options: [
      { name: 'who', description: 'Who to remind', kind: 'user', required: true },
      { name: 'loud', description: '', kind: 'boolean', required: false },
      { name: 'text', description: 'What about', kind: 'string', required: false }] },
    { name: 'ping', description: 'Check the bot', options: [] },
  ],
});
export const ECHO = userInfo(10, {
  username: 'echobot', display_name: 'Echo Bot', bot: true,
  commands: [{ name: 'ping', description: 'Echo ping', options: [] }, { name: 'echo', description: 'Say it back', options: [] }],
});
export const DAVE = userInfo(4, { username: 'dave', display_name: 'Dave' });

export function chatReply(fields = {}) {
  const r = richReply(fields);
  r.servers[0].members.push(member(DICE), member(ECHO), member(DAVE, 'offline'));
  return r;
}

// Users the server sends along with a history that openLoadedChat delivers.
export const EXTRA_USERS = [4, 5, 6, 7].map((id) => userInfo(id));

// Opens the page signed in on `reply` with the chat of `cid` mounted (200 is
// the DM with bob); the chat's history request stays unanswered until the
// test sends the history (history()). `members: false` starts with the
// member drawer closed: in a 1280 px window it floats over the messages.
export async function openChat(env, { answers = {}, reply = chatReply(), cid = 101, viewport, members } = {}) {
  const b = await env.open({
    viewport,
    answers: { get_session: ok(SAVED), resume: ok(reply), send_message: ok({ skipped: [] }), ...answers },
  });
  await b.page.waitForSelector('.layout');
  await b.page.evaluate(async () => {
    window.St = await import('/js/state.js');
    window.Chat = await import('/js/chat.js');
  });
  if (members === false) await b.page.evaluate(() => { St.prefs.showMembers = false; });
  await go(b, cid);
  return b;
}

// openChat on the server and DM without the bots, with the member drawer
// closed and the history of `messages` delivered at once, the list drawn to
// its end.
export async function openLoadedChat(env, {
  messages = [], users = EXTRA_USERS, hasMore = false, members = false, reply = richReply(), ...opts
} = {}) {
  const b = await openChat(env, { ...opts, reply, members });
  await history(b, opts.cid ?? 101, messages, hasMore, users);
  await b.page.waitForSelector('.msg-list .list-end');
  return b;
}

export function go(b, cid) {
  return b.page.evaluate((c) => {
    if (c === 200) St.App.go({ view: 'home', channelId: 200 });
    else St.App.go({ view: 'server', serverId: 100, channelId: c });
  }, cid);
}

export function history(b, cid, messages, more = false, users = []) {
  return b.srv({ t: 'history', channel_id: cid, messages, users, has_more: more });
}

export function sent(b, t) {
  return b.callsOf('send').map((c) => c.args.msg).filter((m) => m.t === t);
}

// Rows of the list as "id:start|cont" plus the dividers, top to bottom.
export function listShape(page) {
  return page.evaluate(() => [...document.querySelector('.msg-list').children].map((el) => {
    if (el.classList.contains('msg')) return el.dataset.id + ':' + (el.classList.contains('start') ? 'start' : 'cont');
    return el.className;
  }));
}

export { messageView };

// Moves the chat view to `top` as a wheel turn of the user's moves it.
export const scrollTo = (page, top) => page.evaluate((t) => {
  const sc = document.querySelector('.messages');
  sc.dispatchEvent(new WheelEvent('wheel', { deltaY: t < sc.scrollTop ? -1 : 1 }));
  sc.scrollTop = t;
  sc.dispatchEvent(new Event('scroll'));
}, top);

// Image sources of the page, each as the data URL of the bytes it stands
// for: a picture a message carried is held by the page under a blob: URL
// (any other source is answered as it is). Throws for a blob: URL the page
// does not hold.
export function heldAsData(page, srcs) {
  return page.evaluate(async (list) => {
    const { heldBlob } = await import(new URL('js/pictures.js', document.baseURI).href);
    return Promise.all(list.map((s) => {
      if (typeof s !== 'string' || !s.startsWith('blob:')) return s;
      const blob = heldBlob(s);
      if (!blob) throw new Error(`${s} is not held`);
      return new Promise((resolve, reject) => {
        const r = new FileReader();
        r.onload = () => resolve(r.result);
        r.onerror = () => reject(r.error);
        r.readAsDataURL(blob);
      });
    }));
  }, srcs);
}

// The colour (RGBA) of the middle pixel of each canvas in the page's global
// list `name`, as drawn now: a canvas whose bitmap was let go of reads all
// zero.
export function middlePixels(page, name) {
  return page.evaluate((n) => window[n].map((c) => {
    const t = document.createElement('canvas');
    t.width = c.width;
    t.height = c.height;
    const g = t.getContext('2d');
    g.drawImage(c, 0, 0);
    return [...g.getImageData(c.width >> 1, c.height >> 1, 1, 1).data];
  }), name);
}
