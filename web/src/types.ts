// Shapes of what the native side sends; only the members the page reads are typed.

export type Mode = 'proxy' | 'tun';
export type StatusState = 'disconnected' | 'connecting' | 'connected' | 'disconnecting';
export type ServerGroup = 'auto' | 'countries' | 'games' | 'mobile';

export interface Settings {
  lang: string;
  theme: string;
  mode: Mode;
  kill_switch: boolean;
  auto_connect: boolean;
  close_to_tray: boolean;
  notifications: boolean;
  split_apps: string[];
  mixed_port: number;
}

export interface UserInfo {
  upload: number;
  download: number;
  total: number;
  expire: number;
}

export interface SubMeta {
  title: string | null;
  userinfo: UserInfo | null;
  update_interval_h: number | null;
  announce: string | null;
  support_url: string | null;
  web_page_url: string | null;
  fallback_url: string | null;
  ping_type: string | null;
  info_text: string | null;
  info_color: string | null;
  info_button_text: string | null;
  info_button_link: string | null;
  expire_notice: boolean;
  expire_button_link: string | null;
  device_limit_reached: boolean;
}

export interface Subscription {
  url: string;
  meta: SubMeta;
  updated_at: number;
  notice: string[];
  last_error: string | null;
}

export interface SnapshotServer {
  id: string;
  name: string;
  flag: string;
  description: string;
  group: string;
  protocol: string;
  balancer: boolean;
  ping: number | null;
}

export interface Status {
  state: StatusState;
  mode: Mode;
  since: number;
  server_id: string | null;
  error: string | null;
  blocked: boolean;
  up_speed: number;
  down_speed: number;
  up_total: number;
  down_total: number;
  pinging: boolean;
}

export interface Snapshot {
  version: string;
  platform: string;
  hwid: string | null;
  settings: Settings;
  subscription: Subscription | null;
  servers: SnapshotServer[];
  selected: string | null;
  status: Status;
  signedIn: boolean;
}

export interface TrafficStats {
  up: number;
  down: number;
  upTotal: number;
  downTotal: number;
}

export interface SubFacts {
  free: boolean;
  expire: number;
  frozenDays: number;
}

export interface ApiError {
  code: number;
  detail?: string;
}

export interface UpdateHandle {
  version: string;
  install: (progress: (done: number, total: number) => void) => Promise<void>;
}

export interface LinkPrompt {
  url: string;
  fromClipboard: boolean;
}

export type ToastKind = 'ok' | 'bad';

export interface Toast {
  text: string;
  kind: ToastKind;
}
