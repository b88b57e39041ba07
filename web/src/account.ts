// The account screen's and the facts loader's dealings with the back end, as pure functions.
import { is_api_error } from './errors';
import { to_millis } from './format';
import type { Lang } from './i18n';
import type { ApiError, SubFacts } from './types';

// Back-end records; only the members the page reads.
export interface AccountInfo {
  email?: string | null;
  balance?: number;
  subscription?: {
    url?: string;
    frozen?: boolean;
    device_limit?: number | null;
    plan?: string;
    keep_devices?: number;
  } | null;
  trial?: { available?: boolean; days?: number; needs_email?: boolean } | null;
  discount?: { percent?: number } | null;
}

export interface DeviceEntry {
  hwid: string;
  platform?: string;
  model?: string;
}

export interface SubPublicStatus {
  status?: string;
  free?: boolean;
  expire_at?: string | number | null;
}

// The key of a subscription URL: its last non-empty path segment. It goes into API paths,
// so it is always percent-encoded and can never add a segment, a query or a fragment.
export function subscription_key(url: string): string {
  const parts = url.split('/').filter((p) => p !== '');
  return encodeURIComponent(parts.length ? parts[parts.length - 1] : '');
}

export const as_api_error = (e: unknown): ApiError | null => (is_api_error(e) ? e : null);

// A number the back end sent, or the fallback when it sent anything else.
export const num = (v: unknown, fallback = 0): number => (typeof v === 'number' && Number.isFinite(v) ? v : fallback);

type PublicGet = (path: string) => Promise<any>;

// Frozen days of a subscription key: its renewal catalogue's frozen_days when its public status
// is "DISABLED". Rejects when the status call fails.
export async function fetch_subscription_facts(key: string, publicGet: PublicGet): Promise<SubFacts> {
  const status: SubPublicStatus = (await publicGet(`sub/${key}`)) ?? {};
  let frozenDays = 0;
  if (status.status === 'DISABLED') {
    try {
      const renew = await publicGet(`sub/${key}/renew`);
      frozenDays = Math.max(0, Math.floor(num(renew?.frozen_days)));
    } catch {
      frozenDays = 0;
    }
  }
  return { free: !!status.free, expire: Math.floor(to_millis(status.expire_at) / 1000), frozenDays };
}

// One run of the facts loader. Returns the facts to hold (null for none), or undefined when a
// newer run replaced this one; set_frozen follows every successful answer and "no subscription".
export async function load_subscription_facts(
  url: string | null,
  publicGet: PublicGet,
  set_frozen: (frozen: boolean) => void,
  current: () => boolean,
): Promise<SubFacts | null | undefined> {
  if (url === null) {
    set_frozen(false);
    return null;
  }
  let facts: SubFacts;
  try {
    facts = await fetch_subscription_facts(subscription_key(url), publicGet);
  } catch {
    // The native flag keeps its last value.
    return current() ? null : undefined;
  }
  if (!current()) return undefined;
  set_frozen(facts.frozenDays > 0);
  return facts;
}

// How the support link is shown: "@name" on the chat service's short-link host, else the
// address without its scheme.
export function support_label(link: string, chat_host: string): string {
  const m = /^https?:\/\/([^/?#]+)\/+([A-Za-z0-9_]+)/i.exec(link);
  if (m && m[1].toLowerCase() === chat_host.toLowerCase()) return '@' + m[2];
  return link.replace(/^https?:\/\//i, '');
}

export function host_of(url: string): string {
  try {
    return new URL(url).hostname;
  } catch {
    return url;
  }
}

// The "Updated" row's time: "just now" below 90 seconds, else day, short month and time.
export function updated_time(updated_at: number, locale: string, just_now: string, now_ms: number = Date.now()): string {
  if (now_ms - updated_at * 1000 < 90_000) return just_now;
  return new Intl.DateTimeFormat(locale, { day: 'numeric', month: 'short', hour: '2-digit', minute: '2-digit' }).format(
    new Date(updated_at * 1000),
  );
}

export const device_title = (d: DeviceEntry) => d.model || d.platform || '—';

export const list_separator = (lang: Lang) => (lang === 'fa' ? '، ' : lang === 'zh' ? '，' : ', ');

// The sign-in form's check before anything is sent: a message key, or null to go on.
export function sign_in_problem(email: string, password: string): 'api.bad_email' | 'api.bad_credentials' | null {
  if (!email.includes('@')) return 'api.bad_email';
  if (password === '') return 'api.bad_credentials';
  return null;
}
