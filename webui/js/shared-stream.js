// One event stream of the service for all the tabs of a browser that want
// it. A browser keeps six HTTP/1.1 connections to one address, and an open
// event stream holds one of them: with a stream per tab, six tabs leave no
// connection for the status checks of any of them, and a seventh does not
// load. So the tabs that want a stream choose one of them through a Web Lock
// named after it; that tab opens the stream and passes every event on
// through a BroadcastChannel of the same name. When it gives the stream up
// (closed, hidden, another view) or goes away, the lock passes to the next
// tab that wants the stream, which opens it again; a tab that reloads or
// goes elsewhere gives it up that way too. A browser without Web Locks or
// BroadcastChannel gives every tab a stream of its own.
(function (g) {
  'use strict';
  const C = (g.Corvane = g.Corvane || {});
  const PREFIX = 'corvane-stream ';

  function shared() {
    const nav = g.navigator;
    return !!(nav && nav.locks && typeof nav.locks.request === 'function' &&
      typeof g.BroadcastChannel === 'function' && typeof g.AbortController === 'function');
  }

  // The reason of a "signed_out" event's data ({"reason":"logout"}).
  function reasonOf(data) {
    try {
      const r = JSON.parse(data).reason;
      return typeof r === 'string' ? r : undefined;
    } catch (_) {
      return undefined;
    }
  }

  // The sign-in that the stream stood on ended: the handler's word, else
  // the sign-in page.
  function signedOut(h, reason) {
    if (h.signedOut) h.signedOut(reason);
    else if (C.api && C.api.signInEnded) C.api.signInEnded(reason);
  }

  // Hands the events of `es` to the handlers, and each also to `pass`. The
  // service ends every stream with a "signed_out" event when the sign-in
  // it stood on ends: the stream is closed then, as asking again would
  // only be refused.
  function listen(es, names, h, pass) {
    es.addEventListener('open', () => {
      pass({ kind: 'open' });
      if (h.open) h.open(false);
    });
    for (const name of names) {
      es.addEventListener(name, (ev) => {
        pass({ kind: 'event', name, data: ev.data });
        h.event(name, ev.data);
      });
    }
    es.addEventListener('signed_out', (ev) => {
      es.close();
      const reason = reasonOf(ev.data);
      pass({ kind: 'signed_out', reason });
      signedOut(h, reason);
    });
    es.addEventListener('error', () => {
      const ended = es.readyState === 2;
      pass({ kind: 'error', ended });
      if (h.error) h.error(ended);
    });
  }

  // Opens the stream at `url` for this tab. `names`: the event names wanted;
  // `h`: {event(name, data), open(relayed) (the stream is open; `relayed`
  // when another tab holds it), error(ended, relayed) (as EventSource's
  // error, with whether the stream ended for good; `relayed` when it was
  // another tab's stream), gap() (the tab that held the stream gave it up:
  // events may be missed until the next open), signedOut(reason) (the
  // sign-in ended; without it, the page goes to the sign-in page)}. Gives
  // {close(), holder() (this tab holds the stream), isOpen()}. Throws where
  // EventSource does.
  function open(url, names, h) {
    if (!shared()) {
      const es = new g.EventSource(url);
      listen(es, names, h, () => {});
      return { close: () => es.close(), holder: () => true, isOpen: () => es.readyState === 1 };
    }
    const name = PREFIX + url;
    const channel = new g.BroadcastChannel(name);
    const abort = new g.AbortController();
    const me = Math.random().toString(36).slice(2);
    let closed = false;
    let es = null;
    let release = null;
    let relayedOpen = false; // another tab's stream is open
    const post = (m) => {
      try {
        channel.postMessage(m);
      } catch (_) {
        /* the channel is closed */
      }
    };
    channel.onmessage = (ev) => {
      const m = ev.data || {};
      if (closed) return;
      if (es) {
        // A tab that joins learns that the stream is open.
        if (m.kind === 'hello' && es.readyState === 1) post({ kind: 'open', to: m.from });
        return;
      }
      if (m.kind === 'event') {
        h.event(m.name, m.data);
      } else if (m.kind === 'open' && (!m.to || m.to === me)) {
        relayedOpen = true;
        if (h.open) h.open(true);
      } else if (m.kind === 'error') {
        relayedOpen = false;
        if (h.error) h.error(!!m.ended, true);
      } else if (m.kind === 'gap') {
        relayedOpen = false;
        if (h.gap) h.gap();
      } else if (m.kind === 'signed_out') {
        relayedOpen = false;
        signedOut(h, m.reason);
      }
    };
    g.navigator.locks
      .request(name, { signal: abort.signal }, () => new Promise((resolve) => {
        if (closed) {
          resolve();
          return;
        }
        release = resolve;
        try {
          es = new g.EventSource(url);
        } catch (_) {
          post({ kind: 'error', ended: true });
          if (h.error) h.error(true);
          return;
        }
        listen(es, names, h, post);
      }))
      .catch(() => {
        /* given up before it came to this tab */
      });
    post({ kind: 'hello', from: me });
    function close() {
      if (closed) return;
      closed = true;
      g.removeEventListener('pagehide', leaving);
      abort.abort();
      if (es) {
        es.close();
        post({ kind: 'gap' });
      }
      if (release) release();
      channel.close();
    }
    // A page that goes away (a reload, another address) hands the stream on
    // as closing it does: the other tabs hear of a hand-over, never of a
    // broken stream, which would say the service is away.
    function leaving(ev) {
      if (!ev || !ev.persisted) close();
    }
    g.addEventListener('pagehide', leaving);
    return {
      close,
      holder: () => !!es,
      isOpen: () => !closed && (es ? es.readyState === 1 : relayedOpen),
    };
  }

  // How long a stream that broke waits before it is opened again, and one
  // that could not be created.
  const RETRY_MS = 2000;
  const CREATE_RETRY_MS = 3000;

  // A stream of `url` that this tab keeps: open() as above, where a stream
  // of this tab's own that breaks is closed at once, so that it never holds
  // the other tabs' stream while it is down (a stream refused for good, an
  // ended sign-in, stays down), and is opened again after `opts.retryMs`.
  // `h` as for open(), with open(relayed, first) (`first`: the first open
  // since this stream was last opened) and unavailable() (no stream could
  // be created: tried again after `opts.createRetryMs`). A stream refused
  // for good is mostly a sign-in that ended: h.error asks the service
  // something whose refusal leads to the sign-in page. Gives {close(),
  // isOpen()}.
  function follow(url, names, h, opts) {
    const o = opts || {};
    const timers = C.timers || g;
    let current = null;
    let timer = null;
    let stopped = false;
    function start() {
      timer = null;
      if (stopped) return;
      let mine = null;
      let first = true;
      const live = () => !stopped && current === mine;
      try {
        mine = open(url, names, {
          event: (name, data) => live() && h.event(name, data),
          open(relayed) {
            if (!live()) return;
            const f = first;
            first = false;
            if (h.open) h.open(relayed, f);
          },
          error(ended, relayed) {
            if (!live()) return;
            if (h.error) h.error(ended, relayed);
            // Another tab's stream: that tab opens it again, or gives it up
            // to the next one.
            if (relayed || !live()) return;
            mine.close();
            current = null;
            timer = timers.setTimeout(start, o.retryMs || RETRY_MS);
          },
          gap: () => live() && h.gap && h.gap(),
          signedOut: h.signedOut ? (reason) => live() && h.signedOut(reason) : undefined,
        });
      } catch (_) {
        if (h.unavailable) h.unavailable();
        timer = timers.setTimeout(start, o.createRetryMs || CREATE_RETRY_MS);
        return;
      }
      current = mine;
    }
    start();
    return {
      close() {
        stopped = true;
        if (timer !== null) timers.clearTimeout(timer);
        timer = null;
        if (current) current.close();
        current = null;
      },
      isOpen: () => !!current && current.isOpen(),
    };
  }

  C.sharedStream = { open, follow, shared };
})(typeof window !== 'undefined' ? window : globalThis);
