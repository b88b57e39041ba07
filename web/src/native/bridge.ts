// The page's only way to the native side: commands and events, inside the shell or
// against the development mock in an ordinary browser.

export type Handler = (payload: any) => void;

interface ReplyHandler {
  postMessage(text: string): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, ReplyHandler | undefined> };
    __tuq_event?: (text: string) => void;
  }
}

export const HANDLER_NAME = 'tuq';

export function in_shell(): boolean {
  return typeof window !== 'undefined' && !!window.webkit?.messageHandlers?.[HANDLER_NAME];
}

// One promise per module, so that calls leave in the order they were made.
let channel: Promise<typeof import('./shell/channel')> | null = null;
let mock: Promise<typeof import('../mock')> | null = null;
const shell_channel = () => (channel ??= import('./shell/channel'));
const dev_mock = () => (mock ??= import('../mock'));

export async function invoke_command(name: string, args: Record<string, unknown> = {}): Promise<any> {
  if (in_shell()) return (await shell_channel()).call('command', name, args);
  return (await dev_mock()).mockCall(name, args);
}

export async function listen_event(name: string, handler: Handler): Promise<() => void> {
  if (in_shell()) return (await shell_channel()).listen(name, handler);
  return (await dev_mock()).mockOn(name, handler);
}

// Every back-end call goes through here; the native side adds the address and the token.
export const account_api = {
  get: (path: string) => invoke_command('api_call', { method: 'GET', path }),
  post: (path: string, body: unknown = {}) => invoke_command('api_call', { method: 'POST', path, body }),
  publicGet: (path: string) => invoke_command('api_public', { method: 'GET', path }),
  publicPost: (path: string, body: unknown = {}) => invoke_command('api_public', { method: 'POST', path, body }),
  signIn: (path: string, body: unknown) => invoke_command('api_sign_in', { path, body }),
  signOut: () => invoke_command('api_sign_out'),
};
