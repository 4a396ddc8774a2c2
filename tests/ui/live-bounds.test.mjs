// The page's list bounds come from the core's record declarations: the
// module the build writes says what the headers declare, and a list the
// page bounds that the headers do not declare with a counted bound stops
// the build rather than leaving the page a number of its own.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { LIVE_BOUND_SOURCES, liveBounds, liveBoundsModule } from '../../client/app/tools/live-bounds.mjs';

const [serverMsg, records] = LIVE_BOUND_SOURCES.map((f) => fs.readFileSync(f, 'utf8'));

test('the bounds follow the declarations; a list declared without a counted bound is refused', async () => {
  // a declaration changed in the header changes the page's bound
  const fewer = serverMsg.replace(/("servers", bound::items\()[0-9']+\)/, '$1250)');
  assert.notEqual(fewer, serverMsg);
  const channels = records.replace(/("channels", bound::items\()[0-9']+\)/, "$112'345)");
  assert.notEqual(channels, records);
  const names = fewer.replace(/(kUnlistedServerNames = )[0-9']+;/, "$13'000;");
  assert.notEqual(names, fewer);
  const got = liveBounds(names, channels);
  assert.equal(got.own.servers, 250);
  assert.equal(got.serverChannels, 12345);
  assert.equal(got.unlistedServerNames, 3000);
  assert.deepEqual(got.own, { ...liveBounds().own, servers: 250 });
  // the module the page imports carries them
  const url = `data:text/javascript,${encodeURIComponent(liveBoundsModule(names, channels))}`;
  const mod = await import(url);
  assert.equal(mod.OWN_LIST_BOUNDS.servers, 250);
  assert.equal(mod.SERVER_CHANNELS, 12345);
  assert.equal(mod.UNLISTED_SERVER_NAMES, 3000);
  assert.ok(Object.isFrozen(mod.OWN_LIST_BOUNDS));
  // a bound without its count, or none, is refused
  const cases = [
    ['bots without its count', serverMsg.replace(/("bots", defaulted, bound::items\([0-9']+\))\.with_count\(\)/, '$1'), records],
    ['dms without a bound', serverMsg.replace(/("dms"), bound::items\([0-9']+\)\.with_count\(\)/, '$1'), records],
    ['channels without a bound', serverMsg, records.replace(/("channels"), bound::items\([0-9']+\)\.with_count\(\)/, '$1')],
  ];
  for (const [what, a, b] of cases) {
    assert.notDeepEqual([a, b], [serverMsg, records], what);
    assert.throws(() => liveBounds(a, b), /not declared with bound::items\(n\)\.with_count\(\)/, what);
  }
  // and so is a header without the bound of the servers named past the list
  assert.throws(() => liveBounds(serverMsg.replace('kUnlistedServerNames', 'kOtherBound'), records), /no kUnlistedServerNames/);
});
