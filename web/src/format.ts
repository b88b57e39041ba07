import type { Translator } from './i18n';

const UNITS = ['unit.b', 'unit.kb', 'unit.mb', 'unit.gb', 'unit.tb'] as const;

export function format_bytes(t: Translator, locale: string, bytes: unknown): string {
  let v = typeof bytes === 'number' && Number.isFinite(bytes) ? Math.max(0, bytes) : 0;
  let unit = 0;
  while (v >= 1024 && unit < UNITS.length - 1) {
    v /= 1024;
    unit++;
  }
  const num =
    unit === 0
      ? String(Math.round(v))
      : new Intl.NumberFormat(locale, { minimumFractionDigits: 1, maximumFractionDigits: 1 }).format(v);
  return num + ' ' + t(UNITS[unit]);
}

export function format_speed(t: Translator, locale: string, bytes_per_second: unknown): string {
  return format_bytes(t, locale, bytes_per_second) + t('unit.ps');
}

const two = (n: number) => String(n).padStart(2, '0');

export function format_clock(seconds: unknown): string {
  const s = typeof seconds === 'number' && Number.isFinite(seconds) ? Math.max(0, Math.floor(seconds)) : 0;
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const rest = s % 60;
  return h > 0 ? `${h}:${two(m)}:${two(rest)}` : `${two(m)}:${two(rest)}`;
}

export function format_roubles(t: Translator, locale: string, kopecks: number): string {
  const roubles = (Number(kopecks) || 0) / 100;
  const num = new Intl.NumberFormat(locale, { minimumFractionDigits: 0, maximumFractionDigits: 2 }).format(roubles);
  return num + ' ' + t('rub');
}

export function format_usd(locale: string, cents: number): string {
  return new Intl.NumberFormat(locale, {
    style: 'currency',
    currency: 'USD',
    currencyDisplay: 'narrowSymbol',
    minimumFractionDigits: 2,
    maximumFractionDigits: 2,
  }).format((Number(cents) || 0) / 100);
}

export function to_millis(value: unknown): number {
  if (typeof value === 'number') {
    if (!Number.isFinite(value)) return 0;
    return value < 1e12 ? value * 1000 : value;
  }
  if (typeof value === 'string') {
    // Date parsing takes at most milliseconds; longer fractions are cut first.
    const ms = Date.parse(value.replace(/(\.\d{3})\d+/, '$1'));
    return Number.isFinite(ms) ? ms : 0;
  }
  return 0;
}

export function days_left(expire_seconds: number, now_ms: number = Date.now()): number {
  return Math.floor((expire_seconds * 1000 - now_ms) / 86_400_000);
}
