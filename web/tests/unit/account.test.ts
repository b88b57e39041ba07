import { describe, expect, it } from 'vitest';
import {
  device_title,
  host_of,
  list_separator,
  load_subscription_facts,
  sign_in_problem,
  subscription_key,
  support_label,
  updated_time,
} from '../../src/account';
import type { SubFacts } from '../../src/types';

describe('subscription_key', () => {
  it.each([
    ['https://sub.example.invalid/Zk3pQ9vL2xYwT7', 'Zk3pQ9vL2xYwT7'],
    ['https://sub.example.invalid/Zk3pQ9vL2xYwT7/', 'Zk3pQ9vL2xYwT7'],
    ['https://sub.example.invalid/a/b//', 'b'],
    ['https://sub.example.invalid/key with space', 'key%20with%20space'],
    // A key can never reach into another path, a query or a fragment.
    ['https://sub.example.invalid/k?x=1', 'k%3Fx%3D1'],
    ['https://sub.example.invalid/k#frag', 'k%23frag'],
    ['https://sub.example.invalid/..', '..'],
    ['https://sub.example.invalid/ключ', '%D0%BA%D0%BB%D1%8E%D1%87'],
    ['', ''],
  ])('%j gives %j', (url, key) => {
    expect(subscription_key(url)).toBe(key);
  });
});

describe('support_label', () => {
  const chat = 'chat.example.invalid';
  it.each([
    ['https://chat.example.invalid/TuqSupport', '@TuqSupport'],
    ['https://chat.example.invalid/Tuq_Support_2?start=app', '@Tuq_Support_2'],
    ['http://CHAT.example.invalid//help_bot/more', '@help_bot'],
    ['https://chat.example.invalid/', 'chat.example.invalid/'],
    ['https://www.example.invalid/support', 'www.example.invalid/support'],
    ['http://help.example.invalid', 'help.example.invalid'],
    ['https://chat.example.invalid.other/TuqSupport', 'chat.example.invalid.other/TuqSupport'],
    ['mailto:help@example.invalid', 'mailto:help@example.invalid'],
  ])('%j is shown as %j', (link, label) => {
    expect(support_label(link, chat)).toBe(label);
  });
});

describe('small helpers', () => {
  it('host_of gives the host name, or the text itself when it is no URL', () => {
    expect(host_of('https://www.example.invalid/cabinet')).toBe('www.example.invalid');
    expect(host_of('not a url')).toBe('not a url');
  });

  it('device_title falls back from model to platform to a dash', () => {
    expect(device_title({ hwid: 'a', platform: 'ios', model: 'iPhone' })).toBe('iPhone');
    expect(device_title({ hwid: 'a', platform: 'ios', model: '' })).toBe('ios');
    expect(device_title({ hwid: 'a' })).toBe('—');
  });

  it('list_separator follows the language', () => {
    expect([list_separator('fa'), list_separator('zh'), list_separator('ru'), list_separator('en')]).toEqual([
      '، ',
      '，',
      ', ',
      ', ',
    ]);
  });

  it.each([
    ['no-at-sign', 'secret', 'api.bad_email'],
    ['no-at-sign', '', 'api.bad_email'],
    ['user@example.com', '', 'api.bad_credentials'],
    ['  user@example.com ', ' ', null],
    ['@', 'x', null],
  ] as const)('sign_in_problem(%j, %j) is %j', (email, password, want) => {
    expect(sign_in_problem(email, password)).toBe(want);
  });

  it('updated_time says "just now" below 90 seconds', () => {
    const now = Date.UTC(2026, 11, 20, 12, 0, 0);
    expect(updated_time(now / 1000 - 89, 'en-GB', 'just now', now)).toBe('just now');
    expect(updated_time(now / 1000 - 90, 'en-GB', 'just now', now)).not.toBe('just now');
    expect(updated_time(now / 1000 - 3600, 'en-GB', 'just now', now)).toMatch(/^20 Dec(,| at)? \d\d:\d\d$/);
  });
});

// A stand-in for the public API: answers by path, records every path asked.
function backend(answers: Record<string, unknown>) {
  const asked: string[] = [];
  const publicGet = async (path: string) => {
    asked.push(path);
    const a = answers[path];
    if (a instanceof Error || (a && typeof a === 'object' && 'code' in a)) throw a;
    if (a === undefined) throw { code: 404, detail: 'not_found' };
    return a;
  };
  return { asked, publicGet };
}

async function run(url: string | null, answers: Record<string, unknown>, current = () => true) {
  const { asked, publicGet } = backend(answers);
  const frozen: boolean[] = [];
  const facts = await load_subscription_facts(url, publicGet, (f) => frozen.push(f), current);
  return { facts, frozen, asked };
}

describe('load_subscription_facts', () => {
  const URL = 'https://sub.example.invalid/Key1';

  it('without a subscription: no facts and the flag cleared, nothing asked', async () => {
    expect(await run(null, {})).toEqual({ facts: null, frozen: [false], asked: [] });
  });

  it('an active subscription: facts from the status, flag false', async () => {
    const got = await run(URL, { 'sub/Key1': { status: 'ACTIVE', free: false, expire_at: '2026-12-20T12:00:00.123456Z' } });
    const want: SubFacts = { free: false, expire: Date.UTC(2026, 11, 20, 12) / 1000, frozenDays: 0 };
    expect(got).toEqual({ facts: want, frozen: [false], asked: ['sub/Key1'] });
  });

  it('a frozen subscription: frozen days from the renewal path, flag true', async () => {
    const got = await run(URL, {
      'sub/Key1': { status: 'DISABLED', free: 1, expire_at: null },
      'sub/Key1/renew': { providers: [], plans: [], tariffs: [], frozen_days: 12 },
    });
    expect(got).toEqual({ facts: { free: true, expire: 0, frozenDays: 12 }, frozen: [true], asked: ['sub/Key1', 'sub/Key1/renew'] });
  });

  it.each([
    ['a failed renewal call', { code: 500, detail: '' }],
    ['no frozen_days', { plans: [] }],
    ['frozen_days of another type', { frozen_days: '12' }],
    ['zero frozen days', { frozen_days: 0 }],
  ])('DISABLED with %s counts as not frozen', async (_, renew) => {
    const got = await run(URL, { 'sub/Key1': { status: 'DISABLED', free: false, expire_at: 1_800_000_000 }, 'sub/Key1/renew': renew });
    expect(got.facts).toEqual({ free: false, expire: 1_800_000_000, frozenDays: 0 });
    expect(got.frozen).toEqual([false]);
  });

  it('a failed status call: no facts and the native flag left alone', async () => {
    expect(await run(URL, { 'sub/Key1': { code: 0, detail: 'network' } })).toEqual({ facts: null, frozen: [], asked: ['sub/Key1'] });
  });

  it('a run that a newer one replaced changes nothing', async () => {
    const stale = () => false;
    expect(await run(URL, { 'sub/Key1': { status: 'DISABLED' }, 'sub/Key1/renew': { frozen_days: 3 } }, stale)).toMatchObject({
      facts: undefined,
      frozen: [],
    });
    expect(await run(URL, { 'sub/Key1': { code: 0, detail: 'network' } }, stale)).toMatchObject({ facts: undefined, frozen: [] });
  });

  it('the key in the path is encoded', async () => {
    const got = await run('https://sub.example.invalid/a?b/', { 'sub/a%3Fb': { status: 'ACTIVE' } });
    expect(got.asked).toEqual(['sub/a%3Fb']);
    expect(got.facts).toEqual({ free: false, expire: 0, frozenDays: 0 });
  });
});
