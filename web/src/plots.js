// SPDX-License-Identifier: GPL-3.0-or-later
// The eight stacked traces (one small uPlot each for its axes, the time axis on the last) and
// the spectrum. One plot per channel gives each its own volt axis and name for free.
import uPlot from 'uplot';
import { columnRange, columnX, samplingGapColumns } from './protocol.js';

export const COLORS = ['#1f6fb4', '#c62828', '#2e7d32', '#7b1fa2', '#ef6c00', '#00838f', '#6d4c41', '#ad1457'];
const AXIS_SIZE = 64;
const TIME_AXIS = 30;
const FONT = '11px system-ui, sans-serif';
const AXIS_STYLE = { stroke: '#5f6b7a', font: FONT, grid: { stroke: '#e8ecf1', width: 1 }, ticks: { stroke: '#d5dbe3', width: 1, size: 4 } };

// Round outwards to a readable range; a flat trace still gets some height.
function niceRange(lo, hi) {
  if (hi - lo < 1e-9) {
    const pad = Math.max(Math.abs(lo) * 0.1, 0.05);
    return [lo - pad, hi + pad];
  }
  const [a, b] = uPlot.rangeNum(lo, hi, 0.1, true);
  return [a, b];
}

// A y range that grows at once and shrinks only when the trace has fallen well inside it,
// so that a noisy signal does not make the axis flicker every update.
const NO_DATA = [-1, 1];
function steadyRange() {
  let current = null;
  return (u, dataMin, dataMax) => {
    if (dataMin == null || dataMax == null) return current ?? NO_DATA;
    const [lo, hi] = niceRange(dataMin, dataMax);
    if (current && lo >= current[0] && hi <= current[1] && hi - lo > 0.4 * (current[1] - current[0])) return current;
    current = [lo, hi];
    return current;
  };
}

function timeLabel(seconds, span) {
  if (seconds === 0) return '0';
  if (span < 1) return `${+(seconds * 1000).toFixed(3)} ms`;
  return `${+seconds.toFixed(3)} s`;
}

// uPlot draws each channel's axes, grid and cursor, and redraws them only when the span, the
// size or the volt range changes; the traces themselves go on a canvas of the page's own over
// the plotting area, 15 times a second: each column's min..max as one translucent vertical
// stroke (so a one-sample spike shows) edged by the min and max lines, a handful of canvas calls
// a channel and no allocation an update. uPlot redrawing every axis, grid line and label of
// eight plots for each update, through its own path building, cost a browser tab most of a core.
export class TracePlots {
  constructor(container) {
    this.container = container;
    this.plots = [];
    this.overlays = [];  // per channel: { canvas, ctx, color, band, range }
    this.names = [];
    this.span = 1;
    this.gapColumns = 1;
    this.height = 80;
    this.last = null;    // the newest { header, values }, drawn again after a resize
    this.sync = uPlot.sync('kx-traces');
  }

  // Plots for these channel names, rebuilt only when the names change.
  ensure(names) {
    if (names.length === this.names.length && names.every((n, i) => n === this.names[i])) return;
    for (const p of this.plots) p.destroy();
    this.container.textContent = '';
    this.names = names.slice();
    this.overlays = names.map((_, c) => {
      const color = COLORS[c % COLORS.length];
      return { canvas: null, ctx: null, image: null, line: pixel(color, 0xff), band: pixel(color, 0x55), range: steadyRange() };
    });
    this.plots = names.map((name, c) => this.make(name, c, c === names.length - 1));
  }

  make(name, c, last) {
    const color = COLORS[c % COLORS.length];
    const overlay = this.overlays[c];
    const opts = {
      width: this.width(),
      height: this.height + (last ? TIME_AXIS : 0),
      legend: { show: false },
      padding: [6, 16, last ? 0 : 2, 0],  // the same right edge for all, room for the axis's last label
      cursor: { sync: { key: this.sync.key }, drag: { x: false, y: false }, points: { show: false } },
      scales: { x: { time: false, range: () => [-this.span, 0] }, y: { range: () => overlay.shown ?? [-1, 1] } },
      // The series only carries the scale; its lines are the overlay's.
      series: [{}, { stroke: color, width: 1, label: name, paths: () => null, points: { show: false } }],
      axes: [
        last
          ? { ...AXIS_STYLE, size: TIME_AXIS, values: (u, splits) => splits.map((v) => timeLabel(v, this.span)) }
          : { ...AXIS_STYLE, size: 0, ticks: { show: false }, values: (u, splits) => splits.map(() => '') },
        {
          ...AXIS_STYLE,
          size: AXIS_SIZE,
          space: 18,
          label: `${name} (V)`,
          labelSize: 16,
          labelFont: `600 12px system-ui, sans-serif`,
          stroke: color,
          values: (u, splits) => splits.map((v) => +v.toPrecision(4)),
        },
      ],
      hooks: { ready: [(u) => this.fit(u, c)], setSize: [(u) => this.fit(u, c)] },
    };
    const holder = document.createElement('div');
    holder.className = 'trace';
    holder.dataset.channel = String(c);
    this.container.appendChild(holder);
    return new uPlot(opts, this.scaleData(), holder);
  }

  // What uPlot plots: nothing but the x range's two ends, so its scales and axes exist.
  scaleData() {
    return [[-this.span, 0], [null, null]];
  }

  // The overlay covers the plotting area in device pixels; uPlot's own elements over it (the
  // cursor) stay on top.
  fit(u, c) {
    const o = this.overlays[c];
    if (!o) return;
    if (!o.canvas) {
      o.canvas = document.createElement('canvas');
      o.canvas.className = 'kx-trace';
      o.ctx = o.canvas.getContext('2d', { willReadFrequently: true });  // kept in memory: it is only ever put
      u.over.prepend(o.canvas);
    }
    const w = Math.max(1, Math.round(u.bbox.width));
    const h = Math.max(1, Math.round(u.bbox.height));
    if (o.canvas.width !== w || o.canvas.height !== h) {
      o.canvas.width = w;
      o.canvas.height = h;
      o.width = w;
      o.height = h;
      o.image = o.ctx.createImageData(w, h);
      o.pixels = new Uint32Array(o.image.data.buffer);
      if (this.last) this.paint(c, this.last.header, this.last.values);
    }
  }

  width() {
    return Math.max(200, this.container.clientWidth);
  }

  // The plotting area's width in CSS pixels: the columns worth asking for.
  plotPixels() {
    const u = this.plots[0];
    if (u) return u.bbox.width / uPlot.pxRatio;
    return this.width() - AXIS_SIZE;
  }

  resize(height) {
    if (height) this.height = height;
    const w = this.width();
    this.plots.forEach((u, i) => u.setSize({ width: w, height: this.height + (i === this.plots.length - 1 ? TIME_AXIS : 0) }));
  }

  draw(header, values) {
    this.last = { header, values };
    this.gapColumns = samplingGapColumns(header);
    const spanChanged = header.span !== this.span;
    this.span = header.span;
    const n = Math.min(header.channels, this.plots.length);
    for (let c = 0; c < n; c++) {
      const o = this.overlays[c];
      const [lo, hi] = columnRange(values, header.columns, c);
      const range = lo <= hi ? o.range(null, lo, hi) : o.range(null, null, null);
      if (spanChanged || range !== o.shown) {
        o.shown = range;
        this.plots[c].setData(this.scaleData());
      }
      this.paint(c, header, values);
    }
  }

  // The traces are set into the overlay's pixels by hand: the columns are the plot's own pixel
  // columns, so a path for the canvas to rasterize (antialiased, 3000 segments a channel, 15
  // times a second) bought nothing but cost the tab a third of a core.
  paint(c, header, values) {
    const o = this.overlays[c];
    if (!o || !o.image || !o.shown || c >= header.channels) return;
    const { pixels, width: w, height: h } = o;
    pixels.fill(0);
    const columns = header.columns;
    const base = 2 * columns * c;
    const [bottom, top] = o.shown;
    const ky = h / (top - bottom);
    const thick = Math.max(1, Math.round(uPlot.pxRatio));  // the lines' width, 1 CSS pixel
    const row = (v) => (top - v) * ky;
    // The band: each column's min..max, translucent.
    for (let i = 0; i < columns; i++) {
      const lo = values[base + 2 * i];
      const hi = values[base + 2 * i + 1];
      if (!(hi > lo)) continue;
      const x0 = Math.floor(columnX(i - 1, columns, w));
      span(pixels, w, h, x0, Math.max(x0 + 1, Math.floor(columnX(i, columns, w))), row(hi), row(lo), o.band);
    }
    // Its edges, the min line and the max line, drawn over it: each pixel column from where the
    // line was to where it is, bridged over columns without a sample only where those are the
    // samples' spacing (a real gap stays open).
    const bridge = this.gapColumns;
    for (let edge = 0; edge < 2; edge++) {
      let previous = -Infinity;
      let lastX = 0;
      let lastY = 0;
      for (let i = 0; i < columns; i++) {
        const v = values[base + 2 * i + edge];
        if (!Number.isFinite(v)) continue;
        const x0 = Math.floor(columnX(i - 1, columns, w));
        const x1 = Math.max(x0 + 1, Math.floor(columnX(i, columns, w)));
        const y = row(v);
        if (i - previous > bridge) {
          span(pixels, w, h, x0, x1, y, y + thick - 1, o.line);
        } else if (x0 <= lastX) {
          // More columns than pixels: this one shares the last one's pixel column.
          span(pixels, w, h, lastX, lastX + 1, Math.min(lastY, y), Math.max(lastY, y) + thick - 1, o.line);
        } else {
          // From the last point's pixel column to this one's, along the straight line.
          const dx = x0 - lastX;
          for (let x = lastX + 1; x <= x0; x++) {
            const from = lastY + ((y - lastY) * (x - 1 - lastX)) / dx;
            const to = lastY + ((y - lastY) * (x - lastX)) / dx;
            span(pixels, w, h, x, x + 1, Math.min(from, to), Math.max(from, to) + thick - 1, o.line);
          }
          if (x1 > x0 + 1) span(pixels, w, h, x0 + 1, x1, y, y + thick - 1, o.line);
        }
        previous = i;
        lastX = Math.max(lastX, x1 - 1);
        lastY = y;
      }
    }
    o.ctx.putImageData(o.image, 0, 0);
  }
}

// Pixel columns [x0, x1) from row y0 to row y1 (rounded, within the picture) set to `color`.
function span(pixels, w, h, x0, x1, y0, y1, color) {
  const top = Math.max(0, Math.round(y0));
  const bottom = Math.min(h - 1, Math.round(y1));
  const left = Math.max(0, x0);
  const right = Math.min(w, x1);
  for (let x = left; x < right; x++)
    for (let y = top, at = top * w + x; y <= bottom; y++, at += w) pixels[at] = color;
}

// '#rrggbb' with an alpha as one RGBA pixel of ImageData read as Uint32 on a little-endian
// machine (every one a browser runs on).
function pixel(hex, alpha) {
  const v = parseInt(hex.slice(1), 16);
  return ((alpha << 24) | ((v & 0xff) << 16) | (v & 0xff00) | (v >> 16)) >>> 0;
}

export class SpectrumPlot {
  constructor(container) {
    this.container = container;
    this.u = null;
    this.names = [];
    this.selected = 'all';
  }

  width() {
    return Math.max(200, this.container.clientWidth);
  }

  ensure(names) {
    if (this.u && names.length === this.names.length && names.every((n, i) => n === this.names[i])) return;
    if (this.u) this.u.destroy();
    this.names = names.slice();
    const series = [{}].concat(
      names.map((name, c) => ({ label: name, stroke: COLORS[c % COLORS.length], width: 1, show: this.shows(c) })),
    );
    this.u = new uPlot(
      {
        width: this.width(),
        height: 260,
        legend: { show: true, live: false },
        cursor: { drag: { x: false, y: false } },
        scales: { x: { time: false, distr: 3, range: (u, lo, hi) => [lo, hi] }, y: { distr: 3 } },
        series,
        axes: [
          { ...AXIS_STYLE, label: 'Hz', labelSize: 16, labelFont: FONT, values: (u, s) => s.map((v) => (v == null ? '' : +v.toPrecision(3))) },
          { ...AXIS_STYLE, size: 64, label: 'V/√Hz', labelSize: 16, labelFont: FONT, values: (u, s) => s.map((v) => (v == null ? '' : v.toExponential(0))) },
        ],
      },
      [[], ...names.map(() => [])],
      this.container,
    );
  }

  shows(c) {
    return this.selected === 'all' || Number(this.selected) === c;
  }

  select(value) {
    this.selected = value;
    if (this.u) this.names.forEach((_, c) => this.u.setSeries(c + 1, { show: this.shows(c) }));
  }

  resize() {
    if (this.u) this.u.setSize({ width: this.width(), height: 260 });
  }

  // Bin 0 (0 Hz) has no place on a log axis; a zero density is no point either.
  draw(header, values) {
    const names = Array.isArray(header.names) && header.names.length === header.channels
      ? header.names : Array.from({ length: header.channels }, (_, c) => `AI${c}`);
    this.ensure(names);
    const bins = header.bins;
    const x = new Array(Math.max(0, bins - 1));
    for (let k = 1; k < bins; k++) x[k - 1] = k * header.binWidth;
    const data = [x];
    for (let c = 0; c < header.channels; c++) {
      const y = new Array(x.length);
      for (let k = 1; k < bins; k++) {
        const v = values[c * bins + k];
        y[k - 1] = v > 0 && Number.isFinite(v) ? v : null;
      }
      data.push(y);
    }
    this.u.setData(data);
  }
}
