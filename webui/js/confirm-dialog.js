// A confirmation question before a consequential action, as a modal dialog
// of the page: C.confirmAction(question, {confirmLabel, cancelLabel, danger})
// resolves true when the operator confirms, false on Cancel or Escape.
(function (g) {
  'use strict';
  const C = (g.Corvane = g.Corvane || {});

  function ask(question, opts) {
    const o = opts || {};
    const doc = g.document;
    if (!doc || !doc.createElement || typeof doc.createElement('dialog').showModal !== 'function')
      return Promise.resolve(g.confirm ? g.confirm(question) : true);
    return new Promise((resolve) => {
      const dlg = doc.createElement('dialog');
      dlg.className = 'confirm-dialog';
      dlg.setAttribute('aria-labelledby', 'confirm-question');
      const p = doc.createElement('p');
      p.id = 'confirm-question';
      p.textContent = question;
      const bar = doc.createElement('div');
      bar.className = 'actions';
      const cancel = doc.createElement('button');
      cancel.type = 'button';
      cancel.textContent = o.cancelLabel || 'Cancel';
      cancel.id = 'confirm-cancel';
      const ok = doc.createElement('button');
      ok.type = 'button';
      ok.textContent = o.confirmLabel || 'Continue';
      ok.id = 'confirm-ok';
      ok.className = o.danger ? 'danger' : 'primary';
      bar.appendChild(cancel);
      bar.appendChild(ok);
      dlg.appendChild(p);
      dlg.appendChild(bar);
      const back = doc.activeElement;
      let answered = false;
      const done = (v) => {
        if (answered) return;
        answered = true;
        dlg.close();
        dlg.remove();
        if (back && back.focus) back.focus();
        resolve(v);
      };
      cancel.addEventListener('click', () => done(false));
      ok.addEventListener('click', () => done(true));
      dlg.addEventListener('cancel', (ev) => {
        ev.preventDefault();
        done(false);
      });
      doc.body.appendChild(dlg);
      dlg.showModal();
      cancel.focus();
    });
  }

  C.confirmAction = ask;
})(typeof window !== 'undefined' ? window : globalThis);
