// What the subscription card shows, from the stored subscription and the back end's facts.
import { days_left } from './format';
import type { SubFacts, Subscription } from './types';

// Expiry dates further away than five years of 365 days mean "no end".
const FAR_SECONDS = 157_680_000;

export interface SubscriptionView {
  expiry: number;
  days: number | null;
  free: boolean;
  ended: boolean;
  warning: boolean;
  main: 'sub.free' | 'sub.expired' | 'sub.today' | 'sub.until' | 'sub.noend';
  second: 'sub.free.desc' | 'sub.days' | null;
  button: 'sub.upgrade' | 'sub.buy' | 'sub.renew';
  primary: boolean;
}

export function subscription_view(sub: Subscription, facts: SubFacts | null, now_ms: number = Date.now()): SubscriptionView {
  const e = sub.meta.userinfo?.expire ?? 0;
  const far = e > now_ms / 1000 + FAR_SECONDS;
  const expiry = facts ? facts.expire : far ? 0 : e;
  const days = expiry ? days_left(expiry, now_ms) : null;
  const free = facts ? facts.free : !!sub.meta.info_text && expiry === 0;
  const ended = days !== null && days < 0;
  const warning = days !== null && days >= 0 && days <= 3;
  const main = free ? 'sub.free' : ended ? 'sub.expired' : days === 0 ? 'sub.today' : expiry ? 'sub.until' : 'sub.noend';
  const second = free ? 'sub.free.desc' : days !== null && days > 0 ? 'sub.days' : null;
  const button = free ? 'sub.upgrade' : ended ? 'sub.buy' : 'sub.renew';
  return { expiry, days, free, ended, warning, main, second, button, primary: ended || warning || free };
}
