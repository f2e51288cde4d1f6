// The settings page's first tab: hotkey, language, theme, microphone, mute while dictating, the
// pill's style, visibility and position, and the paste-last shortcut. Every control changes the
// main window's state; only the microphone list is fetched here (by the settings page).
import type { ComponentChildren } from "preact";
import { HOTKEY_OPTIONS, HotkeyKeys, hotkeyLabel } from "../ui/hotkeys";
import { interpolate, LANGUAGES, type LanguageCode } from "../i18n/languages";
import type { Strings } from "../i18n/types";
import type { SettingsViewProps } from "./settings_props";
import type { PillVisibility, ThemeMode } from "../store/storage";
import { textDirectionOf } from "../store/text";
import type { Theme } from "../ui/theme";
import { Isolated } from "../ui/bidi";
import { IndicatorPreview } from "./indicator_preview";

type SettingsKey = keyof Strings["settings"];
interface Choice {
  value: string;
  label: SettingsKey;
  description?: SettingsKey;
}

export const THEME_OPTIONS: readonly Choice[] = [
  { value: "system", label: "themeSystem" },
  { value: "light", label: "themeLight" },
  { value: "dark", label: "themeDark" },
  { value: "midnight", label: "themeMidnight" },
  { value: "neon", label: "themeNeon" },
  { value: "forest", label: "themeForest" },
];

export const PILL_STYLES: readonly Choice[] = [
  { value: "classic", label: "styleClassic", description: "styleClassicDesc" },
  { value: "glow", label: "styleGlow", description: "styleGlowDesc" },
  { value: "compact", label: "styleCompact", description: "styleCompactDesc" },
  { value: "wave", label: "styleWave", description: "styleWaveDesc" },
  { value: "badge", label: "styleBadge", description: "styleBadgeDesc" },
  { value: "off", label: "styleOff", description: "styleOffDesc" },
];

export const PILL_VISIBILITIES: readonly Choice[] = [
  { value: "auto", label: "visAuto", description: "visAutoDesc" },
  { value: "always", label: "visAlways", description: "visAlwaysDesc" },
];

export const PILL_POSITIONS: readonly Choice[] = [
  { value: "cursor", label: "posCursor", description: "posCursorDesc" },
  { value: "fixed-bottom", label: "posBottom", description: "posBottomDesc" },
];

const THEME_NAMES: Record<Theme, SettingsKey> = {
  light: "themeLight",
  dark: "themeDark",
  midnight: "themeMidnight",
  neon: "themeNeon",
  forest: "themeForest",
};

// The paste-last shortcut as the backend's key tap reads it on Linux.
const PASTE_LAST_LABEL = "Ctrl + Super + V";

/** The text around the hotkey's key caps; a text without the placeholder reads "Hold … and speak." */
export function splitHoldShortcut(text: string): [string, string] {
  const at = text.indexOf("{hotkey}");
  if (at < 0) return ["Hold ", " and speak."];
  return [text.slice(0, at), text.slice(at + "{hotkey}".length)];
}

function describe(choices: readonly Choice[], value: string, s: Strings["settings"]): string {
  const key = choices.find((c) => c.value === value)?.description;
  return key ? s[key] : "";
}

function Row(props: { id: string; label: string; value: ComponentChildren; children?: ComponentChildren }) {
  return (
    <div class="card-row settings-row" data-row={props.id}>
      <div class="settings-row-text">
        <div class="settings-row-label" id={`settings-${props.id}`}>
          {props.label}
        </div>
        <div class="settings-row-value">{props.value}</div>
      </div>
      {props.children && <div class="settings-row-control">{props.children}</div>}
    </div>
  );
}

function Menu(props: {
  id: string;
  value: string;
  options: { value: string; label: string }[];
  onChange: (value: string) => void;
  disabled?: boolean;
  onFocus?: () => void;
}) {
  // The closed menu shows the chosen entry in that entry's own direction, so a long English name
  // on an Arabic page is cut at its end, not its beginning.
  const chosen = props.options.find((o) => o.value === props.value)?.label ?? "";
  return (
    <select
      class="select"
      aria-labelledby={`settings-${props.id}`}
      title={chosen}
      dir={textDirectionOf(chosen)}
      value={props.value}
      disabled={props.disabled}
      onFocus={props.onFocus}
      onChange={(e) => props.onChange((e.currentTarget as HTMLSelectElement).value)}
    >
      {props.options.map((o) => (
        <option key={o.value} value={o.value} title={o.label}>
          {o.label}
        </option>
      ))}
    </select>
  );
}

export interface GeneralTabProps extends SettingsViewProps {
  devices: string[];
  onMicrophoneMenuFocus: () => void;
}

export function GeneralTab(props: GeneralTabProps) {
  const s = props.strings.settings;
  const { settings, theme } = props;
  const local = (choices: readonly Choice[]) => choices.map((c) => ({ value: c.value, label: s[c.label] }));

  const [before, after] = splitHoldShortcut(s.holdShortcut);
  const language = LANGUAGES.find((l) => l.code === settings.language)?.nativeName ?? "English";
  const themeName = s[THEME_NAMES[theme.resolved]];
  const appearance = theme.mode === "system" ? interpolate(s.themeSystemWith, { theme: themeName }) : themeName;
  const micLabel = props.selectedMicrophone ?? s.systemDefault;
  const pillOff = settings.pillStyle === "off";

  return (
    <section class="settings-general">
      <h2 class="section-label">{s.general}</h2>
      <div class="card">
        <Row
          id="hotkey"
          label={s.hotkey}
          value={
            <>
              {before}
              <HotkeyKeys label={hotkeyLabel(settings.hotkey)} />
              {after}
            </>
          }
        >
          <Menu
            id="hotkey"
            value={settings.hotkey}
            options={HOTKEY_OPTIONS.map((o) => ({ value: o.value, label: o.label }))}
            onChange={props.onHotkeyChange}
          />
        </Row>
        <Row id="language" label={s.language} value={language}>
          <Menu
            id="language"
            value={settings.language}
            options={LANGUAGES.map((l) => ({ value: l.code, label: l.nativeName }))}
            onChange={(code) => props.onLanguageChange(code as LanguageCode)}
          />
        </Row>
        <Row id="appearance" label={s.appearance} value={appearance}>
          <Menu
            id="appearance"
            value={theme.mode}
            options={local(THEME_OPTIONS)}
            onChange={(mode) => theme.setThemeMode(mode as ThemeMode)}
          />
        </Row>
        <Row id="microphone" label={s.microphone} value={
            <>
              {s.micDesc} <Isolated text={s.micCurrent} values={{ label: micLabel }} />
            </>
          }
        >
          <Menu
            id="microphone"
            value={props.selectedMicrophone ?? ""}
            options={[{ value: "", label: s.systemDefault }, ...props.devices.map((d) => ({ value: d, label: d }))]}
            onFocus={props.onMicrophoneMenuFocus}
            onChange={(name) => props.onMicrophoneChange(name === "" ? null : name)}
          />
        </Row>
        <Row id="mute" label={s.muteSpeakers} value={s.muteSpeakersDesc}>
          <button
            type="button"
            class={`settings-toggle${props.muteSpeakers ? " on" : ""}`}
            aria-pressed={props.muteSpeakers}
            aria-labelledby="settings-mute"
            onClick={() => props.onMuteChange(!props.muteSpeakers)}
          >
            <span class="settings-toggle-knob" />
          </button>
        </Row>
        <Row id="style" label={s.indicatorStyle} value={describe(PILL_STYLES, settings.pillStyle, s)}>
          <IndicatorPreview style={settings.pillStyle} strings={props.strings} />
          <Menu id="style" value={settings.pillStyle} options={local(PILL_STYLES)} onChange={props.onPillStyleChange} />
        </Row>
        <Row id="visibility" label={s.indicatorVisibility} value={describe(PILL_VISIBILITIES, settings.pillVisibility, s)}>
          <Menu
            id="visibility"
            value={settings.pillVisibility}
            options={local(PILL_VISIBILITIES)}
            disabled={pillOff}
            onChange={(v) => props.onPillVisibilityChange(v as PillVisibility)}
          />
        </Row>
        <Row
          id="position"
          label={s.indicatorPosition}
          value={describe(PILL_POSITIONS, settings.pillPosition, s) || s.posCursorDesc}
        >
          <Menu
            id="position"
            value={settings.pillPosition}
            options={local(PILL_POSITIONS)}
            disabled={pillOff}
            onChange={props.onPillPositionChange}
          />
        </Row>
        <Row
          id="paste-last"
          label={s.pasteLast}
          value={
            <>
              {s.pasteHintPrefix}{" "}
              <HotkeyKeys label={PASTE_LAST_LABEL} />{" "}
              {s.pasteHintSuffix}
            </>
          }
        />
      </div>
    </section>
  );
}
