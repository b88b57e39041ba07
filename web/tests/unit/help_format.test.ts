import { describe, expect, it } from 'vitest';
import { escape_html, format_date, mark_title } from '../../src/help/format';
import { TEXTS } from '../../src/help/texts';

describe('escape_html', () => {
  it('escapes the four characters', () => {
    expect(escape_html('<a href="x">Tom & Jerry</a>')).toBe('&lt;a href=&quot;x&quot;&gt;Tom &amp; Jerry&lt;/a&gt;');
  });
});

describe('mark_title', () => {
  it.each([
    ['Payment methods', ['payment'], '<mark>Payment</mark> methods'],
    ['Оплата и ОПЛАТИТЬ', ['оплат'], '<mark>Оплат</mark>а и <mark>ОПЛАТ</mark>ИТЬ'],
    ['Tom & Jerry <b>', ['amp', 'jerry'], 'Tom &amp; <mark>Jerry</mark> &lt;b&gt;'],
    ['mark the market', ['mark', 'market'], '<mark>mark</mark> the <mark>mark</mark>et'],
    ['quote "q"', ['quo'], '<mark>quo</mark>te &quot;q&quot;'],
    ['a.b (c)', ['a.b', '(c)'], '<mark>a.b</mark> <mark>(c)</mark>'],
    ['Nothing here', [], 'Nothing here'],
  ])('%j with %j', (title, terms, want) => {
    expect(mark_title(title, terms)).toBe(want);
  });
});

describe('format_date', () => {
  const now = new Date(2026, 5, 1);
  it.each([
    ['en', '2026-03-05', false, 'March 5'],
    ['en', '2026-03-05', true, 'March 5, 2026'],
    ['en', '2025-12-09', false, 'December 9, 2025'],
    ['ru', '2026-03-05', false, '5 марта'],
    ['ru', '2025-01-31', true, '31 января 2025'],
    ['fa', '2026-03-05', false, '۵ مارس'],
    ['fa', '2026-12-18', true, '۱۸ دسامبر ۲۰۲۶'],
    ['zh', '2026-03-05', false, '3月5日'],
    ['zh', '2026-03-05', true, '2026年3月5日'],
    ['zh', '2025-11-20', false, '2025年11月20日'],
    ['en', '', true, ''],
    ['en', '2026-13-01', true, ''],
    ['en', '26-1-1', true, ''],
  ] as const)('%s %s long=%j: %j', (lang, date, long, want) => {
    expect(format_date(date, lang, long, now)).toBe(want);
  });
});

describe('widget texts', () => {
  it('counts results in each language', () => {
    expect([TEXTS.en.results(3), TEXTS.ru.results(12), TEXTS.fa.results(12), TEXTS.zh.results(5)]).toEqual([
      'Found: 3',
      'Найдено: 12',
      '۱۲ نتیجه',
      '找到 5 条',
    ]);
  });

  it('has twelve month names, none for Chinese', () => {
    expect([TEXTS.ru.months.length, TEXTS.en.months.length, TEXTS.fa.months.length, TEXTS.zh.months.length]).toEqual([12, 12, 12, 0]);
  });
});
