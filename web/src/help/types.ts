// The help document the service publishes, and the page's built-in copy of it.

export type HelpLang = 'ru' | 'en' | 'fa' | 'zh';

export interface HelpTopic {
  id: string;
  name: Partial<Record<HelpLang, string>>;
}

export interface HelpBody {
  title: string;
  kw: string[];
  // Paragraphs, lists, links, third-level headings and bold text; "#id" links point to articles.
  html: string;
  // The same body as plain text, for search only.
  text: string;
}

export interface HelpArticle {
  id: string;
  topic: string;
  order: number;
  platforms: string[];
  updated: string;
  facts: string[];
  ru?: HelpBody;
  en?: HelpBody;
  fa?: HelpBody;
  zh?: HelpBody;
}

export interface HelpData {
  generated: string;
  data_at: { tariffs: string; metrics: string; releases: string };
  langs: HelpLang[];
  topics: HelpTopic[];
  articles: HelpArticle[];
}

// One searchable article of one language; title, kw and text are normalised.
export interface IndexEntry {
  article: HelpArticle;
  body: HelpBody;
  title: string;
  kw: string;
  text: string;
}
