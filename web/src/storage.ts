// Web-view storage: every failure counts as an absent value and is otherwise ignored.

type Store = 'local' | 'session';

function store(kind: Store): Storage | null {
  try {
    return kind === 'local' ? window.localStorage : window.sessionStorage;
  } catch {
    return null;
  }
}

export function storage_get(kind: Store, key: string): string | null {
  try {
    return store(kind)?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function storage_set(kind: Store, key: string, value: string): void {
  try {
    store(kind)?.setItem(key, value);
  } catch {
    /* ignored */
  }
}

export const SNOOZE_KEY = 'tuq.update.snooze';
export const NOTIFIED_KEY = 'tuq.update.notified';
// One session key per day, as in "tuq.expiry.Sun Dec 20 2026".
export const expiry_key = (now: Date = new Date()) => 'tuq.expiry.' + now.toDateString();
