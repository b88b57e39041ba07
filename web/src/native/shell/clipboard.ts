import { call } from './channel';

export async function read_text(): Promise<string> {
  const text = await call('facility', 'clipboard.read_text');
  return typeof text === 'string' ? text : '';
}

export async function write_text(text: string): Promise<void> {
  await call('facility', 'clipboard.write_text', { text });
}
