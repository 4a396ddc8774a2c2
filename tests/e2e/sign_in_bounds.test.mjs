// A sign-in at its bound costs the page about what ordinary messages do.
// The user belongs to 8 communities of 5,000 members with records of the
// size a big community's are (a sign-in reply of about 47 MB); the server
// drops the connection, and the program signs in again and takes them all.
// In the same run another program is sent 100 messages of 4,000
// characters. Against that program, the renderer of the first holds at its
// peak at most three times as much, and its page answers every key within
// a bound of the baseline's longest answer (the reply taken in one task
// held the page for well over a second, answers between parts of the
// members take tens of ms).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { invoke, startProgram, serverControl, useXvfbAndServer } from './harness.mjs';
import { Ui } from './ui.mjs';
import { Account, community } from '../server/peer.mjs';
import { BASELINE, COUNT } from './peer_shapes.mjs';
import { arrived, mib, probeKeys, samplePeaks, sendAll, Sender } from './pagecost.mjs';
import { pssTree } from '../../bench/support/procmem.mjs';

const COMMUNITIES = 8;
const MEMBERS = 5000;
// the members the core lists of a community (it counts the rest)
const LISTED = 5000;
const PEAK_RATIO = 3;
// the longest answer against the baseline's longest: room for what a busy
// machine adds to one page and not the other, where the reply taken whole
// kept the page 1.2 s and more on a quiet machine
const answerBound = (against) => 3 * against + 500;

const { xvfb, server } = useXvfbAndServer({ server: { config: { historyPageSize: COUNT, keepFrames: false } } });

const op = (name, body) => serverControl(server, name, body);

async function reader(username) {
  const ui = new Ui(await startProgram({ display: xvfb.display }), `e2e-sign-in-${username}`);
  await ui.start();
  await ui.signUpByBridge(server.url, username);
  return ui;
}

// How many members of the communities named "Crowd …" the page holds, and
// how many it counts in all.
const crowdHeld = `import(new URL('js/state.js', document.baseURI).href).then(({ S }) => {
  let held = 0, counted = 0, n = 0;
  for (const s of S.servers.values()) {
    if (!s.name.startsWith('Crowd ')) continue;
    n += 1; held += s.members.size; counted += s.members.size + (s.hiddenMembers || 0);
  }
  return { n, held, counted };
})`;

test(`a sign-in of ${COMMUNITIES} communities of ${MEMBERS.toLocaleString('en')} members, against ${COUNT} messages of ${BASELINE.what}`, async (t) => {
  const [ui, base] = await Promise.all([reader('ada'), reader('bea')]);
  // the baseline's peer and community, which bea joins and opens
  const session = await new Account('plain').signup(server.url);
  const guild = await community(session, [], 'Plain');
  const invite = await session.ask({ t: 'create_invite', server_id: guild.id }, 'invite');
  const bea = await op('user', { username: 'bea' });
  await op('fault-send', { t: 'message', own: true, user: 'plain', times: 100000, action: { replace: '{"t":"message"}' } });
  assert.equal(await invoke(base.app, 'send', { msg: { t: 'join_server', code: invite.code } }), null);
  await base.clickFor({ text: 'Plain', within: '.rail-item' }, { text: 'Message #general' }, 60000);
  const sender = new Sender(session);
  const general = guild.channels.find((c) => c.kind === 'text');
  const audience = [{ id: session.account.id, dhPk: session.account.identity.dhPk }, { id: bea.id, dhPk: bea.dh_pk }];

  // ada's communities, which she has only from her next sign-in
  for (let i = 1; i <= COMMUNITIES; i++) {
    await op('crowd', { username: 'ada', name: `Crowd ${i}`, channel: 'crowd', members: MEMBERS, full: true, quiet: true });
  }
  // (each community lists ada too: its first 5,000 listed, one more counted)
  const all = COMMUNITIES * (MEMBERS + 1);
  const listed = COMMUNITIES * LISTED;

  const peaks = samplePeaks([ui, base]);
  const programStart = [ui, base].map((u) => pssTree(u.app.proc.pid).browser);
  const programMost = [...programStart];
  const watch = setInterval(() => [ui, base].forEach((u, i) => {
    programMost[i] = Math.max(programMost[i], pssTree(u.app.proc.pid).browser);
  }), 500);
  const stops = [probeKeys(ui), probeKeys(base)];
  try {
    await Promise.all([
      (async () => {
        await op('cut', { target: 'ada' });
        await ui.until(`${crowdHeld}.then((c) => c.n === ${COMMUNITIES} && c.held === ${listed})`, 'every member of the communities taken', 300000);
      })(),
      (async () => {
        const frames = [];
        for (let n = 1; n <= COUNT; n++) frames.push([sender, sender.frame(general, audience, BASELINE.body(n))]);
        await sendAll(frames);
        await base.until(arrived(COUNT), `the ${COUNT} messages of the baseline`, 300000);
      })(),
    ]);
  } finally {
    clearInterval(watch);
  }
  const [peak, basePeak] = peaks.stop();
  const [longest, baseLongest] = await Promise.all(stops.map((stop) => stop()));
  t.diagnostic(`sign-in: renderer ${mib(peaks.start[0].pss)} → peak ${mib(peak)} MiB; program ${mib(programStart[0])} → at most `
    + `${mib(programMost[0])} MiB; longest answer to a key ${longest} ms`);
  t.diagnostic(`the baseline: renderer ${mib(peaks.start[1].pss)} → peak ${mib(basePeak)} MiB; program ${mib(programStart[1])} → at most `
    + `${mib(programMost[1])} MiB; longest answer to a key ${baseLongest} ms`);

  // what the page shows once everything has come: every community with
  // all its members, listed and counted
  assert.deepEqual(await ui.eval(crowdHeld), { n: COMMUNITIES, held: listed, counted: all });
  await ui.clickFor({ text: `Crowd ${COMMUNITIES}`, within: '.rail-item' }, { text: 'Message #crowd' }, 60000);
  await ui.shows({ text: `${MEMBERS + 1} members` }, 30000);

  assert.ok(peak <= PEAK_RATIO * basePeak, `the renderer's peak was ${mib(peak)} MiB, against ${mib(basePeak)} MiB for the baseline`);
  assert.ok(longest <= answerBound(baseLongest), `the longest answer to a key took ${longest} ms, against ${baseLongest} ms for the baseline`);
  ui.clean();
  base.clean();
});
