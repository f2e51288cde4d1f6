// One toast at a time, top right; errors are announced at once, the others politely.
import type { Strings } from "../i18n/types";

export type ToastType = "success" | "info" | "error";
export interface ToastRecord {
  message: string;
  type: ToastType;
  title?: string;
}

const MARKS: Record<ToastType, string> = { success: "✓", info: "i", error: "!" };

interface ToastProps {
  toast: ToastRecord;
  strings: Strings;
  showOpenSettings: boolean;
  onClose: () => void;
  onOpenSettings: () => void;
}

export function Toast({ toast, strings, showOpenSettings, onClose, onOpenSettings }: ToastProps) {
  const defaults = { success: strings.toast.titleSuccess, info: strings.toast.titleInfo, error: strings.toast.titleError };
  const isError = toast.type === "error";
  return (
    <div class={`toast toast-${toast.type}`} role={isError ? "alert" : "status"} aria-live={isError ? "assertive" : "polite"}>
      <span class="toast-mark" aria-hidden="true">
        {MARKS[toast.type]}
      </span>
      <div class="toast-body">
        <div class="toast-title">{toast.title ?? defaults[toast.type]}</div>
        <div class="toast-message" dir="auto">
          {toast.message}
        </div>
        {showOpenSettings && (
          <button type="button" class="button toast-open-settings" onClick={onOpenSettings}>
            {strings.settings.openSettings2}
          </button>
        )}
      </div>
      <button type="button" class="toast-close" onClick={onClose}>
        ×
      </button>
    </div>
  );
}
