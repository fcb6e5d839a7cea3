// SPDX-License-Identifier: GPL-3.0-or-later
// What real browsers cost the program: starts kestrix-ain --headless --demo --web 0 with a token
// file, opens N pages of its monitor page in the system's chromium (headless, one tab each),
// starts the run from a script once they are loaded (on this 2-core machine four tabs loading at
// once can starve the demo board's thread past its 4-frame ring), and over SECONDS measures
// the program's CPU in % of one core and, in the pages, the delay from each traces update's
// newest frame (its time_ns) to the page having it (p50, p95). One JSON line.
//
//   node --experimental-websocket bench/web/browsers.mjs EXE STAGE [pages=4] [seconds=20] [warmup=5]
//
// (node 20 needs the flag for its WebSocket, used to start the run when there is no page)
//
// STAGE is the build's web/stage (its node_modules hold playwright-core). The program listens
// on port 5201: run it where that port is free.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const [exe, stage, pagesArg = '4', secondsArg = '20', warmupArg = '5'] = process.argv.slice(2);
const pages = Number(pagesArg);
const seconds = Number(secondsArg);
const warmup = Number(warmupArg);
const { chromium } = await import(pathToFileURL(path.join(stage, 'node_modules/playwright-core/index.mjs')).href);

// The browser starts first, its tabs blank: its start-up is not what is measured.
const browser = await chromium.launch({ executablePath: process.env.KX_CHROMIUM || '/usr/bin/chromium',
                                        args: ['--no-sandbox'] });
const blank = [];
for (let i = 0; i < pages; ++i) blank.push(await browser.newPage({ viewport: { width: 1400, height: 1000 } }));

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'kx-browsers-'));
const tokenFile = path.join(work, 'token');
const program = spawn(path.resolve(exe), ['--headless', '--demo', '--web', '0', '--web-token-file', tokenFile],
                      { stdio: ['ignore', 'pipe', 'pipe'] });
let err = '';  // what it says, both outputs
program.stdout.on('data', (d) => { err += d; });
const url = await new Promise((resolve, reject) => {
  program.stderr.on('data', (d) => {
    err += d;
    const m = /the monitor page is at (http:\/\/\S+\/)/.exec(err);
    if (m) resolve(m[1]);
  });
  program.on('exit', () => reject(new Error(err)));
});
program.on('exit', (code, signal) => {
  console.error(`the program ended during the measurement: ${signal ?? code}\n${err}`);
  process.exit(1);
});
// A run that ended by itself (the demo board overruns when the machine starves its thread for
// 120 ms) makes the figures meaningless: said, and the measurement fails.
const runEnded = () => /^Acquisition (ended|not started)/m.test(err);
const ticks = () => {
  const fields = fs.readFileSync(`/proc/${program.pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return Number(fields[11]) + Number(fields[12]);
};
const hz = 100;  // USER_HZ on Linux
const tabs = [];
for (const page of blank) {
  await page.goto(url);
  tabs.push(page);
  await new Promise((r) => setTimeout(r, 1000));
}
// Run, as a user would press it on the first page (the others watch).
if (tabs.length > 0) {
  await tabs[0].fill('#token', fs.readFileSync(tokenFile, 'ascii').trim());
  await tabs[0].click('#unlock');
  await tabs[0].waitForFunction(() => window.kx.authorized);
  await tabs[0].click('#run');
} else {
  // No page: the run starts through a WebSocket of node's own, as the page would start it.
  const ws = new WebSocket(url.replace('http', 'ws') + 'ws', { headers: { Origin: url.replace(/\/$/, '') } });
  await new Promise((r) => { ws.onopen = r; });
  ws.send(JSON.stringify({ type: 'auth', token: fs.readFileSync(tokenFile, 'ascii').trim() }));
  ws.send(JSON.stringify({ type: 'command', id: 1, text: 'run' }));
  await new Promise((r) => { ws.onmessage = (m) => { if (String(m.data).includes('"reply"')) r(); }; });
  ws.close();
}
await new Promise((r) => setTimeout(r, warmup * 1000));
for (const page of tabs) await page.evaluate(() => { window.kx.delays = []; window.kx.frames = 0; });
const t0 = process.hrtime.bigint();
const c0 = ticks();
await new Promise((r) => setTimeout(r, seconds * 1000));
const c1 = ticks();
const elapsed = Number(process.hrtime.bigint() - t0) / 1e9;
const delays = [];
const rates = [];
for (const page of tabs) {
  const { d, f } = await page.evaluate(() => ({ d: window.kx.delays, f: window.kx.frames }));
  delays.push(...d);
  rates.push(Math.round((f / elapsed) * 10) / 10);
}
await browser.close();
program.removeAllListeners('exit');
program.kill('SIGTERM');
fs.rmSync(work, { recursive: true, force: true });
if (runEnded()) {
  console.error(`the run ended during the measurement:\n${err}`);
  process.exit(1);
}
delays.sort((a, b) => a - b);
const pct = (p) => (delays.length ? Math.round(delays[Math.min(delays.length - 1, Math.round((p / 100) * (delays.length - 1)))] * 10) / 10 : null);
console.log(JSON.stringify({
  pages, seconds: Math.round(elapsed * 10) / 10, cpu_percent: Math.round((10000 * (c1 - c0)) / hz / elapsed) / 100,
  updates_per_second: rates, delay_ms_p50: pct(50), delay_ms_p95: pct(95), delays: delays.length, host: os.hostname(),
}));
