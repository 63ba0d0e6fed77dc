// The overlay window's page: one pill that mirrors the running dictation, drawn only from the native snapshots.
// Under the overlay's policy only CSSOM style assignments work, so nothing here carries a style attribute.
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { commandApi, type Settings } from "./command";
import { invoke, listen } from "./framework";
import { onEscapeKey, subscribe } from "./events";
import { resolveUiLanguage, setDocumentLanguage, textsFor } from "./texts";
import { applyTheme, defaultAccent, followSystemTheme } from "./theme";
import { pickNewerSettings } from "./writeOrder";
import {
  barGeometry,
  barTargets,
  elapsedText,
  INITIAL_SNAPSHOT,
  METER_INTERVAL_MS,
  overlayStatusText,
  overlayView,
  smoothBars,
  takeSnapshot,
  type OverlaySnapshot,
} from "./overlayModel";

// The native timing command knows the mount by this phase name.
const MOUNT_PHASE = "react";
const REDUCED_MOTION = "(prefers-reduced-motion: reduce)";

// Timing marks go straight to the framework: a retry would only make the measurement wrong.
const markFrame = (phase: string) => void invoke("overlay_mark_frame", { phase }).catch(() => {});

function useReducedMotion(): boolean {
  const query = typeof matchMedia === "function" ? matchMedia(REDUCED_MOTION) : null;
  const [reduced, setReduced] = useState(() => query?.matches === true);
  useEffect(() => {
    if (!query) return;
    const onChange = () => setReduced(query.matches);
    query.addEventListener("change", onChange);
    return () => query.removeEventListener("change", onChange);
  }, []);
  return reduced;
}

export function OverlayApp() {
  const [snapshot, setSnapshot] = useState<OverlaySnapshot>(INITIAL_SNAPSHOT);
  const held = useRef({ snapshot: INITIAL_SNAPSHOT, lastRevision: 0 });
  const [settings, setSettings] = useState<Settings | null>(null);
  const settingsRef = useRef<Settings | null>(null);
  const [elapsed, setElapsed] = useState(0);
  const [armed, setArmed] = useState(false);
  const hover = useRef({ generation: 0, inFlight: false, armed: false });
  const reducedMotion = useReducedMotion();

  const theme = settings ? settings.theme : "dark";
  const accent = settings?.accentColor ?? defaultAccent;
  const language = resolveUiLanguage(settings ? (settings.uiLanguage ?? "auto") : "ru");
  const copy = textsFor(settings ? language : "ru");

  useEffect(() => {
    let alive = true;
    markFrame(MOUNT_PHASE);
    const frame = requestAnimationFrame(() => markFrame("frame"));

    const adopt = (incoming: unknown) => {
      if (!alive || incoming === null || typeof incoming !== "object" || Array.isArray(incoming)) return;
      const next = pickNewerSettings(settingsRef.current, incoming as Settings);
      if (next === settingsRef.current) return;
      settingsRef.current = next;
      setSettings(next);
    };
    commandApi.settings().then(adopt, () => {});

    const apply = (payload: unknown) => {
      if (!alive) return;
      const taken = takeSnapshot(held.current.snapshot, held.current.lastRevision, payload);
      if (!taken) return;
      held.current = taken;
      setSnapshot(taken.snapshot);
    };
    let unlisten: (() => void) | null = null;
    const readFirst = () => {
      if (alive) commandApi.overlaySnapshot().then(apply, () => {});
    };
    listen<unknown>("overlay://snapshot", (e) => apply(e.payload)).then(
      (un) => {
        if (alive) unlisten = un;
        else un();
        readFirst();
      },
      readFirst,
    );
    const stopSettings = subscribe<unknown>("settings://changed", adopt);
    const stopEscape = onEscapeKey(() => void commandApi.cancel().catch(() => {}));
    return () => {
      alive = false;
      cancelAnimationFrame(frame);
      unlisten?.();
      stopSettings();
      stopEscape();
    };
  }, []);

  useLayoutEffect(() => {
    applyTheme(theme, accent);
    return followSystemTheme(theme, accent);
  }, [theme, JSON.stringify(accent)]);
  useLayoutEffect(() => setDocumentLanguage(settings ? language : "ru"), [settings ? language : "ru"]);

  const view = overlayView(snapshot);
  const cancelMode = view.busy && view.cancelTargetValid && armed;

  // Any change of what the pill stands for forgets an earlier hover.
  useEffect(() => {
    hover.current = { generation: hover.current.generation + 1, inFlight: false, armed: false };
    setArmed(false);
  }, [view.busy, snapshot.visible, snapshot.generation, snapshot.epoch]);

  const recordingGeneration = view.recording ? snapshot.generation : null;
  // Before paint, so a new dictation never shows the previous one's time.
  useLayoutEffect(() => {
    if (!view.recording) return;
    setElapsed(0);
    const timer = setInterval(() => setElapsed((n) => n + 1), 1000);
    return () => clearInterval(timer);
  }, [view.recording, recordingGeneration]);

  const disarm = () => {
    hover.current = { generation: hover.current.generation + 1, inFlight: false, armed: false };
    setArmed(false);
  };
  const onPointer = (e: PointerEvent) => {
    const h = hover.current;
    if (!view.busy || !snapshot.visible || !view.cancelTargetValid || h.armed || h.inFlight) return;
    const generation = h.generation;
    h.inFlight = true;
    commandApi
      .overlayPointerMatches(e.clientX, e.clientY)
      .then(
        (matches) => {
          if (hover.current.generation !== generation) return;
          hover.current.armed = matches === true;
          setArmed(matches === true);
        },
        () => {},
      )
      .finally(() => {
        if (hover.current.generation === generation) hover.current.inFlight = false;
      });
  };
  const onClick = () => {
    if (!cancelMode) return;
    const { generation, epoch } = snapshot;
    disarm();
    commandApi.cancelOverlay(generation, epoch).catch(() => {});
  };

  const status = overlayStatusText(snapshot, copy);
  const waiting = view.busy && !view.recording && !cancelMode;
  const name = cancelMode ? copy.overlayCancel : view.busy ? copy.overlayCancelAria : status;
  const mode = cancelMode ? "cancel" : view.recording ? "recording" : waiting ? "waiting" : "failed";

  return (
    <div class={`overlay-root ${view.shown ? "shown" : ""} ${reducedMotion ? "reduced-motion" : ""}`} aria-hidden={!view.shown}>
      {view.shown ? (
        <button
          type="button"
          class={`overlay-pill mode-${mode}`}
          aria-label={name}
          onPointerEnter={onPointer}
          onPointerMove={onPointer}
          onPointerLeave={disarm}
          onClick={onClick}
        >
          {cancelMode ? (
            <span class="overlay-cancel-text">{copy.overlayCancel}</span>
          ) : (
            <>
              <span class={`overlay-dot ${view.recording ? "live" : ""}`} aria-hidden="true">
                {view.recording && !reducedMotion ? <span class="overlay-halo" /> : null}
              </span>
              {view.recording ? (
                <>
                  <OverlayWaveform reducedMotion={reducedMotion} />
                  <span class="overlay-status">{status}</span>
                  <span class="overlay-timer">{elapsedText(elapsed)}</span>
                </>
              ) : waiting ? (
                <span class="overlay-waiting">
                  <span class="overlay-status">{status}</span>
                  <span class="overlay-dots" aria-hidden="true">
                    <span />
                    <span />
                    <span />
                  </span>
                </span>
              ) : (
                <span class="overlay-status overlay-failure">{status}</span>
              )}
            </>
          )}
        </button>
      ) : null}
    </div>
  );
}

// The live level display: polls the meter while it is shown and draws the bars at device resolution.
function OverlayWaveform({ reducedMotion }: { reducedMotion: boolean }) {
  const canvas = useRef<HTMLCanvasElement>(null);
  const reduced = useRef(reducedMotion);
  reduced.current = reducedMotion;

  useEffect(() => {
    let alive = true;
    let levels: unknown[] = [];
    let inFlight = false;
    let bars: number[] = [];
    let previous: number | null = null;

    const poll = setInterval(() => {
      if (inFlight) return;
      inFlight = true;
      commandApi
        .meter()
        .then(
          (answer) => {
            if (!alive) return;
            const list = (answer as { levels?: unknown } | null)?.levels;
            levels = Array.isArray(list) ? list : [];
          },
          () => {},
        )
        .finally(() => {
          inFlight = false;
        });
    }, METER_INTERVAL_MS);

    let frame = 0;
    const draw = (now: number) => {
      if (!alive) return;
      const step = previous === null ? 1 / 60 : Math.min(0.05, (now - previous) / 1000);
      previous = now;
      const el = canvas.current;
      const ctx = el?.getContext("2d");
      if (el && ctx) {
        const ratio = window.devicePixelRatio || 1;
        const width = el.clientWidth;
        const height = el.clientHeight;
        const pw = Math.floor(width * ratio);
        const ph = Math.floor(height * ratio);
        if (el.width !== pw || el.height !== ph) {
          el.width = pw;
          el.height = ph;
        }
        ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
        ctx.clearRect(0, 0, width, height);
        bars = smoothBars(bars, barTargets(levels), step, reduced.current);
        ctx.fillStyle = getComputedStyle(el).color;
        for (const r of barGeometry(bars, width, height)) {
          ctx.beginPath();
          if (typeof ctx.roundRect === "function") ctx.roundRect(r.x, r.y, r.width, r.height, r.radius);
          else ctx.rect(r.x, r.y, r.width, r.height);
          ctx.fill();
        }
      }
      frame = requestAnimationFrame(draw);
    };
    frame = requestAnimationFrame(draw);
    return () => {
      alive = false;
      clearInterval(poll);
      cancelAnimationFrame(frame);
    };
  }, []);

  return <canvas class="overlay-wave" ref={canvas} aria-hidden="true" />;
}
