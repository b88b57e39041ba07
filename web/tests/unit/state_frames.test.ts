import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { animation_frames, latest_per_frame, type Frames } from '../../src/native/frame';

// Animation frames that come only when the test says so.
function manual_frames() {
  const queue: Array<() => void> = [];
  const frames: Frames = {
    request(run) {
      let live = true;
      queue.push(() => live && run());
      return () => {
        live = false;
      };
    },
  };
  const frame = () => queue.splice(0).forEach((run) => run());
  return { frames, frame, waiting: () => queue.length };
}

afterEach(() => {
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
  vi.useRealTimers();
  vi.resetModules();
});

describe('latest_per_frame', () => {
  it('applies only the newest of the values pushed before a frame, once', () => {
    const { frames, frame, waiting } = manual_frames();
    const applied: number[] = [];
    const latest = latest_per_frame((v: number) => applied.push(v), frames);
    latest.push(1);
    latest.push(2);
    latest.push(3);
    expect(waiting()).toBe(1);
    expect(applied).toEqual([]);
    frame();
    expect(applied).toEqual([3]);
    frame();
    expect(applied).toEqual([3]);
    latest.push(4);
    frame();
    expect(applied).toEqual([3, 4]);
  });

  it('flush applies the waiting value at once and the frame then has nothing left', () => {
    const { frames, frame } = manual_frames();
    const applied: string[] = [];
    const latest = latest_per_frame((v: string) => applied.push(v), frames);
    latest.flush();
    expect(applied).toEqual([]);
    latest.push('old');
    latest.flush();
    expect(applied).toEqual(['old']);
    frame();
    expect(applied).toEqual(['old']);
  });

  it('a value that may not replace the waiting one lets that one be applied first', () => {
    const { frames, frame } = manual_frames();
    const applied: string[] = [];
    const latest = latest_per_frame((v: string) => applied.push(v), frames, (a, b) => a[0] === b[0]);
    latest.push('a1');
    latest.push('a2');
    latest.push('b1');
    expect(applied).toEqual(['a2']);
    latest.push('b2');
    frame();
    expect(applied).toEqual(['a2', 'b2']);
  });

  it('a timer applies the value when no animation frame comes (hidden window)', () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    vi.stubGlobal('requestAnimationFrame', () => 1);
    vi.stubGlobal('cancelAnimationFrame', () => {});
    const applied: number[] = [];
    const latest = latest_per_frame((v: number) => applied.push(v), animation_frames);
    latest.push(1);
    latest.push(2);
    vi.advanceTimersByTime(99);
    expect(applied).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(applied).toEqual([2]);
  });
});

describe('shell channel events', () => {
  let frame: () => void;
  let replies: Array<(text: string) => void>;

  beforeEach(() => {
    const queue: Array<() => void> = [];
    frame = () => queue.splice(0).forEach((run) => run());
    replies = [];
    vi.stubGlobal('requestAnimationFrame', (run: () => void) => queue.push(run));
    vi.stubGlobal('cancelAnimationFrame', (id: number) => {
      queue[id - 1] = () => {};
    });
    vi.stubGlobal('window', {
      webkit: {
        messageHandlers: {
          tuq: { postMessage: () => new Promise<string>((resolve) => replies.push(resolve)) },
        },
      },
    });
  });

  // A snapshot's tail: the status, then signedIn.
  const snap = (n: number, state = 'disconnected') => ({ n, status: { state, error: null }, signedIn: false });
  const state = (n: number, status?: string) => JSON.stringify({ event: 'tuq://state', payload: snap(n, status) });
  const event = (name: string, payload: unknown) => JSON.stringify({ event: name, payload });
  const send = (text: string) => (window as unknown as { __tuq_event: (t: string) => void }).__tuq_event(text);

  it('of several state events within one frame only the newest is parsed and handed on', async () => {
    const { listen } = await import('../../src/native/shell/channel');
    const seen: unknown[] = [];
    listen('tuq://state', (s) => seen.push(s));
    const parse = vi.spyOn(JSON, 'parse');
    send(state(1));
    send(state(2));
    send(state(3));
    expect(seen).toEqual([]);
    frame();
    expect(seen).toEqual([snap(3)]);
    expect(parse).toHaveBeenCalledTimes(1);
    send(state(4));
    frame();
    expect(seen).toEqual([snap(3), snap(4)]);
  });

  it('a change of the status is never skipped', async () => {
    const { listen } = await import('../../src/native/shell/channel');
    const seen: unknown[] = [];
    listen('tuq://state', (s) => seen.push(s));
    send(state(1, 'connected'));
    send(state(2, 'disconnecting'));
    send(state(3, 'disconnecting'));
    send(state(4, 'disconnected'));
    send(JSON.stringify({ event: 'tuq://state', payload: { n: 5 } }));
    send(JSON.stringify({ event: 'tuq://state', payload: { n: 6 } }));
    frame();
    expect(seen).toEqual([snap(1, 'connected'), snap(3, 'disconnecting'), snap(4, 'disconnected'), { n: 5 }, { n: 6 }]);
  });

  it('another event or a command reply first applies a waiting state', async () => {
    const { call, listen } = await import('../../src/native/shell/channel');
    const seen: unknown[] = [];
    listen('tuq://state', (s) => seen.push(['state', s]));
    listen('tuq://stats', (s) => seen.push(['stats', s]));
    send(state(1));
    send(event('tuq://stats', { up: 1 }));
    expect(seen).toEqual([
      ['state', snap(1)],
      ['stats', { up: 1 }],
    ]);

    // The reply's snapshot is newer than the event that came before it: it must win.
    const reply = call('command', 'snapshot').then((value) => seen.push(['reply', value]));
    send(state(2));
    replies[0](JSON.stringify({ ok: true, value: snap(3) }));
    await reply;
    send(state(4));
    expect(seen.slice(2)).toEqual([
      ['state', snap(2)],
      ['reply', snap(3)],
    ]);
    frame();
    expect(seen.slice(4)).toEqual([['state', snap(4)]]);
  });
});
