// The history page: the search row, the cards of stored dictations and their playback, retry and deletion.
import { formatUsd } from "./money";
import { useEffect, useRef, useState } from "preact/hooks";
import { commandApi, type HistorySummary } from "../shared/command";
import { convertFileSrc } from "../shared/framework";
import { errorCodeText, errorText, fill, type UiTextCatalogue } from "../shared/texts";
import { Button, Dialog, PageHeader } from "./furniture";
import type { HistoryView } from "./historySupply";
import { Icon } from "./icons";
import { reportError, reportInWindow } from "./report";
import "./pages.css";

type Copy = UiTextCatalogue;
export const COPIED_MS = 1400;

export function formatDuration(ms: number, copy: Copy): string {
  const n = Math.max(0, Math.round((Number.isFinite(ms) ? ms : 0) / 1000));
  const m = Math.floor(n / 60);
  const s = n % 60;
  if (m === 0) return `${n} ${copy.durationSeconds}`;
  if (s === 0) return `${m} ${copy.durationMinutes}`;
  return `${m} ${copy.durationMinutes} ${s} ${copy.durationSeconds}`;
}

export function formatRecordedAt(createdAt: unknown, copy: Copy): string {
  const when = new Date(String(createdAt ?? ""));
  if (Number.isNaN(when.getTime())) return "";
  return new Intl.DateTimeFormat(copy.dateLocale, { dateStyle: "medium", timeStyle: "short" }).format(when);
}

export function providerLabel(provider: unknown, copy: Copy): string {
  if (provider === "openai") return copy.openAiDirect;
  if (provider === "openrouter") return "OpenRouter";
  return typeof provider === "string" ? provider : "";
}

const text = (v: unknown): string | null => (typeof v === "string" ? v : null);
const filled = (v: unknown) => typeof v === "string" && v !== "";

// What a card shows follows from these; they are read the same way everywhere on the card.
export function cardFlags(item: HistorySummary) {
  const status = item.status;
  const transcript = text(item.transcript);
  const failed = status === "failed" || status === "interrupted";
  const processing = status === "processing";
  const empty = status === "completed" && (transcript === null || transcript.trim() === "");
  const durationMs = typeof item.durationMs === "number" ? item.durationMs : 0;
  const hasAudio = (filled(item.rawAudioPath) || filled(item.processedAudioPath)) && durationMs > 0;
  // A dictation still being recorded: its row is written at the start, its length and files only once it stops.
  const recording = processing && durationMs === 0 && transcript === null && !filled(item.processedAudioPath);
  return { failed, processing, recording, empty, hasAudio, transcript, durationMs };
}

function codeText(item: HistorySummary, copy: Copy): string | null {
  if (filled(item.lastErrorCode)) return errorCodeText(item.lastErrorCode, copy, item.lastErrorMessage);
  return filled(item.lastErrorMessage) ? String(item.lastErrorMessage) : null;
}

export function statusLine(item: HistorySummary, copy: Copy): string | null {
  const { failed, processing, hasAudio, transcript } = cardFlags(item);
  let line: string | null = null;
  if (item.lastErrorCode === "RecordingTooLarge" || item.lastErrorCode === "RecordingTruncated") {
    line = errorCodeText(item.lastErrorCode, copy, item.lastErrorMessage);
  } else if (failed) {
    line = codeText(item, copy) ?? copy.transcriptionFailed;
  } else if (processing && transcript !== null) {
    line = copy.retryingTranscript;
  }
  if (failed && !hasAudio) line = line === null ? copy.retryUnavailable : `${line} ${copy.retryUnavailable}`;
  return line;
}

type Version = "full" | "api";

// A card shows this many characters of a longer transcript until the user asks for the whole text: laying out a
// text of megabytes at once keeps the page busy for minutes.
export const transcriptPreviewChars = 1500;

// The first `limit` UTF-16 units of `text`, never ending between the two halves of a surrogate pair.
export function transcriptPreview(text: string, limit = transcriptPreviewChars): string {
  if (text.length <= limit) return text;
  const last = text.charCodeAt(limit - 1);
  return text.slice(0, last >= 0xd800 && last <= 0xdbff ? limit - 1 : limit);
}

export function HistoryCard(props: {
  item: HistorySummary;
  copy: Copy;
  detailsOpen: boolean;
  onToggleDetails: () => void;
  onRefresh: () => Promise<unknown>;
}) {
  const { item, copy } = props;
  const flags = cardFlags(item);
  const [version, setVersion] = useState<Version>("full");
  const [source, setSource] = useState<string | null>(null);
  const [loading, setLoading] = useState(false);
  const [unavailable, setUnavailable] = useState(false);
  const [playing, setPlaying] = useState(false);
  const [position, setPosition] = useState(0);
  const [progress, setProgress] = useState(0);
  const [known, setKnown] = useState<number | null>(flags.durationMs);
  const [requested, setRequested] = useState(false);
  const [reloads, setReloads] = useState(0);
  const [copied, setCopied] = useState(false);
  const [ownBusy, setOwnBusy] = useState(false);
  const [confirmDelete, setConfirmDelete] = useState(false);
  const [playWhenLoaded, setPlayWhenLoaded] = useState(false);
  const [wholeText, setWholeText] = useState(false);
  const audio = useRef<HTMLAudioElement>(null);
  const token = useRef(0);
  const copiedTimer = useRef<ReturnType<typeof setTimeout>>();
  const busyRef = useRef(false);
  const alive = useRef(true);
  const copyRef = useRef(copy);
  copyRef.current = copy;
  const busy = flags.processing || ownBusy;

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
      clearTimeout(copiedTimer.current);
    };
  }, []);

  // Until audio is asked for, the length shown follows the row: a recording's length is stored only at its stop,
  // after the card first showed it.
  useEffect(() => {
    if (!requested) setKnown(flags.durationMs);
  }, [flags.durationMs, requested]);

  // Any of these changing while audio was asked for loads it anew; the previous load's answer is then dropped.
  useEffect(() => {
    if (!requested) return;
    let cancelled = false;
    let objectUrl: string | null = null;
    setLoading(true);
    setSource(null);
    setPlaying(false);
    setUnavailable(false);
    setPosition(0);
    setProgress(0);
    setKnown(version === "full" ? flags.durationMs : null);
    const load = async () => {
      try {
        if (version === "full") {
          const path = await commandApi.audioPath(item.id);
          if (cancelled) return;
          if (typeof path !== "string" || path === "") {
            setUnavailable(true);
            setPlayWhenLoaded(false);
          } else {
            setSource(convertFileSrc(path.replace(/\\/g, "/")));
          }
        } else {
          const bytes = await commandApi.apiAudio(item.id);
          if (cancelled) return;
          const data = bytes instanceof ArrayBuffer ? bytes : new Uint8Array(bytes as ArrayLike<number>);
          objectUrl = URL.createObjectURL(new Blob([data], { type: "audio/wav" }));
          setSource(objectUrl);
        }
      } catch (f) {
        if (cancelled) return;
        setSource(null);
        setPlayWhenLoaded(false);
        reportError(errorText(f, copyRef.current));
      } finally {
        if (!cancelled) setLoading(false);
      }
    };
    void load();
    return () => {
      cancelled = true;
      if (objectUrl !== null) URL.revokeObjectURL(objectUrl);
    };
  }, [
    requested,
    reloads,
    version,
    item.id,
    item.processedAudioPath,
    item.rawAudioPath,
    item.attemptCount,
    item.status,
    item.durationMs,
    copy.dateLocale,
  ]);

  const startPlaying = () => {
    const element = audio.current;
    if (!element) return;
    const mine = ++token.current;
    element.play().catch(() => {
      if (alive.current && mine === token.current && audio.current === element) reportError(copyRef.current.playbackFailed);
    });
  };

  useEffect(() => {
    if (source !== null && playWhenLoaded && audio.current) {
      setPlayWhenLoaded(false);
      startPlaying();
    }
  }, [source, playWhenLoaded]);

  const onPlay = () => {
    const element = audio.current;
    if (!element) {
      setPlayWhenLoaded(true);
      if (requested) setReloads((n) => n + 1);
      else setRequested(true);
      return;
    }
    if (element.paused) startPlaying();
    else {
      token.current++;
      element.pause();
    }
  };

  const onVersion = (next: Version) => {
    if (next === version) return;
    token.current++;
    audio.current?.pause();
    setPlayWhenLoaded(false);
    setUnavailable(false);
    setVersion(next);
    setRequested(true);
  };

  const runBusy = async (action: () => Promise<unknown>) => {
    if (busyRef.current || flags.processing) return;
    busyRef.current = true;
    setOwnBusy(true);
    try {
      await action();
    } catch (f) {
      reportInWindow(errorText(f, copyRef.current));
    }
    busyRef.current = false;
    if (alive.current) setOwnBusy(false);
    try {
      await props.onRefresh();
    } catch (f) {
      reportError(errorText(f, copyRef.current));
    }
  };
  const onRetry = () => void runBusy(() => commandApi.retry(item.id));
  const onReprocess = () => {
    if (!filled(item.rawAudioPath)) return;
    void runBusy(() => commandApi.manualReprocess(item.id));
  };
  const onCancelRetry = () =>
    void commandApi.cancelRetry(item.id).catch((f) => reportError(errorText(f, copyRef.current)));
  const onCopy = async () => {
    try {
      await commandApi.copy(flags.transcript ?? "");
      if (!alive.current) return;
      clearTimeout(copiedTimer.current);
      setCopied(true);
      copiedTimer.current = setTimeout(() => alive.current && setCopied(false), COPIED_MS);
    } catch (f) {
      reportError(errorText(f, copyRef.current));
    }
  };
  const onDelete = async () => {
    setConfirmDelete(false);
    try {
      await commandApi.deleteItem(item.id);
      await props.onRefresh();
    } catch (f) {
      reportError(errorText(f, copyRef.current));
    }
  };

  const provider = providerLabel(item.provider, copy);
  const line = statusLine(item, copy);
  const total = known === null || flags.recording ? "--:--" : formatDuration(known, copy);
  const widest = formatDuration(Math.floor(flags.durationMs / 60000) * 60000 + 59000, copy);
  const playDisabled = loading || unavailable || !flags.hasAudio;

  let body;
  if (flags.failed && flags.transcript === null) {
    body = (
      <>
        {copy.transcriptUnavailable}
        {flags.hasAudio ? (
          <>
            {" "}
            <button type="button" class="link-button" disabled={busy} onClick={onRetry}>
              {copy.retry}
            </button>
          </>
        ) : null}
      </>
    );
  } else if (flags.processing && flags.transcript === null) {
    body = (
      <span role="status" class="processing-line">
        {flags.recording ? copy.historyRecording : filled(item.processedAudioPath) ? copy.processing : copy.processingAudio}
        <span class="dots" aria-hidden="true">
          <span>.</span>
          <span>.</span>
          <span>.</span>
        </span>
      </span>
    );
  } else if (flags.empty) {
    body = <span class="muted">{copy.emptyTranscript}</span>;
  } else if (flags.transcript !== null && flags.transcript.length > transcriptPreviewChars) {
    const whole = flags.transcript;
    body = wholeText ? (
      <>
        <span class="transcript-whole">{whole}</span>
        <button type="button" class="link-button transcript-toggle" aria-expanded="true" onClick={() => setWholeText(false)}>
          {copy.transcriptShowLess}
        </button>
      </>
    ) : (
      <>
        {`${transcriptPreview(whole)}…`}{" "}
        <button type="button" class="link-button transcript-toggle" aria-expanded="false" onClick={() => setWholeText(true)}>
          {copy.transcriptShowAll.replace("{count}", new Intl.NumberFormat(copy.dateLocale).format(whole.length))}
        </button>
      </>
    );
  } else {
    body = flags.transcript ?? copy.processing;
  }

  return (
    <article class="history-card" data-id={item.id} data-status={String(item.status ?? "")}>
      <div class="card-top">
        <p class="card-meta">
          <span>{formatRecordedAt(item.createdAt, copy)}</span>
          <span aria-hidden="true">|</span>
          <span>{formatDuration(flags.durationMs, copy)}</span>
          {provider !== "" ? (
            <>
              <span aria-hidden="true">|</span>
              <span>{provider}</span>
            </>
          ) : null}
        </p>
        <div class="card-actions">
          {flags.transcript !== null && flags.transcript !== "" ? (
            <IconButton icon={copied ? "check" : "copy"} label={copied ? copy.copied : copy.copy} onClick={() => void onCopy()} />
          ) : null}
          {busy ? (
            <IconButton icon="x" label={copy.cancelRetry} onClick={onCancelRetry} />
          ) : flags.hasAudio ? (
            <>
              <IconButton icon="retry" label={copy.retry} onClick={onRetry} />
              {filled(item.rawAudioPath) ? (
                <IconButton icon="reprocess" label={copy.reprocessOriginal} onClick={onReprocess} />
              ) : null}
            </>
          ) : null}
          <IconButton
            icon="chevron"
            label={copy.details}
            expanded={props.detailsOpen}
            class={props.detailsOpen ? "open" : ""}
            onClick={props.onToggleDetails}
          />
          <IconButton icon="trash" label={copy.delete} class="danger" onClick={() => setConfirmDelete(true)} />
        </div>
      </div>
      <p class="transcript">{body}</p>
      {line !== null ? (
        <p class="card-status" role="status">
          {line}
        </p>
      ) : null}
      <div class="player">
        <div class="segmented" role="radiogroup" aria-label={copy.audioVariant}>
          {(["full", "api"] as const).map((v) => (
            <button
              type="button"
              role="radio"
              aria-checked={version === v}
              class={version === v ? "selected" : ""}
              disabled={loading || !flags.hasAudio}
              title={v === "api" ? copy.audioApiHint : undefined}
              onClick={() => onVersion(v)}
            >
              {v === "full" ? copy.audioFull : copy.audioForApi}
            </button>
          ))}
        </div>
        <button
          type="button"
          class="play-button"
          aria-label={playing ? copy.pause : copy.listen}
          aria-busy={loading}
          disabled={playDisabled}
          onClick={onPlay}
        >
          <Icon name={loading ? "loading" : playing ? "pause" : "play"} class={loading ? "spin" : ""} size={16} />
        </button>
        <div class="progress" aria-hidden="true">
          <div class="progress-fill" style={{ width: `${Math.min(1, Math.max(0, progress)) * 100}%` }} />
        </div>
        <span class="player-time">
          <span class="player-time-sizer" aria-hidden="true">
            {`${widest} / ${widest}`}
          </span>
          <span class="player-time-shown">{`${formatDuration(position, copy)} / ${total}`}</span>
          {loading ? (
            <span class="sr-only" role="status">
              {copy.loading}
            </span>
          ) : null}
        </span>
        {source !== null ? (
          <audio
            ref={audio}
            src={source}
            preload="auto"
            hidden
            onLoadedMetadata={(e) => {
              const d = e.currentTarget.duration;
              if (Number.isFinite(d)) setKnown(Math.round(d * 1000));
            }}
            onDurationChange={(e) => {
              const d = e.currentTarget.duration;
              if (Number.isFinite(d)) setKnown(Math.round(d * 1000));
            }}
            onPlay={() => setPlaying(true)}
            onPause={() => setPlaying(false)}
            onTimeUpdate={(e) => {
              const el = e.currentTarget;
              setPosition(el.currentTime * 1000);
              setProgress(el.duration > 0 ? el.currentTime / el.duration : 0);
            }}
            onEnded={() => {
              setPlaying(false);
              setProgress(1);
            }}
            onError={() => {
              setPlaying(false);
              setSource(null);
              reportError(copyRef.current.playbackFailed);
            }}
          />
        ) : null}
      </div>
      {props.detailsOpen ? <CardDetails item={item} copy={copy} hasAudio={flags.hasAudio} /> : null}
      <Dialog
        open={confirmDelete}
        title={copy.deleteItemConfirm}
        description={copy.deleteAllCannotUndo}
        onClose={() => setConfirmDelete(false)}
      >
        <Button onClick={() => setConfirmDelete(false)}>{copy.cancel}</Button>
        <Button variant="destructive" onClick={() => void onDelete()}>
          {copy.delete}
        </Button>
      </Dialog>
    </article>
  );
}

function CardDetails({ item, copy, hasAudio }: { item: HistorySummary; copy: Copy; hasAudio: boolean }) {
  const latency = typeof item.latencyMs === "number" ? fill(copy.latencyMs, { n: String(item.latencyMs) }) : "—";
  const cost = typeof item.cost === "number" && Number.isFinite(item.cost) ? formatUsd(item.cost, copy.dateLocale) : "—";
  const rows: [string, string][] = [
    [copy.modelLabel, typeof item.model === "string" ? item.model : ""],
    [copy.latencyLabel, latency],
    [copy.costLabel, cost],
    [copy.errorLabel, codeText(item, copy) ?? "—"],
  ];
  return (
    <div class="card-details">
      <dl>
        {rows.map(([label, value]) => (
          <div key={label}>
            <dt>{label}</dt>
            <dd>{value}</dd>
          </div>
        ))}
      </dl>
      {hasAudio ? (
        <>
          <p class="field-hint">{filled(item.processedAudioPath) ? copy.retryUsesProcessedAudio : copy.retryUsesRawAudio}</p>
          {filled(item.rawAudioPath) ? <p class="field-hint">{copy.reprocessOriginalHint}</p> : null}
        </>
      ) : null}
    </div>
  );
}

function IconButton(props: { icon: string; label: string; onClick: () => void; expanded?: boolean; class?: string }) {
  return (
    <button
      type="button"
      class={`icon-button ${props.class ?? ""}`}
      aria-label={props.label}
      title={props.label}
      aria-expanded={props.expanded}
      onClick={props.onClick}
    >
      <Icon name={props.icon} size={16} />
    </button>
  );
}

export function HistoryPane(props: {
  view: HistoryView;
  recovered: boolean;
  keyConfigured: boolean;
  hotkey: string;
  copy: Copy;
  onQuery: (text: string) => void;
  onClearQuery: () => void;
  onLoadMore: () => void;
  onRefresh: () => Promise<unknown>;
  onOpenKey: () => void;
  onOpenSettings: () => void;
}) {
  const { view, copy } = props;
  const [openId, setOpenId] = useState<string | null>(null);
  const blankQuery = view.query.trim() === "";
  const report = (f: unknown) => reportError(errorText(f, copy));
  return (
    <div class="page history-page">
      {!props.keyConfigured ? (
        <div class="banner banner-warning">
          <Icon name="warning" />
          <span>{copy.missingApiKeyBanner}</span>
          <Button class="btn-small" onClick={props.onOpenKey}>
            {copy.addApiKey}
          </Button>
        </div>
      ) : null}
      <PageHeader icon="history" title={copy.navHistory} description={copy.historyHint} />
      {props.recovered ? (
        <div class="banner banner-info">
          <Icon name="info" />
          <span>{copy.settingsRecovered}</span>
          <Button class="btn-small" onClick={() => void commandApi.openSettingsDir().catch(report)}>
            {copy.settingsRecoveryOpenFolder}
          </Button>
        </div>
      ) : null}
      <div class="search-row">
        <div class="search-box">
          <Icon name="search" size={16} />
          <input
            type="search"
            class="input"
            value={view.query}
            placeholder={copy.search}
            aria-label={copy.search}
            onInput={(e) => props.onQuery(e.currentTarget.value)}
          />
          {!blankQuery ? (
            <button type="button" class="icon-button" aria-label={copy.clearSearch} title={copy.clearSearch} onClick={props.onClearQuery}>
              <Icon name="x" size={14} />
            </button>
          ) : null}
        </div>
        <Button onClick={() => void commandApi.openAudioDir().catch(report)}>
          <Icon name="folder" size={16} />
          {copy.folder}
        </Button>
        <Button onClick={props.onOpenSettings}>
          <Icon name="general" size={16} />
          {copy.settings}
        </Button>
      </div>
      <div class="history-list">
        {view.historyError !== null ? (
          <div class="failure-block" role="alert">
            <p>{copy.historyLoadFailed}</p>
            <Button onClick={() => (view.historyError === "page" ? props.onLoadMore() : void props.onRefresh())}>
              {copy.retryLoad}
            </Button>
          </div>
        ) : null}
        {view.items.length === 0 ? (
          view.historyError !== null ? null : (
            <div class="empty-box">
              {blankQuery ? fill(copy.emptyHistory, { hotkey: props.hotkey }) : copy.noSearchResults}
            </div>
          )
        ) : (
          view.items.map((item) => (
            <HistoryCard
              key={item.id}
              item={item}
              copy={copy}
              detailsOpen={openId === item.id}
              onToggleDetails={() => setOpenId((open) => (open === item.id ? null : item.id))}
              onRefresh={props.onRefresh}
            />
          ))
        )}
        {view.hasMore ? (
          <Button class="load-more" disabled={view.isLoadingMore} onClick={props.onLoadMore}>
            {view.isLoadingMore ? copy.loading : copy.loadMore}
          </Button>
        ) : null}
      </div>
    </div>
  );
}
