// Test builds count renders of the server rows (window.__tuq_renders) and of their blocks
// with the slicer's tasks (window.__tuq_blocks); in every other build this is empty and left out.
declare const __TUQ_RENDER_PROBE__: boolean;

export function render_probe(name: string, list: '__tuq_renders' | '__tuq_blocks' = '__tuq_renders'): void {
  if (__TUQ_RENDER_PROBE__) {
    const w = window as unknown as Record<string, string[] | undefined>;
    (w[list] ??= []).push(name);
  }
}
