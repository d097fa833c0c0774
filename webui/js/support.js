// The support bundle download: one request per click (the bundle is built
// once), saved under the name the service gives, with its error text shown.
(function (g) {
  'use strict';
  const C = (g.Corvane = g.Corvane || {});
  C.support = {
    init() {
      const b = C.dom.$('support-bundle');
      if (!b) return;
      b.addEventListener('click', async () => {
        b.disabled = true;
        try {
          await C.logs.download('/api/logs/support-bundle', 'corvane-support-bundle.zip', C.dom.$('support-message'),
            'Building the support bundle…');
        } finally {
          b.disabled = false;
        }
      });
    },
  };
})(typeof window !== 'undefined' ? window : globalThis);
