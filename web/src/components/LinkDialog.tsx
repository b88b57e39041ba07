import { useApp } from '../context';
import type { LinkPrompt } from '../types';
import { busy_props } from '../focus';
import { Sheet } from './ui';

export function LinkDialog(props: { prompt: LinkPrompt; adding: boolean; onCancel: () => void; onAdd: () => void }) {
  const { snap, t } = useApp();
  const { prompt } = props;
  const stored = snap.subscription?.url;
  return (
    <Sheet title={t('link.title')} onClose={props.onCancel} closeLabel={t('close')}>
      <div class="link-dialog">
        <p>{t(prompt.fromClipboard ? 'link.clip' : 'link.text')}</p>
        <div class="url-box" dir="ltr">
          {prompt.url}
        </div>
        {stored !== undefined && stored !== prompt.url && <p class="muted">{t('link.replace')}</p>}
        <div class="actions">
          <button type="button" class="btn btn-quiet" onClick={props.onCancel}>
            {t('cancel')}
          </button>
          <button type="button" class="btn btn-primary" {...busy_props(props.adding, props.onAdd)}>
            {props.adding ? t('loading') : t('add')}
          </button>
        </div>
      </div>
    </Sheet>
  );
}
