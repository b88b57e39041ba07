import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { as_api_error, sign_in_problem } from '../account';
import { useApp } from '../context';
import { map_api_error } from '../errors';
import { busy_props, land_lost_focus } from '../focus';
import { account_api } from '../native/bridge';
import { open_external } from '../native/facilities';
import { CABINET_URL } from '../service';

export function SignInForm({ onDone }: { onDone: () => void }) {
  const { t, toast } = useApp();
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [busy, setBusy] = useState(false);
  const form = useRef<HTMLFormElement>(null);
  // After signing out the form takes the place of the account: its heading takes focus when that
  // had it.
  useLayoutEffect(() => {
    land_lost_focus(form.current);
  }, []);

  const submit = async (e: Event) => {
    e.preventDefault();
    if (busy) return;
    const problem = sign_in_problem(email, password);
    if (problem) {
      toast(t(problem), 'bad');
      return;
    }
    setBusy(true);
    try {
      await account_api.signIn('auth/password', { email: email.trim(), password });
      onDone();
    } catch (err) {
      toast(t(map_api_error(as_api_error(err))), 'bad');
    } finally {
      setBusy(false);
    }
  };

  // noValidate: the form's own checks answer with the page's messages, not the browser's.
  return (
    <form ref={form} class="card signin" onSubmit={submit} noValidate>
      <h2>{t('account.signin')}</h2>
      <p class="muted">{t('account.signin.text')}</p>
      <label class="field">
        <span class="field-label">{t('account.email')}</span>
        <input
          type="email"
          dir="ltr"
          value={email}
          onInput={(e) => setEmail((e.target as HTMLInputElement).value)}
          autocomplete="username"
          spellcheck={false}
          autoCapitalize="off"
        />
      </label>
      <label class="field">
        <span class="field-label">{t('account.password')}</span>
        <input
          type="password"
          dir="ltr"
          value={password}
          onInput={(e) => setPassword((e.target as HTMLInputElement).value)}
          autocomplete="current-password"
        />
      </label>
      <button type="submit" class="btn btn-primary" {...busy_props(busy)}>
        {busy ? t('loading') : t('account.login')}
      </button>
      <div class="signin-links">
        <button type="button" class="link-btn" onClick={() => open_external(CABINET_URL)}>
          {t('account.forgot')}
        </button>
        <button type="button" class="link-btn" onClick={() => open_external(CABINET_URL)}>
          {t('account.register')}
        </button>
      </div>
    </form>
  );
}
