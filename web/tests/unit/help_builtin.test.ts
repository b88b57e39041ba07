import { describe, expect, it } from 'vitest';
import { HELP_DATA } from '../../src/help/builtin';
import { QUICK_LINKS } from '../../src/help/texts';

const LANGS = ['ru', 'en', 'fa', 'zh'] as const;
const ALLOWED_TAGS = new Set(['p', 'ol', 'ul', 'li', 'a', 'h3', 'b']);

describe('the built-in help copy', () => {
  it('has the seven topics with names in every language', () => {
    expect(HELP_DATA.topics.map((t) => t.id)).toEqual(['start', 'connect', 'trouble', 'pay', 'plans', 'account', 'partners']);
    expect(HELP_DATA.topics.map((t) => t.name.en)).toEqual([
      'Getting started',
      'Connecting',
      "If it doesn't work",
      'Payment',
      'Plans and subscription',
      'Account and security',
      'Partners and gifts',
    ]);
    for (const t of HELP_DATA.topics) for (const l of LANGS) expect(t.name[l]?.trim()).toBeTruthy();
  });

  it('has the 26 articles by topic, in order', () => {
    const by_topic: Record<string, string[]> = {};
    for (const a of HELP_DATA.articles) (by_topic[a.topic] ??= []).push(a.id);
    expect(by_topic).toEqual({
      start: ['about', 'start-free', 'apps-which'],
      connect: ['connect-android', 'connect-iphone', 'apple-id-region', 'connect-windows', 'connect-mac-linux', 'connect-tv', 'other-apps', 'tg-proxy'],
      trouble: ['not-working', 'mobile-internet', 'devices-limit', 'code-email'],
      pay: ['pay-methods', 'pay-usdt', 'pay-abroad', 'payment-not-credited'],
      plans: ['tariffs', 'change-plan', 'freeze-expired'],
      account: ['account-login', 'security'],
      partners: ['referral', 'gift-promo'],
    });
    expect(HELP_DATA.articles.filter((a) => a.platforms.join() === 'all')).toHaveLength(20);
    expect(HELP_DATA.articles.filter((a) => a.platforms.includes('windows')).map((a) => a.id)).toEqual(['connect-windows']);
  });

  it('keeps the member order of the document format', () => {
    expect(Object.keys(HELP_DATA)).toEqual(['generated', 'data_at', 'langs', 'topics', 'articles']);
    for (const a of HELP_DATA.articles) expect(Object.keys(a)).toEqual(['id', 'topic', 'order', 'platforms', 'updated', 'facts', 'ru', 'en', 'fa', 'zh']);
  });

  it('every article is complete in every language', () => {
    for (const a of HELP_DATA.articles) {
      expect(a.id).toMatch(/^[a-z0-9-]+$/);
      expect(a.updated).toMatch(/^\d{4}-\d{2}-\d{2}$/);
      for (const l of LANGS) {
        const b = a[l]!;
        expect([a.id, l, b.title.trim() !== '', b.kw.length > 0, b.text.length > 80]).toEqual([a.id, l, true, true, true]);
        expect([a.id, l, b.html.includes('{{'), /[<>]/.test(b.text)]).toEqual([a.id, l, false, false]);
      }
    }
  });

  it('uses only the allowed elements, and its "#" links name existing articles', () => {
    const ids = new Set(HELP_DATA.articles.map((a) => a.id));
    for (const a of HELP_DATA.articles) {
      for (const l of LANGS) {
        const html = a[l]!.html;
        for (const [, tag] of html.matchAll(/<\/?([a-z0-9]+)/g)) expect([a.id, l, tag, ALLOWED_TAGS.has(tag)]).toEqual([a.id, l, tag, true]);
        for (const [, href] of html.matchAll(/href="([^"]*)"/g)) {
          if (href.startsWith('#')) expect([a.id, l, href, ids.has(href.slice(1))]).toEqual([a.id, l, href, true]);
          else expect(href).toMatch(/^https:\/\//);
        }
      }
    }
  });

  it('names the app by its own labels', () => {
    const nw = HELP_DATA.articles.find((a) => a.id === 'not-working')!;
    expect(nw.en!.html).toContain('<b>Check ping</b>');
    expect(nw.ru!.html).toContain('<b>Проверить пинг</b>');
    expect(nw.en!.text).toContain('Settings → Logs folder');
  });

  it('every quick link has its article', () => {
    const ids = new Set(HELP_DATA.articles.map((a) => a.id));
    expect(QUICK_LINKS.map(([id]) => id).filter((id) => !ids.has(id))).toEqual([]);
    expect(QUICK_LINKS.map(([, l]) => l.en)).toEqual([
      'Won’t connect',
      'How to connect',
      'How to pay',
      'Paid, not renewed',
      'Not enough devices',
      'No e-mail code',
      'Paying from abroad',
      'Happ not in App Store',
    ]);
  });
});
