import { render } from 'preact';
import './styles.css';
import { App } from './App';
import { in_shell } from './native/bridge';
import { TuqHelp } from './help/widget';

window.TuqHelp = TuqHelp;

// No browser context menu, except where text is edited.
document.addEventListener('contextmenu', (e) => {
  const target = e.target as Element | null;
  if (!target?.closest?.('input, textarea')) e.preventDefault();
});

const root = document.getElementById('app')!;
if (!in_shell() && new URLSearchParams(location.search).has('icons')) {
  import('./iconsheet').then(({ IconSheet }) => render(<IconSheet />, root));
} else {
  render(<App />, root);
}
