// Shell facilities the page calls itself. Inside the shell each binding module is loaded on
// first use; in a browser the same operations fall back to what the browser can do.
import { in_shell } from './bridge';

export const EXAMPLE_APP_PATH = '/usr/games/game';

export async function read_clipboard(): Promise<string> {
  try {
    if (in_shell()) return await (await import('./shell/clipboard')).read_text();
    return (await navigator.clipboard.readText()) ?? '';
  } catch {
    return '';
  }
}

export async function write_clipboard(text: string): Promise<void> {
  try {
    if (in_shell()) await (await import('./shell/clipboard')).write_text(text);
    else await navigator.clipboard.writeText(text);
  } catch {
    /* ignored */
  }
}

export async function open_external(url: string): Promise<void> {
  try {
    if (in_shell()) {
      // Only web addresses leave the application.
      if (url.startsWith('https://')) await (await import('./shell/opener')).open_url(url);
      return;
    }
    window.open(url, '_blank', 'noopener,noreferrer');
  } catch {
    /* ignored */
  }
}

export async function open_folder(path: string): Promise<void> {
  try {
    if (in_shell()) await (await import('./shell/opener')).open_path(path);
  } catch {
    /* ignored */
  }
}

export async function notify_user(title: string, body: string): Promise<void> {
  try {
    if (in_shell()) await (await import('./shell/notification')).notify(title, body);
  } catch {
    /* ignored */
  }
}

export const launch_at_login = {
  async get(): Promise<boolean> {
    if (!in_shell()) return false;
    try {
      return await (await import('./shell/autostart')).is_enabled();
    } catch {
      return false;
    }
  },
  // Rejects on failure: the settings screen reports it.
  async set(on: boolean): Promise<void> {
    if (!in_shell()) return;
    await (await import('./shell/autostart')).set_enabled(on);
  },
};

export async function pick_app_file(): Promise<string | null> {
  if (!in_shell()) return EXAMPLE_APP_PATH;
  try {
    return await (await import('./shell/dialog')).open_file();
  } catch {
    return null;
  }
}

export async function restart_app(): Promise<void> {
  if (in_shell()) await (await import('./shell/process')).restart();
}
