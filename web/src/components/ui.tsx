import type { ComponentChildren } from 'preact';
import { useRef } from 'preact/hooks';
import markCream from '../assets/tuq-mark-cream.svg';
import markInk from '../assets/tuq-mark-ink.svg';
import type { Translator } from '../i18n';
import { WELCOME_PLACEHOLDER } from '../service';
import { FLAG_IMAGES, flag_look } from './flags';
import { Icon } from './Icon';
import { use_modal } from './modal';

// The modal frame every sheet shares: backdrop, dialog and its keyboard handling.
export function SheetFrame(props: { label: string; onClose: () => void; class?: string; children?: ComponentChildren }) {
  const frame = useRef<HTMLDivElement>(null);
  const dialog = useRef<HTMLElement>(null);
  use_modal(frame, dialog, props.onClose);
  const own = (e: Event) => e.target === e.currentTarget;
  return (
    <div
      ref={frame}
      class="backdrop"
      // A press on the backdrop leaves focus in the sheet; the click then closes it.
      onMouseDown={(e) => own(e) && e.preventDefault()}
      onClick={(e) => own(e) && props.onClose()}
    >
      <section
        ref={dialog}
        class={'sheet' + (props.class ? ' ' + props.class : '')}
        role="dialog"
        aria-modal="true"
        aria-label={props.label}
        tabIndex={-1}
      >
        {props.children}
      </section>
    </div>
  );
}

export function Sheet(props: { title: string; onClose: () => void; closeLabel: string; children?: ComponentChildren }) {
  return (
    <SheetFrame label={props.title} onClose={props.onClose}>
      <header class="sheet-head">
        <h2>{props.title}</h2>
        <button type="button" class="icon-btn" aria-label={props.closeLabel} title={props.closeLabel} onClick={props.onClose}>
          <Icon name="close" />
        </button>
      </header>
      <div class="sheet-body">{props.children}</div>
    </SheetFrame>
  );
}

// A text cut to one line shows whole on hover: its tooltip is set while it is cut.
if (typeof document !== 'undefined') {
  document.addEventListener(
    'pointerover',
    (e) => {
      const el = e.target instanceof Element ? e.target.closest('[data-cut]') : null;
      if (!el) return;
      if (el.scrollWidth > el.clientWidth) el.setAttribute('title', el.textContent ?? '');
      else el.removeAttribute('title');
    },
    { passive: true },
  );
}

export function Row(props: {
  title: ComponentChildren;
  sub?: ComponentChildren;
  right?: ComponentChildren;
  icon?: ComponentChildren;
  onClick?: () => void;
  class?: string;
  // Set on the rows of a single-choice list: true on the chosen one.
  current?: boolean;
  // A summary line where the page may put focus (focus.ts).
  landing?: boolean;
  // Title and second line are cut to one line each. Each takes the direction of its own text,
  // so the ellipsis (put at the element's end) lands at the text's end, whatever the page's.
  cut?: boolean;
}) {
  const cut = props.cut ? { dir: 'auto' as const, 'data-cut': '' } : null;
  const inner = (
    <>
      {props.icon && <span class="row-icon">{props.icon}</span>}
      <span class="row-text">
        <span class="row-title" {...cut}>
          {props.title}
        </span>
        {props.sub !== undefined && props.sub !== null && props.sub !== '' && (
          <span class="row-sub" {...cut}>
            {props.sub}
          </span>
        )}
      </span>
      {props.right && <span class="row-right">{props.right}</span>}
    </>
  );
  const cls = 'row' + (props.class ? ' ' + props.class : '');
  return props.onClick ? (
    <button type="button" class={cls + ' row-btn'} onClick={props.onClick} aria-pressed={props.current}>
      {inner}
    </button>
  ) : (
    <div class={cls} data-landing={props.landing || undefined}>
      {inner}
    </div>
  );
}

export function Switch(props: { on: boolean; onChange: (on: boolean) => void; label: string; disabled?: boolean }) {
  return (
    <button
      type="button"
      role="switch"
      class="switch"
      aria-checked={props.on ? 'true' : 'false'}
      aria-label={props.label}
      disabled={props.disabled}
      onClick={() => props.onChange(!props.on)}
    >
      <span class="switch-knob" />
    </button>
  );
}

export function Flag(props: { flag: string; group: string; name: string; size?: number }) {
  const size = props.size ?? 28;
  const look = flag_look(props.flag, props.group, props.name);
  if ('image' in look) {
    return <img class="flag" src={look.image} width={size} height={size} alt="" />;
  }
  return (
    <span class="flag flag-badge" style={{ width: size + 'px', height: size + 'px' }}>
      <Icon name={look.icon} size={Math.round(size * 0.7)} />
    </span>
  );
}

export function LangFlag(props: { code: string; size?: number }) {
  const size = props.size ?? 20;
  const src = FLAG_IMAGES[props.code];
  return src ? <img class="flag" src={src} width={size} height={size} alt="" /> : null;
}

// The translator comes as a prop, not from the context, so that a list of rows re-renders
// only the rows whose data changed.
export function PingBadge({ ms, t }: { ms: number | null | undefined; t: Translator }) {
  if (ms === null || ms === undefined) return <span class="ping ping-none">—</span>;
  if (ms < 0) return <span class="ping ping-bad">{t('servers.none')}</span>;
  const cls = ms < 250 ? 'ping-good' : ms < 600 ? 'ping-mid' : 'ping-bad';
  return (
    <span class={'ping ' + cls}>
      <bdi>{ms}</bdi> {t('ms')}
    </span>
  );
}

export function Brand() {
  return (
    <span class="brand" dir="ltr">
      <img class="mark mark-cream" src={markCream} width={30} height={30} alt="" />
      <img class="mark mark-ink" src={markInk} width={30} height={30} alt="" />
      <span class="brand-name">
        Tuq <b>VPN</b>
      </span>
    </span>
  );
}

export function Spinner() {
  return <span class="spinner" aria-hidden="true" />;
}

// The subscription key's input, on the welcome screen and in the account's "another key" sheet.
// hint: the id of the text that describes the field.
export function KeyField(props: { label: string; value: string; onInput: (value: string) => void; hint?: string }) {
  return (
    <label class="field">
      <span class="field-label">{props.label}</span>
      <input
        type="text"
        dir="ltr"
        value={props.value}
        onInput={(e) => props.onInput((e.target as HTMLInputElement).value)}
        placeholder={WELCOME_PLACEHOLDER}
        spellcheck={false}
        autocomplete="off"
        autoCapitalize="off"
        aria-describedby={props.hint}
      />
    </label>
  );
}
