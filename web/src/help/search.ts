// Search over the help articles: normalisation, query terms, a small Russian stemmer, scoring.
import type { HelpArticle, HelpBody, HelpData, IndexEntry } from './types';

// Unicode White_Space.
const WS = '\\t\\n\\v\\f\\r \\u0085\\u00a0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000';
const WS_RUN = new RegExp(`[${WS}]+`, 'g');
const WS_EDGE = new RegExp(`^[${WS}]+|[${WS}]+$`, 'g');
const CJK = /[\u3400-\u9fff]/;
const ARABIC_SCRIPT = /[\u0600-\u06ff]/;
const DIGIT = /[0-9]/;
const RUSSIAN_WORD = /^[а-я]+$/;

const PUNCTUATION = new Set(Array.from('«»"\'“”„()[]{}.,:;!?؟،、，。：；！（）—–-+/\\|'));

const STOP_WORDS = new Set([
  'как', 'что', 'где', 'это', 'мне', 'мой', 'моя', 'мои', 'для', 'при', 'или', 'так', 'уже', 'нет', 'все', 'всё',
  'есть', 'можно', 'почему', 'не',
  'the', 'and', 'how', 'can', 'what', 'why', 'does', 'not', 'for', 'with', 'my', 'is',
  'از', 'به', 'در', 'که', 'را', 'با', 'این', 'چرا', 'چطور', 'من',
]);

// Endings by length; the longest one that fits is removed.
const ENDINGS: Record<number, ReadonlySet<string>> = {
  3: new Set(['ами', 'ями', 'ого', 'ему', 'ому', 'ыми', 'ими', 'ией', 'иям', 'иях', 'ать', 'ять', 'ить', 'ила', 'ило', 'или', 'ала', 'али']),
  2: new Set(['ой', 'ей', 'ий', 'ый', 'ая', 'яя', 'ое', 'ее', 'ые', 'ие', 'ам', 'ям', 'ах', 'ях', 'ом', 'ем', 'ов', 'ев', 'ию', 'ия']),
  1: new Set(['у', 'ю', 'а', 'я', 'ы', 'и', 'е', 'о', 'ь']),
};

const length = (text: string) => Array.from(text).length;

export function norm(text: unknown): string {
  let out = '';
  for (const ch of String(text ?? '').toLowerCase()) {
    const cp = ch.codePointAt(0)!;
    if (ch === 'ё') out += 'е';
    else if (cp === 0x064a || cp === 0x0649) out += '\u06cc';
    else if (cp === 0x0643) out += '\u06a9';
    else if (cp === 0x200c) out += ' ';
    else if (cp >= 0x06f0 && cp <= 0x06f9) out += String(cp - 0x06f0);
    else if (cp >= 0x0660 && cp <= 0x0669) out += String(cp - 0x0660);
    else if (PUNCTUATION.has(ch)) out += ' ';
    else out += ch;
  }
  return out.replace(WS_RUN, ' ').replace(WS_EDGE, '');
}

export function stem(word: string): string {
  if (length(word) <= 4 || !RUSSIAN_WORD.test(word)) return word;
  for (const n of [3, 2, 1]) {
    if (ENDINGS[n].has(word.slice(-n))) return word.slice(0, -n);
  }
  return word;
}

export const is_chinese = (text: string) => CJK.test(text);

export function query_terms(query: unknown): string[] {
  const q = norm(query);
  if (!q) return [];
  if (is_chinese(q)) {
    // Chinese has no spaces between words: overlapping pairs of characters.
    const chars = Array.from(q.replace(WS_RUN, ''));
    const terms = chars.length === 1 ? chars : chars.slice(0, -1).map((c, i) => c + chars[i + 1]);
    return terms.map(stem);
  }
  return q
    .split(' ')
    .filter((w) => (length(w) > 2 || DIGIT.test(w) || ARABIC_SCRIPT.test(w)) && !STOP_WORDS.has(w))
    .map(stem);
}

// Terms worth marking in a title: not Chinese, longer than two characters.
export const mark_terms = (query: unknown) => query_terms(query).filter((t) => !is_chinese(t) && length(t) > 2);

const strings = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : []);

export function body_of(article: HelpArticle, lang: string): HelpBody | null {
  const b = (article as unknown as Record<string, unknown>)[lang];
  if (!b || typeof b !== 'object') return null;
  const body = b as Record<string, unknown>;
  if (typeof body.title !== 'string') return null;
  return {
    title: body.title,
    kw: strings(body.kw),
    html: typeof body.html === 'string' ? body.html : '',
    text: typeof body.text === 'string' ? body.text : '',
  };
}

export const ARTICLE_ID = /^[a-z0-9-]+$/;

// Articles that can be shown: an object with a usable id; a document from the network may hold anything.
export function usable_articles(data: unknown): HelpArticle[] {
  const list = (data as { articles?: unknown } | null)?.articles;
  if (!Array.isArray(list)) return [];
  return list.filter(
    (a): a is HelpArticle => !!a && typeof a === 'object' && typeof a.id === 'string' && ARTICLE_ID.test(a.id),
  ).map((a) => ({ ...a, topic: String(a.topic ?? ''), platforms: strings(a.platforms), updated: typeof a.updated === 'string' ? a.updated : '' }));
}

export function index(data: HelpData | unknown, lang: string): IndexEntry[] {
  const out: IndexEntry[] = [];
  for (const article of usable_articles(data)) {
    const body = body_of(article, lang);
    if (!body) continue;
    out.push({ article, body, title: norm(body.title), kw: norm(body.kw.join(' ')), text: norm(body.text) });
  }
  return out;
}

export interface Scored {
  entry: IndexEntry;
  score: number;
}

const MAX_RESULTS = 8;

export function score(idx: readonly IndexEntry[], query: unknown, platform?: string | null): Scored[] {
  const terms = query_terms(query);
  if (!terms.length) return [];
  const scored: Scored[] = [];
  for (const entry of idx) {
    let total = 0;
    let every = true;
    for (const term of terms) {
      let points = 0;
      if (entry.title.includes(term)) points += 6;
      if (entry.kw.includes(term)) points += 4;
      if (entry.text.includes(term)) points += 1;
      if (!points) every = false;
      total += points;
    }
    if (!total) continue;
    if (every) total *= 1.5;
    if (platform && platform !== 'all' && entry.article.platforms.includes(platform)) total += 2;
    if (entry.article.id.startsWith('incident-')) total += 8;
    scored.push({ entry, score: total });
  }
  // Array sort is stable: equal scores keep the data order.
  scored.sort((a, b) => b.score - a.score);
  const best = scored.length ? scored[0].score : 0;
  // score >= 0.35 * best, in whole numbers: scores are multiples of 0.5.
  return scored.filter((s) => s.score * 20 >= best * 7).slice(0, MAX_RESULTS);
}

export const search = (idx: readonly IndexEntry[], query: unknown, platform?: string | null): HelpArticle[] =>
  score(idx, query, platform).map((s) => s.entry.article);
