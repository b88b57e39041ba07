import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import {
  as_api_error,
  device_title,
  host_of,
  list_separator,
  num,
  support_label,
  updated_time,
  type AccountInfo,
  type DeviceEntry,
} from '../account';
import { Icon } from '../components/Icon';
import { SignInForm } from '../components/SignInForm';
import { SubscriptionCard } from '../components/SubscriptionCard';
import { KeyField, Row, Sheet } from '../components/ui';
import { useApp } from '../context';
import { error_text, map_api_error, map_command_error } from '../errors';
import { busy_props, land_lost_focus } from '../focus';
import { format_roubles } from '../format';
import { account_api, invoke_command } from '../native/bridge';
import { open_external, write_clipboard } from '../native/facilities';
import { CABINET_URL, CHAT_HOST, SUPPORT_CHAT_URL } from '../service';
import '../account.css';

type Busy = null | 'refresh' | 'trial' | { hwid: string };

export function AccountScreen() {
  const { snap, t, lang, locale, toast, addSubscription } = useApp();
  const sub = snap.subscription;
  const [account, setAccount] = useState<AccountInfo | null>(null);
  const [devices, setDevices] = useState<DeviceEntry[] | null>(null);
  const [busy, setBusy] = useState<Busy>(null);
  const [blocked, setBlocked] = useState(false);
  const [sheet, setSheet] = useState<null | 'key' | 'remove'>(null);
  const [reload, setReload] = useState(0);
  const snapRef = useRef(snap);
  snapRef.current = snap;
  const tRef = useRef(t);
  tRef.current = t;
  const mine = useRef<HTMLDivElement>(null);
  const dropped = useRef(false);

  // After signing in (the form is gone) the account's line takes focus; after unlinking a device
  // (its row is gone) the line with the device count. Never the next "Unlink" or the trial: a
  // second Enter would remove or ask unasked.
  useLayoutEffect(() => {
    if (!account || devices === null) return;
    const line = mine.current?.querySelector(dropped.current ? '.acct-devices' : '.acct-user');
    dropped.current = false;
    land_lost_focus(line);
  }, [account, devices]);

  const supportLink = sub?.meta.support_url || SUPPORT_CHAT_URL;
  const apiFail = (e: unknown) => toast(t(map_api_error(as_api_error(e))), 'bad');
  const commandFail = (e: unknown) => toast(t(map_command_error(error_text(e))), 'bad');

  useEffect(() => {
    let live = true;
    (async () => {
      if (!snap.signedIn) {
        setAccount(null);
        setDevices(null);
        return;
      }
      let me: AccountInfo;
      try {
        me = (await account_api.get('me')) ?? {};
      } catch (e) {
        if (!live) return;
        const err = as_api_error(e);
        if (err?.detail === 'blocked') setBlocked(true);
        else if (err && err.code !== 401) toast(tRef.current(map_api_error(err)), 'bad');
        return;
      }
      if (!live) return;
      setAccount(me);
      setBlocked(false);
      const url = me.subscription?.url;
      // The account's subscription is taken only by a client that has none.
      if (url && !snapRef.current.subscription) await addSubscription(url);
      try {
        const answer = await account_api.get('me/devices');
        if (live) setDevices(Array.isArray(answer?.devices) ? answer.devices : []);
      } catch {
        if (live) setDevices([]);
      }
    })();
    return () => {
      live = false;
    };
  }, [snap.signedIn, sub?.updated_at, reload]);

  const copyLink = async () => {
    await write_clipboard(sub?.url ?? '');
    toast(t('account.copied'));
  };

  const refresh = async () => {
    setBusy('refresh');
    try {
      await invoke_command('refresh_subscription');
    } catch (e) {
      commandFail(e);
    } finally {
      setBusy((b) => (b === 'refresh' ? null : b));
    }
  };

  const unlink = async (d: DeviceEntry) => {
    const mark = { hwid: d.hwid };
    setBusy(mark);
    const drop = () => {
      dropped.current = true;
      setDevices((list) => list && list.filter((x) => x.hwid !== d.hwid));
    };
    try {
      await account_api.post('me/devices/delete', { hwid: d.hwid });
      drop();
      const s = snapRef.current;
      // The subscription carried only the device-limit notice: now it may list servers again.
      if (d.hwid !== s.hwid && s.subscription && s.servers.length === 0) {
        invoke_command('refresh_subscription').catch(() => {});
      }
    } catch (e) {
      if (as_api_error(e)?.code === 404) drop();
      else apiFail(e);
    } finally {
      setBusy((b) => (b === mark ? null : b));
    }
  };

  const trial = async () => {
    setBusy('trial');
    try {
      const answer = await account_api.post('me/trial', {});
      const url = answer?.subscription?.url;
      if (typeof url === 'string' && url) await addSubscription(url);
      setReload((n) => n + 1);
    } catch (e) {
      if (as_api_error(e)?.code === 409) toast(t('api.trial_used'), 'bad');
      else apiFail(e);
    } finally {
      setBusy((b) => (b === 'trial' ? null : b));
    }
  };

  const limit = num(account?.subscription?.device_limit);
  const hasTrial = account?.trial?.available === true && !account.trial.needs_email;
  const sep = list_separator(lang);

  return (
    <div class="account">
      <header class="screen-head">
        <h1>{t('account.title')}</h1>
      </header>

      {snap.signedIn && blocked && (
        <div class="card card-bad acct-alert" role="alert">
          <Icon name="warn" size={22} />
          <p>{t('api.blocked')}</p>
          <button type="button" class="btn btn-quiet btn-small" onClick={() => open_external(supportLink)}>
            <Icon name="external" size={18} />
            {t('account.support')}
          </button>
        </div>
      )}

      {sub ? (
        <>
          <SubscriptionCard />
          <div class="list">
            <Row
              title={t('account.link')}
              sub={<bdi class="mono" dir="ltr">{sub.url.replace('https://', '')}</bdi>}
              right={
                <button type="button" class="icon-btn" aria-label={t('account.copy')} title={t('account.copy')} onClick={copyLink}>
                  <Icon name="copy" size={18} />
                </button>
              }
            />
            <Row
              title={t('sub.updated', { time: updated_time(sub.updated_at, locale, t('sub.just_now')) })}
              sub={sub.last_error ? t(map_command_error(sub.last_error)) : undefined}
              right={
                <button
                  type="button"
                  class={'icon-btn' + (busy === 'refresh' ? ' spinning' : '')}
                  aria-label={t('sub.update')}
                  title={t('sub.update')}
                  {...busy_props(busy === 'refresh', refresh)}
                >
                  <Icon name="refresh" size={18} />
                </button>
              }
            />
            <Row title={t('account.replace')} right={<Icon name="chevron" />} onClick={() => setSheet('key')} />
          </div>
          <p class="muted small acct-note">{t('account.link_private')}</p>
        </>
      ) : (
        <p class="card muted acct-nosub">{t('account.nosub')}</p>
      )}

      {snap.signedIn ? (
        account && (
          <div class="acct-me" ref={mine}>
            <div class="list">
              <Row
                class="acct-user"
                landing
                icon={<Icon name="user" />}
                title={<bdi>{account.email || 'Tuq ID'}</bdi>}
                sub={`${t('account.balance')}: ${format_roubles(t, locale, num(account.balance))}`}
              />
              <Row
                class="acct-devices"
                landing
                icon={<Icon name="shield" />}
                title={t('account.devices')}
                sub={
                  devices === null
                    ? t('loading')
                    : t('account.devices_of', { used: devices.length, limit: limit > 0 ? limit : t('account.unlimited') })
                }
              />
              {(devices ?? []).map((d) => {
                const mine = d.hwid === snap.hwid;
                const line = [d.platform ?? '', mine ? t('account.this') : ''].filter(Boolean).join(sep);
                return (
                  <Row
                    key={d.hwid}
                    class="device-row"
                    title={<bdi>{device_title(d)}</bdi>}
                    sub={line}
                    right={
                      !mine && (
                        <button
                          type="button"
                          class="btn btn-quiet btn-small"
                          {...busy_props(typeof busy === 'object' && busy?.hwid === d.hwid, () => unlink(d))}
                        >
                          {t('account.unlink')}
                        </button>
                      )
                    }
                  />
                );
              })}
            </div>
            {hasTrial && (
              <button type="button" class="btn btn-primary btn-wide" {...busy_props(busy === 'trial', trial)}>
                {t('account.trial_btn', { n: num(account.trial?.days) })}
              </button>
            )}
          </div>
        )
      ) : (
        <SignInForm onDone={() => setReload((n) => n + 1)} />
      )}

      <div class="list">
        <Row
          title={t('account.cabinet')}
          sub={<bdi dir="ltr">{host_of(CABINET_URL)}</bdi>}
          right={<Icon name="external" size={18} />}
          onClick={() => open_external(CABINET_URL)}
        />
        <Row
          title={t('account.support')}
          sub={<bdi dir="ltr">{support_label(supportLink, CHAT_HOST)}</bdi>}
          right={<Icon name="external" size={18} />}
          onClick={() => open_external(supportLink)}
        />
        {sub && <Row class="row-danger" title={t('account.remove')} onClick={() => setSheet('remove')} />}
      </div>

      {snap.signedIn && (
        <button type="button" class="btn btn-quiet btn-wide" onClick={() => account_api.signOut().catch(() => {})}>
          <Icon name="logout" size={18} />
          {t('account.signout')}
        </button>
      )}

      {sheet === 'key' && <AnotherKeySheet onClose={() => setSheet(null)} />}
      {sheet === 'remove' && <RemoveSheet onClose={() => setSheet(null)} onFail={commandFail} />}
    </div>
  );
}

function AnotherKeySheet({ onClose }: { onClose: () => void }) {
  const { t, addSubscription } = useApp();
  const [value, setValue] = useState('');
  const [busy, setBusy] = useState(false);

  const submit = async (e: Event) => {
    e.preventDefault();
    if (busy) return;
    setBusy(true);
    const done = await addSubscription(value);
    setBusy(false);
    if (done) onClose();
  };

  return (
    <Sheet title={t('welcome.input')} onClose={onClose} closeLabel={t('close')}>
      <form class="link-dialog" onSubmit={submit}>
        <KeyField label={t('welcome.input')} value={value} onInput={setValue} hint="another-key-hint" />
        <p class="muted" id="another-key-hint">
          {t('link.replace')}
        </p>
        <button type="submit" class="btn btn-primary" {...busy_props(busy)}>
          {busy ? t('loading') : t('add')}
        </button>
      </form>
    </Sheet>
  );
}

function RemoveSheet({ onClose, onFail }: { onClose: () => void; onFail: (e: unknown) => void }) {
  const { t } = useApp();
  const [busy, setBusy] = useState(false);

  const remove = async () => {
    setBusy(true);
    try {
      await invoke_command('remove_subscription');
    } catch (e) {
      onFail(e);
    }
    onClose();
  };

  return (
    <Sheet title={t('account.remove')} onClose={onClose} closeLabel={t('close')}>
      <div class="link-dialog">
        <p>{t('account.remove_q')}</p>
        <div class="actions">
          <button type="button" class="btn btn-quiet" onClick={onClose}>
            {t('cancel')}
          </button>
          <button type="button" class="btn btn-danger" {...busy_props(busy, remove)}>
            {t('delete')}
          </button>
        </div>
      </div>
    </Sheet>
  );
}
