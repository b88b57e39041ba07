import { describe, expect, it } from 'vitest';
import { make_slicer, type Slice } from '../../src/slices';

// Tasks that run only when the test says so, and a clock that moves with each part run.
function harness(options: { per_task?: number; budget_ms?: number; cost?: number } = {}) {
  const tasks: Array<() => void> = [];
  let clock = 0;
  const log: string[][] = [];
  const slicer = make_slicer({
    per_task: options.per_task ?? 3,
    budget_ms: options.budget_ms ?? 1000,
    now: () => clock,
    post: (run) => tasks.push(run),
  });
  const part = (name: string, visible = false, then?: () => void): Slice & { seen: boolean } => ({
    seen: visible,
    visible() {
      return this.seen;
    },
    run() {
      clock += options.cost ?? 1;
      log.at(-1)!.push(name);
      then?.();
    },
  });
  // One task with its microtasks.
  const task = async () => {
    const run = tasks.shift();
    if (!run) return false;
    log.push([]);
    run();
    for (let i = 0; i < 20; i++) await Promise.resolve();
    return true;
  };
  const drain = async () => {
    while (await task());
    return log;
  };
  return { slicer, part, task, drain, log, waiting: () => tasks.length };
}

describe('make_slicer', () => {
  it('runs a few parts per task, those in view first, each once however often it was added', async () => {
    const h = harness({ per_task: 3 });
    const parts = ['a', 'b', 'c', 'd', 'e', 'f', 'g'].map((n) => h.part(n, n === 'e' || n === 'g'));
    for (const p of parts) h.slicer.add(p);
    h.slicer.add(parts[0]);
    h.slicer.add(parts[4]);
    expect(h.waiting()).toBe(1);
    expect(await h.drain()).toEqual([
      ['e', 'g', 'a'],
      ['b', 'c', 'd'],
      ['f'],
    ]);
    expect(h.slicer.waiting()).toBe(0);
    expect(h.waiting()).toBe(0);
  });

  it('a task ends when its time is spent, after one part at least', async () => {
    const h = harness({ per_task: 10, budget_ms: 5, cost: 3 });
    for (const n of ['a', 'b', 'c', 'd', 'e']) h.slicer.add(h.part(n));
    expect(await h.drain()).toEqual([['a', 'b'], ['c', 'd'], ['e']]);
    const slow = harness({ per_task: 10, budget_ms: 5, cost: 50 });
    for (const n of ['a', 'b']) slow.slicer.add(slow.part(n));
    expect(await slow.drain()).toEqual([['a'], ['b']]);
  });

  it('a part added again while a task runs, or removed, is handled in order', async () => {
    const h = harness({ per_task: 2 });
    const b = h.part('b');
    const c = h.part('c');
    // a adds b again (it waits already) and c once it has run: c runs later, once.
    const a = h.part('a', false, () => {
      h.slicer.add(b);
      h.slicer.add(c);
    });
    const d = h.part('d');
    h.slicer.add(a);
    h.slicer.add(b);
    h.slicer.add(d);
    h.slicer.remove(d);
    expect(await h.drain()).toEqual([['a', 'b'], ['c']]);
  });

  it('a part that throws does not stop the others', async () => {
    const h = harness({ per_task: 5 });
    const bad: Slice = {
      visible: () => true,
      run() {
        h.log.at(-1)!.push('bad');
        throw new Error('broken');
      },
    };
    const quiet = console.error;
    console.error = () => {};
    try {
      h.slicer.add(bad);
      h.slicer.add(h.part('a'));
      expect(await h.drain()).toEqual([['bad', 'a']]);
    } finally {
      console.error = quiet;
    }
  });
});
