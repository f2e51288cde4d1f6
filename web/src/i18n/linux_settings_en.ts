// English texts of the settings page that its string table does not hold, written for this
// desktop: the system recogniser's badge and the banner for a build run straight from the
// source tree. Like the table's texts, they never tell the user to act on another system.

/** How the source tree runs the app, and how it installs it (the README's two commands). */
export const DEV_RUN_COMMAND = "bash scripts/run.sh";
export const INSTALL_COMMAND = "bash scripts/install.sh";

export const SYSTEM_SPEECH_TEXTS = {
  builtInBadge: "Linux Built-in",
} as const;

export const UNBUNDLED_TEXTS = {
  heading: "Dev Mode Detected (Unbundled)",
  before: "You are running the build straight from the source tree (",
  after:
    "). The hotkey's key tap needs an X11 session whose X server offers the XInput2 and XTest extensions; Wayland sessions are not supported.",
  stepsTitle: "To test the hotkey and system-wide dictation:",
  step1: "Quit this dev process.",
  step2Before: "Run ",
  step2After: " in your terminal. This builds Voxtrel and installs it for your user under ~/.local, with its menu entry.",
  step3: "Start Voxtrel from your desktop's menu in an X11 session, then press Refresh.",
} as const;
