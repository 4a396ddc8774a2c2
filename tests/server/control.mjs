// The test control interface: every knob and hook of the server as an HTTP
// request, for tests that run the server as a separate process (the C++
// integration tests). POST /_test/<op> with a JSON object body; the reply
// is a JSON value, or status 400 with {"error": text}.

import { crowdOps } from './crowd.mjs';

function readJson(req) {
  return new Promise((resolve, reject) => {
    const parts = [];
    req.on('data', (c) => parts.push(c));
    req.on('end', () => {
      const text = Buffer.concat(parts).toString('utf8').trim();
      if (text === '') return resolve({});
      try {
        resolve(JSON.parse(text));
      } catch (e) {
        reject(e);
      }
    });
    req.on('error', reject);
  });
}

// Query parameters as a body: whole numbers become numbers (ids).
function fromQuery(params) {
  const out = {};
  for (const [k, v] of params) out[k] = /^-?\d{1,16}$/.test(v) && Number.isSafeInteger(Number(v)) ? Number(v) : v;
  return out;
}

function ruleInfo(rule) {
  return { id: rule.id, hits: rule.hits, remaining: rule.remaining };
}

export function controlRoutes(server) {
  const rules = new Map();
  const relay = () => {
    if (!server.relay) throw new Error('the server runs without its relay (start it with relay: true)');
    return server.relay;
  };
  const userId = (name) => (name === undefined || name === null ? null : server.requireUser(name).id);
  const keep = (rule) => {
    rules.set(rule.id, rule);
    return ruleInfo(rule);
  };
  const ops = {
    info: () => ({
      url: server.url, http: server.httpUrl, port: server.port, ca: server.caFile, knobs: server.knobs,
      signup: server.world.signupInfo(),
    }),
    knobs: (b) => server.setKnobs(b),
    signup: (b) => server.setSignup(b),
    reset: () => {
      server.reset();
      rules.clear();
      return null;
    },
    'fault-request': (b) => keep(server.faults.onRequest(b.kind ?? '*', b.action ?? {}, { user: b.user ?? null, times: b.times })),
    'fault-send': (b) => keep(server.faults.onSend(b.t ?? '*', b.action ?? {}, { user: b.user ?? null, request: b.request ?? null, own: b.own ?? null, channel: b.channel_id ?? null, times: b.times })),
    'fault-chunk': (b) => keep(server.faults.onChunk(b.match ?? {}, b.action ?? {}, { times: b.times })),
    'fault-http': (b) => {
      const match = { ...(b.match ?? {}) };
      if (typeof match.pathPattern === 'string') match.path = new RegExp(match.pathPattern);
      delete match.pathPattern;
      return keep(server.faults.onHttp(match, b.action ?? {}, { times: b.times }));
    },
    rule: (b) => {
      const r = rules.get(b.id);
      return r ? ruleInfo(r) : null;
    },
    'end-stalled': () => {
      server.faults.endStalled();
      return null;
    },
    'clear-faults': () => {
      server.faults.clear();
      rules.clear();
      return null;
    },
    close: (b) => server.closeConnections(b.target, b.code ?? 1000, b.reason ?? ''),
    cut: (b) => server.cutConnections(b.target),
    inject: (b) => server.inject(b.target, b.frame, { binary: !!b.binary }),
    ping: (b) => server.pingClients(b.target),
    'hold-reading': (b) => server.holdReading(b.target, b.held ?? true),
    flood: (b) => (b.perSecond !== undefined
      ? server.floodAt(b.target, { perSecond: b.perSecond, seconds: b.seconds, bytes: b.bytes, users: b.users, kind: b.kind })
      : server.flood(b.target, { count: b.count, bytes: b.bytes })),
    'flood-stats': () => server.floodStats,
    trickle: (b) => server.trickle(b.target, b),
    trickles: () => server.trickles,
    pings: (b) => server.pingCount(b.target),
    frames: (b) => server.framesFrom(b.target, b.t),
    sent: (b) => server.sentTo(b.target, b.t),
    upgrades: () => server.upgrades,
    closes: () => server.closes,
    connections: () => [...server.connections].map((c) => ({ id: c.id, user: c.username, pings: c.pings })),
    'expire-session': (b) => server.expireSession(b.username, { cut: b.cut ?? true, text: b.text }),
    suspend: (b) => server.suspend(b.username, b),
    unsuspend: (b) => server.unsuspend(b.username),
    'decide-appeal': (b) => server.decideAppeal(b.username, b.status, b.response ?? ''),
    appeals: () => server.appeals,
    'replace-keys': (b) => server.replaceKeys(b.username, b, { memberJoined: !!b.member_joined, rename: b.rename }),
    'system-message': (b) => server.systemMessage(b.username, b.body, b.kind ?? ''),
    plus: (b) => server.setPlus(b.username, { grant: b.grant ?? true, until: b.until, days: b.days, cut: b.cut ?? true }),
    'bot-token': (b) => server.botToken(b.username),
    reports: () => server.reports,
    'email-code': (b) => server.emailCode(b.email),
    user: (b) => server.userRecord(b.username, b.id),
    messages: (b) => server.storedMessages(b.channel_id),
    uploads: () => server.uploads(),
    chunks: (b) => (server.uploadedChunks(b.file_id) ?? []).map((c) => c.toString('base64')),
    unfurl: (b) => {
      server.setUnfurl(b.url, b.answer);
      return null;
    },
    'unfurl-requests': () => server.files.unfurlRequests,
    'http-requests': () => server.files.requests,
    'read-marks': (b) => server.readMarks(b.username),
    'relay-fail': (b) => relay().failNext({ kind: b.kind ?? null, user: userId(b.username), op: b.op ?? null, message: b.message }),
    'relay-hold': (b) => relay().holdNext({ kind: b.kind ?? null, user: userId(b.username) }),
    'relay-release': () => relay().release(),
    'relay-drop': (b) => relay().drop(server.requireUser(b.username).id, b.which ?? 'both'),
    'relay-frames': (b) => relay().frames(server.requireUser(b.username).id, b.name),
    'relay-info': () => relay().info(),
    'relay-requests': () => relay().requests,
    ...crowdOps(server),
  };
  return async (req, res, url) => {
    const op = url.pathname.slice('/_test/'.length);
    const reply = (status, value) => {
      const body = Buffer.from(JSON.stringify(value === undefined ? null : value), 'utf8');
      res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': body.length });
      res.end(body);
    };
    if (!Object.prototype.hasOwnProperty.call(ops, op)) return reply(404, { error: `unknown op ${op}` });
    try {
      const body = req.method === 'GET' ? fromQuery(url.searchParams) : await readJson(req);
      return reply(200, await ops[op](body));
    } catch (e) {
      return reply(400, { error: String(e && e.message) });
    }
  };
}
