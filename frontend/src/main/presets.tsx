// The audio processing presets: the active preset's controls, the filter sample and its A/B preview.
import { useEffect, useRef, useState } from "preact/hooks";
import { commandApi, type Settings } from "../shared/command";
import { subscribe } from "../shared/events";
import { convertFileSrc } from "../shared/framework";
import { errorText, fill, presetDisplayName, type UiTextCatalogue } from "../shared/texts";
import { LabelledSlider, LevelBar } from "./controls";
import { clippingText, isFilterEnabled, levelPercent, peakDb, setFilterEnabled, type FilterSlot } from "./audioLogic";
import { Button, SettingsField, SettingsSwitchRow } from "./furniture";
import { Icon } from "./icons";
import { SettingsSelect } from "./transcription";

type Copy = UiTextCatalogue;
type Preset = {
  id: string;
  name?: string;
  order?: FilterSlot[];
  gain?: { db?: number } & Record<string, unknown>;
  highPass?: { cutoffHz?: number } & Record<string, unknown>;
  rnnoiseMix?: number;
} & Record<string, unknown>;
type Preview = { originalPath: string; processedPath: string; peak: number; rms: number; clipCount: number; nonce: number };

export const PREVIEW_WAIT_MS = 400;
const SAMPLE_METER_MS = 80;

// Every start and stop of the filter sample, from any page, runs after the one before it has finished.
let filterSampleQueue: Promise<unknown> = Promise.resolve();
function enqueue<T>(job: () => Promise<T>): Promise<T> {
  const run = filterSampleQueue.then(job, job);
  filterSampleQueue = run.catch(() => {});
  return run;
}

export function editedPreset(settings: Settings): Preset | null {
  const presets = Array.isArray(settings.presets) ? (settings.presets as Preset[]) : [];
  return presets.find((p) => p.id === settings.activePresetId) ?? presets[0] ?? null;
}

function previewOf(answer: unknown): Preview | null {
  if (!answer || typeof answer !== "object") return null;
  const a = answer as Record<string, unknown>;
  if (typeof a.originalPath !== "string" || typeof a.processedPath !== "string") return null;
  const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);
  return {
    originalPath: a.originalPath,
    processedPath: a.processedPath,
    peak: num(a.peak),
    rms: num(a.rms),
    clipCount: num(a.clipCount),
    nonce: num(a.nonce),
  };
}

const SWITCHES: [keyof Copy, string][] = [
  ["filterRnnoise", "rnnoise"],
  ["filterCompressor", "compressor"],
  ["filterExpander", "expander"],
  ["filterGate", "gate"],
  ["filterLimiter", "limiter"],
];

function SampleLevelMeter({ copy }: { copy: Copy }) {
  const [peak, setPeak] = useState(0);
  useEffect(() => {
    let live = true;
    const timer = setInterval(() => {
      commandApi.meter().then(
        (m) => {
          const p = m && typeof m === "object" ? Number((m as { peak?: unknown }).peak) : NaN;
          if (live) setPeak(Number.isFinite(p) ? p : 0);
        },
        () => {},
      );
    }, SAMPLE_METER_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, []);
  const clip = clippingText(peak, 0, copy.clippingWarning);
  return (
    <div class="sample-meter">
      <LevelBar percent={levelPercent(peakDb(peak))} label={copy.micLevel} />
      <p class="field-hint">{copy.meterLive}</p>
      {clip ? <p class="clip-line">{clip}</p> : null}
    </div>
  );
}

function FilterPreviewPlayer({ preview, copy }: { preview: Preview; copy: Copy }) {
  const original = useRef<HTMLAudioElement>(null);
  const processed = useRef<HTMLAudioElement>(null);
  const [playing, setPlaying] = useState<"original" | "processed" | null>(null);
  const [failed, setFailed] = useState(false);
  const playingRef = useRef(playing);
  playingRef.current = playing;
  useEffect(() => {
    setPlaying(null);
    setFailed(false);
    return () => {
      for (const el of [original.current, processed.current]) {
        if (!el) continue;
        el.pause();
        el.currentTime = 0;
      }
    };
  }, [preview.nonce]);
  const element = (which: "original" | "processed") => (which === "original" ? original.current : processed.current);
  const play = async (which: "original" | "processed") => {
    const chosen = element(which);
    const other = element(which === "original" ? "processed" : "original");
    if (!chosen || !other) return;
    const active = playingRef.current ? element(playingRef.current) : null;
    const at = active && !active.paused ? active.currentTime : chosen.currentTime;
    other.pause();
    chosen.currentTime = at;
    setFailed(false);
    setPlaying(which);
    try {
      await chosen.play();
    } catch {
      setFailed(true);
      setPlaying(null);
    }
  };
  const src = (path: string) => `${convertFileSrc(path.replace(/\\/g, "/"))}?n=${preview.nonce}`;
  const db = peakDb(preview.peak);
  let figures = fill(copy.peakRms, { peak: Number.isFinite(db) ? db.toFixed(1) : "-inf", rms: preview.rms.toFixed(3) });
  if (preview.clipCount > 0) figures += fill(copy.clipping, { count: preview.clipCount });
  const clip = clippingText(preview.peak, preview.clipCount, copy.clippingWarning);
  const audio = (which: "original" | "processed", path: string) => (
    <audio
      ref={which === "original" ? original : processed}
      preload="auto"
      src={src(path)}
      data-version={which}
      onEnded={() => playingRef.current === which && setPlaying(null)}
      onError={() => {
        setFailed(true);
        if (playingRef.current === which) setPlaying(null);
      }}
    />
  );
  return (
    <div class="preview-player">
      <p class="preview-figures">{figures}</p>
      {clip ? <p class="clip-line">{clip}</p> : null}
      {failed ? (
        <p class="field-error" role="alert">
          {copy.playbackFailed}
        </p>
      ) : null}
      <div class="button-row">
        <Button onClick={() => void play("original")}>{copy.playOriginal + (playing === "original" ? " *" : "")}</Button>
        <Button onClick={() => void play("processed")}>{copy.playProcessed + (playing === "processed" ? " *" : "")}</Button>
        <Button
          variant="quiet"
          onClick={() => {
            original.current?.pause();
            processed.current?.pause();
            setPlaying(null);
          }}
        >
          {copy.pause}
        </Button>
        <Button
          variant="quiet"
          onClick={() => {
            for (const el of [original.current, processed.current]) {
              if (!el) continue;
              el.pause();
              el.currentTime = 0;
            }
            setPlaying(null);
          }}
        >
          {copy.stopListen}
        </Button>
      </div>
      {audio("original", preview.originalPath)}
      {audio("processed", preview.processedPath)}
    </div>
  );
}

export function PresetEditor({ settings, copy, onChange }: { settings: Settings; copy: Copy; onChange: (p: Settings) => void }) {
  const presets = Array.isArray(settings.presets) ? (settings.presets as Preset[]) : [];
  const preset = editedPreset(settings);
  const [preview, setPreview] = useState<Preview | null>(null);
  const [previewError, setPreviewError] = useState("");
  const [sampleError, setSampleError] = useState("");
  const [recording, setRecording] = useState(false);
  const [busy, setBusy] = useState(false);
  const mounted = useRef(true);
  const startedHere = useRef(false);
  const inProgress = useRef(false);
  const recordingRef = useRef(recording);
  recordingRef.current = recording;
  const copyRef = useRef(copy);
  copyRef.current = copy;

  useEffect(() => {
    mounted.current = true;
    const stop = subscribe<boolean>("filter://sample", (running) => {
      setRecording(running === true);
      if (running !== true) startedHere.current = false;
    });
    return () => {
      mounted.current = false;
      stop();
      if (startedHere.current && !inProgress.current) {
        startedHere.current = false;
        void enqueue(() => commandApi.stopFilterSample()).catch(() => {});
      }
    };
  }, []);
  useEffect(
    () => subscribe<unknown>("filter://error", (code) => setSampleError(errorText(code, copyRef.current))),
    [copy],
  );

  // Renders the stored sample again once the changes pause; an answer after a further change is dropped.
  const presetText = JSON.stringify(preset);
  useEffect(() => {
    if (recording) return;
    let live = true;
    const timer = setTimeout(() => {
      commandApi.previewDsp().then(
        (answer) => {
          if (!live || !mounted.current) return;
          setPreview(previewOf(answer));
          setPreviewError("");
        },
        (f) => {
          if (!live || !mounted.current) return;
          setPreview(null);
          setPreviewError(errorText(f, copyRef.current));
        },
      );
    }, PREVIEW_WAIT_MS);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [settings.activePresetId, presetText, copy, recording]);

  const toggleFilterSample = async () => {
    setSampleError("");
    setBusy(true);
    inProgress.current = true;
    try {
      await enqueue(async () => {
        if (!mounted.current) return;
        try {
          if (recordingRef.current) {
            const answer = await commandApi.stopFilterSample();
            startedHere.current = false;
            if (mounted.current) {
              setPreview(previewOf(answer));
              setRecording(false);
            }
          } else {
            await commandApi.startFilterSample();
            startedHere.current = true;
            if (mounted.current) {
              setRecording(true);
              setPreview(null);
            }
          }
        } finally {
          if (!mounted.current && startedHere.current) {
            startedHere.current = false;
            await commandApi.stopFilterSample().catch(() => {});
          }
        }
      });
    } catch (f) {
      if (mounted.current) setSampleError(errorText(f, copyRef.current));
    } finally {
      inProgress.current = false;
      if (mounted.current) setBusy(false);
    }
  };

  const save = (changed: Partial<Preset>) => {
    if (!preset) return;
    const rebuilt = { ...preset, ...changed };
    onChange({ presets: presets.map((p) => (p.id === preset.id ? rebuilt : p)) });
  };
  const order = Array.isArray(preset?.order) ? preset!.order! : [];
  const gain = typeof preset?.gain?.db === "number" ? preset.gain.db : 0;
  const cutoff = typeof preset?.highPass?.cutoffHz === "number" ? preset.highPass.cutoffHz : 80;
  const mix = typeof preset?.rnnoiseMix === "number" ? preset.rnnoiseMix : 1;

  return (
    <div class="preset-editor">
      <details class="processing-block">
        <summary>
          <Icon name="chevron" size={16} class="disclosure-icon" />
          {copy.settingsProcessing}
        </summary>
        <div class="settings-rows">
          <SettingsField label={copy.activePreset}>
            {(id) => (
              <SettingsSelect
                id={id}
                label={copy.activePreset}
                value={typeof settings.activePresetId === "string" ? settings.activePresetId : ""}
                options={presets.map((p) => ({ value: p.id, label: presetDisplayName(p, copy) }))}
                onChange={(activePresetId) => onChange({ activePresetId })}
              />
            )}
          </SettingsField>
          {preset ? (
            <>
              <div class="settings-row slider-pair">
                <LabelledSlider
                  label={fill(copy.gainDb, { value: gain.toFixed(1) })}
                  min={-12}
                  max={18}
                  step={0.5}
                  value={gain}
                  onChange={(db) => save({ gain: { ...preset.gain, db } })}
                />
                <LabelledSlider
                  label={fill(copy.highpass, { value: Math.round(cutoff) })}
                  min={20}
                  max={200}
                  step={5}
                  value={cutoff}
                  onChange={(cutoffHz) =>
                    save({ highPass: { ...preset.highPass, cutoffHz }, order: setFilterEnabled(order, "highPass", true) })
                  }
                />
              </div>
              <div class="switch-grid">
                {SWITCHES.map(([label, kind]) => (
                  <SettingsSwitchRow
                    key={kind}
                    label={copy[label]}
                    checked={isFilterEnabled(order, kind)}
                    onChange={(on) => save({ order: setFilterEnabled(order, kind, on) })}
                  />
                ))}
              </div>
              <div class="settings-row slider-row">
                <LabelledSlider
                  label={fill(copy.filterRnnoiseMix, { value: Math.round(mix * 100) })}
                  min={0}
                  max={1}
                  step={0.05}
                  value={mix}
                  onChange={(rnnoiseMix) => save({ rnnoiseMix })}
                />
              </div>
            </>
          ) : null}
        </div>
      </details>
      <div class="sample-block">
        <Button variant={recording ? "destructive" : "primary"} disabled={busy} onClick={() => void toggleFilterSample()}>
          <Icon name={recording ? "square" : "mic"} size={16} />
          {recording ? copy.stopSample : copy.recordSample}
        </Button>
        {recording ? <SampleLevelMeter copy={copy} /> : null}
        {previewError ? (
          <p class="field-error" role="alert">
            {previewError}
          </p>
        ) : null}
        {sampleError ? (
          <p class="field-error" role="alert">
            {sampleError}
          </p>
        ) : null}
        {preview ? (
          <FilterPreviewPlayer key={preview.nonce} preview={preview} copy={copy} />
        ) : !recording && !previewError ? (
          <p class="field-hint">{copy.noFilterSample}</p>
        ) : null}
      </div>
    </div>
  );
}
