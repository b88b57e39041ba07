import { afterEach, describe, expect, it, vi } from 'vitest';
import { HELP_TIMEOUT_MS, load_help_data } from '../../src/help/load';
import { HELP_DATA } from '../../src/help/builtin';
import { HELP_URLS } from '../../src/service';

const SITE = 'https://site.test/help/help.json';
const ORIGIN = 'https://origin.test/help/help.json';
const doc = (id: string) => ({ generated: '', data_at: {}, langs: ['en'], topics: [], articles: [{ id }] });

type Answer = 'hang' | 'network' | number | { status?: number; body: string };

// A fetch stand-in: one planned answer per address, every request recorded.
function fake(plan: Record<string, Answer>) {
  const seen: Array<[string, RequestInit]> = [];
  const fetcher = (url: string, init: RequestInit): Promise<Response> => {
    seen.push([url, init]);
    const answer = plan[url];
    if (answer === 'hang') {
      // Never answers by itself; ends only when aborted.
      return new Promise((_, reject) => init.signal?.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError'))));
    }
    if (answer === 'network' || answer === undefined) return Promise.reject(new TypeError('network'));
    if (typeof answer === 'number') return Promise.resolve(new Response('{}', { status: answer }));
    return Promise.resolve(new Response(answer.body, { status: answer.status ?? 200 }));
  };
  return { fetcher, seen };
}

afterEach(() => {
  vi.useRealTimers();
});

describe('load_help_data', () => {
  it('asks the web site first, then its origin host, for /help/help.json', () => {
    const site = process.env.TUQ_WEB_HOST || 'www.example.invalid';
    const origin = process.env.TUQ_WEB_ORIGIN_HOST || 'origin.example.invalid';
    expect(HELP_URLS).toEqual([`https://${site}/help/help.json`, `https://${origin}/help/help.json`]);
  });

  it.each<[string, Answer, Answer, string | null]>([
    ['the site answers', { body: JSON.stringify(doc('site')) }, { body: JSON.stringify(doc('origin')) }, 'site'],
    ['the site has no articles', { body: JSON.stringify({ ...doc('x'), articles: [] }) }, { body: JSON.stringify(doc('origin')) }, 'origin'],
    ['the site has no article list', { body: '{"articles":{}}' }, { body: JSON.stringify(doc('origin')) }, 'origin'],
    ['the site fails with 503', 503, { body: JSON.stringify(doc('origin')) }, 'origin'],
    ['the site is unreachable', 'network', { body: JSON.stringify(doc('origin')) }, 'origin'],
    ['the site sends no JSON', { body: '<html>' }, { body: JSON.stringify(doc('origin')) }, 'origin'],
    ['a 404 with a document', { status: 404, body: JSON.stringify(doc('site')) }, { body: JSON.stringify(doc('origin')) }, 'origin'],
    ['both fail', 500, 'network', null],
    ['both send null', { body: 'null' }, { body: '[1]' }, null],
  ])('%s', async (_, site, origin, want) => {
    const { fetcher, seen } = fake({ [SITE]: site, [ORIGIN]: origin });
    const data = await load_help_data([SITE, ORIGIN], fetcher);
    if (want === null) expect(data).toBe(HELP_DATA);
    else expect(data.articles.map((a) => a.id)).toEqual([want]);
    expect(seen.map(([url, init]) => [url, init.cache])).toEqual(
      want === 'site' ? [[SITE, 'no-cache']] : [[SITE, 'no-cache'], [ORIGIN, 'no-cache']],
    );
  });

  it('gives each address 4 s, then shows the built-in copy', async () => {
    vi.useFakeTimers();
    const { fetcher, seen } = fake({ [SITE]: 'hang', [ORIGIN]: 'hang' });
    let result: unknown = null;
    const done = load_help_data([SITE, ORIGIN], fetcher).then((d) => (result = d));
    await vi.advanceTimersByTimeAsync(HELP_TIMEOUT_MS - 1);
    expect(seen.map(([u]) => u)).toEqual([SITE]);
    await vi.advanceTimersByTimeAsync(1);
    expect(seen.map(([u]) => u)).toEqual([SITE, ORIGIN]);
    expect(seen[0][1].signal?.aborted).toBe(true);
    await vi.advanceTimersByTimeAsync(HELP_TIMEOUT_MS);
    await done;
    expect(result).toBe(HELP_DATA);
  });

  it('a body that stalls counts as no answer', async () => {
    vi.useFakeTimers();
    const stalled = () => Promise.resolve({ ok: true, json: () => new Promise(() => {}) } as unknown as Response);
    const done = load_help_data([SITE], stalled);
    await vi.advanceTimersByTimeAsync(HELP_TIMEOUT_MS);
    expect(await done).toBe(HELP_DATA);
  });
});
