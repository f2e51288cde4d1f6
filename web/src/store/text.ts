// Text rules shared by the page: white space is the Unicode White_Space property, which neither
// `\s` nor String.prototype.trim match exactly (they differ on U+0085 and U+FEFF).

const EDGE_WHITE_SPACE = /^\p{White_Space}+|\p{White_Space}+$/gu;
const WORD = /[^\p{White_Space}]+/gu;

export function trimWhiteSpace(text: string): string {
  return text.replace(EDGE_WHITE_SPACE, "");
}

export function isBlank(text: string): boolean {
  return trimWhiteSpace(text) === "";
}

/** Words are maximal runs of non-white-space characters. */
export function countWords(text: string): number {
  return text.match(WORD)?.length ?? 0;
}
