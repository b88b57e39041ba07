// The service's own addresses; the hosts are build settings shared with the native side.
export const SUB_HOST: string = __TUQ_SUB_HOST__;
export const WEB_HOST: string = __TUQ_WEB_HOST__;
export const WEB_URL = `https://${WEB_HOST}/`;
export const WELCOME_PLACEHOLDER = `https://${SUB_HOST}/…`;
export const WEB_ORIGIN_HOST: string = __TUQ_WEB_ORIGIN_HOST__;

// Account and payment views: the plan offered first and the web cabinet.
export const RECOMMENDED_PLAN = 'standard';
export const CABINET_URL = `https://${WEB_HOST}/cabinet`;
// The service's support chat, used when the subscription names none of its own.
export const CHAT_HOST = 'chat.example.invalid';
export const SUPPORT_CHAT_URL = `https://${CHAT_HOST}/TuqSupport`;
// The help document: the web site first, then its origin host.
export const HELP_URLS: readonly string[] = [WEB_HOST, WEB_ORIGIN_HOST].map((host) => `https://${host}/help/help.json`);
