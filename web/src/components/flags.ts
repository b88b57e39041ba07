import cn from '../assets/flags/cn.svg';
import de from '../assets/flags/de.svg';
import ee from '../assets/flags/ee.svg';
import eu from '../assets/flags/eu.svg';
import fi from '../assets/flags/fi.svg';
import gb from '../assets/flags/gb.svg';
import ir from '../assets/flags/ir.svg';
import nl from '../assets/flags/nl.svg';
import pl from '../assets/flags/pl.svg';
import ru from '../assets/flags/ru.svg';
import se from '../assets/flags/se.svg';
import us from '../assets/flags/us.svg';

export const FLAG_IMAGES: Readonly<Record<string, string>> = { cn, de, ee, eu, fi, gb, ir, nl, pl, ru, se, us };

const COUNTRY_KEYWORDS: ReadonlyArray<readonly [string, readonly string[]]> = [
  ['de', ['герман', 'german', 'deutschland']],
  ['nl', ['нидерланд', 'netherlands', 'голланд']],
  ['pl', ['польш', 'poland']],
  ['fi', ['финлянд', 'finland']],
  ['se', ['швец', 'sweden']],
  ['ee', ['эстони', 'estonia']],
  ['us', ['сша', 'usa', 'united states', 'америк']],
  ['gb', ['великобритан', 'united kingdom', 'англи']],
  ['ru', ['росси', 'russia']],
];

const RI_FIRST = 0x1f1e6;
const RI_LAST = 0x1f1ff;

// Two regional-indicator symbols at the start of the text are a country code.
export function flag_code(flag: string | null | undefined): string | null {
  const points = Array.from(flag ?? '').slice(0, 2).map((c) => c.codePointAt(0) ?? 0);
  if (points.length < 2 || !points.every((p) => p >= RI_FIRST && p <= RI_LAST)) return null;
  return points.map((p) => String.fromCharCode(0x61 + p - RI_FIRST)).join('');
}

export function guess_country(name: string | null | undefined): string | null {
  const lower = (name ?? '').toLowerCase();
  for (const [code, words] of COUNTRY_KEYWORDS) if (words.some((w) => lower.includes(w))) return code;
  return null;
}

export type FlagLook = { image: string } | { icon: 'signal' | 'gamepad' | 'globe' };

export function flag_look(flag: string, group: string, name: string): FlagLook {
  const code = flag_code(flag);
  const mobile = group === 'mobile' || code === 'fm';
  const games = group === 'games' || (flag ?? '').includes('\u{1F3AE}');
  if (!mobile && !games) {
    const image_code = code ?? (group === 'auto' ? null : guess_country(name));
    if (image_code && FLAG_IMAGES[image_code]) return { image: FLAG_IMAGES[image_code] };
  }
  return { icon: mobile ? 'signal' : games ? 'gamepad' : 'globe' };
}
