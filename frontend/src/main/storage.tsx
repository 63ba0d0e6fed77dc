// The storage page: how long recordings are kept and how much audio they may take, changed only through a
// preview the user confirms; keeping originals; the transfer and reset blocks; deleting all history.
import { useEffect, useRef, useState } from "preact/hooks";
import type { Settings } from "../shared/command";
import type { UiTextCatalogue } from "../shared/texts";
import { Button, Dialog, PageHeader, SettingsField, SettingsGroup, SettingsSwitchRow, Switch } from "./furniture";
import { ResetSettingsRows, SettingsTransferCard } from "./general";
import { Icon } from "./icons";

type Copy = UiTextCatalogue;

export const MAX_STORAGE_LIMIT_GB = 17179869183;
export const RETENTION_VALUES = ["1d", "3d", "7d", "30d", "90d", "forever"] as const;

export type PendingRetention = {
  retention: string;
  storageLimitGb: string;
  legacyStorageLimit: string | null;
  unlimited: boolean;
};

export type RetentionPreview = {
  recordingIdsToDelete: string[];
  entriesToDelete: number;
  filesToDelete: number;
  bytesToFree: number;
  totalAudioBytes: number;
  protectedEntries: number;
  protectedBytes: number;
};

export function pendingFromSettings(retention: unknown, storageLimit: unknown): PendingRetention {
  const limit = typeof storageLimit === "string" ? storageLimit : "";
  const gb = /^[0-9]+gb$/.exec(limit);
  return {
    retention: typeof retention === "string" ? retention : "",
    storageLimitGb: gb ? limit.slice(0, -2) : limit === "500mb" ? "" : "5",
    legacyStorageLimit: limit === "500mb" ? "500mb" : null,
    unlimited: limit === "unlimited",
  };
}

export function storageLimitOfPending(p: PendingRetention): string | null {
  if (p.unlimited) return "unlimited";
  if (p.legacyStorageLimit !== null && p.storageLimitGb === "") return p.legacyStorageLimit;
  if (!/^[0-9]+$/.test(p.storageLimitGb)) return null;
  const n = Number(p.storageLimitGb);
  if (!Number.isSafeInteger(n) || n < 1 || n > MAX_STORAGE_LIMIT_GB) return null;
  return `${n}gb`;
}

const count = (v: unknown) => typeof v === "number" && Number.isSafeInteger(v) && v >= 0;

export function isUsablePreview(answer: unknown): answer is RetentionPreview {
  if (answer === null || typeof answer !== "object" || Array.isArray(answer)) return false;
  const p = answer as Record<string, unknown>;
  const fields = ["entriesToDelete", "filesToDelete", "bytesToFree", "protectedEntries", "protectedBytes", "totalAudioBytes"];
  if (!fields.every((f) => count(p[f]))) return false;
  const ids = p.recordingIdsToDelete;
  if (!Array.isArray(ids) || ids.length !== p.entriesToDelete) return false;
  if (!ids.every((id) => typeof id === "string" && id !== "")) return false;
  return new Set(ids).size === ids.length;
}

export const formatCount = (n: number, locale: string) => new Intl.NumberFormat(locale).format(n);

// The size units, the same in both languages; only the number follows the page's language.
export const sizeUnits: readonly string[] = ["B", "KB", "MB", "GB", "TB"];

export function formatBytes(bytes: number, locale: string): string {
  const units = sizeUnits;
  let value = Number.isFinite(bytes) && bytes > 0 ? bytes : 0;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit++;
  }
  const digits = unit === 0 || value >= 100 ? 0 : value >= 10 ? 1 : 2;
  return `${new Intl.NumberFormat(locale, { maximumFractionDigits: digits }).format(value)} ${units[unit]}`;
}

const sameChoice = (a: PendingRetention, b: PendingRetention) =>
  a.retention === b.retention &&
  a.storageLimitGb === b.storageLimitGb &&
  a.legacyStorageLimit === b.legacyStorageLimit &&
  a.unlimited === b.unlimited;

export function StoragePane(props: {
  settings: Settings;
  copy: Copy;
  onChange: (patch: Settings) => void;
  onPreviewRetention: (settings: Settings) => Promise<unknown>;
  onApplyRetention: (settings: Settings, preview: RetentionPreview) => Promise<unknown>;
  onDeleteAll: () => Promise<void>;
  onSettingsReplaced: (settings: Settings, keysWiped: boolean) => void;
}) {
  const { settings, copy } = props;
  const storedRetention = settings.retention;
  const storedLimit = settings.storageLimit;
  const [pending, setPending] = useState(() => pendingFromSettings(storedRetention, storedLimit));
  const [preview, setPreview] = useState<RetentionPreview | null>(null);
  const [previewLoading, setPreviewLoading] = useState(false);
  const [previewFailed, setPreviewFailed] = useState(false);
  const [applyFailed, setApplyFailed] = useState(false);
  const [confirmOpen, setConfirmOpen] = useState(false);
  const [applying, setApplying] = useState(false);
  const [deleteOpen, setDeleteOpen] = useState(false);
  const [deleting, setDeleting] = useState(false);
  const counter = useRef(0);
  const applyRunning = useRef(false);
  const deleteRunning = useRef(false);
  const pendingRef = useRef(pending);
  pendingRef.current = pending;
  const settingsRef = useRef(settings);
  settingsRef.current = settings;
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const limitValue = storageLimitOfPending(pending);
  const differs = pending.retention !== storedRetention || limitValue !== storedLimit;

  const withChoice = (choice: PendingRetention): Settings => ({
    ...settingsRef.current,
    retention: choice.retention,
    storageLimit: storageLimitOfPending(choice),
  });

  const resetToStored = () => {
    setPending(pendingFromSettings(settingsRef.current.retention, settingsRef.current.storageLimit));
    setPreview(null);
    setPreviewLoading(false);
    setPreviewFailed(false);
    setApplyFailed(false);
    counter.current++;
  };

  // Whatever changed the stored pair, the choice starts again from it and a running preview no longer counts.
  const firstStored = useRef(true);
  useEffect(() => {
    if (firstStored.current) {
      firstStored.current = false;
      return;
    }
    resetToStored();
  }, [storedRetention, storedLimit]);

  const change = (patch: Partial<PendingRetention>, askPreview = true) => {
    const next = { ...pendingRef.current, ...patch };
    pendingRef.current = next;
    setPending(next);
    setPreview(null);
    setPreviewFailed(false);
    setApplyFailed(false);
    const mine = ++counter.current;
    const value = storageLimitOfPending(next);
    const stored = settingsRef.current;
    if (!askPreview || value === null || (next.retention === stored.retention && value === stored.storageLimit)) {
      setPreviewLoading(false);
      return;
    }
    setPreviewLoading(true);
    props.onPreviewRetention(withChoice(next)).then(
      (answer) => {
        if (!alive.current || mine !== counter.current) return;
        if (isUsablePreview(answer)) setPreview(answer);
        else setPreviewFailed(true);
        setPreviewLoading(false);
      },
      () => {
        if (!alive.current || mine !== counter.current) return;
        setPreviewFailed(true);
        setPreviewLoading(false);
      },
    );
  };

  // After a refused apply, the figures as they are now. They count only while the same choice stands and nothing
  // newer was asked for since: the user may have left the dialog and chosen anew before they arrive.
  const freshPreview = (choice: PendingRetention) => {
    const mine = counter.current;
    const stillCurrent = () => alive.current && mine === counter.current && sameChoice(choice, pendingRef.current);
    props.onPreviewRetention(withChoice(choice)).then(
      (answer) => {
        if (!stillCurrent()) return;
        if (isUsablePreview(answer)) {
          setPreview(answer);
          setPreviewFailed(false);
        } else {
          setPreview(null);
          setPreviewFailed(true);
        }
      },
      () => {
        if (!stillCurrent()) return;
        setPreview(null);
        setPreviewFailed(true);
      },
    );
  };

  const apply = async () => {
    const choice = pendingRef.current;
    const value = storageLimitOfPending(choice);
    const stored = settingsRef.current;
    const changed = choice.retention !== stored.retention || value !== stored.storageLimit;
    if (!changed || value === null || preview === null || applyRunning.current) return;
    applyRunning.current = true;
    setApplying(true);
    setApplyFailed(false);
    try {
      await props.onApplyRetention(withChoice(choice), preview);
      if (alive.current) setConfirmOpen(false);
    } catch {
      if (!alive.current) return;
      setApplyFailed(true);
      freshPreview(choice);
    } finally {
      applyRunning.current = false;
      if (alive.current) setApplying(false);
    }
  };

  const closeConfirm = () => {
    if (applyRunning.current) return;
    setConfirmOpen(false);
    resetToStored();
  };

  const deleteAll = async () => {
    setDeleteOpen(false);
    if (deleteRunning.current) return;
    deleteRunning.current = true;
    setDeleting(true);
    try {
      await props.onDeleteAll();
    } finally {
      deleteRunning.current = false;
      if (alive.current) setDeleting(false);
    }
  };

  const locale = copy.dateLocale;
  const retentionLabels: Record<string, string> = {
    "1d": copy.retain1d,
    "3d": copy.retain3d,
    "7d": copy.retain7d,
    "30d": copy.retain30d,
    "90d": copy.retain90d,
    forever: copy.retainForever,
  };
  const limitInvalid = !pending.unlimited && limitValue === null && pending.legacyStorageLimit === null;
  const limitNote = pending.unlimited
    ? undefined
    : limitValue !== null
      ? pending.legacyStorageLimit !== null
        ? copy.storageLimitLegacyHint
        : copy.storageLimitHint
      : undefined;
  const previewRows: [string, string][] = preview
    ? [
        [copy.retentionEntriesToDelete, formatCount(preview.entriesToDelete, locale)],
        [copy.retentionFilesToDelete, formatCount(preview.filesToDelete, locale)],
        [copy.retentionBytesToFree, formatBytes(preview.bytesToFree, locale)],
        [copy.retentionTotalAudio, formatBytes(preview.totalAudioBytes, locale)],
        [copy.retentionProtectedEntries, formatCount(preview.protectedEntries, locale)],
        [copy.retentionProtectedBytes, formatBytes(preview.protectedBytes, locale)],
      ]
    : [];
  const summary = preview
    ? `${copy.retentionEntriesToDelete}: ${formatCount(preview.entriesToDelete, locale)}; ` +
      `${copy.retentionFilesToDelete.toLocaleLowerCase(locale)}: ${formatCount(preview.filesToDelete, locale)}; ` +
      `${copy.retentionBytesToFree.toLocaleLowerCase(locale)}: ${formatBytes(preview.bytesToFree, locale)}.`
    : null;
  const applyAllowed = preview !== null && !previewLoading && !applying;

  return (
    <div class="page storage-page">
      <PageHeader icon="historySettings" title={copy.navStorage} />
      <SettingsGroup title={copy.settingsRetention}>
        <SettingsField label={copy.keepRecordings}>
          {(id) => (
            <div class="select-wrap">
              <select id={id} class="select" value={pending.retention} onChange={(e) => change({ retention: e.currentTarget.value })}>
                {RETENTION_VALUES.map((v) => (
                  <option value={v}>{retentionLabels[v]}</option>
                ))}
              </select>
              <Icon name="chevron" size={16} class="select-arrow" />
            </div>
          )}
        </SettingsField>
        <SettingsField
          label={copy.storageLimit}
          description={limitNote}
          error={!pending.unlimited && limitInvalid ? copy.storageLimitWholeGigabytes : undefined}
        >
          {(id) => (
            <div class="limit-box">
              <input
                id={id}
                class="input number-input"
                type="number"
                inputMode="numeric"
                min={1}
                max={MAX_STORAGE_LIMIT_GB}
                step={1}
                disabled={pending.unlimited}
                aria-invalid={!pending.unlimited && limitInvalid}
                value={pending.storageLimitGb}
                onInput={(e) => change({ storageLimitGb: e.currentTarget.value, legacyStorageLimit: null }, false)}
                onBlur={(e) => change({ storageLimitGb: e.currentTarget.value })}
              />
              <span class="unit">{sizeUnits[3]}</span>
            </div>
          )}
        </SettingsField>
        <SettingsSwitchRow label={copy.limitUnlimited} checked={pending.unlimited} onChange={(unlimited) => change({ unlimited })} />
        {differs ? (
          <div class="preview-block">
            <h3>{copy.retentionPreviewTitle}</h3>
            {previewLoading ? (
              <p role="status" aria-live="polite" class="muted">
                {copy.loading}
              </p>
            ) : previewFailed ? (
              <p role="alert" class="field-error">
                {copy.retentionPreviewFailed}
              </p>
            ) : preview ? (
              <dl class="preview-figures">
                {previewRows.map(([label, value]) => (
                  <div key={label}>
                    <dt>{label}</dt>
                    <dd>{value}</dd>
                  </div>
                ))}
              </dl>
            ) : null}
            {applyFailed ? (
              <p role="alert" class="field-error">
                {copy.retentionApplyFailed}
              </p>
            ) : null}
            <div class="button-row">
              <Button variant="primary" disabled={!applyAllowed} onClick={() => setConfirmOpen(true)}>
                {copy.retentionApply}
              </Button>
            </div>
          </div>
        ) : null}
        <SettingsSwitchRow
          label={copy.keepOriginals}
          description={copy.keepOriginalsHint}
          checked={settings.keepOriginalRecordings === true}
          onChange={(keepOriginalRecordings) => props.onChange({ keepOriginalRecordings })}
        />
      </SettingsGroup>
      <SettingsTransferCard copy={copy} onImported={(s) => props.onSettingsReplaced(s, false)} />
      <SettingsGroup title={copy.settingsDanger}>
        <ResetSettingsRows copy={copy} onSettingsReplaced={props.onSettingsReplaced} />
        <SettingsField action label={copy.settingsHistoryData} description={copy.deleteAllCannotUndo}>
          {() => (
            <Button variant="destructive" onClick={() => setDeleteOpen(true)}>
              {copy.deleteAllHistory}
            </Button>
          )}
        </SettingsField>
      </SettingsGroup>
      <Dialog open={confirmOpen} title={copy.retentionConfirmTitle} description={copy.retentionConfirmBody} onClose={closeConfirm}>
        <div class="dialog-body">
          {summary !== null ? <p class="preview-summary">{summary}</p> : null}
          {applyFailed ? (
            <p role="alert" class="field-error">
              {copy.retentionApplyFailed}
            </p>
          ) : null}
        </div>
        <Button onClick={closeConfirm}>{copy.retentionCancel}</Button>
        <Button variant="primary" disabled={applying || preview === null} onClick={() => void apply()}>
          {applying ? copy.loading : copy.retentionApply}
        </Button>
      </Dialog>
      <Dialog open={deleteOpen} title={copy.deleteAllConfirm} description={copy.deleteAllCannotUndo} onClose={() => setDeleteOpen(false)}>
        <Button onClick={() => setDeleteOpen(false)}>{copy.cancel}</Button>
        <Button variant="destructive" disabled={deleting} onClick={() => void deleteAll()}>
          {deleting ? copy.loading : copy.delete}
        </Button>
      </Dialog>
    </div>
  );
}
