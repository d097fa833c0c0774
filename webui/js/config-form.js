// The settings view's form: the sections of the saved configuration.
(function (g) {
  'use strict';
  const C = (g.Corvane = g.Corvane || {});
  function render(config) {
    const form = C.dom.$('settings-form');
    C.dom.clear(form);
    for (const [section, value] of Object.entries(config || {})) {
      const fs = C.dom.make('fieldset');
      fs.dataset.section = section;
      fs.appendChild(C.dom.make('legend', section));
      if (value && typeof value === 'object' && !Array.isArray(value)) {
        for (const [k, v] of Object.entries(value)) fs.appendChild(C.configFields.fieldLine(k, v));
      } else {
        fs.appendChild(C.configFields.fieldLine(section, value));
      }
      form.appendChild(fs);
    }
  }
  C.configForm = { render };
})(typeof window !== 'undefined' ? window : globalThis);
