// SPDX-License-Identifier: GPL-3.0-or-later
// The monitor page in a real browser (the system's chromium, headless, driven by playwright-core),
// served by the real program: every channel drawn and moving, the controls
// refused without the token and changing nothing, a recorded run started, marked and stopped
// from the page with it (the file verifies, the mark is in its events file), and nothing but the
// page's own files and origin served; a hidden page draws nothing, and the events table and
// the log show what the page keeps.
//
//   KX_EXE=build/app/kestrix-ain KX_WEB_STAGE=build/web/stage node --test tests/web/page_browser.test.mjs
//
// KX_CHROMIUM names the browser (/usr/bin/chromium); KX_WEB_SHOT, a file, saves a screenshot of
// the page during the run. Every wait is on a condition with a generous time-out.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const exe = path.resolve(process.env.KX_EXE);
const stage = process.env.KX_WEB_STAGE;
const chromiumPath = process.env.KX_CHROMIUM || '/usr/bin/chromium';
const TIMEOUT = 120_000;
const { chromium } = await import(pathToFileURL(path.join(stage, 'node_modules/playwright-core/index.mjs')).href);

const browser = await chromium.launch({ executablePath: chromiumPath, args: ['--no-sandbox'] });
const programs = [];
after(async () => {
  await browser.close();
  for (const p of programs) p.kill('SIGKILL');
});

// The program with --web 0: resolves once it says where its page is.
function start(args, cwd) {
  const child = spawn(exe, args, { cwd, stdio: ['ignore', 'pipe', 'pipe'] });
  programs.push(child);
  const program = { child, out: '', err: '', exited: null };
  child.stdout.on('data', (d) => { program.out += d; });
  child.on('exit', (code) => { program.exited = code; });
  return new Promise((resolve, reject) => {
    child.stderr.on('data', (d) => {
      program.err += d;
      const m = /the monitor page is at (http:\/\/127\.0\.0\.1:(\d+)\/)/.exec(program.err);
      if (m && !program.url) {
        program.url = m[1];
        program.port = Number(m[2]);
        resolve(program);
      }
    });
    child.on('exit', () => reject(new Error(`the program ended: ${program.err}`)));
  });
}

async function until(condition, what) {
  const deadline = Date.now() + TIMEOUT;
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

const kx = (page, expression) => page.evaluate(expression);

// Each trace's canvas as pixels, to tell whether what is drawn changed.
const canvases = (page) =>
  page.evaluate(() => [...document.querySelectorAll('#traces canvas.kx-trace')].map((c) => c.toDataURL()));

// A float WAV of 8 channels at the board's rate: sines whose periods share nothing with a frame
// (the demo board's inputs repeat every frame, so their picture would stand still from one
// update to the next), each with an amplitude of its own.
function writeWav(file, seconds, volts = (c, t) => (1 + c) * Math.sin(2 * Math.PI * (3.7 + 5.3 * c) * t)) {
  const rate = 34375;
  const channels = 8;
  const frames = Math.round(seconds * rate);
  const data = Buffer.alloc(frames * channels * 4);
  for (let n = 0; n < frames; ++n)
    for (let c = 0; c < channels; ++c)
      data.writeFloatLE(volts(c, n / rate), (n * channels + c) * 4);
  const head = Buffer.alloc(44);
  head.write('RIFF', 0);
  head.writeUInt32LE(36 + data.length, 4);
  head.write('WAVEfmt ', 8);
  head.writeUInt32LE(16, 16);
  head.writeUInt16LE(3, 20);  // IEEE float
  head.writeUInt16LE(channels, 22);
  head.writeUInt32LE(rate, 24);
  head.writeUInt32LE(rate * channels * 4, 28);
  head.writeUInt16LE(channels * 4, 32);
  head.writeUInt16LE(32, 34);
  head.write('data', 36);
  head.writeUInt32LE(data.length, 40);
  fs.writeFileSync(file, Buffer.concat([head, data]));
}

// A raw request: no client tidies the path before it is sent.
function exchange(port, request) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1', () => socket.write(request));
    let answer = '';
    socket.on('data', (d) => {
      answer += d;
      if (answer.includes('\r\n')) {
        socket.destroy();
        resolve(answer.split('\r\n')[0]);
      }
    });
    socket.on('error', reject);
  });
}

test('the page shows every channel live and drives a recorded run only with the token', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kx-page-'));
  const tokenFile = path.join(dir, 'token');
  const take = path.join(dir, 'take.wav');
  const source = path.join(dir, 'source.wav');
  writeWav(source, 4);
  const program = await start(['--headless', '--replay', source, '--loop', '--web', '0', '--web-token-file', tokenFile,
                               '--record', take], dir);
  try {
  const page = await browser.newPage({ viewport: { width: 1400, height: 1000 } });
  await page.goto(program.url);
  await until(() => kx(page, () => window.kx.hello !== null && window.kx.status !== null), 'the hello');

  // Without the token the controls are disabled; forced on, each is refused by the program and
  // changes nothing.
  for (const [button, field, value] of [['run'], ['stop'], ['record', 'record-name', 'other.wav'],
                                         ['record-off'], ['mark', 'mark-label', 'sneaky']]) {
    assert.equal(await page.isDisabled(`#${button}`), true, button);
    await page.evaluate(([b, f, v]) => {
      document.getElementById(b).disabled = false;
      if (f) {
        document.getElementById(f).disabled = false;
        document.getElementById(f).value = v;
      }
    }, [button, field, value]);
    await page.click(`#${button}`);
    await until(async () => (await page.textContent('#reply')).includes('read-only: send the token first'),
                `the refusal of ${button}`);
    await page.evaluate(() => { document.getElementById('reply').textContent = ''; });
  }
  assert.equal(await kx(page, () => window.kx.status.running), false);
  assert.doesNotMatch(program.out, /^Web:/m);
  assert.deepEqual(fs.readdirSync(dir).sort(), ['source.wav', 'token']);

  // With it: a recorded run, live in eight traces, marked and stopped from the page.
  await page.fill('#token', fs.readFileSync(tokenFile, 'ascii').trim());
  await page.click('#unlock');
  await until(() => kx(page, () => window.kx.authorized), 'the unlock');
  await page.click('#run');
  await until(() => /^Web: run$/m.test(program.out), 'the run');
  const before = await until(async () => {
    if ((await kx(page, () => window.kx.frames)) < 3) return null;
    const shots = await canvases(page);
    return shots.length === 8 ? { shots, frames: await kx(page, () => window.kx.frames) } : null;
  }, 'eight traces');
  await until(async () => {
    if ((await kx(page, () => window.kx.frames)) < before.frames + 2) return null;
    const now = await canvases(page);
    return now.every((shot, i) => shot !== before.shots[i]);
  }, 'every trace to change');
  // Each channel spans its own sine's amplitude: channel c reaches c + 1 volts.
  const peaks = await kx(page, () => {
    const { columns, channels } = window.kx.lastHeader;
    const v = window.kx.lastTraces;
    return Array.from({ length: channels }, (_, c) =>
      Math.max(...v.slice(c * columns * 2, (c + 1) * columns * 2).filter((x) => !Number.isNaN(x))));
  });
  peaks.forEach((peak, c) => assert.ok(Math.abs(peak - (c + 1)) < 0.05, `channel ${c}: ${peak}`));

  await page.fill('#mark-label', 'from the browser');
  await page.click('#mark');
  await until(() => /^Web: mark from the browser$/m.test(program.out), 'the mark');
  await until(() => kx(page, () => window.kx.events.some((e) => e.label === 'from the browser')),
              'the mark among the page\'s events');
  if (process.env.KX_WEB_SHOT) {
    await page.waitForTimeout(1500);  // a full second of traces on the screen
    await page.screenshot({ path: process.env.KX_WEB_SHOT });
  }
  assert.equal(await kx(page, () => window.kx.badMessages), 0);
  await page.click('#stop');
  await until(() => /^Web: stop$/m.test(program.out) && /^Acquisition stopped$/m.test(program.out), 'the stop');
  await until(() => kx(page, () => window.kx.lastReply?.reply?.command === 'stop'), 'the stop\'s reply');

  // Each pass of the looping file is a run of its own, recorded to the next free name
  // (take.wav, take-2.wav...): every one verifies, and one of them holds the mark.
  const takes = fs.readdirSync(dir).filter((f) => /^take(-\d+)?\.wav$/.test(f));
  assert.ok(takes.length >= 1);
  const verdict = execFileSync(exe, ['--verify', ...takes], { cwd: dir, encoding: 'utf8' });
  for (const file of takes)
    assert.match(verdict, new RegExp(`^${file.replace('.', '\\.')}: complete, \\d+ frames, none lost, checksum matches$`, 'm'));
  const marked = takes.filter((f) => /,mark,.*from the browser/.test(fs.readFileSync(path.join(dir, `${f}.events.csv`), 'utf8')));
  assert.equal(marked.length, 1, takes.join(' '));
  program.child.kill('SIGTERM');
  await until(() => program.exited !== null, 'the program\'s end');
  assert.equal(program.exited, 0);
  await page.close();
  } finally {
    program.child.kill('SIGKILL');
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('only the page\'s own files are served, and only to its own origin', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kx-page-'));
  // With a token file the program outlives a run that ends by itself (a demo board starved
  // on a loaded machine overruns): this test needs the server, not the run.
  const program = await start(['--headless', '--demo', '--run', '--web', '0', '--web-token-file',
                               path.join(dir, 'token')], dir);
  try {
  for (const [target, status] of [['/', '200'], ['/index.html', '200'], ['/../../etc/passwd', '404'],
                                  ['/%2e%2e/%2e%2e/etc/passwd', '404'], ['/assets.list', '404'],
                                  ['/app.js/../app.js', '404'], ['/nothing', '404']]) {
    const line = await exchange(program.port, `GET ${target} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n`);
    assert.ok(line.startsWith(`HTTP/1.1 ${status}`), `${target}: ${line}`);
  }
  // A page of another site, in the same browser, opening the program's WebSocket.
  const other = http.createServer((_, res) => res.end('<!doctype html><title>other</title>'));
  await new Promise((r) => other.listen(0, '127.0.0.1', r));
  const page = await browser.newPage();
  await page.goto(`http://127.0.0.1:${other.address().port}/`);
  const outcome = await page.evaluate((url) => new Promise((resolve) => {
    const ws = new WebSocket(url);
    ws.onopen = () => resolve('open');
    ws.onerror = () => resolve('refused');
  }), `ws://127.0.0.1:${program.port}/ws`);
  assert.equal(outcome, 'refused');
  // The program's own page opens it.
  await page.goto(program.url);
  await until(() => kx(page, () => window.kx.socketState === 'open' && window.kx.hello !== null),
              'the page\'s own socket');
  await page.close();
  other.close();
  } finally {
    program.child.kill('SIGKILL');
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('a hidden page reads but draws nothing; the events table and the log show what the page keeps, newest first, scrolled to its end the oldest', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kx-page-'));
  // Channel 0 at 500 Hz and 5 V crosses each limit line a thousand times a second: the page
  // keeps 200 crossings.
  const source = path.join(dir, 'source.wav');
  writeWav(source, 2, (c, t) => (c ? 1 : 5) * Math.sin(2 * Math.PI * (c ? 3.7 : 500) * t));
  const program = await start(['--headless', '--replay', source, '--loop', '--run', '--web', '0'], dir);
  try {
  const page = await browser.newPage({ viewport: { width: 1400, height: 1000 } });
  await page.goto(program.url);
  await until(() => kx(page, () => window.kx.events.length === 200 && window.kx.log.length > 0), '200 events');
  // Hidden, the page keeps reading its messages but draws nothing; shown again, it draws.
  const hide = (hidden) => page.evaluate((h) => {
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => h });
    document.dispatchEvent(new Event('visibilitychange'));
  }, hidden);
  await hide(true);
  const still = await canvases(page);
  const frames = await kx(page, () => window.kx.frames);
  await until(async () => (await kx(page, () => window.kx.frames)) >= frames + 5, 'updates while hidden');
  assert.deepEqual(await canvases(page), still, 'a hidden page drew');
  await hide(false);
  await until(async () => (await canvases(page)).every((shot, i) => shot !== still[i]), 'the traces drawn once shown');
  // Held still, so that what is drawn can be compared with what is kept.
  program.child.kill('SIGSTOP');
  const shown = () => page.evaluate(() => {
    const rows = [...document.querySelectorAll('#events tr:not(.spacer)')];
    const cells = (tr) => [...tr.cells].map((td) => td.textContent);
    const fmt = (e) => [e.time.toFixed(3), `AI${e.channel}`, e.kind];
    const scroller = document.querySelector('#events').closest('.scroll');
    return { rows: rows.length, first: cells(rows[0]).slice(0, 3), last: cells(rows.at(-1)).slice(0, 3),
             newest: fmt(window.kx.events[0]), oldest: fmt(window.kx.events.at(-1)),
             count: document.getElementById('events-count').textContent,
             lastBottom: rows.at(-1).getBoundingClientRect().bottom, scrollerBottom: scroller.getBoundingClientRect().bottom,
             log: document.getElementById('log').textContent, keptLog: window.kx.log.join('\n') };
  });
  const top = await until(async () => { const s = await shown(); return s.first.join() === s.newest.join() ? s : null; },
                          'the newest event at the top of the table');
  assert.equal(top.count, '(200)');
  assert.ok(top.rows < 60, `only the rows in view are built, not ${top.rows}`);
  assert.equal(top.log, top.keptLog);
  await page.evaluate(() => { const s = document.querySelector('#events').closest('.scroll'); s.scrollTop = s.scrollHeight; });
  const end = await until(async () => { const s = await shown(); return s.last.join() === s.oldest.join() ? s : null; },
                          'the oldest event at the end of the scrolled table');
  assert.ok(Math.abs(end.lastBottom - end.scrollerBottom) < 2, `the last row ends the list: ${end.lastBottom} ${end.scrollerBottom}`);
  program.child.kill('SIGCONT');
  await page.close();
  } finally {
    program.child.kill('SIGKILL');
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
