// Text from outside the tables (a transcript, a version, a device or model name, a number) keeps
// its own direction inside a translated sentence: an English name in an Arabic line reads as
// English, and "2 / 100" stays in that order.
import type { ComponentChildren } from "preact";

/**
 * A table text with its {name} placeholders filled as `interpolate` fills them, each value in a
 * <bdi> of its own; a placeholder without a value stays as it is.
 */
export function Isolated({ text, values }: { text: string; values: Record<string, string | number> }) {
  const parts: ComponentChildren[] = [];
  let rest = text;
  let key = 0;
  while (rest !== "") {
    let at = -1;
    let name = "";
    for (const candidate of Object.keys(values)) {
      const i = rest.indexOf(`{${candidate}}`);
      if (i !== -1 && (at === -1 || i < at)) [at, name] = [i, candidate];
    }
    if (at === -1) {
      parts.push(rest);
      break;
    }
    if (at > 0) parts.push(rest.slice(0, at));
    parts.push(<bdi key={key++}>{String(values[name])}</bdi>);
    rest = rest.slice(at + name.length + 2);
  }
  return <>{parts}</>;
}
