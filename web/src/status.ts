// What the placeholder page's status line says for each dictation event.
export const STATUS_EVENTS = ["recording-started", "recording-stopped", "dictation-complete", "recording-error"] as const;

export function statusFor(event: string, payload: unknown): string | null {
  switch (event) {
    case "recording-started":
      return "Recording…";
    case "recording-stopped":
      return "Transcribing…";
    case "dictation-complete":
      return "Ready";
    case "recording-error":
      return typeof payload === "string" && payload !== "" ? `Error: ${payload}` : "Error";
    default:
      return null;
  }
}
