// Building blocks of the built-in help copy: "{{key}}" in a body is the app's own label for that
// message key in the article's language, "{{web}}" the web site's address.
import { TABLES } from '../i18n';
import { WEB_HOST } from '../service';
import { escape_html } from './format';
import type { HelpArticle, HelpBody, HelpLang } from './types';

export const HELP_LANGS: readonly HelpLang[] = ['ru', 'en', 'fa', 'zh'];

// title, keywords, body
export type Copy = readonly [string, readonly string[], string];

const ENTITIES: Record<string, string> = { '&amp;': '&', '&lt;': '<', '&gt;': '>', '&quot;': '"' };

export const plain_text = (html: string) =>
  html
    .replace(/<[^>]*>/g, ' ')
    .replace(/&(amp|lt|gt|quot);/g, (e) => ENTITIES[e])
    .replace(/\s+/g, ' ')
    .trim();

export function fill(lang: HelpLang, html: string): string {
  return html
    .replace(/\{\{web\}\}/g, WEB_HOST)
    .replace(/\{\{([a-z0-9_.]+)\}\}/g, (token, key: string) => {
      const text = TABLES[lang][key];
      return text === undefined ? token : escape_html(text);
    });
}

export function article(
  id: string,
  topic: string,
  order: number,
  platforms: string[],
  updated: string,
  facts: string[],
  copies: Record<HelpLang, Copy>,
): HelpArticle {
  const out: HelpArticle = { id, topic, order, platforms, updated, facts };
  for (const lang of HELP_LANGS) {
    const [title, kw, body] = copies[lang];
    const html = fill(lang, body);
    const member: HelpBody = { title, kw: [...kw], html, text: plain_text(html) };
    out[lang] = member;
  }
  return out;
}
