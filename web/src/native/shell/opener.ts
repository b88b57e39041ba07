import { call } from './channel';

export async function open_url(url: string): Promise<void> {
  await call('facility', 'opener.open_url', { url });
}

export async function open_path(path: string): Promise<void> {
  await call('facility', 'opener.open_path', { path });
}
