// Opens the page signed in, with one chat mounted and its history loaded;
// shared by the chat test files.
import { ok } from './harness.mjs';
import { SAVED, richReply, userInfo } from './fixtures.mjs';

export const EXTRA_USERS = [4, 5, 6, 7].map((id) => userInfo(id));

// serverId null opens a DM (or group DM) by its channel id. The member drawer
// starts closed unless `members` is set: in a 1280 px window it floats over
// the messages.
export async function openChat(env, {
  cid = 101, serverId = 100, messages = [], users = EXTRA_USERS, answers = {}, reply = richReply(), viewport, hasMore = false, storage, members = false,
} = {}) {
  const b = await env.open({ answers: { get_session: ok(SAVED), resume: ok(reply), ...answers }, viewport, storage });
  await b.page.waitForSelector('.layout');
  await b.page.evaluate(async () => {
    window.St = await import('/js/state.js');
    window.Chat = await import('/js/chat.js');
  });
  if (!members) await b.page.evaluate(() => { St.prefs.showMembers = false; });
  await b.page.evaluate(([s, c]) => (s == null
    ? St.App.go({ view: 'home', channelId: c })
    : St.App.go({ view: 'server', serverId: s, channelId: c })), [serverId, cid]);
  await b.srv({ t: 'history', channel_id: cid, messages, users, has_more: hasMore });
  await b.page.waitForSelector('.msg-list .list-end');
  return b;
}

export const sentOf = (b, t) => b.callsOf('send').map((c) => c.args.msg).filter((m) => m.t === t);
