// Usage figures for a chosen period, computed from the stored history.
import { useMemo, useState } from "preact/hooks";
import type { ComponentChildren } from "preact";
import { interpolate } from "../../i18n/languages";
import { Isolated } from "../../ui/bidi";
import { numberFormat } from "../../ui/formats";
import type { Strings } from "../../i18n/types";
import type { TranscriptRecord } from "../../store/storage";
import { ANALYTICS_PERIODS, computeFigures, formatDuration, periodRecords, streakDays, type Period } from "./figures";

interface AnalyticsViewProps {
  history: TranscriptRecord[];
  totalWords: number;
  strings: Strings["analytics"];
  locale: string;
}

const PERIOD_BUTTONS: Record<Period, (s: Strings["analytics"]) => string> = {
  "1d": (s) => s.periodToday,
  "7d": () => "7d",
  "1m": () => "30d",
  "1y": () => "1yr",
  all: (s) => s.periodForever,
};

export function AnalyticsView({ history, totalWords, strings, locale }: AnalyticsViewProps) {
  const [period, setPeriod] = useState<Period>("1d");
  const now = new Date();
  const figures = useMemo(() => computeFigures(periodRecords(history, period, now)), [history, period]);
  const streak = useMemo(() => streakDays(history, now), [history]);
  const number = numberFormat(locale);
  const n = (value: number) => number.format(value);

  const tiles = [
    { id: "dictations", icon: "///", label: strings.mDictations, value: n(figures.dictations), tip: strings.mDictationsTip, colour: "accent" },
    { id: "words", icon: "Aa_", label: strings.mWords, value: n(figures.words), tip: strings.mWordsTip, colour: "green" },
    { id: "wpm", icon: ">>_", label: strings.mWpm, value: n(figures.wpm), tip: strings.mWpmTip, colour: "cyan" },
    { id: "streak", icon: "***", label: strings.mStreak, value: `${n(streak)}d`, tip: strings.mStreakTip, colour: "amber" },
    { id: "avg", icon: "~μ_", label: strings.mAvg, value: n(figures.average), tip: strings.mAvgTip, colour: "violet" },
    { id: "total-time", icon: "[t]", label: strings.mTime, value: formatDuration(figures.timeMs), tip: strings.mTimeTip, colour: "rose" },
    { id: "max-time", icon: "|>|", label: strings.mLongest, value: formatDuration(figures.longestMs), tip: strings.mLongestTip, colour: "green" },
    { id: "max-words", icon: "^W^", label: strings.mPeak, value: n(figures.peakWords), tip: strings.mPeakTip, colour: "accent" },
  ];

  const top = figures.top;
  let insight: ComponentChildren;
  if (figures.dictations === 0) insight = strings.factNone;
  else if (figures.words > 1000) insight = interpolate(strings.factEssay, { words: n(figures.words) });
  else if (figures.words > 500) insight = interpolate(strings.factMomentum, { words: n(figures.words) });
  else if (figures.words > 100) insight = interpolate(strings.factCounting, { words: n(figures.words) });
  else if (top.length) insight = <Isolated text={strings.factTopWord} values={{ word: top[0].word, count: n(top[0].count) }} />;
  else insight = interpolate(strings.factDefault, { count: n(figures.dictations) });

  return (
    <main class="page analytics">
      <header class="page-header a7-header">
        <div>
          <h1 class="page-title">{strings.title}</h1>
          <p class="a7-lifetime">
            <strong>{n(totalWords)}</strong> {strings.lifetimeWords}
          </p>
        </div>
        <div class="a7-periods" role="group">
          {ANALYTICS_PERIODS.map((value) => (
            <button
              type="button"
              key={value}
              class={`a7-period${value === period ? " active" : ""}`}
              aria-pressed={value === period}
              data-period={value}
              onClick={() => setPeriod(value)}
            >
              {PERIOD_BUTTONS[value](strings)}
            </button>
          ))}
        </div>
      </header>
      <div class="a7-grid">
        {tiles.map((tile, i) => (
          <div class={`a7-tile a7-${tile.colour}`} data-tile={tile.id} key={tile.id} title={tile.tip} style={{ animationDelay: `${i * 40}ms` }}>
            <span class="a7-icon" aria-hidden="true" dir="ltr">
              {tile.icon}
            </span>
            <span class="a7-label">{tile.label}</span>
            <span class="a7-value">
              <bdi>{tile.value}</bdi>
            </span>
          </div>
        ))}
      </div>
      <section class="card a7-insight">
        <h3 class="section-label">{strings.insight}</h3>
        <p class="a7-insight-text">{insight}</p>
        {figures.peakWords > 0 && (
          <p class="a7-peak">
            {strings.peakDictation} <strong>{interpolate(strings.wordsInOneGo, { count: String(figures.peakWords) })}</strong>
          </p>
        )}
      </section>
      <section class="a7-words">
        <h3 class="section-label">
          {strings.vocabulary} · {top.length} {strings.topWords}
        </h3>
        {top.length === 0 ? (
          <p class="a7-no-data">{strings.noData}</p>
        ) : (
          <ol class="card a7-word-list">
            {top.map((entry, i) => (
              <li class="a7-word" key={entry.word} style={{ animationDelay: `${i * 30}ms` }}>
                <span class="a7-rank">{String(i + 1).padStart(2, "0")}</span>
                <bdi class="a7-word-text">{entry.word}</bdi>
                <span class="a7-bar">
                  <span class="a7-bar-fill" style={{ width: `${(entry.count / top[0].count) * 100}%` }} />
                </span>
                <span class="a7-count" dir="ltr">
                  {entry.count}x
                </span>
              </li>
            ))}
          </ol>
        )}
      </section>
    </main>
  );
}
