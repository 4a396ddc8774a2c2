#!/usr/bin/env node
// Starts the loopback protocol server as a process:
//   node tests/server/main.mjs --port 0 [--tls] [--relay] [--config options.json] [--url-only] [--log]
// (--relay runs the media relay) and prints one line: a JSON object {"url","http","port","ca","control"}
// (or, with --url-only, the WebSocket address alone). It runs until it is
// sent SIGTERM or SIGINT, or its standard input closes when --stdin-exit is
// given. With --log (the local service of scripts/run --local) it writes
// what it does to its standard error, a line each, with the time: that it
// listens and where, each sign-in, each error it answers, its stop.
import fs from 'node:fs';
import { startServer } from './server.mjs';

function parseArgs(argv) {
  const a = { port: 0, host: '127.0.0.1', tls: false, relay: false, config: null, urlOnly: false, stdinExit: false, log: false };
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) throw new Error(`${arg} needs a value`);
      return argv[++i];
    };
    if (arg === '--port') a.port = Number(value());
    else if (arg.startsWith('--port=')) a.port = Number(arg.slice(7));
    else if (arg === '--host') a.host = value();
    else if (arg === '--tls') a.tls = true;
    else if (arg === '--relay') a.relay = true;
    else if (arg === '--config') a.config = value();
    else if (arg === '--url-only') a.urlOnly = true;
    else if (arg === '--stdin-exit') a.stdinExit = true;
    else if (arg === '--log') a.log = true;
    else throw new Error(`unknown option ${arg}`);
  }
  if (!Number.isInteger(a.port) || a.port < 0 || a.port > 65535) throw new Error('bad --port');
  return a;
}

let args;
try {
  args = parseArgs(process.argv.slice(2));
} catch (e) {
  process.stderr.write(`${e.message}\n`);
  process.exit(2);
}

const log = args.log ? (line) => process.stderr.write(`${new Date().toISOString()} ${line}\n`) : null;
const config = args.config ? JSON.parse(fs.readFileSync(args.config, 'utf8')) : {};
log?.(`starting the loopback server (process ${process.pid})`);
let server;
try {
  server = await startServer({ ...config, port: args.port, host: args.host, tls: args.tls || config.tls || false,
    relay: args.relay || config.relay || false, log });
} catch (e) {
  log?.(`error: the server did not start: ${e.message}`);
  throw e;
}
const line = args.urlOnly
  ? server.url
  : JSON.stringify({ url: server.url, http: server.httpUrl, port: server.port, ca: server.caFile, control: `${server.httpUrl}/_test` });
process.stdout.write(`${line}\n`);

let stopping = false;
async function stop(why) {
  if (stopping) return;
  stopping = true;
  log?.(`stopping (${why})`);
  await server.close();
  log?.('stopped');
  process.exit(0);
}
process.on('SIGTERM', () => stop('SIGTERM'));
process.on('SIGINT', () => stop('SIGINT'));
if (args.stdinExit) {
  process.stdin.on('end', () => stop('its standard input closed'));
  process.stdin.resume();
}
