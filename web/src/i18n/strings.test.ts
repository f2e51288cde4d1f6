import { describe, expect, it } from "vitest";
import { EN } from "./en";
import { assembleStrings, getStrings, interpolate, LANGUAGES, textDirection } from "./languages";
import { COMPLETE_LANGUAGES, TRANSLATIONS } from "./translations";
import type { Translation } from "./types";
import { UPDATE_EN } from "./update_en";
import { getUpdateTexts, UPDATE_TEXTS } from "./update_texts";

const placeholders = (text: string) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();
const texts = (table: Record<string, Record<string, string>>) =>
  Object.values(table).flatMap((section) => Object.values(section));

describe("English table", () => {
  it("has the eight sections with their key counts", () => {
    const counts = Object.fromEntries(Object.entries(EN).map(([s, keys]) => [s, Object.keys(keys).length]));
    expect(counts).toEqual({
      nav: 5,
      backendErrors: 6,
      home: 19,
      settings: 156,
      dictionary: 9,
      toast: 11,
      pill: 10,
      analytics: 32,
    });
  });

  it("uses exactly the seven placeholders", () => {
    const used = new Set(texts(EN).flatMap(placeholders));
    expect([...used].sort()).toEqual(["count", "hotkey", "label", "lang", "theme", "word", "words"]);
  });

  it("keeps the double quotes that belong to a text", () => {
    expect(EN.toast.duplicateTermNamed).toBe('"{word}" is already in your dictionary.');
    expect(EN.analytics.factTopWord).toBe('Your most-used word is "{word}" — spoken {count} times.');
  });

  it("names no desktop of another system in what it tells the user to do", () => {
    expect(texts(EN).filter((t) => /macOS|\bMac\b|Finder|System Settings|TCC|Cmd/.test(t))).toEqual([]);
  });
});

describe("getStrings", () => {
  it("gives English for English and for codes outside the ten", () => {
    for (const code of ["en", "de", "", "EN"]) expect(getStrings(code)).toBe(EN);
  });

  it("overlays a translation on English key by key", () => {
    const fixture: Record<string, Translation> = { fr: { nav: { home: "Accueil" } } };
    const fr = assembleStrings("fr", fixture);
    expect(fr.nav.home).toBe("Accueil");
    expect(fr.nav.settings).toBe("Settings");
    expect(fr.toast).toEqual(EN.toast);
    expect(EN.nav.home).toBe("Home"); // the English table is left as it was
  });

  it("gives a language's own texts for its code", () => {
    expect(getStrings("ar").nav.settings).toBe("الإعدادات");
    expect(getStrings("zh").home.test).toBe("测试");
  });

  it("has a table for each of the ten languages, in menu order", () => {
    expect(LANGUAGES.map((l) => l.code)).toEqual(["en", "zh", "hi", "es", "fr", "ar", "bn", "pt", "ru", "pa"]);
    expect(Object.keys(TRANSLATIONS).sort()).toEqual(LANGUAGES.map((l) => l.code).filter((c) => c !== "en").sort());
    expect(Object.keys(UPDATE_TEXTS).sort()).toEqual(LANGUAGES.map((l) => l.code).sort());
  });
});

describe("interpolate", () => {
  it.each([
    [EN.settings.accActive, { hotkey: "fn" }, "Active — fn hotkey working"],
    ["{count} of {count}", { count: 3 }, "3 of 3"],
    ["{a}{b}", { a: "{b}", b: "x" }, "xx"], // names are handled in the order given
    ["Hold {hotkey}", {}, "Hold {hotkey}"],
    [UPDATE_EN.ready, { version: "0.2.0" }, "Voxtrel 0.2.0 is ready"],
    [UPDATE_EN.downloaded, { percent: 42 }, "42% downloaded"],
    [UPDATE_EN.description, { version: "0.1.0" }, "You are on version 0.1.0. Install the latest version now, then Voxtrel will relaunch."],
  ])("%s", (text, values, expected) => expect(interpolate(text, values)).toBe(expected));
});

it("writes Arabic right to left and every other language left to right", () => {
  expect(LANGUAGES.filter((l) => textDirection(l.code) === "rtl").map((l) => l.code)).toEqual(["ar"]);
});

it("gives the update dialog's English texts for an unknown code", () => {
  expect(Object.keys(UPDATE_EN)).toHaveLength(18);
  expect(getUpdateTexts("de")).toBe(UPDATE_EN);
  expect(getUpdateTexts("ar").install).toBe("تثبيت التحديث");
});

// A language listed as complete must match English in every section, key and placeholder.
it("lists every language as complete", () => {
  expect([...COMPLETE_LANGUAGES].sort()).toEqual(LANGUAGES.map((l) => l.code).sort());
});

describe.each(COMPLETE_LANGUAGES)("complete language %s", (code) => {
  const table = code === "en" ? EN : (TRANSLATIONS as Record<string, Translation>)[code];
  it("has the same sections and keys as English", () => {
    expect(Object.keys(table).sort()).toEqual(Object.keys(EN).sort());
    for (const section of Object.keys(EN) as (keyof typeof EN)[]) {
      expect(Object.keys(table[section] ?? {}).sort(), section).toEqual(Object.keys(EN[section]).sort());
    }
  });
  it("names the Linux facilities only: no other system's products, keys or folders", () => {
    const all = [...texts(table as Record<string, Record<string, string>>), ...Object.values(getUpdateTexts(code))];
    expect(all.filter((t) => /Apple|macOS|\bMacs?\b|Finder|System Settings|TCC|\bCmd\b|\bMeta\b|\.app\b|\bfn\b/.test(t))).toEqual([]);
  });
  it("keeps each text's placeholders and leaves no text empty", () => {
    for (const section of Object.keys(EN) as (keyof typeof EN)[]) {
      for (const [key, english] of Object.entries(EN[section])) {
        const text = (table[section] as Record<string, string>)[key];
        expect(text.trim(), `${section}.${key}`).not.toBe("");
        expect(placeholders(text), `${section}.${key}`).toEqual(placeholders(english));
      }
    }
    const update = UPDATE_TEXTS[code];
    for (const [key, english] of Object.entries(UPDATE_EN)) {
      expect(placeholders(update[key as keyof typeof UPDATE_EN]), key).toEqual(placeholders(english));
    }
  });
});

// Texts that may read exactly as in English, per language: names and words both languages share.
// Every other text must differ, so one copied over untranslated is caught; the list must not
// name a key that no longer matches English either.
const SAME_AS_ENGLISH: Record<string, readonly string[]> = {
  zh: [],
  es: ["settings.general", "toast.titleError", "pill.error"],
  fr: ["settings.version"],
  pt: [],
  ru: [],
  hi: [],
  bn: [],
  pa: [],
  ar: [],
};
const updateKeys = Object.keys(UPDATE_EN) as (keyof typeof UPDATE_EN)[];

describe.each(Object.keys(SAME_AS_ENGLISH))("translated language %s", (code) => {
  const table = getStrings(code) as unknown as Record<string, Record<string, string>>;
  const english = EN as unknown as Record<string, Record<string, string>>;
  const all = Object.keys(english).flatMap((section) =>
    Object.keys(english[section]).map((key) => [`${section}.${key}`, english[section][key], table[section][key]] as const),
  );
  const update = UPDATE_TEXTS[code];

  it("differs from English outside its short list", () => {
    const same = [
      ...all.filter(([, en, text]) => en === text).map(([name]) => name),
      ...updateKeys.filter((key) => update[key] === UPDATE_EN[key]).map((key) => `update.${key}`),
    ];
    expect(same).toEqual(SAME_AS_ENGLISH[code]);
  });

  it("keeps Voxtrel and the key names as they are", () => {
    for (const [name, en, text] of [...all, ...updateKeys.map((k) => [`update.${k}`, UPDATE_EN[k], update[k]] as const)]) {
      for (const word of ["Voxtrel", "Ctrl", "Super", "fn"]) {
        const count = (t: string) => t.split(new RegExp(`\\b${word}\\b`)).length - 1;
        expect(count(text), `${name}: ${word}`).toBe(count(en));
      }
    }
  });

  it("uses the language's own punctuation", () => {
    const texts = [...all.map(([, , text]) => text), ...updateKeys.map((k) => update[k])];
    const wrong = texts.filter((t) => PUNCTUATION_FAULTS[code]?.test(t));
    expect(wrong).toEqual([]);
  });
});

const PUNCTUATION_FAULTS: Record<string, RegExp> = {
  // ASCII punctuation right after a Han character, or straight double quotes
  zh: /[\u4e00-\u9fff][,.:;?!()]|"/,
  // a breaking space before : ; ! ? or inside « », and straight double quotes
  fr: / [:;!?»]|« |"/,
  es: /"/,
  pt: /"/,
  ru: /"/,
  // a full stop after Devanagari, Bengali or Gurmukhi letters where the danda belongs
  hi: /[\u0900-\u097f]\.(\s|$)|"/,
  bn: /[\u0980-\u09ff]\.(\s|$)|"/,
  pa: /[\u0a00-\u0a7f]\.(\s|$)|"/,
  // a Latin comma or question mark after an Arabic letter
  ar: /[\u0600-\u06ff][,?]|"/,
};
