// The help copy built into the page, shown when neither of the service's hosts answers.
import { article } from './builtin_parts';
import type { HelpData } from './types';

const ALL = ['all'];

const ARTICLES = [
  article('about', 'start', 1, ALL, '2026-11-02', ['tariffs'], {
    ru: [
      'Что такое Tuq VPN',
      ['впн', 'сервис', 'о сервисе', 'что это', 'подписка', 'ключ'],
      `<p>Tuq VPN — сервис, который даёт защищённое и стабильное подключение к интернету через наши серверы в разных странах. Вы оплачиваете одну подписку и пользуетесь ею на всех своих устройствах: компьютере, телефоне, планшете и телевизоре.</p>
<p>Подписка — это <b>ключ подписки</b>, ссылка, в которой хранятся ваши серверы. Ключ добавляется в приложение один раз, дальше приложение само обновляет список серверов.</p>
<ul><li>Только начинаете? Прочитайте, <a href="#start-free">как начать бесплатно</a>.</li><li>Не знаете, какое приложение ставить? Смотрите <a href="#apps-which">какое приложение для какого устройства</a>.</li></ul>`,
    ],
    en: [
      'What Tuq VPN is',
      ['vpn', 'service', 'about', 'what is', 'subscription', 'key'],
      `<p>Tuq VPN is a service that gives you a private, stable connection to the internet through our servers in several countries. You pay for one subscription and use it on all your devices: computer, phone, tablet and TV.</p>
<p>Your subscription is a <b>subscription key</b> — a link that holds your servers. You add it to the app once, and the app keeps the list of servers up to date by itself.</p>
<ul><li>New here? Read <a href="#start-free">how to start for free</a>.</li><li>Not sure which app to install? See <a href="#apps-which">which app for which device</a>.</li></ul>`,
    ],
    fa: [
      'Tuq VPN چیست',
      ['وی‌پی‌ان', 'سرویس', 'درباره', 'اشتراک', 'کلید'],
      `<p>Tuq VPN سرویسی است که از طریق سرورهای ما در چند کشور، اتصالی امن و پایدار به اینترنت به شما می‌دهد. یک اشتراک می‌خرید و از آن روی همهٔ دستگاه‌هایتان استفاده می‌کنید: رایانه، گوشی، تبلت و تلویزیون.</p>
<p>اشتراک شما یک <b>کلید اشتراک</b> است — پیوندی که سرورهای شما را در خود دارد. کلید را یک بار به برنامه اضافه می‌کنید و برنامه فهرست سرورها را خودش به‌روز نگه می‌دارد.</p>
<ul><li>تازه آمده‌اید؟ بخوانید <a href="#start-free">چطور رایگان شروع کنید</a>.</li><li>نمی‌دانید کدام برنامه را نصب کنید؟ ببینید <a href="#apps-which">کدام برنامه برای کدام دستگاه</a>.</li></ul>`,
    ],
    zh: [
      'Tuq VPN 是什么',
      ['vpn', '服务', '介绍', '订阅', '密钥'],
      `<p>Tuq VPN 是一项网络服务，通过我们分布在多个国家的服务器，为你提供安全、稳定的上网连接。只需购买一份订阅，就能在你所有的设备上使用：电脑、手机、平板和电视。</p>
<p>你的订阅就是一个<b>订阅密钥</b>——一个包含你的服务器的链接。只要把它添加到应用中一次，应用就会自动保持服务器列表为最新。</p>
<ul><li>刚开始使用？请阅读<a href="#start-free">如何免费开始</a>。</li><li>不确定该装哪个应用？请看<a href="#apps-which">不同设备该用哪个应用</a>。</li></ul>`,
    ],
  }),

  article('start-free', 'start', 2, ALL, '2026-11-20', ['tariffs'], {
    ru: [
      'Как начать бесплатно',
      ['бесплатно', 'пробный период', 'триал', 'lite', 'попробовать', 'тест', 'начать'],
      `<p>Попробовать Tuq VPN без оплаты можно двумя способами:</p>
<ol><li><b>Пробный период.</b> Откройте вкладку <b>{{nav.account}}</b>, войдите или создайте аккаунт Tuq и нажмите кнопку пробного периода. Пробная подписка сразу добавится в приложение.</li><li><b>Tuq Lite.</b> Бесплатный тариф без срока окончания, с ограниченной скоростью и меньшим выбором серверов.</li></ol>
<p>Пробный период доступен один раз на аккаунт. Когда будете готовы, нажмите <b>{{sub.buy}}</b> на главном экране — смотрите <a href="#tariffs">тарифы и цены</a>.</p>`,
    ],
    en: [
      'How to start for free',
      ['free', 'trial', 'lite', 'test', 'try', 'start'],
      `<p>There are two ways to try Tuq VPN without paying:</p>
<ol><li><b>Free trial.</b> Open the <b>{{nav.account}}</b> tab, sign in or create a Tuq account and press the free trial button. The trial subscription is added to the app at once.</li><li><b>Tuq Lite.</b> The free plan works without an end date, with limited speed and a smaller choice of servers.</li></ol>
<p>The trial can be used once per account. When you are ready, press <b>{{sub.buy}}</b> on the home screen — see <a href="#tariffs">plans and prices</a>.</p>`,
    ],
    fa: [
      'چطور رایگان شروع کنیم',
      ['رایگان', 'آزمایشی', 'لایت', 'امتحان', 'شروع'],
      `<p>برای امتحان Tuq VPN بدون پرداخت دو راه دارید:</p>
<ol><li><b>دورهٔ آزمایشی رایگان.</b> زبانهٔ <b>{{nav.account}}</b> را باز کنید، وارد حساب Tuq شوید یا حساب بسازید و دکمهٔ امتحان رایگان را بزنید. اشتراک آزمایشی بلافاصله به برنامه اضافه می‌شود.</li><li><b>Tuq Lite.</b> طرح رایگان بدون تاریخ پایان، با سرعت محدود و سرورهای کمتر.</li></ol>
<p>دورهٔ آزمایشی برای هر حساب یک بار قابل استفاده است. هر وقت آماده بودید، در صفحهٔ اصلی <b>{{sub.buy}}</b> را بزنید — <a href="#tariffs">طرح‌ها و قیمت‌ها</a> را ببینید.</p>`,
    ],
    zh: [
      '如何免费开始',
      ['免费', '试用', 'lite', '体验', '开始'],
      `<p>不付费也可以通过两种方式体验 Tuq VPN：</p>
<ol><li><b>免费试用。</b>打开<b>{{nav.account}}</b>标签页，登录或注册 Tuq 账户，然后点击免费试用按钮。试用订阅会立即添加到应用中。</li><li><b>Tuq Lite。</b>免费套餐没有到期时间，但速度有限，可选服务器较少。</li></ol>
<p>每个账户只能试用一次。准备好之后，在首页点击<b>{{sub.buy}}</b>——请看<a href="#tariffs">套餐和价格</a>。</p>`,
    ],
  }),

  article('apps-which', 'start', 3, ALL, '2026-12-01', ['releases'], {
    ru: [
      'Какое приложение для какого устройства',
      ['приложение', 'программа', 'устройство', 'установить', 'скачать', 'клиент', 'какое', 'подключиться'],
      `<p>Одна подписка работает на всех ваших устройствах. Для каждого установите подходящее приложение:</p>
<ul><li><b>Windows</b> — приложение Tuq VPN для Windows: <a href="#connect-windows">как подключить</a>.</li><li><b>Linux и Mac</b> — смотрите <a href="#connect-mac-linux">подключение компьютера с Linux или macOS</a>.</li><li><b>Android</b> — приложение Tuq VPN для Android: <a href="#connect-android">как подключить</a>.</li><li><b>iPhone и iPad</b> — приложение Happ из App Store: <a href="#connect-iphone">как подключить</a>.</li><li><b>Телевизор</b> — <a href="#connect-tv">Android TV и другие телевизоры</a>.</li></ul>
<p>Уже есть другое приложение, которое понимает ключи подписки? Оно тоже подойдёт — смотрите <a href="#other-apps">другие приложения</a>. Ссылки на загрузку для всех платформ есть на нашем сайте: <a href="https://{{web}}/">{{web}}</a>.</p>`,
    ],
    en: [
      'Which app for which device',
      ['app', 'apps', 'device', 'install', 'download', 'client', 'which', 'connect'],
      `<p>One subscription works on all your devices. Install the app that suits each one:</p>
<ul><li><b>Windows</b> — the Tuq VPN app for Windows: <a href="#connect-windows">how to connect</a>.</li><li><b>Linux and Mac</b> — see <a href="#connect-mac-linux">connecting a computer with Linux or macOS</a>.</li><li><b>Android</b> — the Tuq VPN app for Android: <a href="#connect-android">how to connect</a>.</li><li><b>iPhone and iPad</b> — the Happ app from the App Store: <a href="#connect-iphone">how to connect</a>.</li><li><b>TV</b> — <a href="#connect-tv">Android TV and other TVs</a>.</li></ul>
<p>Already have another app that reads subscription keys? It can work too — see <a href="#other-apps">other apps</a>. Download links for every platform are on our website: <a href="https://{{web}}/">{{web}}</a>.</p>`,
    ],
    fa: [
      'کدام برنامه برای کدام دستگاه',
      ['برنامه', 'اپ', 'دستگاه', 'نصب', 'دانلود', 'کلاینت', 'اتصال'],
      `<p>یک اشتراک روی همهٔ دستگاه‌هایتان کار می‌کند. برای هر دستگاه برنامهٔ مناسب را نصب کنید:</p>
<ul><li><b>ویندوز</b> — برنامهٔ Tuq VPN برای ویندوز: <a href="#connect-windows">روش اتصال</a>.</li><li><b>لینوکس و مک</b> — ببینید <a href="#connect-mac-linux">اتصال رایانهٔ لینوکس یا macOS</a>.</li><li><b>اندروید</b> — برنامهٔ Tuq VPN برای اندروید: <a href="#connect-android">روش اتصال</a>.</li><li><b>آیفون و آیپد</b> — برنامهٔ Happ از App Store: <a href="#connect-iphone">روش اتصال</a>.</li><li><b>تلویزیون</b> — <a href="#connect-tv">Android TV و تلویزیون‌های دیگر</a>.</li></ul>
<p>برنامهٔ دیگری دارید که کلید اشتراک را می‌خواند؟ آن هم کار می‌کند — ببینید <a href="#other-apps">برنامه‌های دیگر</a>. پیوند دانلود برای همهٔ سیستم‌ها در وب‌سایت ما است: <a href="https://{{web}}/">{{web}}</a>.</p>`,
    ],
    zh: [
      '不同设备该用哪个应用',
      ['应用', '软件', '设备', '安装', '下载', '客户端', '哪个', '连接'],
      `<p>一份订阅可在你所有的设备上使用。请为每台设备安装合适的应用：</p>
<ul><li><b>Windows</b>——Windows 版 Tuq VPN 应用：<a href="#connect-windows">连接方法</a>。</li><li><b>Linux 和 Mac</b>——请看<a href="#connect-mac-linux">在 Linux 或 macOS 电脑上连接</a>。</li><li><b>Android</b>——Android 版 Tuq VPN 应用：<a href="#connect-android">连接方法</a>。</li><li><b>iPhone 和 iPad</b>——App Store 中的 Happ 应用：<a href="#connect-iphone">连接方法</a>。</li><li><b>电视</b>——<a href="#connect-tv">Android TV 和其他电视</a>。</li></ul>
<p>已经有其他能读取订阅密钥的应用？它也可以用——请看<a href="#other-apps">其他应用</a>。各平台的下载链接都在我们的网站上：<a href="https://{{web}}/">{{web}}</a>。</p>`,
    ],
  }),

  article('connect-android', 'connect', 1, ['android'], '2026-10-14', ['releases'], {
    ru: [
      'Подключение на Android',
      ['андроид', 'android', 'телефон', 'смартфон', 'google play', 'apk', 'самсунг', 'xiaomi'],
      `<ol><li>Установите приложение Tuq VPN из Google Play или скачайте файл APK с нашего сайта.</li><li>Скопируйте ключ подписки: он есть на вкладке <b>{{nav.account}}</b> приложения для компьютера, в личном кабинете и в сообщении после оплаты.</li><li>Откройте приложение, нажмите <b>{{welcome.add}}</b> и вставьте ключ.</li><li>Нажмите кнопку подключения и разрешите Android создать VPN-подключение.</li></ol>
<p>Если телефон отключает VPN в фоне, разрешите приложению работать без ограничений батареи в настройках системы.</p>`,
    ],
    en: [
      'Connecting on Android',
      ['android', 'phone', 'smartphone', 'google play', 'apk', 'samsung', 'xiaomi'],
      `<ol><li>Install the Tuq VPN app from Google Play or download the APK file from our website.</li><li>Copy your subscription key: it is in the <b>{{nav.account}}</b> tab of the desktop app, in your cabinet and in the message you got after paying.</li><li>Open the app, press <b>{{welcome.add}}</b> and paste the key.</li><li>Press the connect button and allow Android to set up the VPN connection.</li></ol>
<p>If the phone turns the VPN off in the background, allow the app to run without battery limits in the system settings.</p>`,
    ],
    fa: [
      'اتصال در اندروید',
      ['اندروید', 'android', 'گوشی', 'موبایل', 'گوگل پلی', 'apk', 'سامسونگ', 'شیائومی'],
      `<ol><li>برنامهٔ Tuq VPN را از Google Play نصب کنید یا فایل APK را از وب‌سایت ما دانلود کنید.</li><li>کلید اشتراک را کپی کنید: در زبانهٔ <b>{{nav.account}}</b> برنامهٔ رایانه، در پنل کاربری و در پیامی که پس از پرداخت دریافت کرده‌اید هست.</li><li>برنامه را باز کنید، <b>{{welcome.add}}</b> را بزنید و کلید را بچسبانید.</li><li>دکمهٔ اتصال را بزنید و به اندروید اجازهٔ ساخت اتصال VPN بدهید.</li></ol>
<p>اگر گوشی VPN را در پس‌زمینه خاموش می‌کند، در تنظیمات سیستم اجازه دهید برنامه بدون محدودیت باتری کار کند.</p>`,
    ],
    zh: [
      '在 Android 上连接',
      ['安卓', 'android', '手机', 'google play', 'apk', '三星', '小米'],
      `<ol><li>从 Google Play 安装 Tuq VPN 应用，或从我们的网站下载 APK 文件。</li><li>复制你的订阅密钥：它在电脑版应用的<b>{{nav.account}}</b>标签页、个人中心以及付款后收到的消息里。</li><li>打开应用，点击<b>{{welcome.add}}</b>并粘贴密钥。</li><li>点击连接按钮，并允许 Android 创建 VPN 连接。</li></ol>
<p>如果手机在后台关闭了 VPN，请在系统设置中允许该应用不受电池优化限制地运行。</p>`,
    ],
  }),

  article('connect-iphone', 'connect', 2, ['ios'], '2026-10-14', ['releases'], {
    ru: [
      'Подключение на iPhone и iPad',
      ['айфон', 'iphone', 'ipad', 'айпад', 'ios', 'apple', 'app store', 'happ'],
      `<ol><li>Установите приложение Happ из App Store. Если App Store его не находит, прочитайте, <a href="#apple-id-region">что делать, если Happ нет в App Store</a>.</li><li>Скопируйте ключ подписки в личном кабинете или на вкладке <b>{{nav.account}}</b> приложения для компьютера.</li><li>Откройте Happ и добавьте ключ из буфера обмена (кнопка «+»).</li><li>Включите подключение и разрешите iOS добавить конфигурацию VPN.</li></ol>
<p>Ключ один для всех устройств; каждое устройство, где он используется, учитывается в лимите устройств тарифа.</p>`,
    ],
    en: [
      'Connecting on iPhone and iPad',
      ['iphone', 'ipad', 'ios', 'apple', 'app store', 'happ'],
      `<ol><li>Install the Happ app from the App Store. If the App Store does not find it, read <a href="#apple-id-region">what to do when Happ is not in the App Store</a>.</li><li>Copy your subscription key from your cabinet or from the <b>{{nav.account}}</b> tab of the desktop app.</li><li>Open Happ and add the key from the clipboard (the “+” button).</li><li>Turn the connection on and allow iOS to add the VPN configuration.</li></ol>
<p>The key is the same on all devices; each device that uses it counts towards your plan's device limit.</p>`,
    ],
    fa: [
      'اتصال در آیفون و آیپد',
      ['آیفون', 'آیپد', 'iphone', 'ios', 'اپل', 'app store', 'happ'],
      `<ol><li>برنامهٔ Happ را از App Store نصب کنید. اگر App Store آن را پیدا نمی‌کند، بخوانید <a href="#apple-id-region">وقتی Happ در App Store نیست چه کنیم</a>.</li><li>کلید اشتراک را از پنل کاربری یا از زبانهٔ <b>{{nav.account}}</b> برنامهٔ رایانه کپی کنید.</li><li>Happ را باز کنید و کلید را از کلیپ‌بورد اضافه کنید (دکمهٔ «+»).</li><li>اتصال را روشن کنید و به iOS اجازهٔ افزودن پیکربندی VPN بدهید.</li></ol>
<p>کلید روی همهٔ دستگاه‌ها یکی است؛ هر دستگاهی که از آن استفاده کند در سقف دستگاه‌های طرح شما شمرده می‌شود.</p>`,
    ],
    zh: [
      '在 iPhone 和 iPad 上连接',
      ['iphone', 'ipad', '苹果', 'ios', 'app store', 'happ'],
      `<ol><li>从 App Store 安装 Happ 应用。如果 App Store 搜不到，请阅读<a href="#apple-id-region">App Store 里没有 Happ 怎么办</a>。</li><li>从个人中心或电脑版应用的<b>{{nav.account}}</b>标签页复制订阅密钥。</li><li>打开 Happ，从剪贴板添加密钥（“+”按钮）。</li><li>打开连接，并允许 iOS 添加 VPN 配置。</li></ol>
<p>所有设备使用同一个密钥；每台使用它的设备都会计入套餐的设备数量上限。</p>`,
    ],
  }),

  article('apple-id-region', 'connect', 3, ['ios'], '2026-09-08', [], {
    ru: [
      'Happ нет в App Store',
      ['app store', 'apple id', 'регион', 'страна', 'happ', 'не найден', 'айфон'],
      `<p>Некоторые приложения доступны в App Store не во всех странах. Если поиск не находит Happ, скорее всего, ваш Apple ID привязан к такой стране.</p>
<ol><li>Откройте <b>Настройки → ваше имя → Медиаматериалы и покупки → Просмотреть → Страна или регион</b>.</li><li>Выберите другую страну, где приложение доступно. Для смены региона может понадобиться отменить активные подписки и потратить остаток на балансе Apple ID.</li><li>Если не хотите менять основной аккаунт, создайте второй Apple ID для другой страны и войдите в него только в App Store.</li></ol>
<p>Установленный Happ продолжит работать, даже если потом вернуть прежний регион. Дальше — <a href="#connect-iphone">подключение на iPhone</a>.</p>`,
    ],
    en: [
      'Happ is not in the App Store',
      ['app store', 'apple id', 'region', 'country', 'happ', 'not found', 'iphone'],
      `<p>Some apps are not offered in the App Store of every country. If a search for Happ finds nothing, your Apple ID is most likely set to such a country.</p>
<ol><li>Open <b>Settings → your name → Media &amp; Purchases → View Account → Country/Region</b>.</li><li>Choose another country where the app is available. To change the region you may need to cancel active subscriptions and spend the balance of the Apple ID first.</li><li>If you do not want to change your main account, create a second Apple ID for another country and sign in with it only in the App Store.</li></ol>
<p>Once Happ is installed, it keeps working whatever region you switch back to. Then go on with <a href="#connect-iphone">connecting on iPhone</a>.</p>`,
    ],
    fa: [
      'Happ در App Store نیست',
      ['app store', 'اپل آیدی', 'apple id', 'منطقه', 'کشور', 'happ', 'پیدا نمی‌شود'],
      `<p>برخی برنامه‌ها در App Store همهٔ کشورها عرضه نمی‌شوند. اگر جست‌وجوی Happ نتیجه‌ای ندارد، به احتمال زیاد Apple ID شما روی چنین کشوری تنظیم شده است.</p>
<ol><li><b>Settings ← نام شما ← Media &amp; Purchases ← View Account ← Country/Region</b> را باز کنید.</li><li>کشور دیگری را انتخاب کنید که برنامه در آن موجود است. برای تغییر منطقه شاید لازم باشد ابتدا اشتراک‌های فعال را لغو کنید و موجودی Apple ID را خرج کنید.</li><li>اگر نمی‌خواهید حساب اصلی را تغییر دهید، یک Apple ID دوم برای کشور دیگر بسازید و فقط در App Store با آن وارد شوید.</li></ol>
<p>Happ پس از نصب کار می‌کند، حتی اگر دوباره به منطقهٔ قبلی برگردید. سپس ادامه دهید: <a href="#connect-iphone">اتصال در آیفون</a>.</p>`,
    ],
    zh: [
      'App Store 里没有 Happ',
      ['app store', 'apple id', '地区', '国家', 'happ', '搜不到', 'iphone'],
      `<p>有些应用并不在所有国家的 App Store 上架。如果搜索不到 Happ，很可能是你的 Apple ID 设置在这样的国家或地区。</p>
<ol><li>打开<b>设置 → 你的名字 → 媒体与购买项目 → 查看账户 → 国家或地区</b>。</li><li>选择一个能下载该应用的国家或地区。更改地区前，可能需要先取消正在进行的订阅，并用完 Apple ID 余额。</li><li>如果不想更改主账户，可以注册一个其他地区的 Apple ID，只在 App Store 中登录它。</li></ol>
<p>Happ 安装后，即使切回原来的地区也能继续使用。然后继续阅读<a href="#connect-iphone">在 iPhone 上连接</a>。</p>`,
    ],
  }),

  article('connect-windows', 'connect', 4, ['windows'], '2026-12-10', ['releases'], {
    ru: [
      'Подключение на Windows',
      ['windows', 'виндовс', 'компьютер', 'ноутбук', 'пк', 'установка', 'скачать', 'exe'],
      `<ol><li>Скачайте установщик Tuq VPN для Windows с нашего сайта и запустите его.</li><li>При первом запуске вставьте ключ подписки и нажмите <b>{{welcome.add}}</b>. Ключ, скопированный в буфер обмена, приложение предложит само.</li><li>Нажмите круглую кнопку подключения на экране <b>{{nav.home}}</b>.</li></ol>
<p>Есть два режима: <b>{{mode.proxy}}</b> работает для браузеров и программ, которые следуют настройкам системы; <b>{{mode.tun}}</b> охватывает все программы компьютера и просит права администратора. Режим переключается вверху главного экрана.</p>
<p>Приложение обновляется само: когда выходит новая версия, баннер предлагает её установить.</p>`,
    ],
    en: [
      'Connecting on Windows',
      ['windows', 'computer', 'pc', 'laptop', 'install', 'download', 'exe'],
      `<ol><li>Download the Tuq VPN installer for Windows from our website and run it.</li><li>On the first start paste your subscription key and press <b>{{welcome.add}}</b>. A key copied to the clipboard is offered by itself.</li><li>Press the round connect button on the <b>{{nav.home}}</b> screen.</li></ol>
<p>Two modes are available: <b>{{mode.proxy}}</b> covers browsers and apps that follow the system settings; <b>{{mode.tun}}</b> covers every program on the computer and asks for administrator rights. You switch between them at the top of the home screen.</p>
<p>The app updates itself: when a new version comes out, a banner offers to install it.</p>`,
    ],
    fa: [
      'اتصال در ویندوز',
      ['ویندوز', 'windows', 'رایانه', 'کامپیوتر', 'لپ‌تاپ', 'نصب', 'دانلود'],
      `<ol><li>نصب‌کنندهٔ Tuq VPN برای ویندوز را از وب‌سایت ما دانلود و اجرا کنید.</li><li>در اولین اجرا کلید اشتراک را بچسبانید و <b>{{welcome.add}}</b> را بزنید. اگر کلید در کلیپ‌بورد باشد، برنامه خودش آن را پیشنهاد می‌کند.</li><li>دکمهٔ گرد اتصال را در صفحهٔ <b>{{nav.home}}</b> بزنید.</li></ol>
<p>دو حالت وجود دارد: <b>{{mode.proxy}}</b> برای مرورگرها و برنامه‌هایی که از تنظیمات سیستم پیروی می‌کنند؛ <b>{{mode.tun}}</b> همهٔ برنامه‌های رایانه را پوشش می‌دهد و دسترسی مدیر می‌خواهد. حالت را در بالای صفحهٔ اصلی عوض می‌کنید.</p>
<p>برنامه خودش به‌روز می‌شود: وقتی نسخهٔ تازه‌ای منتشر شود، یک نوار پیشنهاد نصب آن را می‌دهد.</p>`,
    ],
    zh: [
      '在 Windows 上连接',
      ['windows', '电脑', '笔记本', 'pc', '安装', '下载', 'exe'],
      `<ol><li>从我们的网站下载 Windows 版 Tuq VPN 安装程序并运行。</li><li>首次启动时粘贴订阅密钥，然后点击<b>{{welcome.add}}</b>。如果剪贴板里有密钥，应用会自动提示。</li><li>在<b>{{nav.home}}</b>点击圆形连接按钮。</li></ol>
<p>有两种模式：<b>{{mode.proxy}}</b>适用于遵循系统设置的浏览器和应用；<b>{{mode.tun}}</b>覆盖电脑上的所有程序，需要管理员权限。可以在首页顶部切换模式。</p>
<p>应用会自动更新：有新版本时，横幅会提示你安装。</p>`,
    ],
  }),

  article('connect-mac-linux', 'connect', 5, ['mac', 'linux'], '2026-12-15', ['releases'], {
    ru: [
      'Подключение на Linux или macOS',
      ['linux', 'линукс', 'ubuntu', 'убунту', 'debian', 'mint', 'fedora', 'мак', 'macos', 'macbook', 'deb'],
      `<h3>Linux</h3>
<ol><li>Скачайте пакет .deb приложения Tuq VPN с нашего сайта и установите его (например, откройте в центре приложений).</li><li>Запустите Tuq VPN из меню приложений, вставьте ключ подписки и нажмите <b>{{welcome.add}}</b>.</li><li>Нажмите кнопку подключения на экране <b>{{nav.home}}</b>.</li></ol>
<p>В режиме <b>{{mode.proxy}}</b> приложение меняет настройки прокси рабочего стола — им следуют браузеры и большинство программ. Режим <b>{{mode.tun}}</b> охватывает все программы и спрашивает пароль в системном окне. Значок приложения остаётся в трее; пункт <b>{{tray.quit}}</b> в его меню закрывает приложение полностью.</p>
<h3>macOS</h3>
<p>На Mac с процессором Apple (M1 и новее) установите Happ из App Store и подключитесь так же, как на <a href="#connect-iphone">iPhone</a>. На других Mac используйте приложение, которое понимает ключи подписки, — смотрите <a href="#other-apps">другие приложения</a>.</p>`,
    ],
    en: [
      'Connecting on Linux or macOS',
      ['linux', 'ubuntu', 'debian', 'mint', 'fedora', 'mac', 'macos', 'macbook', 'deb'],
      `<h3>Linux</h3>
<ol><li>Download the .deb package of Tuq VPN from our website and install it (for example, open it in the software centre).</li><li>Start Tuq VPN from the applications menu, paste your subscription key and press <b>{{welcome.add}}</b>.</li><li>Press the connect button on the <b>{{nav.home}}</b> screen.</li></ol>
<p>In the <b>{{mode.proxy}}</b> mode the app sets the desktop's proxy settings, which browsers and most apps follow. The <b>{{mode.tun}}</b> mode covers every program and asks for your password in a system window. The app keeps its icon in the tray; <b>{{tray.quit}}</b> in its menu closes it completely.</p>
<h3>macOS</h3>
<p>On a Mac with Apple silicon (M1 and later) install Happ from the App Store and connect as on an <a href="#connect-iphone">iPhone</a>. On other Macs use an app that reads subscription keys — see <a href="#other-apps">other apps</a>.</p>`,
    ],
    fa: [
      'اتصال در لینوکس یا macOS',
      ['لینوکس', 'linux', 'اوبونتو', 'ubuntu', 'دبیان', 'مک', 'macos', 'مک‌بوک', 'deb'],
      `<h3>لینوکس</h3>
<ol><li>بستهٔ .deb برنامهٔ Tuq VPN را از وب‌سایت ما دانلود و نصب کنید (مثلاً آن را در مرکز نرم‌افزار باز کنید).</li><li>Tuq VPN را از منوی برنامه‌ها اجرا کنید، کلید اشتراک را بچسبانید و <b>{{welcome.add}}</b> را بزنید.</li><li>دکمهٔ اتصال را در صفحهٔ <b>{{nav.home}}</b> بزنید.</li></ol>
<p>در حالت <b>{{mode.proxy}}</b> برنامه تنظیمات پروکسی میز کار را تغییر می‌دهد که مرورگرها و بیشتر برنامه‌ها از آن پیروی می‌کنند. حالت <b>{{mode.tun}}</b> همهٔ برنامه‌ها را پوشش می‌دهد و گذرواژهٔ شما را در یک پنجرهٔ سیستمی می‌پرسد. نماد برنامه در سینی سیستم می‌ماند؛ گزینهٔ <b>{{tray.quit}}</b> در منوی آن برنامه را کاملاً می‌بندد.</p>
<h3>macOS</h3>
<p>در مک با پردازندهٔ اپل (M1 و جدیدتر) برنامهٔ Happ را از App Store نصب کنید و مانند <a href="#connect-iphone">آیفون</a> وصل شوید. در مک‌های دیگر از برنامه‌ای استفاده کنید که کلید اشتراک را می‌خواند — ببینید <a href="#other-apps">برنامه‌های دیگر</a>.</p>`,
    ],
    zh: [
      '在 Linux 或 macOS 上连接',
      ['linux', 'ubuntu', 'debian', 'mint', 'fedora', 'mac', 'macos', 'macbook', 'deb'],
      `<h3>Linux</h3>
<ol><li>从我们的网站下载 Tuq VPN 的 .deb 安装包并安装（例如在软件中心中打开）。</li><li>从应用菜单启动 Tuq VPN，粘贴订阅密钥，然后点击<b>{{welcome.add}}</b>。</li><li>在<b>{{nav.home}}</b>点击连接按钮。</li></ol>
<p>在<b>{{mode.proxy}}</b>模式下，应用会修改桌面的代理设置，浏览器和大多数应用都会遵循。<b>{{mode.tun}}</b>模式覆盖所有程序，会在系统窗口中要求输入密码。应用图标会留在托盘中；托盘菜单中的<b>{{tray.quit}}</b>会完全关闭应用。</p>
<h3>macOS</h3>
<p>在搭载 Apple 芯片（M1 及更新）的 Mac 上，从 App Store 安装 Happ，按照 <a href="#connect-iphone">iPhone</a> 的方法连接。在其他 Mac 上，请使用能读取订阅密钥的应用——请看<a href="#other-apps">其他应用</a>。</p>`,
    ],
  }),

  article('connect-tv', 'connect', 6, ['tv'], '2026-08-19', [], {
    ru: [
      'Подключение телевизора',
      ['телевизор', 'тв', 'tv', 'android tv', 'google tv', 'smart tv', 'приставка', 'пульт'],
      `<p>На телевизоре с Android TV или Google TV:</p>
<ol><li>Установите приложение Tuq VPN из Google Play на телевизоре.</li><li>Набирать длинный ключ пультом неудобно: скопируйте ключ на телефоне и отправьте его себе в мессенджер, установленный на телевизоре, или откройте личный кабинет в браузере телевизора и скопируйте ключ там.</li><li>Добавьте ключ в приложение и нажмите кнопку подключения.</li></ol>
<p>Телевизоры с другими системами (Tizen, webOS) не умеют запускать VPN-приложения. Подключайте их через роутер или приставку с Android TV. Телевизор считается одним устройством тарифа.</p>`,
    ],
    en: [
      'Connecting a TV',
      ['tv', 'television', 'android tv', 'google tv', 'smart tv', 'set-top box', 'remote'],
      `<p>On a TV with Android TV or Google TV:</p>
<ol><li>Install the Tuq VPN app from Google Play on the TV.</li><li>Typing a long key with the remote is tiresome: copy the key on your phone and send it to yourself in a messenger that is installed on the TV, or open your cabinet in the TV's browser and copy the key there.</li><li>Add the key in the app and press the connect button.</li></ol>
<p>TVs with other systems (Tizen, webOS) cannot run VPN apps. Connect them through a router or a set-top box with Android TV instead. A TV counts as one device of your plan.</p>`,
    ],
    fa: [
      'اتصال تلویزیون',
      ['تلویزیون', 'tv', 'android tv', 'google tv', 'اسمارت', 'ستاپ‌باکس', 'کنترل'],
      `<p>در تلویزیون با Android TV یا Google TV:</p>
<ol><li>برنامهٔ Tuq VPN را از Google Play روی تلویزیون نصب کنید.</li><li>تایپ کلید طولانی با کنترل سخت است: کلید را در گوشی کپی کنید و در پیام‌رسانی که روی تلویزیون نصب است برای خودتان بفرستید، یا پنل کاربری را در مرورگر تلویزیون باز کنید و کلید را همان‌جا کپی کنید.</li><li>کلید را در برنامه اضافه کنید و دکمهٔ اتصال را بزنید.</li></ol>
<p>تلویزیون‌های دارای سیستم‌های دیگر (Tizen، webOS) نمی‌توانند برنامهٔ VPN اجرا کنند. آن‌ها را از طریق روتر یا ستاپ‌باکس Android TV وصل کنید. هر تلویزیون یک دستگاه از طرح شما حساب می‌شود.</p>`,
    ],
    zh: [
      '连接电视',
      ['电视', 'tv', 'android tv', 'google tv', '智能电视', '电视盒子', '遥控器'],
      `<p>在搭载 Android TV 或 Google TV 的电视上：</p>
<ol><li>在电视上从 Google Play 安装 Tuq VPN 应用。</li><li>用遥控器输入长密钥很麻烦：可以在手机上复制密钥，通过电视上装有的聊天软件发给自己；或者在电视浏览器中打开个人中心，在那里复制密钥。</li><li>在应用中添加密钥，然后点击连接按钮。</li></ol>
<p>使用其他系统（Tizen、webOS）的电视无法运行 VPN 应用，可以通过路由器或 Android TV 电视盒子连接。一台电视算作套餐中的一台设备。</p>`,
    ],
  }),

  article('other-apps', 'connect', 7, ALL, '2026-07-03', [], {
    ru: [
      'Другие приложения',
      ['другое приложение', 'сторонний', 'клиент', 'v2ray', 'xray', 'sing-box', 'импорт', 'ссылка подписки'],
      `<p>Ключ подписки — это обычная ссылка на подписку, поэтому с ним работает большинство приложений на основе Xray или sing-box: добавьте его в приложении как подписку (часто пункт называется «Subscription URL» или «Импорт из буфера»).</p>
<ul><li>Время от времени обновляйте подписку в таком приложении: список серверов меняется.</li><li>Каждое приложение, где используется ключ, считается устройством вашего тарифа.</li><li>Приложение Tuq VPN для компьютера не принимает зашифрованные ключи Happ — скопируйте обычный ключ в личном кабинете.</li></ul>
<p>Помочь мы можем только с приложениями из статьи <a href="#apps-which">какое приложение для какого устройства</a>; настройки других приложений — на стороне их авторов.</p>`,
    ],
    en: [
      'Using other apps',
      ['other app', 'third-party', 'client', 'v2ray', 'xray', 'sing-box', 'import', 'subscription url'],
      `<p>Your subscription key is an ordinary subscription link, so most apps built on Xray or sing-box can use it: add it in the app as a subscription (the item is often called “Subscription URL” or “Import from clipboard”).</p>
<ul><li>Update the subscription in that app from time to time: the list of servers changes.</li><li>Every app that uses the key counts as a device of your plan.</li><li>The Tuq VPN desktop app does not accept encrypted Happ keys; copy the plain key from your cabinet instead.</li></ul>
<p>We can help only with the apps named in <a href="#apps-which">which app for which device</a>; the settings of other apps are up to their makers.</p>`,
    ],
    fa: [
      'استفاده از برنامه‌های دیگر',
      ['برنامهٔ دیگر', 'شخص ثالث', 'کلاینت', 'v2ray', 'xray', 'sing-box', 'وارد کردن', 'لینک اشتراک'],
      `<p>کلید اشتراک شما یک پیوند اشتراک معمولی است، پس بیشتر برنامه‌هایی که بر پایهٔ Xray یا sing-box ساخته شده‌اند می‌توانند از آن استفاده کنند: آن را در برنامه به‌عنوان اشتراک اضافه کنید (گزینه معمولاً «Subscription URL» یا «Import from clipboard» نام دارد).</p>
<ul><li>هر از گاهی اشتراک را در آن برنامه به‌روز کنید: فهرست سرورها تغییر می‌کند.</li><li>هر برنامه‌ای که از کلید استفاده کند یک دستگاه از طرح شما حساب می‌شود.</li><li>برنامهٔ رایانهٔ Tuq VPN کلیدهای رمزگذاری‌شدهٔ Happ را نمی‌پذیرد؛ کلید ساده را از پنل کاربری کپی کنید.</li></ul>
<p>ما فقط دربارهٔ برنامه‌های مقالهٔ <a href="#apps-which">کدام برنامه برای کدام دستگاه</a> می‌توانیم کمک کنیم؛ تنظیمات برنامه‌های دیگر با سازندگان آن‌هاست.</p>`,
    ],
    zh: [
      '使用其他应用',
      ['其他应用', '第三方', '客户端', 'v2ray', 'xray', 'sing-box', '导入', '订阅链接'],
      `<p>你的订阅密钥就是普通的订阅链接，因此大多数基于 Xray 或 sing-box 的应用都能使用：在应用中把它添加为订阅（通常叫“订阅链接”或“从剪贴板导入”）。</p>
<ul><li>请定期在该应用中更新订阅：服务器列表会有变化。</li><li>每个使用该密钥的应用都算作套餐中的一台设备。</li><li>电脑版 Tuq VPN 应用不支持加密的 Happ 密钥，请从个人中心复制普通密钥。</li></ul>
<p>我们只能为<a href="#apps-which">不同设备该用哪个应用</a>中列出的应用提供帮助；其他应用的设置请咨询其开发者。</p>`,
    ],
  }),

  article('tg-proxy', 'connect', 8, ALL, '2026-06-11', [], {
    ru: [
      'Telegram через VPN',
      ['телеграм', 'telegram', 'прокси', 'socks5', 'мессенджер', 'локальный прокси', 'порт'],
      `<p>В режиме <b>{{mode.tun}}</b> Telegram идёт через VPN, как и все программы, без настройки.</p>
<p>В режиме <b>{{mode.proxy}}</b> Telegram для компьютера может не учитывать настройки системы. Направьте его на локальный прокси приложения:</p>
<ol><li>В Tuq VPN откройте <b>{{nav.settings}}</b> и посмотрите строку <b>{{settings.port}}</b>: там адрес вида 127.0.0.1:23808.</li><li>В Telegram откройте <b>Настройки → Продвинутые настройки → Тип соединения → Использовать собственный прокси</b> и добавьте прокси SOCKS5 с этим адресом и портом, без логина.</li></ol>
<p>Локальный прокси работает, только пока Tuq VPN подключён.</p>`,
    ],
    en: [
      'Telegram through the VPN',
      ['telegram', 'proxy', 'socks5', 'messenger', 'local proxy', 'port'],
      `<p>In the <b>{{mode.tun}}</b> mode Telegram goes through the VPN like every other program, with no setup.</p>
<p>In the <b>{{mode.proxy}}</b> mode the desktop Telegram app may ignore the system settings. Point it at the app's local proxy:</p>
<ol><li>In Tuq VPN open <b>{{nav.settings}}</b> and look at <b>{{settings.port}}</b>: it shows an address such as 127.0.0.1:23808.</li><li>In Telegram open <b>Settings → Advanced → Connection type → Use custom proxy</b> and add a SOCKS5 proxy with that address and port, without a login.</li></ol>
<p>The local proxy works only while Tuq VPN is connected.</p>`,
    ],
    fa: [
      'تلگرام از طریق VPN',
      ['تلگرام', 'telegram', 'پروکسی', 'socks5', 'پیام‌رسان', 'پروکسی محلی', 'پورت'],
      `<p>در حالت <b>{{mode.tun}}</b> تلگرام هم مانند همهٔ برنامه‌ها بدون هیچ تنظیمی از VPN عبور می‌کند.</p>
<p>در حالت <b>{{mode.proxy}}</b> ممکن است تلگرام رایانه تنظیمات سیستم را نادیده بگیرد. آن را به پروکسی محلی برنامه وصل کنید:</p>
<ol><li>در Tuq VPN <b>{{nav.settings}}</b> را باز کنید و ردیف <b>{{settings.port}}</b> را ببینید: نشانی‌ای مانند 127.0.0.1:23808 نشان می‌دهد.</li><li>در تلگرام <b>Settings ← Advanced ← Connection type ← Use custom proxy</b> را باز کنید و یک پروکسی SOCKS5 با همین نشانی و پورت، بدون نام کاربری، اضافه کنید.</li></ol>
<p>پروکسی محلی فقط وقتی Tuq VPN وصل است کار می‌کند.</p>`,
    ],
    zh: [
      '通过 VPN 使用 Telegram',
      ['telegram', '电报', '代理', 'socks5', '聊天软件', '本地代理', '端口'],
      `<p>在<b>{{mode.tun}}</b>模式下，Telegram 和其他程序一样自动通过 VPN，无需设置。</p>
<p>在<b>{{mode.proxy}}</b>模式下，电脑版 Telegram 可能不遵循系统设置。请让它使用应用的本地代理：</p>
<ol><li>在 Tuq VPN 中打开<b>{{nav.settings}}</b>，查看<b>{{settings.port}}</b>一行：会显示类似 127.0.0.1:23808 的地址。</li><li>在 Telegram 中打开<b>设置 → 高级 → 连接类型 → 使用自定义代理</b>，添加一个使用该地址和端口的 SOCKS5 代理，无需用户名。</li></ol>
<p>本地代理只在 Tuq VPN 已连接时可用。</p>`,
    ],
  }),

  article('not-working', 'trouble', 1, ALL, '2026-12-18', ['metrics'], {
    ru: [
      'VPN не подключается или не открываются сайты',
      ['не работает', 'не подключается', 'ошибка', 'нет интернета', 'сайты', 'медленно', 'не грузит', 'сломалось'],
      `<p>Пройдите по шагам по порядку — большинство проблем решается на одном из них.</p>
<ol><li><b>Проверьте интернет без VPN.</b> Отключитесь и откройте любой сайт. Если ничего не открывается, проблема в самой сети.</li><li><b>Обновите подписку.</b> Откройте <b>{{nav.servers}}</b> и нажмите <b>{{sub.update}}</b>: адреса серверов время от времени меняются.</li><li><b>Выберите другой сервер.</b> Нажмите <b>{{servers.ping}}</b> и выберите сервер с зелёной цифрой. «{{servers.none}}» значит, что сервер сейчас недоступен из вашей сети.</li><li><b>Смените режим.</b> Если в режиме <b>{{mode.proxy}}</b> часть программ не работает, попробуйте <b>{{mode.tun}}</b>. Если не включается <b>{{mode.tun}}</b>, разрешите запрос прав администратора или вернитесь к режиму <b>{{mode.proxy}}</b>.</li><li><b>Проверьте подписку.</b> Главный экран показывает, не закончилась ли она и не заморожена ли, — смотрите <a href="#freeze-expired">замороженная и закончившаяся подписка</a>, — и не достигнут ли <a href="#devices-limit">лимит устройств</a>.</li><li><b>«{{status.blocked}}».</b> Если включён <b>{{settings.kill}}</b>, приложение блокирует интернет, когда VPN обрывается. Нажмите <b>{{home.unblock}}</b> или подключитесь снова.</li></ol>
<p>Если вы в мобильной сети, прочитайте про <a href="#mobile-internet">мобильный интернет</a>. Не помогло? Напишите в поддержку и приложите файл журнала: <b>{{nav.settings}} → {{settings.logs}}</b>, файл app.log.</p>`,
    ],
    en: [
      'The VPN does not connect or sites do not open',
      ['not working', 'does not connect', 'error', 'no internet', 'sites', 'slow', 'connection failed', 'broken'],
      `<p>Go through these steps in order; most problems end at one of them.</p>
<ol><li><b>Check the internet without the VPN.</b> Disconnect and open any site. If nothing opens, the problem is with the network itself.</li><li><b>Update the subscription.</b> Open <b>{{nav.servers}}</b> and press <b>{{sub.update}}</b>: server addresses change from time to time.</li><li><b>Choose another server.</b> Press <b>{{servers.ping}}</b> and pick a server with a green number. “{{servers.none}}” means the server cannot be reached from your network right now.</li><li><b>Switch the mode.</b> If some programs do not work in <b>{{mode.proxy}}</b>, try <b>{{mode.tun}}</b>. If <b>{{mode.tun}}</b> does not start, allow the administrator request or go back to <b>{{mode.proxy}}</b>.</li><li><b>Check the subscription.</b> The home screen shows whether it has ended or is frozen — see <a href="#freeze-expired">frozen and ended subscriptions</a> — and whether the <a href="#devices-limit">device limit</a> is reached.</li><li><b>“{{status.blocked}}”.</b> With <b>{{settings.kill}}</b> on, the app blocks the internet when the VPN drops. Press <b>{{home.unblock}}</b> or connect again.</li></ol>
<p>On a mobile network, read about <a href="#mobile-internet">mobile internet</a>. Still no luck? Write to support and attach the log file: <b>{{nav.settings}} → {{settings.logs}}</b>, file app.log.</p>`,
    ],
    fa: [
      'VPN وصل نمی‌شود یا سایت‌ها باز نمی‌شوند',
      ['کار نمی‌کند', 'وصل نمی‌شود', 'خطا', 'اینترنت ندارم', 'سایت', 'کند', 'قطع'],
      `<p>این مراحل را به ترتیب انجام دهید؛ بیشتر مشکلات در یکی از آن‌ها حل می‌شوند.</p>
<ol><li><b>اینترنت را بدون VPN بررسی کنید.</b> اتصال را قطع کنید و یک سایت را باز کنید. اگر هیچ چیز باز نمی‌شود، مشکل از خود شبکه است.</li><li><b>اشتراک را به‌روز کنید.</b> <b>{{nav.servers}}</b> را باز کنید و <b>{{sub.update}}</b> را بزنید: نشانی سرورها هر از گاهی عوض می‌شود.</li><li><b>سرور دیگری انتخاب کنید.</b> <b>{{servers.ping}}</b> را بزنید و سروری با عدد سبز انتخاب کنید. «{{servers.none}}» یعنی سرور اکنون از شبکهٔ شما در دسترس نیست.</li><li><b>حالت را عوض کنید.</b> اگر در حالت <b>{{mode.proxy}}</b> برخی برنامه‌ها کار نمی‌کنند، <b>{{mode.tun}}</b> را امتحان کنید. اگر <b>{{mode.tun}}</b> روشن نمی‌شود، درخواست دسترسی مدیر را بپذیرید یا به <b>{{mode.proxy}}</b> برگردید.</li><li><b>اشتراک را بررسی کنید.</b> صفحهٔ اصلی نشان می‌دهد که اشتراک تمام شده یا فریز شده است — ببینید <a href="#freeze-expired">اشتراک فریزشده و تمام‌شده</a> — و آیا به <a href="#devices-limit">سقف دستگاه‌ها</a> رسیده‌اید.</li><li><b>«{{status.blocked}}».</b> اگر <b>{{settings.kill}}</b> روشن باشد، برنامه هنگام قطع VPN اینترنت را مسدود می‌کند. <b>{{home.unblock}}</b> را بزنید یا دوباره وصل شوید.</li></ol>
<p>اگر با اینترنت همراه وصل هستید، <a href="#mobile-internet">اینترنت همراه</a> را بخوانید. باز هم درست نشد؟ به پشتیبانی بنویسید و فایل گزارش را پیوست کنید: <b>{{nav.settings}} ← {{settings.logs}}</b>، فایل app.log.</p>`,
    ],
    zh: [
      'VPN 连不上或网站打不开',
      ['不能用', '连不上', '错误', '没有网络', '网站', '很慢', '打不开', '断开'],
      `<p>请按顺序检查以下步骤，大多数问题都能在其中某一步解决。</p>
<ol><li><b>先在不开 VPN 的情况下检查网络。</b>断开连接，打开任意网站。如果什么都打不开，说明是网络本身的问题。</li><li><b>更新订阅。</b>打开<b>{{nav.servers}}</b>，点击<b>{{sub.update}}</b>：服务器地址会不时变化。</li><li><b>换一台服务器。</b>点击<b>{{servers.ping}}</b>，选择数字为绿色的服务器。“{{servers.none}}”表示从你的网络暂时无法访问该服务器。</li><li><b>切换模式。</b>如果在<b>{{mode.proxy}}</b>模式下部分程序无法使用，请尝试<b>{{mode.tun}}</b>。如果<b>{{mode.tun}}</b>无法开启，请允许管理员权限请求，或改回<b>{{mode.proxy}}</b>。</li><li><b>检查订阅。</b>首页会显示订阅是否已到期或被冻结——请看<a href="#freeze-expired">冻结和到期的订阅</a>——以及是否达到<a href="#devices-limit">设备数量上限</a>。</li><li><b>“{{status.blocked}}”。</b>开启<b>{{settings.kill}}</b>后，VPN 断开时应用会阻断网络。点击<b>{{home.unblock}}</b>或重新连接。</li></ol>
<p>如果你在使用移动网络，请阅读<a href="#mobile-internet">移动网络</a>。仍然不行？请联系客服并附上日志文件：<b>{{nav.settings}} → {{settings.logs}}</b>中的 app.log。</p>`,
    ],
  }),

  article('mobile-internet', 'trouble', 2, ALL, '2026-11-27', ['metrics'], {
    ru: [
      'VPN не работает на мобильном интернете',
      ['мобильный', 'мобильный интернет', 'lte', '4g', '5g', 'оператор', 'сотовый', 'точка доступа', 'сим'],
      `<p>Некоторые мобильные операторы замедляют или блокируют VPN-подключения — иногда только в отдельных регионах или в определённые часы. Дома по Wi-Fi тот же ключ работает нормально.</p>
<ul><li>Выберите сервер из группы <b>{{group.mobile}}</b> на экране <b>{{nav.servers}}</b>: эти серверы настроены для мобильных сетей.</li><li>В платные тарифы входит месячный объём трафика для этих серверов — он указан в описании тарифа.</li><li>Если компьютер подключён к точке доступа телефона, он тоже работает через мобильный интернет.</li></ul>
<p>Если на вашем операторе не работает ни один сервер, напишите в поддержку название оператора и ваш город.</p>`,
    ],
    en: [
      'The VPN does not work on mobile internet',
      ['mobile', 'mobile internet', 'lte', '4g', '5g', 'operator', 'carrier', 'hotspot', 'sim'],
      `<p>Some mobile operators slow down or block VPN connections, sometimes only in certain regions or at certain hours. At home on Wi-Fi the same key works fine.</p>
<ul><li>Choose a server from the <b>{{group.mobile}}</b> group on the <b>{{nav.servers}}</b> screen: these servers are set up for mobile networks.</li><li>Paid plans include a monthly amount of traffic for these servers; it is named in the plan's description.</li><li>If your computer uses a phone's hotspot, it is on mobile internet too.</li></ul>
<p>If no server works on your operator, write to support with the operator's name and your city.</p>`,
    ],
    fa: [
      'VPN روی اینترنت همراه کار نمی‌کند',
      ['موبایل', 'اینترنت همراه', 'دیتا', 'lte', '4g', '5g', 'اپراتور', 'هات‌اسپات', 'سیم‌کارت'],
      `<p>برخی اپراتورهای تلفن همراه اتصال‌های VPN را کند یا مسدود می‌کنند، گاهی فقط در برخی مناطق یا ساعت‌ها. در خانه با Wi-Fi همان کلید به‌خوبی کار می‌کند.</p>
<ul><li>در صفحهٔ <b>{{nav.servers}}</b> سروری از گروه <b>{{group.mobile}}</b> انتخاب کنید: این سرورها برای شبکه‌های همراه تنظیم شده‌اند.</li><li>طرح‌های پولی مقدار ماهانه‌ای ترافیک برای این سرورها دارند که در توضیح طرح آمده است.</li><li>اگر رایانه به هات‌اسپات گوشی وصل است، آن هم از اینترنت همراه استفاده می‌کند.</li></ul>
<p>اگر هیچ سروری روی اپراتور شما کار نمی‌کند، نام اپراتور و شهرتان را برای پشتیبانی بنویسید.</p>`,
    ],
    zh: [
      'VPN 在移动网络下无法使用',
      ['移动网络', '手机流量', 'lte', '4g', '5g', '运营商', '热点', 'sim'],
      `<p>有些移动运营商会限速或屏蔽 VPN 连接，有时只在部分地区或特定时段。回到家用 Wi-Fi 时，同一个密钥可以正常使用。</p>
<ul><li>在<b>{{nav.servers}}</b>页面选择<b>{{group.mobile}}</b>分组中的服务器：这些服务器专为移动网络配置。</li><li>付费套餐包含每月一定量的这些服务器的流量，详见套餐说明。</li><li>如果电脑连接的是手机热点，它同样在使用移动网络。</li></ul>
<p>如果你的运营商下所有服务器都不可用，请把运营商名称和所在城市告诉客服。</p>`,
    ],
  }),

  article('devices-limit', 'trouble', 3, ALL, '2026-10-30', ['tariffs'], {
    ru: [
      'Достигнут лимит устройств',
      ['устройства', 'лимит устройств', 'лимит', 'много устройств', 'добавить устройство', 'отвязать', 'удалить устройство'],
      `<p>Каждый тариф рассчитан на определённое число устройств. Устройство учитывается, когда впервые использует ваш ключ, а сообщение «{{err.notice}}» значит, что все места заняты. Тогда приложение не получает серверы.</p>
<ol><li>Откройте вкладку <b>{{nav.account}}</b> (или личный кабинет) и посмотрите раздел <b>{{account.devices}}</b>.</li><li>Нажмите <b>{{account.unlink}}</b> рядом с устройством, которым больше не пользуетесь. Место освобождается сразу.</li><li>В приложении нажмите <b>{{sub.update}}</b> на экране <b>{{nav.servers}}</b>, чтобы снова получить серверы.</li></ol>
<p>Нужно больше устройств одновременно? Добавьте устройства в тариф — смотрите <a href="#change-plan">смена тарифа</a>.</p>`,
    ],
    en: [
      'Device limit reached',
      ['devices', 'device limit', 'limit', 'too many devices', 'add device', 'unlink', 'remove device'],
      `<p>Each plan covers a number of devices. A device is counted when it first uses your key, and the message “{{err.notice}}” means all places are taken. Then the app gets no servers.</p>
<ol><li>Open the <b>{{nav.account}}</b> tab (or your cabinet) and look at <b>{{account.devices}}</b>.</li><li>Press <b>{{account.unlink}}</b> next to a device you no longer use. Its place frees up at once.</li><li>In the app press <b>{{sub.update}}</b> on the <b>{{nav.servers}}</b> screen to fetch the servers again.</li></ol>
<p>Need more devices at the same time? Add devices to your plan — see <a href="#change-plan">changing the plan</a>.</p>`,
    ],
    fa: [
      'به سقف دستگاه‌ها رسیده‌اید',
      ['دستگاه', 'سقف دستگاه', 'محدودیت', 'دستگاه زیاد', 'افزودن دستگاه', 'جدا کردن', 'حذف دستگاه'],
      `<p>هر طرح برای تعداد مشخصی دستگاه است. دستگاه وقتی شمرده می‌شود که برای اولین بار از کلید شما استفاده کند و پیام «{{err.notice}}» یعنی همهٔ جاها پر شده‌اند. در این حالت برنامه سروری دریافت نمی‌کند.</p>
<ol><li>زبانهٔ <b>{{nav.account}}</b> (یا پنل کاربری) را باز کنید و بخش <b>{{account.devices}}</b> را ببینید.</li><li>کنار دستگاهی که دیگر استفاده نمی‌کنید <b>{{account.unlink}}</b> را بزنید. جای آن فوراً آزاد می‌شود.</li><li>در برنامه، در صفحهٔ <b>{{nav.servers}}</b> دکمهٔ <b>{{sub.update}}</b> را بزنید تا سرورها دوباره دریافت شوند.</li></ol>
<p>به دستگاه‌های بیشتری هم‌زمان نیاز دارید؟ دستگاه به طرح اضافه کنید — ببینید <a href="#change-plan">تغییر طرح</a>.</p>`,
    ],
    zh: [
      '已达到设备数量上限',
      ['设备', '设备上限', '限制', '设备太多', '添加设备', '解除绑定', '删除设备'],
      `<p>每个套餐都包含一定数量的设备。设备第一次使用你的密钥时即被计入，提示“{{err.notice}}”表示名额已满，此时应用将获取不到服务器。</p>
<ol><li>打开<b>{{nav.account}}</b>标签页（或个人中心），查看<b>{{account.devices}}</b>。</li><li>在不再使用的设备旁点击<b>{{account.unlink}}</b>，名额会立即释放。</li><li>在应用的<b>{{nav.servers}}</b>页面点击<b>{{sub.update}}</b>，重新获取服务器。</li></ol>
<p>需要同时使用更多设备？可以给套餐增加设备——请看<a href="#change-plan">更换套餐</a>。</p>`,
    ],
  }),

  article('code-email', 'trouble', 4, ALL, '2026-09-24', [], {
    ru: [
      'Не приходит код на почту',
      ['код', 'почта', 'email', 'e-mail', 'письмо', 'подтверждение', 'спам'],
      `<ol><li>Подождите две-три минуты: иногда почта идёт медленно.</li><li>Проверьте папки <b>Спам</b>, <b>Промоакции</b> и <b>Оповещения</b>.</li><li>Проверьте адрес на опечатки: точка или буква не на месте — и код уходит в другой ящик.</li><li>Запросите новый код. Действует только последний.</li><li>Некоторые почтовые сервисы не принимают письма из-за рубежа. Попробуйте другой адрес, например Gmail или Outlook.</li></ol>
<p>Если код так и не пришёл, напишите в поддержку и укажите адрес, который вы вводили.</p>`,
    ],
    en: [
      'The e-mail code does not arrive',
      ['code', 'email', 'e-mail', 'mail', 'letter', 'confirmation', 'verify', 'spam'],
      `<ol><li>Wait two or three minutes: sometimes mail is slow.</li><li>Look in the <b>Spam</b>, <b>Promotions</b> and <b>Updates</b> folders.</li><li>Check the address for typos: a dot or a letter in the wrong place sends the code elsewhere.</li><li>Ask for a new code. Only the last one works.</li><li>Some mail services reject letters from abroad. Try another address, for example Gmail or Outlook.</li></ol>
<p>If no code comes after all this, write to support and tell us the address you entered.</p>`,
    ],
    fa: [
      'کد ایمیل نمی‌رسد',
      ['کد', 'ایمیل', 'پست الکترونیک', 'نامه', 'تأیید', 'اسپم'],
      `<ol><li>دو سه دقیقه صبر کنید: گاهی ایمیل دیر می‌رسد.</li><li>پوشه‌های <b>Spam</b>، <b>Promotions</b> و <b>Updates</b> را ببینید.</li><li>نشانی را از نظر غلط تایپی بررسی کنید: یک نقطه یا حرف جابه‌جا کد را به جای دیگری می‌فرستد.</li><li>کد تازه بخواهید. فقط آخرین کد معتبر است.</li><li>برخی سرویس‌های ایمیل نامه‌های خارجی را نمی‌پذیرند. نشانی دیگری را امتحان کنید، مثلاً Gmail یا Outlook.</li></ol>
<p>اگر پس از همهٔ این‌ها کدی نرسید، به پشتیبانی بنویسید و نشانی‌ای را که وارد کرده‌اید بگویید.</p>`,
    ],
    zh: [
      '收不到邮件验证码',
      ['验证码', '邮件', '邮箱', 'email', '确认', '垃圾邮件'],
      `<ol><li>请等两三分钟：邮件有时会延迟。</li><li>查看<b>垃圾邮件</b>、<b>推广</b>和<b>更新</b>文件夹。</li><li>检查邮箱地址是否有拼写错误：多一个点或错一个字母，验证码就会发到别处。</li><li>重新获取验证码。只有最新的验证码有效。</li><li>有些邮箱服务会拒收来自国外的邮件。请换一个邮箱试试，例如 Gmail 或 Outlook。</li></ol>
<p>如果这样还是收不到，请联系客服，并告诉我们你填写的邮箱地址。</p>`,
    ],
  }),

  article('pay-methods', 'pay', 1, ALL, '2026-12-05', ['tariffs'], {
    ru: [
      'Как оплатить',
      ['оплата', 'оплатить', 'карта', 'сбп', 'криптовалюта', 'крипта', 'usdt', 'баланс', 'купить', 'способы'],
      `<p>Нажмите <b>{{sub.buy}}</b> (или <b>{{sub.renew}}</b>) на главном экране, выберите срок и число устройств, затем способ оплаты:</p>
<ul><li><b>{{pay.yookassa}}</b> — карты российских банков и Система быстрых платежей.</li><li><b>{{pay.cryptobot}}</b> и <b>{{pay.heleket}}</b> — оплата криптовалютой через эти сервисы.</li><li><b>USDT</b> в сети TRC20 или TON — прямой перевод, смотрите <a href="#pay-usdt">оплата в USDT</a>.</li><li><b>{{pay.balance}}</b> — деньги от возвратов, бонусов и подарков.</li></ul>
<p>Страница оплаты откроется в браузере; приложение дождётся платежа и само продлит подписку. Платите из другой страны? Смотрите <a href="#pay-abroad">оплата из-за границы</a>.</p>`,
    ],
    en: [
      'How to pay',
      ['pay', 'payment', 'card', 'sbp', 'crypto', 'usdt', 'balance', 'buy', 'methods'],
      `<p>Press <b>{{sub.buy}}</b> (or <b>{{sub.renew}}</b>) on the home screen, pick the term and the number of devices, then a payment method:</p>
<ul><li><b>{{pay.yookassa}}</b> — cards of Russian banks and the Faster Payments System.</li><li><b>{{pay.cryptobot}}</b> and <b>{{pay.heleket}}</b> — payment in cryptocurrency through these services.</li><li><b>USDT</b> on the TRC20 or TON network — a direct transfer, see <a href="#pay-usdt">paying with USDT</a>.</li><li><b>{{pay.balance}}</b> — money from refunds, bonuses and gifts.</li></ul>
<p>The payment page opens in your browser; the app waits and renews the subscription by itself once the payment is in. Paying from another country? See <a href="#pay-abroad">paying from abroad</a>.</p>`,
    ],
    fa: [
      'چطور پرداخت کنیم',
      ['پرداخت', 'کارت', 'sbp', 'کریپتو', 'ارز دیجیتال', 'usdt', 'تتر', 'موجودی', 'خرید', 'روش'],
      `<p>در صفحهٔ اصلی <b>{{sub.buy}}</b> (یا <b>{{sub.renew}}</b>) را بزنید، مدت و تعداد دستگاه‌ها را انتخاب کنید و سپس روش پرداخت را:</p>
<ul><li><b>{{pay.yookassa}}</b> — کارت بانک‌های روسیه و سامانهٔ پرداخت سریع.</li><li><b>{{pay.cryptobot}}</b> و <b>{{pay.heleket}}</b> — پرداخت با ارز دیجیتال از طریق این سرویس‌ها.</li><li><b>USDT</b> روی شبکهٔ TRC20 یا TON — انتقال مستقیم، ببینید <a href="#pay-usdt">پرداخت با USDT</a>.</li><li><b>{{pay.balance}}</b> — پول بازگشتی، پاداش‌ها و هدیه‌ها.</li></ul>
<p>صفحهٔ پرداخت در مرورگر باز می‌شود؛ برنامه منتظر می‌ماند و پس از رسیدن پرداخت، اشتراک را خودش تمدید می‌کند. از کشور دیگری پرداخت می‌کنید؟ ببینید <a href="#pay-abroad">پرداخت از خارج</a>.</p>`,
    ],
    zh: [
      '如何付款',
      ['付款', '支付', '银行卡', 'sbp', '加密货币', 'usdt', '余额', '购买', '方式'],
      `<p>在首页点击<b>{{sub.buy}}</b>（或<b>{{sub.renew}}</b>），选择时长和设备数量，再选择付款方式：</p>
<ul><li><b>{{pay.yookassa}}</b>——俄罗斯银行的银行卡和快速支付系统。</li><li><b>{{pay.cryptobot}}</b> 和 <b>{{pay.heleket}}</b>——通过这些服务用加密货币付款。</li><li><b>USDT</b>（TRC20 或 TON 网络）——直接转账，请看<a href="#pay-usdt">使用 USDT 付款</a>。</li><li><b>{{pay.balance}}</b>——来自退款、奖励和礼物的金额。</li></ul>
<p>付款页面会在浏览器中打开；应用会等待付款到账，然后自动续订。在其他国家付款？请看<a href="#pay-abroad">在国外付款</a>。</p>`,
    ],
  }),

  article('pay-usdt', 'pay', 2, ALL, '2026-11-12', ['tariffs'], {
    ru: [
      'Оплата в USDT',
      ['usdt', 'тезер', 'trc20', 'tron', 'трон', 'ton', 'криптовалюта', 'перевод', 'кошелёк', 'адрес'],
      `<ol><li>Выберите способ оплаты <b>{{pay.usdt_trc20}}</b> или <b>{{pay.usdt_ton}}</b>. Приложение покажет сумму, адрес и время, до которого нужно оплатить.</li><li>Отправьте <b>ровно</b> указанную сумму и только в этой сети. Комиссию биржи или кошелька добавьте сверху: на адрес должна прийти вся сумма.</li><li>Нажмите <b>{{usdt.check}}</b>. Перевод обычно находится за несколько минут; приложение проверяет и само.</li></ol>
<p>Перевод в другой сети или на другую сумму автоматически не найдётся. Если так вышло или время истекло уже после оплаты, напишите в поддержку и пришлите хеш транзакции (TXID).</p>`,
    ],
    en: [
      'Paying with USDT',
      ['usdt', 'tether', 'trc20', 'tron', 'ton', 'crypto', 'transfer', 'wallet', 'address'],
      `<ol><li>Choose <b>{{pay.usdt_trc20}}</b> or <b>{{pay.usdt_ton}}</b> as the payment method. The app shows the sum, the address and the time by which to pay.</li><li>Send <b>exactly</b> the sum shown, on that network only. Add the exchange's or wallet's fee on top: the address must receive the whole sum.</li><li>Press <b>{{usdt.check}}</b>. A transfer is usually found within a few minutes; the app also checks by itself.</li></ol>
<p>A transfer on another network or with a different sum is not found automatically. If that happened, or the time ran out after you had paid, write to support with the transaction hash (TXID).</p>`,
    ],
    fa: [
      'پرداخت با USDT',
      ['usdt', 'تتر', 'trc20', 'ترون', 'ton', 'کریپتو', 'انتقال', 'کیف پول', 'آدرس'],
      `<ol><li>روش پرداخت <b>{{pay.usdt_trc20}}</b> یا <b>{{pay.usdt_ton}}</b> را انتخاب کنید. برنامه مبلغ، نشانی و مهلت پرداخت را نشان می‌دهد.</li><li><b>دقیقاً</b> همان مبلغ را و فقط روی همان شبکه بفرستید. کارمزد صرافی یا کیف پول را جداگانه حساب کنید: کل مبلغ باید به نشانی برسد.</li><li><b>{{usdt.check}}</b> را بزنید. انتقال معمولاً در چند دقیقه پیدا می‌شود؛ برنامه خودش هم بررسی می‌کند.</li></ol>
<p>انتقال روی شبکهٔ دیگر یا با مبلغ متفاوت خودکار پیدا نمی‌شود. اگر چنین شد یا مهلت پس از پرداخت شما تمام شد، شناسهٔ تراکنش (TXID) را برای پشتیبانی بفرستید.</p>`,
    ],
    zh: [
      '使用 USDT 付款',
      ['usdt', '泰达币', 'trc20', '波场', 'ton', '加密货币', '转账', '钱包', '地址'],
      `<ol><li>选择 <b>{{pay.usdt_trc20}}</b> 或 <b>{{pay.usdt_ton}}</b> 作为付款方式。应用会显示金额、收款地址和付款截止时间。</li><li><b>准确</b>转出显示的金额，并且只使用该网络。交易所或钱包的手续费请另外加上：收款地址必须收到全部金额。</li><li>点击<b>{{usdt.check}}</b>。转账通常几分钟内就能查到；应用也会自动检查。</li></ol>
<p>在其他网络上转账或金额不符时，系统无法自动识别。如果发生这种情况，或者付款后才超过时限，请把交易哈希（TXID）发给客服。</p>`,
    ],
  }),

  article('pay-abroad', 'pay', 3, ALL, '2026-10-02', ['tariffs'], {
    ru: [
      'Оплата из-за границы',
      ['из-за границы', 'заграница', 'иностранная карта', 'зарубежная карта', 'visa', 'mastercard', 'другая страна'],
      `<p><b>{{pay.yookassa}}</b> принимает только карты российских банков. С картой другой страны используйте один из способов:</p>
<ul><li><b>{{pay.cryptobot}}</b> или <b>{{pay.heleket}}</b>: купите криптовалюту картой прямо в сервисе и оплатите ею.</li><li><b>USDT</b> с любой биржи или кошелька — смотрите <a href="#pay-usdt">оплата в USDT</a>.</li><li>Попросите близких с российской картой оплатить за вас — например, подарить подписку, смотрите <a href="#gift-promo">подарки и промокоды</a>.</li></ul>
<p>Не знаете, какой способ подойдёт? Напишите в поддержку, из какой страны ваша карта.</p>`,
    ],
    en: [
      'Paying from abroad',
      ['abroad', 'foreign card', 'visa', 'mastercard', 'another country', 'outside russia', 'international'],
      `<p><b>{{pay.yookassa}}</b> accepts cards of Russian banks only. With a card from another country use one of these:</p>
<ul><li><b>{{pay.cryptobot}}</b> or <b>{{pay.heleket}}</b>: buy cryptocurrency with your card in the service and pay with it.</li><li><b>USDT</b> from any exchange or wallet — see <a href="#pay-usdt">paying with USDT</a>.</li><li>Ask someone close with a Russian card to pay for you — for example, to give you a subscription, see <a href="#gift-promo">gifts and promo codes</a>.</li></ul>
<p>Not sure which way suits you? Write to support and tell us the country of your card.</p>`,
    ],
    fa: [
      'پرداخت از خارج',
      ['خارج', 'کارت خارجی', 'ویزا', 'مسترکارت', 'کشور دیگر', 'بین‌المللی'],
      `<p><b>{{pay.yookassa}}</b> فقط کارت بانک‌های روسیه را می‌پذیرد. با کارت کشور دیگر یکی از این راه‌ها را به کار ببرید:</p>
<ul><li><b>{{pay.cryptobot}}</b> یا <b>{{pay.heleket}}</b>: با کارت خود در همان سرویس ارز دیجیتال بخرید و با آن پرداخت کنید.</li><li><b>USDT</b> از هر صرافی یا کیف پول — ببینید <a href="#pay-usdt">پرداخت با USDT</a>.</li><li>از نزدیکانی که کارت روسی دارند بخواهید برایتان پرداخت کنند — مثلاً اشتراکی هدیه بدهند، ببینید <a href="#gift-promo">هدیه و کد تخفیف</a>.</li></ul>
<p>نمی‌دانید کدام راه مناسب است؟ به پشتیبانی بنویسید که کارت شما مال کدام کشور است.</p>`,
    ],
    zh: [
      '在国外付款',
      ['国外', '境外', '外国银行卡', 'visa', 'mastercard', '其他国家', '国际'],
      `<p><b>{{pay.yookassa}}</b> 只支持俄罗斯银行的卡。如果你的卡来自其他国家，可以选择：</p>
<ul><li><b>{{pay.cryptobot}}</b> 或 <b>{{pay.heleket}}</b>：在服务中用银行卡购买加密货币，再用它付款。</li><li>从任意交易所或钱包转 <b>USDT</b>——请看<a href="#pay-usdt">使用 USDT 付款</a>。</li><li>请有俄罗斯银行卡的亲友代付，例如送你一份订阅，请看<a href="#gift-promo">礼物和优惠码</a>。</li></ul>
<p>不确定哪种方式适合你？请告诉客服你的银行卡属于哪个国家。</p>`,
    ],
  }),

  article('payment-not-credited', 'pay', 4, ALL, '2026-12-12', ['tariffs'], {
    ru: [
      'Оплатил, но подписка не продлилась',
      ['оплатил', 'оплата', 'не продлилась', 'не зачислено', 'деньги', 'списали', 'баланс', 'подписка'],
      `<ol><li>Подождите до 15 минут: некоторые платежи подтверждаются не сразу. Не закрывайте приложение или позже нажмите <b>{{sub.update}}</b> на экране <b>{{nav.servers}}</b>.</li><li>Проверьте, что оплачен ключ, который стоит в этом приложении. Если подписок несколько, платёж ушёл на ту, за которую вы платили.</li><li>Если приложение сообщило, что деньги зачислены на баланс (например, скидка уже была использована), оплатите продление с баланса на вкладке <b>{{nav.account}}</b>.</li><li>Для USDT проверьте сумму и сеть — смотрите <a href="#pay-usdt">оплата в USDT</a>.</li></ol>
<p>Ничего не помогло? Напишите в поддержку время, сумму и способ оплаты, приложите снимок чека, если он есть. Мы разберёмся.</p>`,
    ],
    en: [
      'Paid, but the subscription was not renewed',
      ['paid', 'payment', 'not renewed', 'not credited', 'money', 'charged', 'balance', 'subscription'],
      `<ol><li>Wait up to 15 minutes: some payments take time to be confirmed. Keep the app open, or press <b>{{sub.update}}</b> on the <b>{{nav.servers}}</b> screen later.</li><li>Make sure you paid for the key that is in this app. If you have several subscriptions, the payment went to the one it was made for.</li><li>If the app said the money went to your balance (for example, a discount had already been used), pay for the renewal from the balance in the <b>{{nav.account}}</b> tab.</li><li>For USDT, check the sum and the network — see <a href="#pay-usdt">paying with USDT</a>.</li></ol>
<p>Nothing helped? Write to support with the time, the sum and the payment method, and a screenshot of the receipt if you have one. We will sort it out.</p>`,
    ],
    fa: [
      'پرداخت کردم ولی اشتراک تمدید نشد',
      ['پرداخت کردم', 'پرداخت', 'تمدید نشد', 'واریز نشد', 'پول', 'کسر شد', 'موجودی', 'اشتراک'],
      `<ol><li>تا ۱۵ دقیقه صبر کنید: تأیید برخی پرداخت‌ها زمان می‌برد. برنامه را باز نگه دارید یا بعداً در صفحهٔ <b>{{nav.servers}}</b> دکمهٔ <b>{{sub.update}}</b> را بزنید.</li><li>مطمئن شوید هزینهٔ همان کلیدی را پرداخته‌اید که در این برنامه است. اگر چند اشتراک دارید، پرداخت به همانی رفته که برایش پرداخت کرده‌اید.</li><li>اگر برنامه گفت پول به موجودی شما رفته (مثلاً تخفیف قبلاً استفاده شده بود)، تمدید را از موجودی در زبانهٔ <b>{{nav.account}}</b> پرداخت کنید.</li><li>برای USDT مبلغ و شبکه را بررسی کنید — ببینید <a href="#pay-usdt">پرداخت با USDT</a>.</li></ol>
<p>هیچ‌کدام کمک نکرد؟ زمان، مبلغ و روش پرداخت را برای پشتیبانی بنویسید و اگر رسید دارید تصویرش را بفرستید. پیگیری می‌کنیم.</p>`,
    ],
    zh: [
      '已付款，但订阅没有续期',
      ['已付款', '付款', '没有续期', '未到账', '钱', '扣款', '余额', '订阅'],
      `<ol><li>请等待最多 15 分钟：有些付款需要一段时间确认。保持应用打开，或稍后在<b>{{nav.servers}}</b>页面点击<b>{{sub.update}}</b>。</li><li>确认你付款的是这个应用中的密钥。如果你有多个订阅，款项会进入你付款时选择的那一个。</li><li>如果应用提示款项已转入余额（例如优惠已被使用过），请在<b>{{nav.account}}</b>标签页用余额支付续费。</li><li>使用 USDT 付款时，请核对金额和网络——请看<a href="#pay-usdt">使用 USDT 付款</a>。</li></ol>
<p>仍未解决？请把付款时间、金额和付款方式告诉客服，如有收据截图也请附上。我们会处理。</p>`,
    ],
  }),

  article('tariffs', 'plans', 1, ALL, '2026-12-01', ['tariffs'], {
    ru: [
      'Тарифы и цены',
      ['тариф', 'тарифы', 'цена', 'стоимость', 'сколько стоит', 'срок', 'месяцы', 'устройства'],
      `<p>Тариф выбирается по двум параметрам: <b>срок</b> (1, 3, 6 или 12 месяцев) и <b>число устройств</b>, на которых можно пользоваться ключом. В каждый платный тариф входят:</p>
<ul><li>все серверы и страны;</li><li>месячный объём трафика для серверов <a href="#mobile-internet">мобильного интернета</a>;</li><li>скорость без ограничений.</li></ul>
<p>Чем дольше срок, тем ниже цена за месяц: тариф на 12 месяцев даёт три месяца бесплатно по сравнению с помесячной оплатой. Актуальные цены всегда в приложении в разделе <b>{{buy.title}}</b>, в рублях. Бесплатный тариф <b>Tuq Lite</b> — с ограниченной скоростью и серверами.</p>`,
    ],
    en: [
      'Plans and prices',
      ['plan', 'plans', 'tariff', 'price', 'cost', 'how much', 'term', 'months', 'devices'],
      `<p>A plan is chosen by two things: the <b>term</b> (1, 3, 6 or 12 months) and the <b>number of devices</b> that may use the key. Every paid plan includes:</p>
<ul><li>all servers and countries;</li><li>a monthly amount of traffic for the <a href="#mobile-internet">mobile internet</a> servers;</li><li>no speed limit.</li></ul>
<p>The longer the term, the lower the price per month: a 12-month plan gives three months free compared with paying monthly. Current prices are always in the app under <b>{{buy.title}}</b>, in roubles. The free <b>Tuq Lite</b> plan has limited speed and servers.</p>`,
    ],
    fa: [
      'طرح‌ها و قیمت‌ها',
      ['طرح', 'تعرفه', 'قیمت', 'هزینه', 'چقدر', 'مدت', 'ماه', 'دستگاه'],
      `<p>هر طرح با دو چیز انتخاب می‌شود: <b>مدت</b> (۱، ۳، ۶ یا ۱۲ ماه) و <b>تعداد دستگاه‌هایی</b> که می‌توانند از کلید استفاده کنند. هر طرح پولی شامل این‌هاست:</p>
<ul><li>همهٔ سرورها و کشورها؛</li><li>مقدار ماهانه‌ای ترافیک برای سرورهای <a href="#mobile-internet">اینترنت همراه</a>؛</li><li>سرعت بدون محدودیت.</li></ul>
<p>هرچه مدت طولانی‌تر باشد، قیمت هر ماه کمتر است: طرح ۱۲ ماهه در مقایسه با پرداخت ماهانه سه ماه رایگان دارد. قیمت‌های روز همیشه در برنامه در بخش <b>{{buy.title}}</b> و به روبل آمده است. طرح رایگان <b>Tuq Lite</b> سرعت و سرورهای محدود دارد.</p>`,
    ],
    zh: [
      '套餐和价格',
      ['套餐', '资费', '价格', '多少钱', '费用', '时长', '月', '设备'],
      `<p>套餐由两项决定：<b>时长</b>（1、3、6 或 12 个月）和可以使用密钥的<b>设备数量</b>。每个付费套餐都包括：</p>
<ul><li>所有服务器和国家；</li><li>每月一定量的<a href="#mobile-internet">移动网络</a>服务器流量；</li><li>不限速。</li></ul>
<p>时长越长，每月价格越低：与按月付费相比，12 个月套餐相当于免费送三个月。最新价格始终以应用中<b>{{buy.title}}</b>里显示的为准，以卢布计价。免费的 <b>Tuq Lite</b> 套餐限速，服务器也较少。</p>`,
    ],
  }),

  article('change-plan', 'plans', 2, ALL, '2026-09-15', ['tariffs'], {
    ru: [
      'Смена тарифа и добавление устройств',
      ['сменить тариф', 'смена тарифа', 'больше устройств', 'добавить устройства', 'перейти', 'продлить заранее'],
      `<p>Чтобы перейти на другой тариф, нажмите <b>{{sub.renew}}</b> на главном экране или откройте выбор тарифа на вкладке <b>{{nav.account}}</b> и укажите нужные срок и число устройств. Цена видна до оплаты.</p>
<ul><li>Продлить можно до окончания подписки: новый срок добавится к оставшимся дням.</li><li>Ключ остаётся тем же, поэтому на устройствах ничего не нужно настраивать заново.</li><li>При переходе с Tuq Lite на платный тариф ограничения скорости и серверов снимаются сразу.</li></ul>
<p>Если не уверены, сколько спишется, напишите в поддержку до оплаты.</p>`,
    ],
    en: [
      'Changing the plan or adding devices',
      ['change plan', 'upgrade', 'more devices', 'add devices', 'switch plan', 'renew early'],
      `<p>To move to another plan, press <b>{{sub.renew}}</b> on the home screen or open the plan choice in the <b>{{nav.account}}</b> tab and pick the term and the number of devices you need. The price is shown before you pay.</p>
<ul><li>You can renew before the subscription ends: the new term is added to the days you have left.</li><li>The key stays the same, so nothing has to be set up again on your devices.</li><li>Going from Tuq Lite to a paid plan lifts the speed and server limits at once.</li></ul>
<p>If you are unsure what you will be charged, write to support before paying.</p>`,
    ],
    fa: [
      'تغییر طرح یا افزودن دستگاه',
      ['تغییر طرح', 'ارتقا', 'دستگاه بیشتر', 'افزودن دستگاه', 'تمدید زودتر'],
      `<p>برای رفتن به طرح دیگر، در صفحهٔ اصلی <b>{{sub.renew}}</b> را بزنید یا در زبانهٔ <b>{{nav.account}}</b> انتخاب طرح را باز کنید و مدت و تعداد دستگاه موردنیاز را انتخاب کنید. قیمت پیش از پرداخت نشان داده می‌شود.</p>
<ul><li>می‌توانید پیش از پایان اشتراک تمدید کنید: مدت تازه به روزهای باقی‌مانده اضافه می‌شود.</li><li>کلید همان می‌ماند، پس لازم نیست چیزی را روی دستگاه‌ها دوباره تنظیم کنید.</li><li>با رفتن از Tuq Lite به طرح پولی، محدودیت سرعت و سرورها بلافاصله برداشته می‌شود.</li></ul>
<p>اگر مطمئن نیستید چه مبلغی کسر می‌شود، پیش از پرداخت به پشتیبانی بنویسید.</p>`,
    ],
    zh: [
      '更换套餐或增加设备',
      ['更换套餐', '升级', '更多设备', '增加设备', '提前续费'],
      `<p>要换成其他套餐，请在首页点击<b>{{sub.renew}}</b>，或在<b>{{nav.account}}</b>标签页打开套餐选择，选好需要的时长和设备数量。付款前会显示价格。</p>
<ul><li>可以在订阅到期前续费：新的时长会加在剩余天数之后。</li><li>密钥保持不变，设备上无需重新设置。</li><li>从 Tuq Lite 升级到付费套餐后，速度和服务器限制会立即解除。</li></ul>
<p>如果不确定会扣多少钱，请在付款前联系客服。</p>`,
    ],
  }),

  article('freeze-expired', 'plans', 3, ALL, '2026-11-05', ['tariffs'], {
    ru: [
      'Замороженная и закончившаяся подписка',
      ['заморожена', 'заморозка', 'разморозить', 'закончилась', 'истекла', 'продлить', 'пауза', 'дни в запасе'],
      `<h3>Замороженная подписка</h3>
<p>У замороженной подписки оставшиеся дни хранятся в запасе и снова начинают идти после разморозки. Пока подписка заморожена, VPN не подключается. Нажмите <b>{{sub.unfreeze}}</b> на главном экране (нужно войти в аккаунт Tuq) или разморозьте её в личном кабинете или в боте @TuqVpnBot.</p>
<h3>Закончившаяся подписка</h3>
<p>Когда срок заканчивается, на главном экране написано «{{sub.expired}}» и серверы перестают работать. Нажмите <b>{{sub.buy}}</b> и оплатите — тот же ключ снова заработает, смотрите <a href="#pay-methods">как оплатить</a>. Если уведомления включены, приложение напомнит за три дня до конца.</p>`,
    ],
    en: [
      'Frozen and ended subscriptions',
      ['frozen', 'freeze', 'unfreeze', 'expired', 'ended', 'renew', 'pause', 'days in reserve'],
      `<h3>Frozen subscription</h3>
<p>A frozen subscription keeps its remaining days in reserve; they start counting again when you unfreeze it. While it is frozen the VPN does not connect. Press <b>{{sub.unfreeze}}</b> on the home screen (you need to be signed in to your Tuq account), or unfreeze it in your cabinet or in the bot @TuqVpnBot.</p>
<h3>Ended subscription</h3>
<p>When the term is over, the home screen says “{{sub.expired}}” and the servers stop working. Press <b>{{sub.buy}}</b> and pay — the same key starts working again, see <a href="#pay-methods">how to pay</a>. With notifications on, the app reminds you three days before the end.</p>`,
    ],
    fa: [
      'اشتراک فریزشده و تمام‌شده',
      ['فریز', 'توقف', 'رفع فریز', 'تمام شده', 'منقضی', 'تمدید', 'روزهای ذخیره'],
      `<h3>اشتراک فریزشده</h3>
<p>روزهای باقی‌ماندهٔ اشتراک فریزشده ذخیره می‌مانند و پس از رفع فریز دوباره شمرده می‌شوند. تا وقتی اشتراک فریز است، VPN وصل نمی‌شود. در صفحهٔ اصلی <b>{{sub.unfreeze}}</b> را بزنید (باید وارد حساب Tuq شده باشید)، یا آن را در پنل کاربری یا ربات ‎@TuqVpnBot از فریز خارج کنید.</p>
<h3>اشتراک تمام‌شده</h3>
<p>وقتی مدت تمام شود، صفحهٔ اصلی «{{sub.expired}}» را نشان می‌دهد و سرورها دیگر کار نمی‌کنند. <b>{{sub.buy}}</b> را بزنید و پرداخت کنید — همان کلید دوباره کار می‌کند، ببینید <a href="#pay-methods">چطور پرداخت کنیم</a>. اگر اعلان‌ها روشن باشند، برنامه سه روز پیش از پایان یادآوری می‌کند.</p>`,
    ],
    zh: [
      '冻结和到期的订阅',
      ['冻结', '解冻', '到期', '过期', '续费', '暂停', '保留天数'],
      `<h3>已冻结的订阅</h3>
<p>冻结的订阅会保留剩余天数，解冻后重新开始计算。冻结期间 VPN 无法连接。请在首页点击<b>{{sub.unfreeze}}</b>（需要登录 Tuq 账户），或在个人中心、机器人 @TuqVpnBot 中解冻。</p>
<h3>已到期的订阅</h3>
<p>时长用完后，首页会显示“{{sub.expired}}”，服务器将停止工作。点击<b>{{sub.buy}}</b>并付款——同一个密钥会重新生效，请看<a href="#pay-methods">如何付款</a>。如果开启了通知，应用会在到期前三天提醒你。</p>`,
    ],
  }),

  article('account-login', 'account', 1, ALL, '2026-10-21', [], {
    ru: [
      'Вход в аккаунт',
      ['аккаунт', 'войти', 'вход', 'логин', 'пароль', 'почта', 'регистрация', 'забыл пароль'],
      `<p>Аккаунт Tuq объединяет подписку, баланс и устройства в одном месте. Пользоваться VPN можно и с одним ключом, но после входа видны устройства, можно платить с баланса и размораживать подписку.</p>
<ol><li>Откройте вкладку <b>{{nav.account}}</b> и введите почту и пароль.</li><li>Ещё нет аккаунта? Нажмите <b>{{account.register}}</b>: регистрация проходит на нашем сайте, а код подтверждения приходит на почту — смотрите, <a href="#code-email">что делать, если код не приходит</a>.</li><li>Забыли пароль? Нажмите <b>{{account.forgot}}</b> и задайте новый в личном кабинете.</li></ol>
<p>После слишком многих неверных попыток вход приостанавливается на время; подождите и попробуйте снова.</p>`,
    ],
    en: [
      'Signing in to your account',
      ['account', 'sign in', 'login', 'log in', 'password', 'email', 'register', 'forgot password'],
      `<p>A Tuq account keeps your subscription, balance and devices in one place. You can use the VPN with the key alone, but once signed in you see your devices, can pay from the balance and unfreeze the subscription.</p>
<ol><li>Open the <b>{{nav.account}}</b> tab and enter your e-mail and password.</li><li>No account yet? Press <b>{{account.register}}</b>: you register on our website, and a confirmation code comes by e-mail — see <a href="#code-email">what to do if the code does not arrive</a>.</li><li>Forgot the password? Press <b>{{account.forgot}}</b> and set a new one in the cabinet.</li></ol>
<p>After too many wrong attempts sign-in is paused for a while; wait and try again.</p>`,
    ],
    fa: [
      'ورود به حساب',
      ['حساب', 'ورود', 'لاگین', 'رمز عبور', 'گذرواژه', 'ایمیل', 'ثبت‌نام', 'فراموشی رمز'],
      `<p>حساب Tuq اشتراک، موجودی و دستگاه‌های شما را یک‌جا نگه می‌دارد. با خود کلید هم می‌توانید از VPN استفاده کنید، اما پس از ورود دستگاه‌ها را می‌بینید، می‌توانید از موجودی پرداخت کنید و اشتراک را از فریز خارج کنید.</p>
<ol><li>زبانهٔ <b>{{nav.account}}</b> را باز کنید و ایمیل و رمز عبور را وارد کنید.</li><li>هنوز حساب ندارید؟ <b>{{account.register}}</b> را بزنید: ثبت‌نام در وب‌سایت ما انجام می‌شود و کد تأیید به ایمیل می‌آید — ببینید <a href="#code-email">اگر کد نمی‌رسد چه کنیم</a>.</li><li>رمز را فراموش کرده‌اید؟ <b>{{account.forgot}}</b> را بزنید و در پنل کاربری رمز تازه بگذارید.</li></ol>
<p>پس از تلاش‌های نادرست زیاد، ورود برای مدتی متوقف می‌شود؛ صبر کنید و دوباره امتحان کنید.</p>`,
    ],
    zh: [
      '登录账户',
      ['账户', '账号', '登录', '密码', '邮箱', '注册', '忘记密码'],
      `<p>Tuq 账户把你的订阅、余额和设备集中在一起。只用密钥也能使用 VPN，但登录后可以查看设备、用余额付款以及解冻订阅。</p>
<ol><li>打开<b>{{nav.account}}</b>标签页，输入邮箱和密码。</li><li>还没有账户？点击<b>{{account.register}}</b>：注册在我们的网站上完成，确认码会发送到邮箱——请看<a href="#code-email">收不到验证码怎么办</a>。</li><li>忘记密码？点击<b>{{account.forgot}}</b>，在个人中心设置新密码。</li></ol>
<p>错误尝试次数过多后，登录会暂停一段时间；请稍后再试。</p>`,
    ],
  }),

  article('security', 'account', 2, ALL, '2026-08-28', [], {
    ru: [
      'Как защитить подписку',
      ['безопасность', 'защита', 'ключ', 'поделиться', 'украли', 'пароль', 'приватность', 'аварийный выключатель'],
      `<ul><li><b>Не передавайте ключ.</b> Любой, у кого он есть, пользуется вашей подпиской и занимает места устройств. Если ключ попал к посторонним, напишите в поддержку — мы выпустим новый.</li><li><b>Проверяйте устройства</b> на вкладке <b>{{nav.account}}</b> и отвязывайте незнакомые.</li><li><b>Задайте надёжный пароль</b> для аккаунта, который больше нигде не используете.</li><li><b>{{settings.kill}}.</b> Включите его в разделе <b>{{nav.settings}}</b>, чтобы при обрыве соединения ничего не уходило с компьютера мимо VPN.</li></ul>
<p>Данные входа приложение хранит на этом компьютере в зашифрованном виде.</p>`,
    ],
    en: [
      'Keeping your subscription safe',
      ['security', 'safe', 'key', 'share', 'stolen', 'password', 'privacy', 'kill switch'],
      `<ul><li><b>Keep the key to yourself.</b> Anyone who has it uses your subscription and takes your device places. If the key got out, write to support: we will issue a new one.</li><li><b>Check your devices</b> in the <b>{{nav.account}}</b> tab from time to time and unlink the ones you do not know.</li><li><b>Use a strong password</b> for the account that you use nowhere else.</li><li><b>{{settings.kill}}.</b> Turn it on in <b>{{nav.settings}}</b> so that nothing leaves the computer past the VPN if the connection drops.</li></ul>
<p>The app keeps your sign-in data encrypted on this computer.</p>`,
    ],
    fa: [
      'حفاظت از اشتراک',
      ['امنیت', 'حفاظت', 'کلید', 'اشتراک‌گذاری', 'دزدیده', 'رمز عبور', 'حریم خصوصی', 'قطع اضطراری'],
      `<ul><li><b>کلید را به کسی ندهید.</b> هر کسی که آن را داشته باشد از اشتراک شما استفاده می‌کند و جای دستگاه‌هایتان را می‌گیرد. اگر کلید به دست دیگران افتاد، به پشتیبانی بنویسید تا کلید تازه صادر کنیم.</li><li><b>دستگاه‌ها را بررسی کنید</b>: هر از گاهی در زبانهٔ <b>{{nav.account}}</b> دستگاه‌های ناآشنا را جدا کنید.</li><li><b>رمز عبور قوی بگذارید</b> که جای دیگری از آن استفاده نمی‌کنید.</li><li><b>{{settings.kill}}.</b> آن را در <b>{{nav.settings}}</b> روشن کنید تا اگر اتصال قطع شد، چیزی بیرون از VPN از رایانه خارج نشود.</li></ul>
<p>برنامه اطلاعات ورود شما را به‌صورت رمزگذاری‌شده روی همین رایانه نگه می‌دارد.</p>`,
    ],
    zh: [
      '保护你的订阅',
      ['安全', '保护', '密钥', '分享', '被盗', '密码', '隐私', '断网保护'],
      `<ul><li><b>不要把密钥给别人。</b>任何拿到密钥的人都能使用你的订阅，并占用你的设备名额。如果密钥泄露，请联系客服，我们会为你更换新密钥。</li><li><b>定期检查设备</b>：在<b>{{nav.account}}</b>标签页解除绑定不认识的设备。</li><li><b>设置强密码</b>，不要与其他网站共用。</li><li><b>{{settings.kill}}。</b>在<b>{{nav.settings}}</b>中开启，连接中断时电脑上的任何数据都不会绕过 VPN 发出。</li></ul>
<p>应用会把你的登录信息加密保存在这台电脑上。</p>`,
    ],
  }),

  article('referral', 'partners', 1, ALL, '2026-07-20', ['tariffs'], {
    ru: [
      'Пригласить друзей',
      ['реферал', 'рефералка', 'пригласить', 'друзья', 'бонус', 'партнёр', 'ссылка', 'награда'],
      `<p>Поделитесь ссылкой-приглашением из личного кабинета. Когда тот, кто пришёл по ней, впервые оплатит тариф, бонус получите вы оба: вы — на баланс, друг — дополнительными днями.</p>
<ul><li>Балансом можно оплачивать продление в приложении: выберите способ оплаты <b>{{pay.balance}}</b>.</li><li>Число приглашённых друзей не ограничено.</li><li>Блогеры и сообщества могут спросить в поддержке о партнёрской программе на своих условиях.</li></ul>`,
    ],
    en: [
      'Invite friends',
      ['referral', 'invite', 'friends', 'bonus', 'partner', 'link', 'reward'],
      `<p>Share your invitation link from the cabinet. When someone who came through it pays for a plan for the first time, you both get a bonus: you on your balance, your friend as extra days.</p>
<ul><li>The balance pays for renewals in the app: choose <b>{{pay.balance}}</b> as the payment method.</li><li>There is no limit on the number of friends you invite.</li><li>Bloggers and communities can ask support about a partner programme with terms of their own.</li></ul>`,
    ],
    fa: [
      'دعوت از دوستان',
      ['معرفی', 'دعوت', 'دوستان', 'پاداش', 'همکاری', 'پیوند', 'جایزه'],
      `<p>پیوند دعوت خود را از پنل کاربری به اشتراک بگذارید. وقتی کسی که با آن آمده برای اولین بار طرحی بخرد، هر دو پاداش می‌گیرید: شما در موجودی و دوستتان به‌صورت روزهای اضافه.</p>
<ul><li>با موجودی می‌توانید تمدید را در برنامه پرداخت کنید: روش پرداخت <b>{{pay.balance}}</b> را انتخاب کنید.</li><li>تعداد دوستان دعوت‌شده محدودیتی ندارد.</li><li>بلاگرها و گروه‌ها می‌توانند دربارهٔ برنامهٔ همکاری با شرایط ویژه از پشتیبانی بپرسند.</li></ul>`,
    ],
    zh: [
      '邀请好友',
      ['推荐', '邀请', '好友', '奖励', '合作', '链接', '返利'],
      `<p>在个人中心分享你的邀请链接。通过该链接加入的人首次购买套餐后，你们双方都会获得奖励：你获得余额，好友获得额外天数。</p>
<ul><li>余额可用于在应用中续费：付款方式选择<b>{{pay.balance}}</b>。</li><li>邀请好友的人数不限。</li><li>博主和社群可以向客服咨询有专属条件的合作计划。</li></ul>`,
    ],
  }),

  article('gift-promo', 'partners', 2, ALL, '2025-12-09', ['tariffs'], {
    ru: [
      'Подарки и промокоды',
      ['подарок', 'подарить', 'промокод', 'промо', 'купон', 'скидка', 'код'],
      `<h3>Промокоды</h3>
<p>Введите промокод в личном кабинете до оплаты. Скидка будет видна при выборе тарифа в приложении и действует на один платёж.</p>
<h3>Подписка в подарок</h3>
<p>В личном кабинете можно купить подписку для другого человека. Вы получите подарочный ключ или ссылку; получатель добавит его в приложение как обычный ключ — смотрите <a href="#apps-which">какое приложение для какого устройства</a>.</p>
<p>Подарок не затрагивает вашу собственную подписку и устройства.</p>`,
    ],
    en: [
      'Gifts and promo codes',
      ['gift', 'promo', 'promo code', 'coupon', 'discount', 'present', 'code'],
      `<h3>Promo codes</h3>
<p>Enter a promo code in your cabinet before paying. The discount is shown when you choose a plan in the app and applies to one payment.</p>
<h3>A subscription as a gift</h3>
<p>In the cabinet you can buy a subscription for someone else. You get a gift key or a link; the recipient adds it to the app like any other key — see <a href="#apps-which">which app for which device</a>.</p>
<p>A gift does not touch your own subscription or devices.</p>`,
    ],
    fa: [
      'هدیه و کد تخفیف',
      ['هدیه', 'کد تخفیف', 'پرومو', 'کوپن', 'تخفیف', 'کادو', 'کد'],
      `<h3>کد تخفیف</h3>
<p>کد تخفیف را پیش از پرداخت در پنل کاربری وارد کنید. تخفیف هنگام انتخاب طرح در برنامه نشان داده می‌شود و برای یک پرداخت معتبر است.</p>
<h3>اشتراک هدیه</h3>
<p>در پنل کاربری می‌توانید برای کس دیگری اشتراک بخرید. یک کلید یا پیوند هدیه دریافت می‌کنید؛ گیرنده آن را مانند هر کلید دیگری به برنامه اضافه می‌کند — ببینید <a href="#apps-which">کدام برنامه برای کدام دستگاه</a>.</p>
<p>هدیه به اشتراک و دستگاه‌های خود شما دست نمی‌زند.</p>`,
    ],
    zh: [
      '礼物和优惠码',
      ['礼物', '赠送', '优惠码', '促销码', '优惠券', '折扣', '代码'],
      `<h3>优惠码</h3>
<p>付款前在个人中心输入优惠码。折扣会在应用中选择套餐时显示，仅适用于一次付款。</p>
<h3>赠送订阅</h3>
<p>你可以在个人中心为他人购买订阅，获得一个礼物密钥或链接；收礼人像添加普通密钥一样把它添加到应用中——请看<a href="#apps-which">不同设备该用哪个应用</a>。</p>
<p>赠送不会影响你自己的订阅和设备。</p>`,
    ],
  }),
];

export const HELP_DATA: HelpData = {
  generated: '2026-12-18T09:00:00Z',
  data_at: { tariffs: '2026-12-12T00:00:00Z', metrics: '2026-12-18T06:00:00Z', releases: '2026-12-15T00:00:00Z' },
  langs: ['ru', 'en', 'fa', 'zh'],
  topics: [
    { id: 'start', name: { ru: 'Начало работы', en: 'Getting started', fa: 'شروع کار', zh: '入门' } },
    { id: 'connect', name: { ru: 'Подключение', en: 'Connecting', fa: 'اتصال', zh: '连接' } },
    { id: 'trouble', name: { ru: 'Если не работает', en: "If it doesn't work", fa: 'اگر کار نکرد', zh: '无法使用时' } },
    { id: 'pay', name: { ru: 'Оплата', en: 'Payment', fa: 'پرداخت', zh: '付款' } },
    { id: 'plans', name: { ru: 'Тарифы и подписка', en: 'Plans and subscription', fa: 'طرح‌ها و اشتراک', zh: '套餐和订阅' } },
    { id: 'account', name: { ru: 'Аккаунт и безопасность', en: 'Account and security', fa: 'حساب و امنیت', zh: '账户和安全' } },
    { id: 'partners', name: { ru: 'Партнёрам и подарки', en: 'Partners and gifts', fa: 'همکاری و هدیه', zh: '合作和礼物' } },
  ],
  articles: ARTICLES,
};
