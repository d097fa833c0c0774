// Drawing one line chart on a canvas: the time axis of the chosen range (in
// the installation's time zone), the value axis, the legend and the series.
(function (g) {
  'use strict';
  const C = (g.Corvane = g.Corvane || {});
  const COLORS = ['#0b5cab', '#1d7a3a', '#a35c00', '#8e44ad', '#b3261e'];
  // Tick spacing per range, in seconds: about six labels across.
  const TICK_STEPS = [
    [300, 60],
    [3600, 600],
    [21600, 3600],
    [86400, 4 * 3600],
  ];

  function tickStep(span) {
    for (const [range, step] of TICK_STEPS) if (span <= range) return step;
    return 4 * 3600;
  }

  // The zone's offset from UTC at `t` (seconds), so that ticks fall on round
  // local times ("14:00", not "13:37").
  function zoneOffset(t) {
    const zone = C.installationTime && C.installationTime.zone();
    try {
      const parts = new Intl.DateTimeFormat('en-US', Object.assign(
        { hourCycle: 'h23', year: 'numeric', month: 'numeric', day: 'numeric', hour: 'numeric', minute: 'numeric', second: 'numeric' },
        zone ? { timeZone: zone } : {})).formatToParts(new Date(t * 1000));
      const v = {};
      for (const p of parts) v[p.type] = Number(p.value);
      return (Date.UTC(v.year, v.month - 1, v.day, v.hour, v.minute, v.second) - Math.floor(t) * 1000) / 1000;
    } catch (_) {
      return 0;
    }
  }

  // The tick times of [from, to]: multiples of the step in local time.
  function ticks(from, to) {
    const step = tickStep(to - from);
    const off = zoneOffset(from);
    const out = [];
    for (let t = Math.ceil((from + off) / step) * step - off; t <= to; t += step) out.push(t);
    return out;
  }

  const clock = (t) => (C.installationTime ? C.installationTime.clock(t) : new Date(t * 1000).toISOString().slice(11, 16));
  const dayClock = (t) => (C.installationTime ? C.installationTime.dayClock(t) : new Date(t * 1000).toISOString().slice(0, 16).replace('T', ' '));
  // The ranges as the range choice names them.
  const SPANS = { 300: 'last 5 minutes', 3600: 'last hour', 21600: 'last 6 hours', 86400: 'last 24 hours' };

  // What the chart covers, for its label: the span and its two ends, with
  // the day where they fall on different days ("Power chart, last 24 hours,
  // Tue 16 Dec, 10:12 to Wed 17 Dec, 10:12"), not two equal clock times.
  function axisLabel(name, from, to) {
    const span = SPANS[to - from];
    const day = (t) => dayClock(t).replace(clock(t), '');
    const sameDay = day(from) === day(to);
    const ends = sameDay ? clock(from) + ' to ' + clock(to) : dayClock(from) + ' to ' + dayClock(to);
    return name + (span ? ', ' + span : '') + ', ' + ends;
  }

  // axis: {from, to} in Unix seconds; the points outside it are not drawn.
  function draw(canvas, points, series, unit, axis) {
    if (!canvas || !canvas.getContext) return;
    const from = axis.from;
    const to = axis.to;
    const tickTimes = ticks(from, to);
    const labels = tickTimes.map(clock);
    // What the axis shows, for assistive technology and for the tests.
    canvas.dataset.from = String(from);
    canvas.dataset.to = String(to);
    canvas.dataset.ticks = labels.join(',');
    canvas.dataset.tickTimes = tickTimes.join(',');
    const name = canvas.dataset.name || canvas.getAttribute('aria-label') || 'Chart';
    if (!canvas.dataset.name) canvas.dataset.name = name;
    canvas.setAttribute('aria-label', axisLabel(name, from, to));
    const ctx = canvas.getContext('2d');
    if (!ctx) return;
    // Drawn at the size shown, in device pixels: readable on a phone too.
    const ratio = g.devicePixelRatio || 1;
    const w = canvas.clientWidth || canvas.width;
    const h = canvas.clientHeight || canvas.height;
    if (canvas.width !== Math.round(w * ratio) || canvas.height !== Math.round(h * ratio)) {
      canvas.width = Math.round(w * ratio);
      canvas.height = Math.round(h * ratio);
    }
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    ctx.clearRect(0, 0, w, h);
    const left = 40;
    const right = 10;
    const bottom = 20;
    ctx.font = '11px sans-serif';
    // The legend runs along the top after the scale, in as many rows as the
    // width needs.
    const legend = [];
    let lx = left + 56;
    let row = 0;
    for (const s of series) {
      const width = ctx.measureText(s.label).width;
      if (lx + width > w - right && lx > left + 56) {
        row += 1;
        lx = left + 56;
      }
      legend.push({ x: lx, y: 12 + row * 13 });
      lx += width + 14;
    }
    const top = 20 + row * 13;
    const styles = g.getComputedStyle ? g.getComputedStyle(g.document.documentElement) : null;
    const muted = (styles && styles.getPropertyValue('--muted').trim()) || '#888';
    const line = (styles && styles.getPropertyValue('--line').trim()) || '#ccc';
    const x = (t) => left + ((t - from) / Math.max(1, to - from)) * (w - left - right);

    // Time axis: grid lines and local clock labels.
    ctx.strokeStyle = line;
    ctx.fillStyle = muted;
    ctx.textAlign = 'center';
    tickTimes.forEach((t, i) => {
      const px = Math.round(x(t)) + 0.5;
      ctx.beginPath();
      ctx.moveTo(px, top);
      ctx.lineTo(px, h - bottom);
      ctx.stroke();
      ctx.fillText(labels[i], Math.min(w - 16, Math.max(left, px)), h - 6);
    });
    ctx.textAlign = 'left';
    ctx.beginPath();
    ctx.moveTo(left, h - bottom + 0.5);
    ctx.lineTo(w - right, h - bottom + 0.5);
    ctx.stroke();

    const shown = points.filter((p) => p.t >= from && p.t <= to);
    if (shown.length < 2) {
      ctx.fillText('No history in this range yet', left + 8, (top + h - bottom) / 2);
      return;
    }
    let max = 1;
    for (const p of shown) for (const s of series) if (Number.isFinite(p[s.key])) max = Math.max(max, p[s.key]);
    const y = (v) => h - bottom - (v / max) * (h - top - bottom - 4);
    ctx.fillText(Math.round(max) + ' ' + unit, 2, 12);
    ctx.fillText('0', 2, h - bottom);
    series.forEach((s, i) => {
      ctx.strokeStyle = COLORS[i % COLORS.length];
      ctx.beginPath();
      let started = false;
      for (const p of shown) {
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
      ctx.fillText(s.label, legend[i].x, legend[i].y);
    });
  }
  C.chart = Object.assign(C.chart || {}, { draw, ticks, tickStep, axisLabel });
})(typeof window !== 'undefined' ? window : globalThis);
