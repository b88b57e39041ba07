// Text helpers of the help widget: HTML escapes, marked titles, dates.
import { persian_digits, TEXTS } from './texts';
import type { HelpLang } from './types';

const ESCAPES: Record<string, string> = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;' };

export const escape_html = (text: unknown) => String(text ?? '').replace(/[&<>"]/g, (c) => ESCAPES[c]);

const escape_re = (text: string) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

// The title as HTML with every occurrence of the terms wrapped in <mark>; the text is searched
// before it is escaped, and an occurrence that overlaps one already marked is skipped.
export function mark_title(title: string, terms: readonly string[]): string {
  const taken: Array<[number, number]> = [];
  for (const term of terms) {
    if (!term) continue;
    for (const m of title.matchAll(new RegExp(escape_re(term), 'giu'))) {
      const start = m.index ?? 0;
      const end = start + m[0].length;
      if (end > start && !taken.some(([a, b]) => start < b && a < end)) taken.push([start, end]);
    }
  }
  taken.sort((x, y) => x[0] - y[0]);
  let out = '';
  let at = 0;
  for (const [start, end] of taken) {
    out += escape_html(title.slice(at, start)) + '<mark>' + escape_html(title.slice(start, end)) + '</mark>';
    at = end;
  }
  return out + escape_html(title.slice(at));
}

const DATE = /^(\d{4})-(\d{2})-(\d{2})$/;

// An article's "updated" date; the short form leaves out the current year.
export function format_date(date: string, lang: HelpLang, long: boolean, now: Date = new Date()): string {
  const m = DATE.exec(date ?? '');
  if (!m) return '';
  const year = Number(m[1]);
  const month = Number(m[2]);
  const day = Number(m[3]);
  if (month < 1 || month > 12 || day < 1 || day > 31) return '';
  const with_year = long || year !== now.getFullYear();
  const name = TEXTS[lang].months[month - 1] ?? '';
  switch (lang) {
    case 'zh':
      return (with_year ? `${year}年` : '') + `${month}月${day}日`;
    case 'fa':
      return `${persian_digits(day)} ${name}` + (with_year ? ` ${persian_digits(year)}` : '');
    case 'en':
      return `${name} ${day}` + (with_year ? `, ${year}` : '');
    default:
      return `${day} ${name}` + (with_year ? ` ${year}` : '');
  }
}
