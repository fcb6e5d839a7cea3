// SPDX-License-Identifier: GPL-3.0-or-later
// Bundles the page into one folder the program serves: index.html, app.js, app.css and
// assets.list naming them (the program serves only what the list names).
//   node build.mjs [OUTDIR]     (or KX_WEB_DIST=OUTDIR; default dist/)
import { build } from 'esbuild';
import { copyFileSync, existsSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { gzipSync } from 'node:zlib';

const here = dirname(fileURLToPath(import.meta.url));
const out = resolve(process.argv[2] || process.env.KX_WEB_DIST || join(here, 'dist'));

// Only a folder of ours is emptied: one that is new, empty or holds an earlier build's list.
mkdirSync(out, { recursive: true });
const present = readdirSync(out);
if (present.length && !present.includes('assets.list')) {
  console.error(`${out} holds files but no assets.list: not a page build's folder, left alone`);
  process.exit(1);
}
for (const name of present) rmSync(join(out, name), { recursive: true, force: true });

const result = await build({
  absWorkingDir: here,
  entryPoints: { app: 'src/main.js' },
  bundle: true,
  minify: true,
  format: 'iife',
  target: ['es2020'],
  outdir: out,
  sourcemap: false,
  metafile: true,
  logLevel: 'warning',
});
copyFileSync(join(here, 'index.html'), join(out, 'index.html'));

const files = ['index.html', ...Object.keys(result.metafile.outputs).map((p) => resolve(here, p).slice(out.length + 1))].sort();
writeFileSync(join(out, 'assets.list'), files.join('\n') + '\n');

let gzip = 0;
for (const f of files) gzip += gzipSync(readFileSync(join(out, f)), { level: 9 }).length;
console.log(`page: ${files.join(', ')} in ${out} (${(gzip / 1024).toFixed(1)} KiB gzip -9)`);
if (!existsSync(join(out, 'app.js')) || !existsSync(join(out, 'app.css'))) process.exit(1);
