// The widget's own texts and quick links, per language.
import type { HelpLang } from './types';

export interface WidgetTexts {
  title: string;
  lead: string;
  ph: string;
  all: string;
  quick: string;
  results: (n: number) => string;
  none: string;
  none2: string;
  back: string;
  updated: string;
  helped: string;
  yes: string;
  no: string;
  thanks: string;
  notFound: string;
  notFound2: string;
  contact: string;
  months: readonly string[];
}

export const persian_digits = (text: string | number) =>
  String(text).replace(/[0-9]/g, (d) => String.fromCharCode(0x06f0 + Number(d)));

export const TEXTS: Record<HelpLang, WidgetTexts> = {
  ru: {
    title: 'Помощь',
    lead: 'Ответы на частые вопросы. Обновляются вместе с ценами и приложениями.',
    ph: 'Опишите, что случилось',
    all: 'Все',
    quick: 'Частые ситуации',
    results: (n) => 'Найдено: ' + n,
    none: 'Ничего не нашлось',
    none2: 'Попробуйте другие слова или напишите нам — ответим в этом же чате.',
    back: 'Все вопросы',
    updated: 'Обновлено',
    helped: 'Это помогло?',
    yes: 'Да',
    no: 'Нет',
    thanks: 'Спасибо за отзыв.',
    notFound: 'Не нашли ответ?',
    notFound2: 'Напишите, какое у вас устройство и что происходит, — так мы ответим быстрее.',
    contact: 'Написать в поддержку',
    months: ['января', 'февраля', 'марта', 'апреля', 'мая', 'июня', 'июля', 'августа', 'сентября', 'октября', 'ноября', 'декабря'],
  },
  en: {
    title: 'Help',
    lead: 'Answers to common questions. Updated together with prices and apps.',
    ph: 'Describe what happened',
    all: 'All',
    quick: 'Common situations',
    results: (n) => 'Found: ' + n,
    none: 'Nothing found',
    none2: 'Try other words or write to us — we reply in the same chat.',
    back: 'All questions',
    updated: 'Updated',
    helped: 'Did this help?',
    yes: 'Yes',
    no: 'No',
    thanks: 'Thanks for the feedback.',
    notFound: 'No answer here?',
    notFound2: 'Tell us your device and what is happening — it helps us reply faster.',
    contact: 'Write to support',
    months: ['January', 'February', 'March', 'April', 'May', 'June', 'July', 'August', 'September', 'October', 'November', 'December'],
  },
  fa: {
    title: 'راهنما',
    lead: 'پاسخ پرسش‌های رایج. همراه با قیمت‌ها و برنامه‌ها به‌روز می‌شود.',
    ph: 'بنویسید چه اتفاقی افتاده',
    all: 'همه',
    quick: 'موقعیت‌های رایج',
    results: (n) => persian_digits(n) + ' نتیجه',
    none: 'چیزی پیدا نشد',
    none2: 'کلمه‌های دیگری را امتحان کنید یا به ما بنویسید — در همان گفتگو پاسخ می‌دهیم.',
    back: 'همهٔ پرسش‌ها',
    updated: 'به‌روزرسانی',
    helped: 'این راهنما کمک کرد؟',
    yes: 'بله',
    no: 'نه',
    thanks: 'از بازخورد شما ممنونیم.',
    notFound: 'پاسخ را پیدا نکردید؟',
    notFound2: 'بگویید چه دستگاهی دارید و چه اتفاقی می‌افتد — این کمک می‌کند سریع‌تر پاسخ دهیم.',
    contact: 'نوشتن به پشتیبانی',
    months: ['ژانویه', 'فوریه', 'مارس', 'آوریل', 'مه', 'ژوئن', 'ژوئیه', 'اوت', 'سپتامبر', 'اکتبر', 'نوامبر', 'دسامبر'],
  },
  zh: {
    title: '帮助',
    lead: '常见问题解答，随价格和应用一起更新。',
    ph: '描述一下发生了什么',
    all: '全部',
    quick: '常见情况',
    results: (n) => '找到 ' + n + ' 条',
    none: '没有找到',
    none2: '换个说法试试，或者给我们留言——我们会在同一个对话里回复。',
    back: '全部问题',
    updated: '更新于',
    helped: '这篇内容有帮助吗？',
    yes: '有',
    no: '没有',
    thanks: '感谢你的反馈。',
    notFound: '这里没有答案？',
    notFound2: '告诉我们你的设备和遇到的情况，这样我们能更快回复。',
    contact: '联系客服',
    months: [],
  },
};

export const has_texts = (lang: unknown): lang is HelpLang => typeof lang === 'string' && Object.prototype.hasOwnProperty.call(TEXTS, lang);

// Article id and its label per language, in display order.
export const QUICK_LINKS: ReadonlyArray<readonly [string, Record<HelpLang, string>]> = [
  ['not-working', { ru: 'Не подключается', en: 'Won’t connect', fa: 'وصل نمی‌شود', zh: '连不上' }],
  ['apps-which', { ru: 'Как подключиться', en: 'How to connect', fa: 'چطور وصل شوم', zh: '如何连接' }],
  ['pay-methods', { ru: 'Как оплатить', en: 'How to pay', fa: 'چطور پرداخت کنم', zh: '如何付款' }],
  ['payment-not-credited', { ru: 'Оплатил, не продлилось', en: 'Paid, not renewed', fa: 'پرداخت شد، تمدید نشد', zh: '已付款未续期' }],
  ['devices-limit', { ru: 'Не хватает устройств', en: 'Not enough devices', fa: 'دستگاه کم است', zh: '设备数量不够' }],
  ['code-email', { ru: 'Не приходит код на почту', en: 'No e-mail code', fa: 'کد ایمیل نمی‌رسد', zh: '收不到邮件验证码' }],
  ['pay-abroad', { ru: 'Оплата из-за границы', en: 'Paying from abroad', fa: 'پرداخت از خارج', zh: '在国外付款' }],
  ['apple-id-region', { ru: 'Happ нет в App Store', en: 'Happ not in App Store', fa: 'Happ در App Store نیست', zh: 'App Store 里没有 Happ' }],
];
