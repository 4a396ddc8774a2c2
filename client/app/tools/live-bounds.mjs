#!/usr/bin/env node
// Makes the page's js/live-bounds.js: the bounds the core holds one's own
// lists (its sign-in reply, AuthOk) and a server's channels (ServerInfo) to
// when it hands them to the page, and how many servers past their list it
// names (kUnlistedServerNames), read from the records' declarations in
// lib/client-core/wire, so that the page holds what arrives live to the very
// bounds of the sign-in's lists and no number is written twice.
//
//   live-bounds.mjs --out FILE    writes the module
//
// The build embeds the module beside client/ui's own files; the page tests
// serve what liveBoundsModule() makes. Fails where a list is not declared
// with a counted bound (`bound::items(n).with_count()`).

import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const wire = path.resolve(here, '..', '..', '..', 'lib', 'client-core', 'wire', 'include', 'tolvane', 'wire');
export const LIVE_BOUND_SOURCES = [path.join(wire, 'server_msg.hpp'), path.join(wire, 'records.hpp')];

// The declared fields of record `name` (as in `struct Record<name> {`) in
// header text `text`: the text of its `fields` tuple.
function recordFields(text, name, file) {
  const head = `struct Record<${name}> {`;
  const at = text.indexOf(head);
  if (at < 0) throw new Error(`${file}: no ${head}`);
  const start = text.indexOf('fields = std::tuple{', at);
  const end = text.indexOf('};', start);
  if (start < 0 || end < 0) throw new Error(`${file}: no fields for ${name}`);
  return text.slice(start, end);
}

// The counted item bound of list `key` among `fields`.
function itemsBound(fields, key, what) {
  const re = new RegExp(`field<&T::\\w+>\\("${key}"[^\\n]*?bound::items\\(([0-9']+)\\)\\.with_count\\(\\)`);
  const m = fields.match(re);
  if (!m) throw new Error(`${what}: "${key}" is not declared with bound::items(n).with_count()`);
  return Number(m[1].replaceAll("'", ''));
}

// The value of constant `name` (as in `inline constexpr std::size_t name = n;`).
function constant(text, name, file) {
  const m = text.match(new RegExp(`inline constexpr std::size_t ${name} = ([0-9']+);`));
  if (!m) throw new Error(`${file}: no ${name}`);
  return Number(m[1].replaceAll("'", ''));
}

// The bounds as `serverMsg` and `records` (the headers' texts) declare them.
export function liveBounds(serverMsg = fs.readFileSync(LIVE_BOUND_SOURCES[0], 'utf8'),
  records = fs.readFileSync(LIVE_BOUND_SOURCES[1], 'utf8')) {
  const auth = recordFields(serverMsg, 'wire::server::AuthOk', 'server_msg.hpp');
  const server = recordFields(records, 'wire::ServerInfo', 'records.hpp');
  const own = {};
  for (const key of ['servers', 'dms', 'relationships', 'bots', 'boosts']) own[key] = itemsBound(auth, key, 'AuthOk');
  return {
    own,
    serverChannels: itemsBound(server, 'channels', 'ServerInfo'),
    unlistedServerNames: constant(serverMsg, 'kUnlistedServerNames', 'server_msg.hpp'),
  };
}

export function liveBoundsModule(...headers) {
  const { own, serverChannels, unlistedServerNames } = liveBounds(...headers);
  const list = Object.entries(own).map(([k, v]) => `${k}: ${v}`).join(', ');
  return `// Made by the build (client/app/tools/live-bounds.mjs) from the core's
// record declarations: the bounds the core holds one's own lists (its
// sign-in reply) and a server's channels to. What arrives live past one is
// counted, not listed, as the sign-in's own lists are; servers past their
// list are known by id and name, up to UNLISTED_SERVER_NAMES of them.
export const OWN_LIST_BOUNDS = Object.freeze({ ${list} });
export const SERVER_CHANNELS = ${serverChannels};
export const UNLISTED_SERVER_NAMES = ${unlistedServerNames};
`;
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const at = process.argv.indexOf('--out');
  if (at < 0 || !process.argv[at + 1]) {
    console.error('usage: live-bounds.mjs --out FILE');
    process.exit(2);
  }
  const out = process.argv[at + 1];
  fs.mkdirSync(path.dirname(out), { recursive: true });
  fs.writeFileSync(out, liveBoundsModule());
}
