// Keeps only the newest of the values pushed before the next frame and applies that one: a
// burst of whole-state events costs one parse and one render per frame, not one per event.

export interface Frames {
  request(run: () => void): () => void;
}

// An animation frame, or a timer when frames stop (a hidden window still gets its state:
// status notifications follow it).
const FALLBACK_MS = 100;
export const animation_frames: Frames = {
  request(run) {
    let done = false;
    const once = () => {
      if (done) return;
      done = true;
      cancelAnimationFrame(frame);
      clearTimeout(timer);
      run();
    };
    const frame = requestAnimationFrame(once);
    const timer = setTimeout(once, FALLBACK_MS);
    return () => {
      done = true;
      cancelAnimationFrame(frame);
      clearTimeout(timer);
    };
  },
};

export interface LatestPerFrame<T> {
  // Keeps `value` for the next frame, replacing one that waits there.
  push(value: T): void;
  // Applies a waiting value at once (so that what comes after it cannot be overtaken by it).
  flush(): void;
}

// `joins` tells whether a newer value may replace the waiting one; when it may not, the waiting
// one is applied first.
export function latest_per_frame<T>(
  apply: (value: T) => void,
  frames: Frames = animation_frames,
  joins: (waiting: T, newer: T) => boolean = () => true,
): LatestPerFrame<T> {
  let waiting: { value: T } | null = null;
  let cancel: (() => void) | null = null;
  const flush = () => {
    cancel?.();
    cancel = null;
    const next = waiting;
    waiting = null;
    if (next) apply(next.value);
  };
  return {
    push(value) {
      if (waiting && !joins(waiting.value, value)) flush();
      waiting = { value };
      cancel ??= frames.request(flush);
    },
    flush,
  };
}
