// The server list across snapshots. Every state event is parsed into new objects; a server
// whose data did not change keeps the object the page already shows, and a run of rows that
// did not change keeps its array, so that the list compares identities instead of fields.
import type { Snapshot, SnapshotServer } from './types';

// Rows per block of the list: a block is laid out, compared and rendered as one.
export const BLOCK_ROWS = 50;

function same_value(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  const ka = Object.keys(a);
  if (ka.length !== Object.keys(b).length) return false;
  for (const k of ka) {
    if (!Object.prototype.hasOwnProperty.call(b, k)) return false;
    if (!same_value((a as Record<string, unknown>)[k], (b as Record<string, unknown>)[k])) return false;
  }
  return true;
}

// `next` with each server equal to one of `prev` (by id) replaced by that one; `prev` itself
// when nothing in the list changed.
export function keep_servers(prev: SnapshotServer[] | undefined, next: SnapshotServer[]): SnapshotServer[] {
  if (!prev || !Array.isArray(next)) return next;
  let by_id: Map<string, SnapshotServer> | null = null;
  let all_kept = prev.length === next.length;
  const out = new Array<SnapshotServer>(next.length);
  for (let i = 0; i < next.length; i++) {
    const s = next[i];
    // Mostly the same list in the same order: the same place first.
    let old: SnapshotServer | undefined = prev[i];
    if (!old || !s || old.id !== s.id) {
      if (!by_id) {
        by_id = new Map();
        for (const p of prev) if (p && !by_id.has(p.id)) by_id.set(p.id, p);
      }
      old = s ? by_id.get(s.id) : undefined;
    }
    const keep = old !== undefined && same_value(old, s);
    out[i] = keep ? old! : s;
    if (!keep || old !== prev[i]) all_kept = false;
  }
  return all_kept ? prev : out;
}

// The snapshot to show after `prev`: the same value as `next`, its unchanged servers shared.
export function keep_snapshot(prev: Snapshot | null, next: Snapshot): Snapshot {
  if (!prev || !next || typeof next !== 'object' || !Array.isArray(next.servers)) return next;
  const servers = keep_servers(prev.servers, next.servers);
  return servers === next.servers ? next : { ...next, servers };
}

// `list` in blocks of `size`; a block whose servers are the same objects as the block at the
// same place in `prev` is that array.
export function blocks_of(list: SnapshotServer[], prev: SnapshotServer[][] = [], size = BLOCK_ROWS): SnapshotServer[][] {
  const out: SnapshotServer[][] = [];
  for (let from = 0, b = 0; from < list.length; from += size, b++) {
    const block = list.slice(from, from + size);
    const old = prev[b];
    out.push(old && old.length === block.length && old.every((s, i) => s === block[i]) ? old : block);
  }
  return out;
}
