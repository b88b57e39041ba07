// Focus after in-place actions. A busy button keeps focus: it is marked with aria-disabled and
// aria-busy rather than `disabled` (which drops focus to the body) and ignores activation
// meanwhile. Where the focused control itself goes away, focus lands on a landing place of what
// replaced it (`land_lost_focus`); sheets restore focus themselves (modal.ts).
//
// A landing place is a heading, or an element marked `data-landing`: a summary line, or a
// control that only opens or shows something. Never one that removes, signs out, pays or asks
// the service for something: the next Enter would do that unasked.

const TABBABLE = 'a[href],button,input,select,textarea,iframe,summary,[contenteditable],[tabindex]';

const LANDING = 'h1,h2,h3,[data-landing]';

// The control that had focus last, while it may still be the one that lost it, and the sheet it
// was in (looked up while it was still in the page).
let last: Element | null = null;
let lastSheet: Element | null = null;

if (typeof document !== 'undefined') {
  document.addEventListener('focusin', (e) => {
    last = e.target instanceof Element ? e.target : null;
    lastSheet = last?.closest('[role="dialog"]') ?? null;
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
  return last !== null && !last.isConnected && !has_focus() && lastSheet === null;
}

// True when the focused control was removed from inside the given sheet, which stays open.
export function focus_lost_in(sheet: Element | null): boolean {
  return sheet !== null && last !== null && !last.isConnected && !has_focus() && lastSheet === sheet && sheet.isConnected;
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

const shown = (el: Element) => el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden';

// Focuses the first landing place of the given places (a place may be one itself), in their
// order; false when none has one. A heading or summary line becomes focusable by script alone.
export function land_focus(...places: Array<Element | null | undefined>): boolean {
  for (const place of places) {
    if (!place) continue;
    const el = place.matches(LANDING) ? place : Array.from(place.querySelectorAll(LANDING)).find(shown);
    if (!(el instanceof HTMLElement) || !shown(el)) continue;
    if (!el.matches(TABBABLE)) el.tabIndex = -1;
    el.focus();
    if (document.activeElement === el) return true;
  }
  return false;
}

// Where focus was lost, the first landing place of the given places takes it.
export function land_lost_focus(...places: Array<Element | null | undefined>): boolean {
  return focus_lost() && land_focus(...places);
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
