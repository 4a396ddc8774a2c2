// Sign-up, login, resume, e-mail codes, captcha, session expiry,
// suspension and appeal, with the server checking signatures and keys.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { startServer } from './server.mjs';
import { Account, Identity, Peer } from './peer.mjs';

const USER_INFO_KEYS = ['id', 'username', 'display_name', 'avatar', 'banner_color', 'about', 'custom_status',
  'created', 'sign_pk', 'dh_pk', 'key_sig', 'premium', 'bot', 'banner', 'commands', 'badges'];
const AUTH_OK_KEYS = ['t', 'me', 'status_pref', 'servers', 'dms', 'relationships', 'unread', 'ice_servers',
  'limits', 'plus_until', 'boosts', 'bots', 'http_token', 'system', 'email'];

describe('account exchanges', () => {
  let server;
  before(async () => {
    server = await startServer();
  });
  after(() => server.close());

  test('the challenge is the first frame, in the declared field order', async () => {
    server.setKnobs({ nonce: 'n0nce/+=' });
    try {
      const peer = await Peer.open(server.url);
      assert.equal(peer.challenge.raw,
        '{"t":"challenge","nonce":"n0nce/+=","server_name":"Tolvane Test Server","protocol":3,'
        + '"signup":{"turnstile_site_key":null,"email":false}}');
      peer.close();
    } finally {
      server.setKnobs({ nonce: null });
    }
    const a = await Peer.open(server.url);
    const b = await Peer.open(server.url);
    assert.notEqual(a.challenge.nonce, b.challenge.nonce, 'every connection gets a fresh nonce');
    a.close();
    b.close();
  });

  test('sign-up answers auth_ok with the starting state in declaration order', async () => {
    const alice = new Account('alice', { displayName: ' Alice ' });
    const peer = await alice.signup(server.url);
    const ok = peer.authOk;
    assert.deepEqual(Object.keys(ok), AUTH_OK_KEYS);
    assert.deepEqual(Object.keys(ok.me), USER_INFO_KEYS);
    assert.equal(ok.me.username, 'alice');
    assert.equal(ok.me.display_name, 'Alice');
    assert.equal(ok.me.sign_pk, alice.identity.signPk);
    assert.equal(ok.me.dh_pk, alice.identity.dhPk);
    assert.ok(Number.isSafeInteger(ok.me.id) && ok.me.id > 2 ** 32, 'ids exceed 32 bits but stay below 2^53');
    assert.equal(ok.status_pref, 'online');
    assert.deepEqual(ok.limits, {
      tiers_enabled: true, free_file_max: 2147483648, plus_file_max: 10737418240, boosts_per_plus: 2,
      free_channels: 50, boosted_channels: 250, free_bots: 5, boosted_bots: 25,
    });
    assert.match(ok.http_token, /^[A-Za-z0-9+/=]{16,}$/);
    assert.equal(ok.email, null);
    const [sent] = server.framesFrom('alice', 'register');
    assert.deepEqual(sent.json.kdf, { m_cost: 65536, t_cost: 3, p_cost: 1 }, 'frames before sign-in belong to the account');
    assert.equal(sent.text, JSON.stringify(alice.registerMessage(peer.challenge.nonce)));
    peer.close();
  });

  test('sign-up refusals: signatures, keys and names are checked', async () => {
    const other = new Identity();
    const cases = [
      ['key binding made by another key', (m, a) => ({ ...m, key_sig: other.keySig(a.identity.dhPk) }), 'Key binding signature invalid'],
      ['key binding over another dh key', (m) => ({ ...m, dh_pk: other.dhPk }), 'Key binding signature invalid'],
      ['auth signature over another nonce', (m, a) => ({ ...m, sig: a.identity.authSig('other-nonce', a.username) }), 'Authentication failed'],
      ['auth signature over another name', (m, a) => ({ ...m, sig: a.identity.authSig(m.nonce, 'mallory') }), 'Authentication failed'],
      ['auth key of the wrong length', (m) => ({ ...m, auth_key: 'AAAA' }), 'Invalid auth key'],
      ['short salt', (m) => ({ ...m, salt: Buffer.alloc(15).toString('base64') }), 'Invalid salt'],
      ['unsafe cost', (m) => ({ ...m, kdf: { m_cost: 1024, t_cost: 3, p_cost: 1 } }), 'Invalid key derivation parameters'],
      ['name taken', (m) => ({ ...m, username: 'alice' }), 'That username is taken'],
      ['missing field', (m) => { const { sig, ...rest } = m; void sig; return rest; }, 'Bad request: missing field `sig`'],
    ];
    for (const [i, [name, mutate, text]] of cases.entries()) {
      const a = new Account(`refused-${i}`);
      const peer = await Peer.open(server.url);
      const base = a.registerMessage(peer.challenge.nonce);
      const m = mutate({ ...base, nonce: peer.challenge.nonce }, a);
      if (name === 'name taken') m.sig = a.identity.authSig(peer.challenge.nonce, 'alice');
      delete m.nonce;
      const reply = await peer.request(m);
      assert.deepEqual(reply, { t: 'error', message: text, code: 0 }, name);
      peer.close();
    }
  });

  test('login: pre_login, login and auth in turn; wrong key and unknown user refused alike', async () => {
    const bob = new Account('bob');
    (await bob.signup(server.url)).close();

    const peer = await Peer.open(server.url);
    const params = await peer.request({ t: 'pre_login', username: 'bob' });
    assert.equal(params.raw, `{"t":"login_params","salt":"${bob.salt}","kdf":{"m_cost":65536,"t_cost":3,"p_cost":1}}`);
    const wrong = await peer.request({ t: 'login', username: 'bob', auth_key: Buffer.alloc(32).toString('base64') });
    assert.equal(wrong.raw, '{"t":"error","message":"Invalid username or password","code":0}');
    const backup = await peer.request({ t: 'login', username: 'bob', auth_key: bob.authKey });
    assert.deepEqual(backup, { t: 'key_backup', backup: bob.keyBackup });
    const ok = await peer.request(bob.authMessage(peer.challenge.nonce));
    assert.equal(ok.t, 'auth_ok');
    assert.equal(ok.me.username, 'bob');
    const again = await peer.request({ t: 'pre_login', username: 'bob' });
    assert.equal(again.message, 'Already signed in');
    peer.close();

    const nobody = await Peer.open(server.url);
    const fake = await nobody.request({ t: 'pre_login', username: 'nobody' });
    assert.equal(fake.t, 'login_params', 'an unknown name still gets parameters');
    const fake2 = await nobody.request({ t: 'pre_login', username: 'nobody' });
    assert.equal(fake2.salt, fake.salt, 'and the same ones each time');
    assert.equal((await nobody.request({ t: 'login', username: 'nobody', auth_key: bob.authKey })).message,
      'Invalid username or password');
    nobody.close();
  });

  test('resume signs in with auth alone; a signature over another nonce is refused', async () => {
    const carol = new Account('carol');
    (await carol.signup(server.url)).close();
    const peer = await carol.resume(server.url);
    assert.equal(peer.authOk.me.username, 'carol');
    peer.close();

    const stale = await Peer.open(server.url);
    const reply = await stale.request(carol.authMessage('an old nonce'));
    assert.deepEqual(reply, { t: 'error', message: 'Authentication failed', code: 0 });
    const wrongKey = await stale.request({ ...carol.authMessage(stale.challenge.nonce), sign_pk: new Identity().signPk });
    assert.equal(wrongKey.message, 'Authentication failed');
    stale.close();
  });

  test('session requests before sign-in are refused', async () => {
    const peer = await Peer.open(server.url);
    assert.equal((await peer.request({ t: 'create_server', name: 'x' })).message, 'Not signed in');
    assert.equal((await peer.request('{not json')).message, 'Bad request: malformed JSON');
    peer.close();
  });

  test('expired session: resume fails with "Session expired", a password login still works', async () => {
    const dave = new Account('dave');
    const live = await dave.signup(server.url);
    const cut = server.expireSession('dave');
    assert.equal(cut, 1);
    assert.equal((await live.waitClosed()).code, 1006, 'the live connection is cut without a close frame');
    const peer = await Peer.open(server.url);
    const reply = await peer.request(dave.authMessage(peer.challenge.nonce));
    assert.equal(reply.t, 'error');
    assert.ok(reply.message.startsWith('Session expired'), reply.message);
    peer.close();
    (await dave.login(server.url)).close();
    (await dave.resume(server.url)).close();
  });

  test('suspension: live notice, suspended replies in field order, appeal token and status', async () => {
    const erin = new Account('erin');
    const live = await erin.signup(server.url);
    server.suspend('erin', { until: 9223372036854775807n, reason: 'spam', appeal: 'tok-1' });
    const notice = await live.waitFor('suspended');
    assert.equal(notice.raw,
      '{"t":"suspended","until":9223372036854775807,"reason":"spam","appeal":"tok-1","appeal_status":"","appeal_response":""}');
    live.close();

    const peer = await Peer.open(server.url);
    await peer.request({ t: 'pre_login', username: 'erin' });
    assert.equal((await peer.request({ t: 'login', username: 'erin', auth_key: erin.authKey })).t, 'suspended');
    assert.equal((await peer.request(erin.authMessage(peer.challenge.nonce))).t, 'suspended');
    peer.close();

    const appeal = await Peer.open(server.url);
    assert.equal((await appeal.request({ t: 'appeal', token: 'wrong', body: 'x' })).message, 'Unknown appeal token');
    const filed = await appeal.request({ t: 'appeal', token: 'tok-1', body: '  I did nothing \n' });
    assert.equal(filed.raw, '{"t":"appeal_filed"}');
    assert.deepEqual(server.appeals.map((a) => [a.username, a.body]), [['erin', '  I did nothing \n']]);
    assert.equal((await appeal.request({ t: 'appeal', token: 'tok-1', body: 'again' })).message,
      'An appeal is already under review');
    appeal.close();

    server.decideAppeal('erin', 'denied', 'Upheld');
    const later = await Peer.open(server.url);
    const s = await later.request(erin.authMessage(later.challenge.nonce));
    assert.deepEqual([s.appeal_status, s.appeal_response], ['denied', 'Upheld']);
    later.close();
    server.unsuspend('erin');
    (await erin.resume(server.url)).close();
  });
});

describe('sign-up requirements', () => {
  test('with an e-mail step: signup_start issues a code that register must carry', async () => {
    const server = await startServer({ signup: { email: true } });
    try {
      const info = await Peer.open(server.url);
      assert.deepEqual(info.challenge.signup, { turnstile_site_key: null, email: true });
      info.close();

      const frank = new Account('frank');
      const first = await Peer.open(server.url);
      const sent = await first.request({ t: 'signup_start', username: 'frank', email: ' Frank@Example.COM ', turnstile: '' });
      assert.equal(sent.raw, '{"t":"email_code_sent","email":"frank@example.com"}');
      first.close();
      const code = server.emailCode('frank@example.com');
      assert.match(code, /^\d{6}$/);

      const bad = await Peer.open(server.url);
      const refused = await bad.request(frank.registerMessage(bad.challenge.nonce, { email: sent.email, emailCode: '000000' === code ? '111111' : '000000' }));
      assert.equal(refused.message, 'Invalid or expired code');
      const none = await bad.request(frank.registerMessage(bad.challenge.nonce));
      assert.equal(none.message, 'An e-mail address is required');
      bad.close();

      const peer = await frank.signup(server.url, { email: sent.email, emailCode: ` ${code} ` });
      assert.equal(peer.authOk.email, 'frank@example.com');
      assert.equal(server.emailCode('frank@example.com'), null, 'a code is used once');
      peer.close();
    } finally {
      await server.close();
    }
  });

  test('with a captcha: the site key is announced and a token is required', async () => {
    const server = await startServer({ signup: { turnstile_site_key: '0xSITE', turnstile_token: 'good-token' } });
    try {
      const g = new Account('gina');
      const peer = await Peer.open(server.url);
      assert.deepEqual(peer.challenge.signup, { turnstile_site_key: '0xSITE', email: false });
      assert.equal((await peer.request(g.registerMessage(peer.challenge.nonce))).message, 'Please complete the captcha');
      assert.equal((await peer.request(g.registerMessage(peer.challenge.nonce, { turnstile: 'bad' }))).message,
        'Captcha verification failed');
      const ok = await peer.request(g.registerMessage(peer.challenge.nonce, { turnstile: 'good-token' }));
      assert.equal(ok.t, 'auth_ok');
      peer.close();
      // requirements can change while the server runs
      assert.deepEqual(server.setSignup({ turnstile_site_key: null }), { turnstile_site_key: null, email: false });
    } finally {
      await server.close();
    }
  });
});
