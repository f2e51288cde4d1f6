// The settings page: its title, the four tabs and the active tab's content. The tab is the main
// window's state, so it survives leaving the page. The microphone list, the model lists with their
// downloads, the secure-input poll and the build status live here, for as long as the page is shown.
import { useCallback, useEffect, useState } from "preact/hooks";
import { invoke } from "../bridge/bridge";
import { GearIcon, InfoIcon, LockIcon, MicrophoneIcon } from "../ui/icons";
import type { SettingsTab } from "../main_window/types";
import type { SettingsViewProps } from "./settings_props";
import "../styles/settings.css";
import "../styles/settings_tabs.css";
import { AboutTab } from "./about_tab";
import { EngineTab, useModelCatalogue } from "./engine_tab";
import { GeneralTab } from "./general_tab";
import { PermissionsTab, useSettingsPageStatus } from "./permissions_tab";

const TABS: { tab: SettingsTab; label: "general" | "aiSpeechEngine" | "permissions" | "about"; Icon: () => preact.JSX.Element }[] = [
  { tab: "general", label: "general", Icon: GearIcon },
  { tab: "engine", label: "aiSpeechEngine", Icon: MicrophoneIcon },
  { tab: "permissions", label: "permissions", Icon: LockIcon },
  { tab: "about", label: "about", Icon: InfoIcon },
];

export function SettingsView(props: SettingsViewProps) {
  const s = props.strings.settings;
  const [devices, setDevices] = useState<string[]>([]);
  const pending = props.pendingPermissions.length;
  const catalogue = useModelCatalogue(props);
  const pageStatus = useSettingsPageStatus();

  const refreshDevices = useCallback(() => {
    invoke("list_audio_devices").then(
      (names) => setDevices(Array.isArray(names) ? names.filter((n) => typeof n === "string") : []),
      (error) => console.error("list_audio_devices error:", error),
    );
  }, []);
  useEffect(() => {
    if (props.tab === "general" || props.tab === "engine") refreshDevices();
  }, [props.tab]);

  let content;
  if (props.tab === "general") {
    content = <GeneralTab {...props} devices={devices} onMicrophoneMenuFocus={refreshDevices} />;
  } else if (props.tab === "engine") {
    content = <EngineTab {...props} catalogue={catalogue} />;
  } else if (props.tab === "permissions") {
    content = <PermissionsTab {...props} secureInput={pageStatus.secureInput} build={pageStatus.build} />;
  } else {
    content = <AboutTab {...props} />;
  }

  return (
    <main class="page settings">
      <h1 class="page-title">{s.title}</h1>
      <div class="settings-tabs" role="tablist">
        {TABS.map(({ tab, label, Icon }) => {
          const marked = tab === "permissions" && pending > 0;
          return (
            <button
              key={tab}
              type="button"
              role="tab"
              data-tab={tab}
              aria-selected={props.tab === tab}
              class={`settings-tab${props.tab === tab ? " active" : ""}${marked ? " needs-access" : ""}`}
              onClick={() => props.onTabChange(tab)}
            >
              <Icon />
              <span>{s[label]}</span>
              {marked && <span class="settings-tab-badge">{pending}</span>}
            </button>
          );
        })}
      </div>
      <div class="settings-content" role="tabpanel">
        {content}
      </div>
    </main>
  );
}
