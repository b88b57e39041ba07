import { describe, expect, it } from 'vitest';
import { blocks_of, keep_servers, keep_snapshot } from '../../src/server_list';
import type { Snapshot, SnapshotServer } from '../../src/types';

const server = (i: number, over: Partial<SnapshotServer> = {}): SnapshotServer => ({
  id: `srv-${i}`,
  name: `Bench ${i}`,
  flag: '',
  description: '',
  group: 'countries',
  protocol: 'VLESS',
  balancer: false,
  ping: null,
  ...over,
});
// What a new state event brings: the same values, new objects.
const parsed = <T>(value: T): T => JSON.parse(JSON.stringify(value));
const list = (n: number) => Array.from({ length: n }, (_, i) => server(i));

type Change = (l: SnapshotServer[]) => unknown[];
describe('keep_servers', () => {
  it.each<[string, Change, number[], boolean]>([
    ['nothing changed', (l: SnapshotServer[]) => l, [0, 1, 2, 3], true],
    ['one latency', (l: SnapshotServer[]) => l.map((s, i) => (i === 2 ? { ...s, ping: 120 } : s)), [0, 1, 3], false],
    ['a name', (l: SnapshotServer[]) => l.map((s, i) => (i === 0 ? { ...s, name: 'Other' } : s)), [1, 2, 3], false],
    ['a member the page does not show', (l: SnapshotServer[]) => l.map((s, i) => (i === 1 ? { ...s, protocol: 'Trojan' } : s)), [0, 2, 3], false],
    ['a member more', (l: SnapshotServer[]) => l.map((s, i) => (i === 3 ? { ...s, extra: [1] } : s)), [0, 1, 2], false],
    ['reordered', (l: SnapshotServer[]) => [l[3], l[0], l[1], l[2]], [0, 1, 2, 3], false],
    ['one removed', (l: SnapshotServer[]) => [l[0], l[2], l[3]], [0, 2, 3], false],
    ['one added', (l: SnapshotServer[]) => [...l, server(9)], [0, 1, 2, 3], false],
  ])('%s: the unchanged servers keep their objects', (_, change, kept, whole) => {
    const prev = list(4);
    const next = parsed(change(prev)) as SnapshotServer[];
    const out = keep_servers(prev, next);
    expect(out).toEqual(next);
    expect(out === prev).toBe(whole);
    for (const s of out) expect(prev.includes(s)).toBe(kept.includes(Number(s.id.slice(4))) && s.id !== 'srv-9');
  });

  it('a repeated id never lends a server the values of another', () => {
    const prev = [server(1), server(1, { ping: 5 }), server(2)];
    const next = parsed([server(1, { ping: 5 }), server(1, { ping: 7 }), server(2)]);
    const out = keep_servers(prev, next);
    expect(out).toEqual(next);
    expect(out[2]).toBe(prev[2]);
  });

  it('nested values compare by value', () => {
    const prev = [server(0, { tags: { a: [1, { b: 2 }] } } as Partial<SnapshotServer>)];
    expect(keep_servers(prev, parsed(prev))).toBe(prev);
    const other = parsed(prev) as unknown as Array<{ tags: { a: [number, { b: number }] } }>;
    other[0].tags.a[1].b = 3;
    expect(keep_servers(prev, other as unknown as SnapshotServer[])[0]).not.toBe(prev[0]);
  });
});

describe('keep_snapshot', () => {
  const snap = (servers: SnapshotServer[]) => ({ servers, selected: null, status: { pinging: true } }) as unknown as Snapshot;

  it('is the new snapshot, with the unchanged servers of the one before', () => {
    const prev = snap(list(3));
    const next = parsed({ ...prev, servers: prev.servers.map((s, i) => (i === 1 ? { ...s, ping: 80 } : s)) });
    const out = keep_snapshot(prev, next);
    expect(out).toEqual(next);
    expect(out.servers[0]).toBe(prev.servers[0]);
    expect(out.servers[1]).toBe(next.servers[1]);
    expect(keep_snapshot(null, next)).toBe(next);
  });

  it('a snapshot without a list is taken as it is', () => {
    const odd = { status: {} } as unknown as Snapshot;
    expect(keep_snapshot(snap(list(2)), odd)).toBe(odd);
  });
});

describe('blocks_of', () => {
  it('cuts the list into blocks and keeps the arrays of blocks that did not change', () => {
    const a = list(120);
    const first = blocks_of(a, [], 50);
    expect(first.map((b) => b.length)).toEqual([50, 50, 20]);
    const b = keep_servers(a, parsed(a.map((s, i) => (i === 60 ? { ...s, ping: 1 } : s))));
    const second = blocks_of(b, first, 50);
    expect(second[0]).toBe(first[0]);
    expect(second[1]).not.toBe(first[1]);
    expect(second[2]).toBe(first[2]);
    expect(second.flat()).toEqual(b);
    // A shorter list: the last block is new.
    const third = blocks_of(b.slice(0, 110), second, 50);
    expect(third[1]).toBe(second[1]);
    expect(third[2]).toHaveLength(10);
  });
});
