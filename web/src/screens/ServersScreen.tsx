import { useState } from 'preact/hooks';
import { Icon } from '../components/Icon';
import { Flag, PingBadge, Row } from '../components/ui';
import { useApp } from '../context';
import { error_text, map_command_error } from '../errors';
import { invoke_command } from '../native/bridge';

const GROUPS = ['auto', 'countries', 'games', 'mobile'] as const;

export function ServersScreen() {
  const { snap, t, toast } = useApp();
  const [refreshing, setRefreshing] = useState(false);
  const { servers, status } = snap;
  const fail = (e: unknown) => toast(t(map_command_error(error_text(e))), 'bad');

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

  const select = (id: string) => {
    if (id !== snap.selected) invoke_command('select_server', { id }).catch(fail);
  };

  return (
    <div class="servers">
      <header class="screen-head">
        <h1>{t('servers.title')}</h1>
        <div class="head-actions">
          <button
            type="button"
            class="btn btn-quiet btn-small"
            disabled={status.pinging || servers.length === 0}
            onClick={() => invoke_command('ping_all').catch(fail)}
          >
            <Icon name="bolt" size={18} />
            {t(status.pinging ? 'servers.pinging' : 'servers.ping')}
          </button>
          <button
            type="button"
            class={'icon-btn' + (refreshing ? ' spinning' : '')}
            title={t('sub.update')}
            aria-label={t('sub.update')}
            disabled={refreshing || !snap.subscription}
            onClick={refresh}
          >
            <Icon name="refresh" />
          </button>
        </div>
      </header>
      {servers.length === 0 && <p class="muted empty">{t('servers.empty')}</p>}
      {GROUPS.map((group) => {
        const list = servers.filter((s) => s.group === group);
        if (list.length === 0) return null;
        return (
          <section class="group" key={group} data-group={group}>
            <h2 class="group-head">{t(`group.${group}`)}</h2>
            <div class="list">
              {list.map((s) => {
                const on = s.id === snap.selected;
                return (
                  <Row
                    key={s.id}
                    class={'server-row' + (on ? ' server-on' : '')}
                    icon={<Flag flag={s.flag} group={s.group} name={s.name} />}
                    title={s.name}
                    sub={s.description}
                    current={on}
                    right={
                      <>
                        <PingBadge ms={s.ping} />
                        <span class="check">{on && <Icon name="check" size={18} />}</span>
                      </>
                    }
                    onClick={() => select(s.id)}
                  />
                );
              })}
            </div>
          </section>
        );
      })}
    </div>
  );
}
