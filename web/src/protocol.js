// SPDX-License-Identifier: GPL-3.0-or-later
// What the page understands of the program's messages, apart from the DOM: binary frames,
// the traces' columns as plot series, and the bounded lists. Pure, so node can test it.

export const KEEP_EVENTS = 200;
export const KEEP_LOG = 200;
export const MIN_COLUMNS = 16;
export const MAX_COLUMNS = 4096;
export const SPANS = [0.01, 0.1, 1, 10, 60];
export const DEFAULT_SPAN = 1;
export const MAX_MESSAGE_BYTES = 4096;  // the program closes the socket of a longer message

const littleEndian = new Uint8Array(new Uint32Array([1]).buffer)[0] === 1;
const utf8 = new TextDecoder('utf-8', { fatal: true });

// A binary message: uint32 LE header length, the JSON header, zero padding to a multiple of 4,
// then Float32 LE values. Returns { header, values } with exactly the count the header implies
// (traces: 2*C*W, spectrum: C*B); throws an Error saying what is wrong otherwise.
export function decodeBinary(buffer) {
  if (!(buffer instanceof ArrayBuffer)) throw new Error('not an ArrayBuffer');
  if (buffer.byteLength < 4) throw new Error('shorter than its length field');
  const headerLength = new DataView(buffer).getUint32(0, true);
  if (4 + headerLength > buffer.byteLength) throw new Error('header runs past the message');
  const header = JSON.parse(utf8.decode(new Uint8Array(buffer, 4, headerLength)));
  if (header === null || typeof header !== 'object') throw new Error('header is not an object');
  const start = (4 + headerLength + 3) & ~3;
  let count;
  if (header.type === 'traces') count = 2 * wholeNumber(header.channels) * wholeNumber(header.columns);
  else if (header.type === 'spectrum') count = wholeNumber(header.channels) * wholeNumber(header.bins);
  else throw new Error(`unknown binary type ${JSON.stringify(header.type)}`);
  if (!(count >= 0)) throw new Error('header lacks its sizes');
  if (start + 4 * count !== buffer.byteLength && !(start > buffer.byteLength && count === 0))
    throw new Error(`${buffer.byteLength - Math.min(start, buffer.byteLength)} value bytes, expected ${4 * count}`);
  let values;
  if (count === 0) {
    values = new Float32Array(0);
  } else if (littleEndian) {
    values = new Float32Array(buffer, start, count);
  } else {
    const view = new DataView(buffer, start, 4 * count);
    values = new Float32Array(count);
    for (let i = 0; i < count; i++) values[i] = view.getFloat32(4 * i, true);
  }
  return { header, values };
}

function wholeNumber(v) {
  return Number.isInteger(v) && v >= 0 ? v : NaN;
}

// Where column i of `columns` is drawn on a plot `width` wide: the newest (W-1) at its right
// edge, which is now, the oldest one column in from its left edge, which is -span.
export function columnX(i, columns, width) {
  return ((i + 1) * width) / columns;
}

// Channel c's lowest min and highest max, columns without a sample (NaN) left out; [Infinity,
// -Infinity] when it has none.
export function columnRange(values, columns, channel) {
  let lo = Infinity;
  let hi = -Infinity;
  const base = 2 * columns * channel;
  for (let i = base; i < base + 2 * columns; i += 2) {
    const min = values[i];
    const max = values[i + 1];
    if (min < lo && Number.isFinite(min)) lo = min;
    if (max > hi && Number.isFinite(max)) hi = max;
  }
  return [lo, hi];
}

// The rows of a list of `total` rows `rowHeight` high worth building for a view `viewHeight`
// high scrolled down by `scrollTop`, `spare` more each side: { first, end } (end excluded).
export function visibleRows(scrollTop, viewHeight, rowHeight, total, spare = 4) {
  if (!(rowHeight > 0) || total <= 0) return { first: 0, end: Math.max(0, Math.min(total, 50)) };
  const first = Math.max(0, Math.min(total, Math.floor(Math.max(0, scrollTop) / rowHeight) - spare));
  const end = Math.min(total, Math.ceil((Math.max(0, scrollTop) + Math.max(0, viewHeight)) / rowHeight) + spare);
  return { first, end: Math.max(first, end) };
}

// Gaps of fewer columns than this are the spacing of the samples, not missing data: a span
// shorter than the plot is wide has columns without a sample between ones with one.
export function samplingGapColumns(header) {
  const samples = header.span * header.scanRate;
  if (!(samples > 0)) return 1;
  return Math.ceil(header.columns / samples) + 1;
}

// The view request for a plot `pixels` wide, within what the program takes.
export function viewMessage(pixels, span) {
  const width = Math.max(MIN_COLUMNS, Math.min(MAX_COLUMNS, Math.round(pixels) || MIN_COLUMNS));
  return { type: 'view', width, span };
}

// Newest first, at most KEEP_EVENTS: a message brings its events oldest first.
// Marks are kept apart from the crossings (the newest KEEP_EVENTS of each), so that a signal
// crossing its limits a thousand times a second never pushes a mark out of the list.
export function mergeEvents(kept, incoming) {
  if (!Array.isArray(incoming) || incoming.length === 0) return kept;
  const fresh = incoming.filter((e) => e && typeof e === 'object').reverse();
  let marks = 0;
  let crossings = 0;
  return fresh.concat(kept).filter((e) => (e.kind === 'mark' ? ++marks : ++crossings) <= KEEP_EVENTS);
}

// Oldest first, the last KEEP_LOG lines.
export function appendLog(kept, lines) {
  if (!Array.isArray(lines) || lines.length === 0) return kept;
  const all = kept.concat(lines.map(String));
  return all.length > KEEP_LOG ? all.slice(all.length - KEEP_LOG) : all;
}

// The control line a button sends; null when its field is needed and empty.
export function commandText(kind, field = '') {
  const text = String(field).trim();
  switch (kind) {
    case 'run':
    case 'stop':
      return kind;
    case 'record':
      return text ? `record ${text}` : null;
    case 'record-off':
      return 'record off';
    case 'mark':
      return text ? `mark ${text}` : 'mark';
    default:
      return null;
  }
}

// The message as sent, or null when it is longer than the program takes: a pasted page of text
// in the mark field is refused here instead of costing the connection.
export function encodeMessage(message) {
  const text = JSON.stringify(message);
  return new TextEncoder().encode(text).length <= MAX_MESSAGE_BYTES ? text : null;
}

export function isToken(text) {
  return /^[0-9a-fA-F]{32}$/.test(text);
}

// Reconnection delay after `failures` failed attempts in a row: 0.5 s doubling, at most 5 s.
export function backoffMs(failures) {
  return Math.min(5000, 500 * 2 ** Math.max(0, failures));
}

const pick = (obj, ...keys) => {
  for (const k of keys) if (obj && obj[k] !== undefined && obj[k] !== null) return obj[k];
  return undefined;
};

// The header's summary of a status object, taking what is there: the control socket's names
// ("running", "frames", "effective_rate", "recording": {path, frames_written, ...}) and the
// camel-case ones a newer program might send.
function lostFrames(recording, streaming) {
  const parts = [recording && recording.frames_lost, streaming && typeof streaming === 'object' && streaming.frames_dropped]
    .filter((n) => typeof n === 'number');
  return parts.length ? parts.reduce((a, b) => a + b, 0) : undefined;
}

export function summarizeStatus(status, tracesHeader) {
  const s = status && typeof status === 'object' ? status : {};
  let state = pick(s, 'state');
  if (typeof state !== 'string') {
    if (s.replay && typeof s.replay === 'object') state = s.replay.playing ? 'replaying' : 'replay paused';
    else if (typeof s.running === 'boolean') state = s.running ? 'running' : 'idle';
  }
  const r = s.recording && typeof s.recording === 'object' ? s.recording : null;
  let recording = null;
  if (r) {
    const problems = [];
    const failure = pick(r, 'failure', 'error');
    if (failure) problems.push(String(failure));
    const lost = pick(r, 'frames_lost', 'framesLost', 'lost');
    if (lost > 0) problems.push(`${lost} frames lost`);
    const queue = pick(r, 'queue_percent', 'queuePercent');
    if (queue >= 80) problems.push(`queue ${queue}% full`);
    const left = pick(r, 'seconds_left', 'secondsLeft');
    if (typeof left === 'number' && left < 600) problems.push(`disk full in ${Math.max(0, Math.round(left))} s`);
    recording = {
      file: pick(r, 'path', 'file', 'target') ?? '',
      bytes: pick(r, 'bytes', 'size', 'size_bytes', 'bytes_written'),
      frames: pick(r, 'frames_written', 'framesWritten', 'frames'),
      freeBytes: pick(r, 'free_disk_bytes', 'freeDiskBytes'),
      secondsLeft: left,
      healthy: problems.length === 0,
      health: failure ? `failed: ${failure}` : problems.length ? problems.join(', ') : 'ok',
    };
  }
  return {
    state: state ?? '',
    source: pick(s, 'source') ?? '',
    scanRate: pick(s, 'scanRate', 'scan_rate') ?? (tracesHeader ? tracesHeader.scanRate : undefined),
    effectiveRate: pick(s, 'effective_rate', 'effectiveRate'),
    frames: pick(s, 'frames'),
    // The run's frames that did not reach the recording or the stream, where either is on.
    lost: pick(s, 'lost', 'frames_lost', 'lost_frames', 'framesLost') ?? lostFrames(r, s.streaming),
    run: pick(s, 'run'),
    recording,
  };
}
