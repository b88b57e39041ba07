import { describe, expect, it } from 'vitest';
import { expiry_notification, status_key, status_notification } from '../../src/notify_rules';

describe('status_notification', () => {
  it.each([
    ['', 'connected', null, null],
    ['', 'disconnected', 'dropped', null],
    ['disconnected', 'connecting', null, null],
    ['connecting', 'connected', null, 'notify.connected'],
    ['disconnected', 'connected', null, 'notify.connected'],
    ['connected', 'connected', null, null],
    ['connected', 'disconnected', 'dropped', 'notify.dropped'],
    ['disconnecteddropped', 'disconnected', 'dropped', null],
    ['connected', 'disconnecting', null, null],
    ['disconnecting', 'disconnected', null, 'notify.disconnected'],
    ['connecting', 'disconnected', 'core_timeout', null],
    ['connected', 'disconnected', 'core_exited:1', null],
    ['disconnecting', 'disconnected', 'dropped', 'notify.dropped'],
  ])('from %j to %s/%j sends %j', (prev, state, error, want) => {
    expect(status_notification(prev, state, error)).toBe(want);
  });

  it('keys are the state followed by the error', () => {
    expect([status_key('disconnected', 'dropped'), status_key('connected', null)]).toEqual(['disconnecteddropped', 'connected']);
  });
});

describe('expiry_notification', () => {
  const now = Date.UTC(2026, 11, 20, 12);
  const in_days = (d: number) => now / 1000 + d * 86_400;
  it.each([
    [in_days(2), true, true, { key: 'notify.expiring', n: 2 }],
    [in_days(3.5), true, true, { key: 'notify.expiring', n: 3 }],
    [in_days(0.5), true, true, { key: 'sub.today' }],
    [in_days(4), true, true, null],
    [in_days(-0.5), true, true, null],
    [in_days(2), false, true, null],
    [in_days(2), true, false, null],
    [0, true, true, null],
  ])('expiry %d, notifications %j, notice %j gives %j', (expiry, on, notice, want) => {
    expect(expiry_notification(expiry, on, notice, now)).toEqual(want);
  });
});
