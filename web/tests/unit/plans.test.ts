import { describe, expect, it } from 'vitest';
import {
  annual_note,
  capitalise,
  chosen_option,
  chosen_tariff,
  crypto_check_key,
  discount_cents,
  discount_kopecks,
  dollar_mode,
  next_provider,
  offered_providers,
  payment_outcome_key,
  payment_request,
  payment_status_request,
  pick_plan,
  poll_payment,
  provider_allowed,
  read_catalogue,
  tariff_months,
  term_key,
  terms_of,
  type Catalogue,
  type PaymentRecord,
  type Tariff,
} from '../../src/plans';

describe('tariff_months and the term label', () => {
  it.each([
    [0, 0],
    [1, 0],
    [2, 0],
    [14, 0],
    [16, 1],
    [30, 1],
    [90, 3],
    [180, 6],
    [185, 6],
    [359, 12],
    [360, 12],
    [365, 12],
    [730, 12],
    [Number.NaN, 0],
  ])('%d days give %d months', (days, months) => {
    expect(tariff_months(days)).toBe(months);
  });

  it('labels', () => {
    expect([term_key(0), term_key(1), term_key(12)]).toEqual(['period.day', 'period.1', 'period.12']);
  });
});

describe('discounts', () => {
  it.each([
    [39_900, 10, 35_900], // 359.1 roubles round to 359
    [100, 50, 100], // 0.5 goes to the even 0, then the minimum of one rouble
    [300, 50, 200], // 1.5 goes to the even 2
    [500, 50, 200], // 2.5 goes to the even 2
    [700, 50, 400], // 3.5 goes to the even 4
    [24_900, 15, 21_200], // 211.65 to the nearest
    [24_900, 0, 24_900],
    [24_900, -5, 24_900],
    [24_900, null, 24_900],
    [24_900, undefined, 24_900],
    [24_950, 0, 24_950], // unchanged keeps the kopecks
    [14_900, 100, 100],
  ])('discount_kopecks(%d, %j) = %d', (price, percent, want) => {
    expect(discount_kopecks(price, percent)).toBe(want);
  });

  it.each([
    [499, 15, 424],
    [1, 99, 1],
    [299, 50, 150], // 149.5 to the nearest, upwards
    [299, 0, 299],
    [299, null, 299],
    [100, 100, 1],
  ])('discount_cents(%d, %j) = %d', (cents, percent, want) => {
    expect(discount_cents(cents, percent)).toBe(want);
  });
});

describe('provider_allowed', () => {
  it.each([
    ['yookassa', false, 'ru', true],
    ['heleket', false, 'ru', true],
    ['balance', false, 'ru', false],
    ['balance', true, 'ru', true],
    ['payhot_sbp', true, 'ru', false],
    ['payhot', true, 'en', false],
    ['yookassa', true, 'en', false],
    ['heleket', true, 'fa', false],
    ['cryptobot', false, 'en', true],
    ['usdt_trc20', false, 'zh', true],
    ['usdt_ton', false, 'fa', true],
    ['balance', true, 'en', true],
    ['balance', false, 'en', false],
    ['stripe', true, 'en', false],
    ['stripe', true, 'ru', true],
  ] as const)('%s, signed in %s, %s: %s', (key, signed, lang, want) => {
    expect(provider_allowed(key, signed, lang)).toBe(want);
  });
});

describe('payment_outcome_key', () => {
  it.each([
    [{ applied: true, to_balance: 14_900, reason: 'part' }, 'buy.back_part'],
    [{ applied: true, to_balance: 14_900, reason: 'discount' }, 'buy.back_discount'],
    [{ applied: true, to_balance: 1, reason: null }, 'buy.back_discount'],
    [{ applied: true, to_balance: 0, reason: 'part' }, null],
    [{ applied: true }, null],
    [{ applied: false, to_balance: 14_900, reason: 'part' }, null],
  ])('%j gives %j', (p, want) => {
    expect(payment_outcome_key({ id: 'p', ...p })).toBe(want);
  });
});

const option = (devices: number, price: number, usd?: number) => (usd === undefined ? { devices, price } : { devices, price, usd });
const tariff = (code: string, plan: string, days: number, options: Tariff['options'], extra: Partial<Tariff> = {}): Tariff => ({
  code,
  plan,
  days,
  pass: false,
  options,
  ...extra,
});

function sample(): Catalogue {
  return read_catalogue({
    providers: ['yookassa', 'cryptobot', 'heleket', 'balance', 'usdt_trc20', 'usdt_ton', 'payhot_sbp'],
    plans: [
      { key: 'start', name: 'Start', devices: 1, bypass_gb: 0, month_price: 14_900, month_usd: 199 },
      { key: 'standard', name: 'Standard', devices: 3, bypass_gb: 10, month_price: 24_900, month_usd: 299 },
    ],
    tariffs: [
      tariff('standard_365', 'standard', 365, [option(3, 224_100, 2691), option(5, 300_000, 3600)]),
      tariff('standard_30', 'standard', 30, [option(3, 24_900, 299), option(5, 32_400, 389)]),
      tariff('standard_90', 'standard', 90, [option(3, 71_000, 852)], { usd_save: 5 }),
      tariff('standard_7', 'standard', 7, [option(3, 4_900, 69)], { pass: true }),
      tariff('start_1', 'start', 1, [option(1, 1_500, 20)]),
      tariff('start_30', 'start', 30, [option(1, 14_900, 199)]),
    ],
    plan: 'standard',
    keep_devices: 5,
  });
}

describe('catalogue choices', () => {
  it('drops pass tariffs and sorts the terms of a plan by length', () => {
    const cat = sample();
    expect(cat.tariffs.map((t) => t.code)).not.toContain('standard_7');
    expect(terms_of(cat, 'standard').map((t) => t.code)).toEqual(['standard_30', 'standard_90', 'standard_365']);
    expect(terms_of(cat, 'start').map((t) => t.code)).toEqual(['start_1', 'start_30']);
    expect(terms_of(cat, null)).toEqual([]);
  });

  it('reads a broken answer as an empty catalogue', () => {
    for (const raw of [null, 'text', 5, [], { plans: 'x', tariffs: [null, 1, { code: 'a', options: 'x' }] }]) {
      const cat = read_catalogue(raw);
      expect(cat.providers).toEqual([]);
      expect(cat.plans).toEqual([]);
      expect(cat.tariffs.every((t) => Array.isArray(t.options))).toBe(true);
    }
  });

  it.each([
    ['standard', 'start', 'standard'],
    ['gone', 'start', 'start'],
    [null, 'start', 'start'],
    [null, 'gone', 'start'],
    [undefined, 'standard', 'standard'],
  ])('plan %j with recommended %j picks %j', (plan, recommended, want) => {
    expect(pick_plan({ ...sample(), plan }, recommended)).toBe(want);
  });

  it('no plans pick none', () => {
    expect(pick_plan(read_catalogue({}), 'standard')).toBeNull();
  });

  it('the chosen term follows the months, else the first term; the option the devices, else the first', () => {
    const terms = terms_of(sample(), 'standard');
    expect(chosen_tariff(terms, 3)?.code).toBe('standard_90');
    expect(chosen_tariff(terms, 12)?.code).toBe('standard_365');
    expect(chosen_tariff(terms, 6)?.code).toBe('standard_30');
    expect(chosen_tariff([], 1)).toBeNull();
    expect(chosen_option(terms[0], 5)).toEqual(option(5, 32_400, 389));
    expect(chosen_option(terms[0], 0)).toEqual(option(3, 24_900, 299));
    expect(chosen_option(null, 3)).toBeNull();
    expect(chosen_option({ ...terms[0], options: [] }, 3)).toBeNull();
  });

  it('dollars only outside Russian and only when every plan and option has them', () => {
    const cat = sample();
    expect([dollar_mode('en', cat), dollar_mode('fa', cat), dollar_mode('zh', cat), dollar_mode('ru', cat)]).toEqual([
      true,
      true,
      true,
      false,
    ]);
    expect(dollar_mode('en', null)).toBe(false);
    const no_option_usd = sample();
    no_option_usd.tariffs[0].options[1] = option(5, 300_000);
    expect(dollar_mode('en', no_option_usd)).toBe(false);
    const no_plan_usd = sample();
    no_plan_usd.plans[1].month_usd = null;
    expect(dollar_mode('en', no_plan_usd)).toBe(false);
    // A pass tariff without dollars is dropped first and does not count.
    const pass_without = read_catalogue({ ...sample(), tariffs: [...sample().tariffs, tariff('x', 'start', 7, [option(1, 1)], { pass: true })] });
    expect(dollar_mode('en', pass_without)).toBe(true);
  });

  it('the annual note: twelve months at most nine single months, same device count', () => {
    const terms = terms_of(sample(), 'standard');
    const year = terms[2];
    expect(annual_note(terms, year, year.options[0], false)).toBe(true); // 224,100 <= 9 × 24,900
    expect(annual_note(terms, year, year.options[0], true)).toBe(true); // 2691 <= 9 × 299
    expect(annual_note(terms, year, year.options[1], false)).toBe(false); // 300,000 > 9 × 32,400
    expect(annual_note(terms, terms[0], terms[0].options[0], false)).toBe(false); // not the yearly term
    const no_month = terms.filter((t) => t.days !== 30);
    expect(annual_note(no_month, year, year.options[0], false)).toBe(false);
    const odd = { ...year, options: [option(4, 1)] };
    expect(annual_note(terms, odd, odd.options[0], false)).toBe(false);
  });

  it('capitalise follows the locale', () => {
    expect(capitalise('three months free', 'en-GB')).toBe('Three months free');
    expect(capitalise('три месяца', 'ru-RU')).toBe('Три месяца');
    expect(capitalise('سه ماه', 'fa-IR')).toBe('سه ماه');
    expect(capitalise('', 'en-GB')).toBe('');
  });
});

describe('providers on offer', () => {
  it.each([
    ['en', false, [], ['cryptobot', 'usdt_trc20', 'usdt_ton']],
    ['en', true, [], ['cryptobot', 'balance', 'usdt_trc20', 'usdt_ton']],
    ['ru', false, [], ['yookassa', 'cryptobot', 'heleket', 'usdt_trc20', 'usdt_ton']],
    ['ru', true, ['cryptobot'], ['yookassa', 'heleket', 'balance', 'usdt_trc20', 'usdt_ton']],
  ] as const)('%s, signed in %s, failed %j', (lang, signed, failed, want) => {
    expect(offered_providers(sample(), signed, lang, failed)).toEqual(want);
  });

  it.each([
    [['a', 'b', 'c'], 'a', 'b'],
    [['a', 'b', 'c'], 'c', 'a'],
    [['a', 'b'], 'b', 'a'],
    [['a'], 'a', null],
    [[], 'a', null],
  ])('after %j failed at %j the choice is %j', (offered, failed, want) => {
    expect(next_provider(offered, failed)).toBe(want);
  });
});

describe('payment requests', () => {
  it('signed in: POST "payments" with the body keys in order, client last', () => {
    const req = payment_request(true, 'Key1', 'standard_30', 'cryptobot', 3, 'linux');
    expect([req.public, req.path, JSON.stringify(req.body)]).toEqual([
      false,
      'payments',
      '{"tariff":"standard_30","provider":"cryptobot","devices":3,"client":"linux"}',
    ]);
  });

  it('not signed in: by subscription key, without client', () => {
    const req = payment_request(false, 'Key1', 'start_30', 'usdt_ton', 1, 'linux');
    expect([req.public, req.path, JSON.stringify(req.body)]).toEqual([
      true,
      'sub/Key1/payments',
      '{"tariff":"start_30","provider":"usdt_ton","devices":1}',
    ]);
  });

  it.each([
    [true, 'pay_1', 'payments/pay_1', false],
    [false, 'pay_1', 'sub/Key1/payments/pay_1', true],
    [true, '../me', 'payments/..%2Fme', false],
    [false, 'a?b#c', 'sub/Key1/payments/a%3Fb%23c', true],
  ])('status, signed in %s, id %j: %s', (signed, id, path, pub) => {
    expect(payment_status_request(signed, 'Key1', id)).toEqual({ public: pub, path });
  });

  it.each([
    [{ status: 'canceled' }, 0, 'usdt.expired'],
    [{ status: 'failed' }, 0, 'usdt.expired'],
    [{ status: 'pending' }, 0, 'usdt.not_yet'],
    [{ status: 'pending' }, 2_000, 'usdt.not_yet'],
    [{ status: 'pending' }, 500, 'usdt.late'],
    [{ status: 'canceled' }, 500, 'usdt.expired'],
  ])('crypto check of %j with expiry %d: %s', (p, expires, want) => {
    expect(crypto_check_key({ id: 'x', ...p }, expires, 1_000)).toBe(want);
  });
});

describe('poll_payment', () => {
  // Answers in turn (an Error is thrown); records each pause.
  function script(answers: Array<Partial<PaymentRecord> | Error>) {
    const pauses: number[] = [];
    let calls = 0;
    const fetch_status = async () => {
      const a = answers[Math.min(calls++, answers.length - 1)];
      if (a instanceof Error) throw a;
      return { id: 'p', ...a } as PaymentRecord;
    };
    const sleep = async (ms: number) => void pauses.push(ms);
    return { fetch_status, sleep, pauses, calls: () => calls };
  }

  it('pauses before every attempt and finishes on applied', async () => {
    const s = script([{ status: 'pending' }, new Error('network'), { applied: true, status: 'succeeded' }]);
    const end = await poll_payment(s.fetch_status, 4000, 225, () => true, s.sleep);
    expect(end).toEqual({ kind: 'applied', payment: { id: 'p', applied: true, status: 'succeeded' } });
    expect(s.pauses).toEqual([4000, 4000, 4000]);
  });

  it.each(['canceled', 'failed'])('stops at %s', async (status) => {
    const s = script([{ status: 'pending' }, { status }]);
    expect((await poll_payment(s.fetch_status, 20_000, 540, () => true, s.sleep)).kind).toBe('canceled');
    expect(s.calls()).toBe(2);
  });

  it('gives up after the attempts, errors included', async () => {
    const s = script([new Error('x'), { status: 'pending' }]);
    expect(await poll_payment(s.fetch_status, 1, 3, () => true, s.sleep)).toEqual({ kind: 'gave_up' });
    expect(s.calls()).toBe(3);
  });

  it('stops once the sheet is closed, before or after the wait', async () => {
    const s = script([{ status: 'pending' }]);
    let open = true;
    const sleep = async (ms: number) => {
      await s.sleep(ms);
      if (s.pauses.length === 2) open = false;
    };
    expect(await poll_payment(s.fetch_status, 5, 10, () => open, sleep)).toEqual({ kind: 'closed' });
    expect(s.calls()).toBe(1);
    const never = script([{ applied: true }]);
    expect(await poll_payment(never.fetch_status, 5, 10, () => false, never.sleep)).toEqual({ kind: 'closed' });
    expect(never.calls()).toBe(0);
  });
});
