import { describe, expect, it } from 'vitest';
import { subscription_view } from '../../src/subscription_view';
import type { SubFacts, Subscription, UserInfo } from '../../src/types';

const now = Date.UTC(2026, 11, 20, 12);
const DAY = 86_400;
const at = (days: number) => Math.floor(now / 1000 + days * DAY);

function sub(userinfo: UserInfo | null, info_text: string | null = null): Subscription {
  return {
    url: 'https://sub.example.invalid/k',
    meta: {
      title: null,
      userinfo,
      update_interval_h: null,
      announce: null,
      support_url: null,
      web_page_url: null,
      fallback_url: null,
      ping_type: null,
      info_text,
      info_color: null,
      info_button_text: null,
      info_button_link: null,
      expire_notice: true,
      expire_button_link: null,
      device_limit_reached: false,
    },
    updated_at: 0,
    notice: [],
    last_error: null,
  };
}
const ui = (expire: number): UserInfo => ({ upload: 0, download: 0, total: 0, expire });
const pick = (v: ReturnType<typeof subscription_view>) => [v.main, v.second, v.days, v.button, v.primary, v.ended, v.warning];

describe('subscription_view', () => {
  it.each<[string, Subscription, SubFacts | null, unknown[]]>([
    ['ten years ahead: no end date', sub(ui(at(3650))), null, ['sub.noend', null, null, 'sub.renew', false, false, false]],
    ['two days ahead: warning', sub(ui(at(2.5))), null, ['sub.until', 'sub.days', 2, 'sub.renew', true, false, true]],
    ['twenty days ahead', sub(ui(at(20.5))), null, ['sub.until', 'sub.days', 20, 'sub.renew', false, false, false]],
    ['last day', sub(ui(at(0.5))), null, ['sub.today', null, 0, 'sub.renew', true, false, true]],
    ['in the past: ended', sub(ui(at(-3))), null, ['sub.expired', null, -3, 'sub.buy', true, true, false]],
    ['no userinfo, no info text', sub(null), null, ['sub.noend', null, null, 'sub.renew', false, false, false]],
    ['info text without expiry: free', sub(null, 'Free plan'), null, ['sub.free', 'sub.free.desc', null, 'sub.upgrade', true, false, false]],
    ['info text with an expiry: not free', sub(ui(at(10.5)), 'x'), null, ['sub.until', 'sub.days', 10, 'sub.renew', false, false, false]],
    ['facts win over headers', sub(ui(at(3650))), { free: false, expire: at(1.5), frozenDays: 0 }, ['sub.until', 'sub.days', 1, 'sub.renew', true, false, true]],
    ['facts say free', sub(ui(at(30))), { free: true, expire: 0, frozenDays: 0 }, ['sub.free', 'sub.free.desc', null, 'sub.upgrade', true, false, false]],
    ['facts without expiry', sub(ui(at(30))), { free: false, expire: 0, frozenDays: 0 }, ['sub.noend', null, null, 'sub.renew', false, false, false]],
  ])('%s', (_name, s, facts, want) => {
    expect(pick(subscription_view(s, facts, now))).toEqual(want);
  });
});
