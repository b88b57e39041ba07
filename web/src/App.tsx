import type { RefObject } from 'preact';
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { load_subscription_facts } from './account';
import { AppContext, type AppContextValue, type Tab } from './context';
import { error_text, map_command_error } from './errors';
import { land_lost_focus } from './focus';
import { account_api, invoke_command, listen_event } from './native/bridge';
import { notify_user, read_clipboard } from './native/facilities';
import { is_rtl, locale_of, make_translator, pick_language } from './i18n';
import { expiry_notification, status_key, status_notification } from './notify_rules';
import { expiry_key, storage_get, storage_set } from './storage';
import type { LinkPrompt, Snapshot, SubFacts, Toast, ToastKind, TrafficStats, UpdateHandle } from './types';
import { Icon, type IconName } from './components/Icon';
import { HelpSheet } from './components/HelpSheet';
import { UpdateBanner } from './components/UpdateBanner';
import { check_update, progress_percent, snooze_update, start_update_timers, update_notice } from './update';
import { LinkDialog } from './components/LinkDialog';
import { use_sheet_height } from './components/modal';
import { BuySheet } from './components/BuySheet';
import { AccountScreen } from './screens/AccountScreen';
import { HomeScreen } from './screens/HomeScreen';
import { WelcomeScreen } from './screens/WelcomeScreen';
import { ServersScreen } from './screens/ServersScreen';
import { keep_snapshot } from './server_list';
import { SettingsScreen } from './screens/SettingsScreen';

const TOAST_MS = 3800;
const FIELDS = 'input,textarea,select,[contenteditable]:not([contenteditable="false"])';
const ZERO_STATS: TrafficStats = { up: 0, down: 0, upTotal: 0, downTotal: 0 };
const TABS: ReadonlyArray<readonly [Tab, IconName, string]> = [
  ['home', 'home', 'nav.home'],
  ['servers', 'globe', 'nav.servers'],
  ['account', 'user', 'nav.account'],
  ['settings', 'gear', 'nav.settings'],
];

export function App() {
  const [snap, setSnap] = useState<Snapshot | null>(null);
  const [stats, setStats] = useState<TrafficStats>(ZERO_STATS);
  const [facts, setFacts] = useState<SubFacts | null>(null);
  const [factsRun, setFactsRun] = useState(0);
  // The version found by the timed check, whether its banner shows, and its install progress.
  const [update, setUpdate] = useState<UpdateHandle | null>(null);
  const [banner, setBanner] = useState(false);
  const [progress, setProgress] = useState<number | null>(null);
  const [tab, setTab] = useState<Tab>('home');
  const [toastNow, setToastNow] = useState<Toast | null>(null);
  const [prompt, setPrompt] = useState<LinkPrompt | null>(null);
  const [adding, setAdding] = useState(false);
  const [buyOpen, setBuyOpen] = useState(false);
  const [helpRequest, setHelpRequest] = useState<{ article: string | null } | null>(null);

  const alive = useRef(true);
  const snapRef = useRef<Snapshot | null>(null);
  snapRef.current = snap;
  const dismissed = useRef('');
  const statusKey = useRef('');
  const main = useRef<HTMLElement>(null);
  const nav = useRef<HTMLElement>(null);

  const lang = pick_language(snap?.settings.lang ?? '');
  const t = useMemo(() => make_translator(lang), [lang]);
  const tRef = useRef(t);
  tRef.current = t;
  const locale = locale_of(lang);

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const toast = useCallback((text: string, kind: ToastKind = 'ok') => {
    setToastNow({ text, kind });
    setTimeout(() => {
      if (alive.current) setToastNow((cur) => (cur && cur.text === text ? null : cur));
    }, TOAST_MS);
  }, []);

  // subscribe_native: the first snapshot, then the events, then a link that waited for the page.
  useEffect(() => {
    let live = true;
    const offs: Array<() => void> = [];
    (async () => {
      try {
        const first = await invoke_command('snapshot');
        if (live) setSnap(first);
      } catch {
        /* the next state event carries the whole state */
      }
      const listeners: Array<[string, (payload: any) => void]> = [
        // Unchanged servers keep the objects shown, so the list compares them by identity.
        ['tuq://state', (s: Snapshot) => setSnap((prev) => keep_snapshot(prev, s))],
        ['tuq://stats', (s: TrafficStats) => setStats(s)],
        ['tuq://link', (url: unknown) => typeof url === 'string' && setPrompt({ url, fromClipboard: false })],
      ];
      for (const [name, handler] of listeners) {
        try {
          const off = await listen_event(name, handler);
          if (live) offs.push(off);
          else off();
        } catch {
          /* ignored */
        }
      }
      try {
        const link = await invoke_command('take_pending_link');
        if (live && typeof link === 'string' && link) setPrompt({ url: link, fromClipboard: false });
      } catch {
        /* ignored */
      }
    })();
    return () => {
      live = false;
      offs.forEach((off) => off());
    };
  }, []);

  // Language, writing direction and the tray's texts.
  useEffect(() => {
    const root = document.documentElement;
    root.lang = lang;
    root.dir = is_rtl(lang) ? 'rtl' : 'ltr';
    invoke_command('set_tray_labels', {
      labels: [t('tray.open'), t('btn.connect'), t('btn.disconnect'), t('tray.quit')],
    }).catch(() => {});
  }, [lang, t]);

  const theme = snap?.settings.theme;
  useEffect(() => {
    if (theme === 'dark' || theme === 'light') document.documentElement.dataset.theme = theme;
    else delete document.documentElement.dataset.theme;
  }, [theme]);

  // Desktop notifications on status changes; the first snapshot only sets the key.
  useEffect(() => {
    if (!snap) return;
    const { state, error } = snap.status;
    const message = status_notification(statusKey.current, state, error);
    statusKey.current = status_key(state, error);
    if (message && snap.settings.notifications) notify_user('Tuq VPN', t(message));
  }, [snap?.status.state, snap?.status.error]);

  // One expiry notification per day while the subscription ends within three days.
  const infoExpire = snap?.subscription?.meta.userinfo?.expire;
  const factsExpire = facts?.expire;
  useEffect(() => {
    const s = snapRef.current;
    const expiry = facts ? facts.expire : (s?.subscription?.meta.userinfo?.expire ?? 0);
    const note = s && expiry_notification(expiry, s.settings.notifications, !!s.subscription?.meta.expire_notice);
    if (!note) return;
    const key = expiry_key();
    if (storage_get('session', key)) return;
    storage_set('session', key, '1');
    notify_user('Tuq VPN', tRef.current(note.key, { n: note.n ?? 0 }));
  }, [infoExpire, factsExpire]);

  // load_subscription_facts: the back end's public status of the stored key.
  const hasSnap = snap !== null;
  const subUrl = snap?.subscription?.url ?? null;
  const subUpdated = snap?.subscription?.updated_at;
  const factsUrl = useRef<string | null>(null);
  useEffect(() => {
    if (!hasSnap) return;
    let current = true;
    // Facts belong to one URL: another one starts without them.
    if (factsUrl.current !== subUrl) setFacts(null);
    factsUrl.current = subUrl;
    const set_frozen = (frozen: boolean) => void invoke_command('set_frozen', { frozen }).catch(() => {});
    load_subscription_facts(subUrl, account_api.publicGet, set_frozen, () => current).then((next) => {
      if (current && next !== undefined) setFacts(next);
    });
    return () => {
      current = false;
    };
  }, [hasSnap, subUrl, subUpdated, factsRun]);

  // Update checks: 15 s after start, then every 6 hours; failures stay silent.
  useEffect(
    () =>
      start_update_timers(async () => {
        let found: UpdateHandle | null;
        try {
          found = await check_update();
        } catch {
          return;
        }
        if (!found || !alive.current) return;
        setUpdate(found);
        const s = snapRef.current;
        const notice = update_notice(found.version, !!s?.settings.notifications);
        if (!notice.banner) return;
        setBanner(true);
        if (notice.notify) notify_user('Tuq VPN', tRef.current('upd.available', { v: found.version }));
      }),
    [],
  );

  const installUpdate = async (handle: UpdateHandle) => {
    setProgress(0);
    try {
      await handle.install((done, total) => alive.current && setProgress(progress_percent(done, total)));
    } catch {
      if (!alive.current) return;
      setProgress(null);
      toast(tRef.current('settings.update_fail'), 'bad');
    }
  };

  // A subscription key in the clipboard, while none is stored.
  const watchClipboard = snap !== null && snap.subscription === null;
  useEffect(() => {
    if (!watchClipboard) return;
    let live = true;
    const check = async () => {
      const text = await read_clipboard();
      if (!live || !text) return;
      let url: unknown;
      try {
        url = await invoke_command('find_link', { text });
      } catch {
        return;
      }
      if (!live || typeof url !== 'string' || !url || url === dismissed.current) return;
      setPrompt((open) => open ?? { url, fromClipboard: true });
    };
    check();
    window.addEventListener('focus', check);
    return () => {
      live = false;
      window.removeEventListener('focus', check);
    };
  }, [watchClipboard]);

  // The link dialog closes by itself once its subscription is stored.
  const storedUrl = snap?.subscription?.url;
  useEffect(() => {
    if (prompt && storedUrl !== undefined && (storedUrl === prompt.url || prompt.fromClipboard)) setPrompt(null);
  }, [storedUrl, prompt]);

  const addSubscription = useCallback(
    async (input: string) => {
      setAdding(true);
      try {
        await invoke_command('add_subscription', { input });
        if (alive.current) setTab('home');
        return true;
      } catch (e) {
        const text = error_text(e);
        toast(tRef.current(map_command_error(text)), 'bad');
        // "notice": stored, but it holds only notices; the asking dialog may close.
        return text === 'notice';
      } finally {
        if (alive.current) setAdding(false);
      }
    },
    [toast],
  );

  const closePrompt = (which: LinkPrompt) => {
    dismissed.current = which.url;
    setPrompt((cur) => (cur === which ? null : cur));
  };

  const acceptPrompt = async (which: LinkPrompt) => {
    dismissed.current = which.url;
    await addSubscription(which.url);
    if (alive.current) setPrompt((cur) => (cur === which ? null : cur));
  };

  // Home, End, Page Up and Page Down scroll the current screen even while focus is outside it
  // (on the tab bar, or nowhere); a field keeps them for its caret, an open sheet for itself.
  useEffect(() => {
    const on_key = (e: KeyboardEvent) => {
      const screen = main.current;
      if (!screen || e.defaultPrevented || e.altKey || e.ctrlKey || e.metaKey || e.shiftKey) return;
      if (!['Home', 'End', 'PageUp', 'PageDown'].includes(e.key)) return;
      const at = document.activeElement;
      if (at && (screen.contains(at) || at.matches(FIELDS))) return;
      if (document.querySelector('[aria-modal="true"]')) return;
      e.preventDefault();
      const page = Math.max(screen.clientHeight * 0.875, screen.clientHeight - 40);
      if (e.key === 'Home') screen.scrollTo({ top: 0 });
      else if (e.key === 'End') screen.scrollTo({ top: screen.scrollHeight });
      else screen.scrollBy({ top: e.key === 'PageUp' ? -page : page });
    };
    document.addEventListener('keydown', on_key);
    return () => document.removeEventListener('keydown', on_key);
  }, []);

  // A screen that replaced the one holding focus (after adding a key, the trial, a button that
  // switches tabs) gives it to its heading, or to the current tab.
  const screenKind = tab === 'home' && snap && !snap.subscription ? 'welcome' : tab;
  useLayoutEffect(() => {
    land_lost_focus(main.current, nav.current?.querySelector('[aria-current="page"]'));
  }, [screenKind]);

  if (!snap) return <div class="app-empty" />;

  const ctx: AppContextValue = {
    snap,
    facts,
    stats,
    t,
    lang,
    locale,
    go: setTab,
    toast,
    addSubscription,
    openBuy: () => setBuyOpen(true),
    reloadFacts: () => setFactsRun((n) => n + 1),
    update,
    openHelp: (article?: string) => setHelpRequest({ article: article ?? null }),
  };

  let screen = null;
  if (tab === 'home') screen = snap.subscription ? <HomeScreen /> : <WelcomeScreen />;
  else if (tab === 'servers') screen = <ServersScreen />;
  else if (tab === 'settings') screen = <SettingsScreen />;
  else if (tab === 'account') screen = <AccountScreen />;

  return (
    <AppContext.Provider value={ctx}>
      <div class="app">
        {update && (banner || progress !== null) && (
          <UpdateBanner
            handle={update}
            percent={progress}
            onLater={() => {
              snooze_update(update.version);
              setBanner(false);
            }}
            onInstall={() => installUpdate(update)}
          />
        )}
        <main ref={main} class="screen" key={tab} data-tab={tab}>
          {screen}
        </main>
        <nav ref={nav} class="tabs" aria-label="Tuq VPN">
          {TABS.map(([id, icon, label]) => (
            <button
              type="button"
              key={id}
              class={'tab' + (tab === id ? ' tab-on' : '')}
              aria-current={tab === id ? 'page' : undefined}
              onClick={() => setTab(id)}
              data-landing
            >
              <span class="tab-icon">
                <Icon name={icon} size={22} />
                {id === 'settings' && update && (
                  <span class="tab-dot" role="img" aria-label={t('upd.available', { v: update.version })} />
                )}
              </span>
              <span class="tab-label">{t(label)}</span>
            </button>
          ))}
        </nav>
        {buyOpen && <BuySheet onClose={() => setBuyOpen(false)} />}
        {helpRequest && <HelpSheet article={helpRequest.article} onClose={() => setHelpRequest(null)} />}
        {prompt && (
          <LinkDialog prompt={prompt} adding={adding} onCancel={() => closePrompt(prompt)} onAdd={() => acceptPrompt(prompt)} />
        )}
        <ToastView toast={toastNow} tabs={nav} />
      </div>
    </AppContext.Provider>
  );
}

// The toast's place: above the tab bar, or just above the open sheet so that it never covers what
// is typed there (at the window's top edge where the sheet leaves too little room). Where that
// would cover the focused control, its label or its hint, it goes to the top edge, else just
// above or below them.
const GAP = 8;

// The focused control with its labels and the texts that describe it, as one box.
function focus_box(): DOMRect | null {
  const el = document.activeElement;
  if (!(el instanceof HTMLElement) || el === document.body) return null;
  const parts: Element[] = [el];
  const labels = (el as HTMLInputElement).labels;
  if (labels) parts.push(...Array.from(labels));
  for (const attr of ['aria-labelledby', 'aria-describedby']) {
    for (const id of (el.getAttribute(attr) ?? '').split(/\s+/)) {
      const part = id && document.getElementById(id);
      if (part) parts.push(part);
    }
  }
  let top = Infinity;
  let bottom = -Infinity;
  for (const part of parts) {
    const box = part.getBoundingClientRect();
    if (box.height === 0 && box.width === 0) continue;
    top = Math.min(top, box.top);
    bottom = Math.max(bottom, box.bottom);
  }
  return top < bottom ? new DOMRect(0, top, 0, bottom - top) : null;
}

function place_toast(zone: HTMLElement, toast: HTMLElement, floor: number) {
  const height = toast.offsetHeight;
  const window_h = window.innerHeight;
  const guard = focus_box();
  const foot = floor - GAP - height;
  const tops = foot >= GAP ? [foot, GAP] : [GAP];
  if (guard) tops.push(guard.top - GAP - height, guard.bottom + GAP);
  const fits = (top: number) => top >= 0 && top + height <= window_h;
  const clear = (top: number) => !guard || top + height <= guard.top || top >= guard.bottom;
  const top = tops.find((y) => fits(y) && clear(y)) ?? tops[0];
  toast.style.top = `${Math.round(top - zone.getBoundingClientRect().top)}px`;
}

// One live region from the start: screen readers announce what appears in it, not a region that
// arrives already filled.
function ToastView({ toast, tabs }: { toast: Toast | null; tabs: RefObject<HTMLElement | null> }) {
  const sheet = use_sheet_height();
  const zone = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const box = zone.current;
    const shown = box?.firstElementChild;
    if (!box || !(shown instanceof HTMLElement)) return;
    const place = () => {
      const floor = sheet !== null ? window.innerHeight - sheet : (tabs.current?.getBoundingClientRect().top ?? window.innerHeight);
      place_toast(box, shown, floor);
    };
    // Focus moves, the screen scrolls, the window changes size: the toast keeps clear.
    const later = () => queueMicrotask(place);
    place();
    document.addEventListener('focusin', place);
    document.addEventListener('focusout', later);
    document.addEventListener('scroll', place, { capture: true, passive: true });
    window.addEventListener('resize', place);
    return () => {
      document.removeEventListener('focusin', place);
      document.removeEventListener('focusout', later);
      document.removeEventListener('scroll', place, { capture: true });
      window.removeEventListener('resize', place);
    };
  }, [toast, sheet]);
  return (
    <div ref={zone} class="toast-zone" role="status" aria-live="polite">
      {toast && <div class={'toast toast-' + toast.kind}>{toast.text}</div>}
    </div>
  );
}
