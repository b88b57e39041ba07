import { describe, expect, it } from 'vitest';
import { error_text, is_api_error, map_api_error, map_command_error } from '../../src/errors';
import type { ApiError } from '../../src/types';

describe('map_command_error', () => {
  it.each([
    ['link:not_tuq', 'err.link_not_tuq'],
    ['link:encrypted', 'err.link_encrypted'],
    ['link:empty', 'err.link_empty'],
    ['link:bad_link', 'err.link_bad'],
    ['link:', 'err.link_bad'],
    ['link:notice', 'err.link_bad'],
    ['notice', 'err.notice'],
    ['notice: more', 'err.unknown'],
    ['frozen', 'err.frozen'],
    ['network: timed out', 'err.network'],
    ['network', 'err.network'],
    ['http_404', 'err.http_404'],
    ['http_403', 'err.http'],
    ['http_500', 'err.http'],
    ['http_4040', 'err.http'],
    ['format: empty', 'err.format'],
    ['format: format', 'err.format'],
    ['no_server', 'err.no_server'],
    ['no_subscription', 'err.no_server'],
    ['core_missing', 'err.core_missing'],
    ['core_exited:1', 'err.core'],
    ['core_exited:-1073741819', 'err.core'],
    ['core_timeout', 'err.core'],
    ['core_start: spawn failed', 'err.core'],
    ['elevation_denied', 'err.elevation_denied'],
    ['tun_failed', 'err.tun'],
    ['tun_start: helper', 'err.tun'],
    ['sysproxy: gsettings', 'err.sysproxy'],
    ['dropped', 'err.dropped'],
    ['bad_settings: mode', 'err.unknown'],
    ['Frozen', 'err.unknown'],
    ['', 'err.unknown'],
  ])('%j maps to %s', (text, key) => {
    expect(map_command_error(text)).toBe(key);
  });

  it('an absent text counts as empty', () => {
    expect(map_command_error(null)).toBe('err.unknown');
    expect(map_command_error(undefined)).toBe('err.unknown');
  });

  it('an object that reaches it through its string form is unknown', () => {
    expect(map_command_error(error_text({ code: 401, detail: 'network' }))).toBe('err.unknown');
    expect(map_command_error(error_text(new Error('network')))).toBe('err.unknown');
    expect(map_command_error(error_text('network: x'))).toBe('err.network');
  });
});

describe('map_api_error', () => {
  it.each([
    [{ code: 409, detail: 'provider_error' }, 'api.provider'],
    [{ code: 503, detail: 'provider_unavailable' }, 'api.provider'],
    [{ code: 400, detail: 'provider_disabled' }, 'api.provider'],
    [null, 'err.network'],
    [{ code: 0, detail: 'network' }, 'err.network'],
    [{ code: 0, detail: 'blocked' }, 'err.network'],
    [{ code: 400, detail: 'network' }, 'err.network'],
    [{ code: 503, detail: 'blocked' }, 'err.network'],
    [{ code: 500 }, 'err.network'],
    [{ code: 403, detail: 'blocked' }, 'api.blocked'],
    [{ code: 401, detail: 'bad_credentials' }, 'api.bad_credentials'],
    [{ code: 404, detail: 'no_account' }, 'api.no_account'],
    [{ code: 400, detail: 'no_password' }, 'api.no_password'],
    [{ code: 400, detail: 'bad_email' }, 'api.bad_email'],
    [{ code: 422, detail: '' }, 'api.bad_email'],
    [{ code: 422 }, 'api.bad_email'],
    [{ code: 422, detail: 'too_many' }, 'api.bad_email'],
    [{ code: 403, detail: 'email_required' }, 'api.email_required'],
    [{ code: 409, detail: 'trial_used' }, 'api.trial_used'],
    [{ code: 409, detail: 'trial_unavailable' }, 'api.trial_used'],
    [{ code: 429, detail: '' }, 'api.too_many'],
    [{ code: 400, detail: 'too_many_requests' }, 'api.too_many'],
    [{ code: 401, detail: 'signed_out' }, 'err.unknown'],
    [{ code: 404, detail: 'bad_path' }, 'err.unknown'],
    [{ code: 409, detail: 'conflict' }, 'err.unknown'],
  ] as Array<[ApiError | null, string]>)('%j maps to %s', (err, key) => {
    expect(map_api_error(err)).toBe(key);
  });

  it('tells an ApiError from other rejections', () => {
    expect([is_api_error({ code: 0 }), is_api_error({ detail: 'x' }), is_api_error(null), is_api_error('network')]).toEqual([
      true,
      false,
      false,
      false,
    ]);
  });
});
