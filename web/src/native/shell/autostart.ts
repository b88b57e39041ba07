import { call } from './channel';

export async function is_enabled(): Promise<boolean> {
  return (await call('facility', 'autostart.is_enabled')) === true;
}

export async function set_enabled(on: boolean): Promise<void> {
  await call('facility', on ? 'autostart.enable' : 'autostart.disable');
}
