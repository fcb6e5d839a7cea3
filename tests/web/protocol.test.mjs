// SPDX-License-Identifier: GPL-3.0-or-later
// The page's reading of the program's messages, without a browser (node --test).
import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  KEEP_EVENTS, KEEP_LOG, MAX_MESSAGE_BYTES, appendLog, backoffMs, columnRange, columnX, commandText, decodeBinary,
  encodeMessage,
  mergeEvents, samplingGapColumns, summarizeStatus, viewMessage, visibleRows,
} from '../../web/src/protocol.js';

// A binary message as the program frames it: length, JSON, zero padding to 4, Float32 LE.
function frame(header, values, { padding = true, extraBytes = 0 } = {}) {
  const json = Buffer.from(typeof header === 'string' ? header : JSON.stringify(header));
  const start = padding ? (4 + json.length + 3) & ~3 : 4 + json.length;
  const out = new ArrayBuffer(start + 4 * values.length + extraBytes);
  const view = new DataView(out);
  view.setUint32(0, json.length, true);
  new Uint8Array(out).set(json, 4);
  values.forEach((v, i) => view.setFloat32(start + 4 * i, v, true));
  return out;
}

const traces = (columns, channels, extra = {}) => ({
  type: 'traces', names: Array.from({ length: channels }, (_, c) => `AI${c}`), scanRate: 1000, endScan: 5000,
  span: 1, columns, channels, running: true, skipped: 0, ...extra,
});

test('a traces message of every header length (each padding) decodes to its 2*C*W values', () => {
  for (let pad = 0; pad < 4; pad++) {
    const header = traces(3, 2, { run: 'x'.repeat(pad) });
    const values = Array.from({ length: 12 }, (_, i) => i - 5.5);
    const { header: h, values: v } = decodeBinary(frame(header, values));
    assert.equal(h.columns, 3);
    assert.deepEqual(Array.from(v), values, `header padding case ${pad}`);
  }
});

test('a spectrum message decodes to its C*B values', () => {
  const { header, values } = decodeBinary(frame({ type: 'spectrum', channels: 2, bins: 3, binWidth: 8.39 }, [1, 2, 3, 4, 5, 6]));
  assert.equal(header.binWidth, 8.39);
  assert.deepEqual(Array.from(values), [1, 2, 3, 4, 5, 6]);
});

test('a malformed binary message is refused, saying why', () => {
  const good = traces(2, 1);
  const cases = [
    ['too short for its length', new ArrayBuffer(3), /shorter/],
    ['header past the end', (() => { const b = new ArrayBuffer(8); new DataView(b).setUint32(0, 100, true); return b; })(), /past/],
    ['header not JSON', frame('{"type":', []), /JSON|Unexpected|Expected/],
    ['header not an object', frame('7', []), /not an object/],
    ['unknown type', frame({ type: 'image' }, []), /unknown binary type/],
    ['sizes missing', frame({ type: 'traces' }, []), /sizes/],
    ['fractional sizes', frame(traces(1.5, 1), [0, 0, 0]), /sizes/],
    ['one value short', frame(good, [1, 2, 3]), /value bytes/],
    ['one value over', frame(good, [1, 2, 3, 4, 5]), /value bytes/],
    ['values not after the padding', frame(traces(2, 1, { run: 'x' }), [1, 2, 3, 4], { padding: false }), /value bytes/],
    ['trailing bytes', frame(good, [1, 2, 3, 4], { extraBytes: 2 }), /value bytes/],
  ];
  for (const [what, buffer, why] of cases) assert.throws(() => decodeBinary(buffer), why, what);
});

test('a channel\'s range leaves out columns without a sample (NaN); each channel reads its own rows', () => {
  // channel 0: columns (min,max) = (1,2) (NaN,NaN); channel 1: (-1,3) (0,0); channel 2: none
  const values = new Float32Array([1, 2, NaN, NaN, -1, 3, 0, 0, NaN, NaN, NaN, NaN]);
  assert.deepEqual(columnRange(values, 2, 0), [1, 2]);
  assert.deepEqual(columnRange(values, 2, 1), [-1, 3]);
  const [lo, hi] = columnRange(values, 2, 2);
  assert.ok(!(lo <= hi), 'no sample: an empty range');
  // A first column without a sample must not hide the ones after it.
  assert.deepEqual(columnRange(new Float32Array([NaN, NaN, -4, 5]), 2, 0), [-4, 5]);
});

test('columns end at now: the newest at the right edge, the oldest one column in', () => {
  assert.deepEqual([0, 1, 2, 3].map((i) => columnX(i, 4, 100)), [25, 50, 75, 100]);
  assert.equal(columnX(999, 1000, 873), 873);
  assert.equal(columnX(-1, 1000, 873), 0);  // where the first column's pixels start
});

test('the events list builds the rows its view shows and a few either side, never past the list', () => {
  const cases = [
    // [scrollTop, viewHeight, rowHeight, total, spare, first, end]
    [0, 240, 20, 200, 4, 0, 16],
    [1000, 240, 20, 200, 4, 46, 66],
    [3760, 240, 20, 200, 4, 184, 200],   // scrolled to the bottom: the oldest row is built
    [5000, 240, 20, 10, 4, 10, 10],      // scrolled past a list that shrank: nothing
    [-30, 240, 20, 200, 0, 0, 12],       // an overscrolled top
    [0, 240, 20, 0, 4, 0, 0],
    [0, 240, 0, 200, 4, 0, 50],          // the rows' height unknown yet: enough to measure one
  ];
  for (const [scrollTop, viewHeight, rowHeight, total, spare, first, end] of cases)
    assert.deepEqual(visibleRows(scrollTop, viewHeight, rowHeight, total, spare), { first, end }, `${scrollTop} of ${total}`);
});

test('gaps narrower than the samples spacing are not missing data', () => {
  const cases = [
    // [span, scanRate, columns, widest gap that is only spacing]
    [1, 34375, 800, 2],        // more samples than columns: a gap of 2 columns is a real one
    [0.01, 34375, 800, 4],     // 343.75 samples over 800 columns: up to 3 empty columns between
    [0.01, 1000, 800, 81],     // 10 samples over 800 columns
    [1, 0, 800, 1],            // no rate yet: every gap is real
  ];
  for (const [span, scanRate, columns, expected] of cases)
    assert.equal(samplingGapColumns({ span, scanRate, columns }), expected, `${span} s at ${scanRate} Hz`);
});

test('view messages stay within what the program takes', () => {
  const cases = [[800.4, 800], [3, 16], [0, 16], [NaN, 16], [10000, 4096], [4096, 4096]];
  for (const [pixels, width] of cases) assert.deepEqual(viewMessage(pixels, 0.1), { type: 'view', width, span: 0.1 }, `${pixels} px`);
});

test('events are kept newest first, at most 200 crossings and 200 marks', () => {
  let kept = [];
  kept = mergeEvents(kept, [{ scan: 1 }, { scan: 2 }]);
  kept = mergeEvents(kept, [{ scan: 3 }, null, 'junk']);
  assert.deepEqual(kept.map((e) => e.scan), [3, 2, 1]);
  assert.equal(mergeEvents(kept, undefined), kept);
  const many = Array.from({ length: 250 }, (_, i) => ({ scan: 10 + i }));
  kept = mergeEvents(kept, many);
  assert.equal(kept.length, KEEP_EVENTS);
  assert.equal(kept[0].scan, 259);
  assert.equal(kept[KEEP_EVENTS - 1].scan, 60);
  // A mark stays however many crossings follow it.
  kept = mergeEvents(kept, [{ scan: 300, kind: 'mark', label: 'm' }]);
  kept = mergeEvents(kept, Array.from({ length: 500 }, (_, i) => ({ scan: 301 + i, kind: 'rising' })));
  assert.equal(kept.length, KEEP_EVENTS + 1);
  assert.equal(kept[0].scan, 800);
  assert.equal(kept.at(-1).label, 'm');
});

test('the log keeps its last 200 lines in order', () => {
  let log = appendLog([], ['a', 'b']);
  log = appendLog(log, Array.from({ length: 250 }, (_, i) => `l${i}`));
  assert.equal(log.length, KEEP_LOG);
  assert.equal(log[0], 'l50');
  assert.equal(log[KEEP_LOG - 1], 'l249');
  assert.equal(appendLog(log, 'not a list'), log);
});

test('each control sends its control-socket line', () => {
  const cases = [
    ['run', '', 'run'], ['stop', 'ignored', 'stop'],
    ['record', ' take 1.wav ', 'record take 1.wav'], ['record', '  ', null],
    ['record-off', '', 'record off'],
    ['mark', 'valve open', 'mark valve open'], ['mark', '', 'mark'],
    ['seek', '5', null],
  ];
  for (const [kind, field, line] of cases) assert.equal(commandText(kind, field), line, `${kind} ${field}`);
});

test('no message longer than the program takes is sent, counting bytes, not characters', () => {
  const overhead = JSON.stringify({ type: 'command', id: 1, text: '' }).length;
  const room = MAX_MESSAGE_BYTES - overhead;
  const cases = [
    ['a'.repeat(room), true],
    ['a'.repeat(room + 1), false],
    ['é'.repeat(Math.floor(room / 2)), true],   // two bytes each in UTF-8
    ['é'.repeat(Math.floor(room / 2) + 1), false],
  ];
  for (const [text, fits] of cases)
    assert.equal(encodeMessage({ type: 'command', id: 1, text }) !== null, fits, `${text.length} x ${text[0]}`);
});

test('reconnection waits longer each time, never more than 5 s', () => {
  assert.deepEqual([0, 1, 2, 3, 4, 5, 50].map(backoffMs), [500, 1000, 2000, 4000, 5000, 5000, 5000]);
});

test('the header reads the control socket status as it is sent', () => {
  // The shape of StatusReply's answer (remote/ControlProtocol.cpp).
  const status = {
    ok: true, command: 'status', running: true, source: 'board', run: 3, run_seconds: 12.5,
    effective_rate: 34374.9, effective_rate_ppm: -3, frames: 1200, chart_frames_skipped: 0,
    recording: { target: 'take.wav', path: '/data/take.wav', frames_written: 1100, frames_lost: 0,
      failure: null, queue_percent: 1, free_disk_bytes: 5e10, seconds_left: 90000 },
    events: { limit1: 1 }, streaming: null,
  };
  const s = summarizeStatus(status, { scanRate: 34375 });
  assert.equal(s.state, 'running');
  assert.equal(s.source, 'board');
  assert.equal(s.scanRate, 34375, 'the rate comes from the traces when the status lacks it');
  assert.equal(s.frames, 1200);
  assert.equal(s.recording.file, '/data/take.wav');
  assert.equal(s.recording.frames, 1100);
  assert.equal(s.recording.health, 'ok');
  assert.equal(s.lost, 0);

  const cases = [
    [{ running: false, recording: null }, { state: 'idle', recording: null }],
    [{ state: 'stopping', running: true }, { state: 'stopping' }],
    [{ running: true, replay: { playing: false } }, { state: 'replay paused' }],
    [{ scanRate: 1000, lost: 4 }, { scanRate: 1000, lost: 4 }],
    // Lost: what the recording and the stream missed, where either is on; unknown otherwise.
    [{ recording: { path: '/a.wav', frames_lost: 3 }, streaming: { frames_dropped: 2 } }, { lost: 5 }],
    [{ recording: null, streaming: { frames_dropped: 0 } }, { lost: 0 }],
    [{ running: true, recording: null, streaming: null }, { lost: undefined }],
    [{ recording: { target: 'a.wav', path: null, failure: 'disk full' } }, { recording: { file: 'a.wav', healthy: false, health: 'failed: disk full' } }],
    [{ recording: { path: '/a.wav', frames_lost: 3, queue_percent: 90 } }, { recording: { healthy: false, health: '3 frames lost, queue 90% full' } }],
    [{ recording: { path: '/a.wav', seconds_left: 120 } }, { recording: { healthy: false, health: 'disk full in 120 s' } }],
    [null, { state: '', source: '', recording: null }],
    ['junk', { state: '' }],
  ];
  for (const [input, expected] of cases) {
    const got = summarizeStatus(input, null);
    for (const [key, value] of Object.entries(expected)) {
      if (value && typeof value === 'object')
        for (const [k, v] of Object.entries(value)) assert.equal(got[key][k], v, `${JSON.stringify(input)}: ${key}.${k}`);
      else assert.equal(got[key], value, `${JSON.stringify(input)}: ${key}`);
    }
  }
});
