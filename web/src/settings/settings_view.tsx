// The settings page. For now only its title: the tabs come with their own views.
import type { SettingsViewProps } from "../main_app";

export function SettingsView({ strings }: SettingsViewProps) {
  return (
    <main class="page settings">
      <h1 class="page-title">{strings.settings.title}</h1>
    </main>
  );
}
