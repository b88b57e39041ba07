import { describe, expect, it } from 'vitest';
import { index, mark_terms, norm, query_terms, score, search, stem } from '../../src/help/search';
import type { HelpArticle, HelpData } from '../../src/help/types';

describe('norm', () => {
  it.each([
    ['  Привет,   МИР!  ', 'привет мир'],
    ['Ёлка и ёж', 'елка и еж'],
    ['\u064A\u0649\u0643', '\u06CC\u06CC\u06A9'],
    ['می\u200Cخواهم', 'می خواهم'],
    ['۱۲۳ ٤٥٦', '123 456'],
    ['«a» "b" \'c\' “d” „e” (f) [g] {h}', 'a b c d e f g h'],
    ['a.b,c:d;e!f?g؟h،i、j，k。l：m；n！o（p）q—r–s-t+u/v\\w|x', 'a b c d e f g h i j k l m n o p q r s t u v w x'],
    ['tab\tand\nnew\u00a0line\u3000end', 'tab and new line end'],
    ['', ''],
    ['!!!', ''],
  ])('%j becomes %j', (text, want) => {
    expect(norm(text)).toBe(want);
  });

  it('takes anything without throwing', () => {
    expect([norm(null), norm(undefined), norm(42)]).toEqual(['', '', '42']);
  });
});

describe('query terms', () => {
  it.each([
    ['как и что не для', []],
    ['the and is my to be', []],
    ['подключение', ['подключен']],
    ['не работает VPN', ['работает', 'vpn']],
    ['оплатили картой', ['оплат', 'карт']],
    ['дом', ['дом']],
    ['домами', ['дом']],
    ['окно', ['окно']],
    ['4g', ['4g']],
    ['5 устройств', ['5', 'устройств']],
    ['چرا وصل نمی\u200Cشود', ['وصل', 'نمی', 'شود']],
    ['از به در', []],
    ['连', ['连']],
    ['连不上', ['连不', '不上']],
    ['连 不 上', ['连不', '不上']],
    ['vpn连不上', ['vp', 'pn', 'n连', '连不', '不上']],
    ['hello-world', ['hello', 'world']],
  ])('%j gives %j', (query, want) => {
    expect(query_terms(query)).toEqual(want);
  });

  it.each([
    ['подключение', 'подключен'],
    ['подключения', 'подключен'],
    ['серверами', 'сервер'],
    ['ключ', 'ключ'],
    ['vpnами', 'vpnами'],
    ['карта', 'карт'],
    ['сети', 'сети'],
  ])('stem(%j) is %j', (word, want) => {
    expect(stem(word)).toBe(want);
  });

  it('marks only terms that are not Chinese and longer than two letters', () => {
    expect(mark_terms('VPN не на сервере 5 دو')).toEqual(['vpn', 'сервер']);
    expect(mark_terms('连不上')).toEqual([]);
  });
});

const body = (title: string, kw: string[] = [], text = '') => ({ title, kw, html: `<p>${text}</p>`, text });
const art = (id: string, en: ReturnType<typeof body> | null, platforms = ['all'], extra: Partial<HelpArticle> = {}): HelpArticle => ({
  id,
  topic: 't',
  order: 1,
  platforms,
  updated: '2026-01-01',
  facts: [],
  ...(en ? { en } : {}),
  ...extra,
});
const doc = (articles: HelpArticle[]): HelpData => ({
  generated: '',
  data_at: { tariffs: '', metrics: '', releases: '' },
  langs: ['en'],
  topics: [],
  articles,
});
const ids = (list: Array<{ id: string }>) => list.map((a) => a.id);
const scores = (data: HelpData, query: string, platform?: string) =>
  score(index(data, 'en'), query, platform).map((s) => [s.entry.article.id, s.score]);

describe('index', () => {
  it('keeps the articles of the language with normalised title, keywords and text', () => {
    const data = doc([
      art('a', body('Ёлка: Setup!', ['One', 'TWO'], 'Some  Text.')),
      art('b', null, ['all'], { ru: body('Только русский') }),
    ]);
    const idx = index(data, 'en');
    expect(idx.map((e) => [e.article.id, e.title, e.kw, e.text])).toEqual([['a', 'елка setup', 'one two', 'some text']]);
    expect(ids(index(data, 'ru').map((e) => e.article))).toEqual(['b']);
  });

  it('skips what a document from the network should not hold', () => {
    const raw = {
      articles: [null, 7, { id: 'Bad Id', en: body('x') }, { id: 'ok', en: { title: 5 } }, { id: 'fine', en: { title: 'Fine', kw: 'no list' } }, { en: body('no id') }],
    };
    const idx = index(raw, 'en');
    expect(idx.map((e) => [e.article.id, e.kw])).toEqual([['fine', '']]);
    expect(index({}, 'en')).toEqual([]);
    expect(index(null, 'en')).toEqual([]);
  });
});

describe('search', () => {
  it('scores two terms found only in the title as (6 + 6) × 1.5, plus 2 for the platform', () => {
    const data = doc([art('a', body('Router setup guide')), art('w', body('Router setup guide'), ['windows'])]);
    expect(scores(data, 'router setup')).toEqual([
      ['a', 18],
      ['w', 18],
    ]);
    expect(scores(data, 'router setup', 'windows')).toEqual([
      ['w', 20],
      ['a', 18],
    ]);
  });

  it('scores a term alone in the text as 1, without the factor when another term is missing', () => {
    const data = doc([art('a', body('Something', [], 'a router here'))]);
    expect(scores(data, 'router missing')).toEqual([['a', 1]]);
    expect(scores(data, 'router')).toEqual([['a', 1.5]]);
  });

  it('adds title, keyword and text points per term', () => {
    const data = doc([art('a', body('Payment help', ['payment'], 'about payment'))]);
    expect(scores(data, 'payment')).toEqual([['a', 16.5]]);
  });

  it('an "all" platform entry earns no platform points', () => {
    const data = doc([art('a', body('Router'), ['all'])]);
    expect(scores(data, 'router', 'all')).toEqual([['a', 9]]);
    expect(scores(data, 'router', 'windows')).toEqual([['a', 9]]);
  });

  it('puts incidents first with 8 more points', () => {
    const data = doc([art('a', body('Router')), art('incident-1', body('Outage', [], 'router'))]);
    expect(scores(data, 'router')).toEqual([
      ['incident-1', 9.5],
      ['a', 9],
    ]);
  });

  it('keeps scores of at least 0.35 of the best: with a best of 20, 7 stays and 6 goes', () => {
    const data = doc([
      art('best', body('alpha bravo'), ['windows']),
      art('seven', body('xx', ['alpha'], 'alpha'), ['windows']),
      art('six', body('alpha')),
    ]);
    // best: (6+6)*1.5+2 = 20; seven: 4+1+2 = 7; six: 6
    expect(scores(data, 'alpha bravo', 'windows')).toEqual([
      ['best', 20],
      ['seven', 7],
    ]);
  });

  it('returns at most eight, equal scores in data order', () => {
    const many = Array.from({ length: 12 }, (_, i) => art(`n${i}`, body('Same router title')));
    expect(ids(search(index(doc(many), 'en'), 'router'))).toEqual(['n0', 'n1', 'n2', 'n3', 'n4', 'n5', 'n6', 'n7']);
  });

  it('gives nothing for a query without terms, not the whole list', () => {
    const data = doc([art('a', body('How to pay for it'))]);
    expect(search(index(data, 'en'), 'how to', null)).toEqual([]);
    expect(search(index(data, 'en'), '   ', null)).toEqual([]);
  });

  it('finds a stem inside longer words and ё as е', () => {
    const data = doc([
      art('ru', null, ['all'], { ru: body('Ошибка подключения к серверу') }),
      art('yo', null, ['all'], { ru: body('Зеленый значок') }),
    ]);
    const idx = index(data, 'ru');
    expect(ids(search(idx, 'подключение'))).toEqual(['ru']);
    expect(ids(search(idx, 'Зелёный'))).toEqual(['yo']);
  });

  it('searches Chinese by pairs of characters and single characters', () => {
    const data = doc([art('zh', null, ['all'], { zh: body('VPN 连不上怎么办') }), art('other', null, ['all'], { zh: body('如何付款') })]);
    const idx = index(data, 'zh');
    expect(ids(search(idx, '连不上'))).toEqual(['zh']);
    expect(ids(search(idx, '款'))).toEqual(['other']);
    expect(score(idx, '连不上')[0].score).toBe(18);
  });
});
