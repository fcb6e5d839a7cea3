// SPDX-License-Identifier: GPL-3.0-or-later
// What the monitor page costs the browser: N tabs of it in the system's chromium (headless),
// served by the program, and the CPU of all chromium's processes over SECONDS in % of one core
// (and of each kind of process: the tabs' renderers, the gpu process, the browser).
//
//   unshare -n sh -c 'ip link set lo up; node bench/web/tabcpu.mjs EXE STAGE [tabs=1] [seconds=10]'
//
// The program runs `--headless --demo --run` unless KX_ARGS gives its arguments (for instance
// "--headless --replay FILE --loop --run"); it listens on port 5201 and 8098, hence the network
// namespace. The browser starts before the program, so that its start-up (a second of both
// cores) does not overrun the demo board. STAGE is the build's web/stage (playwright-core).
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const [exe, stage, n = '1', secondsArg = '10'] = process.argv.slice(2);
const seconds = Number(secondsArg);
const { chromium } = await import(pathToFileURL(path.join(stage, 'node_modules/playwright-core/index.mjs')).href);
const browser = await chromium.launch({ executablePath: process.env.KX_CHROMIUM || '/usr/bin/chromium', args: ['--no-sandbox'] });
const tabs = [];
for (let i = 0; i < Number(n); ++i) tabs.push(await browser.newPage({ viewport: { width: 1400, height: 1000 } }));

const args = process.env.KX_ARGS ? process.env.KX_ARGS.split(' ') : ['--headless', '--demo', '--run'];
const program = spawn(path.resolve(exe), args.concat(['--web', '8098']), { stdio: ['ignore', 'ignore', 'pipe'] });
let err = '';
program.stderr.on('data', (d) => { err += d; });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
for (let i = 0; i < 100 && !/monitor page is at/.test(err); ++i) await sleep(100);
try {
  for (const t of tabs) await t.goto('http://127.0.0.1:8098/');
} catch (e) {
  console.log(`the page did not open (${e.message.split('\n')[0]}); the program said:\n${err}`);
  program.kill('SIGTERM');
  await browser.close();
  process.exit(1);
}
await sleep(3000);

// CPU seconds so far of every chromium process this script started (another's browser on the
// same machine is not counted), by pid (utime + stime, clock ticks of 1/100 s).
function ticks() {
  const out = new Map();
  const stats = new Map();
  for (const pid of fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
    try {
      const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
      const close = stat.lastIndexOf(')');
      stats.set(pid, { name: stat.slice(stat.indexOf('(') + 1, close), f: stat.slice(close + 2).split(' ') });
    } catch { /* ended meanwhile */ }
  }
  const ours = (pid) => {
    for (let p = pid, hops = 0; p && stats.has(p) && hops < 64; p = stats.get(p).f[1], ++hops)
      if (p === String(process.pid)) return true;
    return false;
  };
  for (const [pid, { name, f }] of stats) {
    if (!/chrom/i.test(name) || !ours(pid)) continue;
    try {
      const type = /--type=([\w-]+)/.exec(fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8'))?.[1] ?? 'browser';
      out.set(pid, { type, seconds: (Number(f[11]) + Number(f[12])) / 100 });
    } catch { /* ended meanwhile */ }
  }
  return out;
}
const t0 = ticks();
await sleep(seconds * 1000);
const t1 = ticks();
const byType = {};
for (const [pid, { type, seconds: t }] of t1) byType[type] = (byType[type] ?? 0) + t - (t0.get(pid)?.seconds ?? 0);
const total = Object.values(byType).reduce((a, b) => a + b, 0);
const pct = (s) => `${(s / seconds * 100).toFixed(0)} %`;
const frames = await Promise.all(tabs.map((t) => t.evaluate(() => window.kx.frames)));
console.log(`chromium with ${n} tab(s): ${pct(total)} of a core (` +
            Object.entries(byType).filter(([, s]) => s > 0).map(([type, s]) => `${type} ${pct(s)}`).join(', ') +
            `); updates per tab: ${frames.join(', ')}; ` +
            `program alive: ${program.exitCode === null}${/overrun/.test(err) ? ' (board overrun)' : ''}`);
program.kill('SIGTERM');
await browser.close();
