// Command calls from the pages: one retrying call and the one table of named commands over it.
import { invoke } from "./framework";

const STARTUP_RETRY_MS = 50;
const STARTUP_GIVE_UP_MS = 10_000;

// A failure's text as the retry rule reads it: a text itself, an object's text `message`, else its plain form.
export function failureText(failure: unknown): string {
  if (typeof failure === "string") return failure;
  if (failure !== null && typeof failure === "object") {
    const message = (failure as { message?: unknown }).message;
    if (typeof message === "string") return message;
  }
  if (failure === undefined || failure === null) return "";
  return String(failure);
}

const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

// The native side may refuse commands for a moment after start-up, before its shared state is registered; those
// refusals are retried. Any other failure is handed on unchanged at once.
export async function callCommand<T>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  const started = Date.now();
  for (;;) {
    try {
      return await (args === undefined ? invoke<T>(cmd) : invoke<T>(cmd, args));
    } catch (failure) {
      const retryable = failureText(failure).toLowerCase().includes("state not managed");
      if (!retryable || Date.now() - started >= STARTUP_GIVE_UP_MS) throw failure;
      await sleep(STARTUP_RETRY_MS);
    }
  }
}

// Leaves out the keys whose value the caller left out (undefined); null stays null.
function given(args: Record<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(args)) if (v !== undefined) out[k] = v;
  return out;
}

const call = <T = unknown>(cmd: string, args?: Record<string, unknown>) =>
  callCommand<T>(cmd, args === undefined ? undefined : given(args));

export type Settings = Record<string, unknown> & { writeSeq?: number };
export type UpdateOutcome = string;
// Where the build keeps the API keys (get_runtime_info).
export type KeyStore = "credentialManager" | "secretService" | "memory";

export const commandApi = {
  session: () => call("get_session_state"),
  overlaySnapshot: () => call("get_overlay_snapshot"),
  settings: () => call<Settings>("get_settings"),
  runtimeInfo: () =>
    call<{ buildDate?: string; settingsRecovered?: boolean; keyStore?: KeyStore }>("get_runtime_info"),
  saveSettings: (settings: Settings) => call<Settings>("save_settings", { settings }),
  exportSettingsFile: () => call<boolean>("export_settings_file"),
  readSettingsFile: () => call<string | null>("read_settings_file"),
  importSettings: (data: string) => call<Settings>("import_settings", { data }),
  acknowledgeFirstRunDisclosure: () => call<Settings>("acknowledge_first_run_disclosure"),
  previewRetentionSettings: (settings: Settings) => call("preview_retention_settings", { settings }),
  applyRetentionSettings: (settings: Settings, expectedPreview: unknown) =>
    call<{ settings: Settings; deleted?: unknown[]; failed?: unknown[] }>("apply_retention_settings", {
      settings,
      expectedPreview,
      confirmed: true,
    }),
  history: (cursor?: string | null, query?: string | null, limit?: number | null) =>
    call<HistoryPage>("list_history_summaries", { cursor, query, limit }),
  searchHistory: (query?: string | null, cursor?: string | null, limit?: number | null) =>
    call<HistoryPage>("search_history", { query, cursor, limit }),
  recording: (id: string) => call("get_recording", { id }),
  deleteItem: (id: string) => call("delete_history_item", { id }),
  deleteAll: () => call<{ deleted?: unknown[]; failed?: unknown[] }>("delete_all_history"),
  usageStatistics: (start?: string | null, end?: string | null) => call("get_usage_statistics", { start, end }),
  overlayPointerMatches: (clientX: number, clientY: number) =>
    call<boolean>("overlay_pointer_matches", { clientX, clientY }),
  mics: () => call("list_microphones"),
  meter: () => call("get_meter"),
  startInputMeter: (owner: string) => call("start_input_meter", { owner }),
  stopInputMeter: (owner: string) => call("stop_input_meter", { owner }),
  previewDsp: () => call("preview_dsp"),
  startFilterSample: () => call("start_filter_sample"),
  stopFilterSample: () => call("stop_filter_sample"),
  checkForUpdates: () => call<UpdateOutcome>("check_for_updates"),
  installUpdate: () => call<UpdateOutcome>("install_update"),
  keyConfigured: (provider?: string | null) =>
    provider ? call<boolean>("api_key_configured", { provider }) : call<boolean>("api_key_configured"),
  storeKey: (key: string, provider?: string | null) =>
    provider ? call("store_api_key", { key, provider }) : call("store_api_key", { key }),
  testConnection: (provider?: string | null) => call(provider === "openai" ? "test_openai" : "test_openrouter"),
  models: () => call("discover_models"),
  toggle: () => call("toggle_dictation"),
  cancel: () => call("cancel_dictation"),
  cancelOverlay: (generation: number, epoch: number) => call("cancel_overlay_dictation", { generation, epoch }),
  setHotkeyCapture: (capturing: boolean) => call("set_hotkey_capture", { capturing }),
  retry: (id: string) => call("retry_recording", { id }),
  manualReprocess: (recordingId: string) => call("manual_reprocess", { recordingId }),
  cancelRetry: (id: string) => call("cancel_history_retry", { id }),
  openLogs: () => call("open_logs"),
  openSettingsDir: () => call("open_settings_dir"),
  resetSettings: (wipeApiKey: boolean) => call<Settings>("reset_settings", { wipeApiKey }),
  copy: (text: string) => call("copy_transcript", { text }),
  audioPath: (id: string) => call<string>("recording_audio_url", { id }),
  apiAudio: (id: string) => call("recording_api_audio", { id }),
  openAudioDir: () => call("open_audio_dir"),
  openGithub: (page?: string | null) => call("open_github", { page }),
  openOpenrouterModels: () => call("open_openrouter_models"),
  resetMainWindow: () => call("reset_main_window"),
  startModelCompare: () => call("start_model_compare"),
  stopModelCompare: (nonce: unknown) => call("stop_model_compare", { nonce }),
  runModelCompare: () => call("run_model_compare"),
  getModelCompare: () => call("get_model_compare"),
  clearModelCompare: () => call("clear_model_compare"),
  cancelModelCompare: () => call("cancel_model_compare"),
  playCue: (kind: string) => call("play_cue", { kind }),
  cuePreviews: () => call("get_cue_previews"),
  previewErrorNotification: () => call("preview_error_notification"),
};

export type HistorySummary = { id: string } & Record<string, unknown>;
export type HistoryPage = { items: HistorySummary[]; nextCursor?: string | null; hasMore?: boolean };
