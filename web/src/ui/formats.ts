// The page's number and date formats, each made once per language and kept: a view that made
// its own at every render left the engine's formatters, large and held outside the script heap,
// behind at every dictation until a collection came. Keys are few (ten languages, four formats).
const kept = new Map<string, Intl.NumberFormat | Intl.DateTimeFormat>();

export function numberFormat(locale: string): Intl.NumberFormat {
  const key = `number ${locale}`;
  let format = kept.get(key) as Intl.NumberFormat | undefined;
  if (!format) kept.set(key, (format = new Intl.NumberFormat(locale)));
  return format;
}

export function dateTimeFormat(locale: string, options: Intl.DateTimeFormatOptions): Intl.DateTimeFormat {
  const key = `date ${locale} ${JSON.stringify(options)}`;
  let format = kept.get(key) as Intl.DateTimeFormat | undefined;
  if (!format) kept.set(key, (format = new Intl.DateTimeFormat(locale, options)));
  return format;
}
