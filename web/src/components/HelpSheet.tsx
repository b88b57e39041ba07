import './help-sheet.css';
import { useEffect, useRef, useState } from 'preact/hooks';
import { useApp } from '../context';
import { load_help_data } from '../help/load';
import { mount } from '../help/widget';
import { open_external } from '../native/facilities';
import { SUPPORT_CHAT_URL } from '../service';
import { Icon } from './Icon';
import { SheetFrame, Spinner } from './ui';

const clear_hash = () => {
  if (location.hash) history.replaceState(history.state, '', location.pathname + location.search);
};

// The sheet that hosts the help widget; article opens it on one article.
export function HelpSheet(props: { article: string | null; onClose: () => void }) {
  const { snap, t, lang } = useApp();
  const body = useRef<HTMLDivElement>(null);
  const host = useRef<HTMLDivElement>(null);
  const [loading, setLoading] = useState(true);
  const support = snap.subscription?.meta.support_url ?? '';
  const facts = useRef({ support, platform: snap.platform });
  facts.current = { support, platform: snap.platform };

  useEffect(() => {
    const sheet = body.current;
    const container = host.current;
    if (!sheet || !container) return;
    let open = true;
    let widget: { destroy: () => void } | null = null;

    if (props.article) location.hash = 'help/' + props.article;
    else clear_hash();

    // Links that leave the help go to the default browser, and only https ones go at all.
    const intercept = (e: MouseEvent) => {
      const link = (e.target as Element | null)?.closest?.('a[href]');
      if (!link || !sheet.contains(link)) return;
      const href = link.getAttribute('href') ?? '';
      if (!href || href.startsWith('#')) return;
      e.preventDefault();
      e.stopPropagation();
      if (href.startsWith('https://')) open_external(href);
    };
    sheet.addEventListener('click', intercept, true);

    setLoading(true);
    load_help_data().then((data) => {
      if (!open) return;
      setLoading(false);
      const { support, platform } = facts.current;
      widget = mount(container, {
        lang,
        data,
        platform,
        supportUrl: support.startsWith('https://') ? support : SUPPORT_CHAT_URL,
      });
    });

    return () => {
      open = false;
      widget?.destroy();
      sheet.removeEventListener('click', intercept, true);
      clear_hash();
    };
  }, [lang, props.article]);

  return (
    <SheetFrame label={t('help.title')} onClose={props.onClose} class="help-sheet">
      <button type="button" class="icon-btn help-close" aria-label={t('close')} title={t('close')} onClick={props.onClose}>
        <Icon name="close" />
      </button>
      <div class="sheet-body help-body" ref={body}>
        {loading && (
          <div class="help-loading">
            <Spinner />
          </div>
        )}
        <div ref={host} />
      </div>
    </SheetFrame>
  );
}
