// The service's own addresses; the hosts are build settings shared with the native side.
export const SUB_HOST: string = __TUQ_SUB_HOST__;
export const WEB_HOST: string = __TUQ_WEB_HOST__;
export const WEB_URL = `https://${WEB_HOST}/`;
export const WELCOME_PLACEHOLDER = `https://${SUB_HOST}/…`;

// Account and payment views: the plan offered first, the web cabinet and the support chat.
export const RECOMMENDED_PLAN = 'standard';
export const CABINET_URL = `https://${WEB_HOST}/cabinet`;
export const CHAT_HOST = 'chat.example.invalid';
export const SUPPORT_CHAT_URL = `https://${CHAT_HOST}/TuqSupport`;
