import { expect, it } from "vitest";
import { countWords, isBlank, textDirectionOf, trimWhiteSpace } from "./text";

it.each([
  ["\u0085 word \u3000", "word"], // NEL and the ideographic space are white space
  ["\uFEFFword", "\uFEFFword"], // the byte-order mark is not
  ["\u00a0a b\u2029", "a b"],
  ["", ""],
])("trims %j to %j", (text, expected) => expect(trimWhiteSpace(text)).toBe(expected));

it.each([
  ["", 0],
  ["  ", 0],
  ["one", 1],
  ["one\u0085two\u2003three", 3],
  ["don't  stop\n\nnow", 3],
  ["\uFEFF", 1],
])("counts the words of %j", (text, n) => expect(countWords(text)).toBe(n));

it("calls only white space blank", () => {
  expect([" \u0085\t", "\uFEFF", "x"].map(isBlank)).toEqual([true, false, false]);
});

it.each([
  ["Tiger Lake-LP Smart Sound", "ltr"],
  ["الافتراضي للنظام", "rtl"],
  ["2 ميكروفون", "rtl"], // digits and spaces set no direction
  ["(USB) מיקרופון", "ltr"],
  ["«ﻻ»", "rtl"], // a presentation form
  ["123 -", "ltr"],
  ["", "ltr"],
])("reads the direction of %j as %s", (text, dir) => expect(textDirectionOf(text)).toBe(dir));
