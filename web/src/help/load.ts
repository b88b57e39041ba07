// The help document: the service's copy when one of its hosts answers in time, else the built-in one.
import { HELP_URLS } from '../service';
import type { HelpData } from './types';

export const HELP_TIMEOUT_MS = 4000;

type Fetcher = (url: string, init: RequestInit) => Promise<Response>;

const has_articles = (doc: unknown): doc is HelpData =>
  !!doc && typeof doc === 'object' && Array.isArray((doc as HelpData).articles) && (doc as HelpData).articles.length > 0;

// One address; null on any failure. The time limit covers the body too, so a stalled
// transfer cannot keep the sheet waiting.
export async function fetch_help(url: string, fetcher: Fetcher = fetch, timeout_ms = HELP_TIMEOUT_MS): Promise<HelpData | null> {
  const ctl = new AbortController();
  let timer: ReturnType<typeof setTimeout> | undefined;
  const expired = new Promise<null>((resolve) => {
    timer = setTimeout(() => {
      ctl.abort();
      resolve(null);
    }, timeout_ms);
  });
  const attempt = (async () => {
    try {
      const res = await fetcher(url, { cache: 'no-cache', signal: ctl.signal });
      if (!res.ok) return null;
      const doc: unknown = await res.json();
      return has_articles(doc) ? doc : null;
    } catch {
      return null;
    }
  })();
  try {
    return await Promise.race([attempt, expired]);
  } finally {
    clearTimeout(timer);
  }
}

export const builtin_help = async (): Promise<HelpData> => (await import('./builtin')).HELP_DATA;

export async function load_help_data(
  urls: readonly string[] = HELP_URLS,
  fetcher: Fetcher = (u, i) => fetch(u, i),
  timeout_ms = HELP_TIMEOUT_MS,
): Promise<HelpData> {
  for (const url of urls) {
    const doc = await fetch_help(url, fetcher, timeout_ms);
    if (doc) return doc;
  }
  return builtin_help();
}
