// A small live picture of a pill style, frozen in its recording look, beside the style menu.
import type { Strings } from "../i18n/types";
import { getStrings } from "../i18n/languages";
import { PillIndicator } from "../pill/pill_indicator";

export function IndicatorPreview({ style, strings }: { style: string; strings: Strings }) {
  const drawn = ["classic", "glow", "compact", "wave", "badge"].includes(style);
  return (
    <div class={`indicator-preview ${drawn ? style : "off"}`} aria-hidden="true">
      {drawn ? (
        <PillIndicator
          style={style}
          status="recording"
          strings={strings.pill ?? getStrings("en").pill}
          preview={{ listening: strings.settings.listeningLabel, recording: strings.settings.recordingLabel }}
        />
      ) : (
        <span class="indicator-preview-off">Off</span>
      )}
    </div>
  );
}
