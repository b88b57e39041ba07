// Focus after in-place actions. A busy button keeps focus: it is marked with aria-disabled and
// aria-busy rather than `disabled` (which drops focus to the body) and ignores activation
// meanwhile. Where the focused control itself goes away, what replaced it takes focus
// (`claim_lost_focus`); sheets restore focus themselves (modal.ts).

const TABBABLE = 'a[href],button,input,select,textarea,iframe,summary,[contenteditable],[tabindex]';

// The control that had focus last, while it may still be the one that lost it.
let last: Element | null = null;

if (typeof document !== 'undefined') {
  document.addEventListener('focusin', (e) => {
    last = e.target instanceof Element ? e.target : null;
  });
  // Focus put down on purpose (a click beside the controls) is not lost: nothing takes it up.
  document.addEventListener('focusout', (e) => {
    const from = e.target;
    queueMicrotask(() => {
      if (from === last && from instanceof Element && from.isConnected && !has_focus()) last = null;
    });
  });
}

function has_focus(): boolean {
  const at = document.activeElement;
  return at !== null && at !== document.body && at !== document.documentElement;
}

// True when the focused control was removed from the page (outside a sheet) and nothing has
// focus since.
export function focus_lost(): boolean {
  return last !== null && !last.isConnected && !has_focus() && !last.closest('[role="dialog"]');
}

const tabbable = (el: HTMLElement) =>
  el.tabIndex >= 0 &&
  !el.matches(':disabled, input[type="hidden"]') &&
  el.getClientRects().length > 0 &&
  getComputedStyle(el).visibility !== 'hidden';

// The controls Tab reaches inside root, in document order.
export function tabbables(root: ParentNode): HTMLElement[] {
  return Array.from(root.querySelectorAll<HTMLElement>(TABBABLE)).filter(tabbable);
}

// Focuses the first control found in the given places (a place may be a control itself), in
// their order; false when none has one.
export function focus_first(...places: Array<Element | null | undefined>): boolean {
  for (const place of places) {
    if (!place) continue;
    const el = place instanceof HTMLElement && place.matches(TABBABLE) && tabbable(place) ? place : tabbables(place)[0];
    if (el) {
      el.focus();
      if (document.activeElement === el) return true;
    }
  }
  return false;
}

// Where focus was lost, the first control of the given places takes it.
export function claim_lost_focus(...places: Array<Element | null | undefined>): boolean {
  return focus_lost() && focus_first(...places);
}

// Props of a button that stays focusable while its action runs.
export function busy_props(busy: boolean, onClick?: (e: MouseEvent) => void) {
  return {
    'aria-disabled': busy ? ('true' as const) : undefined,
    'aria-busy': busy ? ('true' as const) : undefined,
    onClick: (e: MouseEvent) => {
      // A submit button too: Enter in a field of its form arrives here as a click.
      if (busy) e.preventDefault();
      else onClick?.(e);
    },
  };
}
