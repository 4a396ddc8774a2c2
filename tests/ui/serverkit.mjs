// Shared set-up of the server tests: a signed-in page (resumed from a saved
// session with the given sign-in reply) with the state and servers modules on
// `window`, and the raw messages the page sent.
import { richReply, signedIn } from './fixtures.mjs';

// `answers` join the bridge's answers; `opts` are openPage's other options.
export function serversApp(env) {
  return (reply = richReply(), answers = {}, opts = {}) =>
    signedIn(env, { reply, answers, opts, modules: { St: 'state.js', Sv: 'servers.js' } });
}

export const ev = (b, fn, arg) => b.page.evaluate(fn, arg);
export const sent = (b, t) => b.callsOf('send').map((c) => c.args.msg).filter((m) => !t || m.t === t);
