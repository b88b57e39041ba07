// The buy sheet's arithmetic and choices: terms, providers, currencies, discounts, payments.
import type { Lang } from './i18n';

export interface Plan {
  key: string;
  name: string;
  devices: number;
  bypass_gb: number;
  month_price: number;
  month_usd?: number | null;
}

export interface TariffOption {
  devices: number;
  price: number;
  usd?: number | null;
}

export interface Tariff {
  code: string;
  days: number;
  plan: string;
  pass?: boolean;
  usd_save?: number | null;
  options: TariffOption[];
}

export interface Catalogue {
  providers: string[];
  plans: Plan[];
  tariffs: Tariff[];
  plan?: string | null;
  keep_devices?: number | null;
  discount?: number | null;
  frozen_days?: number;
}

export interface CryptoInvoice {
  network: string;
  address: string;
  amount: string;
  expires_at?: string | number | null;
}

export interface PaymentRecord {
  id: string;
  pay_url?: string | null;
  applied?: boolean;
  crypto?: CryptoInvoice | null;
  status?: string;
  to_balance?: number;
  reason?: string | null;
}

const list = <T>(v: unknown): T[] => (Array.isArray(v) ? v.filter((x) => x && typeof x === 'object') : []);

// The catalogue as the sheet uses it: missing lists are empty and tariffs with "pass" are dropped.
export function read_catalogue(raw: any): Catalogue {
  const cat = raw && typeof raw === 'object' ? raw : {};
  return {
    ...cat,
    providers: Array.isArray(cat.providers) ? cat.providers.filter((p: unknown) => typeof p === 'string') : [],
    plans: list<Plan>(cat.plans),
    tariffs: list<Tariff>(cat.tariffs)
      .filter((t) => t.pass !== true)
      .map((t) => ({ ...t, options: list<TariffOption>(t.options) })),
  };
}

export function tariff_months(days: number): number {
  const d = Number(days) || 0;
  if (d <= 1) return 0;
  if (d >= 360) return 12;
  return Math.round(d / 30);
}

export const term_key = (months: number) => (months === 0 ? 'period.day' : `period.${months}`);

// Card and bank payments only in Russian; the account balance only for a signed-in user.
const WORLDWIDE = ['usdt_trc20', 'usdt_ton', 'cryptobot', 'balance'];

export function provider_allowed(key: string, signed_in: boolean, lang: Lang): boolean {
  if (key.startsWith('payhot')) return false;
  if (key === 'balance' && !signed_in) return false;
  return lang === 'ru' || WORLDWIDE.includes(key);
}

const discounting = (percent: number | null | undefined): percent is number =>
  typeof percent === 'number' && percent > 0;

// Whole roubles, a half going to the even neighbour; never below one rouble.
export function discount_kopecks(price: number, percent?: number | null): number {
  if (!discounting(percent)) return price;
  const roubles = (price * (100 - percent)) / 100 / 100;
  const floor = Math.floor(roubles);
  const whole =
    Math.abs(roubles - floor - 0.5) <= 0.000000001 ? (floor % 2 === 0 ? floor : floor + 1) : Math.round(roubles);
  return Math.max(100, whole * 100);
}

export function discount_cents(cents: number, percent?: number | null): number {
  if (!discounting(percent)) return cents;
  return Math.max(1, Math.round((cents * (100 - percent)) / 100));
}

export function payment_outcome_key(p: PaymentRecord): 'buy.back_part' | 'buy.back_discount' | null {
  if (p.applied !== true || !((p.to_balance ?? 0) > 0)) return null;
  return p.reason === 'part' ? 'buy.back_part' : 'buy.back_discount';
}

export function pick_plan(cat: Catalogue, recommended: string): string | null {
  const has = (key: unknown) => typeof key === 'string' && cat.plans.some((p) => p.key === key);
  if (has(cat.plan)) return cat.plan as string;
  if (has(recommended)) return recommended;
  return cat.plans[0]?.key ?? null;
}

export function offered_providers(cat: Catalogue, signed_in: boolean, lang: Lang, failed: readonly string[]): string[] {
  return cat.providers.filter((p) => provider_allowed(p, signed_in, lang) && !failed.includes(p));
}

// After a provider failed: the next offered one (wrapping), or null when it was the only one.
export function next_provider(offered: readonly string[], failed: string): string | null {
  if (offered.length <= 1) return null;
  const i = offered.indexOf(failed);
  return offered[(i + 1) % offered.length];
}

export function terms_of(cat: Catalogue, plan: string | null): Tariff[] {
  return cat.tariffs.filter((t) => t.plan === plan).sort((a, b) => (Number(a.days) || 0) - (Number(b.days) || 0));
}

export const chosen_tariff = (terms: Tariff[], months: number): Tariff | null =>
  terms.find((t) => tariff_months(t.days) === months) ?? terms[0] ?? null;

export const chosen_option = (tariff: Tariff | null, devices: number): TariffOption | null =>
  tariff ? (tariff.options.find((o) => o.devices === devices) ?? tariff.options[0] ?? null) : null;

const has_number = (v: unknown) => typeof v === 'number' && Number.isFinite(v);

// Dollars only outside Russian and only when every plan and every option carries them.
export function dollar_mode(lang: Lang, cat: Catalogue | null): boolean {
  return (
    lang !== 'ru' &&
    cat !== null &&
    cat.plans.every((p) => has_number(p.month_usd)) &&
    cat.tariffs.every((t) => t.options.every((o) => has_number(o.usd)))
  );
}

// Prices in the unit of the mode: US cents in dollar mode, else kopecks.
export const option_price = (o: TariffOption, dollars: boolean) => (dollars ? Number(o.usd) : o.price);
export const month_price = (p: Plan, dollars: boolean) => (dollars ? Number(p.month_usd) : p.month_price);
export const discounted = (amount: number, percent: number, dollars: boolean) =>
  dollars ? discount_cents(amount, percent) : discount_kopecks(amount, percent);

// The yearly term's note: shown while twelve months cost at most nine single months.
export function annual_note(terms: Tariff[], tariff: Tariff | null, option: TariffOption | null, dollars: boolean): boolean {
  if (!tariff || !option || tariff_months(tariff.days) !== 12) return false;
  const month = terms.find((t) => tariff_months(t.days) === 1);
  const same = month?.options.find((o) => o.devices === option.devices);
  if (!same) return false;
  return option_price(option, dollars) <= 9 * option_price(same, dollars);
}

// The first letter upper-cased in the given locale.
export function capitalise(text: string, locale: string): string {
  const first = text.codePointAt(0);
  if (first === undefined) return text;
  const head = String.fromCodePoint(first);
  return head.toLocaleUpperCase(locale) + text.slice(head.length);
}

export interface ApiRequest {
  public: boolean;
  path: string;
  body?: Record<string, unknown>;
}

// Payment creation: with the account's token when signed in, else by subscription key.
export function payment_request(
  signed_in: boolean,
  key: string,
  tariff: string,
  provider: string,
  devices: number,
  client: string,
): ApiRequest {
  const body: Record<string, unknown> = { tariff, provider, devices };
  if (signed_in) return { public: false, path: 'payments', body: { ...body, client } };
  return { public: true, path: `sub/${key}/payments`, body };
}

// A payment id comes from the back end: encoded, it stays one path segment.
export function payment_status_request(signed_in: boolean, key: string, id: string): ApiRequest {
  const pid = encodeURIComponent(String(id));
  return signed_in ? { public: false, path: `payments/${pid}` } : { public: true, path: `sub/${key}/payments/${pid}` };
}

export const is_ended = (p: PaymentRecord) => p.status === 'canceled' || p.status === 'failed';

export type PollEnd =
  | { kind: 'applied'; payment: PaymentRecord }
  | { kind: 'canceled'; payment: PaymentRecord }
  | { kind: 'gave_up' }
  | { kind: 'closed' };

const wait = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

// Asks for a payment's status until it is applied or ended, the attempts are used up or the
// sheet has been closed. Errors only use up an attempt.
export async function poll_payment(
  fetch_status: () => Promise<PaymentRecord>,
  pause_ms: number,
  attempts: number,
  is_open: () => boolean,
  sleep: (ms: number) => Promise<void> = wait,
): Promise<PollEnd> {
  for (let i = 0; i < attempts; i++) {
    if (!is_open()) return { kind: 'closed' };
    await sleep(pause_ms);
    if (!is_open()) return { kind: 'closed' };
    let p: PaymentRecord;
    try {
      p = await fetch_status();
    } catch {
      continue;
    }
    if (!is_open()) return { kind: 'closed' };
    if (p && p.applied === true) return { kind: 'applied', payment: p };
    if (p && is_ended(p)) return { kind: 'canceled', payment: p };
  }
  return is_open() ? { kind: 'gave_up' } : { kind: 'closed' };
}

// The crypto stage's manual check: the text to show for a payment that is not applied yet.
export function crypto_check_key(p: PaymentRecord, expires_ms: number, now_ms: number = Date.now()): string {
  if (is_ended(p)) return 'usdt.expired';
  return expires_ms > 0 && expires_ms < now_ms ? 'usdt.late' : 'usdt.not_yet';
}
