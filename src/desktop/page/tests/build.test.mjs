// The committed dist/ is what the shell embeds: it must be exactly what the
// sources build to, and the sources must type-check.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdtemp, readdir, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

const run = promisify(execFile);
const root = join(dirname(fileURLToPath(import.meta.url)), '..');

test('the sources type-check', async () => {
  await run(process.execPath, [join(root, 'node_modules/typescript/bin/tsc'), '--noEmit', '-p', root]);
});

test('a fresh build equals the committed dist byte for byte', async (t) => {
  const out = await mkdtemp(join(tmpdir(), 'corvane-page-'));
  t.after(() => rm(out, { recursive: true, force: true }));
  await run(process.execPath, [join(root, 'build.mjs'), out]);
  const built = (await readdir(out)).sort();
  const committed = (await readdir(join(root, 'dist'))).sort();
  assert.deepEqual(committed, built, 'dist/ holds other files than the build makes');
  for (const name of built) {
    const fresh = await readFile(join(out, name));
    const kept = await readFile(join(root, 'dist', name));
    assert.ok(fresh.equals(kept), `dist/${name} is stale: run "npm run build" and commit it`);
  }
});

test('the page file declares its policy, schemes and relative assets', async () => {
  const html = await readFile(join(root, 'dist/index.html'), 'utf8');
  assert.match(
    html,
    /<meta http-equiv="Content-Security-Policy" content="default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:">/,
  );
  assert.match(html, /<meta name="color-scheme" content="light dark">/);
  assert.match(html, /<title>Corvane<\/title>/);
  assert.match(html, /href="app\.css"/);
  assert.match(html, /src="app\.js"/);
  assert.doesNotMatch(html, /<script>(?!<)|<script(?![^>]*src=)[^>]*>/, 'no inline script');
});
