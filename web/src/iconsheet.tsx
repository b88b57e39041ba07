// Development page: every icon at 48 pixels and a few server flags.
import { ICONS, Icon, type IconName } from './components/Icon';
import { Flag } from './components/ui';

const SAMPLES: ReadonlyArray<readonly [string, string, string]> = [
  ['🇩🇪', 'countries', 'Germany'],
  ['', 'countries', 'Estonia 2'],
  ['🎮', 'games', 'Games'],
  ['🇫🇲', 'mobile', 'Mobile'],
];

export function IconSheet() {
  return (
    <div class="icon-sheet">
      {(Object.keys(ICONS) as IconName[]).map((name) => (
        <div class="icon-cell" key={name}>
          <Icon name={name} size={48} />
          {name}
        </div>
      ))}
      {SAMPLES.map(([flag, group, name]) => (
        <div class="icon-cell" key={name}>
          <Flag flag={flag} group={group} name={name} size={48} />
          {name}
        </div>
      ))}
    </div>
  );
}
