// The support bundle download.
(function (g) {
  'use strict';
  const C = (g.Corvane = g.Corvane || {});
  C.support = {
    init() {
      const b = C.dom.$('support-bundle');
      if (!b) return;
      b.addEventListener('click', async () => {
        const msg = C.dom.$('support-message');
        const res = await C.api.rawFetch('/api/logs/support-bundle', { method: 'HEAD' }).catch(() => null);
        if (!res) return C.dom.setText(msg, 'Cannot reach Corvane.');
        if (res.status === 404) return C.dom.setText(msg, 'Not available in this version yet');
        g.location.assign('/api/logs/support-bundle');
      });
    },
  };
})(typeof window !== 'undefined' ? window : globalThis);
