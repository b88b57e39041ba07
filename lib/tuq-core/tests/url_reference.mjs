// Reference answers for the URL differential test: parses each corpus line with Node's
// WHATWG URL and prints one JSON object per line.
// Corpus escapes: \t \n \r \\ \uXXXX (a code point) and \xHH (a raw byte, so invalid UTF-8 can
// be written). Empty lines are skipped.
import { readFileSync } from 'node:fs';

function decodeLine(line) {
  const bytes = [];
  const pushText = (s) => bytes.push(...Buffer.from(s, 'utf8'));
  for (let i = 0; i < line.length; i++) {
    const ch = line[i];
    if (ch !== '\\' || i + 1 >= line.length) { pushText(ch); continue; }
    const e = line[++i];
    if (e === 't') bytes.push(9);
    else if (e === 'n') bytes.push(10);
    else if (e === 'r') bytes.push(13);
    else if (e === '\\') bytes.push(92);
    else if (e === 'x') { bytes.push(parseInt(line.slice(i + 1, i + 3), 16)); i += 2; }
    else if (e === 'u') { pushText(String.fromCodePoint(parseInt(line.slice(i + 1, i + 5), 16))); i += 4; }
    else { bytes.push(92); pushText(e); }
  }
  return Buffer.from(bytes);
}

const corpus = readFileSync(process.argv[2], 'utf8');
// Keep a leading BOM: the parser itself must see it.
const decoder = new TextDecoder('utf-8', { ignoreBOM: true });
for (const line of corpus.split('\n')) {
  if (line === '') continue;
  const bytes = decodeLine(line);
  const out = { input: bytes.toString('hex') };
  let url;
  try {
    url = new URL(decoder.decode(bytes));
  } catch {
    out.failure = true;
  }
  if (url) {
    for (const key of ['protocol', 'username', 'password', 'hostname', 'port', 'pathname',
                       'search', 'hash', 'href']) out[key] = url[key];
    out.pairs = [...url.searchParams];
  }
  console.log(JSON.stringify(out));
}
