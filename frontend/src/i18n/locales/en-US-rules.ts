// Names, descriptions and impacts of the cleanup rules, in English.
const r = (name: string, description: string, impact: string) => ({ name, description, impact })

const CACHE = 'Rebuilt automatically when needed; the app may load a little slower the first time'
const RENDER = 'Only rendering and web data caches are removed; your files, messages and settings stay'
const CHAT = 'Chat history and accounts stay; media you have not saved may need to download again'
const UPDATE = 'Only downloaded update packages are removed; the app downloads them again when it next updates'
const DIAG = 'Only diagnostic records are removed; they are mainly useful for troubleshooting'
const BROWSER = 'Bookmarks, passwords, history and sign-ins stay; pages may load slower the first time'
const PACKAGES = 'Packages download again the next time a project needs them'
const BUILD = 'Source code stays; the project recreates these files on its next build, which takes longer'
const MODEL = 'Downloaded models are removed and must be downloaded again before they can be used'
const TEMP = 'Files still in use are skipped; apps recreate what they need'
const APPLE = 'Managed by the system, which recreates it when needed'

export default {
  system: {
    'user-temp': r('Temporary files', 'Temporary files that apps and installers left in your temporary folder', TEMP),
    'darwin-user-cache': r('System user cache', 'Per-user caches that the system keeps for apps and services', APPLE),
    'old-diagnostic-logs': r('Old diagnostic logs', 'Diagnostic and crash logs that are older than a few days', DIAG),
    'quicklook-cache': r('Quick Look cache', 'Preview thumbnails created when files are viewed with Quick Look', APPLE),
    'help-cache': r('Help viewer cache', 'Cached pages of the system help viewer', APPLE),
    'geo-services-cache': r('Location services cache', 'Map tiles and place data cached by location services', APPLE),
    'apple-media-cache': r(
      'Media services cache',
      'Artwork and media metadata cached by the system media services',
      APPLE,
    ),
    'parsecd-cache': r('Suggestions cache', 'Data cached by the system search suggestions service', APPLE),
    'apple-intelligence-cache': r(
      'On-device intelligence cache',
      'Temporary data of the on-device intelligence features',
      APPLE,
    ),
    'thumbnail-cache': r(
      'Thumbnail cache',
      'Picture and video thumbnails the file manager keeps for folders you have opened',
      'Thumbnails are recreated as you browse folders; the first visit may be slower',
    ),
    'directx-shader-cache': r(
      'Graphics shader cache',
      'Compiled shaders that games and graphics apps keep to start faster',
      'Shaders are compiled again on first use; games may stutter briefly at first',
    ),
    'crash-dumps': r('Crash dumps', 'Memory dumps written when apps or the system crashed', DIAG),
    'error-reports': r('Error reports', 'Queued and archived error reports of apps and the system', DIAG),
    'stale-partial-downloads': r(
      'Unfinished downloads',
      'Partial download files that have not changed for a long time',
      'Downloads that were left unfinished cannot be resumed and must start again',
    ),
  },
  app: {
    'slack-cache': r('Slack cache', 'Cached images, files and web data of the Slack desktop app', CHAT),
    'lark-renderer-cache': r('Lark rendering cache', 'Rendering and web caches of the Lark desktop app', RENDER),
    'wechat-cache': r('WeChat cache', 'Cached images, thumbnails and temporary files of WeChat', CHAT),
    'wecom-cache': r('WeCom cache', 'Cached images, thumbnails and temporary files of WeCom', CHAT),
    'qq-cache': r('QQ cache', 'Cached images, thumbnails and temporary files of QQ', CHAT),
    'ynote-cache': r(
      'Youdao Note cache',
      'Cached attachments and web data of Youdao Note',
      'Notes stay in your account; attachments are downloaded again when opened',
    ),
    'qqlive-rendering-cache': r(
      'Tencent Video rendering cache',
      'Rendering and web caches of the Tencent Video app',
      RENDER,
    ),
    'flashvoice-cache': r('FlashVoice cache', 'Temporary and cached data of the FlashVoice app', CACHE),
    'utools-rendering-cache': r('uTools rendering cache', 'Rendering and web caches of uTools', RENDER),
    'baidu-netdisk-rendering-cache': r(
      'Baidu Netdisk rendering cache',
      'Rendering and web caches of the Baidu Netdisk client',
      'Files in your cloud drive and local downloads stay; only interface caches are removed',
    ),
    'manus-rendering-cache': r('Manus rendering cache', 'Rendering and web caches of the Manus desktop app', RENDER),
    'manus-update-cache': r('Manus update cache', 'Update packages that the Manus desktop app downloaded', UPDATE),
    'workbuddy-rendering-cache': r('WorkBuddy rendering cache', 'Rendering and web caches of WorkBuddy', RENDER),
    'clash-verge-diagnostic-cache': r('Clash Verge logs', 'Diagnostic logs written by Clash Verge', DIAG),
    'youdao-translation-cache': r(
      'Youdao Translate cache',
      'Cached web data and temporary files of Youdao Translate',
      CACHE,
    ),
    'whatsapp-rendering-cache': r(
      'WhatsApp rendering cache',
      'Rendering and web caches of the WhatsApp desktop app',
      RENDER,
    ),
    'electron-updater-cache': r(
      'App updater downloads',
      'Update packages left behind by apps that update themselves',
      UPDATE,
    ),
    'lobsterai-update-cache': r('LobsterAI update cache', 'Update packages that LobsterAI downloaded', UPDATE),
    'qwenwork-cache': r('QwenWork cache', 'Cached web data and temporary files of QwenWork', CACHE),
    'zenaion-cache': r('Zenaion cache', 'Cached web data and temporary files of Zenaion', CACHE),
    'xmind-rendering-cache': r(
      'Mind map rendering cache',
      'Rendering and web caches of the mind-mapping app',
      'Your mind maps stay; only interface caches are removed',
    ),
    'dingtalk-content-cache': r('DingTalk cache', 'Cached images, files and web data of DingTalk', CHAT),
    'tencent-meeting-cache': r(
      'Tencent Meeting cache',
      'Cached data and temporary files of Tencent Meeting',
      'Meetings and recordings you saved stay; the app rebuilds its cache',
    ),
    'tencent-lemon-cache': r('Tencent Lemon cache', 'Cached data of the Tencent Lemon cleaner', CACHE),
    'thunder-cache': r(
      'Thunder cache',
      'Cached data and temporary files of the Thunder downloader',
      'Finished downloads stay; unfinished tasks may need to start again',
    ),
    'sogou-input-cache': r(
      'Sogou Input cache',
      'Cached data and logs of the Sogou input method',
      'Your word list and settings stay; suggestions may take a moment to warm up',
    ),
    'wps-cache': r(
      'WPS Office cache',
      'Cached templates, fonts and temporary files of WPS Office',
      'Your documents stay; templates may download again when used',
    ),
    'wps-rendering-cache': r('WPS rendering cache', 'Rendering and web caches of WPS Office', RENDER),
    'wps-diagnostic-cache': r('WPS logs', 'Diagnostic logs and crash data written by WPS Office', DIAG),
    'wechat-rendering-cache': r('WeChat rendering cache', 'Rendering and web caches of WeChat', RENDER),
    'qq-rendering-cache': r('QQ rendering cache', 'Rendering and web caches of QQ', RENDER),
    'wecom-diagnostic-cache': r('WeCom logs', 'Diagnostic logs written by WeCom', DIAG),
    'discord-cache': r('Discord cache', 'Cached images, media and web data of Discord', CHAT),
    'signal-cache': r(
      'Signal cache',
      'Rendering and web caches of the Signal desktop app',
      'Messages stay on your devices; only interface caches are removed',
    ),
    'postman-cache': r(
      'Postman cache',
      'Cached web data and temporary files of Postman',
      'Collections and environments stay; the app rebuilds its cache',
    ),
    'notion-cache': r(
      'Notion cache',
      'Cached pages, images and web data of the Notion desktop app',
      'Your pages stay in your workspace; they load from the network again',
    ),
    'netease-cloud-music-cache': r(
      'NetEase Cloud Music cache',
      'Cached songs, lyrics and artwork of NetEase Cloud Music',
      'Downloaded songs stay; cached songs stream again when played',
    ),
    'zoom-cache': r(
      'Zoom cache',
      'Cached data and temporary files of Zoom',
      'Meetings and saved recordings stay; the app rebuilds its cache',
    ),
    'teams-cache': r('Teams cache', 'Cached data and web content of Microsoft Teams', CHAT),
    'chatgpt-cache': r(
      'ChatGPT cache',
      'Rendering and web caches of the ChatGPT desktop app',
      'Conversations stay in your account; only local caches are removed',
    ),
    'claude-cache': r(
      'Claude cache',
      'Rendering and web caches of the Claude desktop app',
      'Conversations stay in your account; only local caches are removed',
    ),
    'lm-studio-cache': r(
      'LM Studio cache',
      'Cached web data and temporary files of LM Studio, not its models',
      'Downloaded models stay; only app caches are removed',
    ),
    'figma-cache': r(
      'Figma cache',
      'Cached files, fonts and web data of the Figma desktop app',
      'Your designs stay in the cloud; files load from the network again',
    ),
    'adobe-media-cache': r(
      'Adobe media cache',
      'Media cache files and databases of Adobe video and audio apps',
      'Projects stay; previews and audio conform files are generated again',
    ),
    'office-cache': r(
      'Office cache',
      'Cached documents and upload data of Microsoft Office',
      'Documents you saved stay; close Office apps before cleaning',
    ),
    'media-cache': r('Media cache', 'Cached artwork and media data of media apps', CACHE),
    'media-analysis-cache': r(
      'Media analysis cache',
      'Data that the system media analysis keeps for photos and videos',
      APPLE,
    ),
    'core-device-cache': r(
      'Device connection cache',
      'Cached data of connected phones and tablets',
      'Devices connect as before; their details are read again',
    ),
    'wallpaper-agent-cache': r(
      'Wallpaper cache',
      'Downloaded and cached dynamic wallpapers',
      'The current wallpaper stays; other wallpapers download again when chosen',
    ),
    'google-updater-cache': r('Google updater cache', 'Update packages that the Google updater downloaded', UPDATE),
    'electron-cache': r('Desktop app web caches', 'Shared web caches of desktop apps built on web technology', RENDER),
    'telegram-temporary-cache': r(
      'Telegram temporary files',
      'Temporary media and cached files of Telegram Desktop',
      'Chats stay in the cloud; media downloads again when opened',
    ),
    'vlc-cache': r('VLC cache', 'Cached artwork and media library data of VLC', CACHE),
    'ea-rendering-cache': r(
      'EA app rendering cache',
      'Rendering and web caches of the EA app',
      'Installed games and saves stay; only interface caches are removed',
    ),
    'steam-rendering-cache': r(
      'Steam rendering cache',
      'Rendering and web caches of the Steam client',
      'Installed games and saves stay; only interface caches are removed',
    ),
    'battlenet-cache': r(
      'Battle.net cache',
      'Cached data of the Battle.net launcher',
      'Installed games and saves stay; the launcher rebuilds its cache',
    ),
    'spotify-rendering-cache': r(
      'Spotify cache',
      'Cached songs and web data of the Spotify app',
      'Downloaded playlists stay; cached songs stream again when played',
    ),
    'dropbox-rendering-cache': r(
      'Dropbox rendering cache',
      'Rendering and web caches of the Dropbox app',
      'Your synced files stay; only interface caches are removed',
    ),
    'game-launcher-cache': r(
      'Game launcher caches',
      'Web caches of game launchers',
      'Installed games and saves stay; only launcher caches are removed',
    ),
    'douyin-live-updater-cache': r(
      'Douyin Live updater cache',
      'Update packages that the Douyin Live companion downloaded',
      UPDATE,
    ),
    'wechat-diagnostic-cache': r('WeChat logs', 'Diagnostic logs and crash data written by WeChat', DIAG),
    'obs-diagnostic-cache': r(
      'OBS Studio old logs and crash reports',
      'Log files and crash reports of OBS Studio older than 14 days',
      'Recordings, scenes and profiles stay. Close OBS Studio first',
    ),
    'teams-msix-cache': r(
      'Teams (new) web cache',
      'Web view caches of the new Teams app installed from the Store',
      'Chats, meetings and sign-in stay. Close Teams first; it may load a little slower the first time',
    ),
    'zoom-diagnostic-cache': r(
      'Zoom old logs',
      'Zoom log files older than 14 days',
      'Meetings, recordings and settings stay. Close Zoom first',
    ),
    'mindmap-rendering-cache': r(
      'Thoughtgrove rendering cache',
      'Web and graphics caches of the Thoughtgrove mind-mapping app',
      'Your maps and settings stay. Close Thoughtgrove first; it rebuilds the cache when needed',
    ),
  },
  container: {
    'docker-desktop-rendering-cache': r(
      'Docker Desktop rendering cache',
      'Rendering and web caches of the Docker Desktop dashboard',
      'Images, containers and volumes stay; only dashboard caches are removed',
    ),
  },
  browser: {
    'chrome-cache': r('Chrome cache', 'Cached pages, images and scripts of Google Chrome', BROWSER),
    'edge-cache': r('Edge cache', 'Cached pages, images and scripts of Microsoft Edge', BROWSER),
    'edge-offline-cache': r(
      'Edge offline data',
      'Offline copies and service worker caches of Microsoft Edge',
      'Sites you use offline load from the network again',
    ),
    'chrome-offline-cache': r(
      'Chrome offline data',
      'Offline copies and service worker caches of Google Chrome',
      'Sites you use offline load from the network again',
    ),
    'brave-cache': r('Brave cache', 'Cached pages, images and scripts of Brave', BROWSER),
    'arc-cache': r('Arc cache', 'Cached pages, images and scripts of Arc', BROWSER),
    'vivaldi-cache': r('Vivaldi cache', 'Cached pages, images and scripts of Vivaldi', BROWSER),
    'chromium-cache': r('Chromium cache', 'Cached pages, images and scripts of Chromium', BROWSER),
    'firefox-cache': r('Firefox cache', 'Cached pages, images and scripts of Firefox', BROWSER),
    'opera-cache': r('Opera cache', 'Cached pages, images and scripts of Opera', BROWSER),
    'duckduckgo-cache': r(
      'DuckDuckGo browser cache',
      'Temporary website and graphics files saved by the DuckDuckGo browser',
      'Bookmarks, passwords, history and sign-ins stay. Close the browser first',
    ),
    'gecko-family-cache': r(
      'Floorp, LibreWolf and Waterfox cache',
      'Temporary website files of Firefox-based browsers and mail apps',
      'Bookmarks, passwords, history and mail stay. Close these apps first',
    ),
  },
  dev: {
    'xcode-derived-data': r('Xcode derived data', 'Build products and indexes that Xcode keeps for projects', BUILD),
    'xcode-auxiliary-cache': r('Xcode caches', 'Auxiliary caches of Xcode and its tools', CACHE),
    'npm-cache': r('npm cache', 'Package tarballs cached by npm', PACKAGES),
    'npx-cache': r(
      'npx cache',
      'Packages that npx downloaded to run commands',
      'Commands download their packages again the next time they run',
    ),
    'node-gyp-cache': r(
      'node-gyp headers',
      'Node.js headers that node-gyp downloaded to build native modules',
      'Headers download again the next time a native module is built',
    ),
    'pnpm-cache': r('pnpm store', 'Content-addressed package store and metadata cache of pnpm', PACKAGES),
    'yarn-cache': r('Yarn cache', 'Package archives cached by Yarn', PACKAGES),
    'pip-cache': r('pip cache', 'Wheels and downloads cached by pip', PACKAGES),
    'python-cache': r('Python caches', 'Cached data of Python tools and interpreters', CACHE),
    'python-tooling-cache': r(
      'Python tool caches',
      'Caches of Python linters, type checkers and test runners',
      'Tools rebuild their caches; the first run may be slower',
    ),
    'uv-cache': r('uv cache', 'Packages and built wheels cached by uv', PACKAGES),
    'dart-analysis-cache': r(
      'Dart analysis cache',
      'Analysis data that the Dart analysis server keeps',
      'Editors analyse projects again on the next start',
    ),
    'node-tooling-cache': r(
      'Node.js tool caches',
      'Caches of Node.js build tools and bundlers',
      'Tools rebuild their caches; the first build may be slower',
    ),
    'cargo-cache': r('Cargo registry cache', 'Crate archives and the registry index cached by Cargo', PACKAGES),
    'cargo-extracted-sources': r(
      'Cargo crate sources',
      'Crate sources that Cargo unpacked from its registry cache',
      'Sources are unpacked again on the next build',
    ),
    'go-cache': r(
      'Go build cache',
      'Compiled packages and test results cached by Go',
      'Go compiles packages again on the next build',
    ),
    'go-module-cache': r('Go module cache', 'Module sources downloaded by Go', PACKAGES),
    'homebrew-cache': r(
      'Homebrew downloads',
      'Bottles and source archives that Homebrew downloaded',
      'Installed packages stay; downloads happen again when a package is reinstalled',
    ),
    'cocoapods-cache': r('CocoaPods cache', 'Pod downloads and spec repositories cached by CocoaPods', PACKAGES),
    'swiftpm-cache': r('Swift Package Manager cache', 'Package repositories cached by Swift Package Manager', PACKAGES),
    'vscode-cache': r(
      'VS Code cache',
      'Cached data, logs and downloaded update packages of Visual Studio Code',
      'Extensions and settings stay; the editor rebuilds its cache',
    ),
    'editor-cache': r(
      'Code editor caches',
      'Caches and logs of code editors built on web technology',
      'Extensions and settings stay; the editor rebuilds its cache',
    ),
    'qoder-rendering-cache': r('Qoder rendering cache', 'Rendering and web caches of the Qoder editor', RENDER),
    'browser-automation-cache': r(
      'Browser automation downloads',
      'Browser builds that automation and testing tools downloaded',
      'Tools download their browsers again the next time tests run',
    ),
    'visual-studio-cache': r(
      'Visual Studio cache',
      'Component caches and temporary files of Visual Studio',
      'Projects stay; Visual Studio rebuilds its caches',
    ),
    'jetbrains-cache': r(
      'JetBrains IDE caches',
      'Indexes, caches and logs of JetBrains IDEs',
      'Projects and settings stay; the IDE indexes projects again when opened',
    ),
    'android-cache': r(
      'Android build cache',
      'Build caches of Android Studio and the Android tools',
      'Projects rebuild their caches on the next build',
    ),
    'android-user-cache': r('Android tool caches', 'Per-user caches of the Android SDK tools', CACHE),
    'package-manager-cache': r(
      'Package manager caches',
      'Downloads cached by system package managers',
      'Installed software stays; packages download again when reinstalled',
    ),
    'nuget-cache': r('NuGet cache', 'Packages and HTTP data cached by NuGet', PACKAGES),
    'qclaw-compile-cache': r(
      'QClaw compile cache',
      'Compilation cache of QClaw',
      'QClaw compiles again on the next run',
    ),
    'maven-cache': r('Maven repository', 'Artifacts downloaded into the local Maven repository', PACKAGES),
    'gradle-cache': r(
      'Gradle caches',
      'Dependencies and build caches of Gradle',
      'Dependencies download again and the next build takes longer',
    ),
    'user-tool-cache': r('Command-line tool caches', 'Caches that command-line tools keep in your cache folder', CACHE),
    'build-accelerator-cache': r(
      'Build accelerator cache',
      'Objects cached by compiler caches to speed up builds',
      'The next builds compile from scratch and take longer',
    ),
    'sccache-cache': r(
      'sccache cache',
      'Compiled objects cached by sccache',
      'The next builds compile from scratch and take longer',
    ),
    'jvm-tooling-cache': r(
      'JVM tool caches',
      'Caches of JVM build tools and language servers',
      'Tools rebuild their caches; the first run may be slower',
    ),
    'ccache-cache': r(
      'ccache compiler cache',
      'Compiled objects that ccache keeps to speed up C and C++ builds',
      'The ccache settings file stays. The next builds take longer while the cache fills again',
    ),
    'copilot-cli-cache': r(
      'Copilot command-line cache',
      'Downloaded packages and caches of the Copilot command-line tool',
      'Sign-in and settings stay. Close the tool first; it downloads what it needs again',
    ),
    'hex-cache': r(
      'Hex package cache',
      'Packages that the Hex package manager of Elixir and Erlang downloaded',
      'Projects stay. Packages download again the next time a project needs them',
    ),
  },
  ai: {
    'huggingface-xet-cache': r(
      'Hugging Face transfer cache',
      'Chunk cache of Hugging Face downloads, not the models themselves',
      'Downloaded models stay; later downloads may be slower',
    ),
  },
  special: {
    'xcode-device-support': r(
      'Xcode device support',
      'Debug symbols that Xcode copied from connected devices',
      'Symbols are copied again the next time the device is connected',
    ),
    'xcode-simulator-runtime': r(
      'Unused simulator runtimes',
      'Simulator runtimes that no installed Xcode uses',
      'Runtimes can be downloaded again from Xcode',
    ),
    'xcode-archives': r(
      'Xcode archives',
      'App archives that Xcode created for distribution',
      'Archives and their debug symbols are removed for good',
    ),
    'additional-user-caches': r('Other app caches', 'Caches of other apps found in your cache folder', CACHE),
    'ai-model-hugging-face': r(
      'Hugging Face models',
      'Models and datasets downloaded into the Hugging Face cache',
      MODEL,
    ),
    'ai-model-whisper': r('Whisper models', 'Speech recognition models downloaded by Whisper', MODEL),
    'ai-model-pytorch': r('PyTorch models', 'Pretrained weights downloaded by PyTorch', MODEL),
    'ai-cache-pytorch-hub-repositories': r(
      'PyTorch Hub repositories',
      'Model repositories that PyTorch Hub downloaded',
      'Repositories download again when a model from them is loaded',
    ),
    'ai-model-modelscope': r('ModelScope models', 'Models downloaded into the ModelScope cache', MODEL),
    'ai-model-keras': r('Keras models', 'Pretrained models and datasets downloaded by Keras', MODEL),
    'ai-model-openai-clip': r('CLIP models', 'CLIP model weights downloaded for image and text matching', MODEL),
    'ai-model-tensorflow-hub': r('TensorFlow Hub models', 'Modules downloaded into the TensorFlow Hub cache', MODEL),
    'ai-model-lm-studio': r('LM Studio models', 'Language models downloaded in LM Studio', MODEL),
    'ai-model-ollama': r('Ollama models', 'Language models pulled with Ollama', MODEL),
    'ai-model-coqui-tts': r('Coqui TTS models', 'Speech synthesis models downloaded by Coqui TTS', MODEL),
    'ai-model-gpt4all': r('GPT4All models', 'Language models downloaded in GPT4All', MODEL),
    'ai-model-jan': r('Jan models', 'Language models downloaded in Jan', MODEL),
    'docker-build-cache': r(
      'Docker build cache',
      'Build cache of the container engine that no image uses',
      'Images and containers stay; the next builds take longer',
    ),
    'conda-cache': r(
      'Conda package cache',
      'Package archives and unpacked packages cached by conda',
      'Environments stay; packages download again when needed',
    ),
    'codex-archived-sessions': r(
      'Archived Codex sessions',
      'Coding agent sessions that you archived',
      'Archived sessions are removed for good and cannot be reopened',
    ),
    'rust-toolchains': r(
      'Unused Rust toolchains',
      'Rust toolchains that are not your default',
      'Toolchains can be installed again with rustup',
    ),
    'dropbox-cache': r(
      'Dropbox cache',
      'The hidden cache folder of Dropbox',
      'Your synced files stay; Dropbox recreates its cache',
    ),
    'windows-recycle-bin': r('Recycle Bin', 'Files and folders in the Recycle Bin', 'Emptied items cannot be restored'),
    'windows-system-logs': r('System logs', 'Log files that Windows and its services wrote', DIAG),
    'windows-internet-cache': r(
      'Internet cache',
      'Temporary internet files of the system',
      'Web content loads from the network again',
    ),
    'windows-delivery-optimization': r(
      'Delivery Optimization files',
      'Update files that Windows kept to share with other devices',
      'Windows downloads updates again when needed',
    ),
    'windows-defender-cache': r(
      'Defender scan history',
      'Scan history and temporary files of Microsoft Defender',
      'Protection stays on; only records of earlier scans are removed',
    ),
    'windows-update-cleanup': r(
      'Windows Update cleanup',
      'Old update files that Windows no longer needs',
      'Installed updates can no longer be uninstalled afterwards',
    ),
    'macos-universal-binaries': r(
      'Unused app architectures',
      'Code for processor types this computer does not use, inside universal apps',
      'Apps keep running here but can no longer run on other processor types',
    ),
  },
  project: {
    'rust-build-artifacts': r('Rust build output', 'The target folders of Rust projects', BUILD),
    'node-build-artifacts': r(
      'Node.js dependencies and builds',
      'node_modules and build output folders of Node.js projects',
      'Source code stays; run the install and build again to restore them',
    ),
    'react-native-build-artifacts': r(
      'React Native build output',
      'Native build folders of React Native projects',
      BUILD,
    ),
    'python-build-artifacts': r(
      'Python build output',
      'Virtual environments, caches and build folders of Python projects',
      'Source code stays; recreate the environment and rebuild to restore them',
    ),
    'maven-build-artifacts': r('Maven build output', 'The target folders of Maven projects', BUILD),
    'gradle-build-artifacts': r('Gradle build output', 'Build folders and project caches of Gradle projects', BUILD),
    'sbt-build-artifacts': r('sbt build output', 'The target folders of sbt projects', BUILD),
    'dotnet-build-artifacts': r('.NET build output', 'The bin and obj folders of .NET projects', BUILD),
    'swift-build-artifacts': r('Swift build output', 'The .build folders of Swift packages', BUILD),
    'flutter-build-artifacts': r('Flutter build output', 'Build folders and tool caches of Flutter projects', BUILD),
    'cmake-build-artifacts': r('CMake build folders', 'Build folders that CMake generated for projects', BUILD),
    'zig-build-artifacts': r('Zig build output', 'The zig-out and cache folders of Zig projects', BUILD),
    'godot-build-artifacts': r(
      'Godot import cache',
      'The imported-asset folders of Godot projects',
      'Assets are imported again when the project is opened',
    ),
    'elixir-build-artifacts': r(
      'Elixir build output',
      'The _build and deps folders of Elixir projects',
      'Source code stays; fetch dependencies and compile again to restore them',
    ),
    'terraform-build-artifacts': r(
      'Terraform working data',
      'Provider plugins and modules in .terraform folders',
      'State files stay; run init again to restore providers',
    ),
    'unity-build-artifacts': r(
      'Unity library cache',
      'The Library and Temp folders of Unity projects',
      'Assets are imported again when the project is opened, which can take long',
    ),
    'unreal-build-artifacts': r(
      'Unreal build output',
      'Intermediate, Saved and DerivedDataCache folders of Unreal projects',
      'The editor rebuilds them when the project is opened, which can take long',
    ),
    'cocoapods-build-artifacts': r(
      'CocoaPods project pods',
      'The Pods folders of projects that use CocoaPods',
      'Run pod install again to restore them',
    ),
    'haskell-build-artifacts': r(
      'Haskell build output',
      'The dist-newstyle and .stack-work folders of Haskell projects',
      BUILD,
    ),
    'composer-build-artifacts': r(
      'Composer dependencies',
      'The vendor folders of PHP projects that use Composer',
      'Run composer install again to restore them',
    ),
    'jupyter-build-artifacts': r(
      'Jupyter checkpoints',
      'Checkpoint folders that Jupyter saved next to notebooks',
      'Notebooks stay; earlier checkpoints can no longer be restored',
    ),
    'pixi-build-artifacts': r(
      'Pixi environments',
      'The .pixi environment folders of projects',
      'Run pixi install again to restore them',
    ),
    'autoconf-cache': r('Autoconf caches', 'autom4te.cache folders of Autoconf projects', BUILD),
    'clojure-cli-cache': r('Clojure CLI caches', 'The .cpcache folders of Clojure projects', BUILD),
    'dune-build-artifacts': r('Dune build output', 'The _build folders of OCaml projects built with Dune', BUILD),
    'leiningen-build-artifacts': r('Leiningen build output', 'The target folders of Leiningen projects', BUILD),
    'meson-build-artifacts': r('Meson build output', 'Build folders of Meson projects', BUILD),
    'mill-build-artifacts': r('Mill build output', 'The out folders of Mill projects', BUILD),
    'pants-workdir': r('Pants work folders', 'The .pants.d work folders of Pants projects', BUILD),
    'rails-cache': r('Rails caches', 'The tmp/cache folders of Ruby on Rails projects', BUILD),
    'rebar-build-artifacts': r('Rebar build output', 'The _build folders of Erlang projects built with Rebar', BUILD),
  },
}
