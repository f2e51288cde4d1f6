// Stands in for the settings page in the probe build (probe_build.mjs): it draws nothing and
// hands the main window's settings props to the test, which calls the callbacks the settings
// tabs call.
export function SettingsView(props: Record<string, unknown>) {
  (window as unknown as { __settings: unknown }).__settings = props;
  return <main class="page settings-probe" />;
}
