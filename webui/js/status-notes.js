// Why the charger is where it is, on the Charging view: the service's own
// explanation of the present state (`status_reason`) and the warnings about
// the configuration or the GX data (`config_warnings`), each with its title
// and detail, updated with every status document. The explanation is given
// only with readings that count: for a document whose readings do not (the
// charger stopped answering, refuses the sign-in, is not set up), the state
// panel says why, and an explanation of the readings before it would say
// what no longer holds ("Charging" after the link was lost).
(function (g) {
  'use strict';
  const C = (g.Corvane = g.Corvane || {});
  const isText = (v) => typeof v === 'string' && v.trim() !== '';
  // Where an explanation is acted on: Scheduled mode outside its windows
  // (or without one) is changed in the Schedule view.
  const ACTIONS = { scheduled_inactive: { label: 'Open Schedule', href: '#view=planner' } };

  // While the GX is shown the view kept at an orderly stop (status or health
  // answer's `gx_view_held`: until the charger's first reading after a
  // start, or from a stop to the restart): what the owner is told; null
  // otherwise.
  function gxViewHeld(s) {
    const held = s && s.gx_view_held;
    if (!held || typeof held !== 'object') return null;
    if (isText(held.until)) {
      return {
        title: 'The GX is shown the reading from before the restart',
        detail: 'Corvane has restarted and waits for the charger\'s first reading. Until it comes, for a minute at most, ' +
          'the GX is shown what was read before the restart, so that it sees no unplug and its session goes on.',
        health: 'Reading from before the restart, until the charger\'s first reading (a minute at most)',
      };
    }
    return {
      title: 'Corvane is restarting',
      detail: 'The GX is shown the last reading until Corvane is back and has read the charger again.',
      health: 'Last reading, kept for the GX while Corvane restarts',
    };
  }

  // The notes of one document, in the order shown: the kept GX view, the
  // warnings, then the explanation unless `explained` is false. Entries
  // without a title are left out.
  function notesOf(s, explained = true) {
    const kept = gxViewHeld(s);
    const out = [];
    if (kept) out.push({ tone: 'info', code: 'gx_view_held', title: kept.title, detail: kept.detail });
    for (const w of Array.isArray(s && s.config_warnings) ? s.config_warnings : []) {
      if (w && isText(w.title)) out.push({ tone: 'warning', code: String(w.code || ''), title: w.title, detail: isText(w.detail) ? w.detail : '' });
    }
    const r = explained && s && s.status_reason;
    if (r && isText(r.title)) out.push({ tone: 'info', code: String(r.code || ''), title: r.title, detail: isText(r.detail) ? r.detail : '' });
    return out;
  }

  let shownKey = null;
  function render(s, explained = true) {
    const box = C.dom.$('status-notes');
    if (!box) return;
    const notes = notesOf(s, explained);
    const key = JSON.stringify(notes);
    if (key === shownKey) return; // unchanged: no flicker for a screen reader
    shownKey = key;
    C.dom.clear(box);
    box.hidden = notes.length === 0;
    for (const n of notes) {
      const item = C.dom.make('div', null, 'status-note');
      item.dataset.tone = n.tone;
      item.dataset.code = n.code;
      const title = C.dom.make('strong', n.tone === 'warning' ? 'Warning: ' + n.title : n.title, 'status-note-title');
      item.appendChild(title);
      if (n.detail) item.appendChild(C.dom.make('p', n.detail, 'status-note-detail'));
      const action = n.tone === 'info' && ACTIONS[n.code];
      if (action) {
        const a = C.dom.make('a', action.label, 'status-note-action');
        a.href = action.href;
        item.appendChild(a);
      }
      box.appendChild(item);
    }
  }

  C.statusNotes = { gxViewHeld, notesOf, render };
})(typeof window !== 'undefined' ? window : globalThis);
