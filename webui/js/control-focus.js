// Keeps keyboard focus on a control that becomes disabled from moving to the
// page body: the focus goes to the command message instead.
(function (g) {
  'use strict';
  const C = (g.Corvane = g.Corvane || {});
  C.controlFocus = {
    disable(el, disabled) {
      if (!el) return;
      const had = g.document.activeElement === el;
      el.disabled = disabled;
      if (disabled && had) {
        const msg = C.dom.$('command-message');
        if (msg) {
          msg.tabIndex = -1;
          msg.focus();
        }
      }
    },
  };
})(typeof window !== 'undefined' ? window : globalThis);
