// Builds the page into the folder given as the first argument (dist/ when
// none): index.html, app.js (one bundle with the locale files inside) and
// app.css. The output depends only on the sources, so a fresh build can be
// compared byte for byte with the committed dist/.
import { build } from 'esbuild';
import { copyFile, mkdir } from 'node:fs/promises';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const out = resolve(process.argv[2] ?? join(here, 'dist'));

await mkdir(out, { recursive: true });
await build({
  entryPoints: [join(here, 'src/main.ts')],
  outfile: join(out, 'app.js'),
  bundle: true,
  format: 'iife',
  target: ['chrome110', 'safari16'],
  charset: 'utf8',
  legalComments: 'none',
  sourcemap: false,
  logLevel: 'warning',
  // Module comments in the bundle name paths relative to this folder.
  absWorkingDir: here,
});
await copyFile(join(here, 'src/index.html'), join(out, 'index.html'));
await copyFile(join(here, 'src/app.css'), join(out, 'app.css'));
