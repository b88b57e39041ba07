import { useState } from 'preact/hooks';
import { Icon } from '../components/Icon';
import { Brand, KeyField } from '../components/ui';
import { useApp } from '../context';
import { busy_props } from '../focus';
import { read_clipboard } from '../native/facilities';

export function WelcomeScreen() {
  const { t, addSubscription, go } = useApp();
  const [value, setValue] = useState('');
  const [busy, setBusy] = useState(false);

  const paste = async () => {
    const text = (await read_clipboard()).trim();
    if (text) setValue(text);
  };

  const submit = async (e: Event) => {
    e.preventDefault();
    if (busy) return;
    setBusy(true);
    try {
      await addSubscription(value);
    } finally {
      setBusy(false);
    }
  };

  return (
    <div class="welcome">
      <div class="welcome-brand">
        <Brand />
      </div>
      <h1>{t('welcome.title')}</h1>
      <p class="muted">{t('welcome.text')}</p>
      <form class="card welcome-form" onSubmit={submit}>
        <KeyField label={t('welcome.input')} value={value} onInput={setValue} />
        <button type="button" class="btn btn-quiet" onClick={paste}>
          <Icon name="clip" />
          {t('welcome.paste')}
        </button>
        <button type="submit" class="btn btn-primary" {...busy_props(busy)}>
          {busy ? t('loading') : t('welcome.add')}
        </button>
      </form>
      <div class="welcome-or">
        <span>{t('welcome.or')}</span>
      </div>
      <button type="button" class="btn btn-quiet btn-wide" onClick={() => go('account')}>
        <Icon name="user" />
        {t('welcome.signin')}
      </button>
    </div>
  );
}
