// Work that a snapshot brings to many parts of the page at once (new latencies for thousands of
// rows) done a few parts per task, those in view first, so that input and frames come in
// between. A part queued again while it waits keeps its place and runs once, with what is
// newest by then.
import { render_probe } from './render_probe';

export interface Slice {
  run(): void;
  // In view now: runs before those that are not.
  visible(): boolean;
}

export interface SliceOptions {
  // Parts per task at most, and time per task after which the rest waits for the next one.
  per_task: number;
  budget_ms: number;
  now: () => number;
  // Runs `run` as a task of its own, after input and frames that wait.
  post: (run: () => void) => void;
}

export interface Slicer {
  add(part: Slice): void;
  remove(part: Slice): void;
  waiting(): number;
}

function message_task(): (run: () => void) => void {
  if (typeof MessageChannel === 'undefined') return (run) => setTimeout(run, 0);
  const channel = new MessageChannel();
  const runs: Array<() => void> = [];
  channel.port1.onmessage = () => runs.shift()?.();
  return (run) => {
    runs.push(run);
    channel.port2.postMessage(0);
  };
}

export function make_slicer(options: Partial<SliceOptions> = {}): Slicer {
  const per_task = options.per_task ?? 4;
  const budget = options.budget_ms ?? 8;
  const now = options.now ?? (() => performance.now());
  let post = options.post;
  // In order of arrival; a Set keeps it and drops repeats.
  const queue = new Set<Slice>();
  let posted = false;

  const task = async () => {
    render_probe('task', '__tuq_blocks');
    const start = now();
    let done = 0;
    while (queue.size && done < per_task && (done === 0 || now() - start < budget)) {
      let next: Slice | undefined;
      for (const part of queue) {
        if (part.visible()) {
          next = part;
          break;
        }
      }
      next ??= queue.values().next().value as Slice;
      queue.delete(next);
      done++;
      try {
        next.run();
      } catch (e) {
        console.error(e);
      }
      // A part may render in a microtask of its own: the budget counts that, in this task.
      await undefined;
    }
    posted = false;
    schedule();
  };

  const schedule = () => {
    if (posted || !queue.size) return;
    posted = true;
    (post ??= message_task())(() => void task());
  };

  return {
    add(part) {
      queue.add(part);
      schedule();
    },
    remove(part) {
      queue.delete(part);
    },
    waiting: () => queue.size,
  };
}
