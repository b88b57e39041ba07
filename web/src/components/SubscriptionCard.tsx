import { useLayoutEffect, useRef } from 'preact/hooks';
import { useApp } from '../context';
import { land_lost_focus } from '../focus';
import { format_bytes } from '../format';
import { subscription_view } from '../subscription_view';
import { FrozenCard } from './FrozenCard';

export function SubscriptionCard() {
  const { snap, facts, t, locale, openBuy } = useApp();
  const sub = snap.subscription;
  const frozen = !!facts && facts.frozenDays > 0;
  const card = useRef<HTMLElement>(null);
  // Unfrozen: this card's button (it only opens the plans) takes the place of "Unfreeze", and its focus.
  const wasFrozen = useRef(frozen);
  useLayoutEffect(() => {
    if (wasFrozen.current && !frozen) land_lost_focus(card.current);
    wasFrozen.current = frozen;
  }, [frozen]);
  if (!sub) return null;
  if (frozen) return <FrozenCard days={facts.frozenDays} />;

  const view = subscription_view(sub, facts);
  const date =
    view.main === 'sub.until'
      ? new Intl.DateTimeFormat(locale, { day: 'numeric', month: 'long', year: 'numeric' }).format(new Date(view.expiry * 1000))
      : '';
  const info = sub.meta.userinfo;
  let traffic = '';
  if (info) {
    const used = format_bytes(t, locale, info.upload + info.download);
    traffic =
      info.total > 0 ? t('sub.traffic_of', { used, total: format_bytes(t, locale, info.total) }) : t('sub.traffic', { used });
  }
  const look = view.ended ? ' card-bad' : view.warning ? ' card-warn' : '';
  const title = sub.meta.title || 'Tuq VPN';

  return (
    <section ref={card} class={'card sub-card' + look} aria-label={title}>
      <div class="sub-title">{title}</div>
      <div class="sub-main">{t(view.main, { date })}</div>
      {view.second && <div class="muted">{t(view.second, { n: view.days ?? 0 })}</div>}
      {traffic && <div class="muted small">{traffic}</div>}
      <button type="button" class={'btn ' + (view.primary ? 'btn-primary' : 'btn-quiet')} onClick={openBuy} data-landing>
        {t(view.button)}
      </button>
    </section>
  );
}
