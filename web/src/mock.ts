// Development stand-in for the native side, loaded only outside the shell. It answers every
// command from canned data after a short pause and sends the same events the shell sends.
// Query parameters pick the sample: state, lang, theme, signed, link, blocked, payerr, pay, discount.
import { SUB_HOST } from './service';
import type { Snapshot, SnapshotServer, Status, Subscription } from './types';

type Handler = (payload: any) => void;
interface Call {
  name: string;
  args: unknown;
}

declare global {
  interface Window {
    __tuq_mock_calls?: Call[];
  }
}

const DAY = 86_400;
const PAUSE_MS = 120;
const params = new URLSearchParams(location.search);
const sample = params.get('state') || 'home';
const now = () => Math.floor(Date.now() / 1000);
const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));
const clone = <T>(v: T): T => (v === undefined ? v : JSON.parse(JSON.stringify(v)));
const rand = (lo: number, hi: number) => Math.floor(lo + Math.random() * (hi - lo));

// Every call the mock received, for tests and for looking at in the console.
const calls: Call[] = (window.__tuq_mock_calls = []);

const server = (
  id: string,
  name: string,
  flag: string,
  description: string,
  group: string,
  protocol: string,
  ping: number | null,
  balancer = false,
): SnapshotServer => ({ id, name, flag, description, group, protocol, balancer, ping });

function sample_servers(): SnapshotServer[] {
  return [
    server('a1f0c3d2e4b5', 'Fastest server', '⚡', 'Picked by ping', 'auto', 'VLESS', 38, true),
    server('b2e1d4c3f5a6', 'Europe', '🇪🇺', 'Germany, Netherlands, Finland', 'auto', 'VLESS', 46, true),
    server('c3d2e5f4a6b7', 'Germany', '🇩🇪', 'Frankfurt', 'countries', 'VLESS Reality', 52),
    server('d4c3f6a5b7c8', 'Netherlands', '🇳🇱', 'Amsterdam', 'countries', 'Trojan', 61),
    server('e5f4a7b6c8d9', 'Finland', '🇫🇮', 'Helsinki', 'countries', 'Hysteria2', 244),
    server('f6a5b8c7d9e0', 'Sweden', '🇸🇪', '', 'countries', 'Shadowsocks', 310),
    server('a7b6c9d8e0f1', 'USA', '🇺🇸', 'New York', 'countries', 'VLESS', 640),
    server('08c7d0e9f1a2', 'Estonia 2', '', 'Tallinn', 'countries', 'VLESS', null),
    server('19d8e1f0a2b3', 'Poland', '🇵🇱', 'Warsaw', 'countries', 'Trojan', -1),
    server('2ae9f2a1b3c4', 'Games Frankfurt', '🎮', 'Low ping for games', 'games', 'VLESS', 41),
    server('3bfa03b2c4d5', 'Mobile bypass', '🇷🇺', 'For mobile operators', 'mobile', 'VLESS', null),
  ];
}
const DEAD_SERVER = '19d8e1f0a2b3';

function sample_subscription(url: string): Subscription {
  return {
    url,
    meta: {
      title: 'Tuq Premium',
      userinfo: { upload: 1_300_000_000, download: 24_600_000_000, total: 200 * 1024 ** 3, expire: now() + 23 * DAY + 12 * 3600 },
      update_interval_h: 12,
      announce: null,
      support_url: null,
      web_page_url: null,
      fallback_url: null,
      ping_type: null,
      info_text: null,
      info_color: null,
      info_button_text: null,
      info_button_link: null,
      expire_notice: true,
      expire_button_link: null,
      device_limit_reached: false,
    },
    updated_at: now() - 600,
    notice: [],
    last_error: null,
  };
}

function initial_status(): Status {
  return {
    state: 'disconnected',
    mode: 'proxy',
    since: 0,
    server_id: null,
    error: null,
    blocked: false,
    up_speed: 0,
    down_speed: 0,
    up_total: 0,
    down_total: 0,
    pinging: false,
  };
}

function sample_snapshot(): Snapshot {
  const snap: Snapshot = {
    version: '2.0.0',
    platform: 'linux',
    hwid: '3f9a1c0e5b7d42a8961e0c2d4b6f8a10',
    settings: {
      lang: params.get('lang') ?? '',
      theme: params.get('theme') ?? '',
      mode: 'proxy',
      kill_switch: false,
      auto_connect: false,
      close_to_tray: true,
      notifications: true,
      split_apps: [],
      mixed_port: 23808,
    },
    subscription: sample_subscription(`https://${SUB_HOST}/Zk3pQ9vL2xYwT7`),
    servers: sample_servers(),
    selected: 'a1f0c3d2e4b5',
    status: initial_status(),
    signedIn: params.get('signed') === '1',
  };
  const sub = snap.subscription!;
  switch (sample) {
    case 'welcome':
      snap.subscription = null;
      snap.servers = [];
      snap.selected = null;
      break;
    case 'limit':
      snap.servers = [];
      snap.selected = null;
      sub.notice = ['Лимит устройств исчерпан', 'Удалите устройство в личном кабинете'];
      sub.meta.device_limit_reached = true;
      break;
    case 'expired':
      sub.meta.userinfo!.expire = now() - 3 * DAY;
      break;
    case 'free':
      sub.meta.userinfo = null;
      sub.meta.title = 'Tuq Lite';
      sub.meta.info_text = 'Free plan: two countries, limited speed';
      break;
    case 'error':
      snap.status.error = 'core_exited:1';
      sub.last_error = 'network: connection timed out';
      break;
    case 'connected':
      snap.status = { ...snap.status, state: 'connected', since: now() - 3725, server_id: snap.selected };
      break;
  }
  return snap;
}

const snap = sample_snapshot();
let pending_link: string | null = params.get('link');
let frozen_flag = false;
let sub_frozen = sample === 'frozen';
let trial_used = false;
let stats_timer: ReturnType<typeof setInterval> | null = null;

const handlers = new Map<string, Set<Handler>>();

function emit(name: string, payload: unknown): void {
  for (const h of [...(handlers.get(name) ?? [])]) h(clone(payload));
}

function emit_state(): void {
  if (!snap.servers.some((s) => s.id === snap.selected)) snap.selected = snap.servers[0]?.id ?? null;
  emit('tuq://state', snap);
}

function start_stats(): void {
  stop_stats();
  let up_total = 0;
  let down_total = 0;
  stats_timer = setInterval(() => {
    const up = rand(20_000, 240_000);
    const down = rand(300_000, 4_000_000);
    up_total += up;
    down_total += down;
    Object.assign(snap.status, { up_speed: up, down_speed: down, up_total, down_total });
    emit('tuq://stats', { up, down, upTotal: up_total, downTotal: down_total });
  }, 1000);
}

function stop_stats(): void {
  if (stats_timer) clearInterval(stats_timer);
  stats_timer = null;
}

if (snap.status.state === 'connected') start_stats();

const host_pattern = SUB_HOST.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
const KEY_RE = new RegExp(`(?:https?://)?${host_pattern}/+([A-Za-z0-9_-]{4,})`, 'i');

function find_key(text: string): string | null {
  const m = KEY_RE.exec(text);
  return m ? `https://${SUB_HOST}/${m[1]}` : null;
}

function sub_key(): string {
  return snap.subscription?.url.replace(/\/+$/, '').split('/').pop() ?? '';
}

async function connect(): Promise<null> {
  if (frozen_flag) throw 'frozen';
  if (!snap.servers.length) throw 'no_server';
  if (snap.status.state === 'connected' || snap.status.state === 'connecting') return null;
  snap.status = { ...snap.status, state: 'connecting', mode: snap.settings.mode, error: null, blocked: false };
  emit_state();
  await sleep(900);
  if (snap.status.state !== 'connecting') return null;
  snap.status = { ...snap.status, state: 'connected', since: now(), server_id: snap.selected, up_total: 0, down_total: 0 };
  emit_state();
  start_stats();
  return null;
}

async function disconnect(): Promise<null> {
  stop_stats();
  snap.status = { ...snap.status, state: 'disconnecting' };
  emit_state();
  await sleep(300);
  snap.status = { ...snap.status, state: 'disconnected', blocked: false, error: null, up_speed: 0, down_speed: 0 };
  emit_state();
  return null;
}

async function ping_all(): Promise<null> {
  if (snap.status.pinging) return null;
  snap.status.pinging = true;
  emit_state();
  await sleep(1200);
  for (const s of snap.servers) s.ping = s.id === DEAD_SERVER ? -1 : rand(30, 700);
  snap.status.pinging = false;
  emit_state();
  return null;
}

const SETTING_KEYS = Object.keys(snap.settings);

function set_settings(patch: unknown): null {
  if (!patch || typeof patch !== 'object' || Array.isArray(patch)) throw 'bad_settings: patch is not an object';
  const merged: any = { ...snap.settings };
  for (const [k, v] of Object.entries(patch)) if (SETTING_KEYS.includes(k)) merged[k] = v;
  if (!['', 'dark', 'light'].includes(merged.theme)) merged.theme = '';
  if (typeof merged.mixed_port !== 'number' || merged.mixed_port < 1024) merged.mixed_port = 23808;
  snap.settings = merged;
  emit_state();
  return null;
}

function add_subscription(input: unknown): null {
  const text = typeof input === 'string' ? input.trim() : '';
  if (!text) throw 'link:empty';
  if (/^happ:\/\/crypt/i.test(text)) throw 'link:encrypted';
  const url = find_key(text);
  if (!url) throw 'link:not_tuq';
  snap.subscription = sample_subscription(url);
  snap.subscription.updated_at = now();
  snap.servers = sample_servers();
  emit_state();
  return null;
}

// Sample answers of the back end.

type ApiFail = { code: number; detail: string };
const fail = (code: number, detail: string): ApiFail => ({ code, detail });

const plans = [
  { key: 'start', name: 'Start', devices: 1, bypass_gb: 0, month_price: 14_900, month_usd: 199 },
  { key: 'standard', name: 'Standard', devices: 3, bypass_gb: 10, month_price: 24_900, month_usd: 299 },
  { key: 'family', name: 'Family', devices: 5, bypass_gb: 30, month_price: 39_900, month_usd: 449 },
];

function tariffs() {
  const terms = [
    { days: 1, factor: 0.1, save: 0 },
    { days: 30, factor: 1, save: 0 },
    { days: 90, factor: 2.85, save: 5 },
    { days: 180, factor: 5.4, save: 10 },
    { days: 365, factor: 9, save: 25 },
  ];
  const list = [];
  for (const p of plans) {
    for (const term of terms) {
      if (term.days === 1 && p.key !== 'start') continue;
      const options = [p.devices, p.devices + 2].map((devices) => {
        const extra = devices === p.devices ? 1 : 1.3;
        return {
          devices,
          price: Math.round((p.month_price * term.factor * extra) / 100) * 100,
          usd: Math.round(p.month_usd * term.factor * extra),
        };
      });
      list.push({ code: `${p.key}_${term.days}`, days: term.days, plan: p.key, pass: false, usd_save: term.save, options });
    }
  }
  list.push({ code: 'start_7_pass', days: 7, plan: 'start', pass: true, options: [{ devices: 1, price: 4900, usd: 69 }] });
  return list;
}

function catalogue(renew: boolean) {
  const discount = Number(params.get('discount')) || 0;
  return {
    providers: ['yookassa', 'cryptobot', 'heleket', 'balance', 'usdt_trc20', 'usdt_ton', 'payhot_sbp'],
    plans,
    tariffs: tariffs(),
    plan: snap.subscription ? 'standard' : undefined,
    keep_devices: snap.subscription ? 3 : undefined,
    discount: discount || undefined,
    ...(renew ? { frozen_days: sub_frozen ? 12 : 0 } : {}),
  };
}

const devices = [
  { hwid: snap.hwid, platform: 'linux', model: 'ThinkPad X1 Carbon' },
  { hwid: '7c1e9a0b2d4f6a8c0e2b4d6f8a0c2e4b', platform: 'android', model: 'Pixel 8' },
  { hwid: '5b3d1f9e7c5a3b1d9f7e5c3a1b9d7f5e', platform: 'ios', model: '' },
];

interface Payment {
  id: string;
  pay_url: string | null;
  applied: boolean;
  status: string;
  crypto?: { network: string; address: string; amount: string; expires_at: string };
  to_balance: number;
  reason: string | null;
  polls: number;
}
const payments = new Map<string, Payment>();
let payment_seq = 0;

function create_payment(body: any): Omit<Payment, 'polls'> {
  if (params.get('payerr') === '1') throw fail(409, 'provider_error');
  const tariff = tariffs().find((t) => t.code === body?.tariff);
  if (!tariff) throw fail(422, 'bad_tariff');
  const option = tariff.options.find((o) => o.devices === body?.devices) ?? tariff.options[0];
  const id = `pay_${++payment_seq}`;
  const pay: Payment = { id, pay_url: null, applied: false, status: 'pending', to_balance: 0, reason: null, polls: 0 };
  const outcome = params.get('pay');
  if (String(body?.provider).startsWith('usdt_')) {
    pay.crypto = {
      network: body.provider === 'usdt_ton' ? 'TON' : 'TRC20',
      address: 'TQn9Y2khEsLJW1ChVWFMSMeRDow5KcbLSE',
      amount: (option.usd / 100).toFixed(2),
      expires_at: new Date(Date.now() + 30 * 60_000).toISOString(),
    };
  } else if (body?.provider === 'balance' || outcome === 'back' || outcome === 'part') {
    pay.applied = true;
    pay.status = 'succeeded';
    if (outcome === 'back' || outcome === 'part') {
      pay.to_balance = outcome === 'part' ? 14_900 : option.price;
      pay.reason = outcome === 'part' ? 'part' : 'discount';
    }
  } else {
    pay.pay_url = `https://pay.example.invalid/${id}`;
  }
  payments.set(id, pay);
  const { polls: _, ...answer } = pay;
  return answer;
}

function payment_status(id: string): Omit<Payment, 'polls'> {
  const pay = payments.get(id);
  if (!pay) throw fail(404, 'not_found');
  // The money arrives on the third look.
  if (!pay.applied && ++pay.polls >= 3) {
    pay.applied = true;
    pay.status = 'succeeded';
  }
  const { polls: _, ...answer } = pay;
  return answer;
}

function api(method: string, path: string, body: unknown, with_token: boolean): unknown {
  if (with_token && !snap.signedIn) throw fail(401, 'signed_out');
  const get = method === 'GET';
  if (get && path === 'me') {
    if (params.get('blocked') === '1') throw fail(403, 'blocked');
    const discount = Number(params.get('discount')) || 0;
    return {
      email: 'user@example.com',
      balance: 14_900,
      subscription: {
        url: snap.subscription?.url ?? '',
        frozen: sub_frozen,
        device_limit: 3,
        plan: 'standard',
        keep_devices: 3,
      },
      trial: { available: !snap.subscription && !trial_used, days: 3, needs_email: false },
      discount: discount ? { percent: discount } : null,
    };
  }
  if (get && path === 'me/devices') return { devices: clone(devices) };
  if (!get && path === 'me/devices/delete') {
    const i = devices.findIndex((d) => d.hwid === (body as any)?.hwid);
    if (i < 0) throw fail(404, 'not_found');
    devices.splice(i, 1);
    return { ok: true };
  }
  if (!get && path === 'me/trial') {
    if (trial_used) throw fail(409, 'trial_used');
    trial_used = true;
    return { subscription: { url: `https://${SUB_HOST}/trial${rand(100000, 999999)}` } };
  }
  if (!get && path === 'me/unfreeze') {
    if (!sub_frozen) throw fail(409, 'not_frozen');
    sub_frozen = false;
    return { ok: true };
  }
  if (get && path === 'tariffs?plans=1') return catalogue(false);
  if (!get && path === 'payments') return create_payment(body);
  const own = /^payments\/([^/]+)$/.exec(path);
  if (get && own) return payment_status(own[1]);
  const pub = /^sub\/([^/]+)(\/.*)?$/.exec(path);
  if (pub) {
    if (!snap.subscription || decodeURIComponent(pub[1]) !== sub_key()) throw fail(404, 'not_found');
    const rest = pub[2] ?? '';
    if (get && rest === '') {
      const expire = snap.subscription.meta.userinfo?.expire ?? 0;
      return {
        status: sub_frozen ? 'DISABLED' : 'ACTIVE',
        free: sample === 'free',
        expire_at: expire ? new Date(expire * 1000).toISOString().replace('Z', '123Z') : null,
      };
    }
    if (get && rest === '/renew') return catalogue(true);
    if (!get && rest === '/payments') return create_payment(body);
    const p = /^\/payments\/([^/]+)$/.exec(rest);
    if (get && p) return payment_status(p[1]);
  }
  throw fail(404, 'not_found');
}

async function answer(name: string, args: any): Promise<unknown> {
  switch (name) {
    case 'snapshot':
      return clone(snap);
    case 'data_dir':
      return '/home/user/.local/share/org.tuqvpn.client';
    case 'quit_app':
    case 'set_tray_labels':
      return null;
    case 'find_link':
      return typeof args.text === 'string' ? find_key(args.text) : null;
    case 'take_pending_link': {
      const link = pending_link;
      pending_link = null;
      return link;
    }
    case 'connect':
      return connect();
    case 'disconnect':
      return disconnect();
    case 'select_server':
      if (!snap.servers.some((s) => s.id === args.id)) throw 'no_server';
      snap.selected = args.id;
      emit_state();
      return null;
    case 'ping_all':
      return ping_all();
    case 'set_settings':
      return set_settings(args.patch);
    case 'refresh_subscription':
      if (!snap.subscription) throw 'no_subscription';
      snap.subscription.updated_at = now();
      emit_state();
      return null;
    case 'remove_subscription':
      if (snap.status.state !== 'disconnected') await disconnect();
      snap.subscription = null;
      snap.servers = [];
      emit_state();
      return null;
    case 'add_subscription':
      return add_subscription(args.input);
    case 'set_frozen':
      frozen_flag = args.frozen === true;
      if (frozen_flag && (snap.status.state === 'connected' || snap.status.state === 'connecting')) await disconnect();
      return null;
    case 'api_call':
    case 'api_public':
      return api(String(args.method), String(args.path), args.body, name === 'api_call');
    case 'api_sign_in':
      if (!args.body?.password) throw fail(401, 'bad_credentials');
      snap.signedIn = true;
      emit_state();
      return { new_user: false };
    case 'api_sign_out':
      snap.signedIn = false;
      emit_state();
      return null;
    case 'update_check':
      return null;
    case 'update_download':
    case 'prepare_update':
    case 'update_install':
      return null;
    default:
      throw `command ${name} not found`;
  }
}

export async function mockCall(name: string, args: Record<string, unknown> = {}): Promise<unknown> {
  calls.push({ name, args: clone(args) });
  await sleep(PAUSE_MS);
  // Answers cross the bridge as JSON, so they never share objects with the mock.
  return clone(await answer(name, args));
}

export function mockOn(name: string, handler: Handler): () => void {
  let set = handlers.get(name);
  if (!set) handlers.set(name, (set = new Set()));
  set.add(handler);
  return () => {
    set!.delete(handler);
  };
}
