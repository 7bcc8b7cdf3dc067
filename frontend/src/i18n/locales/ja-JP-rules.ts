// クリーンアップルールの名前・説明・影響（日本語）
const r = (name: string, description: string, impact: string) => ({ name, description, impact })

const CACHE = '必要に応じて自動的に再作成されます。初回の読み込みが少し遅くなる場合があります'
const RENDER = '表示用のキャッシュと Web キャッシュのみ削除します。ファイル、メッセージ、設定は残ります'
const CHAT = 'チャット履歴とアカウントは残ります。保存していないメディアは再ダウンロードが必要な場合があります'
const UPDATE = 'ダウンロード済みの更新パッケージのみ削除します。次回の更新時に再ダウンロードされます'
const DIAG = '診断用の記録のみ削除します。主にトラブルシューティングに使われるものです'
const BROWSER = 'ブックマーク、パスワード、履歴、ログイン状態は残ります。初回のページ表示が遅くなる場合があります'
const PACKAGES = 'プロジェクトで次に必要になったときに再ダウンロードされます'
const BUILD = 'ソースコードは残ります。次回のビルドで再作成されるため、ビルドに時間がかかります'
const MODEL = 'ダウンロードしたモデルは削除され、使う前に再ダウンロードが必要です'
const TEMP = '使用中のファイルはスキップされます。アプリは必要なものを再作成します'
const APPLE = 'システムが管理しており、必要に応じて再作成されます'

export default {
  system: {
    'user-temp': r('一時ファイル', 'アプリやインストーラーが一時フォルダーに残した一時ファイル', TEMP),
    'darwin-user-cache': r(
      'システムのユーザーキャッシュ',
      'システムがアプリやサービスのために保存しているユーザーごとのキャッシュ',
      APPLE,
    ),
    'old-diagnostic-logs': r('古い診断ログ', '数日以上前の診断ログとクラッシュログ', DIAG),
    'quicklook-cache': r(
      'クイックルックのキャッシュ',
      'クイックルックでファイルをプレビューしたときに作成されたサムネイル',
      APPLE,
    ),
    'help-cache': r('ヘルプビューアのキャッシュ', 'システムのヘルプビューアがキャッシュしたページ', APPLE),
    'geo-services-cache': r(
      '位置情報サービスのキャッシュ',
      '位置情報サービスがキャッシュした地図タイルと場所のデータ',
      APPLE,
    ),
    'apple-media-cache': r(
      'メディアサービスのキャッシュ',
      'システムのメディアサービスがキャッシュしたアートワークとメディア情報',
      APPLE,
    ),
    'parsecd-cache': r('検索候補のキャッシュ', 'システムの検索候補サービスがキャッシュしたデータ', APPLE),
    'apple-intelligence-cache': r(
      'オンデバイスインテリジェンスのキャッシュ',
      'オンデバイスのインテリジェンス機能の一時データ',
      APPLE,
    ),
    'thumbnail-cache': r(
      'サムネイルキャッシュ',
      'ファイルマネージャーが開いたフォルダーの画像や動画のために保存したサムネイル',
      'フォルダーを開くとサムネイルは再作成されます。初回の表示が遅くなる場合があります',
    ),
    'directx-shader-cache': r(
      'グラフィックスシェーダーキャッシュ',
      'ゲームやグラフィックスアプリが起動を速くするために保存したコンパイル済みシェーダー',
      '初回使用時にシェーダーが再コンパイルされ、ゲームの開始直後に少しカクつく場合があります',
    ),
    'crash-dumps': r('クラッシュダンプ', 'アプリやシステムのクラッシュ時に書き出されたメモリダンプ', DIAG),
    'error-reports': r('エラーレポート', 'アプリやシステムの送信待ち・保存済みのエラーレポート', DIAG),
    'stale-partial-downloads': r(
      '未完了のダウンロード',
      '長い間変更されていない途中までのダウンロードファイル',
      '途中のダウンロードは再開できず、最初からやり直しになります',
    ),
  },
  app: {
    'slack-cache': r('Slack のキャッシュ', 'Slack デスクトップ版がキャッシュした画像、ファイル、Web データ', CHAT),
    'lark-renderer-cache': r('Lark の表示キャッシュ', 'Lark デスクトップ版の表示用キャッシュと Web キャッシュ', RENDER),
    'wechat-cache': r('WeChat のキャッシュ', 'WeChat がキャッシュした画像、サムネイル、一時ファイル', CHAT),
    'wecom-cache': r('WeCom のキャッシュ', 'WeCom がキャッシュした画像、サムネイル、一時ファイル', CHAT),
    'qq-cache': r('QQ のキャッシュ', 'QQ がキャッシュした画像、サムネイル、一時ファイル', CHAT),
    'ynote-cache': r(
      'Youdao Note のキャッシュ',
      'Youdao Note がキャッシュした添付ファイルと Web データ',
      'ノートはアカウントに残ります。添付ファイルは開くときに再ダウンロードされます',
    ),
    'qqlive-rendering-cache': r(
      'Tencent Video の表示キャッシュ',
      'Tencent Video アプリの表示用キャッシュと Web キャッシュ',
      RENDER,
    ),
    'flashvoice-cache': r('FlashVoice のキャッシュ', 'FlashVoice の一時データとキャッシュデータ', CACHE),
    'utools-rendering-cache': r('uTools の表示キャッシュ', 'uTools の表示用キャッシュと Web キャッシュ', RENDER),
    'baidu-netdisk-rendering-cache': r(
      'Baidu Netdisk の表示キャッシュ',
      'Baidu Netdisk クライアントの表示用キャッシュと Web キャッシュ',
      'クラウドドライブのファイルとローカルのダウンロードは残ります。画面用のキャッシュのみ削除します',
    ),
    'manus-rendering-cache': r(
      'Manus の表示キャッシュ',
      'Manus デスクトップ版の表示用キャッシュと Web キャッシュ',
      RENDER,
    ),
    'manus-update-cache': r('Manus の更新キャッシュ', 'Manus デスクトップ版がダウンロードした更新パッケージ', UPDATE),
    'workbuddy-rendering-cache': r(
      'WorkBuddy の表示キャッシュ',
      'WorkBuddy の表示用キャッシュと Web キャッシュ',
      RENDER,
    ),
    'clash-verge-diagnostic-cache': r('Clash Verge のログ', 'Clash Verge が書き出した診断ログ', DIAG),
    'youdao-translation-cache': r(
      'Youdao 翻訳のキャッシュ',
      'Youdao 翻訳がキャッシュした Web データと一時ファイル',
      CACHE,
    ),
    'whatsapp-rendering-cache': r(
      'WhatsApp の表示キャッシュ',
      'WhatsApp デスクトップ版の表示用キャッシュと Web キャッシュ',
      RENDER,
    ),
    'electron-updater-cache': r('アプリ更新のダウンロード', '自動更新するアプリが残した更新パッケージ', UPDATE),
    'lobsterai-update-cache': r('LobsterAI の更新キャッシュ', 'LobsterAI がダウンロードした更新パッケージ', UPDATE),
    'qwenwork-cache': r('QwenWork のキャッシュ', 'QwenWork がキャッシュした Web データと一時ファイル', CACHE),
    'zenaion-cache': r('Zenaion のキャッシュ', 'Zenaion がキャッシュした Web データと一時ファイル', CACHE),
    'xmind-rendering-cache': r(
      'マインドマップの表示キャッシュ',
      'マインドマップアプリの表示用キャッシュと Web キャッシュ',
      'マインドマップは残ります。画面用のキャッシュのみ削除します',
    ),
    'dingtalk-content-cache': r('DingTalk のキャッシュ', 'DingTalk がキャッシュした画像、ファイル、Web データ', CHAT),
    'tencent-meeting-cache': r(
      'Tencent Meeting のキャッシュ',
      'Tencent Meeting のキャッシュデータと一時ファイル',
      '会議と保存した録画は残ります。アプリがキャッシュを再作成します',
    ),
    'tencent-lemon-cache': r('Tencent Lemon のキャッシュ', 'Tencent Lemon クリーナーのキャッシュデータ', CACHE),
    'thunder-cache': r(
      'Thunder のキャッシュ',
      'Thunder ダウンローダーのキャッシュデータと一時ファイル',
      '完了したダウンロードは残ります。未完了のタスクはやり直しになる場合があります',
    ),
    'sogou-input-cache': r(
      'Sogou 入力のキャッシュ',
      'Sogou 入力システムのキャッシュデータとログ',
      '辞書と設定は残ります。変換候補が元に戻るまで少しかかる場合があります',
    ),
    'wps-cache': r(
      'WPS Office のキャッシュ',
      'WPS Office がキャッシュしたテンプレート、フォント、一時ファイル',
      '文書は残ります。テンプレートは使うときに再ダウンロードされる場合があります',
    ),
    'wps-rendering-cache': r('WPS の表示キャッシュ', 'WPS Office の表示用キャッシュと Web キャッシュ', RENDER),
    'wps-diagnostic-cache': r('WPS のログ', 'WPS Office が書き出した診断ログとクラッシュデータ', DIAG),
    'wechat-rendering-cache': r('WeChat の表示キャッシュ', 'WeChat の表示用キャッシュと Web キャッシュ', RENDER),
    'qq-rendering-cache': r('QQ の表示キャッシュ', 'QQ の表示用キャッシュと Web キャッシュ', RENDER),
    'wecom-diagnostic-cache': r('WeCom のログ', 'WeCom が書き出した診断ログ', DIAG),
    'discord-cache': r('Discord のキャッシュ', 'Discord がキャッシュした画像、メディア、Web データ', CHAT),
    'signal-cache': r(
      'Signal のキャッシュ',
      'Signal デスクトップ版の表示用キャッシュと Web キャッシュ',
      'メッセージはデバイスに残ります。画面用のキャッシュのみ削除します',
    ),
    'postman-cache': r(
      'Postman のキャッシュ',
      'Postman がキャッシュした Web データと一時ファイル',
      'コレクションと環境は残ります。アプリがキャッシュを再作成します',
    ),
    'notion-cache': r(
      'Notion のキャッシュ',
      'Notion デスクトップ版がキャッシュしたページ、画像、Web データ',
      'ページはワークスペースに残り、ネットワークから再読み込みされます',
    ),
    'netease-cloud-music-cache': r(
      'NetEase Cloud Music のキャッシュ',
      'NetEase Cloud Music がキャッシュした曲、歌詞、アートワーク',
      'ダウンロードした曲は残ります。キャッシュされていた曲は再生時にストリーミングされます',
    ),
    'zoom-cache': r(
      'Zoom のキャッシュ',
      'Zoom のキャッシュデータと一時ファイル',
      '会議と保存した録画は残ります。アプリがキャッシュを再作成します',
    ),
    'teams-cache': r('Teams のキャッシュ', 'Microsoft Teams のキャッシュデータと Web コンテンツ', CHAT),
    'chatgpt-cache': r(
      'ChatGPT のキャッシュ',
      'ChatGPT デスクトップ版の表示用キャッシュと Web キャッシュ',
      '会話はアカウントに残ります。ローカルのキャッシュのみ削除します',
    ),
    'claude-cache': r(
      'Claude のキャッシュ',
      'Claude デスクトップ版の表示用キャッシュと Web キャッシュ',
      '会話はアカウントに残ります。ローカルのキャッシュのみ削除します',
    ),
    'lm-studio-cache': r(
      'LM Studio のキャッシュ',
      'LM Studio がキャッシュした Web データと一時ファイル（モデルは含みません）',
      'ダウンロードしたモデルは残ります。アプリのキャッシュのみ削除します',
    ),
    'figma-cache': r(
      'Figma のキャッシュ',
      'Figma デスクトップ版がキャッシュしたファイル、フォント、Web データ',
      'デザインはクラウドに残り、ネットワークから再読み込みされます',
    ),
    'adobe-media-cache': r(
      'Adobe のメディアキャッシュ',
      'Adobe の動画・オーディオアプリのメディアキャッシュファイルとデータベース',
      'プロジェクトは残ります。プレビューとオーディオの変換ファイルは再作成されます',
    ),
    'office-cache': r(
      'Office のキャッシュ',
      'Microsoft Office がキャッシュした文書とアップロードデータ',
      '保存した文書は残ります。クリーンアップ前に Office アプリを閉じてください',
    ),
    'media-cache': r('メディアキャッシュ', 'メディアアプリがキャッシュしたアートワークとメディアデータ', CACHE),
    'media-analysis-cache': r(
      'メディア解析のキャッシュ',
      'システムのメディア解析が写真や動画のために保存したデータ',
      APPLE,
    ),
    'core-device-cache': r(
      'デバイス接続のキャッシュ',
      '接続したスマートフォンやタブレットのキャッシュデータ',
      'デバイスはこれまでどおり接続でき、情報は読み込み直されます',
    ),
    'wallpaper-agent-cache': r(
      '壁紙のキャッシュ',
      'ダウンロード・キャッシュされたダイナミック壁紙',
      '現在の壁紙は残ります。ほかの壁紙は選んだときに再ダウンロードされます',
    ),
    'google-updater-cache': r(
      'Google アップデーターのキャッシュ',
      'Google アップデーターがダウンロードした更新パッケージ',
      UPDATE,
    ),
    'electron-cache': r(
      'デスクトップアプリの Web キャッシュ',
      'Web 技術で作られたデスクトップアプリの共有 Web キャッシュ',
      RENDER,
    ),
    'telegram-temporary-cache': r(
      'Telegram の一時ファイル',
      'Telegram デスクトップ版の一時メディアとキャッシュファイル',
      'チャットはクラウドに残ります。メディアは開くときに再ダウンロードされます',
    ),
    'vlc-cache': r('VLC のキャッシュ', 'VLC がキャッシュしたアートワークとメディアライブラリのデータ', CACHE),
    'ea-rendering-cache': r(
      'EA アプリの表示キャッシュ',
      'EA アプリの表示用キャッシュと Web キャッシュ',
      'インストール済みのゲームとセーブデータは残ります。画面用のキャッシュのみ削除します',
    ),
    'steam-rendering-cache': r(
      'Steam の表示キャッシュ',
      'Steam クライアントの表示用キャッシュと Web キャッシュ',
      'インストール済みのゲームとセーブデータは残ります。画面用のキャッシュのみ削除します',
    ),
    'battlenet-cache': r(
      'Battle.net のキャッシュ',
      'Battle.net ランチャーのキャッシュデータ',
      'インストール済みのゲームとセーブデータは残ります。ランチャーがキャッシュを再作成します',
    ),
    'spotify-rendering-cache': r(
      'Spotify のキャッシュ',
      'Spotify がキャッシュした曲と Web データ',
      'ダウンロードしたプレイリストは残ります。キャッシュされていた曲は再生時にストリーミングされます',
    ),
    'dropbox-rendering-cache': r(
      'Dropbox の表示キャッシュ',
      'Dropbox アプリの表示用キャッシュと Web キャッシュ',
      '同期済みのファイルは残ります。画面用のキャッシュのみ削除します',
    ),
    'game-launcher-cache': r(
      'ゲームランチャーのキャッシュ',
      'ゲームランチャーの Web キャッシュ',
      'インストール済みのゲームとセーブデータは残ります。ランチャーのキャッシュのみ削除します',
    ),
    'douyin-live-updater-cache': r(
      'Douyin Live の更新キャッシュ',
      'Douyin Live コンパニオンがダウンロードした更新パッケージ',
      UPDATE,
    ),
    'wechat-diagnostic-cache': r('WeChat のログ', 'WeChat が書き出した診断ログとクラッシュデータ', DIAG),
    'obs-diagnostic-cache': r(
      'OBS Studio の古いログとクラッシュレポート',
      'OBS Studio の 14 日より古いログファイルとクラッシュレポート',
      '録画、シーン、プロファイルは残ります。先に OBS Studio を終了してください',
    ),
    'teams-msix-cache': r(
      '新しい Teams の Web キャッシュ',
      'ストアからインストールした新しい Teams の Web ビューキャッシュ',
      'チャット、会議、サインイン状態は残ります。先に Teams を終了してください。初回の読み込みが少し遅くなる場合があります',
    ),
    'zoom-diagnostic-cache': r(
      'Zoom の古いログ',
      'Zoom の 14 日より古いログファイル',
      '会議、録画、設定は残ります。先に Zoom を終了してください',
    ),
    'mindmap-rendering-cache': r(
      'Thoughtgrove のレンダリングキャッシュ',
      'マインドマップアプリ Thoughtgrove の Web とグラフィックのキャッシュ',
      'マップと設定は残ります。先に Thoughtgrove を終了してください。キャッシュは必要に応じて再作成されます',
    ),
  },
  container: {
    'docker-desktop-rendering-cache': r(
      'Docker Desktop の表示キャッシュ',
      'Docker Desktop ダッシュボードの表示用キャッシュと Web キャッシュ',
      'イメージ、コンテナー、ボリュームは残ります。ダッシュボードのキャッシュのみ削除します',
    ),
  },
  browser: {
    'chrome-cache': r('Chrome のキャッシュ', 'Google Chrome がキャッシュしたページ、画像、スクリプト', BROWSER),
    'edge-cache': r('Edge のキャッシュ', 'Microsoft Edge がキャッシュしたページ、画像、スクリプト', BROWSER),
    'edge-offline-cache': r(
      'Edge のオフラインデータ',
      'Microsoft Edge のオフラインコピーと Service Worker のキャッシュ',
      'オフラインで使うサイトはネットワークから再読み込みされます',
    ),
    'chrome-offline-cache': r(
      'Chrome のオフラインデータ',
      'Google Chrome のオフラインコピーと Service Worker のキャッシュ',
      'オフラインで使うサイトはネットワークから再読み込みされます',
    ),
    'brave-cache': r('Brave のキャッシュ', 'Brave がキャッシュしたページ、画像、スクリプト', BROWSER),
    'arc-cache': r('Arc のキャッシュ', 'Arc がキャッシュしたページ、画像、スクリプト', BROWSER),
    'vivaldi-cache': r('Vivaldi のキャッシュ', 'Vivaldi がキャッシュしたページ、画像、スクリプト', BROWSER),
    'chromium-cache': r('Chromium のキャッシュ', 'Chromium がキャッシュしたページ、画像、スクリプト', BROWSER),
    'firefox-cache': r('Firefox のキャッシュ', 'Firefox がキャッシュしたページ、画像、スクリプト', BROWSER),
    'opera-cache': r('Opera のキャッシュ', 'Opera がキャッシュしたページ、画像、スクリプト', BROWSER),
    'duckduckgo-cache': r(
      'DuckDuckGo ブラウザーのキャッシュ',
      'DuckDuckGo ブラウザーが保存した一時的な Web サイトとグラフィックのファイル',
      'ブックマーク、パスワード、履歴、ログイン状態は残ります。先にブラウザーを終了してください',
    ),
    'gecko-family-cache': r(
      'Floorp・LibreWolf・Waterfox のキャッシュ',
      'Firefox ベースのブラウザーとメールアプリの一時的な Web サイトファイル',
      'ブックマーク、パスワード、履歴、メールは残ります。先にこれらのアプリを終了してください',
    ),
  },
  dev: {
    'xcode-derived-data': r(
      'Xcode の DerivedData',
      'Xcode がプロジェクトごとに保存しているビルド成果物とインデックス',
      BUILD,
    ),
    'xcode-auxiliary-cache': r('Xcode のキャッシュ', 'Xcode とそのツールの補助キャッシュ', CACHE),
    'npm-cache': r('npm のキャッシュ', 'npm がキャッシュしたパッケージのアーカイブ', PACKAGES),
    'npx-cache': r(
      'npx のキャッシュ',
      'npx がコマンド実行のためにダウンロードしたパッケージ',
      'コマンドを次に実行するときにパッケージが再ダウンロードされます',
    ),
    'node-gyp-cache': r(
      'node-gyp のヘッダー',
      'node-gyp がネイティブモジュールのビルド用にダウンロードした Node.js のヘッダー',
      '次にネイティブモジュールをビルドするときに再ダウンロードされます',
    ),
    'pnpm-cache': r('pnpm ストア', 'pnpm のコンテンツアドレス型パッケージストアとメタデータキャッシュ', PACKAGES),
    'yarn-cache': r('Yarn のキャッシュ', 'Yarn がキャッシュしたパッケージのアーカイブ', PACKAGES),
    'pip-cache': r('pip のキャッシュ', 'pip がキャッシュした wheel とダウンロードファイル', PACKAGES),
    'python-cache': r('Python のキャッシュ', 'Python のツールとインタープリターのキャッシュデータ', CACHE),
    'python-tooling-cache': r(
      'Python ツールのキャッシュ',
      'Python のリンター、型チェッカー、テストランナーのキャッシュ',
      'ツールがキャッシュを再作成します。初回の実行が遅くなる場合があります',
    ),
    'uv-cache': r('uv のキャッシュ', 'uv がキャッシュしたパッケージとビルド済み wheel', PACKAGES),
    'dart-analysis-cache': r(
      'Dart 解析キャッシュ',
      'Dart 解析サーバーが保存している解析データ',
      '次回の起動時にエディターがプロジェクトを解析し直します',
    ),
    'node-tooling-cache': r(
      'Node.js ツールのキャッシュ',
      'Node.js のビルドツールやバンドラーのキャッシュ',
      'ツールがキャッシュを再作成します。初回のビルドが遅くなる場合があります',
    ),
    'cargo-cache': r(
      'Cargo レジストリのキャッシュ',
      'Cargo がキャッシュした crate のアーカイブとレジストリのインデックス',
      PACKAGES,
    ),
    'cargo-extracted-sources': r(
      'Cargo の crate ソース',
      'Cargo がレジストリのキャッシュから展開した crate のソース',
      '次回のビルドでソースが再展開されます',
    ),
    'go-cache': r(
      'Go のビルドキャッシュ',
      'Go がキャッシュしたコンパイル済みパッケージとテスト結果',
      '次回のビルドで Go がパッケージを再コンパイルします',
    ),
    'go-module-cache': r('Go モジュールのキャッシュ', 'Go がダウンロードしたモジュールのソース', PACKAGES),
    'homebrew-cache': r(
      'Homebrew のダウンロード',
      'Homebrew がダウンロードしたボトルとソースアーカイブ',
      'インストール済みのパッケージは残ります。再インストール時に再ダウンロードされます',
    ),
    'cocoapods-cache': r(
      'CocoaPods のキャッシュ',
      'CocoaPods がキャッシュした Pod のダウンロードと Spec リポジトリ',
      PACKAGES,
    ),
    'swiftpm-cache': r(
      'Swift Package Manager のキャッシュ',
      'Swift Package Manager がキャッシュしたパッケージのリポジトリ',
      PACKAGES,
    ),
    'vscode-cache': r(
      'VS Code のキャッシュ',
      'Visual Studio Code のキャッシュデータ、ログ、ダウンロード済みの更新パッケージ',
      '拡張機能と設定は残ります。エディターがキャッシュを再作成します',
    ),
    'editor-cache': r(
      'コードエディターのキャッシュ',
      'Web 技術で作られたコードエディターのキャッシュとログ',
      '拡張機能と設定は残ります。エディターがキャッシュを再作成します',
    ),
    'qoder-rendering-cache': r('Qoder の表示キャッシュ', 'Qoder エディターの表示用キャッシュと Web キャッシュ', RENDER),
    'browser-automation-cache': r(
      'ブラウザー自動化のダウンロード',
      '自動化・テストツールがダウンロードしたブラウザー',
      '次にテストを実行するときにツールがブラウザーを再ダウンロードします',
    ),
    'visual-studio-cache': r(
      'Visual Studio のキャッシュ',
      'Visual Studio のコンポーネントキャッシュと一時ファイル',
      'プロジェクトは残ります。Visual Studio がキャッシュを再作成します',
    ),
    'jetbrains-cache': r(
      'JetBrains IDE のキャッシュ',
      'JetBrains IDE のインデックス、キャッシュ、ログ',
      'プロジェクトと設定は残ります。プロジェクトを開くと IDE がインデックスを作り直します',
    ),
    'android-cache': r(
      'Android のビルドキャッシュ',
      'Android Studio と Android ツールのビルドキャッシュ',
      '次回のビルドでプロジェクトのキャッシュが再作成されます',
    ),
    'android-user-cache': r('Android ツールのキャッシュ', 'Android SDK ツールのユーザーごとのキャッシュ', CACHE),
    'package-manager-cache': r(
      'パッケージマネージャーのキャッシュ',
      'システムのパッケージマネージャーがキャッシュしたダウンロード',
      'インストール済みのソフトウェアは残ります。再インストール時に再ダウンロードされます',
    ),
    'nuget-cache': r('NuGet のキャッシュ', 'NuGet がキャッシュしたパッケージと HTTP データ', PACKAGES),
    'qclaw-compile-cache': r(
      'QClaw のコンパイルキャッシュ',
      'QClaw のコンパイルキャッシュ',
      '次回の実行時に QClaw が再コンパイルします',
    ),
    'maven-cache': r('Maven リポジトリ', 'ローカルの Maven リポジトリにダウンロードされた成果物', PACKAGES),
    'gradle-cache': r(
      'Gradle のキャッシュ',
      'Gradle の依存関係とビルドキャッシュ',
      '依存関係が再ダウンロードされ、次回のビルドに時間がかかります',
    ),
    'user-tool-cache': r(
      'コマンドラインツールのキャッシュ',
      'コマンドラインツールがキャッシュフォルダーに保存しているキャッシュ',
      CACHE,
    ),
    'build-accelerator-cache': r(
      'ビルド高速化キャッシュ',
      'コンパイラーキャッシュがビルド高速化のために保存したオブジェクト',
      '以降のビルドは最初からコンパイルされるため、時間がかかります',
    ),
    'sccache-cache': r(
      'sccache のキャッシュ',
      'sccache がキャッシュしたコンパイル済みオブジェクト',
      '以降のビルドは最初からコンパイルされるため、時間がかかります',
    ),
    'jvm-tooling-cache': r(
      'JVM ツールのキャッシュ',
      'JVM のビルドツールと言語サーバーのキャッシュ',
      'ツールがキャッシュを再作成します。初回の実行が遅くなる場合があります',
    ),
    'ccache-cache': r(
      'ccache コンパイラーキャッシュ',
      'C と C++ のビルドを速くするために ccache が保存しているコンパイル結果',
      'ccache の設定ファイルは残ります。キャッシュが再び溜まるまで、ビルドに時間がかかります',
    ),
    'copilot-cli-cache': r(
      'Copilot コマンドラインのキャッシュ',
      'Copilot コマンドラインツールがダウンロードしたパッケージとキャッシュ',
      'サインイン状態と設定は残ります。先にツールを終了してください。必要なものは再ダウンロードされます',
    ),
    'hex-cache': r(
      'Hex パッケージキャッシュ',
      'Elixir と Erlang のパッケージマネージャー Hex がダウンロードしたパッケージ',
      'プロジェクトは残ります。次に必要になったときに再ダウンロードされます',
    ),
  },
  ai: {
    'huggingface-xet-cache': r(
      'Hugging Face の転送キャッシュ',
      'Hugging Face のダウンロードで使われるチャンクキャッシュ（モデル本体は含みません）',
      'ダウンロードしたモデルは残ります。今後のダウンロードが遅くなる場合があります',
    ),
  },
  special: {
    'xcode-device-support': r(
      'Xcode のデバイスサポート',
      'Xcode が接続したデバイスからコピーしたデバッグシンボル',
      '次にそのデバイスを接続したときにシンボルが再コピーされます',
    ),
    'xcode-simulator-runtime': r(
      '使われていないシミュレーターランタイム',
      'インストール済みのどの Xcode でも使われていないシミュレーターランタイム',
      'ランタイムは Xcode から再ダウンロードできます',
    ),
    'xcode-archives': r(
      'Xcode のアーカイブ',
      'Xcode が配布用に作成したアプリのアーカイブ',
      'アーカイブとそのデバッグシンボルは完全に削除されます',
    ),
    'additional-user-caches': r(
      'その他のアプリのキャッシュ',
      'キャッシュフォルダーで見つかったほかのアプリのキャッシュ',
      CACHE,
    ),
    'ai-model-hugging-face': r(
      'Hugging Face のモデル',
      'Hugging Face のキャッシュにダウンロードされたモデルとデータセット',
      MODEL,
    ),
    'ai-model-whisper': r('Whisper のモデル', 'Whisper がダウンロードした音声認識モデル', MODEL),
    'ai-model-pytorch': r('PyTorch のモデル', 'PyTorch がダウンロードした学習済みの重み', MODEL),
    'ai-cache-pytorch-hub-repositories': r(
      'PyTorch Hub のリポジトリ',
      'PyTorch Hub がダウンロードしたモデルのリポジトリ',
      'そのリポジトリのモデルを読み込むときに再ダウンロードされます',
    ),
    'ai-model-modelscope': r('ModelScope のモデル', 'ModelScope のキャッシュにダウンロードされたモデル', MODEL),
    'ai-model-keras': r('Keras のモデル', 'Keras がダウンロードした学習済みモデルとデータセット', MODEL),
    'ai-model-openai-clip': r('CLIP のモデル', '画像とテキストの照合用にダウンロードされた CLIP モデルの重み', MODEL),
    'ai-model-tensorflow-hub': r(
      'TensorFlow Hub のモデル',
      'TensorFlow Hub のキャッシュにダウンロードされたモジュール',
      MODEL,
    ),
    'ai-model-lm-studio': r('LM Studio のモデル', 'LM Studio でダウンロードした言語モデル', MODEL),
    'ai-model-ollama': r('Ollama のモデル', 'Ollama で取得した言語モデル', MODEL),
    'ai-model-coqui-tts': r('Coqui TTS のモデル', 'Coqui TTS がダウンロードした音声合成モデル', MODEL),
    'ai-model-gpt4all': r('GPT4All のモデル', 'GPT4All でダウンロードした言語モデル', MODEL),
    'ai-model-jan': r('Jan のモデル', 'Jan でダウンロードした言語モデル', MODEL),
    'docker-build-cache': r(
      'Docker のビルドキャッシュ',
      'コンテナーエンジンのビルドキャッシュのうち、どのイメージにも使われていないもの',
      'イメージとコンテナーは残ります。今後のビルドに時間がかかります',
    ),
    'conda-cache': r(
      'Conda のパッケージキャッシュ',
      'conda がキャッシュしたパッケージのアーカイブと展開済みパッケージ',
      '環境は残ります。必要に応じてパッケージが再ダウンロードされます',
    ),
    'codex-archived-sessions': r(
      'アーカイブした Codex セッション',
      'アーカイブしたコーディングエージェントのセッション',
      'アーカイブしたセッションは完全に削除され、再び開くことはできません',
    ),
    'rust-toolchains': r(
      '使われていない Rust ツールチェーン',
      'デフォルト以外の Rust ツールチェーン',
      'ツールチェーンは rustup で再インストールできます',
    ),
    'dropbox-cache': r(
      'Dropbox のキャッシュ',
      'Dropbox の隠しキャッシュフォルダー',
      '同期済みのファイルは残ります。Dropbox がキャッシュを再作成します',
    ),
    'windows-recycle-bin': r('ごみ箱', 'ごみ箱にあるファイルとフォルダー', '空にした項目は元に戻せません'),
    'windows-system-logs': r('システムログ', 'Windows とそのサービスが書き出したログファイル', DIAG),
    'windows-internet-cache': r(
      'インターネットキャッシュ',
      'システムのインターネット一時ファイル',
      'Web コンテンツはネットワークから再読み込みされます',
    ),
    'windows-delivery-optimization': r(
      '配信の最適化ファイル',
      'Windows がほかのデバイスと共有するために保持している更新ファイル',
      '必要に応じて Windows が更新を再ダウンロードします',
    ),
    'windows-defender-cache': r(
      'Defender のスキャン履歴',
      'Microsoft Defender のスキャン履歴と一時ファイル',
      '保護はオンのままです。過去のスキャン記録のみ削除します',
    ),
    'windows-update-cleanup': r(
      'Windows Update のクリーンアップ',
      'Windows で不要になった古い更新ファイル',
      '削除後は、インストール済みの更新をアンインストールできなくなります',
    ),
    'macos-universal-binaries': r(
      '使われていないアプリのアーキテクチャ',
      'ユニバーサルアプリに含まれる、このコンピューターでは使わないプロセッサー向けのコード',
      'このコンピューターではアプリをそのまま使えますが、ほかの種類のプロセッサーでは動作しなくなります',
    ),
  },
  project: {
    'rust-build-artifacts': r('Rust のビルド出力', 'Rust プロジェクトの target フォルダー', BUILD),
    'node-build-artifacts': r(
      'Node.js の依存関係とビルド出力',
      'Node.js プロジェクトの node_modules とビルド出力フォルダー',
      'ソースコードは残ります。インストールとビルドをやり直すと元に戻ります',
    ),
    'react-native-build-artifacts': r(
      'React Native のビルド出力',
      'React Native プロジェクトのネイティブビルドフォルダー',
      BUILD,
    ),
    'python-build-artifacts': r(
      'Python のビルド出力',
      'Python プロジェクトの仮想環境、キャッシュ、ビルドフォルダー',
      'ソースコードは残ります。環境を作り直してビルドすると元に戻ります',
    ),
    'maven-build-artifacts': r('Maven のビルド出力', 'Maven プロジェクトの target フォルダー', BUILD),
    'gradle-build-artifacts': r(
      'Gradle のビルド出力',
      'Gradle プロジェクトのビルドフォルダーとプロジェクトキャッシュ',
      BUILD,
    ),
    'sbt-build-artifacts': r('sbt のビルド出力', 'sbt プロジェクトの target フォルダー', BUILD),
    'dotnet-build-artifacts': r('.NET のビルド出力', '.NET プロジェクトの bin と obj フォルダー', BUILD),
    'swift-build-artifacts': r('Swift のビルド出力', 'Swift パッケージの .build フォルダー', BUILD),
    'flutter-build-artifacts': r(
      'Flutter のビルド出力',
      'Flutter プロジェクトのビルドフォルダーとツールのキャッシュ',
      BUILD,
    ),
    'cmake-build-artifacts': r('CMake のビルドフォルダー', 'CMake がプロジェクト用に生成したビルドフォルダー', BUILD),
    'zig-build-artifacts': r('Zig のビルド出力', 'Zig プロジェクトの zig-out とキャッシュフォルダー', BUILD),
    'godot-build-artifacts': r(
      'Godot のインポートキャッシュ',
      'Godot プロジェクトのインポート済みアセットのフォルダー',
      'プロジェクトを開くとアセットが再インポートされます',
    ),
    'elixir-build-artifacts': r(
      'Elixir のビルド出力',
      'Elixir プロジェクトの _build と deps フォルダー',
      'ソースコードは残ります。依存関係を取得してコンパイルし直すと元に戻ります',
    ),
    'terraform-build-artifacts': r(
      'Terraform の作業データ',
      '.terraform フォルダー内のプロバイダープラグインとモジュール',
      '状態ファイルは残ります。init を再実行するとプロバイダーが元に戻ります',
    ),
    'unity-build-artifacts': r(
      'Unity のライブラリキャッシュ',
      'Unity プロジェクトの Library と Temp フォルダー',
      'プロジェクトを開くとアセットが再インポートされ、時間がかかる場合があります',
    ),
    'unreal-build-artifacts': r(
      'Unreal のビルド出力',
      'Unreal プロジェクトの Intermediate、Saved、DerivedDataCache フォルダー',
      'プロジェクトを開くとエディターが再作成するため、時間がかかる場合があります',
    ),
    'cocoapods-build-artifacts': r(
      'CocoaPods のプロジェクト Pods',
      'CocoaPods を使うプロジェクトの Pods フォルダー',
      'pod install を再実行すると元に戻ります',
    ),
    'haskell-build-artifacts': r(
      'Haskell のビルド出力',
      'Haskell プロジェクトの dist-newstyle と .stack-work フォルダー',
      BUILD,
    ),
    'composer-build-artifacts': r(
      'Composer の依存関係',
      'Composer を使う PHP プロジェクトの vendor フォルダー',
      'composer install を再実行すると元に戻ります',
    ),
    'jupyter-build-artifacts': r(
      'Jupyter のチェックポイント',
      'Jupyter がノートブックの横に保存したチェックポイントのフォルダー',
      'ノートブックは残りますが、以前のチェックポイントには戻せなくなります',
    ),
    'pixi-build-artifacts': r(
      'Pixi の環境',
      'プロジェクトの .pixi 環境フォルダー',
      'pixi install を再実行すると元に戻ります',
    ),
    'autoconf-cache': r('Autoconf のキャッシュ', 'Autoconf プロジェクトの autom4te.cache フォルダー', BUILD),
    'clojure-cli-cache': r('Clojure CLI のキャッシュ', 'Clojure プロジェクトの .cpcache フォルダー', BUILD),
    'dune-build-artifacts': r('Dune のビルド成果物', 'Dune でビルドした OCaml プロジェクトの _build フォルダー', BUILD),
    'leiningen-build-artifacts': r('Leiningen のビルド成果物', 'Leiningen プロジェクトの target フォルダー', BUILD),
    'meson-build-artifacts': r('Meson のビルド成果物', 'Meson プロジェクトのビルドフォルダー', BUILD),
    'mill-build-artifacts': r('Mill のビルド成果物', 'Mill プロジェクトの out フォルダー', BUILD),
    'pants-workdir': r('Pants の作業フォルダー', 'Pants プロジェクトの .pants.d 作業フォルダー', BUILD),
    'rails-cache': r('Rails のキャッシュ', 'Ruby on Rails プロジェクトの tmp/cache フォルダー', BUILD),
    'rebar-build-artifacts': r(
      'Rebar のビルド成果物',
      'Rebar でビルドした Erlang プロジェクトの _build フォルダー',
      BUILD,
    ),
  },
}
