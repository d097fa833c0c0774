// A confirmation question before a consequential action.
(function (g) {
  'use strict';
  const C = (g.Corvane = g.Corvane || {});
  C.confirmAction = (question) => Promise.resolve(g.confirm ? g.confirm(question) : true);
})(typeof window !== 'undefined' ? window : globalThis);
