import { describe, expect, it } from 'vitest';
import { days_left, format_bytes, format_clock, format_roubles, format_speed, format_usd, to_millis } from '../../src/format';
import { make_translator } from '../../src/i18n';

const en = make_translator('en');
const ru = make_translator('ru');
const fa = make_translator('fa');
// Intl separates thousands and currencies with no-break spaces.
const plain = (s: string) => s.replace(/[\u00a0\u202f]/g, ' ');

describe('format_bytes', () => {
  it.each([
    [0, '0 B'],
    [512, '512 B'],
    [1023, '1023 B'],
    [1023.6, '1024 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [1024 * 1024 - 1, '1,024.0 KB'],
    [1.5 * 1024 ** 2, '1.5 MB'],
    [3 * 1024 ** 3, '3.0 GB'],
    [2 * 1024 ** 4, '2.0 TB'],
    [5000 * 1024 ** 4, '5,000.0 TB'],
    [-5, '0 B'],
    [Number.NaN, '0 B'],
    [undefined, '0 B'],
    ['1024', '0 B'],
  ])('%j gives %j in English', (bytes, want) => {
    expect(plain(format_bytes(en, 'en-GB', bytes))).toBe(want);
  });

  it('follows the locale and the language', () => {
    expect(plain(format_bytes(ru, 'ru-RU', 1.5 * 1024 ** 2))).toBe('1,5 МБ');
    expect(format_bytes(fa, 'fa-IR', 1.5 * 1024 ** 2)).toBe('۱٫۵ مگابایت');
    expect(format_bytes(fa, 'fa-IR', 12)).toBe('12 بایت');
  });

  it('format_speed appends the per-second unit', () => {
    expect(format_speed(en, 'en-GB', 1.5 * 1024 ** 2)).toBe('1.5 MB/s');
    expect(format_speed(ru, 'ru-RU', 0)).toBe('0 Б/с');
  });
});

describe('format_clock', () => {
  it.each([
    [0, '00:00'],
    [5, '00:05'],
    [123, '02:03'],
    [3599, '59:59'],
    [3600, '1:00:00'],
    [3723, '1:02:03'],
    [36000 + 61, '10:01:01'],
    [90061.9, '25:01:01'],
    [-30, '00:00'],
  ])('%j seconds is %s', (s, want) => {
    expect(format_clock(s)).toBe(want);
  });
});

describe('format_roubles and format_usd', () => {
  it.each([
    ['ru', 'ru-RU', 39900, '399 ₽'],
    ['ru', 'ru-RU', 1250, '12,5 ₽'],
    ['ru', 'ru-RU', 1234, '12,34 ₽'],
    ['ru', 'ru-RU', 139900, '1 399 ₽'],
    ['en', 'en-GB', 1250, '12.5 ₽'],
    ['en', 'en-GB', 14900, '149 ₽'],
    ['en', 'en-GB', 0, '0 ₽'],
  ] as const)('%s: %d kopecks is %s', (lang, locale, kopecks, want) => {
    expect(plain(format_roubles(make_translator(lang), locale, kopecks))).toBe(want);
  });

  it.each([
    ['en-GB', 499, '$4.99'],
    ['en-GB', 500, '$5.00'],
    ['en-GB', 123456, '$1,234.56'],
    ['ru-RU', 499, '4,99 $'],
    ['zh-CN', 1, '$0.01'],
  ])('%s: %d cents is %s', (locale, cents, want) => {
    expect(plain(format_usd(locale, cents))).toBe(want);
  });
});

describe('to_millis', () => {
  it.each([
    [undefined, 0],
    [null, 0],
    [1_700_000_000, 1_700_000_000_000],
    [999_999_999_999, 999_999_999_999_000],
    [1_700_000_000_000, 1_700_000_000_000],
    [1_000_000_000_000, 1_000_000_000_000],
    ['2026-12-20T10:00:00Z', Date.UTC(2026, 11, 20, 10)],
    ['2026-12-20T10:00:00.123456Z', Date.UTC(2026, 11, 20, 10, 0, 0, 123)],
    ['2026-12-20T10:00:00.123456+03:00', Date.UTC(2026, 11, 20, 7, 0, 0, 123)],
    ['2026-12-20T10:00:00.5Z', Date.UTC(2026, 11, 20, 10, 0, 0, 500)],
    ['not a date', 0],
    ['', 0],
    [true, 0],
    [Number.NaN, 0],
  ])('%j gives %d', (value, want) => {
    expect(to_millis(value)).toBe(want);
  });
});

describe('days_left', () => {
  const now = Date.UTC(2026, 11, 20, 12);
  const at = (hours: number) => (now + hours * 3_600_000) / 1000;
  it.each([
    [36, 1],
    [-1, -1],
    [1, 0],
    [23.99, 0],
    [24, 1],
    [0, 0],
    [-24, -1],
    [-25, -2],
    [24 * 10 + 1, 10],
  ])('%d hours ahead is %d days', (hours, want) => {
    expect(days_left(at(hours), now)).toBe(want);
  });

  it('takes the current time when none is given', () => {
    expect(days_left(Date.now() / 1000 + 2.5 * 86_400)).toBe(2);
  });
});
