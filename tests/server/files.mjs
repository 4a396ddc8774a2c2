// The HTTP side of the server: the file interface (create an upload, put
// and get sealed chunks, complete, delete) and link previews, both behind
// the session's bearer token. Chunks are stored as received; the server
// never sees a file key.
import { CHUNK_PLAIN_BYTES, CHUNK_SEAL_OVERHEAD } from './records.mjs';

const SEALED_CHUNK_MAX = CHUNK_PLAIN_BYTES + CHUNK_SEAL_OVERHEAD;
const JSON_BODY_MAX = 64 * 1024;
const DRAIN_MAX = 64 * 1024 * 1024;

export function expectedChunkCount(size) {
  return Math.max(1, Math.ceil(size / CHUNK_PLAIN_BYTES));
}

export function expectedSealedSize(size, chunks, index) {
  const plain = index < chunks - 1 ? CHUNK_PLAIN_BYTES : size - (chunks - 1) * CHUNK_PLAIN_BYTES;
  return plain + CHUNK_SEAL_OVERHEAD;
}

function sendText(res, status, text) {
  if (res.headersSent || res.destroyed) return;
  const body = Buffer.from(text, 'utf8');
  res.writeHead(status, { 'Content-Type': 'text/plain; charset=utf-8', 'Content-Length': body.length });
  res.end(body);
}

function sendJson(res, status, text) {
  if (res.headersSent || res.destroyed) return;
  const body = Buffer.from(text, 'utf8');
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': body.length });
  res.end(body);
}

function sendEmpty(res, status) {
  if (res.headersSent || res.destroyed) return;
  res.writeHead(status, { 'Content-Length': 0 });
  res.end();
}

// Reads a request body of at most max bytes. Resolves { body } or
// { tooLarge: true } once the whole request has arrived (a body over the
// limit is drained so the client reads the reply instead of a reset).
function readBody(req, max) {
  return new Promise((resolve, reject) => {
    const parts = [];
    let length = 0;
    let over = false;
    req.on('data', (chunk) => {
      length += chunk.length;
      if (length > max) {
        over = true;
        parts.length = 0;
        if (length > DRAIN_MAX) req.destroy();
        return;
      }
      parts.push(chunk);
    });
    req.on('end', () => resolve(over ? { tooLarge: true } : { body: Buffer.concat(parts) }));
    req.on('error', reject);
  });
}

export class FileService {
  constructor(world, faults, options) {
    this.world = world;
    this.faults = faults;
    this.options = options;
    this.files = new Map();
    this.unfurlRequests = [];
    this.requests = [];
    this.pending = new Set(); // stalled responses, ended when the server closes
    world.fileHooks = this;
  }

  // ---- hooks for chat messages -------------------------------------------

  claimAttachments(uid, channelId, ids) {
    for (const id of ids) {
      const f = this.files.get(id);
      if (!f || f.owner !== uid) return 'Unknown attachment';
      if (!f.complete) return 'Attachment upload is not complete';
      if (f.channel_id !== channelId) return 'Attachment belongs to another channel';
      if (f.messageId !== null) return 'Attachment is already posted';
    }
    return null;
  }

  attach(ids, messageId) {
    for (const id of ids) this.files.get(id).messageId = messageId;
  }

  deleteAttachments(ids) {
    for (const id of ids) this.files.delete(id);
  }

  // ---- HTTP --------------------------------------------------------------

  bearer(req) {
    const h = req.headers.authorization ?? '';
    const m = /^Bearer (.+)$/.exec(h);
    if (!m) return null;
    const uid = this.world.tokens.get(m[1]);
    return uid === undefined ? null : uid;
  }

  async handle(req, res, url) {
    const entry = { method: req.method, path: url.pathname, query: url.search, authorization: req.headers.authorization ?? null, at: Date.now() };
    this.requests.push(entry);
    if (await this.faults.http(req.method, url.pathname, res) === 'handled') return undefined;
    const uid = this.bearer(req);
    if (url.pathname === '/api/unfurl' && req.method === 'GET') {
      return this.unfurl(req, res, url, uid);
    }
    const parts = url.pathname.split('/').filter(Boolean); // api files <id> ...
    if (parts[0] !== 'api' || parts[1] !== 'files') return sendText(res, 404, 'Not found');
    if (uid === null) return sendText(res, 401, 'Unauthorized');
    if (parts.length === 2 && req.method === 'POST') return this.create(req, res, uid);
    const id = /^\d+$/.test(parts[2] ?? '') ? Number(parts[2]) : NaN;
    const file = this.files.get(id);
    if (parts.length === 3 && req.method === 'DELETE') {
      if (!file) return sendText(res, 404, 'No such file');
      if (file.owner !== uid) return sendText(res, 403, 'Not your upload');
      this.files.delete(id);
      return sendEmpty(res, 204);
    }
    if (parts.length === 4 && parts[3] === 'complete' && req.method === 'POST') {
      if (!file) return sendText(res, 404, 'No such file');
      if (file.owner !== uid) return sendText(res, 403, 'Not your upload');
      await readBody(req, JSON_BODY_MAX);
      const missing = [];
      for (let i = 0; i < file.chunks; i++) if (!file.stored.has(i)) missing.push(i);
      if (missing.length) return sendText(res, 400, `Missing chunks: ${missing.join(', ')}`);
      file.complete = true;
      return sendEmpty(res, 204);
    }
    if (parts.length === 5 && parts[3] === 'chunks' && /^\d+$/.test(parts[4])) {
      const index = Number(parts[4]);
      if (req.method === 'PUT') return this.putChunk(req, res, uid, id, file, index);
      if (req.method === 'GET') return this.getChunk(req, res, uid, id, file, index);
    }
    return sendText(res, 404, 'Not found');
  }

  async create(req, res, uid) {
    const { body, tooLarge } = await readBody(req, JSON_BODY_MAX);
    if (tooLarge) return sendText(res, 413, 'Request too large');
    let r;
    try {
      r = JSON.parse(body.toString('utf8'));
    } catch {
      return sendText(res, 400, 'Malformed JSON');
    }
    if (r === null || typeof r !== 'object' || !Number.isSafeInteger(r.channel_id)
      || !Number.isSafeInteger(r.size) || r.size < 0 || !Number.isSafeInteger(r.chunks)) {
      return sendText(res, 400, 'Expected {channel_id, size, chunks}');
    }
    if (!this.world.canRead(uid, r.channel_id)) return sendText(res, 403, 'You cannot post in this channel');
    if (r.size > this.world.fileLimitFor(uid, r.channel_id)) return sendText(res, 413, 'File is too large');
    if (r.chunks !== expectedChunkCount(r.size)) return sendText(res, 400, 'Wrong chunk count for this size');
    const f = {
      id: this.world.newId(), owner: uid, channel_id: r.channel_id, size: r.size, chunks: r.chunks,
      stored: new Map(), complete: false, messageId: null, request: body.toString('utf8'),
    };
    this.files.set(f.id, f);
    return sendJson(res, 200, `{"file_id":${f.id}}`);
  }

  async putChunk(req, res, uid, id, file, index) {
    const fault = await this.faults.chunk('PUT', id, index, res);
    if (fault === 'handled') return undefined;
    if (!file) return sendText(res, 404, 'No such file');
    if (file.owner !== uid) return sendText(res, 403, 'Not your upload');
    if (file.complete) return sendText(res, 409, 'Upload already completed');
    if (index >= file.chunks) return sendText(res, 400, 'Chunk index out of range');
    const { body, tooLarge } = await readBody(req, SEALED_CHUNK_MAX);
    if (tooLarge) return sendText(res, 413, 'Chunk too large');
    if (body.length !== expectedSealedSize(file.size, file.chunks, index)) {
      return sendText(res, 400, 'Chunk size does not match the file size');
    }
    file.stored.set(index, body);
    return sendEmpty(res, 204);
  }

  async getChunk(req, res, uid, id, file, index) {
    const fault = await this.faults.chunk('GET', id, index, res);
    if (fault === 'handled') return undefined;
    if (!file || !file.complete) return sendText(res, 404, 'No such file');
    if (!this.world.canRead(uid, file.channel_id)) return sendText(res, 403, 'You cannot read this file');
    const chunk = file.stored.get(index);
    if (!chunk) return sendText(res, 404, 'No such chunk');
    res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': chunk.length });
    res.end(chunk);
    return undefined;
  }

  unfurl(req, res, url, uid) {
    const link = url.searchParams.get('url');
    this.unfurlRequests.push({ url: link, user: uid, at: Date.now() });
    if (uid === null) return sendText(res, 401, 'Unauthorized');
    if (link === null) return sendText(res, 400, 'Missing url');
    const map = this.options.unfurl;
    if (!Object.prototype.hasOwnProperty.call(map, link)) return sendText(res, 404, 'No preview for this link');
    const answer = map[link];
    if (answer && typeof answer === 'object' && Object.prototype.hasOwnProperty.call(answer, 'status')) {
      // {status, body}: a fixture that answers with a status and raw text
      const text = typeof answer.body === 'string' ? answer.body : JSON.stringify(answer.body ?? null);
      return answer.status >= 200 && answer.status < 300 ? sendJson(res, answer.status, text) : sendText(res, answer.status, text);
    }
    return sendJson(res, 200, JSON.stringify(answer));
  }
}
