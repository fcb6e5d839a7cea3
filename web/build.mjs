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

// The licences of the npm packages bundled into each output travel with it (MIT asks for its
// notice in every copy).
for (const [output, { inputs }] of Object.entries(result.metafile.outputs)) {
  const packages = new Set();
  for (const input of Object.keys(inputs)) {
    const m = /node_modules\/((?:@[^/]+\/)?[^/]+)\//.exec(input);
    if (m) packages.add(m[1]);
  }
  if (!packages.size) continue;
  const notices = [...packages].sort().map((name) => {
    const dir = join(here, 'node_modules', name);
    const meta = JSON.parse(readFileSync(join(dir, 'package.json'), 'utf8'));
    const file = readdirSync(dir).find((f) => /^(licen[cs]e|copying)/i.test(f));
    const text = file ? readFileSync(join(dir, file), 'utf8').trim().replaceAll('*/', '* /') : '';
    return `${meta.name} ${meta.version} (${meta.license})\n\n${text}`;
  });
  const path = resolve(here, output);
  const banner = `/*! The kestrix-ain monitor page (GPL-3.0-or-later) bundles:\n\n${notices.join('\n\n')}\n*/\n`;
  writeFileSync(path, banner + readFileSync(path, 'utf8'));
}

const files = ['index.html', ...Object.keys(result.metafile.outputs).map((p) => resolve(here, p).slice(out.length + 1))].sort();
writeFileSync(join(out, 'assets.list'), files.join('\n') + '\n');

let gzip = 0;
for (const f of files) gzip += gzipSync(readFileSync(join(out, f)), { level: 9 }).length;
console.log(`page: ${files.join(', ')} in ${out} (${(gzip / 1024).toFixed(1)} KiB gzip -9)`);
if (!existsSync(join(out, 'app.js')) || !existsSync(join(out, 'app.css'))) process.exit(1);
