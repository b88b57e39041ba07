// The service's own addresses; the hosts are build settings shared with the native side.
export const SUB_HOST: string = __TUQ_SUB_HOST__;
export const WEB_HOST: string = __TUQ_WEB_HOST__;
export const WEB_URL = `https://${WEB_HOST}/`;
export const WELCOME_PLACEHOLDER = `https://${SUB_HOST}/…`;
