import { Fragment } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { as_api_error, num, subscription_key, type AccountInfo } from '../account';
import { useApp } from '../context';
import { map_api_error } from '../errors';
import { busy_props } from '../focus';
import { format_roubles, format_usd, to_millis } from '../format';
import { account_api, invoke_command } from '../native/bridge';
import { open_external, write_clipboard } from '../native/facilities';
import {
  annual_note,
  capitalise,
  chosen_option,
  chosen_tariff,
  crypto_check_key,
  discounted,
  dollar_mode,
  month_price,
  next_provider,
  offered_providers,
  option_price,
  payment_outcome_key,
  payment_request,
  payment_status_request,
  pick_plan,
  poll_payment,
  read_catalogue,
  tariff_months,
  term_key,
  terms_of,
  type ApiRequest,
  type Catalogue,
  type CryptoInvoice,
  type PaymentRecord,
} from '../plans';
import { CABINET_URL, RECOMMENDED_PLAN } from '../service';
import { Icon } from './Icon';
import { Row, Sheet, Spinner } from './ui';
import '../account.css';

type Stage = 'pick' | 'waiting' | 'crypto' | 'paid' | 'back' | 'canceled';

interface Invoice {
  id: string;
  crypto: CryptoInvoice;
  pay_url: string | null;
}

function send(req: ApiRequest): Promise<any> {
  if (req.public) return req.body ? account_api.publicPost(req.path, req.body) : account_api.publicGet(req.path);
  return req.body ? account_api.post(req.path, req.body) : account_api.get(req.path);
}

const moment = (locale: string, ms: number) =>
  new Intl.DateTimeFormat(locale, { day: 'numeric', month: 'short', hour: '2-digit', minute: '2-digit' }).format(new Date(ms));

export function BuySheet({ onClose }: { onClose: () => void }) {
  const { snap, t, lang, locale, toast } = useApp();
  const signedIn = snap.signedIn;
  const sub = snap.subscription;
  const key = sub ? subscription_key(sub.url) : '';

  const [cat, setCat] = useState<Catalogue | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [plan, setPlan] = useState<string | null>(null);
  const [months, setMonths] = useState(1);
  const [devices, setDevices] = useState(0);
  const [provider, setProvider] = useState<string | null>(null);
  const [failed, setFailed] = useState<string[]>([]);
  const [stage, setStage] = useState<Stage>('pick');
  const [invoice, setInvoice] = useState<Invoice | null>(null);
  const [check, setCheck] = useState<string | null>(null);
  const [outcome, setOutcome] = useState<{ key: string; x: number } | null>(null);
  const [busy, setBusy] = useState(false);
  const [payUrl, setPayUrl] = useState<string | null>(null);
  const open = useRef(true);
  // Raised with every new payment: a poll of an earlier one stops.
  const payment = useRef(0);

  useEffect(() => {
    open.current = true;
    return () => {
      open.current = false;
    };
  }, []);

  useEffect(() => {
    (async () => {
      try {
        let loaded: Catalogue;
        if (signedIn) {
          loaded = read_catalogue(await account_api.get('tariffs?plans=1'));
          try {
            const me: AccountInfo = (await account_api.get('me')) ?? {};
            loaded.plan = me.subscription?.plan;
            loaded.keep_devices = me.subscription?.keep_devices;
            loaded.discount = num(me.discount?.percent);
          } catch {
            /* the catalogue's own values stay */
          }
        } else {
          loaded = read_catalogue(await account_api.publicGet(sub ? `sub/${key}/renew` : 'tariffs?plans=1'));
        }
        if (!open.current) return;
        setCat(loaded);
        setPlan(pick_plan(loaded, RECOMMENDED_PLAN));
        setProvider(offered_providers(loaded, signedIn, lang, [])[0] ?? null);
        setDevices(num(loaded.keep_devices));
      } catch (e) {
        if (open.current) setError(map_api_error(as_api_error(e)));
      }
    })();
  }, []);

  const dollars = dollar_mode(lang, cat);
  const percent = num(cat?.discount);
  const terms = cat ? terms_of(cat, plan) : [];
  const tariff = chosen_tariff(terms, months);
  const option = chosen_option(tariff, devices);
  const planInfo = cat?.plans.find((p) => p.key === plan) ?? null;
  const offered = cat ? offered_providers(cat, signedIn, lang, failed) : [];
  // A provider no longer offered (another language, a failure) gives way to the first one.
  const chosen = provider !== null && offered.includes(provider) ? provider : (offered[0] ?? null);

  const money = (amount: number) => (dollars ? format_usd(locale, amount) : format_roubles(t, locale, amount));
  const price = (amount: number) => money(discounted(amount, percent, dollars));

  const finish = async (p: PaymentRecord) => {
    await invoke_command('refresh_subscription').catch(() => {});
    if (!open.current) return;
    const back = payment_outcome_key({ ...p, applied: true });
    if (back) {
      setOutcome({ key: back, x: num(p.to_balance) });
      setStage('back');
    } else {
      setStage('paid');
    }
  };

  const startPoll = (id: string, pause: number, attempts: number) => {
    const mine = ++payment.current;
    poll_payment(
      () => send(payment_status_request(signedIn, key, id)),
      pause,
      attempts,
      () => open.current && payment.current === mine,
    ).then((end) => {
      if (end.kind === 'applied') finish(end.payment);
      else if (end.kind === 'canceled') setStage('canceled');
    });
  };

  const pay = async () => {
    if (busy || !tariff || !option || !chosen) return;
    setBusy(true);
    try {
      const p: PaymentRecord = await send(
        payment_request(signedIn, key, tariff.code, chosen, option.devices, snap.platform),
      );
      if (!open.current) return;
      if (p?.crypto?.address) {
        setInvoice({ id: p.id, crypto: p.crypto, pay_url: p.pay_url ?? null });
        setCheck(null);
        setStage('crypto');
        startPoll(p.id, 20_000, 540);
      } else if (p?.applied === true) {
        let status: PaymentRecord | null = null;
        try {
          status = await send(payment_status_request(signedIn, key, p.id));
        } catch {
          /* the creation answer is enough */
        }
        await finish({ ...p, ...(status ?? {}) });
      } else if (p?.pay_url) {
        setPayUrl(p.pay_url);
        open_external(p.pay_url);
        setStage('waiting');
        startPoll(p.id, 4000, 225);
      } else {
        toast(t('api.provider'), 'bad');
      }
    } catch (e) {
      const message = map_api_error(as_api_error(e));
      toast(t(message), 'bad');
      if (message === 'api.provider') {
        const next = next_provider(offered, chosen);
        if (next) {
          setProvider(next);
          setFailed((list) => [...list, chosen]);
        }
      }
    } finally {
      if (open.current) setBusy(false);
    }
  };

  const checkNow = async () => {
    if (!invoice || busy) return;
    setBusy(true);
    try {
      const p: PaymentRecord = await send(payment_status_request(signedIn, key, invoice.id));
      if (!open.current) return;
      if (p?.applied === true) await finish(p);
      else setCheck(crypto_check_key(p ?? { id: invoice.id }, to_millis(invoice.crypto.expires_at)));
    } catch (e) {
      if (open.current) setCheck(map_api_error(as_api_error(e)));
    } finally {
      if (open.current) setBusy(false);
    }
  };

  const copy = async (text: string) => {
    await write_clipboard(text);
    toast(t('account.copied'));
  };

  let body;
  if (error) {
    body = (
      <div class="buy-stage">
        <p>{t(error)}</p>
        <button type="button" class="btn btn-quiet" onClick={() => open_external(sub?.meta.expire_button_link || CABINET_URL)}>
          <Icon name="external" size={18} />
          {t('account.cabinet')}
        </button>
      </div>
    );
  } else if (!cat) {
    body = (
      <div class="buy-stage">
        <Spinner />
        <p class="muted">{t('loading')}</p>
      </div>
    );
  } else if (stage === 'pick') {
    const index = tariff && option ? tariff.options.indexOf(option) : -1;
    const full = option ? option_price(option, dollars) : 0;
    body = (
      <div class="buy">
        <div class="buy-plans" role="group" aria-label={t('buy.title')}>
          {cat.plans.map((p) => (
            <button
              type="button"
              key={p.key}
              class={'buy-plan' + (p.key === plan ? ' buy-plan-on' : '')}
              aria-pressed={p.key === plan ? 'true' : 'false'}
              onClick={() => setPlan(p.key)}
            >
              <span class="buy-plan-name">{p.name}</span>
              <span class="buy-plan-price">{t('buy.per_month', { price: price(month_price(p, dollars)) })}</span>
              {p.key === RECOMMENDED_PLAN && <span class="badge">{t('buy.recommended')}</span>}
            </button>
          ))}
        </div>
        {percent > 0 && <p class="buy-discount">{t('buy.discount_note', { p: percent })}</p>}
        {planInfo && (
          <ul class="buy-features">
            <li>
              <Icon name="globe" size={18} />
              {t('plan.servers')}
            </li>
            <li>
              <Icon name="shield" size={18} />
              {t('plan.devices', { n: planInfo.devices })}
            </li>
            {planInfo.bypass_gb > 0 && (
              <li>
                <Icon name="signal" size={18} />
                {t('plan.mobile', { n: planInfo.bypass_gb })}
              </li>
            )}
          </ul>
        )}

        <h3 class="section-head">{t('buy.period')}</h3>
        <div class="chips" role="group" aria-label={t('buy.period')}>
          {terms.map((term) => {
            const m = tariff_months(term.days);
            const save = num(term.usd_save);
            return (
              <button
                type="button"
                key={term.code}
                class={'chip' + (term === tariff ? ' chip-on' : '')}
                aria-pressed={term === tariff ? 'true' : 'false'}
                onClick={() => setMonths(m)}
              >
                {t(term_key(m))}
                {dollars && save > 0 && <span class="chip-save">{`−${save}%`}</span>}
              </button>
            );
          })}
        </div>
        {annual_note(terms, tariff, option, dollars) && (
          <p class="muted small buy-note">{capitalise(t('period.12.note'), locale)}</p>
        )}

        {tariff && option && tariff.options.length > 1 && (
          <div class="buy-devices">
            <span class="buy-devices-label">{t('buy.devices')}</span>
            <div class="stepper">
              <button
                type="button"
                class="icon-btn"
                aria-label={t('buy.devices_less')}
                title={t('buy.devices_less')}
                disabled={index <= 0}
                onClick={() => setDevices(tariff.options[index - 1].devices)}
              >
                −
              </button>
              <b class="stepper-value">{option.devices}</b>
              <button
                type="button"
                class="icon-btn"
                aria-label={t('buy.devices_more')}
                title={t('buy.devices_more')}
                disabled={index >= tariff.options.length - 1}
                onClick={() => setDevices(tariff.options[index + 1].devices)}
              >
                +
              </button>
            </div>
          </div>
        )}

        <h3 class="section-head">{t('buy.method')}</h3>
        <div class="list" role="group" aria-label={t('buy.method')}>
          {offered.map((p) => (
            <Row
              key={p}
              class={p === chosen ? 'server-on' : undefined}
              title={t('pay.' + p)}
              current={p === chosen}
              right={<span class="check">{p === chosen && <Icon name="check" size={18} />}</span>}
              onClick={() => setProvider(p)}
            />
          ))}
        </div>

        <button
          type="button"
          class="btn btn-primary btn-wide buy-pay"
          disabled={!option || !chosen}
          {...busy_props(busy, pay)}
        >
          {busy ? (
            t('loading')
          ) : (
            <>
              <span>{t('buy.pay', { price: option ? price(full) : '' }).trim()}</span>
              {percent > 0 && option && (
                <bdi class="buy-old" dir="ltr">
                  <s>{money(full)}</s>
                  {` (−${percent}%)`}
                </bdi>
              )}
            </>
          )}
        </button>
      </div>
    );
  } else if (stage === 'waiting') {
    body = (
      <div class="buy-stage">
        <Spinner />
        <p>{t('buy.waiting')}</p>
        <button type="button" class="btn btn-quiet" onClick={() => payUrl && open_external(payUrl)}>
          <Icon name="external" size={18} />
          {t('buy.reopen')}
        </button>
      </div>
    );
  } else if (stage === 'crypto' && invoice) {
    const net = invoice.crypto.network;
    const expires = to_millis(invoice.crypto.expires_at);
    body = (
      <div class="buy-crypto">
        <h3>{t('usdt.title', { net })}</h3>
        <div class="usdt-amount">
          <b dir="ltr">{invoice.crypto.amount} USDT</b>
          <button
            type="button"
            class="icon-btn"
            aria-label={t('account.copy')}
            title={t('account.copy')}
            onClick={() => copy(invoice.crypto.amount)}
          >
            <Icon name="copy" size={18} />
          </button>
        </div>
        <span class="field-label">{t('usdt.address')}</span>
        <div class="url-box">{invoice.crypto.address}</div>
        <button type="button" class="btn btn-quiet" onClick={() => copy(invoice.crypto.address)}>
          <Icon name="copy" size={18} />
          {t('usdt.copy_address')}
        </button>
        <p class="card card-warn small">{t('usdt.exact', { net })}</p>
        {expires > 0 && <p class="muted">{t('usdt.until', { time: moment(locale, expires) })}</p>}
        {invoice.pay_url && (
          <button type="button" class="btn btn-quiet" onClick={() => open_external(invoice.pay_url!)}>
            <Icon name="external" size={18} />
            {t('buy.reopen')}
          </button>
        )}
        <button type="button" class="btn btn-primary btn-wide" {...busy_props(busy, checkNow)}>
          {busy ? t('loading') : t('usdt.check')}
        </button>
        {check && (
          <p class="muted buy-check" role="status">
            {t(check)}
          </p>
        )}
      </div>
    );
  } else if (stage === 'paid') {
    body = (
      <div class="buy-stage buy-end">
        <span class="end-mark end-ok">
          <Icon name="check" size={36} />
        </span>
        <p>{t('buy.paid')}</p>
        <button type="button" class="btn btn-primary btn-wide" onClick={onClose}>
          {t('ok')}
        </button>
      </div>
    );
  } else if (stage === 'back') {
    body = (
      <div class="buy-stage buy-end">
        <span class="end-mark end-warn">
          <Icon name="warn" size={36} />
        </span>
        {outcome && <p>{t(outcome.key, { x: format_roubles(t, locale, outcome.x) })}</p>}
        <button type="button" class="btn btn-quiet btn-wide" onClick={() => open_external(CABINET_URL)}>
          <Icon name="external" size={18} />
          {t('account.cabinet')}
        </button>
        <button type="button" class="btn btn-primary btn-wide" onClick={onClose}>
          {t('ok')}
        </button>
      </div>
    );
  } else {
    body = (
      <div class="buy-stage buy-end">
        <span class="end-mark end-bad">
          <Icon name="close" size={36} />
        </span>
        <p>{t(invoice ? 'usdt.expired' : 'buy.canceled')}</p>
        <button
          type="button"
          class="btn btn-primary btn-wide"
          onClick={() => {
            payment.current++;
            setInvoice(null);
            setCheck(null);
            setStage('pick');
          }}
        >
          {t('retry')}
        </button>
      </div>
    );
  }

  // Each stage is drawn anew: a control of the last one never carries its focus over to an
  // unrelated one of the next (the sheet's heading takes it, modal.ts).
  return (
    <Sheet title={t('buy.title')} onClose={onClose} closeLabel={t('close')}>
      <Fragment key={error ? 'error' : cat ? stage : 'loading'}>{body}</Fragment>
    </Sheet>
  );
}
