// What the settings page receives from the main window: its state and the callbacks that change it.
import type { LanguageCode } from "../i18n/languages";
import type { Strings } from "../i18n/types";
import type { Permissions } from "../main_window/permissions";
import type { AdvancedOption, DictationStatus, SettingsTab, ShowToast } from "../main_window/types";
import type { Engine, EngineMode, PillVisibility, StoredSettings } from "../store/storage";
import type { useTheme } from "../ui/theme";

export interface SettingsViewProps {
  strings: Strings;
  language: LanguageCode;
  settings: StoredSettings;
  tab: SettingsTab;
  onTabChange: (tab: SettingsTab) => void;
  status: DictationStatus;
  advancedOption: AdvancedOption;
  selectedMicrophone: string | null;
  muteSpeakers: boolean;
  pendingPermissions: string[];
  permissions: Permissions;
  /** Whether the system recogniser supports the language; null while checking. */
  appleSpeechAvailable: boolean | null;
  version: string;
  returningInstall: boolean;
  theme: ReturnType<typeof useTheme>;
  onHotkeyChange: (hotkey: string) => void;
  onLanguageChange: (code: LanguageCode) => void;
  onEngineChange: (engine: Engine) => void;
  onPillStyleChange: (style: string) => void;
  onPillPositionChange: (position: string) => void;
  onPillVisibilityChange: (visibility: PillVisibility) => void;
  onFormattingEnabledChange: (enabled: boolean) => void;
  onFormattingPromptChange: (prompt: string) => void;
  onEndToEndEnabledChange: (enabled: boolean) => void;
  onSttModelChange: (id: string) => void;
  onEndToEndModelChange: (id: string) => void;
  onEngineModeChange: (mode: EngineMode) => void;
  onAdvancedOptionChange: (option: AdvancedOption) => void;
  onMicrophoneChange: (name: string | null) => void;
  onMuteChange: (enabled: boolean) => void;
  onOpenPendingPermissions: () => void;
  /** Models the start did not load because the last run ended while loading them: id → text. */
  notLoadedAtStart: Record<string, string>;
  /** The user's own "Use" loaded the model. */
  onModelUsed: (id: string) => void;
  onToast: ShowToast;
}
