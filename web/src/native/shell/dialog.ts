import { call } from './channel';

export async function open_file(): Promise<string | null> {
  const path = await call('facility', 'dialog.open_file', { multiple: false, directory: false });
  return typeof path === 'string' && path !== '' ? path : null;
}
