// Fault rules a test arms on the running server: what to do with a client
// request, with a frame about to be sent, or with a chunk request. Each rule
// fires a number of times (default once) and counts its hits.

let nextRuleId = 1;

function makeRule(list, match, action, times) {
  const rule = {
    id: nextRuleId++,
    match,
    action,
    remaining: times ?? 1,
    hits: 0,
    remove() {
      const i = list.indexOf(rule);
      if (i >= 0) list.splice(i, 1);
    },
  };
  list.push(rule);
  return rule;
}

function take(list, predicate) {
  for (const rule of list) {
    if (rule.remaining <= 0 || !predicate(rule.match)) continue;
    rule.remaining -= 1;
    rule.hits += 1;
    return rule;
  }
  return null;
}

export class Faults {
  constructor() {
    this.requestRules = [];
    this.sendRules = [];
    this.chunkRules = [];
    this.httpRules = [];
    this.stalled = new Set();
  }

  // kind: the client message's "t", or '*'. action: { drop } | { delayMs }
  // | { close: { code, reason } } | { cut } | { reply: frame | [frames] }.
  onRequest(kind, action, { user = null, times } = {}) {
    return makeRule(this.requestRules, { kind, user }, action, times);
  }

  // t: the outgoing message's "t", or '*'. action: { drop } | { delayMs }
  // | { replace: frame } | { holdMs } (send it later, without holding back
  // the frames after it) | { cut } (drop the connection instead of sending
  // it). request narrows the rule to replies to that kind; own: true to the
  // sender's own copy of a message, own: false to everyone else's; channel
  // to frames whose channel_id is that channel.
  onSend(t, action, { user = null, request = null, own = null, channel = null, times } = {}) {
    return makeRule(this.sendRules, { t, user, request, own, channel }, action, times);
  }

  // match: { method: 'PUT' | 'GET' | '*', fileId, index } (absent = any).
  // action: { status, body } | { stallMs } (never answered when omitted).
  onChunk(match, action, { times } = {}) {
    return makeRule(this.chunkRules, { method: '*', fileId: null, index: null, ...match }, action, times);
  }

  clear() {
    this.requestRules.length = 0;
    this.sendRules.length = 0;
    this.chunkRules.length = 0;
    this.httpRules.length = 0;
  }

  requestAction(kind, username) {
    return take(this.requestRules, (m) => (m.kind === '*' || m.kind === kind)
      && (m.user === null || m.user === username));
  }

  sendAction(t, username, request, own = false, channel = null) {
    return take(this.sendRules, (m) => (m.t === '*' || m.t === t)
      && (m.user === null || m.user === username)
      && (m.request === null || m.request === request)
      && (m.own === null || m.own === own)
      && (m.channel === null || m.channel === channel));
  }

  // match: { method: 'GET' | 'POST' | … | '*', path } with path an exact
  // request path ('/api/files') or a RegExp; action as for onChunk. It is
  // applied before the server's own handling of any /api request.
  onHttp(match, action, { times } = {}) {
    return makeRule(this.httpRules, { method: '*', path: null, ...match }, action, times);
  }

  // Applies a chunk rule. Resolves 'handled' when the rule answered (or
  // stalled forever), otherwise undefined after any stall has elapsed.
  chunk(method, fileId, index, res) {
    const rule = take(this.chunkRules, (m) => (m.method === '*' || m.method === method)
      && (m.fileId === null || m.fileId === fileId)
      && (m.index === null || m.index === index));
    return rule ? this.apply(rule.action, res) : undefined;
  }

  http(method, path, res) {
    const rule = take(this.httpRules, (m) => (m.method === '*' || m.method === method)
      && (m.path === null || (m.path instanceof RegExp ? m.path.test(path) : m.path === path)));
    return rule ? this.apply(rule.action, res) : undefined;
  }

  async apply(a, res) {
    if (a.status !== undefined) {
      const body = Buffer.from(a.body ?? '', 'utf8');
      const type = a.status >= 200 && a.status < 300 ? 'application/json' : 'text/plain; charset=utf-8';
      res.writeHead(a.status, { 'Content-Type': type, 'Content-Length': body.length });
      res.end(body);
      return 'handled';
    }
    if (a.stallMs === undefined) {
      this.stalled.add(res);
      res.on('close', () => this.stalled.delete(res));
      return 'handled';
    }
    await new Promise((resolve) => {
      const timer = setTimeout(resolve, a.stallMs);
      res.on('close', () => {
        clearTimeout(timer);
        resolve();
      });
    });
    return res.destroyed ? 'handled' : undefined;
  }

  endStalled() {
    for (const res of this.stalled) res.destroy();
    this.stalled.clear();
  }
}
