// When each recording the main window has heard of started, so that back-to-back dictations each
// measure their own duration. A new recording may start while the previous one is still being
// transcribed, and the backend's events name no recording: the page pairs them by their order.
// "recording-started" adds a start and the end of a dictation (its text, an empty text, or an
// error) takes the oldest start not yet taken: dictations are taken to end in the order they
// started.
// "recording-stopped" marks the running start as stopped, so the page knows whether a recording
// still runs (the backend records one at a time).

interface Start {
  at: number;
  stopped: boolean;
}

export class RecordingStarts {
  private starts: Start[] = [];

  /** A recording has started at `at` (ms). Returns its start, for a caller that ends it itself. */
  started(at: number): object {
    // A start still marked running is stale: the backend starts a recording only when none runs,
    // so the page missed how that one ended. Left in, it would show "recording" for good.
    this.starts = this.starts.filter((s) => s.stopped);
    const start = { at, stopped: false };
    this.starts.push(start);
    return start;
  }

  /** The running recording has stopped; its text comes later. */
  stopped(): void {
    const running = this.running();
    if (running) running.stopped = true;
  }

  /** A dictation's text (possibly empty) has arrived: its duration until `now`, 0 when its start
   * is unknown (the window opened after it started). */
  completed(now: number): number {
    return this.starts.length ? this.take(0, now) : 0;
  }

  /**
   * A recording ended in an error and gives up its start. With no start known it is one the
   * backend could not start, which never had one. A start refused while an older dictation is
   * still being transcribed cannot be told from that dictation failing: the older one then loses
   * its start.
   */
  failed(): void {
    this.starts.shift();
  }

  /** The page itself stopped the running recording (its text comes as the command's answer):
   * its duration until `now`, 0 when no recording is known to run. */
  stopRunning(now: number): number {
    const index = this.starts.findIndex((s) => !s.stopped);
    return index < 0 ? 0 : this.take(index, now);
  }

  /** Forgets a start whose recording the backend refused. */
  discard(start: object): void {
    this.starts = this.starts.filter((s) => s !== start);
  }

  /** Whether a recording has started and not stopped. */
  get recording(): boolean {
    return this.running() !== undefined;
  }

  private running(): Start | undefined {
    return this.starts.find((s) => !s.stopped);
  }

  private take(index: number, now: number): number {
    const [start] = this.starts.splice(index, 1);
    return Math.max(0, now - start.at);
  }
}
