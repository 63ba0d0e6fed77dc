// The main window's root: the settings store, events, toasts, the frame and the current page.
import { useEffect, useLayoutEffect, useMemo, useReducer, useRef, useState } from "preact/hooks";
import { commandApi, type Settings } from "./shared/command";
import { invoke, sendKeepalive } from "./shared/framework";
import { onEscapeKey, subscribe } from "./shared/events";
import { errorCodeText, errorText, fill, resolveUiLanguage, setDocumentLanguage, textsForSetting } from "./shared/texts";
import { applyTheme, followSystemTheme, resolvedTheme } from "./shared/theme";
import { AppToaster, Button, PageHeader } from "./main/furniture";
import { GeneralSettingsPane } from "./main/general";
import { AboutPane, DiagnosticsPane } from "./main/diagnostics";
import { ComparePane } from "./main/compare";
import { HistorySupply, type HistoryView } from "./main/historySupply";
import { reportError } from "./main/report";
import { FirstRunDisclosureCard, resolveSection, sectionLabel, SectionNav, WindowFrame, type Section } from "./main/shell";
import { SettingsStore } from "./main/settingsStore";
import { toast } from "./main/toast";
import { HistoryPane } from "./main/history";
import { StatisticsSection } from "./main/statisticsSection";
import { StoragePane } from "./main/storage";
import { TranscriptionPane } from "./main/transcription";
import { AudioPane } from "./main/audio";
import { WordReplacementsPane } from "./main/replacements";

export function MainApp() {
  const [, rerender] = useReducer((n: number) => n + 1, 0);
  const store = useMemo(() => new SettingsStore(() => rerender(undefined)), []);
  const [loadError, setLoadError] = useState("");
  const [section, setSection] = useState<Section>(() => resolveSection(location.search));
  const [version, setVersion] = useState("");
  const [recovered, setRecovered] = useState(false);
  const [openRouterKey, setOpenRouterKey] = useState(false);
  const [openAiKey, setOpenAiKey] = useState(false);
  const [history, setHistory] = useState<HistoryView | null>(null);
  const alive = useRef(true);
  const keyChecks = useRef({ openrouter: 0, openai: 0 });
  const supply = useMemo(
    () => new HistorySupply((cursor, query) => commandApi.history(cursor, query), (v) => alive.current && setHistory(v)),
    [],
  );

  const displayed = store.displayed;
  const copy = textsForSetting(displayed?.uiLanguage ?? "auto");
  // Texts for answers and events that arrive later: the language shown at that moment.
  const currentCopy = () => textsForSetting(store.displayed?.uiLanguage ?? "auto");
  const adopt = (s: Settings | null | undefined) => alive.current && store.adopt(s);

  const load = async () => {
    try {
      const s = await commandApi.settings();
      if (!alive.current) return;
      adopt(s);
      setLoadError("");
      invoke<string>("plugin:app|version").then(
        (v) => alive.current && setVersion(String(v ?? "")),
        () => {},
      );
    } catch (f) {
      if (alive.current && !store.displayed) setLoadError(errorText(f, currentCopy()));
    }
    commandApi.runtimeInfo().then(
      (info) => alive.current && setRecovered(info?.settingsRecovered === true),
      () => {},
    );
  };

  const checkOpenRouter = () => {
    const n = ++keyChecks.current.openrouter;
    commandApi.keyConfigured().then(
      (v) => alive.current && n === keyChecks.current.openrouter && setOpenRouterKey(v === true),
      (f) => alive.current && n === keyChecks.current.openrouter && reportError(errorText(f, currentCopy())),
    );
  };
  const checkOpenAi = () => {
    const n = ++keyChecks.current.openai;
    commandApi.keyConfigured("openai").then(
      (v) => alive.current && n === keyChecks.current.openai && setOpenAiKey(v === true),
      () => alive.current && n === keyChecks.current.openai && setOpenAiKey(false),
    );
  };
  const providerRef = useRef("openrouter");
  providerRef.current = store.confirmedProvider;

  useEffect(() => {
    alive.current = true;
    const deferred = setTimeout(() => void load(), 0);
    const stops = [
      subscribe("history://changed", () => void supply.onRefresh()),
      subscribe<string>("session://insert", (payload) => {
        const c = currentCopy();
        if (payload === "copied") toast("success", c.copiedInsert);
        else if (payload === "partial") toast("warning", c.copiedPartial);
        else toast("error", errorCodeText(payload, c));
      }),
      subscribe<{ status?: unknown }>("session://insert-cancelled", (payload) => {
        if (payload && payload.status === "cancelled_before_delivery") toast("warning", currentCopy().insertCancelled);
      }),
      subscribe<Settings>("settings://changed", (payload) => {
        adopt(payload);
        if (store.displayed) setLoadError("");
      }),
      onEscapeKey(() => void commandApi.cancel().catch(() => {})),
      subscribe("credentials://changed", () => {
        checkOpenRouter();
        if (providerRef.current === "openai") checkOpenAi();
      }),
      subscribe<unknown>("app://navigate", (p) => setSection(resolveSection(`?section=${encodeURIComponent(String(p))}`))),
    ];
    checkOpenRouter();
    supply.start();
    // A hotkey capture left open by a reload, a crashed renderer or a closed tab would keep the global shortcut
    // suspended until restart: end any such capture now, and send the end as the page goes away.
    void commandApi.setHotkeyCapture(false).catch(() => {});
    const endCapture = () => sendKeepalive("set_hotkey_capture", { capturing: false });
    window.addEventListener("pagehide", endCapture);
    stops.push(() => window.removeEventListener("pagehide", endCapture));
    return () => {
      alive.current = false;
      clearTimeout(deferred);
      supply.dispose();
      for (const stop of stops) stop();
    };
  }, []);

  const provider = store.confirmedProvider;
  useEffect(() => {
    if (provider === "openai") checkOpenAi();
  }, [provider]);

  const theme = displayed?.theme;
  const accent = displayed?.accentColor;
  const language = displayed?.uiLanguage;
  useLayoutEffect(() => {
    if (!displayed) return;
    applyTheme(theme, accent);
    setDocumentLanguage(resolveUiLanguage(language ?? "auto"));
    return followSystemTheme(theme, accent);
  }, [displayed]);

  const updateSettings = (record: Settings) =>
    store
      .update(record, commandApi.saveSettings, commandApi.settings)
      .catch((f) => alive.current && reportError(errorText(f, currentCopy())));
  const onChange = (patch: Settings) => {
    if (store.displayed) void updateSettings({ ...store.displayed, ...patch });
  };
  const onSettingsReplaced = (s: Settings, keysWiped: boolean) => {
    adopt(s);
    if (keysWiped) {
      keyChecks.current.openai++;
      setOpenAiKey(false);
      setOpenRouterKey(false);
    }
  };

  const onDeleteAll = async () => {
    try {
      const answer = await commandApi.deleteAll();
      await supply.onRefresh();
      const c = currentCopy();
      const deleted = answer?.deleted?.length ?? 0;
      const failed = answer?.failed?.length ?? 0;
      if (failed > 0) toast("warning", fill(c.historyDeletePartial, { deleted, failed }));
      else toast("success", fill(c.historyDeleteComplete, { count: deleted }));
    } catch (f) {
      reportError(errorText(f, currentCopy()));
    }
  };
  const onApplyRetention = async (settings: Settings, preview: unknown) => {
    try {
      const answer = await commandApi.applyRetentionSettings({ ...settings, writeSeq: store.nextSeq() }, preview);
      adopt(answer?.settings);
      setRecovered(false);
      void supply.onRefresh();
      const c = currentCopy();
      const deleted = answer?.deleted?.length ?? 0;
      const failed = answer?.failed?.length ?? 0;
      if (failed > 0) toast("warning", fill(c.retentionApplyPartial, { deleted, failed }));
      else toast("success", fill(c.retentionApplied, { count: deleted }));
      return answer;
    } catch (f) {
      reportError(errorText(f, currentCopy()));
      throw f;
    }
  };

  const frame = <WindowFrame copy={copy} version={version} onAbout={() => setSection("about")} />;
  const toaster = <AppToaster theme={displayed ? resolvedTheme(theme) : "system"} />;

  if (!displayed) {
    return (
      <div class="app">
        {frame}
        <main class="workspace centred">
          {loadError === "" ? (
            <p class="muted">{copy.loading}</p>
          ) : (
            <div class="load-failure" role="alert">
              <p>{loadError}</p>
              <Button
                onClick={() => {
                  setLoadError("");
                  void load();
                }}
              >
                {copy.retryAction}
              </Button>
            </div>
          )}
        </main>
        {toaster}
      </div>
    );
  }

  const page = () => {
    const props = { settings: displayed, copy, onChange };
    switch (section) {
      case "general":
      case "appearance":
        return <GeneralSettingsPane {...props} />;
      case "advanced":
        return <DiagnosticsPane {...props} />;
      case "about":
        return <AboutPane copy={copy} />;
      case "compare":
        return <ComparePane {...props} keyConfigured={openRouterKey} onOpenKey={() => setSection("transcription")} />;
      case "history":
        return (
          <HistoryPane
            view={history ?? supply.view}
            recovered={recovered}
            keyConfigured={provider === "openai" ? openAiKey : openRouterKey}
            hotkey={typeof displayed.hotkey === "string" ? displayed.hotkey : ""}
            copy={copy}
            onQuery={(text) => supply.onQuery(text)}
            onClearQuery={() => supply.onClearQuery()}
            onLoadMore={() => void supply.onLoadMore()}
            onRefresh={() => supply.onRefresh()}
            onOpenKey={() => setSection("transcription")}
            onOpenSettings={() => setSection("general")}
          />
        );
      case "statistics":
        return <StatisticsSection copy={copy} />;
      case "transcription":
        return (
          <TranscriptionPane
            {...props}
            settings={{ ...displayed, transcriptionProvider: store.confirmedProvider }}
            providerPending={(displayed.transcriptionProvider ?? "openrouter") !== store.confirmedProvider}
            keyConfigured={openRouterKey}
            onConfigured={setOpenRouterKey}
            openAiKeyConfigured={openAiKey}
            onOpenAiConfigured={(flag) => {
              keyChecks.current.openai++;
              setOpenAiKey(flag);
            }}
          />
        );
      case "audio":
        return <AudioPane {...props} onOpenHistory={() => setSection("history")} />;
      case "filters":
        return <WordReplacementsPane {...props} />;
      case "historySettings":
        return (
          <StoragePane
            {...props}
            onPreviewRetention={(s) => commandApi.previewRetentionSettings(s)}
            onApplyRetention={onApplyRetention}
            onDeleteAll={onDeleteAll}
            onSettingsReplaced={onSettingsReplaced}
          />
        );
      default:
        // Pages still to come show their header, so the rail leads somewhere real.
        return (
          <div class="page">
            <PageHeader icon={section} title={sectionLabel(section, copy)} />
          </div>
        );
    }
  };

  return (
    <div class="app">
      {frame}
      <div class="workspace">
        <SectionNav copy={copy} current={section} onSelect={setSection} />
        <main class="page-column">
          {displayed.firstRunComplete === false ? (
            <FirstRunDisclosureCard copy={copy} onAccepted={adopt} onStorage={() => setSection("historySettings")} />
          ) : null}
          <div class="page-area" key={section === "appearance" ? "general" : section} data-section={section}>
            {page()}
          </div>
        </main>
      </div>
      {toaster}
    </div>
  );
}

