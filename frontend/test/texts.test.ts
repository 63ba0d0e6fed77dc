import { describe, expect, test } from "vitest";
import { catalogues, errorText, fill, labelledMessage, resolveUiLanguage, textsFor, updateOutcomeText } from "../src/shared/texts";
import { contrastForeground } from "../src/shared/theme";

const en = catalogues.en;

describe("errorText", () => {
  test.each<[string, unknown, string]>([
    ["a known code wins over the detail", { code: "StorageFailed", detail: "disk full" }, "Could not save data"],
    ["an unknown code shows its detail", { code: "Weird", detail: "odd thing" }, "odd thing"],
    ["an unknown code without detail", { code: "Weird" }, "Unknown error"],
    ["an unknown code with a blank detail", { code: "Weird", detail: "   " }, "Unknown error"],
    ["a bare code", "Cancelled", "Cancelled"],
    ["another text unchanged", "  something broke ", "  something broke "],
    ["an empty text", "", "Unknown error"],
    ["too large reached the maximum size", { code: "RecordingTooLarge", message: "Reached MAXIMUM SIZE" }, en.errTruncated],
    ["too large without a message", { code: "RecordingTooLarge" }, en.errTooLarge],
    ["an update outcome shares the table", "busy", "An update is already running"],
    ["not a text or object", 42, "Unknown error"],
    ["markup stays text", { code: "Weird", detail: "<img src=x onerror=alert(1)>" }, "<img src=x onerror=alert(1)>"],
    ["the host's refusal of a window's command", "Command api_key_configured not allowed by ACL", "Unknown error"],
    ["the same refusal as a message", { message: "Command get_settings not allowed by ACL" }, "Unknown error"],
    ["the host's unknown command", "Command plugin:window|spin not found", "Unknown error"],
    ["a text that only mentions a command", "Command line too long", "Command line too long"],
  ])("%s", (_n, failure, text) => {
    expect(errorText(failure, en)).toBe(text);
  });

  test("Russian texts for a known code and for the host's refusal", () => {
    expect(errorText({ code: "StorageFailed" }, catalogues.ru)).toBe("Не удалось сохранить данные");
    expect(errorText("Command api_key_configured not allowed by ACL", catalogues.ru)).toBe("Неизвестная ошибка");
  });
});

describe("resolveUiLanguage", () => {
  test.each([
    ["auto", "ru", "ru"],
    ["auto", "RU", "ru"],
    ["auto", "ru-RU", "ru"],
    ["auto", "en-GB", "en"],
    ["auto", "de-DE", "en"],
    ["auto", "", "en"],
    [undefined, "ru", "ru"],
    ["ru", "en", "ru"],
    ["en", "ru", "en"],
    ["fr", "ru", "ru"],
  ])("setting %s on system %s gives %s", (setting, system, lang) => {
    expect(resolveUiLanguage(setting, system)).toBe(lang);
  });

  test("textsFor gives Russian for anything but en", () => {
    expect(textsFor("de")).toBe(catalogues.ru);
    expect(textsFor("en")).toBe(catalogues.en);
  });
});

describe("small text helpers", () => {
  test("fill replaces the first occurrence only, with the value as text", () => {
    expect(fill("{count} and {count}", { count: "$&" })).toBe("$& and {count}");
  });
  test("labelledMessage uses the success label for any kind but error", () => {
    expect(labelledMessage("error", en, "x")).toBe(`${en.errorLabel}: x`);
    expect(labelledMessage("warning", en, "x")).toBe(`${en.successLabel}: x`);
  });
  test.each([
    ["none", en.updateNone],
    ["installed", en.updateInstalled],
    ["failed", en.updateFailed],
    ["whatever", en.updateFailed],
  ])("updateOutcomeText(%s)", (o, t) => expect(updateOutcomeText(o, en)).toBe(t));
  test("both catalogues have the same keys", () => {
    expect(Object.keys(catalogues.ru)).toEqual(Object.keys(catalogues.en));
  });
  test("the source-code hint is the repository path, the same in both languages", () => {
    expect(en.githubRepo).toMatch(/^[\w.-]+\/[\w.-]+$/);
    expect(catalogues.ru.githubRepo).toBe(en.githubRepo);
  });
});

describe("contrastForeground", () => {
  test.each([
    ["#00a6f4", "#000000"],
    ["#155dfc", "#ffffff"],
    ["#000000", "#ffffff"],
    ["#ffffff", "#000000"],
  ])("%s takes %s", (color, fg) => expect(contrastForeground(color)).toBe(fg));
});
