import { useEffect, useRef, useState } from 'preact/hooks';
import { useApp } from '../context';
import { busy_props } from '../focus';
import { check_update, progress_percent } from '../update';
import type { UpdateHandle } from '../types';
import { Row } from './ui';

type RowState = 'idle' | 'checking' | 'latest' | 'found' | 'installing' | 'failed';

// The settings screen's version row: its own check and install, apart from the banner.
export function UpdateRow() {
  const { snap, t, update } = useApp();
  const [state, setState] = useState<RowState>('idle');
  const [handle, setHandle] = useState<UpdateHandle | null>(null);
  const [percent, setPercent] = useState(0);
  const live = useRef(true);

  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  // A version found by the timed check reaches the row while it has nothing of its own.
  useEffect(() => {
    if (update && state === 'idle') {
      setHandle(update);
      setState('found');
    }
  }, [update]);

  const check = async () => {
    setState('checking');
    try {
      const found = await check_update();
      if (!live.current) return;
      setHandle(found);
      setState(found ? 'found' : 'latest');
    } catch {
      if (live.current) setState('failed');
    }
  };

  const install = async () => {
    if (!handle) return;
    setPercent(0);
    setState('installing');
    try {
      await handle.install((done, total) => live.current && setPercent(progress_percent(done, total)));
    } catch {
      if (live.current) setState('failed');
    }
  };

  let sub: string | undefined;
  if (state === 'latest') sub = t('settings.uptodate');
  else if (state === 'failed') sub = t('settings.update_fail');
  else if (state === 'installing') sub = `${t('settings.updating')} ${percent}%`;
  else if (state === 'found' && handle) sub = t('settings.update_to', { v: handle.version });

  const button =
    state === 'found' && handle ? (
      <button type="button" class="btn btn-primary btn-small" onClick={install}>
        {t('settings.update_to', { v: handle.version })}
      </button>
    ) : (
      <button
        type="button"
        class="btn btn-quiet btn-small"
        {...busy_props(state === 'checking' || state === 'installing', check)}
      >
        {state === 'checking' ? t('loading') : t('settings.check')}
      </button>
    );

  return (
    <Row
      class={'update-row' + (state === 'failed' ? ' update-failed' : '')}
      title={t('settings.version', { v: snap.version })}
      sub={sub}
      right={button}
    />
  );
}
