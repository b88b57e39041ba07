// The help centre widget: draws its own markup into a container, routes by the location hash
// ("#help/" + article id) and reports what the reader does through onEvent.
import './widget.css';
import { SUPPORT_CHAT_URL } from '../service';
import { escape_html, format_date, mark_title } from './format';
import { ARTICLE_ID, index, mark_terms, norm, score, search } from './search';
import { has_texts, QUICK_LINKS, TEXTS } from './texts';
import type { HelpArticle, HelpData, HelpLang, HelpTopic, IndexEntry } from './types';

export type HelpEvent = 'open' | 'search_empty' | 'helpful' | 'not_helpful' | 'contact';

export interface MountOptions {
  lang?: string;
  data?: HelpData;
  src?: string;
  platform?: string;
  supportUrl?: string;
  onEvent?: (name: HelpEvent, details: Record<string, unknown>) => void;
}

export interface HelpWidget {
  search: (query: string) => HelpArticle[];
  destroy: () => void;
}

const CLASS = 'tuq-help';
const DEBOUNCE_MS = 120;
const ARTICLE_HASH = /^#help\/([a-z0-9-]+)$/;

// Elements an article body may use; anything else is unwrapped, and these are dropped whole.
const KEEP = new Set(['P', 'OL', 'UL', 'LI', 'A', 'H3', 'B', 'STRONG', 'BR']);
const DROP = new Set(['SCRIPT', 'STYLE', 'TEMPLATE', 'IFRAME', 'OBJECT', 'EMBED', 'NOSCRIPT', 'SVG', 'MATH', 'TEXTAREA', 'SELECT', 'TITLE']);

// The article body, rebuilt from the allowed elements only: the document comes from the
// network, so no attribute but a link's address survives, and "#id" links point into the help.
export function article_fragment(html: string): DocumentFragment {
  const tpl = document.createElement('template');
  tpl.innerHTML = html;
  const out = document.createDocumentFragment();
  const copy = (from: Node, to: Node) => {
    for (const node of Array.from(from.childNodes)) {
      if (node.nodeType === Node.TEXT_NODE) {
        to.appendChild(document.createTextNode(node.textContent ?? ''));
      } else if (node.nodeType === Node.ELEMENT_NODE) {
        const el = node as Element;
        const tag = el.tagName.toUpperCase();
        if (DROP.has(tag)) continue;
        if (!KEEP.has(tag)) {
          copy(el, to);
          continue;
        }
        const clean = document.createElement(tag.toLowerCase());
        if (tag === 'A') {
          const href = el.getAttribute('href') ?? '';
          const id = href.startsWith('#') ? href.slice(1) : '';
          if (id && ARTICLE_ID.test(id)) clean.setAttribute('href', '#help/' + id);
          else if (href.startsWith('#')) clean.setAttribute('href', href);
          else if (href.startsWith('https://')) {
            clean.setAttribute('href', href);
            clean.setAttribute('target', '_blank');
            clean.setAttribute('rel', 'noopener noreferrer');
          }
        }
        copy(el, clean);
        to.appendChild(clean);
      }
    }
  };
  copy(tpl.content, out);
  return out;
}

let mounts = 0;

export function mount(container: HTMLElement, options: MountOptions = {}): HelpWidget {
  const lang: HelpLang = has_texts(options.lang) ? options.lang : 'ru';
  const tx = TEXTS[lang];
  const platform = options.platform || null;
  const support = options.supportUrl || SUPPORT_CHAT_URL;
  const field_id = `tuq-help-q-${++mounts}`;

  let data: HelpData | null = null;
  let entries: IndexEntry[] = [];
  let topic = 'all';
  let query = '';
  const votes = new Set<string>();
  let article_id: string | null = null;
  let empty_reported: string | null = null;
  let typing: ReturnType<typeof setTimeout> | undefined;
  let alive = true;

  container.classList.add(CLASS);
  container.setAttribute('lang', lang);
  container.setAttribute('dir', lang === 'fa' ? 'rtl' : 'ltr');

  const report = (name: HelpEvent, details: Record<string, unknown>) => {
    try {
      options.onEvent?.(name, details);
    } catch {
      /* the host's errors are not the widget's */
    }
  };

  const topics = (): HelpTopic[] =>
    Array.isArray(data?.topics) ? data!.topics.filter((t) => t && typeof t.id === 'string') : [];
  const topic_name = (id: string) => {
    const t = topics().find((x) => x.id === id);
    const name = t?.name?.[lang];
    return typeof name === 'string' ? name : '';
  };
  const entry_of = (id: string) => entries.find((e) => e.article.id === id) ?? null;

  const contact_html = () =>
    `<div class="th-contact"><b>${escape_html(tx.notFound)}</b><p>${escape_html(tx.notFound2)}</p>` +
    `<a class="th-contact-btn" href="${escape_html(support)}" target="_blank" rel="noopener noreferrer" data-act="contact">${escape_html(tx.contact)}</a></div>`;

  const clear_hash = () => {
    if (!location.hash) return;
    history.replaceState(history.state, '', location.pathname + location.search);
  };

  const scroll_top = () => {
    for (let el: HTMLElement | null = container; el; el = el.parentElement) if (el.scrollTop) el.scrollTop = 0;
  };

  // The list entries for the current query or topic.
  const listed = (): IndexEntry[] => {
    if (query) return score(entries, query, platform).map((s) => s.entry);
    if (topic !== 'all') return entries.filter((e) => e.article.topic === topic);
    if (!platform) return entries;
    const own = entries.filter((e) => e.article.platforms.includes(platform));
    return [...own, ...entries.filter((e) => !e.article.platforms.includes(platform))];
  };

  let parts: { top: HTMLElement; live: HTMLElement; list: HTMLElement } | null = null;

  const draw_list_parts = () => {
    if (!parts) return;
    const quick = QUICK_LINKS.filter(([id]) => entry_of(id));
    let top = '';
    if (quick.length) {
      top +=
        `<h3 class="th-sub">${escape_html(tx.quick)}</h3><div class="th-quick">` +
        quick.map(([id, label]) => `<a class="th-pill" href="#help/${id}" data-go="${id}">${escape_html(label[lang])}</a>`).join('') +
        '</div>';
    }
    if (!query) {
      const chips: Array<[string, string]> = [['all', tx.all], ...topics().map((t): [string, string] => [t.id, topic_name(t.id)])];
      top +=
        `<div class="th-topics" role="group">` +
        chips
          .map(
            ([id, name]) =>
              `<button type="button" class="th-topic${id === topic ? ' th-on' : ''}" aria-pressed="${id === topic}" data-topic="${escape_html(id)}">${escape_html(name)}</button>`,
          )
          .join('') +
        '</div>';
    }
    parts.top.innerHTML = top;

    const items = listed();
    parts.live.textContent = query ? tx.results(items.length) : '';
    const marks = query ? mark_terms(query) : [];
    let list = '';
    if (items.length) {
      list =
        '<ul class="th-items">' +
        items
          .map((e) => {
            const title = query ? mark_title(e.body.title, marks) : escape_html(e.body.title);
            const meta = [topic_name(e.article.topic), format_date(e.article.updated, lang, false)].filter(Boolean);
            return (
              `<li><a class="th-item" href="#help/${e.article.id}" data-go="${e.article.id}">` +
              `<span class="th-item-title">${title}</span>` +
              `<span class="th-item-meta">${meta.map(escape_html).join(' · ')}</span></a></li>`
            );
          })
          .join('') +
        '</ul>';
    } else {
      list = `<div class="th-empty"><b>${escape_html(tx.none)}</b><p>${escape_html(tx.none2)}</p></div>`;
    }
    parts.list.innerHTML = list + contact_html();
    if (query && !items.length && empty_reported !== query) {
      empty_reported = query;
      report('search_empty', { q: query, lang });
    }
  };

  const draw_list = () => {
    article_id = null;
    container.innerHTML =
      `<div class="th-view th-list"><h2 class="th-title">${escape_html(tx.title)}</h2><p class="th-lead">${escape_html(tx.lead)}</p>` +
      `<label class="th-hidden" for="${field_id}">${escape_html(tx.ph)}</label>` +
      `<input class="th-search" id="${field_id}" type="search" autocomplete="off" spellcheck="false" placeholder="${escape_html(tx.ph)}">` +
      `<div class="th-top"></div><p class="th-count" role="status" aria-live="polite"></p><div class="th-rest"></div></div>`;
    const input = container.querySelector('input') as HTMLInputElement;
    input.value = query;
    // The field stays while the list below it is redrawn, so focus, caret and input method stay too.
    input.addEventListener('input', () => {
      clearTimeout(typing);
      typing = setTimeout(() => {
        if (!alive || article_id !== null) return;
        query = input.value.trim();
        draw_list_parts();
      }, DEBOUNCE_MS);
    });
    parts = {
      top: container.querySelector('.th-top') as HTMLElement,
      live: container.querySelector('.th-count') as HTMLElement,
      list: container.querySelector('.th-rest') as HTMLElement,
    };
    draw_list_parts();
  };

  const draw_vote = () => {
    const box = container.querySelector('.th-vote');
    if (!box || article_id === null) return;
    box.innerHTML = votes.has(article_id)
      ? `<p>${escape_html(tx.thanks)}</p>`
      : `<span>${escape_html(tx.helped)}</span><button type="button" class="th-pill" data-vote="yes">${escape_html(tx.yes)}</button>` +
        `<button type="button" class="th-pill" data-vote="no">${escape_html(tx.no)}</button>`;
  };

  const draw_article = (entry: IndexEntry) => {
    parts = null;
    article_id = entry.article.id;
    clearTimeout(typing);
    report('open', { id: article_id, lang, q: query || null });
    const date = format_date(entry.article.updated, lang, true);
    container.innerHTML =
      `<div class="th-view th-article"><button type="button" class="th-back" data-act="back"><span aria-hidden="true">${lang === 'fa' ? '→' : '←'}</span> ${escape_html(tx.back)}</button>` +
      `<h2 class="th-title" tabindex="-1">${escape_html(entry.body.title)}</h2>` +
      (date ? `<p class="th-updated">${escape_html(tx.updated)}: ${escape_html(date)}</p>` : '') +
      `<div class="th-body"></div><div class="th-vote"></div>${contact_html()}</div>`;
    container.querySelector('.th-body')!.appendChild(article_fragment(entry.body.html));
    draw_vote();
    (container.querySelector('.th-title') as HTMLElement).focus({ preventScroll: true });
    scroll_top();
  };

  const route = () => {
    if (!alive || !data) return;
    const m = ARTICLE_HASH.exec(location.hash);
    const entry = m ? entry_of(m[1]) : null;
    if (entry) return draw_article(entry);
    if (m) clear_hash();
    draw_list();
  };

  const on_click = (e: MouseEvent) => {
    const target = e.target as Element | null;
    const el = target?.closest?.('[data-go],[data-topic],[data-vote],[data-act]') as HTMLElement | null;
    if (!el || !container.contains(el)) return;
    if (el.dataset.go) {
      e.preventDefault();
      location.hash = 'help/' + el.dataset.go;
    } else if (el.dataset.topic) {
      topic = el.dataset.topic;
      draw_list_parts();
    } else if (el.dataset.vote && article_id !== null) {
      votes.add(article_id);
      report(el.dataset.vote === 'yes' ? 'helpful' : 'not_helpful', { id: article_id, lang });
      draw_vote();
    } else if (el.dataset.act === 'back') {
      if (history.length > 1 && ARTICLE_HASH.test(location.hash)) history.back();
      else {
        clear_hash();
        route();
      }
    } else if (el.dataset.act === 'contact') {
      report('contact', { id: article_id, q: query || null, lang });
    }
  };

  const start = (doc: HelpData) => {
    data = doc;
    entries = index(doc, lang);
    window.addEventListener('hashchange', route);
    route();
  };

  container.addEventListener('click', on_click);

  if (options.data) start(options.data);
  else if (options.src) {
    fetch(options.src, { cache: 'no-cache' })
      .then((r) => (r.ok ? r.json() : Promise.reject(new Error('status ' + r.status))))
      .then((doc) => {
        if (!alive) return;
        if (!doc || typeof doc !== 'object') throw new Error('not a help document');
        start(doc as HelpData);
      })
      .catch(() => {
        if (alive) container.innerHTML = `<div class="th-view"><h2 class="th-title">${escape_html(tx.title)}</h2>${contact_html()}</div>`;
      });
  } else start({ generated: '', data_at: { tariffs: '', metrics: '', releases: '' }, langs: [], topics: [], articles: [] });

  return {
    search: (q: string) => search(entries, q, platform),
    destroy: () => {
      if (!alive) return;
      alive = false;
      clearTimeout(typing);
      window.removeEventListener('hashchange', route);
      container.removeEventListener('click', on_click);
      container.replaceChildren();
      container.classList.remove(CLASS);
      container.removeAttribute('lang');
      container.removeAttribute('dir');
    },
  };
}

// Published on the page's global object for the service's own pages and for tests.
export const TuqHelp = { mount, search, index, norm };

declare global {
  interface Window {
    TuqHelp?: typeof TuqHelp;
  }
}

