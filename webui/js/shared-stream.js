// One event stream of the service for all the tabs of a browser that want
// it. A browser keeps six HTTP/1.1 connections to one address, and an open
// event stream holds one of them: with a stream per tab, six tabs leave no
// connection for the status checks of any of them, and a seventh does not
// load. So the tabs that want a stream choose one of them through a Web Lock
// named after it; that tab opens the stream and passes every event on
// through a BroadcastChannel of the same name. When it gives the stream up
// (closed, hidden, another view) or goes away, the lock passes to the next
// tab that wants the stream, which opens it again. A browser without Web
// Locks or BroadcastChannel gives every tab a stream of its own.
(function (g) {
  'use strict';
  const C = (g.Corvane = g.Corvane || {});
  const PREFIX = 'corvane-stream ';

  function shared() {
    const nav = g.navigator;
    return !!(nav && nav.locks && typeof nav.locks.request === 'function' &&
      typeof g.BroadcastChannel === 'function' && typeof g.AbortController === 'function');
  }

  // Hands the events of `es` to the handlers, and each also to `pass`.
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
    es.addEventListener('error', () => {
      const ended = es.readyState === 2;
      pass({ kind: 'error', ended });
      if (h.error) h.error(ended);
    });
  }

  // Opens the stream at `url` for this tab. `names`: the event names wanted;
  // `h`: {event(name, data), open(relayed) (the stream is open; `relayed`
  // when another tab holds it), error(ended) (as EventSource's error, with
  // whether the stream ended for good), gap() (the tab that held the stream
  // gave it up: events may be missed until the next open)}. Gives {close(),
  // holder() (this tab holds the stream), isOpen()}. Throws where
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
        if (h.error) h.error(!!m.ended);
      } else if (m.kind === 'gap') {
        relayedOpen = false;
        if (h.gap) h.gap();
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
    return {
      close() {
        if (closed) return;
        closed = true;
        abort.abort();
        if (es) {
          es.close();
          post({ kind: 'gap' });
        }
        if (release) release();
        channel.close();
      },
      holder: () => !!es,
      isOpen: () => !closed && (es ? es.readyState === 1 : relayedOpen),
    };
  }

  C.sharedStream = { open, shared };
})(typeof window !== 'undefined' ? window : globalThis);
