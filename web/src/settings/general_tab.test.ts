import { describe, expect, it } from "vitest";
import { splitHoldShortcut } from "./general_tab";

describe("splitHoldShortcut", () => {
  it("splits at the placeholder, wherever it stands", () => {
    expect(splitHoldShortcut("Hold {hotkey} and speak.")).toEqual(["Hold ", " and speak."]);
    expect(splitHoldShortcut("{hotkey} गाइए")).toEqual(["", " गाइए"]);
    expect(splitHoldShortcut("Drücke {hotkey}")).toEqual(["Drücke ", ""]);
  });
  it("a text without the placeholder reads Hold … and speak.", () => {
    expect(splitHoldShortcut("Hold the key and speak.")).toEqual(["Hold ", " and speak."]);
    expect(splitHoldShortcut("")).toEqual(["Hold ", " and speak."]);
  });
});
