import { call } from './channel';

export async function notify(title: string, body: string): Promise<void> {
  let granted = (await call('facility', 'notification.is_permission_granted')) === true;
  if (!granted) granted = (await call('facility', 'notification.request_permission')) === 'granted';
  if (granted) await call('facility', 'notification.show', { title, body });
}
