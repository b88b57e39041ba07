import { createContext } from 'preact';
import { useContext } from 'preact/hooks';
import type { Lang, Translator } from './i18n';
import type { Snapshot, SubFacts, ToastKind, TrafficStats, UpdateHandle } from './types';

export type Tab = 'home' | 'servers' | 'account' | 'settings';

export interface AppContextValue {
  snap: Snapshot;
  facts: SubFacts | null;
  stats: TrafficStats;
  t: Translator;
  lang: Lang;
  locale: string;
  go: (tab: Tab) => void;
  toast: (text: string, kind?: ToastKind) => void;
  addSubscription: (input: string) => Promise<boolean>;
  openBuy: () => void;
  reloadFacts: () => void;
  update: UpdateHandle | null;
  openHelp: (article?: string) => void;
}

export const AppContext = createContext<AppContextValue | null>(null);

export function useApp(): AppContextValue {
  const ctx = useContext(AppContext);
  if (!ctx) throw new Error('AppContext is missing');
  return ctx;
}
