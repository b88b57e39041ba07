import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { Icon } from '../components/Icon';
import { SubscriptionCard } from '../components/SubscriptionCard';
import { Brand, Flag } from '../components/ui';
import { useApp } from '../context';
import { error_text, map_command_error } from '../errors';
import { busy_props, land_lost_focus } from '../focus';
import { format_bytes, format_clock, format_speed } from '../format';
import { invoke_command } from '../native/bridge';
import type { Mode } from '../types';

const MODES: readonly Mode[] = ['proxy', 'tun'];
const NBSP = '\u00a0';

// A figure with its unit set smaller, so long units still fit on one line.
function Figure({ text }: { text: string }) {
  const cut = text.indexOf(' ');
  if (cut < 0) return <span class="stat-speed">{text}</span>;
  return (
    <span class="stat-speed">
      {text.slice(0, cut)} <span class="stat-unit">{text.slice(cut + 1)}</span>
    </span>
  );
}

function useClock(running: boolean, since: number): string {
  const [, tick] = useState(0);
  useEffect(() => {
    if (!running) return;
    const timer = setInterval(() => tick((n) => n + 1), 1000);
    return () => clearInterval(timer);
  }, [running]);
  return format_clock(Math.floor(Date.now() / 1000) - since);
}

export function HomeScreen() {
  const { snap, stats, t, locale, go, toast, openHelp } = useApp();
  const { status, settings, servers } = snap;
  const state = status.state;
  const connected = state === 'connected';
  const busy = state === 'connecting' || state === 'disconnecting';
  const clock = useClock(connected, status.since);
  const current = useMemo(() => servers.find((s) => s.id === snap.selected) ?? servers[0], [servers, snap.selected]);
  const notices = snap.subscription?.notice ?? [];
  const limitCard = servers.length === 0 && notices.length > 0;
  const statusLine = useRef<HTMLDivElement>(null);
  // "Unblock internet" goes away once it has done its work: the status line it changed takes
  // focus (not the power button, which would connect again on the next Enter).
  const wasBlocked = useRef(status.blocked);
  useLayoutEffect(() => {
    if (wasBlocked.current && !status.blocked) land_lost_focus(statusLine.current);
    wasBlocked.current = status.blocked;
  }, [status.blocked]);

  const fail = (e: unknown) => toast(t(map_command_error(error_text(e))), 'bad');

  const chooseMode = (mode: Mode) => {
    if (mode === settings.mode || busy) return;
    invoke_command('set_settings', { patch: { mode } }).catch(fail);
  };

  const press = () => {
    if (busy) return;
    invoke_command(connected || status.blocked ? 'disconnect' : 'connect').catch(fail);
  };

  let second = NBSP;
  if (connected) second = clock;
  else if (status.blocked) second = '';
  else if (status.error) second = t(map_command_error(status.error));
  else if (state === 'disconnected') second = t('home.hint');

  const look = status.blocked ? 'blocked' : state;
  const down = connected ? stats.down : 0;
  const up = connected ? stats.up : 0;
  const downTotal = connected ? stats.downTotal || status.down_total : 0;
  const upTotal = connected ? stats.upTotal || status.up_total : 0;

  return (
    <div class="home">
      <header class="home-head">
        <h1 class="home-title">
          <Brand />
        </h1>
        <div class="segmented" role="group" aria-label={t('settings.mode')}>
          {MODES.map((mode) => (
            <button
              type="button"
              key={mode}
              class={'seg' + (settings.mode === mode ? ' seg-on' : '')}
              aria-pressed={settings.mode === mode ? 'true' : 'false'}
              title={t(`mode.${mode}.desc`)}
              onClick={() => chooseMode(mode)}
            >
              {t(`mode.${mode}`)}
            </button>
          ))}
        </div>
      </header>

      {limitCard ? (
        <div class="card card-bad notice-card">
          <Icon name="warn" size={24} />
          <div>
            <b>{t('err.notice')}</b>
            <p>{t('err.notice.hint')}</p>
          </div>
        </div>
      ) : (
        <>
          <section class={'power-zone power-' + look}>
            <div class="power-ring">
              <button
                type="button"
                class="power"
                aria-label={t(connected ? 'btn.disconnect' : 'btn.connect')}
                title={t(connected ? 'btn.disconnect' : 'btn.connect')}
                {...busy_props(busy, press)}
              >
                <Icon name="power" size={72} />
              </button>
            </div>
            <div class="status-line" ref={statusLine} data-landing>{status.blocked ? t('status.blocked') : t(`status.${state}`)}</div>
            <div class={'status-second' + (connected ? ' clock' : '')}>{second}</div>
            {status.blocked && (
              <button type="button" class="btn btn-danger" onClick={press}>
                {t('home.unblock')}
              </button>
            )}
            {!connected && !status.blocked && status.error && (
              <button type="button" class="link-btn" onClick={() => openHelp('not-working')}>
                {t('help.what_now')}
              </button>
            )}
          </section>

          {current && (
            <button type="button" class="card server-card" onClick={() => go('servers')}>
              <Flag flag={current.flag} group={current.group} name={current.name} size={34} />
              <span class="server-text">
                <span class="label">{t('home.server')}</span>
                <span class="server-name">{current.name}</span>
                {current.description && <span class="muted small">{current.description}</span>}
              </span>
              <Icon name="chevron" />
            </button>
          )}

          <div class="stats">
            <div class="card stat">
              <span class="label">
                <Icon name="down" size={16} />
                {t('home.down')}
              </span>
              <Figure text={format_speed(t, locale, down)} />
              <span class="muted small">{format_bytes(t, locale, downTotal)}</span>
            </div>
            <div class="card stat">
              <span class="label">
                <Icon name="up" size={16} />
                {t('home.up')}
              </span>
              <Figure text={format_speed(t, locale, up)} />
              <span class="muted small">{format_bytes(t, locale, upTotal)}</span>
            </div>
          </div>
        </>
      )}

      <SubscriptionCard />
    </div>
  );
}
