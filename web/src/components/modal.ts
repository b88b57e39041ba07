// Modal sheets by keyboard: focus moves into the sheet and stays there, Escape closes the top
// one as its close button would, the page behind is inert, and focus goes back to the control
// that opened the sheet. Open sheets form one stack, so a sheet over another handles the keys.
import type { RefObject } from 'preact';
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { focus_lost_in, land_focus, tabbables } from '../focus';

interface Layer {
  frame: HTMLElement; // the backdrop: everything beside its path to the body goes inert
  dialog: HTMLElement;
  close: () => void;
  back: Element | null;
}

const layers: Layer[] = [];
let marked = new Set<Element>();
// Where focus goes when the control that opened a sheet is gone: the current tab.
const FALLBACK = 'nav [aria-current="page"]';

const top = (): Layer | undefined => layers[layers.length - 1];
// Told whenever a sheet opens or closes.
const watchers = new Set<() => void>();
const changed = () => watchers.forEach((watch) => watch());

function focus_into(layer: Layer) {
  (tabbables(layer.dialog)[0] ?? layer.dialog).focus();
}

// Only changes are written: the attribute restyles whole subtrees.
function mark_inert() {
  const next = new Set<Element>();
  const layer = top();
  for (let node = layer?.frame; node?.parentElement && node !== document.body; node = node.parentElement) {
    for (const sibling of Array.from(node.parentElement.children)) {
      // Live regions (the toast) keep speaking while a sheet is open.
      if (sibling === node || sibling.matches('[aria-live],script,style')) continue;
      if (marked.has(sibling) || !sibling.hasAttribute('inert')) next.add(sibling);
    }
  }
  for (const el of marked) if (!next.has(el)) el.removeAttribute('inert');
  for (const el of next) if (!marked.has(el)) el.setAttribute('inert', '');
  marked = next;
}

// Tab and Shift+Tab walk the top sheet's controls in document order and wrap at its ends.
function step(layer: Layer, back: boolean) {
  const list = tabbables(layer.dialog);
  if (!list.length) return layer.dialog.focus();
  const at = document.activeElement;
  let next: HTMLElement | undefined;
  if (at && layer.dialog.contains(at)) {
    const flag = back ? Node.DOCUMENT_POSITION_PRECEDING : Node.DOCUMENT_POSITION_FOLLOWING;
    const ahead = list.filter((el) => at.compareDocumentPosition(el) & flag);
    next = back ? ahead[ahead.length - 1] : ahead[0];
  }
  (next ?? (back ? list[list.length - 1] : list[0])).focus();
}

function on_key(e: KeyboardEvent) {
  const layer = top();
  if (!layer || e.defaultPrevented) return;
  if (e.key === 'Escape' && !e.isComposing) {
    e.preventDefault();
    layer.close();
  } else if (e.key === 'Tab' && !e.altKey && !e.ctrlKey && !e.metaKey) {
    e.preventDefault();
    step(layer, e.shiftKey);
  }
}

function on_focus(e: FocusEvent) {
  const layer = top();
  if (layer && e.target instanceof Node && !layer.dialog.contains(e.target)) focus_into(layer);
}

function restore(back: Element | null) {
  const layer = top();
  if (back instanceof HTMLElement && back.isConnected && (!layer || layer.dialog.contains(back))) {
    back.focus();
    if (document.activeElement === back) return;
  }
  if (layer) focus_into(layer);
  else land_focus(document.querySelector(FALLBACK));
}

export function use_modal(frame: RefObject<HTMLElement | null>, dialog: RefObject<HTMLElement | null>, close: () => void) {
  const closer = useRef(close);
  closer.current = close;
  const mine = useRef<Layer | null>(null);

  useLayoutEffect(() => {
    const layer: Layer = { frame: frame.current!, dialog: dialog.current!, close: () => closer.current(), back: document.activeElement };
    mine.current = layer;
    if (!layers.length) {
      document.addEventListener('keydown', on_key);
      document.addEventListener('focusin', on_focus);
    }
    layers.push(layer);
    mark_inert();
    focus_into(layer);
    changed();
    return () => {
      const was_top = top() === layer;
      layers.splice(layers.indexOf(layer), 1);
      if (!layers.length) {
        document.removeEventListener('keydown', on_key);
        document.removeEventListener('focusin', on_focus);
      }
      mark_inert();
      changed();
      if (!was_top) return;
      // After the whole update, since the opener may be replaced in the same render; a sheet
      // opened meanwhile has taken focus itself.
      const below = top();
      queueMicrotask(() => top() === below && restore(layer.back));
    };
  }, []);

  // What the page rendered behind an open sheet since it opened goes inert too.
  useEffect(() => {
    if (top() === mine.current) mark_inert();
  });
  // A new stage of the sheet replaced the focused control: the sheet's heading takes focus.
  useLayoutEffect(() => {
    const layer = mine.current;
    if (layer && top() === layer && focus_lost_in(layer.dialog)) land_focus(layer.dialog);
  });
}

// The height of the top sheet (which stands on the window's bottom edge), or null while none
// is open; kept current while the sheet grows or shrinks.
export function use_sheet_height(): number | null {
  const [height, setHeight] = useState<number | null>(() => top()?.dialog.offsetHeight ?? null);
  useLayoutEffect(() => {
    let sizes: ResizeObserver | null = null;
    const watch = () => {
      sizes?.disconnect();
      sizes = null;
      const dialog = top()?.dialog;
      // offsetHeight: the sheet's own height, not moved by its rising animation.
      const measure = () => setHeight(dialog ? dialog.offsetHeight : null);
      if (dialog && typeof ResizeObserver !== 'undefined') {
        sizes = new ResizeObserver(measure);
        sizes.observe(dialog);
      }
      measure();
    };
    watch();
    watchers.add(watch);
    return () => {
      watchers.delete(watch);
      sizes?.disconnect();
    };
  }, []);
  return height;
}
