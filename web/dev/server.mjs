// SPDX-License-Identifier: GPL-3.0-or-later
// A stand-in for the program's --web side, to work on the page without building the program:
// it serves a page build (only the files its assets.list names, with the program's headers)
// and speaks the page's WebSocket protocol with made-up sine traces, events and log lines.
//   npm ci && npm run build && npm run dev [-- PORT [DIST]]   (token: KX_DEV_TOKEN, or one is printed;
//   KX_DEV_READONLY=1 for a program without a token file)
import { createServer } from 'node:http';
import { randomBytes } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { WebSocketServer } from 'ws';

const here = dirname(fileURLToPath(import.meta.url));
const port = Number(process.argv[2] ?? 8080);
const dist = process.argv[3] ?? join(here, '..', 'dist');
const token = process.env.KX_DEV_TOKEN ?? randomBytes(16).toString('hex');
const readOnly = process.env.KX_DEV_READONLY === '1';

const types = { html: 'text/html; charset=utf-8', js: 'text/javascript; charset=utf-8', css: 'text/css; charset=utf-8' };
// Read at each request, so that a rebuild shows on a reload.
function listed(path) {
  const names = readFileSync(join(dist, 'assets.list'), 'utf8').split('\n').filter(Boolean);
  const name = names.find((n) => '/' + n === path);
  return name && { body: readFileSync(join(dist, name)), type: types[name.split('.').pop()] ?? 'application/octet-stream' };
}

const http = createServer((req, res) => {
  const file = listed(req.url === '/' ? '/index.html' : req.url.split('?')[0]);
  if (!file) { res.writeHead(404).end(); return; }
  res.writeHead(200, {
    'Content-Type': file.type, 'Cache-Control': 'no-cache', 'X-Content-Type-Options': 'nosniff',
    'Content-Security-Policy': "default-src 'self'; connect-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; frame-ancestors 'none'",
  });
  res.end(file.body);
});

const rate = 34375;
const names = Array.from({ length: 8 }, (_, c) => `AI${c}`);
let run = 1;
let running = true;
let runStart = Date.now() - 5000;
let recording = null;
let lastEnd = 0;
let frames = 0;
const log = ['Program started (stand-in)', 'Run 1 started: 8 channels at 34375 Hz'];

function sample(c, scan) {
  const t = scan / rate;
  if (c === 3 && scan % 17187 === 0) return 4.5;  // one-sample spike twice a second
  return (1 + 0.3 * c) * Math.sin(2 * Math.PI * (1 + c * 3.7) * t + c) + 0.02 * Math.sin(scan * 1.7 + c);
}

function binary(header, values) {
  const json = Buffer.from(JSON.stringify(header));
  const head = 4 + json.length;
  const start = (head + 3) & ~3;
  const out = Buffer.alloc(start + 4 * values.length);
  out.writeUInt32LE(json.length, 0);
  json.copy(out, 4);
  Buffer.from(new Float32Array(values).buffer).copy(out, start);
  return out;
}

function traces(view) {
  const endScan = running ? Math.floor(((Date.now() - runStart) / 1000) * rate) : lastEnd;
  lastEnd = endScan;
  const W = view.width;
  const span = view.span;
  const perColumn = (span * rate) / W;
  const first = endScan - span * rate;
  const values = new Float32Array(2 * 8 * W);
  for (let c = 0; c < 8; c++) {
    for (let i = 0; i < W; i++) {
      const s0 = Math.max(0, Math.ceil(first + i * perColumn));
      const s1 = Math.ceil(first + (i + 1) * perColumn);
      let lo = NaN, hi = NaN;
      if (s1 > s0) {
        const step = Math.max(1, Math.floor((s1 - s0) / 16));
        lo = Infinity; hi = -Infinity;
        for (let s = s0; s < s1; s += step) { const v = sample(c, s); lo = Math.min(lo, v); hi = Math.max(hi, v); }
        const spike = Math.ceil(s0 / 17187) * 17187;
        if (spike < s1) { const v = sample(c, spike); lo = Math.min(lo, v); hi = Math.max(hi, v); }
      }
      values[2 * (c * W + i)] = lo;
      values[2 * (c * W + i) + 1] = hi;
    }
  }
  return binary({ type: 'traces', run, names, scanRate: rate, endScan, span, columns: W, channels: 8, running, skipped: 0 }, values);
}
function spectrum() {
  const bins = 2049, binWidth = rate / 2 / (bins - 1);
  const values = new Float32Array(8 * bins);
  for (let c = 0; c < 8; c++)
    for (let k = 0; k < bins; k++) {
      const f = k * binWidth;
      values[c * bins + k] = 1e-4 * (1 + c) / Math.sqrt(1 + f / 100) * (0.7 + 0.6 * Math.random()) + (Math.abs(f - (1 + c * 3.7)) < binWidth ? 0.5 : 0);
    }
  return binary({ type: 'spectrum', channels: 8, bins, binWidth, names }, values);
}

function status() {
  const seconds = (Date.now() - runStart) / 1000;
  return {
    ok: true, command: 'status', running, source: 'board', run, run_seconds: Math.round(seconds * 10) / 10,
    effective_rate: running ? 34374.96 : null, effective_rate_ppm: running ? -1.2 : null, frames,
    chart_frames_skipped: 0, last_update_interval_ms: 31,
    recording: recording && { target: recording, path: `/home/lab/data/${recording}`, frames_written: frames - 10,
      frames_lost: 0, failure: null, queue_percent: 2, free_disk_bytes: 91e9, seconds_left: 86400 },
    events: { limit1: 12, limit2: 3, limit3: 0, mark: 1 }, streaming: null,
  };
}

const clients = new Set();
const wss = new WebSocketServer({ noServer: true, maxPayload: 4096 });
http.on('upgrade', (req, sock, head) => {
  if (req.url !== '/ws' || req.headers.origin !== `http://${req.headers.host}`) { sock.destroy(); return; }
  wss.handleUpgrade(req, sock, head, (ws) => wss.emit('connection', ws));
});

wss.on('connection', (ws) => {
  const client = { ws, view: null, spectrum: false, authorized: false };
  clients.add(client);
  const text = (o) => ws.send(JSON.stringify(o));
  text({ type: 'hello', program: 'kestrix-ain', version: '0.0.0-dev', authorized: false, tokenRequired: !readOnly });
  text({ type: 'log', lines: log.slice(-50) });
  text({ type: 'status', status: status() });
  ws.on('message', (data, isBinary) => {
    let m;
    try { m = JSON.parse(String(data)); } catch { ws.close(1003); return; }
    if (isBinary || !m) return;
    if (m.type === 'view') client.view = { width: m.width, span: m.span };
    else if (m.type === 'spectrum') client.spectrum = m.on === true;
    else if (m.type === 'auth') {
      client.authorized = !readOnly && m.token === token;
      text(client.authorized ? { type: 'auth', ok: true } : { type: 'auth', ok: false, error: 'wrong token' });
    } else if (m.type === 'command') {
      if (!client.authorized) { text({ type: 'reply', id: m.id, reply: { ok: false, error: 'read-only: send the token first' } }); return; }
      const [word, ...rest] = String(m.text).split(' ');
      const arg = rest.join(' ');
      let reply = { ok: true, command: word };
      if (word === 'run') {
        if (running) reply = { ok: false, error: 'Run is disabled: a run is in progress' };
        else { running = true; run++; runStart = Date.now(); say(`Run ${run} started`); }
      } else if (word === 'stop') {
        if (!running) reply = { ok: false, error: 'Stop is disabled: no run is in progress' };
        else { running = false; say(`Run ${run} stopped`); }
      } else if (word === 'record') {
        if (arg === 'off') { recording = null; reply.record = null; }
        else if (!/\.(wav|csv)$/.test(arg)) reply = { ok: false, error: 'file name must end in .wav or .csv' };
        else { recording = arg; reply.record = arg; say(`Recording to ${arg}`); }
      } else if (word === 'mark') {
        events.push({ time: (Date.now() - runStart) / 1000, scan: lastEnd, channel: 0, kind: 'mark', value: 0, label: arg });
      } else reply = { ok: false, error: `unknown command: ${word}` };
      text({ type: 'reply', id: m.id, reply });
    }
  });
  ws.on('close', () => clients.delete(client));
});

function say(line) {
  log.push(line);
  for (const c of clients) c.ws.send(JSON.stringify({ type: 'log', lines: [line] }));
}

let events = [];
setInterval(() => {
  if (running) {
    frames += 2;
    const t = (Date.now() - runStart) / 1000;
    if (Math.random() < 0.3)
      events.push({ time: t, scan: Math.floor(t * rate), channel: Math.floor(Math.random() * 8),
        kind: Math.random() < 0.5 ? 'rising' : 'falling', level: 1 + Math.floor(Math.random() * 3), value: 2 * Math.random() - 1 });
  }
  const batch = events;
  events = [];
  for (const c of clients) {
    if (c.view) c.ws.send(traces(c.view));
    if (batch.length) c.ws.send(JSON.stringify({ type: 'events', events: batch }));
  }
}, 66);
setInterval(() => {
  for (const c of clients) {
    c.ws.send(JSON.stringify({ type: 'status', status: status() }));
    if (c.spectrum) c.ws.send(spectrum());
  }
}, 1000);
setInterval(() => say(`Update Interval ${30 + Math.floor(Math.random() * 4)} ms`), 3000);

http.listen(port, '127.0.0.1', () => {
  console.error(`stand-in: the page is at http://127.0.0.1:${http.address().port}/  token ${token}${readOnly ? ' (read-only)' : ''}`);
});
