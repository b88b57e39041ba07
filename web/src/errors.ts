import type { ApiError } from './types';

export function is_api_error(value: unknown): value is ApiError {
  return value !== null && typeof value === 'object' && 'code' in value;
}

// A rejection of a native command as the text that map_command_error reads.
export function error_text(err: unknown): string {
  return err === undefined || err === null ? '' : String(err);
}

export function map_command_error(text: string | null | undefined): string {
  const e = text ?? '';
  if (e.startsWith('link:')) {
    const code = e.slice(5);
    if (code === 'not_tuq') return 'err.link_not_tuq';
    if (code === 'encrypted') return 'err.link_encrypted';
    if (code === 'empty') return 'err.link_empty';
    return 'err.link_bad';
  }
  if (e === 'notice') return 'err.notice';
  if (e === 'frozen') return 'err.frozen';
  if (e.startsWith('network')) return 'err.network';
  if (e === 'http_404') return 'err.http_404';
  if (e.startsWith('http_')) return 'err.http';
  if (e.startsWith('format')) return 'err.format';
  if (e === 'no_server' || e === 'no_subscription') return 'err.no_server';
  if (e === 'core_missing') return 'err.core_missing';
  if (e.startsWith('core_')) return 'err.core';
  if (e === 'elevation_denied') return 'err.elevation_denied';
  if (e.startsWith('tun_')) return 'err.tun';
  if (e.startsWith('sysproxy')) return 'err.sysproxy';
  if (e === 'dropped') return 'err.dropped';
  return 'err.unknown';
}

export function map_api_error(err: ApiError | null | undefined): string {
  const detail = err && typeof err.detail === 'string' ? err.detail : '';
  const code = err ? Number(err.code) : 0;
  if (detail === 'provider_disabled' || detail === 'provider_unavailable' || detail === 'provider_error') {
    return 'api.provider';
  }
  if (!err || code === 0 || detail === 'network' || code >= 500) return 'err.network';
  if (detail === 'blocked') return 'api.blocked';
  if (detail === 'bad_credentials') return 'api.bad_credentials';
  if (detail === 'no_account') return 'api.no_account';
  if (detail === 'no_password') return 'api.no_password';
  if (detail === 'bad_email' || code === 422) return 'api.bad_email';
  if (detail === 'email_required') return 'api.email_required';
  if (detail === 'trial_used' || detail === 'trial_unavailable') return 'api.trial_used';
  if (code === 429 || detail.startsWith('too_many')) return 'api.too_many';
  return 'err.unknown';
}
