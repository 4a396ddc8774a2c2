// What a big community, a busy server or a peer's pictures may send a
// client beyond messages: thousands of members and their changes, voice
// rosters of thousands, floods of refusals, friend requests and System
// notices, members' pictures and bots' commands just over what the program
// keeps of them, and channels full of messages at the pictures' total. The
// end-to-end test of crowd bounds and the burst benchmark send each and
// hold what the page and the program pay against 100 ordinary messages of
// 4,000 characters (peer_shapes.mjs's BASELINE).
//
// The crowd is made by the loopback server (tests/server/crowd.mjs):
// made-up members with keys of their own, the events they make sent to the
// user at the pace asked. Each shape: `what` it sends; `run(c)`, which sends
// it and resolves once the server has sent all of it and the page shows
// what a person would then see; `floor: false` where its longest answer is
// held to the ratio of the baseline's alone (crowd_bounds.test.mjs); and
// where a shape is held to more than the test's own bounds, `bounds`:
// {memory}, the most the renderer may hold a minute after against the
// baseline's, {more}, the most bytes it may hold then beyond the
// baseline's, and {program}, the most the program may hold then against the
// baseline's program.
// `c` holds the program's Ui (`ui`), its user's name (`username`), `op(name,
// body)` (a control op of the server), `job(name, body, what, ms)` (a control
// op that sends for a while, waited for until the server has sent it all),
// `peer(channels)` (a scripted peer's community of that many text channels
// the user has joined: {session, channels, audience}), `seal(peer, channel,
// body)` (a sealed message of the peer's in the channel, stored: its id)
// and `mark(name)` (notes the program's memory at a step of the shape).
import assert from 'node:assert/strict';
import { sleep } from './harness.mjs';
import { pictureOfChars } from '../server/crowd.mjs';

export const MEMBERS = 5000;
// how long changes arrive
export const CHANGE_SECONDS = 20;
// how long the page may take to show what it was sent
const SHOW_MS = 300000;

// A member's avatar or banner just over the 800,000 characters the program
// keeps of one (it keeps none longer). Enough members bring them that a
// program keeping them all would grow well past its bound (256 MiB): the
// data just over the bound shows the cut as well as pictures of megabytes.
const PICTURE_OVER = 800004;
const PICTURE_MEMBERS = 240;
// A bot's commands just over what the program keeps (100 commands of 25
// options, each text 256 characters): as many bots as a page keeping all
// their commands would hold twice what the baseline's page holds.
const BOT = { commands: 101, options: 26, chars: 257 };
const BOTS = 150;
// a message's pictures at their total: six link previews' pictures of
// 249,990 characters each
const PICTURES = 6;
const PICTURE_CHARS = 249990;
export const MESSAGES_PER_CHANNEL = 300;
// the rail's shapes: people who each write once, as many as the list of
// conversations holds (its sign-in bound), servers past the sign-in bound
// of 1,000 and how many of their icons change a second
const RAIL_PEERS = 10000;
// What 10,000 conversations with an unread message each may cost against
// the baseline's 100 messages, a minute after: their records and their
// users', and no more. Their pictures (a few hundred bytes each, none
// drawn) are held in packs in the program's process; the records cost the
// renderer some 1.5 KiB each as the page keeps them, 15 MiB: it may hold
// twice that beyond the baseline's, and the program twice the baseline's.
// Measured on the program: 45 MiB more than the baseline's renderer (97
// against 52) and 2.5 times its program (156 against 63 MiB) when each
// picture was held in a Blob of its own and each record in a dictionary of
// its own; since, 14 MiB more (62 against 48) and 1.3 times on a quiet
// machine, 16 MiB more (54 against 38) and 1.3 times on a busy one.
const RAIL_BOUNDS = { more: 32 * 1024 * 1024, program: 2 };
const RAIL_SERVERS = 1100;
const RAIL_ICONS = 80;
// typing events in channels the user does not have; channels created live
// in a community of one (its bound is 2,000); communities added by the
// server, each with an icon just under the 786,432 characters the program
// keeps of one (about 575 KiB of picture): three times the page's total of
// servers' icons (32 MiB, server-icons.js), which a page keeping every icon
// it was sent holds in its heap as text
const TYPING_UNKNOWN = 300000;
const CHANNELS_CREATED = 2000;
const SERVERS_ADDED = 170;
const SERVER_ICON_CHARS = 786000;
const SERVER_ICON_TOTAL = 32 * 1024 * 1024;

// In the page: the route, and how many members the open community counts
// in its member list's head (null where none shows). (What the waits read
// is read with a query or two: a page of thousands of elements searched
// every tenth of a second would answer keys late for the test's sake.)
const onServer = (id, channel) => `import(new URL('js/state.js', document.baseURI).href).then(({ S }) =>
  S.route.view === 'server' && S.route.serverId === ${id}
  && document.querySelector('.layout .composer-input')?.placeholder === ${JSON.stringify(`Message #${channel}`)})`;
export const memberCount = `(() => { const c = [...document.querySelectorAll('.drawer-count')].find((e) => e.getClientRects().length > 0);
  return c ? Number(c.textContent.replace(/\\D/g, '')) : null; })()`;

// Opens the member list of the chat open (in a narrow window it floats,
// closed until asked for) and waits until it counts `members`.
// Whether the page counts `n` members: in the member list's head, or
// under the community's name.
const counting = (n) => `${memberCount} === ${n}
  || [...document.querySelectorAll('.sn-sub')].some((e) => e.textContent.startsWith(${JSON.stringify(`${n} members`)}))`;

// (a click the page loses while it redraws is made again, as a person does)
export async function openMembers(ui, members, ms = SHOW_MS) {
  await setMembers(ui, true, members, ms);
}

async function setMembers(ui, open, members, ms) {
  const deadline = Date.now() + ms;
  const button = open ? 'Show members' : 'Close members';
  for (;;) {
    const now = await ui.eval(memberCount);
    if (open ? now === members : now === null) return;
    if (open ? now === null : true) {
      if (await ui.eval(`!!document.querySelector(${JSON.stringify(`[aria-label="${button}"]`)})`)) await ui.click({ text: button }).catch(() => {});
    }
    assert.ok(Date.now() < deadline, open ? `the member list counting ${members} members: it counts ${now}` : 'the member list closed');
    await sleep(1000);
  }
}

// Opens community `crowd` (the answer of the crowd op) from the rail, as
// the user does with a community added from elsewhere, waits until it shows
// in its first channel, and opens its member list.
async function shown(c, crowd, channel) {
  await c.ui.clickFor({ text: 'Crowd', within: '.rail-item' }, { text: `Message #${channel}` }, SHOW_MS);
  await c.ui.until(onServer(crowd.server_id, channel), `the community of ${crowd.members} members open in #${channel}`, SHOW_MS);
  await openMembers(c.ui, crowd.members);
}

const community = (perSecond, { closed = false } = {}) => ({
  what: `${MEMBERS.toLocaleString('en')} members with avatars, member list ${closed ? 'closed' : 'open'}, `
    + `presence and profile changes ${perSecond.toLocaleString('en')} a second for ${CHANGE_SECONDS} s`,
  async run(c) {
    const crowd = await c.op('crowd', { username: c.username, name: 'Crowd', channel: 'crowd', members: MEMBERS, avatars: true });
    await shown(c, crowd, 'crowd');
    if (closed) await setMembers(c.ui, false, null, SHOW_MS);
    await c.job('crowd-changes', { username: c.username, server_id: crowd.server_id, perSecond, seconds: CHANGE_SECONDS,
      kinds: ['presence', 'profile'] }, 'the changes');
  },
});

// A peer's messages at the pictures' total in `count` of its channels, the
// user opening each before its messages arrive: one sealed, the rest the
// server's copies of it (each a message of its own), until the page holds
// them all.
async function fill(c, peer, channels) {
  const body = { text: 'pictures', embeds: Array.from({ length: PICTURES }, (_, i) => ({ title: `picture ${i}`,
    image: pictureOfChars(i, PICTURE_CHARS) })) };
  for (const channel of channels) {
    await c.ui.clickFor({ text: channel.name, within: '.chan' }, { text: `Message #${channel.name}` }, 60000);
    const id = await c.seal(peer, channel, body);
    const { last } = await c.job('crowd-copies', { username: c.username, message_id: id, count: MESSAGES_PER_CHANNEL - 1 }, `the copies in #${channel.name}`);
    await c.ui.until(holds(channel.id, last), `the last of the ${MESSAGES_PER_CHANNEL} messages of #${channel.name} held`, SHOW_MS);
  }
}
const holds = (cid, id) => `import(new URL('js/state.js', document.baseURI).href).then(({ S }) =>
  S.msgs.get(${cid})?.list.at(-1)?.id === ${id})`;
// how many conversations have unread messages; how many servers are
// listed and counted as not listed
const unreadConversations = (n) => `import(new URL('js/state.js', document.baseURI).href).then(({ S }) => {
  let k = 0;
  for (const [cid, count] of S.unread) if (count > 0 && S.dms.has(cid)) k += 1;
  return k >= ${n};
})`;
const listed = (n, unlisted) => `import(new URL('js/state.js', document.baseURI).href).then(({ S }) =>
  S.servers.size === ${n} && S.unlisted?.servers === ${unlisted})`;
// every message of the channel gone, or edited to one without pictures
const rewritten = (cid) => `import(new URL('js/state.js', document.baseURI).href).then(({ S }) =>
  (S.msgs.get(${cid})?.list ?? []).every((m) => !(m.embeds ?? []).length))`;

export const CROWD_SHAPES = {
  community_10: community(10),
  community_100: community(100),
  community_1000: community(1000),
  community_1000_closed: community(1000, { closed: true }),
  community_50000: {
    what: 'a community of 50,000 members and 200 channels',
    async run(c) {
      const crowd = await c.op('crowd', { username: c.username, name: 'Crowd', channel: 'hall', members: 50000, text: 200 });
      await shown(c, crowd, 'hall');
    },
  },
  joins: {
    what: `${MEMBERS.toLocaleString('en')} members with avatars joining one by one, 500 a second`,
    async run(c) {
      const crowd = await c.op('crowd', { username: c.username, name: 'Crowd', channel: 'joins', members: 20, avatars: true });
      await shown(c, crowd, 'joins');
      await c.job('crowd-join', { username: c.username, server_id: crowd.server_id, count: MEMBERS, avatars: true, perSecond: 500 }, 'the joins');
      await c.ui.until(counting(crowd.members + MEMBERS), `the member list counting ${crowd.members + MEMBERS}`, SHOW_MS);
    },
  },
  voice_rosters: {
    what: '499 voice channels of 500 participants each, in one frame',
    // (its longest answer within LONGEST_RATIO of the baseline's, without
    // the floor: the rosters are taken a slice a frame)
    floor: false,
    async run(c) {
      await c.ui.eval(`T.event.listen('srv', (e) => { if (e.payload.t === 'server_voice') window.__rosterParts = (window.__rosterParts || 0) + 1; }).then(() => true)`);
      const crowd = await c.op('crowd', { username: c.username, name: 'Crowd', channel: 'stage', members: MEMBERS, voice: 499, participants: 500 });
      await shown(c, crowd, 'stage');
      await c.ui.until(`import(new URL('js/state.js', document.baseURI).href).then(({ S }) => {
        let n = 0;
        for (const list of S.servers.get(${crowd.server_id})?.voice.values() ?? []) n += list.length;
        return n === 499 * 500;
      })`, 'the 499 rosters of 500 held', SHOW_MS);
      // (in parts: as one event of 24 MB they held the page for a second)
      const parts = await c.ui.eval('window.__rosterParts ?? 0');
      assert.ok(parts >= 100, `the rosters came in ${parts} parts`);
    },
  },
  voice_updates: {
    what: `100 voice channels of 100 participants each, 50 roster updates a second for ${CHANGE_SECONDS} s`,
    async run(c) {
      const crowd = await c.op('crowd', { username: c.username, name: 'Crowd', channel: 'calls', members: 10000, voice: 100, participants: 100 });
      await shown(c, crowd, 'calls');
      await c.job('crowd-changes', { username: c.username, server_id: crowd.server_id, perSecond: 50, seconds: CHANGE_SECONDS, kinds: ['voice'] },
        'the roster updates');
    },
  },
  errors: {
    what: '20,000 error frames',
    async run(c) {
      await c.job('crowd-burst', { username: c.username, kind: 'error', count: 20000 }, 'the errors');
    },
  },
  friends: {
    what: '3,000 friend requests, then the 3,000 become friends',
    async run(c) {
      await c.job('crowd-burst', { username: c.username, kind: 'requests', count: 3000, avatars: true }, 'the requests');
      await c.job('crowd-burst', { username: c.username, kind: 'befriend' }, 'the friendships');
    },
  },
  notices: {
    what: '2,000 System notices of 8,000 characters, then the System inbox opened',
    async run(c) {
      await c.job('crowd-burst', { username: c.username, kind: 'notice', count: 2000, chars: 8000 }, 'the notices');
      await c.ui.clickFor({ text: 'Direct messages' }, { within: '.sys-row' }, SHOW_MS);
      await c.ui.clickFor({ within: '.sys-row' }, { within: '.sys-row.active' }, SHOW_MS);
      await c.ui.until(`document.querySelector('.layout').textContent.includes('Notice 2000.')`, 'the newest notice shown', SHOW_MS);
    },
  },
  pictures: {
    what: `${PICTURE_MEMBERS} members join, each with an avatar and a banner just over ${PICTURE_OVER - 4} characters`,
    async run(c) {
      const crowd = await c.op('crowd', { username: c.username, name: 'Crowd', channel: 'gallery', members: 20, avatars: true });
      await shown(c, crowd, 'gallery');
      await c.job('crowd-join', { username: c.username, server_id: crowd.server_id, count: PICTURE_MEMBERS,
        avatarChars: PICTURE_OVER, bannerChars: PICTURE_OVER }, 'the joins');
      await c.ui.until(counting(crowd.members + PICTURE_MEMBERS), `the member list counting ${crowd.members + PICTURE_MEMBERS}`, SHOW_MS);
    },
  },
  bots: {
    what: `${BOTS} bots join, each of ${BOT.commands} commands × ${BOT.options} options, each text ${BOT.chars} characters`,
    async run(c) {
      const crowd = await c.op('crowd', { username: c.username, name: 'Crowd', channel: 'bots', members: 20, avatars: true });
      await shown(c, crowd, 'bots');
      await c.job('crowd-join', { username: c.username, server_id: crowd.server_id, count: BOTS, bot: BOT }, 'the bots');
      await c.ui.until(counting(crowd.members + BOTS), `the member list counting ${crowd.members + BOTS}`, SHOW_MS);
    },
  },
  // One channel over the held pictures' total shows the cut as ten do: the
  // channel in view keeps its newest messages within the total, and a
  // program keeping them all would hold some 340 MB more.
  held_pictures: {
    what: `a peer fills a channel with ${MESSAGES_PER_CHANNEL} messages at the pictures' total; the user reads it`,
    async run(c) {
      const peer = await c.peer(1);
      await fill(c, peer, peer.channels);
    },
  },
  held_rewritten: {
    what: `a peer fills a channel with ${MESSAGES_PER_CHANNEL} messages at the pictures' total, then every one is deleted or edited; then another`,
    // the program's memory a minute after is read after the last deletes
    async run(c) {
      const peer = await c.peer(2);
      const rewrite = async (channels) => {
        for (const channel of channels) {
          const envelope = await c.sealed(peer, channel, { text: 'edited' });
          await c.op('crowd-rewrite', { channel_id: channel.id, mode: 'both', envelope });
        }
        for (const channel of channels) await c.ui.until(rewritten(channel.id), `every message of #${channel.name} deleted or edited`, SHOW_MS);
      };
      await fill(c, peer, peer.channels.slice(0, 1));
      c.mark('first filled');
      await rewrite(peer.channels.slice(0, 1));
      c.mark('first rewritten');
      await fill(c, peer, peer.channels.slice(1));
      c.mark('second filled');
      await rewrite(peer.channels.slice(1));
      c.mark('second rewritten');
    },
  },
  rail_unread: {
    what: `${RAIL_PEERS.toLocaleString('en')} people with avatars each write to the user once, each in a conversation of their own`,
    bounds: RAIL_BOUNDS,
    async run(c) {
      await c.job('crowd-dms', { username: c.username, count: RAIL_PEERS, avatars: true }, 'the messages');
      await c.ui.until(unreadConversations(RAIL_PEERS), `${RAIL_PEERS} conversations with an unread message`, SHOW_MS);
    },
  },
  rail_icons: {
    what: `${RAIL_SERVERS.toLocaleString('en')} servers at sign-in (1,000 listed), their icons changing ${RAIL_ICONS} a second for ${CHANGE_SECONDS} s`,
    async run(c) {
      const { servers } = await c.op('crowd-servers', { username: c.username, count: RAIL_SERVERS });
      // signed in again (the connection cut), the user has them all: the
      // community of the test's own first, then the first 999 of them
      await c.op('cut', { target: c.username });
      const unlisted = RAIL_SERVERS + 1 - 1000;
      await c.ui.until(listed(1000, unlisted), `1,000 servers listed and ${unlisted} counted`, SHOW_MS);
      await c.job('crowd-icons', { username: c.username, servers: servers.slice(0, 999), perSecond: RAIL_ICONS, seconds: CHANGE_SECONDS }, 'the icons');
    },
  },
  typing_unknown: {
    what: `${TYPING_UNKNOWN.toLocaleString('en')} typing events, each in a channel the user does not have`,
    async run(c) {
      await c.ui.eval(`T.event.listen('srv', (e) => { if (e.payload.t === 'typing') window.__typing = (window.__typing || 0) + 1; }).then(() => true)`);
      await c.job('crowd-live', { username: c.username, kind: 'typing', count: TYPING_UNKNOWN }, 'the typing events');
      await c.ui.until(`window.__typing === ${TYPING_UNKNOWN}`, 'every typing event taken in', SHOW_MS);
    },
  },
  channels_created: {
    what: `${CHANNELS_CREATED.toLocaleString('en')} channels created live in a community of one channel, past its bound of 2,000`,
    async run(c) {
      const crowd = await c.op('crowd', { username: c.username, name: 'Crowd', channel: 'rooms', members: 20 });
      await c.ui.clickFor({ text: 'Crowd', within: '.rail-item' }, { text: 'Message #rooms' }, SHOW_MS);
      await c.job('crowd-live', { username: c.username, kind: 'channels', server_id: crowd.server_id, count: CHANNELS_CREATED }, 'the channels');
      await c.ui.until(`import(new URL('js/state.js', document.baseURI).href).then(({ S }) => {
        const s = S.servers.get(${crowd.server_id});
        return !!s && s.channels.length + (s.hiddenChannels || 0) === ${CHANNELS_CREATED + 1};
      })`, 'every channel taken in', SHOW_MS);
      // the sidebar lists its 2,000 and says how many more there are
      const more = CHANNELS_CREATED + 1 - 2000;
      await c.ui.shows({ text: `${crowd.members} members · ${more} channel${more === 1 ? '' : 's'} not listed` }, 30000);
    },
  },
  servers_added: {
    what: `${SERVERS_ADDED} communities added by the server, each with an icon of ${SERVER_ICON_CHARS.toLocaleString('en')} characters`,
    async run(c) {
      await c.job('crowd-live', { username: c.username, kind: 'servers', count: SERVERS_ADDED, iconChars: SERVER_ICON_CHARS }, 'the communities');
      await c.ui.until(`import(new URL('js/state.js', document.baseURI).href).then(({ S }) =>
        [...S.servers.values()].some((s) => s.name === 'Added ${SERVERS_ADDED}'))`, 'the last community taken in', SHOW_MS);
      // none of them asked for here: the user is where they were
      assert.equal(await c.ui.eval(`document.querySelector('.layout .composer-input')?.placeholder ?? null`), 'Message #base',
        'the user was moved away from #base');
      // the icons the page holds stay within their total, those past it let
      // go of; no server's record keeps an icon's text (each reads it from
      // what is held); the rail draws those in view
      const icons = await c.ui.eval(`Promise.all([import(new URL('js/server-icons.js', document.baseURI).href),
        import(new URL('js/state.js', document.baseURI).href)]).then(([m, { S }]) => ({ ...m.serverIconTotals(),
          text: [...S.servers.values()].filter((s) => typeof Object.getOwnPropertyDescriptor(s, 'icon').value === 'string').length,
          drawn: document.querySelectorAll('#rail .rail-item img').length }))`);
      assert.ok(icons.bytes <= SERVER_ICON_TOTAL && icons.letGo > 0, `the servers' icons held: ${JSON.stringify(icons)}`);
      assert.equal(icons.text, 0, 'records that keep an icon\'s text');
      assert.ok(icons.drawn > 0, 'no icon drawn on the rail');
    },
  },
};

// The shapes whose rows the current build does not yet hold to their
// bounds, each with what it waits for: listed here, not run by the test
// (`TOLVANE_CROWD_SHAPES=all` runs them too, for the figures). None now.
export const WAITING = {};

// A wait for the server to have sent what a job sends (see crowd.mjs).
export async function untilSent(op, job, what, ms = SHOW_MS) {
  const deadline = Date.now() + ms;
  for (;;) {
    const j = await op('crowd-job', { job });
    assert.equal(j.error, null, `${what}: ${j.error}`);
    if (j.done) return j;
    assert.ok(Date.now() < deadline, `${what}: the server sent ${j.sent} and no more`);
    await sleep(250);
  }
}
