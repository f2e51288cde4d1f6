// The permissions tab: the three accesses with their states and actions, the guidance for
// unsigned and unbundled builds, the secure-input warning, a troubleshooting guide and a refresh.
// The secure-input poll and the build status belong to the settings page (useSettingsPageStatus).
import type { ComponentChildren } from "preact";
import { useEffect, useState } from "preact/hooks";
import { invoke } from "../bridge/bridge";
import { hotkeyLabel } from "../ui/hotkeys";
import { interpolate } from "../i18n/languages";
import type { SettingsViewProps } from "./settings_props";
import type { PermissionStatus } from "../main_window/permissions";

export type CardState = "checking" | "granted" | "denied" | "blocked" | "pending";

export function accessibilityCard(accessibility: boolean | null, fnMonitorActive: boolean | null): CardState {
  if (accessibility === null) return "checking";
  if (!accessibility) return "pending";
  return fnMonitorActive ? "granted" : "blocked";
}

export function statusCard(status: PermissionStatus, unavailableIsChecking: boolean): CardState {
  if (status === "checking" || (unavailableIsChecking && status === "unavailable")) return "checking";
  if (status === "authorized") return "granted";
  if (status === "denied" || status === "restricted") return "denied";
  return "pending";
}

export interface BuildStatus {
  is_bundled: boolean;
  signature_type: string;
}

export const SECURE_INPUT_POLL_MS = 3000;

/** How the source tree runs the app, and how it installs it (the README's two commands). */
export const DEV_RUN_COMMAND = "bash scripts/run.sh";
export const INSTALL_COMMAND = "bash scripts/install.sh";

/** While the settings page is shown: the secure-input state, polled, and the build status, once. */
export function useSettingsPageStatus(): { secureInput: boolean; build: BuildStatus | null } {
  const [secureInput, setSecureInput] = useState(false);
  const [build, setBuild] = useState<BuildStatus | null>(null);
  useEffect(() => {
    let live = true;
    const poll = () =>
      invoke("is_secure_input_active").then(
        (active) => live && setSecureInput(active === true),
        () => {},
      );
    poll();
    const timer = setInterval(poll, SECURE_INPUT_POLL_MS);
    invoke("get_build_and_signature_status").then(
      (status) => live && setBuild(status),
      (error) => console.error("get_build_and_signature_status error:", error),
    );
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, []);
  return { secureInput, build };
}

const STATUS_LABEL = {
  checking: "permChecking",
  granted: "permGranted",
  pending: "permRequired",
  denied: "permDenied",
  blocked: "permBlocked",
} as const;

function Glyph({ children }: { children: ComponentChildren }) {
  return (
    <svg width="18" height="18" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">
      {children}
    </svg>
  );
}
const KeyboardGlyph = () => (
  <Glyph>
    <rect x="2" y="6" width="20" height="12" rx="2" />
    <path d="M6 10h.01M10 10h.01M14 10h.01M18 10h.01M7 14h10" />
  </Glyph>
);
const MicGlyph = () => (
  <Glyph>
    <rect x="9" y="2" width="6" height="12" rx="3" />
    <path d="M5 10a7 7 0 0 0 14 0M12 17v4" />
  </Glyph>
);
const SpeechGlyph = () => (
  <Glyph>
    <path d="M21 12a8 8 0 0 1-11.6 7.1L4 20l1-4.4A8 8 0 1 1 21 12z" />
  </Glyph>
);
const ShieldGlyph = () => (
  <Glyph>
    <path d="M12 3l8 3v6c0 4.5-3.4 8.3-8 9-4.6-.7-8-4.5-8-9V6z" />
    <path d="M9 12l2 2 4-4" />
  </Glyph>
);
export const WarningGlyph = () => (
  <Glyph>
    <path d="M12 3l10 18H2z" />
    <path d="M12 10v5M12 18v.01" />
  </Glyph>
);
const ChevronGlyph = () => (
  <Glyph>
    <path d="M9 6l6 6-6 6" />
  </Glyph>
);
export { ShieldGlyph };

function PermissionRow(props: {
  id: string;
  icon: ComponentChildren;
  name: string;
  description: string;
  state: CardState | "required";
  label: string;
  button?: { label: string; onClick: () => void };
}) {
  const tone = props.state === "required" ? "pending" : props.state;
  return (
    <div class="card-row permission-row" data-permission={props.id} data-state={props.state}>
      <span class={`permission-icon ${tone}`}>{props.icon}</span>
      <div class="permission-text">
        <div class="permission-name">{props.name}</div>
        <div class="permission-description">{props.description}</div>
      </div>
      <span class={`status-marker ${tone}`}>{props.label}</span>
      {props.button && (
        <button type="button" class="button" onClick={props.button.onClick}>
          {props.button.label}
        </button>
      )}
    </div>
  );
}

export interface PermissionsTabProps extends SettingsViewProps {
  secureInput: boolean;
  build: BuildStatus | null;
}

export function PermissionsTab(props: PermissionsTabProps) {
  const s = props.strings.settings;
  const p = props.permissions;
  const [guideOpen, setGuideOpen] = useState(false);
  // The key as the keyboard names it (Right Ctrl, Super + Shift + D), not the stored value.
  const hotkey = hotkeyLabel(props.settings.hotkey);

  const acc = accessibilityCard(p.accessibility, p.fnMonitorActive);
  const mic = statusCard(p.microphone, false);
  const speech = statusCard(p.speech, true);
  const showSpeech = props.settings.engine === "apple" && p.speech !== "unavailable";
  const accessNeeded = acc !== "granted" && acc !== "checking";
  const build = props.build;
  const unbundled = accessNeeded && build !== null && !build.is_bundled;
  const unsigned =
    accessNeeded && build !== null && build.is_bundled && ["adhoc", "unsigned", "unknown"].includes(build.signature_type);

  const accDescription = {
    granted: interpolate(s.accActive, { hotkey }),
    blocked: s.accBlocked,
    pending: interpolate(s.accPending, { hotkey }),
    checking: s.permChecking,
    denied: s.permChecking,
  }[acc];
  const described = (state: CardState, ready: string, denied: string, needed: string) =>
    state === "granted" ? ready : state === "denied" ? denied : state === "pending" ? needed : s.permChecking;
  const buttonFor = (state: CardState, onClick: () => void) =>
    state === "granted" || state === "checking" ? undefined : { label: state === "denied" ? s.openSettings2 : s.grant, onClick };

  return (
    <section class="settings-permissions">
      <h2 class="section-label">{s.systemPermissions}</h2>
      {unbundled && (
        <div class="permission-banner" data-banner="unbundled">
          <div class="permission-banner-heading">
            <WarningGlyph />
            <strong>{s.unbundledHeading}</strong>
          </div>
          <p>
            {s.unbundledRunningPrefix}
            <code>{DEV_RUN_COMMAND}</code>
            {s.unbundledRunningSuffix}
          </p>
          <p>{s.unbundledStepsTitle}</p>
          <ol>
            <li>{s.unbundledStep1}</li>
            <li>
              {s.unbundledStep2Prefix} <code>{INSTALL_COMMAND}</code> {s.unbundledStep2Suffix}
            </li>
            <li>{s.unbundledStep3}</li>
          </ol>
        </div>
      )}
      {unsigned && (
        <div class="permission-banner" data-banner="unsigned">
          <div class="permission-banner-heading">
            <WarningGlyph />
            <strong>{s.adhocHeading}</strong>
          </div>
          <p data-note>{props.returningInstall ? s.adhocUpgradeNote : s.adhocPermissionNote}</p>
          <p>
            <strong>{s.grantAccessibilitySteps}</strong>
          </p>
          <ol>
            <li>
              {s.grantStep1Prefix} <strong>{s.showAppInFinder}</strong> {s.grantStep1Suffix}
            </li>
            <li>
              {s.grantStep2Prefix} <code>voxtrel</code> {s.grantStep2Middle} <strong>{s.accessibility}</strong> {s.grantStep2Suffix}
            </li>
            <li>
              {s.grantStep3Prefix} <strong>Voxtrel</strong> {s.grantStep3Suffix}
            </li>
          </ol>
          <div class="permission-banner-actions">
            <button type="button" class="button" data-action="reveal" onClick={() => invoke("reveal_app_in_finder").catch(() => {})}>
              {s.showAppInFinder}
            </button>
            <button type="button" class="button button-primary" data-action="open-accessibility" onClick={() => void p.requestAccessibility()}>
              {s.openAccessibilitySettings}
            </button>
          </div>
        </div>
      )}
      <div class="card" data-list="permissions">
        <PermissionRow
          id="accessibility"
          icon={<KeyboardGlyph />}
          name={s.accessibility}
          description={accDescription}
          state={acc}
          label={s[STATUS_LABEL[acc]]}
          button={
            acc === "pending" || acc === "blocked"
              ? { label: acc === "pending" ? s.grant : s.openSettings2, onClick: () => void p.requestAccessibility() }
              : undefined
          }
        />
        <PermissionRow
          id="microphone"
          icon={<MicGlyph />}
          name={s.microphone}
          description={described(mic, s.micReady, s.micDenied, s.micNeeded)}
          state={mic}
          label={s[STATUS_LABEL[mic]]}
          button={buttonFor(mic, () => void p.requestMicrophone())}
        />
        {showSpeech && (
          <PermissionRow
            id="speech"
            icon={<SpeechGlyph />}
            name={s.speechRecognition}
            description={described(speech, s.speechReady, s.speechDenied, s.speechNeeded)}
            state={speech}
            label={s[STATUS_LABEL[speech]]}
            button={buttonFor(speech, () => void p.requestSpeech())}
          />
        )}
        {props.secureInput && (
          <PermissionRow
            id="secure-input"
            icon={<KeyboardGlyph />}
            name={s.secureInputActive}
            description={interpolate(s.secureInputActiveDesc, { hotkey })}
            state="required"
            label={s.required}
          />
        )}
      </div>
      <div class="card troubleshooting">
        <button
          type="button"
          class={`troubleshooting-toggle${guideOpen ? " open" : ""}`}
          aria-expanded={guideOpen}
          onClick={() => setGuideOpen(!guideOpen)}
        >
          <ChevronGlyph />
          <span>{s.troubleshootingGuide}</span>
        </button>
        {guideOpen && (
          <ol class="troubleshooting-items">
            <li>
              <strong>{s.runningViaTerminal}</strong> {s.terminalPermsBody}
            </li>
            <li>
              <strong>{s.permissionStuck}</strong> {s.permissionStuckDesc}
            </li>
            <li>
              <strong>{s.stillNotWorking}</strong> {s.revealSignedApp}
            </li>
          </ol>
        )}
      </div>
      <div class="card">
        <div class="card-row" data-row="refresh">
          <div>
            <div class="settings-row-label">{s.permissionActions}</div>
            <div class="settings-row-value">{s.refreshDesc}</div>
          </div>
          <button type="button" class="button" data-action="refresh" onClick={() => void p.refresh()}>
            {s.refresh}
          </button>
        </div>
      </div>
    </section>
  );
}


