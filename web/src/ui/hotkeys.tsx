// The hotkey choices and how a shortcut is drawn as key caps. The stored values are the
// backend's names; the labels name the keys of a PC keyboard: "fn" is held with Right Control,
// which the backend reads as fn, and the backend's Meta is the Super key.

export const HOTKEY_OPTIONS = [
  { value: "fn", label: "Right Ctrl" },
  { value: "Meta+Shift+Space", label: "Super + Shift + Space" },
  { value: "Meta+Shift+D", label: "Super + Shift + D" },
  { value: "Control+Space", label: "Ctrl + Space" },
] as const;

/** The label of a stored hotkey; a value outside the choices is shown as it is. */
export function hotkeyLabel(value: string): string {
  return HOTKEY_OPTIONS.find((option) => option.value === value)?.label ?? value;
}

export function HotkeyKeys({ label }: { label: string }) {
  const keys = label.split(" + ");
  return (
    <span class="hotkey-keys">
      {keys.map((key, i) => (
        <>
          {i > 0 && (
            <span class="hotkey-plus" aria-hidden="true">
              +
            </span>
          )}
          <kbd class="keycap">{key}</kbd>
        </>
      ))}
    </span>
  );
}
