// The main window's frame: title bar, navigation rail, first-run card and the choice of section.
import { useEffect, useRef, useState } from "preact/hooks";
import { commandApi, type Settings } from "../shared/command";
import { invoke, isFramework, isInBrowserFrame } from "../shared/framework";
import { subscribe } from "../shared/events";
import { errorText, productName, type UiTextCatalogue } from "../shared/texts";
import { Button } from "./furniture";
import { Icon } from "./icons";
import { reportError } from "./report";

type Copy = UiTextCatalogue;

export const SECTIONS = [
  "history",
  "statistics",
  "compare",
  "general",
  "audio",
  "filters",
  "transcription",
  "historySettings",
  "appearance",
  "advanced",
  "about",
] as const;
export type Section = (typeof SECTIONS)[number];

export function resolveSection(param: string | null | undefined): Section {
  const value = new URLSearchParams((param ?? "").replace(/^\?/, "")).get("section");
  if (value === "appearance") return "general";
  return (SECTIONS as readonly string[]).includes(value ?? "") ? (value as Section) : "history";
}

export const sectionLabel = (s: Section, copy: Copy): string =>
  ({
    history: copy.navHistory,
    statistics: copy.navStatistics,
    compare: copy.navCompare,
    audio: copy.navAudio,
    transcription: copy.navTranscription,
    filters: copy.textReplacementsTitle,
    general: copy.navGeneral,
    historySettings: copy.navStorage,
    advanced: copy.navAdvanced,
    about: copy.navAbout,
    appearance: copy.navAppearance,
  })[s];

export function WindowFrame({ copy, version, onAbout }: { copy: Copy; version: string; onAbout: () => void }) {
  const framework = isFramework();
  const [maximized, setMaximized] = useState(false);
  const copyRef = useRef(copy);
  copyRef.current = copy;
  useEffect(() => {
    if (!framework) return;
    let asks = 0;
    let alive = true;
    const ask = () => {
      const n = ++asks;
      invoke<boolean>("plugin:window|is_maximized").then(
        (m) => alive && n === asks && setMaximized(m === true),
        (f) => alive && reportError(errorText(f, copyRef.current)),
      );
    };
    const stop = subscribe("window://resized", ask);
    ask();
    return () => {
      alive = false;
      stop();
    };
  }, []);
  const op = (cmd: string) => () =>
    invoke(cmd).catch((f) => reportError(errorText(f, copyRef.current)));
  const shown = version !== "" ? version : "…";
  // In a browser's window the browser's frame moves, minimises, maximises and closes the window: the page keeps
  // only its name and version, with no drag region and no window buttons of its own.
  const framed = isInBrowserFrame();
  return (
    <header class="titlebar">
      <div class="drag-region" data-murmia-drag-region={framed ? undefined : true}>
        <img src="./favicon.png" width={20} height={20} alt="" draggable={false} />
        <span class="titlebar-name">{productName}</span>
      </div>
      <button type="button" class="version-badge" aria-label={`${copy.aboutVersion} ${shown}`} onClick={onAbout}>
        v{shown}
      </button>
      {!framed && (
        <div class="window-controls">
          <button type="button" class="wc" aria-label={copy.windowMinimize} disabled={!framework} onClick={op("plugin:window|minimize")}>
            <Icon name="minus" size={16} />
          </button>
          <button
            type="button"
            class="wc"
            aria-label={maximized ? copy.windowRestore : copy.windowMaximize}
            disabled={!framework}
            onClick={op("plugin:window|toggle_maximize")}
          >
            <Icon name={maximized ? "restore" : "square"} size={14} />
          </button>
          <button type="button" class="wc wc-close" aria-label={copy.close} disabled={!framework} onClick={op("plugin:window|close")}>
            <Icon name="x" size={16} />
          </button>
        </div>
      )}
    </header>
  );
}

const TOP: Section[] = ["history", "statistics", "compare"];
const DICTATION: Section[] = ["audio", "transcription", "filters"];
const APPLICATION: Section[] = ["general", "historySettings", "advanced"];

export function SectionNav({ copy, current, onSelect }: { copy: Copy; current: Section; onSelect: (s: Section) => void }) {
  const item = (s: Section) => (
    <li key={s}>
      <button
        type="button"
        class={`rail-item ${current === s ? "current" : ""}`}
        aria-current={current === s ? "page" : undefined}
        aria-label={sectionLabel(s, copy)}
        title={sectionLabel(s, copy)}
        onClick={() => onSelect(s)}
      >
        <Icon name={s} size={18} />
        <span class="rail-label">{sectionLabel(s, copy)}</span>
      </button>
    </li>
  );
  return (
    <nav class="rail" aria-label={copy.settings}>
      <ul class="rail-list">{TOP.map(item)}</ul>
      <h3 class="rail-heading">{copy.navDictationGroup}</h3>
      <ul class="rail-list">{DICTATION.map(item)}</ul>
      <h3 class="rail-heading">{copy.navApplicationGroup}</h3>
      <ul class="rail-list">{APPLICATION.map(item)}</ul>
      <ul class="rail-list rail-footer">{item("about")}</ul>
    </nav>
  );
}

export function FirstRunDisclosureCard(props: { copy: Copy; onAccepted: (s: Settings) => void; onStorage: () => void }) {
  const { copy } = props;
  const [running, setRunning] = useState(false);
  const runningRef = useRef(false);
  const accept = async () => {
    if (runningRef.current) return;
    runningRef.current = true;
    setRunning(true);
    try {
      props.onAccepted(await commandApi.acknowledgeFirstRunDisclosure());
    } catch (f) {
      reportError(errorText(f, copy));
    } finally {
      runningRef.current = false;
      setRunning(false);
    }
  };
  return (
    <section class="disclosure" aria-labelledby="disclosure-title">
      <Icon name="info" size={20} class="disclosure-icon" />
      <div class="disclosure-body">
        <h2 id="disclosure-title">{copy.firstRunDisclosureTitle}</h2>
        <p>{copy.firstRunDisclosureBody}</p>
        <div class="button-row">
          <Button variant="primary" disabled={running} onClick={() => void accept()}>
            {copy.firstRunDisclosureAccept}
          </Button>
          <Button onClick={props.onStorage}>{copy.firstRunDisclosureStorage}</Button>
        </div>
      </div>
    </section>
  );
}
