// Line icons on a 24 by 24 grid, drawn with round caps and joins.
export const ICONS = {
  power: '<path d="M12 3v8"/><path d="M6.3 6.6a8 8 0 1 0 11.4 0"/>',
  home: '<path d="M3.5 11 12 4l8.5 7"/><path d="M5.5 9.5V20h13V9.5"/><path d="M10 20v-5h4v5"/>',
  globe: '<circle cx="12" cy="12" r="9"/><path d="M3 12h18"/><path d="M12 3a13.5 13.5 0 0 1 0 18a13.5 13.5 0 0 1 0-18z"/>',
  user: '<circle cx="12" cy="8" r="4"/><path d="M4 21a8 8 0 0 1 16 0"/>',
  gear:
    '<path d="M18.8 10.3L21.5 10.7L21.5 13.3L18.8 13.7L18 15.6L19.7 17.8L17.8 19.7L15.6 18L13.7 18.8L13.3 21.5L10.7 21.5L10.3 18.8L8.4 18L6.2 19.7L4.3 17.8L6 15.6L5.2 13.7L2.5 13.3L2.5 10.7L5.2 10.3L6 8.4L4.3 6.2L6.2 4.3L8.4 6L10.3 5.2L10.7 2.5L13.3 2.5L13.7 5.2L15.6 6L17.8 4.3L19.7 6.2L18 8.4Z"/><circle cx="12" cy="12" r="3"/>',
  chevron: '<path d="m9 5 7 7-7 7"/>',
  refresh: '<path d="M20 11A8 8 0 0 0 5.3 6.7L3 9"/><path d="M3 4v5h5"/><path d="M4 13a8 8 0 0 0 14.7 4.3L21 15"/><path d="M21 20v-5h-5"/>',
  signal: '<path d="M4 20v-3"/><path d="M9 20v-7"/><path d="M14 20V9"/><path d="M19 20V4"/>',
  gamepad:
    '<path d="M7 7h10a5 5 0 0 1 5 5v1a4 4 0 0 1-7.3 2.3L14 14h-4l-.7 1.3A4 4 0 0 1 2 13v-1a5 5 0 0 1 5-5z"/><path d="M7.5 10v3"/><path d="M6 11.5h3"/><path d="M15.5 11h.01"/><path d="M17.5 12.5h.01"/>',
  bolt: '<path d="M13 2 4 14h7l-1 8 9-12h-7z"/>',
  copy: '<rect x="9" y="9" width="11" height="11" rx="2"/><path d="M5 15V6a2 2 0 0 1 2-2h8"/>',
  check: '<path d="m5 12.5 4.5 4.5L19 7"/>',
  down: '<path d="M12 4v15"/><path d="m6 13 6 6 6-6"/>',
  up: '<path d="M12 20V5"/><path d="m6 11 6-6 6 6"/>',
  close: '<path d="M6 6l12 12"/><path d="M18 6 6 18"/>',
  shield: '<path d="M12 3l8 3v6c0 5-3.5 8-8 9-4.5-1-8-4-8-9V6z"/>',
  plus: '<path d="M12 5v14"/><path d="M5 12h14"/>',
  trash: '<path d="M4 7h16"/><path d="M10 11v6"/><path d="M14 11v6"/><path d="m6 7 1 13h10l1-13"/><path d="M9 7V4h6v3"/>',
  external: '<path d="M14 4h6v6"/><path d="m20 4-9 9"/><path d="M18 14v5a1 1 0 0 1-1 1H5a1 1 0 0 1-1-1V7a1 1 0 0 1 1-1h5"/>',
  back: '<path d="M19 12H5"/><path d="m11 6-6 6 6 6"/>',
  warn: '<path d="M12 3.5 2.5 20h19z"/><path d="M12 10v4"/><path d="M12 17h.01"/>',
  clip: '<rect x="5.5" y="4" width="13" height="17" rx="2"/><rect x="9" y="2.5" width="6" height="3.5" rx="1"/><path d="M9 11h6"/><path d="M9 15h4"/>',
  snow:
    '<path d="M12 2v20"/><path d="M3.3 7l17.4 10"/><path d="M3.3 17 20.7 7"/><path d="m9.5 3.5 2.5 2 2.5-2"/><path d="m9.5 20.5 2.5-2 2.5 2"/><path d="m3.5 10.3 3.1-.4-.8-3"/><path d="m20.5 13.7-3.1.4.8 3"/><path d="m3.5 13.7 3.1.4-.8 3"/><path d="m20.5 10.3-3.1-.4.8-3"/>',
  logout: '<path d="M9 4H5a1 1 0 0 0-1 1v14a1 1 0 0 0 1 1h4"/><path d="m16 8 4 4-4 4"/><path d="M20 12H9"/>',
} as const;

export type IconName = keyof typeof ICONS;

// Icons that point along the reading direction.
const MIRRORED: ReadonlySet<IconName> = new Set<IconName>(['chevron', 'back', 'logout']);

export function Icon({ name, size = 20, stroke = 2 }: { name: IconName; size?: number; stroke?: number }) {
  return (
    <svg
      class={MIRRORED.has(name) ? 'icon icon-mirror' : 'icon'}
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      stroke-width={stroke}
      stroke-linecap="round"
      stroke-linejoin="round"
      aria-hidden="true"
      dangerouslySetInnerHTML={{ __html: ICONS[name] }}
    />
  );
}
