import './update.css';
import { useApp } from '../context';
import type { UpdateHandle } from '../types';

// Above the screens while a found version is shown or installing from here.
export function UpdateBanner(props: { handle: UpdateHandle; percent: number | null; onLater: () => void; onInstall: () => void }) {
  const { snap, t } = useApp();
  const installing = props.percent !== null;
  const note = installing
    ? `${t('settings.updating')} ${props.percent}%`
    : snap.status.state !== 'disconnected'
      ? t('upd.vpn_note')
      : '';
  return (
    <section class="update-banner" role="region" aria-label={t('settings.update')}>
      <div class="update-text">
        <b>{t('upd.available', { v: props.handle.version })}</b>
        {note && <span class="update-note">{note}</span>}
      </div>
      {!installing && (
        <div class="update-actions">
          <button type="button" class="btn btn-quiet btn-small" onClick={props.onLater}>
            {t('upd.later')}
          </button>
          <button type="button" class="btn btn-primary btn-small" onClick={props.onInstall}>
            {t('upd.install')}
          </button>
        </div>
      )}
    </section>
  );
}
