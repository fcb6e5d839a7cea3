// SPDX-License-Identifier: GPL-3.0-or-later
// The monitor page: one WebSocket to the program (/ws on the page's own host), the traces it
// sends drawn as they come, the run's status, events and log, and the controls once the
// browser has sent the program's token.
import 'uplot/dist/uPlot.min.css';
import './app.css';
import {
  DEFAULT_SPAN, MAX_MESSAGE_BYTES, appendLog, backoffMs, commandText, decodeBinary, encodeMessage, isToken, mergeEvents,
  summarizeStatus, viewMessage, visibleRows,
} from './protocol.js';
import { SpectrumPlot, TracePlots } from './plots.js';

const $ = (id) => document.getElementById(id);
const TOKEN_KEY = 'kestrix-ain.token';

// State a test may read; nothing here is needed by the page itself to be public.
const kx = {
  frames: 0,             // traces messages received
  lastTraces: null,      // Float32Array of the last traces message's values (its own buffer)
  lastHeader: null,      // that message's header
  events: [],            // newest first, at most 200
  log: [],               // oldest first, at most 200
  authorized: false,
  socketState: 'connecting',  // connecting, open, closed
  hello: null,
  status: null,          // the last status object as sent
  lastReply: null,       // the last reply or auth message
  spectra: 0,            // spectrum messages received
  span: DEFAULT_SPAN,
  view: null,            // the last view message sent
  badMessages: 0,        // messages the page could not read
  delays: [],            // ms from each traces message's newest frame (time_ns) to the page, newest 2000
};
window.kx = kx;

const traces = new TracePlots($('traces'));
const spectrum = new SpectrumPlot($('spectrum'));
const numbers = new Intl.NumberFormat('en-US');

let socket = null;
let failures = 0;
let retryTimer = 0;
let nextId = 1;
let token = '';           // the token this page sent, to send again after a reconnection
const pending = new Map(); // command id -> its text

// ---- the socket ----
// Reconnects after a close, waiting longer each time up to 5 s; a hello resets the wait.

function connect() {
  clearTimeout(retryTimer);
  const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
  setSocketState('connecting');
  const ws = new WebSocket(`${scheme}//${location.host}/ws`);
  ws.binaryType = 'arraybuffer';
  socket = ws;
  ws.onopen = () => {
    if (ws !== socket) return;
    setSocketState('open');
    sendView();
    if ($('spectrum-panel').open) send({ type: 'spectrum', on: true });
  };
  ws.onmessage = (m) => {
    if (ws !== socket) return;
    try {
      if (typeof m.data === 'string') onText(JSON.parse(m.data));
      else onBinary(decodeBinary(m.data));
    } catch (e) {
      kx.badMessages++;
      console.warn('kestrix-ain: a message the page cannot read:', e);
    }
  };
  ws.onclose = () => {
    if (ws !== socket) return;
    socket = null;
    kx.hello = null;
    setAuthorized(false);
    // What was sent and not answered may or may not have been done: say so.
    if (pending.size) showReply(false, `${[...pending.values()].join(', ')}: no answer, the connection was lost`);
    pending.clear();
    const delay = backoffMs(failures++);
    setSocketState('closed', delay);
    retryTimer = setTimeout(connect, delay);
  };
}

function send(message) {
  const text = encodeMessage(message);
  if (!socket || socket.readyState !== WebSocket.OPEN || text === null) return false;
  socket.send(text);
  return true;
}

function setSocketState(state, retryMs) {
  kx.socketState = state;
  const el = $('connection');
  el.className = `pill ${state === 'open' ? 'pill-ok' : state === 'closed' ? 'pill-bad' : 'pill-wait'}`;
  if (state === 'open') el.textContent = 'connected';
  else if (state === 'closed') el.textContent = `connection lost: reconnecting in ${Math.round(retryMs / 100) / 10} s`;
  else el.textContent = 'connecting…';
  if (state !== 'open') $('access').textContent = state === 'closed' ? 'Not connected.' : 'Connecting…';
  updateControls();
}

// ---- program -> page ----

function onText(msg) {
  if (!msg || typeof msg !== 'object') throw new Error('not an object');
  switch (msg.type) {
    case 'hello':
      failures = 0;
      kx.hello = msg;
      // The program sends its last log lines again on each connection.
      kx.log = [];
      scheduleLog();
      $('version').textContent = msg.version ? `${msg.version}` : '';
      setAuthorized(msg.authorized === true);
      if (!kx.authorized && msg.tokenRequired !== false) {
        const remembered = sessionStorage.getItem(TOKEN_KEY);
        if (!token && remembered) {
          token = remembered;
          $('remember').checked = true;
        }
        if (token) send({ type: 'auth', token });
      }
      return;
    case 'status':
      kx.status = msg.status ?? null;
      renderStatus();
      return;
    case 'log':
      kx.log = appendLog(kx.log, msg.lines);
      scheduleLog();
      return;
    case 'events':
      kx.events = mergeEvents(kx.events, msg.events);
      scheduleEvents();
      return;
    case 'auth':
      kx.lastReply = msg;
      if (msg.ok === true) {
        setAuthorized(true);
        if ($('remember').checked && token) sessionStorage.setItem(TOKEN_KEY, token);
        showReply(true, 'Unlocked: the controls drive the run.');
      } else {
        token = '';
        sessionStorage.removeItem(TOKEN_KEY);
        setAuthorized(false);
        showReply(false, msg.error || 'the token was refused');
      }
      return;
    case 'reply': {
      kx.lastReply = msg;
      const text = pending.get(msg.id) ?? 'command';
      pending.delete(msg.id);
      const r = msg.reply && typeof msg.reply === 'object' ? msg.reply : {};
      if (r.ok === true) showReply(true, `${text}: ok`);
      else showReply(false, `${text}: ${r.error || 'refused'}`);
      return;
    }
    default:
      // A newer program's message: nothing to do with it.
  }
}

let latestTraces = null;
let latestSpectrum = null;
let drawQueued = false;

function onBinary({ header, values }) {
  if (header.type === 'traces') {
    kx.frames++;
    if (header.timeNs > 0) {
      kx.delays.push(Date.now() - header.timeNs / 1e6);
      if (kx.delays.length > 2000) kx.delays.splice(0, kx.delays.length - 2000);
    }
    kx.lastHeader = header;
    kx.lastTraces = values;  // a view of this message's own buffer, which nothing reuses
    latestTraces = { header, values };
  } else {
    kx.spectra++;
    latestSpectrum = { header, values: values.slice() };
  }
  queueDraw();
}

function queueDraw() {
  if (drawQueued || document.hidden) return;
  drawQueued = true;
  requestAnimationFrame(draw);
}

// Draws the newest of what came since the last screen refresh; a hidden tab reads its messages
// and draws nothing until it is shown again.
function draw() {
  drawQueued = false;
  if (document.hidden) return;
  if (latestTraces) {
    const { header, values } = latestTraces;
    latestTraces = null;
    const names = Array.isArray(header.names) && header.names.length === header.channels
      ? header.names.map(String) : Array.from({ length: header.channels }, (_, c) => `AI${c}`);
    const fresh = traces.names.length !== names.length;
    traces.ensure(names);
    if (fresh) {
      fitTraces();
      fillChannelChoice(names);
      // The plots' own width, now that their axes take their room.
      if (kx.view && viewMessage(traces.plotPixels(), kx.span).width !== kx.view.width) sendView();
      if (kx.status) renderStatus();  // the scan rate, from the header until the status has it
    }
    traces.draw(header, values);
    const notes = [];
    if (header.running === false) notes.push('not running');
    if (header.skipped > 0) notes.push(`${numbers.format(header.skipped)} updates skipped`);
    setText($('traces-note'), notes.join(' · '));
  }
  if (latestSpectrum && $('spectrum-panel').open) {
    spectrum.draw(latestSpectrum.header, latestSpectrum.values);
    latestSpectrum = null;
  }
  eventsRender.drawIfDue();
  logRender.drawIfDue();
}

// ---- rendering ----

// Only what changed is written: writing the same text again still costs a layout.
function setText(el, text) {
  if (el.textContent !== text) el.textContent = text;
}

function setClass(el, name) {
  if (el.className !== name) el.className = name;
}

const dash = '—';
const fmt = (v) => (typeof v === 'number' ? numbers.format(v) : v == null || v === '' ? dash : String(v));

function bytesText(n) {
  if (typeof n !== 'number') return '';
  const units = ['B', 'kB', 'MB', 'GB', 'TB'];
  let i = 0;
  while (n >= 1000 && i < units.length - 1) { n /= 1000; i++; }
  return `${i ? n.toFixed(1) : n} ${units[i]}`;
}

function renderStatus() {
  const s = summarizeStatus(kx.status, kx.lastHeader);
  setText($('state'), s.state || dash);
  setClass($('state'), s.state === 'running' || s.state === 'replaying' ? 'good' : '');
  setText($('source'), fmt(s.source));
  let rate = typeof s.scanRate === 'number' ? `${numbers.format(s.scanRate)} Hz` : dash;
  if (typeof s.effectiveRate === 'number') rate += ` (measured ${numbers.format(Math.round(s.effectiveRate * 10) / 10)})`;
  setText($('scan-rate'), rate);
  setText($('frames'), fmt(s.frames));
  setText($('lost'), fmt(s.lost));
  setClass($('lost'), s.lost > 0 ? 'bad' : '');
  const rec = $('recording');
  if (!s.recording) {
    setText(rec, 'not recording');
    setClass(rec, 'muted');
  } else {
    const r = s.recording;
    const parts = [r.file || '(no file yet)'];
    if (r.bytes !== undefined) parts.push(bytesText(r.bytes));
    if (r.frames !== undefined) parts.push(`${fmt(r.frames)} frames`);
    if (r.freeBytes !== undefined) parts.push(`${bytesText(r.freeBytes)} free`);
    parts.push(r.health);
    setText(rec, parts.join(' · '));
    if (rec.title !== r.file) rec.title = r.file;
    setClass(rec, r.healthy ? 'good' : 'bad');
  }
  if ($('status-details').open) renderStatusTable();
}

function renderStatusTable() {
  const rows = [];
  const walk = (obj, prefix) => {
    for (const [k, v] of Object.entries(obj ?? {})) {
      if (v && typeof v === 'object' && !Array.isArray(v)) walk(v, `${prefix}${k}.`);
      else rows.push([prefix + k, Array.isArray(v) ? v.join(', ') : v === null ? dash : String(v)]);
    }
  };
  walk(kx.status, '');
  const table = $('status-table');
  table.replaceChildren(...rows.map(([k, v]) => {
    const tr = document.createElement('tr');
    const th = document.createElement('th');
    const td = document.createElement('td');
    th.textContent = k;
    td.textContent = v;
    tr.append(th, td);
    return tr;
  }));
}

// The log and the events are drawn at most a few times a second: a demo board's thousand
// crossings a second come in 15 messages a second, and no one reads a list faster than this.
const LIST_MS = 250;

// They are drawn in the traces' screen refresh, when one comes: the browser then composes one
// picture for both instead of one more each time a list changes.
function throttled(render) {
  let timer = 0;
  let last = -Infinity;
  const list = { due: false };
  list.drawIfDue = () => {
    if (!list.due) return;
    list.due = false;
    last = performance.now();
    render();
  };
  list.schedule = () => {
    if (timer || list.due) return;
    timer = setTimeout(() => {
      timer = 0;
      list.due = true;
      queueDraw();
    }, Math.max(0, last + LIST_MS - performance.now()));
  };
  return list;
}

const logRender = throttled(renderLog);
const scheduleLog = logRender.schedule;

function renderLog() {
  const el = $('log');
  const atBottom = el.scrollHeight - el.scrollTop - el.clientHeight < 8;
  el.textContent = kx.log.join('\n');
  if (atBottom) el.scrollTop = el.scrollHeight;
}

function channelName(ch) {
  if (typeof ch !== 'number') return ch == null ? '' : String(ch);
  const names = traces.names.length ? traces.names : null;
  return names && names[ch] ? names[ch] : `AI${ch}`;
}

function cellNumber(v, digits) {
  return typeof v === 'number' && Number.isFinite(v) ? v.toFixed(digits) : v == null ? '' : String(v);
}

function eventCells(e) {
  return [
    cellNumber(e.time ?? (typeof e.time_ns === 'number' ? e.time_ns / 1e9 : undefined), 3), channelName(e.channel), e.kind ?? '',
    typeof e.level === 'number' && Number.isInteger(e.level) ? String(e.level) : cellNumber(e.level, 3),
    cellNumber(e.value, 3), e.label ?? '',
  ];
}

// The events table builds only the rows its scrolled view shows (and a few either side); two
// spacer rows stand for the rest, so the table scrolls as if all were there. Its rows are made
// once and rewritten, each cell only when its text changed.
const eventRows = {
  body: $('events'),
  scroller: $('events').closest('.scroll'),
  before: null,   // spacer rows
  after: null,
  rows: [],       // { tr, cells: [td...], event }
  rowHeight: 0,
};

function spacer() {
  const tr = document.createElement('tr');
  tr.className = 'spacer';
  const td = document.createElement('td');
  td.colSpan = 6;
  tr.appendChild(td);
  return tr;
}

const eventsRender = throttled(renderEvents);
const scheduleEvents = eventsRender.schedule;
eventRows.scroller.addEventListener('scroll', () => requestAnimationFrame(renderEvents), { passive: true });

function renderEvents() {
  const t = eventRows;
  if (!t.before) {
    t.before = spacer();
    t.after = spacer();
    t.body.replaceChildren(t.before, t.after);
  }
  const total = kx.events.length;
  // Read the layout once, before anything is written.
  const { first, end } = visibleRows(t.scroller.scrollTop, t.scroller.clientHeight, t.rowHeight, total);
  while (t.rows.length < end - first) {
    const tr = document.createElement('tr');
    const cells = Array.from({ length: 6 }, () => tr.appendChild(document.createElement('td')));
    t.after.before(tr);
    t.rows.push({ tr, cells, event: null });
  }
  while (t.rows.length > end - first) t.rows.pop().tr.remove();
  for (let r = 0; r < t.rows.length; r++) {
    const row = t.rows[r];
    const e = kx.events[first + r];
    if (row.event === e) continue;
    row.event = e;
    setClass(row.tr, `kind-${String(e.kind ?? '').replace(/[^a-z]/g, '')}`);
    const texts = eventCells(e);
    for (let i = 0; i < 6; i++) setText(row.cells[i], texts[i]);
    if (row.cells[5].title !== texts[5]) row.cells[5].title = texts[5];  // a label too long to show whole
  }
  if (!t.rowHeight && t.rows.length) {
    t.rowHeight = t.rows[0].tr.getBoundingClientRect().height;
    if (t.rowHeight > 0) requestAnimationFrame(renderEvents);  // now that the rows' height is known
  }
  const h = t.rowHeight || 0;
  for (const [el, px] of [[t.before.firstChild, first * h], [t.after.firstChild, (total - end) * h]])
    if (el.style.height !== `${px}px`) el.style.height = `${px}px`;
  setText($('events-count'), total ? `(${total})` : '');
}

document.addEventListener('visibilitychange', queueDraw);

function showReply(ok, text) {
  const el = $('reply');
  el.textContent = text;
  el.className = ok ? 'ok' : 'error';
}

// ---- controls ----

const COMMAND_BUTTONS = ['run', 'stop', 'record', 'record-off', 'mark'];
const COMMAND_FIELDS = ['record-name', 'mark-label'];

function setAuthorized(on) {
  kx.authorized = on;
  updateControls();
}

function updateControls() {
  const open = kx.socketState === 'open' && kx.hello !== null;
  const readOnly = kx.hello && kx.hello.tokenRequired === false;
  for (const id of [...COMMAND_BUTTONS, ...COMMAND_FIELDS]) $(id).disabled = !(open && kx.authorized);
  const canUnlock = open && !kx.authorized && !readOnly;
  $('token').disabled = !canUnlock;
  $('unlock').disabled = !canUnlock;
  $('remember').disabled = !canUnlock;
  $('unlock').textContent = kx.authorized ? 'Unlocked' : 'Unlock';
  if (!open) return;
  $('access').textContent = readOnly
    ? 'read-only: start the program with --web-token-file to drive it'
    : kx.authorized ? 'The controls drive the run.' : 'Read-only until you unlock with the program\'s token.';
}

function command(kind, fieldId) {
  const text = commandText(kind, fieldId ? $(fieldId).value : '');
  if (text === null) {
    showReply(false, kind === 'record' ? 'record needs a file name' : `${kind}: nothing to send`);
    return;
  }
  const id = nextId++;
  if (encodeMessage({ type: 'command', id, text }) === null) {
    showReply(false, `${kind}: too long, a message is at most ${MAX_MESSAGE_BYTES} bytes`);
    return;
  }
  pending.set(id, text);
  if (send({ type: 'command', id, text })) showReply(true, `${text}: sent…`);
  else { pending.delete(id); showReply(false, 'not connected'); }
}

function unlock() {
  const value = $('token').value.trim();
  if (!isToken(value)) {
    showReply(false, 'a token is 32 hexadecimal digits');
    return;
  }
  token = value;
  $('token').value = '';
  if (!$('remember').checked) sessionStorage.removeItem(TOKEN_KEY);
  if (!send({ type: 'auth', token })) showReply(false, 'not connected');
}

$('run').onclick = () => command('run');
$('stop').onclick = () => command('stop');
$('record').onclick = () => command('record', 'record-name');
$('record-off').onclick = () => command('record-off');
$('mark').onclick = () => command('mark', 'mark-label');
$('unlock').onclick = unlock;
$('remember').onchange = () => {
  if (!$('remember').checked) sessionStorage.removeItem(TOKEN_KEY);
};
const onEnter = (id, action) => $(id).addEventListener('keydown', (e) => { if (e.key === 'Enter') action(); });
onEnter('record-name', () => command('record', 'record-name'));
onEnter('mark-label', () => command('mark', 'mark-label'));
onEnter('token', unlock);

// ---- view: span and width ----

function sendView() {
  const message = viewMessage(traces.plotPixels(), kx.span);
  if (send(message)) kx.view = message;
}

function selectSpan(span) {
  kx.span = span;
  for (const b of $('span').querySelectorAll('button')) {
    const on = Number(b.dataset.span) === span;
    b.classList.toggle('on', on);
    b.setAttribute('aria-checked', String(on));
    b.setAttribute('role', 'radio');
  }
}

$('span').addEventListener('click', (e) => {
  const b = e.target.closest('button[data-span]');
  if (!b) return;
  selectSpan(Number(b.dataset.span));
  sendView();
});

// The traces share the screen's height between them, within reason.
function fitTraces() {
  const top = $('traces').getBoundingClientRect().top + window.scrollY;
  const reserve = 90;  // the time axis, the spectrum's heading, margins
  const n = Math.max(1, traces.names.length);
  const h = Math.floor((window.innerHeight - top - reserve) / n);
  traces.resize(Math.max(56, Math.min(160, h)));
}

let resizeTimer = 0;
let lastWidth = 0;
new ResizeObserver(() => {
  const w = $('traces').clientWidth;
  if (w === lastWidth) return;
  lastWidth = w;
  fitTraces();
  spectrum.resize();
  clearTimeout(resizeTimer);
  resizeTimer = setTimeout(sendView, 200);
}).observe($('traces'));
window.addEventListener('resize', () => fitTraces());

// ---- spectrum ----

function fillChannelChoice(names) {
  const select = $('spectrum-channel');
  const keep = select.value;
  select.replaceChildren(new Option('all', 'all'), ...names.map((n, c) => new Option(n, String(c))));
  select.value = [...select.options].some((o) => o.value === keep) ? keep : 'all';
}

$('spectrum-panel').addEventListener('toggle', () => {
  const open = $('spectrum-panel').open;
  send({ type: 'spectrum', on: open });
  if (open) requestAnimationFrame(() => spectrum.resize());
});
$('spectrum-channel').addEventListener('change', () => spectrum.select($('spectrum-channel').value));

$('status-details').addEventListener('toggle', () => { if ($('status-details').open) renderStatusTable(); });

selectSpan(DEFAULT_SPAN);
updateControls();
connect();
