// The main window's navigation column: brand, pages, pending accesses, dictation status, version.
import type { DictationStatus, Page } from "./types";
import type { Strings } from "../i18n/types";
import { AlertIcon, BookIcon, ChartIcon, GearIcon, MicrophoneIcon } from "../ui/icons";

interface SidebarProps {
  strings: Strings;
  page: Page;
  status: DictationStatus;
  version: string;
  /** Keys of the `settings` section naming the accesses still to grant. */
  pendingPermissions: string[];
  onNavigate: (page: Page) => void;
  onOpenPendingPermissions: () => void;
}

export function Sidebar({ strings, page, status, version, pendingPermissions, onNavigate, onOpenPendingPermissions }: SidebarProps) {
  const nav = (target: Page, icon: preact.JSX.Element, label: string) => (
    <button
      type="button"
      class={`nav-item${page === target ? " active" : ""}`}
      aria-current={page === target ? "page" : undefined}
      onClick={() => onNavigate(target)}
    >
      {icon}
      <span>{label}</span>
    </button>
  );
  const pending = pendingPermissions.length > 0;
  const statusText =
    status === "recording" ? strings.home.recording : status === "transcribing" ? strings.home.transcribing : strings.home.injecting;
  return (
    <aside class="sidebar">
      <div class="brand">
        <span class="brand-first">Vox</span>
        <span class="brand-rest">trel</span>
      </div>
      <nav class="sidebar-nav">
        {nav("home", <MicrophoneIcon />, strings.nav.home)}
        {nav("dictionary", <BookIcon />, strings.nav.dictionary)}
        {nav("analytics", <ChartIcon />, strings.nav.analytics)}
      </nav>
      {pending && (
        <button type="button" class="sidebar-pending" onClick={onOpenPendingPermissions}>
          <AlertIcon />
          <span>
            <strong>{strings.nav.pendingTitle}</strong>
            <span class="sidebar-pending-list">
              {pendingPermissions.map((key) => (strings.settings as Record<string, string>)[key] ?? key).join(", ")}
            </span>
          </span>
        </button>
      )}
      <div class="sidebar-gap" />
      {status !== "idle" && (
        <div class={`sidebar-status sidebar-status-${status}`}>
          <span class="sidebar-status-dot" aria-hidden="true" />
          <span>{statusText}</span>
        </div>
      )}
      <button
        type="button"
        class={`nav-item nav-settings${page === "settings" ? " active" : ""}${pending ? " needs-access" : ""}`}
        aria-current={page === "settings" ? "page" : undefined}
        onClick={() => onNavigate("settings")}
      >
        <GearIcon />
        <span>{strings.nav.settings}</span>
        {pending && <span class="nav-badge">{pendingPermissions.length}</span>}
      </button>
      <footer class="sidebar-version">v{version}</footer>
    </aside>
  );
}
