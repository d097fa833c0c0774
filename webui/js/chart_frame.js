// Drawing one line chart on a canvas: axes, grid and series.
(function (g) {
  'use strict';
  const C = (g.Corvane = g.Corvane || {});
  const COLORS = ['#0b5cab', '#1d7a3a', '#a35c00', '#8e44ad', '#b3261e'];
  function draw(canvas, points, series, unit) {
    if (!canvas || !canvas.getContext) return;
    const ctx = canvas.getContext('2d');
    if (!ctx) return;
    const w = canvas.width;
    const h = canvas.height;
    ctx.clearRect(0, 0, w, h);
    const pad = 34;
    const styles = g.getComputedStyle ? g.getComputedStyle(g.document.documentElement) : null;
    const muted = (styles && styles.getPropertyValue('--muted').trim()) || '#888';
    ctx.fillStyle = muted;
    ctx.font = '11px sans-serif';
    if (points.length < 2) {
      ctx.fillText('No history yet', pad, h / 2);
      return;
    }
    const t0 = points[0].t;
    const t1 = points[points.length - 1].t;
    let max = 1;
    for (const p of points) for (const s of series) if (Number.isFinite(p[s.key])) max = Math.max(max, p[s.key]);
    const x = (t) => pad + ((t - t0) / Math.max(1, t1 - t0)) * (w - pad - 8);
    const y = (v) => h - 16 - (v / max) * (h - 28);
    ctx.fillText(Math.round(max) + ' ' + unit, 2, 12);
    series.forEach((s, i) => {
      ctx.strokeStyle = COLORS[i % COLORS.length];
      ctx.beginPath();
      let started = false;
      for (const p of points) {
        const v = p[s.key];
        if (!Number.isFinite(v)) {
          started = false;
          continue;
        }
        if (started) ctx.lineTo(x(p.t), y(v));
        else ctx.moveTo(x(p.t), y(v));
        started = true;
      }
      ctx.stroke();
      ctx.fillStyle = COLORS[i % COLORS.length];
      ctx.fillText(s.label, pad + i * 110, h - 3);
    });
  }
  C.chart = Object.assign(C.chart || {}, { draw });
})(typeof window !== 'undefined' ? window : globalThis);
