// Wire format towards the shell (see BRIDGE.md). WebKit does not keep the key order of
// objects that cross the bridge, so both directions carry JSON texts only.
import { HANDLER_NAME, type Handler } from '../bridge';

type Kind = 'command' | 'facility';

export async function call(kind: Kind, name: string, args: Record<string, unknown> = {}): Promise<any> {
  const handler = window.webkit?.messageHandlers?.[HANDLER_NAME];
  if (!handler) throw 'bridge: no shell';
  let reply: unknown;
  try {
    reply = await handler.postMessage(JSON.stringify({ kind, name, args }));
  } catch (e) {
    // The shell failed before it could answer with an envelope.
    throw e instanceof Error ? e.message : String(e);
  }
  let msg: any;
  try {
    msg = typeof reply === 'string' ? JSON.parse(reply) : null;
  } catch {
    msg = null;
  }
  if (!msg || typeof msg !== 'object') throw 'bridge: bad reply';
  if (msg.ok === true) return msg.value ?? null;
  throw msg.error ?? 'bridge: bad reply';
}

const handlers = new Map<string, Set<Handler>>();

function deliver(text: string): void {
  let msg: any;
  try {
    msg = JSON.parse(text);
  } catch {
    return;
  }
  if (!msg || typeof msg.event !== 'string') return;
  for (const h of [...(handlers.get(msg.event) ?? [])]) {
    try {
      h(msg.payload ?? null);
    } catch (e) {
      console.error(e);
    }
  }
}

// The shell calls this global with one JSON text per event.
window.__tuq_event = deliver;

export function listen(name: string, handler: Handler): () => void {
  let set = handlers.get(name);
  if (!set) handlers.set(name, (set = new Set()));
  set.add(handler);
  return () => {
    set!.delete(handler);
  };
}
