// The about tab: the privacy statement, the version and the website.
import { WEBSITE_URL } from "../store/build_settings";
import type { SettingsViewProps } from "./settings_props";
import { ShieldGlyph } from "./permissions_tab";

export function AboutTab(props: SettingsViewProps) {
  const s = props.strings.settings;
  const domain = new URL(WEBSITE_URL).hostname;
  return (
    <section class="settings-about">
      <h2 class="section-label">{s.privacy}</h2>
      <div class="card">
        <div class="card-row about-privacy">
          <span class="permission-icon granted">
            <ShieldGlyph />
          </span>
          <div class="permission-text">
            <div class="permission-name">{s.privacyTitle}</div>
            <div class="permission-description">{s.privacyBody}</div>
          </div>
        </div>
      </div>
      <h2 class="section-label">{s.about}</h2>
      <div class="card">
        <div class="card-row" data-row="version">
          <div class="settings-row-label">Voxtrel</div>
          <div class="settings-row-value about-version">
            {s.version} {props.version}
          </div>
        </div>
        <div class="card-row" data-row="website">
          <div>
            <div class="settings-row-label">{s.website}</div>
            <a class="about-link" href={WEBSITE_URL} target="_blank" rel="noopener noreferrer">
              {domain}
            </a>
          </div>
          <button
            type="button"
            class="button"
            data-action="visit"
            onClick={() => window.open(WEBSITE_URL, "_blank", "noopener,noreferrer")}
          >
            {s.visitWebsite}
          </button>
        </div>
      </div>
    </section>
  );
}
