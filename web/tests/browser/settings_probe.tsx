// Stands in for the settings page in the probe build (probe_build.mjs): it draws nothing and
// hands the main window's settings props to the test, which calls the callbacks the settings
// tabs call, and counts how often the main window drew it.
export function SettingsView(props: Record<string, unknown>) {
  const probe = window as unknown as { __settings: unknown; __settingsRenders?: number };
  probe.__settings = props;
  probe.__settingsRenders = (probe.__settingsRenders ?? 0) + 1;
  return <main class="page settings-probe" />;
}
