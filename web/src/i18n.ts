import { en, type MessageKey } from './messages/en';
import { ru } from './messages/ru';
import { fa } from './messages/fa';
import { zh } from './messages/zh';
import { NAMES } from './messages/names';

export type Lang = 'ru' | 'en' | 'fa' | 'zh';
export type Tables = Record<Lang, Partial<Record<string, string>>>;
export type Values = Record<string, string | number>;
export type Translator = (key: MessageKey | string, values?: Values) => string;

export const LANGS: readonly Lang[] = ['ru', 'en', 'fa', 'zh'];
export const TABLES: Tables = { ru, en, fa, zh };

const LOCALES: Record<Lang, string> = { ru: 'ru-RU', en: 'en-GB', fa: 'fa-IR', zh: 'zh-CN' };

function normalise(text: unknown): Lang | null {
  if (typeof text !== 'string') return null;
  const code = text.slice(0, 2).toLowerCase();
  if ((LANGS as readonly string[]).includes(code)) return code as Lang;
  if (code === 'uk' || code === 'be' || code === 'kk') return 'ru';
  return null;
}

function browser_language(): string | null {
  return typeof navigator !== 'undefined' && typeof navigator.language === 'string' ? navigator.language : null;
}

export function pick_language(setting: string | null | undefined, browser?: string | null): Lang {
  const web = browser === undefined ? browser_language() : browser;
  return normalise(setting) ?? normalise(web) ?? 'en';
}

// The screens' tables first, then the names for assistive technology.
export function make_translator(lang: Lang, tables: Tables = TABLES, names: Tables = NAMES): Translator {
  return (key, values) => {
    let text = tables[lang][key] ?? tables.en[key] ?? names[lang][key] ?? names.en[key] ?? key;
    if (values) {
      for (const [name, value] of Object.entries(values)) {
        // Only the first occurrence is replaced; a function keeps "$" in values literal.
        text = text.replace('{' + name + '}', () => String(value));
      }
    }
    return text;
  };
}

export const is_rtl = (lang: Lang) => lang === 'fa';
export const locale_of = (lang: Lang) => LOCALES[lang];
