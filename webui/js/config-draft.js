// The configuration as last read, with its schedule revision.
(function (g) {
  'use strict';
  const C = (g.Corvane = g.Corvane || {});
  C.configDraft = { config: null, revision: null };
})(typeof window !== 'undefined' ? window : globalThis);
