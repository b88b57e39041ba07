import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import type { ComponentChildren, RefObject } from 'preact';
import { Icon } from '../components/Icon';
import { LangFlag, Row, Sheet, Switch } from '../components/ui';
import { UpdateRow } from '../components/UpdateRow';
import { useApp } from '../context';
import { error_text, map_command_error } from '../errors';
import { land_lost_focus } from '../focus';
import { invoke_command } from '../native/bridge';
import { launch_at_login, open_external, open_folder, pick_app_file, write_clipboard } from '../native/facilities';
import { WEB_HOST, WEB_URL } from '../service';
import type { Mode, Settings } from '../types';

const MODES: readonly Mode[] = ['proxy', 'tun'];
const THEMES = ['', 'dark', 'light'] as const;
const LANGUAGES: ReadonlyArray<readonly [string, string, string]> = [
  ['ru', 'Русский', 'ru'],
  ['en', 'English', 'gb'],
  ['fa', 'فارسی', 'ir'],
  ['zh', '中文', 'cn'],
];
const LICENCE_FILE = 'THIRD-PARTY-NOTICES.txt';
const LICENCES: ReadonlyArray<readonly [string, string, string]> = [
  ['Xray-core', 'MPL-2.0', 'github.com/XTLS/Xray-core'],
  ['sing-box', 'GPL-3.0-or-later', 'github.com/SagerNet/sing-box'],
  ['GTK, WebKitGTK', 'LGPL-2.1-or-later', 'gitlab.gnome.org/GNOME/gtk, webkitgtk.org'],
  ['Preact', 'MIT', 'github.com/preactjs/preact'],
  ['Onest, Vazirmatn', 'SIL Open Font License 1.1', 'github.com/simpals/onest, github.com/rastikerdar/vazirmatn'],
  ['geoip.dat, geosite.dat', 'CC-BY-SA-4.0, MIT', 'github.com/v2fly/geoip, github.com/v2fly/domain-list-community'],
];

// Last component of a Windows or POSIX path.
const base_name = (path: string) => path.slice(Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\')) + 1);

function Section(props: { title: string; children: ComponentChildren; box?: RefObject<HTMLElement | null> }) {
  return (
    <section class="section" ref={props.box}>
      <h2 class="section-head">{props.title}</h2>
      <div class="list">{props.children}</div>
    </section>
  );
}

export function SettingsScreen() {
  const { snap, t, toast, openHelp } = useApp();
  const s = snap.settings;
  const [autostart, setAutostart] = useState(false);
  const [licences, setLicences] = useState(false);
  const split = useRef<HTMLElement>(null);
  // An app taken off the list (its row and button are gone): the section's heading takes focus.
  useLayoutEffect(() => {
    land_lost_focus(split.current);
  }, [s.split_apps]);

  useEffect(() => {
    let live = true;
    launch_at_login.get().then((on) => live && setAutostart(on));
    return () => {
      live = false;
    };
  }, []);

  const fail = (e: unknown) => toast(t(map_command_error(error_text(e))), 'bad');
  const patch = (p: Partial<Settings>) => invoke_command('set_settings', { patch: p }).catch(fail);

  const toggleAutostart = async (on: boolean) => {
    try {
      await launch_at_login.set(on);
      setAutostart(on);
    } catch {
      toast(t('err.unknown'), 'bad');
    }
  };

  const addApp = async () => {
    const path = await pick_app_file();
    if (path && !s.split_apps.includes(path)) patch({ split_apps: [...s.split_apps, path] });
  };

  const openLogs = async () => {
    try {
      const dir = await invoke_command('data_dir');
      if (typeof dir === 'string') await open_folder(dir);
    } catch (e) {
      fail(e);
    }
  };

  const copyHwid = async () => {
    await write_clipboard(snap.hwid ?? '');
    toast(t('account.copied'));
  };

  const theme = s.theme ?? '';

  return (
    <div class="settings">
      <header class="screen-head">
        <h1>{t('settings.title')}</h1>
      </header>

      <Section title={t('settings.mode')}>
        {MODES.map((mode) => (
          <Row
            key={mode}
            title={t(`mode.${mode}`)}
            sub={t(`mode.${mode}.desc`)}
            current={s.mode === mode}
            right={<span class="check">{s.mode === mode && <Icon name="check" size={18} />}</span>}
            onClick={() => s.mode !== mode && patch({ mode })}
          />
        ))}
        <Row
          title={t('settings.kill')}
          sub={t('settings.kill.desc')}
          right={<Switch on={s.kill_switch} label={t('settings.kill')} onChange={(on) => patch({ kill_switch: on })} />}
        />
      </Section>

      <Section title={t('settings.split')} box={split}>
        <Row title={t('settings.split.desc')} sub={s.split_apps.length === 0 ? t('settings.split.empty') : undefined} />
        {s.split_apps.map((path) => (
          <Row
            key={path}
            title={base_name(path)}
            sub={<bdi dir="ltr">{path}</bdi>}
            right={
              <button
                type="button"
                class="icon-btn"
                aria-label={t('delete')}
                title={t('delete')}
                onClick={() => patch({ split_apps: s.split_apps.filter((p) => p !== path) })}
              >
                <Icon name="trash" size={18} />
              </button>
            }
          />
        ))}
        <Row icon={<Icon name="plus" />} title={t('settings.split.add')} onClick={addApp} />
      </Section>

      <Section title={t('settings.general')}>
        <Row
          title={t('settings.autostart')}
          right={<Switch on={autostart} label={t('settings.autostart')} onChange={toggleAutostart} />}
        />
        <Row
          title={t('settings.autoconnect')}
          right={<Switch on={s.auto_connect} label={t('settings.autoconnect')} onChange={(on) => patch({ auto_connect: on })} />}
        />
        <Row
          title={t('settings.tray')}
          right={<Switch on={s.close_to_tray} label={t('settings.tray')} onChange={(on) => patch({ close_to_tray: on })} />}
        />
        <Row
          title={t('settings.notify')}
          right={<Switch on={s.notifications} label={t('settings.notify')} onChange={(on) => patch({ notifications: on })} />}
        />
      </Section>

      <section class="section">
        <h2 class="section-head">{t('settings.theme')}</h2>
        <div class="segmented segmented-wide" role="group" aria-label={t('settings.theme')}>
          {THEMES.map((value) => (
            <button
              type="button"
              key={value}
              class={'seg' + (theme === value ? ' seg-on' : '')}
              aria-pressed={theme === value ? 'true' : 'false'}
              onClick={() => theme !== value && patch({ theme: value })}
            >
              {t(`theme.${value || 'auto'}`)}
            </button>
          ))}
        </div>
      </section>

      <section class="section">
        <h2 class="section-head">{t('settings.lang')}</h2>
        <div class="chips" role="group" aria-label={t('settings.lang')}>
          {[['', t('lang.auto'), ''] as const, ...LANGUAGES].map(([code, name, flag]) => (
            <button
              type="button"
              key={code}
              class={'chip' + (s.lang === code ? ' chip-on' : '')}
              aria-pressed={s.lang === code ? 'true' : 'false'}
              lang={code || undefined}
              onClick={() => s.lang !== code && patch({ lang: code })}
            >
              {flag && <LangFlag code={flag} size={16} />}
              {name}
            </button>
          ))}
        </div>
      </section>

      <Section title={t('settings.update')}>
        <UpdateRow />
      </Section>

      <Section title={t('settings.device')}>
        <Row
          title={t('settings.hwid')}
          sub={<bdi class="mono">{snap.hwid ?? ''}</bdi>}
          right={
            <button type="button" class="icon-btn" aria-label={t('account.copy')} title={t('account.copy')} onClick={copyHwid}>
              <Icon name="copy" size={18} />
            </button>
          }
        />
        <Row title={t('settings.port')} sub={<bdi dir="ltr">{`127.0.0.1:${s.mixed_port} (SOCKS5 / HTTP)`}</bdi>} />
        <Row icon={<Icon name="external" />} title={t('settings.logs')} onClick={openLogs} />
      </Section>

      <Section title={t('settings.about')}>
        <Row title={t('settings.site')} sub={<bdi dir="ltr">{WEB_HOST}</bdi>} onClick={() => open_external(WEB_URL)} />
        <Row title={t('help.title')} onClick={() => openHelp()} right={<Icon name="chevron" />} />
        <Row title={t('settings.licenses')} onClick={() => setLicences(true)} right={<Icon name="chevron" />} />
        <Row title={t('settings.quit')} class="row-danger" onClick={() => invoke_command('quit_app').catch(() => {})} />
      </Section>

      {licences && (
        <Sheet title={t('settings.licenses')} onClose={() => setLicences(false)} closeLabel={t('close')}>
          <ul class="licences" dir="ltr">
            {LICENCES.map(([name, licence, source]) => (
              <li key={name}>
                <b>{name}</b> — {licence}, {source}
              </li>
            ))}
          </ul>
          <p class="muted small" dir="ltr">
            {LICENCE_FILE}
          </p>
        </Sheet>
      )}
    </div>
  );
}
