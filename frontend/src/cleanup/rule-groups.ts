import { IconNames } from '../icons/icon-names'
import { CleanupSelection, type SelectionLevel } from './cleanup-selection'
import type { ApplicationLeftoverScanResult, CleanupSourceSelection, PresentedCleanupRule } from './records'

// The rule list's categories: which selectable rules each group shows, in which
// order, with which icon, and where the application leftovers row stands.

export const cleanupCategoryOrder = [
  'system',
  'userCache',
  'application',
  'browser',
  'applicationOptimization',
  'ai',
  'development',
  'xcode',
  'container',
  'project',
] as const
export type CleanupRuleGroup = (typeof cleanupCategoryOrder)[number]

export const LEFTOVERS_ROW_ID = 'application-leftovers'

export interface CategoryGroup {
  id: CleanupRuleGroup
  rules: PresentedCleanupRule[]
  bytes: number
  selectedBytes: number
  selection: SelectionLevel
}

export interface CategoryRow {
  kind: 'category' | 'leftovers'
  id: string
}

export const categoryIcons: Readonly<Record<CleanupRuleGroup, string>> = {
  system: IconNames.cleanupSystemCache,
  userCache: IconNames.cleanupUserCache,
  application: IconNames.cleanupApplicationCache,
  browser: IconNames.cleanupBrowserData,
  development: IconNames.cleanupDeveloperTools,
  project: IconNames.cleanupProjectArtifacts,
  xcode: IconNames.brandXcode,
  applicationOptimization: IconNames.cleanupApplicationOptimization,
  ai: IconNames.cleanupAiModelCache,
  container: IconNames.cleanupContainerCache,
}

export function groupCleanupRules(
  rules: readonly PresentedCleanupRule[],
  selected: readonly string[],
  selections: readonly CleanupSourceSelection[],
): CategoryGroup[] {
  const collator = new Intl.Collator()
  const groups: CategoryGroup[] = []
  for (const id of cleanupCategoryOrder) {
    const members = rules
      .filter((rule) => rule.selectable && rule.group === id)
      .sort((a, b) => b.bytes - a.bytes || collator.compare(a.name, b.name))
    if (members.length === 0) continue
    const levels = members.map((rule) => CleanupSelection.ruleSelectionLevel(rule, selected, selections))
    const selection: SelectionLevel = levels.every((level) => level === 'all')
      ? 'all'
      : levels.every((level) => level === 'none')
        ? 'none'
        : 'partial'
    groups.push({
      id,
      rules: members,
      bytes: members.reduce((sum, rule) => sum + rule.bytes, 0),
      selectedBytes: CleanupSelection.selectedBytes(members, selected, selections),
      selection,
    })
  }
  return groups
}

/** The sidebar rows: categories in order, the leftovers row after browsers, else applications, else third. */
export function categoryRows(
  groups: readonly CategoryGroup[],
  leftovers: ApplicationLeftoverScanResult | null,
): CategoryRow[] {
  const rows: CategoryRow[] = groups.map((group) => ({ kind: 'category', id: group.id }))
  if (!leftovers?.supported || leftovers.candidates.length === 0) return rows
  const after = (id: string) => rows.findIndex((row) => row.id === id)
  const browser = after('browser')
  const application = after('application')
  const position = browser >= 0 ? browser + 1 : application >= 0 ? application + 1 : Math.min(3, rows.length)
  rows.splice(position, 0, { kind: 'leftovers', id: LEFTOVERS_ROW_ID })
  return rows
}

/** A rule opens when there is more to see than its card. */
export function isExpandable(rule: PresentedCleanupRule): boolean {
  return (
    rule.sources.length > 0 ||
    rule.selectable ||
    rule.requiresAppClose ||
    rule.runningProcesses.length > 0 ||
    rule.description.trim() !== '' ||
    rule.impact.trim() !== ''
  )
}

export const isAggregateOnly = (rule: PresentedCleanupRule) => rule.selectable && rule.sources.length === 0

export function ruleIcon(rule: Pick<PresentedCleanupRule, 'ruleId' | 'group'>): string {
  return ruleIconTable[rule.ruleId] ?? categoryIcons[rule.group as CleanupRuleGroup] ?? IconNames.deepCleanup
}

/** The first page of a long source list, and how many more each further page shows. */
export const SOURCE_PAGE_FIRST = 10
export const SOURCE_PAGE_MORE = 50

export const ruleIconTable: Readonly<Record<string, string>> = {
  'system.user-temp': IconNames.cleanupTemporaryFiles,
  'system.darwin-user-cache': IconNames.cleanupStaleCache,
  'system.old-diagnostic-logs': IconNames.cleanupDiagnosticLogs,
  'system.crash-dumps': IconNames.cleanupCrashReports,
  'system.error-reports': IconNames.cleanupCrashReports,
  'system.geo-services-cache': IconNames.cleanupLocationCache,
  'system.help-cache': IconNames.help,
  'system.parsecd-cache': IconNames.search,
  'system.quicklook-cache': IconNames.cleanupPreviewCache,
  'system.stale-partial-downloads': IconNames.download,
  'system.thumbnail-cache': IconNames.fileImage,
  'system.apple-media-cache': IconNames.brandApple,
  'system.apple-intelligence-cache': IconNames.brandApple,
  'app.apple-mail-cache': IconNames.brandApple,
  'app.iwork-cache': IconNames.brandApple,
  'app.core-device-cache': IconNames.brandApple,
  'system.directx-shader-cache': IconNames.brandWindows,
  'special.windows-system-logs': IconNames.brandWindows,
  'special.windows-internet-cache': IconNames.brandWindows,
  'special.windows-delivery-optimization': IconNames.brandWindows,
  'special.windows-defender-cache': IconNames.brandWindows,
  'special.windows-update-cleanup': IconNames.brandWindows,
  'special.windows-recycle-bin': IconNames.trash,
  'app.slack-cache': IconNames.brandSlack,
  'app.claude-cache': IconNames.cleanupAiModelCache,
  'app.lm-studio-cache': IconNames.cleanupAiModelCache,
  'app.discord-cache': IconNames.brandDiscord,
  'app.zoom-cache': IconNames.brandZoom,
  'app.zoom-diagnostic-cache': IconNames.brandZoom,
  'app.teams-cache': IconNames.brandTeams,
  'app.teams-msix-cache': IconNames.brandTeams,
  'app.chatgpt-cache': IconNames.brandOpenai,
  'special.ai-model-openai-clip': IconNames.brandOpenai,
  'special.codex-archived-sessions': IconNames.brandOpenai,
  'app.douyin-live-updater-cache': IconNames.video,
  'app.media-analysis-cache': IconNames.video,
  'app.media-cache': IconNames.video,
  'app.obs-diagnostic-cache': IconNames.video,
  'app.tencent-meeting-cache': IconNames.video,
  'app.electron-cache': IconNames.application,
  'app.electron-productivity-cache': IconNames.application,
  'app.figma-cache': IconNames.brandFigma,
  'app.game-launcher-cache': IconNames.game,
  'app.adobe-media-cache': IconNames.brandAdobe,
  'app.office-cache': IconNames.brandOffice,
  'app.outlook-cache': IconNames.brandOffice,
  'app.google-updater-cache': IconNames.brandGoogle,
  'app.wechat-cache': IconNames.brandWechat,
  'app.wecom-cache': IconNames.brandWechat,
  'app.wechat-diagnostic-cache': IconNames.brandWechat,
  'app.dingtalk-diagnostic-cache': IconNames.brandDingtalk,
  'app.telegram-cache': IconNames.brandTelegram,
  'app.thunderbird-cache': IconNames.mail,
  'app.whatsapp-cache': IconNames.brandWhatsapp,
  'app.wallpaper-agent-cache': IconNames.wallpaper,
  'app.wps-cache': IconNames.fileText,
  'app.qq-cache': IconNames.brandQq,
  'app.lark-renderer-cache': IconNames.brandLark,
  'browser.chrome-cache': IconNames.brandChrome,
  'browser.chrome-offline-cache': IconNames.brandChrome,
  'browser.edge-cache': IconNames.brandEdge,
  'browser.edge-offline-cache': IconNames.brandEdge,
  'browser.arc-cache': IconNames.brandArc,
  'browser.vivaldi-cache': IconNames.brandVivaldi,
  'browser.firefox-cache': IconNames.brandFirefox,
  'browser.opera-cache': IconNames.brandOpera,
  'browser.brave-cache': IconNames.cleanupBrowserData,
  'browser.chromium-cache': IconNames.cleanupBrowserData,
  'browser.duckduckgo-cache': IconNames.cleanupBrowserData,
  'browser.gecko-family-cache': IconNames.cleanupBrowserData,
  'dev.browser-automation-cache': IconNames.cleanupAutomationCache,
  'dev.build-accelerator-cache': IconNames.code,
  'dev.ccache-cache': IconNames.code,
  'dev.editor-cache': IconNames.code,
  'dev.sccache-cache': IconNames.code,
  'dev.bun-cache': IconNames.cleanupDeveloperTools,
  'dev.jvm-tooling-cache': IconNames.cleanupDeveloperTools,
  'dev.mise-cache': IconNames.cleanupDeveloperTools,
  'dev.user-tool-cache': IconNames.cleanupDeveloperTools,
  'dev.cocoapods-cache': IconNames.package,
  'dev.composer-cache': IconNames.package,
  'dev.hex-cache': IconNames.package,
  'dev.maven-cache': IconNames.package,
  'dev.nuget-cache': IconNames.package,
  'dev.package-manager-cache': IconNames.package,
  'dev.rubygems-cache': IconNames.package,
  'dev.npm-cache': IconNames.brandNpm,
  'dev.npx-cache': IconNames.brandNpm,
  'dev.node-gyp-cache': IconNames.brandNodejs,
  'dev.node-tooling-cache': IconNames.brandNodejs,
  'dev.qclaw-compile-cache': IconNames.brandNodejs,
  'project.node-build-artifacts': IconNames.brandNodejs,
  'dev.pnpm-cache': IconNames.brandPnpm,
  'dev.yarn-cache': IconNames.brandYarn,
  'dev.pip-cache': IconNames.brandPython,
  'dev.python-cache': IconNames.brandPython,
  'dev.python-tooling-cache': IconNames.brandPython,
  'dev.uv-cache': IconNames.brandPython,
  'project.python-build-artifacts': IconNames.brandPython,
  'dev.dart-analysis-cache': IconNames.brandFlutter,
  'project.flutter-build-artifacts': IconNames.brandFlutter,
  'dev.cargo-cache': IconNames.brandRust,
  'dev.cargo-extracted-sources': IconNames.brandRust,
  'special.rust-toolchains': IconNames.brandRust,
  'project.rust-build-artifacts': IconNames.brandRust,
  'dev.go-cache': IconNames.brandGo,
  'dev.go-module-cache': IconNames.brandGo,
  'dev.swiftpm-cache': IconNames.brandSwift,
  'project.swift-build-artifacts': IconNames.brandSwift,
  'dev.vscode-cache': IconNames.brandVscode,
  'dev.visual-studio-cache': IconNames.brandVisualStudio,
  'dev.android-cache': IconNames.brandAndroid,
  'dev.android-user-cache': IconNames.brandAndroid,
  'dev.deno-cache': IconNames.brandDeno,
  'dev.copilot-cli-cache': IconNames.brandGithubCopilot,
  'dev.jetbrains-cache': IconNames.brandJetbrains,
  'dev.gradle-cache': IconNames.brandGradle,
  'project.gradle-build-artifacts': IconNames.brandGradle,
  'dev.homebrew-cache': IconNames.brandHomebrew,
  'dev.xcode-derived-data': IconNames.brandXcode,
  'dev.xcode-auxiliary-cache': IconNames.brandXcode,
  'dev.xcode-simulator-cache': IconNames.brandXcode,
  'special.xcode-device-support': IconNames.brandXcode,
  'special.xcode-simulator-runtime': IconNames.brandXcode,
  'special.xcode-archives': IconNames.brandXcode,
  'ai.huggingface-xet-cache': IconNames.brandHuggingface,
  'special.ai-model-hugging-face': IconNames.brandHuggingface,
  'special.ai-model-ollama': IconNames.brandOllama,
  'special.ai-model-modelscope': IconNames.modelRepository,
  'project.react-native-build-artifacts': IconNames.brandReactNative,
  'project.dotnet-build-artifacts': IconNames.brandCSharp,
  'project.terraform-build-artifacts': IconNames.brandTerraform,
  'project.unity-build-artifacts': IconNames.brandUnity,
  'project.godot-build-artifacts': IconNames.brandGodot,
  'project.cmake-build-artifacts': IconNames.brandCmake,
  'special.docker-build-cache': IconNames.cleanupContainerCache,
  'special.macos-universal-binaries': IconNames.cleanupUniversalBinary,
}
