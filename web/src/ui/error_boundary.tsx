// The last line of defence: a render failure anywhere shows this screen instead of a blank
// window, with a way out of a stored history that cannot be rendered.
import { Component, type ComponentChildren } from "preact";
import { KEYS, storageRemove } from "../store/storage";

interface State {
  error: unknown;
}

function messageOf(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

export class ErrorBoundary extends Component<{ children?: ComponentChildren }, State> {
  state: State = { error: null };

  static getDerivedStateFromError(error: unknown): State {
    return { error: error ?? "Unknown error" };
  }

  componentDidCatch(error: unknown, info?: { componentStack?: string }) {
    console.error("Voxtrel crashed:", error, info?.componentStack ?? "");
  }

  render() {
    if (this.state.error === null) return this.props.children;
    return (
      <div class="crash-screen" role="alert">
        <h1 class="crash-title">Voxtrel hit an error</h1>
        <p class="crash-text">
          Your transcripts, dictionary and settings are stored locally and were not sent anywhere. Reloading usually
          fixes this. If it keeps happening, clearing the dictation history is the most likely fix — your settings are
          kept.
        </p>
        <pre class="crash-message">{messageOf(this.state.error)}</pre>
        <div class="crash-actions">
          <button type="button" class="crash-reload" onClick={() => location.reload()}>
            Reload
          </button>
          <button
            type="button"
            class="crash-clear"
            onClick={() => {
              storageRemove(KEYS.transcripts);
              location.reload();
            }}
          >
            Clear history and reload
          </button>
        </div>
      </div>
    );
  }
}
