// When to look for a new version, what a found one shows, and how it is installed.
import { in_shell, invoke_command, listen_event } from './native/bridge';
import { NOTIFIED_KEY, SNOOZE_KEY, storage_get, storage_set } from './storage';
import type { UpdateHandle } from './types';

export const FIRST_CHECK_MS = 15_000;
export const CHECK_EVERY_MS = 21_600_000;
export const SNOOZE_MS = 86_400_000;

// A whole percent; 0 while the total is unknown.
export function progress_percent(done: number, total: number): number {
  if (!(total > 0) || !Number.isFinite(done)) return 0;
  return Math.min(100, Math.max(0, Math.round((done * 100) / total)));
}

const count = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

// Download with progress, then the native side disconnects and starts the installer, which
// ends the process; the last call therefore never answers when all goes well.
export function shell_update(version: string): UpdateHandle {
  return {
    version,
    async install(progress) {
      const off = await listen_event('update-progress', (p: any) => progress(count(p?.done), count(p?.total)));
      try {
        await invoke_command('update_download');
      } finally {
        off();
      }
      await invoke_command('prepare_update');
      await invoke_command('update_install');
    },
  };
}

// Outside the shell the "upd" parameter of the page's address stands for a found version.
export async function check_update(search: string = typeof location === 'undefined' ? '' : location.search): Promise<UpdateHandle | null> {
  if (!in_shell()) {
    const version = new URLSearchParams(search).get('upd');
    return version ? { version, install: async () => {} } : null;
  }
  const info: unknown = await invoke_command('update_check');
  const version = info && typeof info === 'object' ? (info as { version?: unknown }).version : undefined;
  return typeof version === 'string' && version ? shell_update(version) : null;
}

export function is_update_snoozed(version: string, now: number = Date.now()): boolean {
  const text = storage_get('local', SNOOZE_KEY);
  if (text === null) return false;
  try {
    const v: unknown = JSON.parse(text);
    if (!v || typeof v !== 'object') return false;
    const { v: snoozed, until } = v as { v?: unknown; until?: unknown };
    return snoozed === version && typeof until === 'number' && until > now;
  } catch {
    return false;
  }
}

export function snooze_update(version: string, now: number = Date.now()): void {
  storage_set('local', SNOOZE_KEY, JSON.stringify({ v: version, until: now + SNOOZE_MS }));
}

// What a version found by the timed check asks for: the banner unless it is postponed, and a
// desktop notification once per version (remembered before it is sent).
export function update_notice(version: string, notifications: boolean, now: number = Date.now()): { banner: boolean; notify: boolean } {
  if (is_update_snoozed(version, now)) return { banner: false, notify: false };
  if (!notifications || storage_get('local', NOTIFIED_KEY) === version) return { banner: true, notify: false };
  storage_set('local', NOTIFIED_KEY, version);
  return { banner: true, notify: true };
}

// The first check 15 s after start and one every 6 hours from start; returns the stop.
export function start_update_timers(run: () => void): () => void {
  const first = setTimeout(run, FIRST_CHECK_MS);
  const every = setInterval(run, CHECK_EVERY_MS);
  return () => {
    clearTimeout(first);
    clearInterval(every);
  };
}
