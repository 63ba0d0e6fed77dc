// The transcription page: provider, API key, model and catalogue, speech language, retries and timeouts.
import { useEffect, useRef, useState } from "preact/hooks";
import { commandApi, type KeyStore, type Settings } from "../shared/command";
import { errorText, fill, type UiTextCatalogue } from "../shared/texts";
import { Button, PageHeader, SettingsField, SettingsGroup, SettingsSwitchRow } from "./furniture";
import { Icon } from "./icons";
import { reportError } from "./report";
import { toast } from "./toast";
import {
  catalogueModels,
  catalogueOptions,
  commitRetryField,
  retryOf,
  speechLanguageOptions,
  type CatalogueModel,
  type RetryField,
} from "./transcriptionLogic";
import "./settingsPages.css";

type Copy = UiTextCatalogue;

// An edit text that follows its setting: any new value of the setting replaces what was typed.
export function useSyncedInput(value: string): [string, (t: string) => void] {
  const [text, setText] = useState(value);
  const last = useRef(value);
  if (last.current !== value) {
    last.current = value;
    if (text !== value) setText(value);
  }
  return [text, setText];
}

// The providers' published key prefixes; nothing of a stored key is ever shown.
const KEY_FORM = { openrouter: "sk-or-v1-…", openai: "sk-proj-…" } as const;

function Select(props: {
  id?: string;
  label: string;
  value: string;
  disabled?: boolean;
  options: { value: string; label: string }[];
  onChange: (v: string) => void;
  describedBy?: string;
}) {
  return (
    <div class="select-wrap">
      <select
        id={props.id}
        class="select"
        aria-label={props.label}
        aria-describedby={props.describedBy}
        disabled={props.disabled}
        value={props.value}
        onChange={(e) => props.onChange((e.currentTarget as HTMLSelectElement).value)}
      >
        {props.options.map((o) => (
          <option key={o.value} value={o.value}>
            {o.label}
          </option>
        ))}
      </select>
      <Icon name="chevron" size={16} class="select-arrow" />
    </div>
  );
}
export { Select as SettingsSelect };

const RETRY_ROWS: { key: keyof Copy; field: RetryField; min: (r: ReturnType<typeof retryOf>) => number; max?: (r: ReturnType<typeof retryOf>) => number }[] = [
  { key: "extraAttempts", field: "additionalRetries", min: () => 0, max: () => 5 },
  { key: "connectTimeout", field: "connectTimeoutMs", min: () => 8000 },
  { key: "requestTimeout", field: "requestTimeoutMs", min: () => 5000, max: (r) => r.totalOperationTimeoutMs },
  { key: "initialDelay", field: "initialRetryDelayMs", min: () => 0 },
  { key: "maxDelay", field: "maxRetryDelayMs", min: () => 0 },
  { key: "totalLimit", field: "totalOperationTimeoutMs", min: (r) => Math.max(60000, r.requestTimeoutMs) },
];

function RetryNumberRow(props: {
  label: string;
  field: RetryField;
  settings: Settings;
  min: number;
  max?: number;
  onChange: (patch: Settings) => void;
}) {
  const current = String(retryOf(props.settings)[props.field]);
  const [text, setText] = useSyncedInput(current);
  return (
    <SettingsField label={props.label}>
      {(id) => (
        <input
          id={id}
          class="input number-input"
          type="number"
          inputMode="numeric"
          step={1}
          min={props.min}
          max={props.max}
          value={text}
          onInput={(e) => setText((e.currentTarget as HTMLInputElement).value)}
          onBlur={() => {
            if (!commitRetryField(props.field, text, props.settings, props.onChange)) setText(current);
          }}
        />
      )}
    </SettingsField>
  );
}

export type TranscriptionPaneProps = {
  settings: Settings;
  providerPending?: boolean;
  copy: Copy;
  keyConfigured: boolean;
  onConfigured: (flag: boolean) => void;
  openAiKeyConfigured?: boolean;
  onOpenAiConfigured: (flag: boolean) => void;
  onChange: (patch: Settings) => void;
};

export function TranscriptionPane(props: TranscriptionPaneProps) {
  const { settings, copy, onChange } = props;
  const pending = props.providerPending === true;
  const provider = settings.transcriptionProvider === "openai" ? "openai" : "openrouter";
  const openAi = provider === "openai";
  const keyFlag = openAi ? props.openAiKeyConfigured === true : props.keyConfigured;
  const [typed, setTyped] = useState({ openrouter: "", openai: "" });
  const [models, setModels] = useState<CatalogueModel[]>([]);
  const [unavailable, setUnavailable] = useState(false);
  const [refresh, setRefresh] = useState(0);
  const model = typeof settings.model === "string" ? settings.model : "";
  const [modelText, setModelText] = useSyncedInput(model);
  const language = typeof settings.language === "string" ? settings.language : "auto";
  const copyRef = useRef(copy);
  copyRef.current = copy;
  // The build says where it keeps the keys; until it answers the hint names the Windows store.
  const [keyStore, setKeyStore] = useState<KeyStore | undefined>(undefined);
  useEffect(() => {
    let live = true;
    commandApi.runtimeInfo().then(
      (info) => live && setKeyStore(info?.keyStore),
      () => {},
    );
    return () => {
      live = false;
    };
  }, []);
  const keyHint =
    keyStore === "secretService" ? copy.apiKeyHintSecretService : keyStore === "memory" ? copy.apiKeyHintMemory : copy.apiKeyHint;

  // The load key: mode, the OpenRouter key flag and the refresh counter.
  const loadKey = `${openAi}|${props.keyConfigured}|${refresh}`;
  const shownKey = useRef("");
  if (shownKey.current !== loadKey) {
    shownKey.current = loadKey;
    if (models.length > 0) setModels([]);
    if (unavailable) setUnavailable(false);
  }
  useEffect(() => {
    if (openAi) return;
    let live = true;
    commandApi.models().then(
      (answer) => {
        if (!live) return;
        setModels(catalogueModels(answer));
        setUnavailable(false);
      },
      () => live && setUnavailable(true),
    );
    return () => {
      live = false;
    };
  }, [loadKey]);

  const saveKey = async () => {
    const which = provider;
    try {
      await commandApi.storeKey(typed[which], which === "openai" ? "openai" : undefined);
      if (which === "openai") props.onOpenAiConfigured(true);
      else {
        props.onConfigured(true);
        setRefresh((n) => n + 1);
      }
      setTyped((t) => ({ ...t, [which]: "" }));
      toast("success", copyRef.current.keySavedToast);
    } catch (f) {
      reportError(errorText(f, copyRef.current));
    }
  };
  const testConnection = async () => {
    try {
      const found = await commandApi.testConnection(openAi ? "openai" : undefined);
      const c = copyRef.current;
      toast("success", fill(openAi ? c.openAiModelCheckSuccess : c.modelAvailable, { model: String(found ?? "") }));
    } catch (f) {
      reportError(errorText(f, copyRef.current));
    }
  };
  const commitModel = () => {
    const text = modelText.trim();
    if (text === "") {
      setModelText(model);
      reportError(copy.modelRequired);
      return;
    }
    onChange({ model: text, customModel: text });
  };

  const retry = retryOf(settings);
  const options = catalogueOptions(models, copy.dateLocale);
  const hintId = "api-key-hint";
  return (
    <div class="page">
      <PageHeader icon="transcription" title={copy.navTranscription} />
      <SettingsGroup title={copy.settingsConnection}>
        <SettingsField
          label={copy.transcriptionProvider}
          description={pending ? copy.transcriptionProviderSaving : copy.transcriptionProviderHint}
        >
          {(id) => (
            <Select
              id={id}
              label={copy.transcriptionProvider}
              value={provider}
              disabled={pending}
              options={[
                { value: "openrouter", label: "OpenRouter" },
                { value: "openai", label: copy.openAiDirect },
              ]}
              onChange={(v) => {
                if (v === "openrouter" || v === "openai") onChange({ transcriptionProvider: v });
              }}
            />
          )}
        </SettingsField>
        <SettingsField label={copy.apiKey}>
          {(id) => (
            <div class="key-row" role="group" aria-label={copy.apiKey}>
              <input
                id={id}
                class="input"
                type="password"
                autoComplete="off"
                disabled={pending}
                aria-describedby={hintId}
                placeholder={keyFlag ? copy.replaceKey : KEY_FORM[provider]}
                value={typed[provider]}
                onInput={(e) => {
                  const v = (e.currentTarget as HTMLInputElement).value;
                  setTyped((t) => ({ ...t, [provider]: v }));
                }}
              />
              <div class="button-row">
                <Button variant="primary" disabled={pending} onClick={() => void saveKey()}>
                  {keyFlag ? copy.replaceKey : copy.saveKey}
                </Button>
                <Button disabled={pending} onClick={() => void testConnection()}>
                  {copy.testConnection}
                </Button>
              </div>
              <p class="field-hint" id={hintId}>
                {`${keyHint} ${keyFlag ? copy.keySaved : copy.keyMissing}.`}
                {openAi ? ` ${copy.openAiModelCheckHint}` : ""}
              </p>
            </div>
          )}
        </SettingsField>
      </SettingsGroup>
      <SettingsGroup title={copy.navTranscription}>
        {openAi ? (
          <SettingsField action label={copy.modelLabel}>
            {() => <span class="fixed-value">gpt-transcribe</span>}
          </SettingsField>
        ) : (
          <>
            <SettingsField action label={copy.settingsModelCatalog}>
              {() => (
                <Button onClick={() => void commandApi.openOpenrouterModels().catch(() => {})}>
                  {copy.openRouterCatalog}
                  <Icon name="external" size={16} />
                </Button>
              )}
            </SettingsField>
            <SettingsField
              label={copy.modelLabel}
              description={unavailable ? `${copy.modelIdHint} ${copy.catalogUnavailable}` : copy.modelIdHint}
            >
              {(id) => (
                <input
                  id={id}
                  class="input"
                  type="text"
                  aria-label={copy.modelLabel}
                  spellcheck={false}
                  autoComplete="off"
                  placeholder="openai/gpt-transcribe"
                  aria-invalid={modelText.trim() === ""}
                  value={modelText}
                  onInput={(e) => setModelText((e.currentTarget as HTMLInputElement).value)}
                  onBlur={commitModel}
                />
              )}
            </SettingsField>
            {options.length > 0 ? (
              <SettingsField label={copy.catalogHint}>
                {(id) => (
                  <Select
                    id={id}
                    label={copy.catalogHint}
                    value={options.some((o) => o.value === model) ? model : ""}
                    options={options}
                    onChange={(v) => {
                      setModelText(v);
                      onChange({ model: v, customModel: v });
                    }}
                  />
                )}
              </SettingsField>
            ) : null}
          </>
        )}
        <SettingsField label={copy.language} description={copy.speechLanguageHint}>
          {(id) => (
            <Select
              id={id}
              label={copy.language}
              value={language}
              options={speechLanguageOptions(copy.speechLanguageAuto, copy.dateLocale, language)}
              onChange={(v) => onChange({ language: v })}
            />
          )}
        </SettingsField>
      </SettingsGroup>
      <details class="settings-group reliability">
        <summary>
          <Icon name="chevron" size={16} class="disclosure-icon" />
          {copy.settingsReliability}
        </summary>
        <p class="field-hint">{copy.timeoutHint}</p>
        <div class="settings-rows">
          <SettingsSwitchRow
            label={copy.autoRetries}
            checked={retry.automaticRetries === true}
            onChange={(automaticRetries) => onChange({ retry: { ...(settings.retry as object), ...retry, automaticRetries } })}
          />
          {RETRY_ROWS.map((row) => (
            <RetryNumberRow
              key={row.field}
              label={copy[row.key]}
              field={row.field}
              settings={settings}
              min={row.min(retry)}
              max={row.max?.(retry)}
              onChange={onChange}
            />
          ))}
        </div>
      </details>
    </div>
  );
}
