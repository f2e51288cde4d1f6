// The custom vocabulary: collects new terms and lists the terms with how often each was used.
// The list, its limit and the duplicate rule belong to the main window.
import { useState } from "preact/hooks";
import type { Strings } from "../../i18n/types";
import { MAX_DICTIONARY_WORDS } from "../../store/storage";
import { isBlank, trimWhiteSpace } from "../../store/text";

interface DictionaryViewProps {
  strings: Strings["dictionary"];
  vocabulary: string[];
  usage: Map<string, number>;
  onAdd: (term: string) => void;
  onRemove: (term: string) => void;
}

export function DictionaryView({ strings, vocabulary, usage, onAdd, onRemove }: DictionaryViewProps) {
  const [input, setInput] = useState("");
  const full = vocabulary.length >= MAX_DICTIONARY_WORDS;

  const submit = (event: Event) => {
    event.preventDefault();
    const term = trimWhiteSpace(input);
    if (term === "") return;
    onAdd(term);
    setInput("");
  };

  return (
    <main class="page dictionary">
      <header class="page-header">
        <h1 class="page-title">{strings.title}</h1>
        <span class="dictionary-counter" dir="ltr">
          {vocabulary.length} / {MAX_DICTIONARY_WORDS}
        </span>
      </header>
      <section class="card card-highlight dictionary-card">
        <h2 class="dictionary-heading">{strings.heading}</h2>
        <p class="page-intro">{strings.intro}</p>
        <form class="dictionary-form" onSubmit={submit}>
          <input
            class="input dictionary-input"
            type="text"
            dir="auto"
            value={input}
            aria-label={strings.addPlaceholder}
            placeholder={full ? strings.limitPlaceholder : strings.addPlaceholder}
            disabled={full}
            onInput={(e) => setInput((e.currentTarget as HTMLInputElement).value)}
          />
          <button type="submit" class="button button-primary dictionary-add" disabled={full || isBlank(input)}>
            {strings.add}
          </button>
        </form>
      </section>
      {vocabulary.length === 0 ? (
        <p class="dictionary-empty">{strings.empty}</p>
      ) : (
        <ul class="card dictionary-list">
          {vocabulary.map((term, i) => {
            const count = usage.get(term);
            return (
              <li class="dictionary-row" key={term} style={{ animationDelay: `${i * 0.03}s` }}>
                <span class="dictionary-term" dir="auto">
                  {term}
                </span>
                <span class={`dictionary-usage${count ? " active" : ""}`} title={strings.timesUsed} dir="ltr">
                  {count ? `${count}x` : "—"}
                </span>
                <button
                  type="button"
                  class="dictionary-remove"
                  title={strings.remove}
                  aria-label={`${strings.remove} ${term}`}
                  onClick={() => onRemove(term)}
                >
                  ×
                </button>
              </li>
            );
          })}
        </ul>
      )}
    </main>
  );
}
