// Prints the Brotli-compressed size of the built main script; fails above the budget.
import { readFileSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { brotliCompressSync, constants } from 'node:zlib';

const LIMIT = 80 * 1024;
const dist = join(dirname(fileURLToPath(import.meta.url)), '..', 'dist');

let html;
try {
  html = readFileSync(join(dist, 'index.html'), 'utf8');
} catch {
  console.error('no build: run "npm run build" first');
  process.exit(2);
}
const src = /<script[^>]+type="module"[^>]+src="\/(assets\/[^"]+\.js)"/.exec(html)?.[1];
if (!src) {
  console.error('no module script in dist/index.html');
  process.exit(2);
}
const raw = readFileSync(join(dist, src));
const br = brotliCompressSync(raw, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;
console.log(`${src}: ${raw.length} bytes, ${br} bytes (${(br / 1024).toFixed(1)} KB) after Brotli; limit ${LIMIT / 1024} KB`);
process.exit(br <= LIMIT ? 0 : 1);
