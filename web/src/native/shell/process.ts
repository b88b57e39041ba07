import { call } from './channel';

export async function restart(): Promise<void> {
  await call('facility', 'process.restart');
}
