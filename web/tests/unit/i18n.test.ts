import { describe, expect, it } from 'vitest';
import { is_rtl, LANGS, locale_of, make_translator, pick_language, TABLES, type Tables } from '../../src/i18n';
import { NAMES } from '../../src/messages/names';

describe('pick_language', () => {
  it.each([
    ['ru', 'en-US', 'ru'],
    ['en', 'ru-RU', 'en'],
    ['fa', 'en', 'fa'],
    ['zh', 'en', 'zh'],
    ['uk', 'en', 'ru'],
    ['be', 'en', 'ru'],
    ['kk', 'en', 'ru'],
    ['FA-ir', 'en', 'fa'],
    ['', 'de-DE', 'en'],
    ['', 'uk-UA', 'ru'],
    ['', 'zh-TW', 'zh'],
    ['de', 'fa-IR', 'fa'],
    ['', null, 'en'],
    ['', '', 'en'],
    [null, 'ru', 'ru'],
    ['x', 'y', 'en'],
  ] as const)('setting %j, browser %j gives %s', (setting, browser, want) => {
    expect(pick_language(setting, browser)).toBe(want);
  });

  it('only Persian is right to left', () => {
    expect([is_rtl('fa'), is_rtl('ru'), is_rtl('en'), is_rtl('zh')]).toEqual([true, false, false, false]);
    expect([locale_of('ru'), locale_of('en'), locale_of('fa'), locale_of('zh')]).toEqual(['ru-RU', 'en-GB', 'fa-IR', 'zh-CN']);
  });
});

describe('make_translator', () => {
  const tables: Tables = {
    en: { a: 'A {n} and {n}', b: 'English B', d: '{x} costs $1 {y}' },
    ru: { a: 'Ру {n}' },
    fa: { a: 'فا {n}' },
    zh: {},
  };

  it.each([
    ['fa', 'a', { n: 5 }, 'فا 5'],
    ['fa', 'b', undefined, 'English B'],
    ['fa', 'missing', undefined, 'missing'],
    ['en', 'a', { n: 3 }, 'A 3 and {n}'],
    ['en', 'a', undefined, 'A {n} and {n}'],
    ['en', 'a', { m: 1 }, 'A {n} and {n}'],
    ['en', 'd', { y: 'Y', x: '$&' }, '$& costs $1 Y'],
    ['zh', 'a', { n: 1234.5 }, 'A 1234.5 and {n}'],
  ] as const)('%s %s %j gives %j', (lang, key, values, want) => {
    expect(make_translator(lang, tables)(key, values as Record<string, string | number> | undefined)).toBe(want);
  });

  it('looks in the tables first, then in the names for assistive technology', () => {
    const names: Tables = { en: { b: 'name B', c: 'name C' }, ru: { c: 'имя C' }, fa: {}, zh: {} };
    const t = make_translator('ru', tables, names);
    expect([t('a', { n: 1 }), t('b'), t('c'), t('none')]).toEqual(['Ру 1', 'English B', 'имя C', 'none']);
  });

  it('names: the same keys in every language, none of the screens\' keys, each translated', () => {
    const keys = Object.keys(NAMES.en);
    for (const lang of LANGS) {
      expect([lang, Object.keys(NAMES[lang])]).toEqual([lang, keys]);
      for (const key of keys) {
        expect(TABLES[lang][key]).toBeUndefined();
        expect(make_translator(lang)(key).trim()).not.toBe('');
        if (lang !== 'en') expect(make_translator(lang)(key)).not.toBe(NAMES.en[key as keyof typeof NAMES.en]);
      }
    }
    expect(make_translator('fa')('buy.devices_more')).toBe('دستگاه بیشتر');
  });

  it('reads the real tables', () => {
    expect(make_translator('en')('sub.traffic_of', { used: '1 GB', total: '2 GB' })).toBe('Traffic: 1 GB of 2 GB');
    expect(make_translator('ru')('sub.days', { n: 4 })).toBe('Осталось дней: 4');
  });
});
