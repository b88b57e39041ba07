import { useState } from 'preact/hooks';
import { as_api_error, type AccountInfo } from '../account';
import { useApp } from '../context';
import { map_api_error } from '../errors';
import { busy_props } from '../focus';
import { account_api, invoke_command } from '../native/bridge';
import { Icon } from './Icon';

export function FrozenCard({ days }: { days: number }) {
  const { snap, t, toast, go, reloadFacts } = useApp();
  const [busy, setBusy] = useState(false);
  const title = snap.subscription?.meta.title || 'Tuq VPN';

  const unfreeze = async () => {
    if (!snap.signedIn) {
      toast(t('sub.unfreeze_signin'));
      go('account');
      return;
    }
    setBusy(true);
    try {
      const me: AccountInfo = (await account_api.get('me')) ?? {};
      // Only the subscription of this account, and only while it is frozen there too.
      if (me.subscription?.url !== snap.subscription?.url || !me.subscription?.frozen) {
        toast(t('sub.unfreeze_other'), 'bad');
        return;
      }
      await account_api.post('me/unfreeze', {});
      toast(t('sub.unfrozen'));
      await invoke_command('refresh_subscription').catch(() => {});
      reloadFacts();
    } catch (e) {
      const err = as_api_error(e);
      toast(t(err?.code === 409 ? 'sub.unfreeze_other' : map_api_error(err)), 'bad');
    } finally {
      setBusy(false);
    }
  };

  return (
    <section class="card card-warn frozen-card" aria-label={title}>
      <div class="sub-title">{title}</div>
      <div class="frozen-head">
        <Icon name="snow" size={22} />
        <span class="sub-main">{t('sub.frozen')}</span>
      </div>
      <p class="muted">{t('sub.frozen.note', { n: days })}</p>
      <button type="button" class="btn btn-primary" {...busy_props(busy, unfreeze)}>
        {busy ? t('loading') : t('sub.unfreeze')}
      </button>
    </section>
  );
}
