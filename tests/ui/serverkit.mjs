// Shared set-up of the server tests: a signed-in page (resumed from a saved
// session with the given sign-in reply) with the state and servers modules on
// `window`, and the raw messages the page sent.
import { ok } from './harness.mjs';
import { SAVED, richReply } from './fixtures.mjs';

// `answers` join the bridge's answers; `opts` are openPage's other options.
export function serversApp(env) {
  return async (reply = richReply(), answers = {}, opts = {}) => {
    const b = await env.open({ answers: { get_session: ok(SAVED), resume: ok(reply), ...answers }, ...opts });
    await b.page.waitForSelector('.layout');
    await b.page.evaluate(async () => {
      window.St = await import('/js/state.js');
      window.Sv = await import('/js/servers.js');
    });
    return b;
  };
}

export const ev = (b, fn, arg) => b.page.evaluate(fn, arg);
export const sent = (b, t) => b.callsOf('send').map((c) => c.args.msg).filter((m) => !t || m.t === t);
