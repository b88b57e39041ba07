// Test builds count renders of the server rows (window.__tuq_renders); in every other build
// this is empty and left out.
declare const __TUQ_RENDER_PROBE__: boolean;

export function render_probe(name: string): void {
  if (__TUQ_RENDER_PROBE__) {
    const w = window as unknown as { __tuq_renders?: string[] };
    (w.__tuq_renders ??= []).push(name);
  }
}
