// Names for assistive technology that no screen shows as text, kept apart from the screens'
// message tables. Every language holds the same keys.
export const NAMES = {
  ru: {
    'buy.devices_less': 'Меньше устройств',
    'buy.devices_more': 'Больше устройств',
  },
  en: {
    'buy.devices_less': 'Fewer devices',
    'buy.devices_more': 'More devices',
  },
  fa: {
    'buy.devices_less': 'دستگاه کمتر',
    'buy.devices_more': 'دستگاه بیشتر',
  },
  zh: {
    'buy.devices_less': '减少设备',
    'buy.devices_more': '增加设备',
  },
} satisfies Record<'ru' | 'en' | 'fa' | 'zh', Record<string, string>>;
