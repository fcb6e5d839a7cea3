// SPDX-License-Identifier: GPL-3.0-or-later
// The eight stacked traces (one small uPlot each, the time axis on the last) and the spectrum.
// One plot per channel draws as fast as one plot of eight stacked scales (both 2-3 ms an update
// of 874 columns in chromium) and gives each channel its own volt axis and name for free.
import uPlot from 'uplot';
import { channelSeries, columnTimes, samplingGapColumns } from './protocol.js';

export const COLORS = ['#1f6fb4', '#c62828', '#2e7d32', '#7b1fa2', '#ef6c00', '#00838f', '#6d4c41', '#ad1457'];
const AXIS_SIZE = 64;
const TIME_AXIS = 30;
const FONT = '11px system-ui, sans-serif';
const AXIS_STYLE = { stroke: '#5f6b7a', font: FONT, grid: { stroke: '#e8ecf1', width: 1 }, ticks: { stroke: '#d5dbe3', width: 1, size: 4 } };

function fill(color) {
  return color + '55';  // the band between min and max, translucent over the grid
}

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
function steadyRange() {
  let current = null;
  return (u, dataMin, dataMax) => {
    if (dataMin == null || dataMax == null) return current ?? [-1, 1];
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

export class TracePlots {
  constructor(container) {
    this.container = container;
    this.plots = [];
    this.names = [];
    this.span = 1;
    this.gapColumns = 1;
    this.x = null;
    this.xKey = '';
    this.height = 80;
    this.sync = uPlot.sync('kx-traces');
  }

  // Plots for these channel names, rebuilt only when the names change.
  ensure(names) {
    if (names.length === this.names.length && names.every((n, i) => n === this.names[i])) return;
    for (const p of this.plots) p.destroy();
    this.container.textContent = '';
    this.names = names.slice();
    this.plots = names.map((name, c) => this.make(name, c, c === names.length - 1));
  }

  make(name, c, last) {
    const color = COLORS[c % COLORS.length];
    // Gaps narrower than the samples' spacing are bridged; a real gap (no data) stays open.
    const gaps = (u, sidx, i0, i1, nullGaps) => {
      if (!nullGaps || this.gapColumns <= 1) return nullGaps;
      const pxPerColumn = u.bbox.width / Math.max(1, (u.data[0] || []).length);
      return nullGaps.filter(([a, b]) => b - a > this.gapColumns * pxPerColumn);
    };
    const opts = {
      width: this.width(),
      height: this.height + (last ? TIME_AXIS : 0),
      legend: { show: false },
      padding: [6, 16, last ? 0 : 2, 0],  // the same right edge for all, room for the axis's last label
      cursor: { sync: { key: this.sync.key }, drag: { x: false, y: false }, points: { show: false } },
      scales: { x: { time: false, range: () => [-this.span, 0] }, y: { range: steadyRange() } },
      series: [
        {},
        { stroke: color, width: 1, gaps, label: `${name} min` },
        { stroke: color, width: 1, gaps, label: `${name} max` },
      ],
      bands: [{ series: [2, 1], fill: fill(color) }],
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
    };
    const holder = document.createElement('div');
    holder.className = 'trace';
    holder.dataset.channel = String(c);
    this.container.appendChild(holder);
    return new uPlot(opts, [[], [], []], holder);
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
    const columns = header.columns;
    this.span = header.span;
    this.gapColumns = samplingGapColumns(header);
    const key = `${columns}/${header.span}`;
    if (key !== this.xKey) {
      this.x = columnTimes(columns, header.span);
      this.xKey = key;
    }
    const n = Math.min(header.channels, this.plots.length);
    for (let c = 0; c < n; c++) {
      const [min, max] = channelSeries(values, columns, c);
      this.plots[c].setData([this.x, min, max]);
    }
  }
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
