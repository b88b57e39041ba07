import { Component } from 'preact';
import { useCallback, useMemo, useRef, useState } from 'preact/hooks';
import { Icon } from '../components/Icon';
import { Flag, PingBadge, Row } from '../components/ui';
import { useApp } from '../context';
import { error_text, map_command_error } from '../errors';
import { busy_props } from '../focus';
import type { Translator } from '../i18n';
import { invoke_command } from '../native/bridge';
import { render_probe } from '../render_probe';
import { blocks_of } from '../server_list';
import { make_slicer, type Slice } from '../slices';
import type { SnapshotServer } from '../types';

const GROUPS = ['auto', 'countries', 'games', 'mobile'] as const;
type Group = (typeof GROUPS)[number];

// The list in its groups, in one pass; recomputed only for a new server list.
function group_servers(servers: SnapshotServer[]): Record<Group, SnapshotServer[]> {
  const out: Record<Group, SnapshotServer[]> = { auto: [], countries: [], games: [], mobile: [] };
  for (const s of servers) if (Object.prototype.hasOwnProperty.call(out, s.group)) out[s.group as Group].push(s);
  return out;
}

interface ServerRowProps {
  server: SnapshotServer;
  on: boolean;
  t: Translator;
  onSelect: (id: string) => void;
}

// Every snapshot brings new server objects: a row compares what it shows, so that a latency
// result re-renders that one row only.
class ServerRow extends Component<ServerRowProps> {
  shouldComponentUpdate(next: ServerRowProps) {
    const a = this.props.server;
    const b = next.server;
    return (
      next.on !== this.props.on ||
      next.t !== this.props.t ||
      next.onSelect !== this.props.onSelect ||
      a.id !== b.id ||
      a.name !== b.name ||
      a.flag !== b.flag ||
      a.description !== b.description ||
      a.group !== b.group ||
      a.ping !== b.ping
    );
  }

  render({ server: s, on, t, onSelect }: ServerRowProps) {
    render_probe(s.id);
    return (
      <Row
        class={'server-row' + (s.description ? ' server-row-two' : '') + (on ? ' server-on' : '')}
        icon={<Flag flag={s.flag} group={s.group} name={s.name} />}
        title={s.name}
        sub={s.description}
        cut
        current={on}
        right={
          <>
            <PingBadge ms={s.ping} t={t} />
            <span class="check">{on && <Icon name="check" size={18} />}</span>
          </>
        }
        onClick={() => onSelect(s.id)}
      />
    );
  }
}

// Results for thousands of rows come with one snapshot: a block whose servers only changed
// their data waits for its turn (the slicer), those in view first; a block whose rows or
// selection changed renders at once. The latest props are kept meanwhile.
const slicer = make_slicer();
const in_view = new WeakMap<Element, ServerBlock>();
let watcher: IntersectionObserver | null = null;
function watch(el: Element, block: ServerBlock | null) {
  if (typeof IntersectionObserver === 'undefined') return;
  watcher ??= new IntersectionObserver(
    (entries) => {
      for (const e of entries) {
        const owner = in_view.get(e.target);
        if (owner) owner.seen = e.isIntersecting;
      }
    },
    { rootMargin: '200px 0px' },
  );
  if (block) {
    in_view.set(el, block);
    watcher.observe(el);
  } else {
    in_view.delete(el);
    watcher.unobserve(el);
  }
}

interface ServerBlockProps {
  servers: SnapshotServer[];
  selected: string | null;
  t: Translator;
  onSelect: (id: string) => void;
}

const holds = (list: SnapshotServer[], id: string | null) => id !== null && list.some((s) => s.id === id);
const same_ids = (a: SnapshotServer[], b: SnapshotServer[]) => a.length === b.length && a.every((s, i) => s.id === b[i].id);

class ServerBlock extends Component<ServerBlockProps> implements Slice {
  seen = false;
  private el: Element | null = null;

  visible() {
    return this.seen;
  }

  run() {
    if (this.el) this.forceUpdate();
  }

  private ref = (el: Element | null) => {
    if (el === this.el) return;
    if (this.el) watch(this.el, null);
    this.el = el;
    if (el) watch(el, this);
  };

  componentWillUnmount() {
    slicer.remove(this);
    this.ref(null);
  }

  shouldComponentUpdate(next: ServerBlockProps) {
    const a = this.props;
    const selection = a.selected !== next.selected && (holds(a.servers, a.selected) || holds(next.servers, next.selected));
    if (next.t !== a.t || next.onSelect !== a.onSelect || selection || !same_ids(a.servers, next.servers)) {
      slicer.remove(this);
      return true;
    }
    if (next.servers !== a.servers) slicer.add(this);
    return false;
  }

  render({ servers, selected, t, onSelect }: ServerBlockProps) {
    render_probe('block:' + (servers[0]?.id ?? ''), '__tuq_blocks');
    return (
      <div ref={this.ref} class="server-block" style={{ '--rows': servers.length, '--two': servers.filter((s) => s.description).length }}>
        {servers.map((s) => (
          <ServerRow key={s.id} server={s} on={s.id === selected} t={t} onSelect={onSelect} />
        ))}
      </div>
    );
  }
}

export function ServersScreen() {
  const { snap, t, toast } = useApp();
  const [refreshing, setRefreshing] = useState(false);
  const { servers, status } = snap;
  const fail = (e: unknown) => toast(t(map_command_error(error_text(e))), 'bad');
  const latest = useRef({ selected: snap.selected, fail });
  latest.current = { selected: snap.selected, fail };
  const groups = useMemo(() => group_servers(servers), [servers]);
  // Each group's blocks, sharing the arrays of blocks that did not change.
  const lastBlocks = useRef<Partial<Record<Group, SnapshotServer[][]>>>({});
  const blocks = useMemo(() => {
    const out: Partial<Record<Group, SnapshotServer[][]>> = {};
    for (const group of GROUPS) out[group] = blocks_of(groups[group], lastBlocks.current[group]);
    return (lastBlocks.current = out);
  }, [groups]);
  const selected = snap.selected;

  const refresh = async () => {
    setRefreshing(true);
    try {
      await invoke_command('refresh_subscription');
    } catch (e) {
      fail(e);
    } finally {
      setRefreshing(false);
    }
  };

  // One function for every row, reading the selection of the newest snapshot.
  const select = useCallback((id: string) => {
    const { selected, fail } = latest.current;
    if (id !== selected) invoke_command('select_server', { id }).catch(fail);
  }, []);

  return (
    <div class="servers">
      <header class="screen-head">
        <h1>{t('servers.title')}</h1>
        <div class="head-actions">
          <button
            type="button"
            class="btn btn-quiet btn-small"
            disabled={servers.length === 0}
            {...busy_props(status.pinging, () => invoke_command('ping_all').catch(fail))}
          >
            <Icon name="bolt" size={18} />
            {t(status.pinging ? 'servers.pinging' : 'servers.ping')}
          </button>
          <button
            type="button"
            class={'icon-btn' + (refreshing ? ' spinning' : '')}
            title={t('sub.update')}
            aria-label={t('sub.update')}
            disabled={!snap.subscription}
            {...busy_props(refreshing, refresh)}
          >
            <Icon name="refresh" />
          </button>
        </div>
      </header>
      {servers.length === 0 && <p class="muted empty">{t('servers.empty')}</p>}
      {GROUPS.map((group) => {
        const list = groups[group];
        if (list.length === 0) return null;
        return (
          <section class="group" key={group} data-group={group}>
            <h2 class="group-head">{t(`group.${group}`)}</h2>
            <div class="list">
              {blocks[group]!.map((block, i) => (
                <ServerBlock key={i} servers={block} selected={selected} t={t} onSelect={select} />
              ))}
            </div>
          </section>
        );
      })}
    </div>
  );
}
