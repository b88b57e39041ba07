// Wire format towards the shell (see BRIDGE.md). WebKit does not keep the key order of
// objects that cross the bridge, so both directions carry JSON texts only.
import { HANDLER_NAME, type Handler } from '../bridge';
import { latest_per_frame } from '../frame';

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
  } finally {
    // A state that arrived before this reply is applied before whatever the reply brings.
    states.flush();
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

function dispatch(text: string): void {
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

// Each state event carries the whole state, so of several within one frame only the newest
// is parsed and handed on, as long as the status stays the same: every change of the status
// is seen (its notifications follow the changes). Any other event or reply applies a waiting
// state first, so the order of what the page sees stays the order of arrival.
const STATE_PREFIX = '{"event":"tuq://state",';
const states = latest_per_frame(dispatch, undefined, (waiting, newer) => {
  const status = status_text(waiting);
  return status !== null && status === status_text(newer);
});

// The snapshot's status as text: its keys end with `status` and then `signedIn`.
function status_text(text: string): string | null {
  const from = text.lastIndexOf(',"status":{');
  const to = text.lastIndexOf(',"signedIn":');
  return from >= 0 && to > from ? text.slice(from, to) : null;
}

function deliver(text: string): void {
  if (typeof text === 'string' && text.startsWith(STATE_PREFIX)) {
    states.push(text);
    return;
  }
  states.flush();
  dispatch(text);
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
