import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  CHECK_EVERY_MS,
  FIRST_CHECK_MS,
  check_update,
  is_update_snoozed,
  progress_percent,
  snooze_update,
  start_update_timers,
  update_notice,
} from '../../src/update';

// A local storage stand-in behind a window object, so the storage module sees it.
function fake_window(extra: Record<string, unknown> = {}) {
  const items = new Map<string, string>();
  const localStorage = {
    getItem: (k: string) => items.get(k) ?? null,
    setItem: (k: string, v: string) => void items.set(k, String(v)),
  };
  vi.stubGlobal('window', { localStorage, ...extra });
  return items;
}

afterEach(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

describe('progress_percent', () => {
  it.each([
    [0, 100, 0],
    [1, 3, 33],
    [2, 3, 67],
    [5, 1000, 1],
    [4, 1000, 0],
    [100, 100, 100],
    [150, 100, 100],
    [5_000_000, 0, 0],
    [NaN, 10, 0],
  ])('%d of %d is %d %%', (done, total, want) => {
    expect(progress_percent(done, total)).toBe(want);
  });
});

describe('postponing', () => {
  const NOW = 1_800_000_000_000;
  let items: Map<string, string>;
  beforeEach(() => {
    items = fake_window();
  });

  it('stores the version and a time 24 hours ahead', () => {
    snooze_update('2.1.0', NOW);
    expect(items.get('tuq.update.snooze')).toBe(JSON.stringify({ v: '2.1.0', until: NOW + 86_400_000 }));
  });

  it.each<[string | undefined, string, boolean]>([
    [JSON.stringify({ v: '2.1.0', until: NOW + 1 }), '2.1.0', true],
    [JSON.stringify({ v: '2.1.0', until: NOW }), '2.1.0', false],
    [JSON.stringify({ v: '2.1.0', until: NOW + 1 }), '2.2.0', false],
    [JSON.stringify({ v: '2.1.0', until: String(NOW + 1) }), '2.1.0', false],
    ['{not json', '2.1.0', false],
    ['null', '2.1.0', false],
    ['"2.1.0"', '2.1.0', false],
    [undefined, '2.1.0', false],
  ])('%s snoozes %s: %j', (stored, version, want) => {
    if (stored !== undefined) items.set('tuq.update.snooze', stored);
    expect(is_update_snoozed(version, NOW)).toBe(want);
  });

  it('counts as not postponed when the storage cannot be read', () => {
    vi.stubGlobal('window', {
      get localStorage() {
        throw new Error('denied');
      },
    });
    expect(is_update_snoozed('2.1.0', NOW)).toBe(false);
    expect(() => snooze_update('2.1.0', NOW)).not.toThrow();
  });
});

describe('update_notice', () => {
  const NOW = 1_800_000_000_000;

  it('announces a version once, remembering it first', () => {
    const items = fake_window();
    expect(update_notice('2.1.0', true, NOW)).toEqual({ banner: true, notify: true });
    expect(items.get('tuq.update.notified')).toBe('2.1.0');
    expect(update_notice('2.1.0', true, NOW)).toEqual({ banner: true, notify: false });
    expect(update_notice('2.2.0', true, NOW)).toEqual({ banner: true, notify: true });
  });

  it('with notifications off shows the banner and remembers nothing', () => {
    const items = fake_window();
    expect(update_notice('2.1.0', false, NOW)).toEqual({ banner: true, notify: false });
    expect(items.has('tuq.update.notified')).toBe(false);
  });

  it('a postponed version gets neither banner nor notification until the time has passed', () => {
    const items = fake_window();
    snooze_update('2.1.0', NOW);
    expect(update_notice('2.1.0', true, NOW + 1000)).toEqual({ banner: false, notify: false });
    expect(items.has('tuq.update.notified')).toBe(false);
    expect(update_notice('2.2.0', true, NOW + 1000)).toEqual({ banner: true, notify: true });
    expect(update_notice('2.1.0', true, NOW + 86_400_001)).toEqual({ banner: true, notify: true });
  });

  it('after a restart the announced version shows its banner without a second notification', () => {
    const items = fake_window();
    items.set('tuq.update.notified', '2.1.0');
    expect(update_notice('2.1.0', true, NOW)).toEqual({ banner: true, notify: false });
  });
});

describe('start_update_timers', () => {
  it('checks 15 s after start and then at 6, 12 and 18 hours from start', () => {
    vi.useFakeTimers();
    const run = vi.fn();
    const stop = start_update_timers(run);
    vi.advanceTimersByTime(FIRST_CHECK_MS - 1);
    expect(run).toHaveBeenCalledTimes(0);
    vi.advanceTimersByTime(1);
    expect(run).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(CHECK_EVERY_MS - FIRST_CHECK_MS - 1);
    expect(run).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(1);
    expect(run).toHaveBeenCalledTimes(2);
    vi.advanceTimersByTime(2 * CHECK_EVERY_MS);
    expect(run).toHaveBeenCalledTimes(4);
    stop();
    vi.advanceTimersByTime(10 * CHECK_EVERY_MS);
    expect(run).toHaveBeenCalledTimes(4);
  });

  it('stopping before the first check cancels both', () => {
    vi.useFakeTimers();
    const run = vi.fn();
    start_update_timers(run)();
    vi.advanceTimersByTime(CHECK_EVERY_MS * 2);
    expect(run).not.toHaveBeenCalled();
  });
});

describe('check_update outside the shell', () => {
  it.each([
    ['?upd=2.1.0', '2.1.0'],
    ['?lang=en&upd=3.0.0-beta.1', '3.0.0-beta.1'],
    ['?upd=', null],
    ['?lang=en', null],
    ['', null],
  ])('%j finds %j', async (search, want) => {
    const found = await check_update(search);
    expect(found?.version ?? null).toBe(want);
    if (found) await expect(found.install(() => {})).resolves.toBeUndefined();
  });
});

// Inside the shell: a stand-in for the WebKit message handler answers the commands.
describe('check_update and install inside the shell', () => {
  // One window for all: the bridge installs its event entry on the window it first sees.
  type Answers = Record<string, (emit: (event: string, payload: unknown) => void) => unknown>;
  let answers: Answers = {};
  let sent: string[] = [];
  const win: any = {
    webkit: {
      messageHandlers: {
        tuq: {
          postMessage: async (text: string) => {
            sent.push(text);
            const { name } = JSON.parse(text);
            const emit = (event: string, payload: unknown) => win.__tuq_event?.(JSON.stringify({ event, payload }));
            try {
              const value = await (answers[name] ?? (() => null))(emit);
              return JSON.stringify({ ok: true, value: value ?? null });
            } catch (error) {
              return JSON.stringify({ ok: false, error });
            }
          },
        },
      },
    },
  };
  function shell(a: Answers) {
    answers = a;
    sent = [];
    vi.stubGlobal('window', win);
    return { sent: () => sent.map((t) => JSON.parse(t).name), win };
  }

  it.each([
    [{ version: '2.1.0' }, '2.1.0'],
    [null, null],
    [{ other: 1 }, null],
    ['2.1.0', null],
  ])('update_check answering %j gives %j', async (answer, want) => {
    shell({ update_check: () => answer });
    expect((await check_update(''))?.version ?? null).toBe(want);
  });

  it('a failed check rejects with its error', async () => {
    shell({
      update_check: () => {
        throw 'manifest: unreachable';
      },
    });
    await expect(check_update('')).rejects.toBe('manifest: unreachable');
  });

  it('downloads with progress, then prepares and installs; the listener ends with the download', async () => {
    const { sent, win } = shell({
      update_check: () => ({ version: '2.1.0' }),
      update_download: (emit) => {
        emit('update-progress', { done: 10, total: 40 });
        emit('update-progress', { done: 40, total: 40 });
        return null;
      },
    });
    const handle = (await check_update(''))!;
    const seen: Array<[number, number]> = [];
    await handle.install((d, t) => seen.push([d, t]));
    expect(seen).toEqual([
      [10, 40],
      [40, 40],
    ]);
    expect(sent()).toEqual(['update_check', 'update_download', 'prepare_update', 'update_install']);
    win.__tuq_event(JSON.stringify({ event: 'update-progress', payload: { done: 1, total: 1 } }));
    expect(seen).toHaveLength(2);
  });

  it('a failed download stops listening and installs nothing', async () => {
    const { sent, win } = shell({
      update_check: () => ({ version: '2.1.0' }),
      update_download: (emit) => {
        emit('update-progress', { done: 5, total: 0 });
        throw 'Download request failed with status: 404';
      },
    });
    const handle = (await check_update(''))!;
    const seen: Array<[number, number]> = [];
    await expect(handle.install((d, t) => seen.push([d, t]))).rejects.toBe('Download request failed with status: 404');
    win.__tuq_event(JSON.stringify({ event: 'update-progress', payload: { done: 9, total: 9 } }));
    expect(seen).toEqual([[5, 0]]);
    expect(sent()).toEqual(['update_check', 'update_download']);
  });

  it('a failed install is the installation\'s failure', async () => {
    shell({ update_check: () => ({ version: '2.1.0' }), update_install: () => { throw 'not_downloaded'; } });
    const handle = (await check_update(''))!;
    await expect(handle.install(() => {})).rejects.toBe('not_downloaded');
  });
});
