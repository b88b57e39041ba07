/// <reference types="vite/client" />
declare const __TUQ_SUB_HOST__: string;
declare const __TUQ_WEB_HOST__: string;
declare const __TUQ_WEB_ORIGIN_HOST__: string;
