// Which desktop notification a change of the picture asks for.
import { days_left } from './format';

export const status_key = (state: string, error: string | null | undefined) => state + (error ?? '');

// prev is the key of the previous snapshot, empty before the first one.
export function status_notification(prev: string, state: string, error: string | null | undefined): string | null {
  const key = status_key(state, error);
  if (!prev || prev === key) return null;
  if (state === 'connected' && !prev.startsWith('connected')) return 'notify.connected';
  if (state === 'disconnected' && error === 'dropped') return 'notify.dropped';
  if (state === 'disconnected' && prev.startsWith('disconnecting')) return 'notify.disconnected';
  return null;
}

// The expiry reminder for an expiry in Unix seconds (0: none), or null.
export function expiry_notification(
  expiry: number,
  notifications: boolean,
  expire_notice: boolean,
  now_ms: number = Date.now(),
): { key: string; n?: number } | null {
  if (!expiry || !notifications || !expire_notice) return null;
  const d = days_left(expiry, now_ms);
  if (d < 0 || d > 3) return null;
  return d === 0 ? { key: 'sub.today' } : { key: 'notify.expiring', n: d };
}
