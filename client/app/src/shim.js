// The page's bridge `T`, installed at document creation into the app's own
// page only. The native side prepends Qt's qwebchannel.js, so `QWebChannel`
// is in scope here. See client/ui/BRIDGE.md for the contract.
'use strict';

// The script engine's full collection, which the native side has the
// engine give to this script alone (shell.cpp, let_page_collect): the
// page's own scripts find no `gc`. Null where the engine gives none.
const collectGarbage = typeof globalThis.gc === 'function' ? globalThis.gc : null;
if (collectGarbage) globalThis.gc = undefined;

const pendingCalls = new Map();
let nextCallId = 1;
let bridge = null;
let testHooks = null;
const beforeReady = [];
const handlers = new Map();  // event name -> Set of handlers

// Runs `fn(bridge)` now, or once the channel is ready (in call order).
function whenReady(fn) {
  if (bridge) fn(bridge);
  else beforeReady.push(fn);
}

function invoke(cmd, args) {
  return new Promise((resolve, reject) => {
    let text;
    try {
      text = JSON.stringify(args === undefined ? {} : args);
    } catch (e) {
      reject(String((e && e.message) || e));
      return;
    }
    const id = String(nextCallId++);
    pendingCalls.set(id, { resolve, reject });
    whenReady((b) => b.invoke(id, String(cmd), text === undefined ? 'null' : text));
  });
}

// The native side counts every event it hands over until the page says it
// has run it, and holds the server back while too many wait: the page says
// so in batches, at once after many, else once the events in hand are run.
let taken = 0;
let takenTimer = 0;
function sayTaken() {
  clearTimeout(takenTimer);
  takenTimer = 0;
  if (taken === 0 || !bridge) return;
  const n = taken;
  taken = 0;
  bridge.eventsTaken(n);
}
function noteTaken() {
  taken += 1;
  if (taken >= 256) sayTaken();
  else if (!takenTimer) takenTimer = setTimeout(sayTaken, 0);
}

// Events and answers are run in the order the native side sent them. An
// event too large for the channel comes as a ticket whose text the page
// fetches from the app's own origin (the native side's event_parcels.hpp);
// until it is run, whatever comes after it, events and answers alike,
// waits in `inbox` behind it.
//
// A fetch that fails, or in which nothing has arrived for
// PARCEL_DEADLINE_MS, is made once more. Should that fail too, the page
// would lack the event for good (a member list, a page of history), so the
// session is taken as broken: the native side drops the connection and
// says so in the event's place, as when a connection is lost, and the page
// signs in again and loads afresh. The dropped connection's events between
// the two are passed over, never run ahead of the one lost. An event that
// failed so in an earlier session too would fail after every sign-in: the
// native side passes it over instead, and tells the page so.
const inbox = [];
let inboxHead = 0;
let fetching = false;
const PARCEL_TRIES = 2;
// The text is served from the program's memory: tens of MB take well under
// a second, and seconds on a machine that is very busy. The deadline counts
// from the last piece of the text that arrived, so a long text arriving
// slowly is not cut off while it is still coming.
const PARCEL_DEADLINE_MS = 30000;
// (tests: the next fetch's deadline, in its place)
let nextParcelDeadlineMs = 0;
// the connection was dropped for a lost parcel: its "srv" events are passed
// over until the notice that it ended
let passingOver = false;

function enqueue(item) {
  if (!fetching && inboxHead === inbox.length) runItem(item);
  else inbox.push(item);
}

function pump() {
  while (!fetching && inboxHead < inbox.length) {
    const item = inbox[inboxHead];
    inbox[inboxHead++] = undefined;
    runItem(item);
  }
  if (inboxHead === inbox.length) {
    inbox.length = 0;
    inboxHead = 0;
  }
}

function runItem(item) {
  if (item.answer) {
    item.answer();
  } else if (passingOver && item.name === 'srv' && !endsConnection(item)) {
    if (item.ticket !== undefined) bridge.parcelDone(item.ticket);
    noteTaken();
  } else if (item.ticket !== undefined) {
    fetchParcel(item.name, item.ticket);
  } else {
    if (item.name === 'srv') passingOver = false;
    try {
      run(item.name, item.text);
    } finally {
      noteTaken();
    }
  }
}

function endsConnection(item) {
  if (item.ticket !== undefined) return false;
  try {
    return JSON.parse(item.text).t === 'disconnected';
  } catch (e) {
    return false;
  }
}

function fetchParcel(name, ticket) {
  fetching = true;
  tryParcel(name, ticket, 1);
}

// (Through XMLHttpRequest, as text: the engine's fetch refuses custom
// schemes, and a text response is decoded piece by piece as it arrives, not
// in one long task at the end.) The deadline is a timer that each piece
// that arrives puts back; the handlers are taken off the request once it
// has ended, so nothing of the page points at the request, or its text,
// after the event has run.
function tryParcel(name, ticket, attempt) {
  const xhr = new XMLHttpRequest();
  const deadline = nextParcelDeadlineMs || PARCEL_DEADLINE_MS;
  nextParcelDeadlineMs = 0;
  let lastProgress = Date.now();
  let watch = 0;
  const ended = () => {
    clearTimeout(watch);
    xhr.onload = xhr.onerror = xhr.onprogress = null;
  };
  const failed = (why) => {
    ended();
    if (attempt < PARCEL_TRIES) {
      console.warn('tolvane bridge: the payload of event', name, 'could not be fetched:', why, '- trying again');
      tryParcel(name, ticket, attempt + 1);
    } else {
      console.warn('tolvane bridge: the payload of event', name, 'could not be fetched:', why, '- giving it up');
      loseEvent(name, ticket);
    }
  };
  const check = () => {
    const idle = Date.now() - lastProgress;
    if (idle < deadline) {
      watch = setTimeout(check, deadline - idle);
      return;
    }
    ended();
    xhr.abort();
    failed(`nothing arrived within ${deadline} ms`);
  };
  xhr.onprogress = () => {
    lastProgress = Date.now();
  };
  xhr.onload = () => {
    // (a custom scheme's answer may carry no status)
    if (xhr.status !== 200 && xhr.status !== 0) {
      failed(`status ${xhr.status}`);
      return;
    }
    ended();
    const text = xhr.responseText;
    bridge.parcelDone(ticket);
    fetching = false;
    parcelTaken(text.length);
    try {
      run(name, text);
    } finally {
      noteTaken();
      pump();
    }
  };
  xhr.onerror = () => failed('the request failed');
  xhr.open('GET', `/~event/${encodeURIComponent(ticket)}`, true);
  xhr.send();
  watch = setTimeout(check, deadline);
}

// A parcel leaves its text, and what the page made of it (a picture's
// bytes on their way to a Blob, say), outside the script engine's heap
// once it has run: megabytes a parcel, which the engine frees only at its
// next full collection and, measuring its own heap, puts off while the
// page takes parcel after parcel, longer still on a busy machine (a
// channel full of pictures grew the renderer by a hundred MiB and more of
// them). So after every COLLECT_AFTER_CHARS of parcels taken the bridge
// collects, in a task of its own once the parcel in hand has run: what the
// page holds then is live, and the rest goes at once.
const COLLECT_AFTER_CHARS = 8 * 1024 * 1024;
let charsSinceCollect = 0;
let collectTimer = 0;
let collections = 0;
function parcelTaken(chars) {
  if (!collectGarbage) return;
  charsSinceCollect += chars;
  if (charsSinceCollect >= COLLECT_AFTER_CHARS) collectSoon();
}

// A full collection in a task of its own, once the task in hand has run
// (one at a time). Also the page's to ask for (T.memory.collect) once it
// has let go of much at once, a community's members say: an idle page
// allocates nothing, so the engine would leave that garbage held until
// whatever next makes it collect, minutes later or never.
function collectSoon() {
  if (!collectGarbage || collectTimer) return;
  collectTimer = setTimeout(() => {
    collectTimer = 0;
    charsSinceCollect = 0;
    collections += 1;
    collectGarbage();
  }, 0);
}

// Everything behind the lost event waits until the native side has dropped
// the connection (and queued its notice), passed the event over (and queued
// the notice of that), or found no connection live to drop.
function loseEvent(name, ticket) {
  bridge.parcelFailed(name, ticket, (outcome) => {
    passingOver = outcome === 'dropped';
    fetching = false;
    noteTaken();
    pump();
  });
}

function deliver(name, payloadText) {
  enqueue({ name, text: payloadText });
}

function deliverParcel(name, ticket) {
  enqueue({ name, ticket: String(ticket) });
}

function run(name, payloadText) {
  const set = handlers.get(name);
  if (!set || set.size === 0) return;
  let payload;
  try {
    payload = JSON.parse(payloadText);
  } catch (e) {
    console.error('tolvane bridge: unreadable payload of event', name);
    return;
  }
  for (const handler of Array.from(set)) {
    try {
      handler({ event: name, payload });
    } catch (e) {
      console.error(e);
    }
  }
}

function listen(name, handler) {
  const key = String(name);
  if (typeof handler !== 'function') return Promise.reject('handler must be a function');
  let set = handlers.get(key);
  if (!set) handlers.set(key, (set = new Set()));
  // A wrapper per subscription, so one handler may be subscribed twice.
  const entry = (e) => handler(e);
  set.add(entry);
  let active = true;
  const unlisten = () => {
    if (!active) return;
    active = false;
    set.delete(entry);
    whenReady((b) => b.unsubscribe(key));
  };
  return new Promise((resolve) => {
    whenReady((b) => b.subscribe(key, () => resolve(unlisten)));
  });
}

function windowOp(op, arg) {
  return new Promise((resolve) => {
    whenReady((b) => b.windowOp(op, arg == null ? '' : String(arg), (value) => resolve(value)));
  });
}

const currentWindow = Object.freeze({
  minimize: () => windowOp('minimize').then(() => undefined),
  toggleMaximize: () => windowOp('toggleMaximize').then(() => undefined),
  close: () => windowOp('close').then(() => undefined),
  setFocus: () => windowOp('setFocus').then(() => undefined),
  isMaximized: () => windowOp('isMaximized').then((v) => v === true),
  startDragging: () => windowOp('startDragging').then(() => undefined),
  startResizeDragging: (direction) => windowOp('startResizeDragging', direction).then(() => undefined),
  requestUserAttention: (kind) => windowOp('requestUserAttention', kind).then(() => undefined),
  onResized: (handler) => listen('resized', handler),
  onFocusChanged: (handler) => listen('focus', handler),
});

const currentWebview = Object.freeze({
  onDragDropEvent: (handler) => listen('drag-drop', handler),
});

const T = {
  app: Object.freeze({ version: appInfo.version, updates: appInfo.updates }),
  core: Object.freeze({ invoke }),
  event: Object.freeze({ listen }),
  window: Object.freeze({ getCurrentWindow: () => currentWindow }),
  webview: Object.freeze({ getCurrentWebview: () => currentWebview }),
  memory: Object.freeze({ collect: () => collectSoon() }),
};

// The title bar: a primary press on an element marked data-drag-region moves
// the window; a double-click toggles maximize.
document.addEventListener('mousedown', (e) => {
  if (e.button !== 0) return;
  const target = e.target;
  if (!(target instanceof Element) || !target.hasAttribute('data-drag-region')) return;
  e.preventDefault();
  if (e.detail === 2) windowOp('toggleMaximize');
  else if (e.detail === 1) windowOp('startDragging');
}, true);

// The page's own files are fetched through XMLHttpRequest: this engine's
// fetch refuses custom schemes.
const nativeFetch = window.fetch.bind(window);
function ownOriginUrl(input) {
  let raw;
  if (typeof input === 'string') raw = input;
  else if (input instanceof URL) raw = input.href;
  else if (input instanceof Request) raw = input.url;
  else raw = String(input);
  try {
    const url = new URL(raw, document.baseURI);
    return url.protocol === location.protocol && url.host === location.host ? url : null;
  } catch (e) {
    return null;
  }
}
window.fetch = function fetch(input, init) {
  const url = ownOriginUrl(input);
  if (!url) return nativeFetch(input, init);
  const options = init || {};
  const request = input instanceof Request ? input : null;
  const method = (options.method || (request && request.method) || 'GET').toUpperCase();
  const headers = new Headers(options.headers || (request && request.headers) || undefined);
  const signal = options.signal || (request && request.signal) || null;
  const body = options.body;
  return new Promise((resolve, reject) => {
    if (signal && signal.aborted) {
      reject(new DOMException('The user aborted a request.', 'AbortError'));
      return;
    }
    const xhr = new XMLHttpRequest();
    xhr.open(method, url.href, true);
    xhr.responseType = 'arraybuffer';
    headers.forEach((value, name) => xhr.setRequestHeader(name, value));
    const onAbort = () => xhr.abort();
    if (signal) signal.addEventListener('abort', onAbort, { once: true });
    xhr.onload = () => {
      if (signal) signal.removeEventListener('abort', onAbort);
      const type = xhr.getResponseHeader('content-type');
      const status = xhr.status >= 200 && xhr.status <= 599 ? xhr.status : 200;
      resolve(new Response(method === 'HEAD' ? null : xhr.response, {
        status,
        statusText: xhr.statusText,
        headers: type ? { 'content-type': type } : {},
      }));
    };
    xhr.onerror = () => reject(new TypeError('Failed to fetch'));
    xhr.onabort = () => reject(new DOMException('The user aborted a request.', 'AbortError'));
    xhr.send(body === undefined || method === 'GET' || method === 'HEAD' ? null : body);
  });
};

function connect() {
  new QWebChannel(qt.webChannelTransport, (channel) => {
    const b = channel.objects.bridge;
    const answer = (id, ok, text) => {
      const call = pendingCalls.get(id);
      if (!call) return;
      pendingCalls.delete(id);
      if (!ok) {
        call.reject(text);
        return;
      }
      let value;
      try {
        value = JSON.parse(text);
      } catch (e) {
        call.reject('unreadable answer');
        return;
      }
      call.resolve(value);
    };
    b.reply.connect((id, ok, text) => enqueue({ answer: () => answer(id, ok, text) }));
    b.pageEvent.connect(deliver);
    b.pageParcel.connect(deliverParcel);
    testHooks = channel.objects.testHooks || null;
    b.newDocument();
    bridge = b;
    for (const fn of beforeReady.splice(0)) fn(b);
  });
}

// Qt installs the transport object shortly after document creation.
(function waitForTransport() {
  if (window.qt && window.qt.webChannelTransport) connect();
  else setTimeout(waitForTransport, 0);
})();

if (testHooksWanted) {
  T.test = Object.freeze({
    emitBurst: (threads, perThread, padded = 0) => new Promise((resolve, reject) => {
      whenReady(() => {
        if (!testHooks) {
          reject('no test hooks');
          return;
        }
        testHooks.emitBurst(threads, perThread, padded, () => resolve());
      });
    }),
    eventStats: () => new Promise((resolve, reject) => {
      whenReady(() => {
        if (!testHooks) {
          reject('no test hooks');
          return;
        }
        testHooks.eventStats((text) => resolve(JSON.parse(text)));
      });
    }),
    // The next `refusals` fetches of a parcel fail once served, and the
    // `stalls` after them are never answered.
    failParcelFetches: (refusals, stalls = 0) => new Promise((resolve, reject) => {
      whenReady(() => {
        if (!testHooks) {
          reject('no test hooks');
          return;
        }
        testHooks.failParcelFetches(refusals, stalls, () => resolve());
      });
    }),
    // The next `count` parcel fetches are answered a piece at a time, one
    // piece every `intervalMs` (eight pieces).
    trickleParcelFetches: (count, intervalMs) => new Promise((resolve, reject) => {
      whenReady(() => {
        if (!testHooks) {
          reject('no test hooks');
          return;
        }
        testHooks.trickleParcelFetches(count, intervalMs, () => resolve());
      });
    }),
    // From now on every fetch of a parcel whose text holds `text` fails.
    failParcelsHolding: (text) => new Promise((resolve, reject) => {
      whenReady(() => {
        if (!testHooks) {
          reject('no test hooks');
          return;
        }
        testHooks.failParcelsHolding(String(text), () => resolve());
      });
    }),
    // The next parcel fetch gives up if nothing has arrived within `seconds`.
    limitNextParcelWait: (seconds) => {
      nextParcelDeadlineMs = seconds * 1000;
    },
    // How often the bridge has collected (after parcels taken, or asked).
    parcelCollections: () => collections,
  });
}

Object.defineProperty(window, 'T', {
  value: Object.freeze(T),
  writable: false,
  enumerable: false,
  configurable: false,
});
