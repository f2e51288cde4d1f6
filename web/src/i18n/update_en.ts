// Generated from the interface text tables; edit the tables, not this file.
// The update dialog's English texts; {version} and {percent} are filled in when shown.

export const UPDATE_EN = {
  label: "App update",
  ready: "Voxtrel {version} is ready",
  description: "You are on version {version}. Install the latest version now, then Voxtrel will relaunch.",
  wait: "Finish the current dictation before installing the update.",
  installed: "Installed. Relaunching...",
  downloading: "Downloading...",
  downloaded: "{percent}% downloaded",
  later: "Later",
  retry: "Try again",
  install: "Install update",
  progress: "Update download progress",
  dictationActive: "Dictation Active",
  updateError: "Update Error",
  installFailed: "Update install failed",
  stalled: "The download stopped responding. Check your connection and try again.",
  relaunchReady: "The update finished installing. Relaunch to start using it.",
  relaunchNow: "Relaunch now",
  stillWorking: "The previous download is still running. Give it a moment before trying again.",
} as const;
