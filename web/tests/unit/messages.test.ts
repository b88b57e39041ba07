import { describe, expect, it } from 'vitest';
import { TABLES, LANGS } from '../../src/i18n';
import keys from './fixtures/message-keys.json';
import english from './fixtures/english-texts.json';

const placeholders = (text: string) => (text.match(/\{[a-z]+\}/g) ?? []).sort();
const ALLOWED = new Set(['{n}', '{date}', '{used}', '{total}', '{time}', '{limit}', '{price}', '{x}', '{p}', '{net}', '{v}']);

describe('message tables', () => {
  it.each(LANGS)('%s holds all 214 keys in table order', (lang) => {
    expect(keys).toHaveLength(214);
    expect(Object.keys(TABLES[lang])).toEqual(keys);
  });

  it.each(LANGS.filter((l) => l !== 'en'))('%s has the placeholders of the English text', (lang) => {
    for (const key of keys) {
      expect([key, placeholders(TABLES[lang][key]!)]).toEqual([key, placeholders(TABLES.en[key]!)]);
    }
  });

  it('uses only the known placeholders', () => {
    for (const lang of LANGS) for (const key of keys) for (const p of placeholders(TABLES[lang][key]!)) expect(ALLOWED).toContain(p);
  });

  it('keeps every prescribed English text', () => {
    for (const [key, text] of Object.entries(english)) expect([key, TABLES.en[key]]).toEqual([key, text]);
  });

  it('translates: no table copies the English wording of a sentence', () => {
    // Symbols, units and brand names may stay; whole English sentences may not.
    for (const lang of ['ru', 'fa', 'zh'] as const) {
      const copies = keys.filter((k) => TABLES[lang][k] === TABLES.en[k] && /[a-z]{3,} [a-z]{3,}/i.test(TABLES.en[k]!));
      expect([lang, copies]).toEqual([lang, []]);
    }
  });

  it('no value is empty', () => {
    for (const lang of LANGS) for (const key of keys) expect(TABLES[lang][key]!.trim()).not.toBe('');
  });
});
