// The audio page: the global hotkey, the microphone and its live level, the dictation sounds, silence compression
// and the processing card.
import { useEffect, useRef, useState } from "preact/hooks";
import { commandApi, type Settings } from "../shared/command";
import { subscribe } from "../shared/events";
import { newUuid } from "../shared/framework";
import { errorText, fill, resolveUiLanguage, type UiTextCatalogue } from "../shared/texts";
import {
  chainCues,
  clippingText,
  CUE_FAMILIES,
  levelPercent,
  parseCueBank,
  pauseSeconds,
  peakDb,
  shortcutText,
  type CueBank,
  type CueFamily,
} from "./audioLogic";
import { Button, PageHeader, SettingsField, SettingsGroup, SettingsSwitchRow } from "./furniture";
import { Icon } from "./icons";
import { LabelledSlider, LevelBar } from "./controls";
import { PresetEditor } from "./presets";
import { SettingsSelect } from "./transcription";
import "./settingsPages.css";

type Copy = UiTextCatalogue;
type PageProps = { settings: Settings; copy: Copy; onChange: (patch: Settings) => void; onOpenHistory: () => void };

export const METER_TICK_MS = 120;
const BACKOFF_START_MS = 500;
const BACKOFF_MAX_MS = 8000;

// The hotkey button: a click starts capturing; the native side keeps the global shortcut suspended meanwhile.
export function HotkeyCaptureButton(props: { hotkey: string; copy: Copy; onCaptured: (text: string) => void }) {
  const [capturing, setCapturing] = useState(false);
  const onCaptured = useRef(props.onCaptured);
  onCaptured.current = props.onCaptured;
  useEffect(() => {
    if (!capturing) return;
    void commandApi.setHotkeyCapture(true).catch(() => {});
    const onKey = (e: KeyboardEvent) => {
      e.preventDefault();
      e.stopPropagation();
      if (e.key === "Escape") {
        setCapturing(false);
        return;
      }
      const text = shortcutText(e);
      if (text === null) return;
      setCapturing(false);
      commandApi.setHotkeyCapture(false).then(
        () => onCaptured.current(text),
        () => {},
      );
    };
    const onBlur = () => setCapturing(false);
    window.addEventListener("keydown", onKey, true);
    window.addEventListener("blur", onBlur);
    return () => {
      window.removeEventListener("keydown", onKey, true);
      window.removeEventListener("blur", onBlur);
      void commandApi.setHotkeyCapture(false).catch(() => {});
    };
  }, [capturing]);
  return (
    <Button variant={capturing ? "primary" : "outline"} class="hotkey-button" onClick={() => setCapturing((c) => !c)}>
      {capturing ? props.copy.hotkeyPrompt : props.hotkey}
    </Button>
  );
}

type Microphone = { id: string; name: string; available: boolean };

function microphones(answer: unknown): Microphone[] {
  if (!Array.isArray(answer)) return [];
  return answer
    .filter((m) => m && typeof m === "object" && typeof m.id === "string")
    .map((m) => ({ id: m.id, name: typeof m.name === "string" ? m.name : m.id, available: m.available !== false }));
}

// Starts the input meter for one owner and keeps it running; see the comments on each step.
function useMeterLoop(device: unknown, copy: Copy, onLevel: (peak: number) => void, onFailure: (t: string) => void) {
  const copyRef = useRef(copy);
  copyRef.current = copy;
  const level = useRef(onLevel);
  level.current = onLevel;
  const failure = useRef(onFailure);
  failure.current = onFailure;
  useEffect(() => {
    const owner = newUuid();
    let disposed = false;
    let starting = false;
    let active = false;
    let sampleRunning = false;
    let generation = 0;
    let retryNotBefore = 0;
    let backoff = BACKOFF_START_MS;
    const attempt = () => {
      if (disposed || starting || active || sampleRunning || Date.now() < retryNotBefore) return;
      starting = true;
      const gen = generation;
      commandApi.startInputMeter(owner).then(
        (answer) => {
          starting = false;
          if (disposed || gen !== generation) {
            active = false;
            if (answer === true) void commandApi.stopInputMeter(owner).catch(() => {});
            return;
          }
          active = answer === true;
          if (active) {
            failure.current("");
            retryNotBefore = 0;
            backoff = BACKOFF_START_MS;
          }
        },
        (f) => {
          starting = false;
          if (disposed) return;
          failure.current(errorText(f, copyRef.current));
          retryNotBefore = Date.now() + backoff;
          backoff = Math.min(2 * backoff, BACKOFF_MAX_MS);
        },
      );
    };
    // A new dictation state: whatever ran the meter may be gone, so ask again.
    const stopSession = subscribe("session://state", () => {
      generation++;
      active = false;
      retryNotBefore = 0;
      attempt();
    });
    // The native filter sample takes the microphone from the meter while it records.
    const stopSample = subscribe<boolean>("filter://sample", (running) => {
      generation++;
      sampleRunning = running === true;
      active = false;
      retryNotBefore = 0;
      if (!sampleRunning) attempt();
    });
    attempt();
    const timer = setInterval(() => {
      attempt();
      commandApi.meter().then(
        (m) => {
          if (disposed) return;
          const peak = m && typeof m === "object" ? Number((m as { peak?: unknown }).peak) : NaN;
          level.current(Number.isFinite(peak) ? peak : 0);
        },
        () => {},
      );
    }, METER_TICK_MS);
    return () => {
      disposed = true;
      clearInterval(timer);
      stopSession();
      stopSample();
      void commandApi.stopInputMeter(owner).catch(() => {});
    };
  }, [device, copy]);
}

function InputDeviceGroup({ settings, copy, onChange }: PageProps) {
  const [mics, setMics] = useState<Microphone[]>([]);
  const [micError, setMicError] = useState("");
  const [meterError, setMeterError] = useState("");
  const [peak, setPeak] = useState(0);
  useEffect(() => {
    let live = true;
    commandApi.mics().then(
      (answer) => {
        if (!live) return;
        setMics(microphones(answer));
        setMicError("");
      },
      (f) => {
        if (!live) return;
        setMics([]);
        setMicError(errorText(f, copy));
      },
    );
    return () => {
      live = false;
    };
  }, [copy]);
  useMeterLoop(settings.inputDevice, copy, setPeak, setMeterError);
  const device = typeof settings.inputDevice === "string" ? settings.inputDevice : "default";
  const options = [
    { value: "default", label: copy.defaultMic },
    ...mics.map((m) => ({ value: m.id, label: m.available ? m.name : `${m.name} (${copy.deviceUnavailable})` })),
  ];
  const clip = clippingText(peak, 0, copy.clippingWarning);
  return (
    <SettingsGroup title={copy.inputDevice}>
      <SettingsField label={copy.globalHotkey} align="center">
        {() => (
          <HotkeyCaptureButton
            hotkey={typeof settings.hotkey === "string" ? settings.hotkey : ""}
            copy={copy}
            onCaptured={(hotkey) => onChange({ hotkey })}
          />
        )}
      </SettingsField>
      <SettingsField label={copy.inputDevice} error={micError || undefined}>
        {(id) => (
          <SettingsSelect
            id={id}
            label={copy.inputDevice}
            value={device}
            options={options}
            onChange={(inputDevice) => onChange({ inputDevice })}
          />
        )}
      </SettingsField>
      {meterError ? (
        <p class="field-error" role="alert">
          {meterError}
        </p>
      ) : null}
      <div class="meter-row">
        <LevelBar percent={levelPercent(peakDb(peak))} label={copy.micLevel} />
        {clip ? <p class="clip-line">{clip}</p> : null}
      </div>
    </SettingsGroup>
  );
}

// Plays the cue previews in the page; only the newest request may start sound or report a failure.
class CuePreviewPlayer {
  private context: AudioContext | null = null;
  private master: GainNode | null = null;
  private current: { source: AudioBufferSourceNode; gain: GainNode; key: string } | null = null;
  private token = 0;
  volume = 65;
  constructor(private readonly onState: (playing: string | null, failed: boolean) => void) {}

  async play(key: string, samples: Float32Array, rate: number) {
    const token = ++this.token;
    const previous = this.current;
    if (previous && this.context) {
      const now = this.context.currentTime;
      previous.gain.gain.setTargetAtTime(0, now, 0.002);
      try {
        previous.source.stop(now + 0.01);
      } catch {
        // Already stopped.
      }
    }
    this.current = null;
    this.onState(null, false);
    try {
      if (!this.context) {
        this.context = new AudioContext();
        this.master = this.context.createGain();
        this.master.gain.value = this.volume / 100;
        this.master.connect(this.context.destination);
      }
      await this.context.resume();
      if (token !== this.token) return;
      const buffer = this.context.createBuffer(1, samples.length, rate);
      buffer.copyToChannel(samples as Float32Array<ArrayBuffer>, 0);
      const source = this.context.createBufferSource();
      source.buffer = buffer;
      const gain = this.context.createGain();
      source.connect(gain).connect(this.master!);
      const entry = { source, gain, key };
      source.onended = () => {
        source.disconnect();
        if (this.current === entry) {
          this.current = null;
          this.onState(null, false);
        }
      };
      source.start();
      this.current = entry;
      this.onState(key, false);
    } catch {
      if (token === this.token) this.onState(null, true);
    }
  }

  setVolume(v: number) {
    this.volume = v;
    if (this.context && this.master) this.master.gain.setTargetAtTime(v / 100, this.context.currentTime, 0.015);
  }

  close() {
    this.token++;
    void this.context?.close().catch(() => {});
    this.context = null;
  }
}

function CueGroup({ settings, copy, onChange }: PageProps) {
  const [bank, setBank] = useState<CueBank | null>(null);
  const [failed, setFailed] = useState(false);
  const [reload, setReload] = useState(0);
  const [volume, setVolume] = useState(65);
  const [playing, setPlaying] = useState<string | null>(null);
  const [playFailed, setPlayFailed] = useState(false);
  const player = useRef<CuePreviewPlayer | null>(null);
  if (!player.current)
    player.current = new CuePreviewPlayer((key, fail) => {
      setPlaying(key);
      setPlayFailed(fail);
    });
  useEffect(() => () => player.current?.close(), []);
  useEffect(() => {
    let live = true;
    commandApi.cuePreviews().then(
      (data) => {
        if (!live) return;
        try {
          setBank(parseCueBank(data));
        } catch {
          setFailed(true);
        }
      },
      () => live && setFailed(true),
    );
    return () => {
      live = false;
    };
  }, [reload]);
  const preset: CueFamily = CUE_FAMILIES.includes(settings.cuePreset as CueFamily)
    ? (settings.cuePreset as CueFamily)
    : "classic";
  const familyName = { classic: copy.cueClassic, soft: copy.cueSoft, warm: copy.cueWarm };
  const radios = useRef<(HTMLInputElement | null)[]>([]);
  return (
    <SettingsGroup title={copy.cueTitle}>
      {settings.notifications === false ? <p class="field-hint cue-hint">{copy.cueDisabledHint}</p> : null}
      <div class="volume-line">
        <span class="row-label" id="cue-volume-label">
          {copy.cuePreviewVolume}
        </span>
        <input
          type="range"
          class="slider"
          aria-labelledby="cue-volume-label"
          min={0}
          max={100}
          step={1}
          value={volume}
          style={{ "--fill": `${volume}%` }}
          onInput={(e) => {
            const v = Number((e.currentTarget as HTMLInputElement).value);
            setVolume(v);
            player.current!.setVolume(v);
          }}
        />
        <span class="volume-value">{`${volume}%`}</span>
      </div>
      {failed ? (
        <div class="alert-line" role="alert">
          <span>{copy.cueLoadError}</span>
          <Button
            class="btn-small"
            onClick={() => {
              setFailed(false);
              setBank(null);
              setReload((n) => n + 1);
            }}
          >
            {copy.cueReload}
          </Button>
        </div>
      ) : null}
      {!bank && !failed ? (
        <p class="field-hint" role="status">
          {copy.cueLoading}
        </p>
      ) : null}
      {playFailed ? (
        <p class="field-error" role="alert">
          {copy.cuePlaybackError}
        </p>
      ) : null}
      <div class="cue-cards" role="radiogroup" aria-label={copy.cueTitle}>
        {CUE_FAMILIES.map((family, i) => {
          const clips = bank?.[family];
          const sound = (kind: "start" | "stop") => {
            const key = `${family}-${kind}`;
            const clip = clips?.[kind];
            return (
              <button
                type="button"
                key={key}
                class={`btn cue-sound ${playing === key ? "btn-secondary" : "btn-outline"}`}
                aria-label={`${familyName[family]} – ${kind === "start" ? copy.cueStart : copy.cueStop}`}
                disabled={!clip}
                onClick={() => clip && void player.current!.play(key, clip.samples, bank!.sampleRate)}
              >
                <span class="cue-sound-name">{kind === "start" ? copy.cueStart : copy.cueStop}</span>
                <span class="cue-wave" aria-hidden="true">
                  {(clip?.peaks ?? Array.from({ length: 28 }, () => 0)).map((p, j) => (
                    <span key={j} style={{ height: `${Math.max(12, p)}%` }} />
                  ))}
                </span>
                <span class="caption">{clip ? `${clip.durationMs} ${copy.cueMillis}` : " "}</span>
              </button>
            );
          };
          const chainKey = `${family}-chain`;
          return (
            <div key={family} class={`cue-card ${preset === family ? "selected" : ""}`}>
              <label class="cue-radio">
                <input
                  type="radio"
                  name="cue-family"
                  value={family}
                  checked={preset === family}
                  ref={(el) => {
                    radios.current[i] = el;
                  }}
                  onChange={() => {
                    if (CUE_FAMILIES.includes(family)) onChange({ cuePreset: family });
                  }}
                />
                <span>{familyName[family]}</span>
              </label>
              <div class="cue-grid">
                {sound("start")}
                {sound("stop")}
                <button
                  type="button"
                  class={`btn cue-sound cue-chain ${playing === chainKey ? "btn-secondary" : "btn-outline"}`}
                  aria-label={`${familyName[family]} – ${copy.cueScenarioStop}`}
                  disabled={!clips}
                  onClick={() =>
                    clips &&
                    void player.current!.play(
                      chainKey,
                      chainCues(clips.start.samples, clips.stop.samples, bank!.sampleRate),
                      bank!.sampleRate,
                    )
                  }
                >
                  <Icon name="play" size={16} />
                  <span class="cue-sound-name">{copy.cueScenarioStop}</span>
                </button>
              </div>
            </div>
          );
        })}
      </div>
    </SettingsGroup>
  );
}

type SilenceCompression = { enabled: boolean; maxPauseMs: number };

function silenceOf(settings: Settings): SilenceCompression {
  const s = settings.silenceCompression as Partial<SilenceCompression> | undefined;
  if (!s || typeof s !== "object") return { enabled: true, maxPauseMs: 2000 };
  return {
    enabled: s.enabled !== false,
    maxPauseMs: typeof s.maxPauseMs === "number" && Number.isFinite(s.maxPauseMs) ? s.maxPauseMs : 2000,
  };
}

function ProcessingCard(props: PageProps) {
  const { settings, copy, onChange } = props;
  const silence = silenceOf(settings);
  const language = resolveUiLanguage(settings.uiLanguage ?? "auto");
  return (
    <section class="settings-group processing-card">
      <div class="settings-rows">
        <SettingsSwitchRow
          label={copy.silenceCompressionTitle}
          description={copy.silenceCompressionHint}
          checked={silence.enabled}
          onChange={(enabled) => onChange({ silenceCompression: { ...silence, enabled } })}
        />
        <div class="settings-row slider-row">
          <LabelledSlider
            label={fill(copy.silenceCompressionPause, { value: pauseSeconds(silence.maxPauseMs, language) })}
            min={500}
            max={5000}
            step={500}
            value={silence.maxPauseMs}
            disabled={!silence.enabled}
            onChange={(maxPauseMs) => onChange({ silenceCompression: { ...silence, maxPauseMs } })}
          />
          <p class="field-hint">{copy.silencePreviewHint}</p>
          <button type="button" class="link-button" onClick={props.onOpenHistory}>
            {copy.navHistory}
          </button>
        </div>
      </div>
      <PresetEditor settings={settings} copy={copy} onChange={onChange} />
    </section>
  );
}

export function AudioPane(props: PageProps) {
  return (
    <div class="page">
      <PageHeader icon="audio" title={props.copy.navAudio} />
      <InputDeviceGroup {...props} />
      <CueGroup {...props} />
      <ProcessingCard {...props} />
    </div>
  );
}
