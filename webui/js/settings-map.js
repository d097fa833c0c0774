// Settings tabs by section of the settings schema.
(function (g) {
  'use strict';
  const C = (g.Corvane = g.Corvane || {});
  C.settingsMap = {
    tabsOf(schema) {
      const sections = (schema && schema.sections) || {};
      return Object.keys(sections);
    },
  };
})(typeof window !== 'undefined' ? window : globalThis);
