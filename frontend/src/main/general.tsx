// The general settings page and the controls it shares with the storage and about pages.
import { useRef, useState } from "preact/hooks";
import { commandApi, type Settings } from "../shared/command";
import { errorText, labelledMessage, updateOutcomeText, type UiTextCatalogue } from "../shared/texts";
import { accentFamilies, accentPreset, accentShades, contrastForeground, defaultAccent, isAccentColor, type AccentColor } from "../shared/theme";
import { Button, Dialog, PageHeader, SettingsField, SettingsGroup, SettingsSwitchRow } from "./furniture";
import { Icon } from "./icons";
import { reportError } from "./report";
import { toast } from "./toast";

type Copy = UiTextCatalogue;
type PageProps = { settings: Settings; copy: Copy; onChange: (patch: Settings) => void };

const THEMES = [
  ["system", "themeSystem", "monitor"],
  ["light", "themeLight", "sun"],
  ["dark", "themeDark", "moon"],
] as const;

export function ThemeTiles({ value, copy, onChange }: { value: unknown; copy: Copy; onChange: (t: string) => void }) {
  const refs = useRef<(HTMLButtonElement | null)[]>([]);
  const current = THEMES.findIndex(([key]) => key === value);
  const move = (from: number, step: number) => {
    const to = (from + step + THEMES.length) % THEMES.length;
    refs.current[to]?.focus();
    onChange(THEMES[to]![0]);
  };
  return (
    <div class="theme-tiles" role="radiogroup" aria-label={copy.theme}>
      {THEMES.map(([key, label, icon], i) => (
        <button
          key={key}
          type="button"
          role="radio"
          class={`theme-tile ${i === current ? "selected" : ""}`}
          aria-checked={i === current}
          tabIndex={i === current || (current < 0 && i === 0) ? 0 : -1}
          ref={(el) => {
            refs.current[i] = el;
          }}
          onClick={() => onChange(key)}
          onKeyDown={(e) => {
            if (e.key === "ArrowRight" || e.key === "ArrowDown") (e.preventDefault(), move(i, 1));
            else if (e.key === "ArrowLeft" || e.key === "ArrowUp") (e.preventDefault(), move(i, -1));
          }}
        >
          <Icon name={icon} size={22} />
          <span>{copy[label]}</span>
        </button>
      ))}
    </div>
  );
}

export function AccentColorPicker(props: {
  value: unknown;
  onChange: (a: AccentColor) => void;
  label: string;
  shadeLabel: string;
  resetLabel: string;
  swatchId?: string;
}) {
  const v: AccentColor = isAccentColor(props.value) ? props.value : defaultAccent;
  const isDefault = v.family === defaultAccent.family && v.shade === defaultAccent.shade;
  return (
    <div class="accent-picker">
      <div class="swatches" role="group" aria-label={props.label}>
        {accentFamilies.map((family) => {
          const color = accentPreset({ family, shade: v.shade }).color;
          const pressed = family === v.family;
          return (
            <button
              key={family}
              type="button"
              class={`swatch ${pressed ? "pressed" : ""}`}
              style={{ background: color, color: contrastForeground(color) }}
              aria-label={family}
              title={family}
              aria-pressed={pressed}
              id={pressed ? props.swatchId : undefined}
              onClick={() => props.onChange({ family, shade: v.shade })}
            >
              {pressed ? <Icon name="check" size={14} /> : null}
            </button>
          );
        })}
      </div>
      <div class="shade-row" role="group" aria-label={props.shadeLabel}>
        <span class="caption">{props.shadeLabel}</span>
        {accentShades.map((shade) => {
          const preset = accentPreset({ family: v.family, shade });
          const pressed = shade === v.shade;
          return (
            <button
              key={shade}
              type="button"
              class={`shade ${pressed ? "pressed" : ""}`}
              style={{ background: preset.color, color: preset.dark["--primary-foreground"] }}
              aria-pressed={pressed}
              onClick={() => props.onChange({ family: v.family, shade })}
            >
              {pressed ? <Icon name="check" size={12} /> : null}
              {String(shade)}
            </button>
          );
        })}
        <Button variant="quiet" disabled={isDefault} onClick={() => props.onChange({ ...defaultAccent })}>
          <Icon name="undo" size={16} />
          {props.resetLabel}
        </Button>
      </div>
    </div>
  );
}

export function ResetWindowButton({ copy }: { copy: Copy }) {
  return (
    <Button
      onClick={() =>
        commandApi.resetMainWindow().then(
          () => toast("success", copy.resetWindowDone),
          (f) => reportError(errorText(f, copy)),
        )
      }
    >
      {copy.resetWindow}
    </Button>
  );
}

export function showUpdateOutcome(outcome: unknown, copy: Copy) {
  const text = updateOutcomeText(outcome, copy);
  if (outcome === "failed") toast("error", text);
  else if (outcome === "busy" || outcome === "deferred") toast("neutral", text);
  else if (outcome === "none" || outcome === "available" || outcome === "installed") toast("success", text);
}

export function UpdateCheckControl({ copy }: { copy: Copy }) {
  const [checking, setChecking] = useState(false);
  const [installing, setInstalling] = useState(false);
  const [offered, setOffered] = useState(false);
  const copyRef = useRef(copy);
  copyRef.current = copy;
  const check = async () => {
    setChecking(true);
    try {
      const outcome = await commandApi.checkForUpdates();
      setOffered(outcome === "available");
      showUpdateOutcome(outcome, copyRef.current);
    } catch (f) {
      reportError(errorText(f, copyRef.current));
    } finally {
      setChecking(false);
    }
  };
  const install = async () => {
    setInstalling(true);
    try {
      const outcome = await commandApi.installUpdate();
      if (outcome === "installed" || outcome === "none") setOffered(false);
      showUpdateOutcome(outcome, copyRef.current);
    } catch (f) {
      reportError(errorText(f, copyRef.current));
    } finally {
      setInstalling(false);
    }
  };
  const busy = checking || installing;
  return (
    <div class="button-row">
      <Button disabled={busy} onClick={check}>
        {checking ? copy.checking : copy.checkUpdates}
      </Button>
      {offered ? (
        <Button variant="primary" disabled={busy} onClick={install}>
          {installing ? copy.installing : copy.installUpdate}
        </Button>
      ) : null}
    </div>
  );
}

export function ResetSettingsRows(props: { copy: Copy; onSettingsReplaced: (s: Settings, keysWiped: boolean) => void }) {
  const { copy } = props;
  const [busy, setBusy] = useState(false);
  const [confirming, setConfirming] = useState<boolean | null>(null);
  const guard = useRef(false);
  const reset = async (wipe: boolean) => {
    setConfirming(null);
    if (guard.current) return;
    guard.current = true;
    setBusy(true);
    try {
      const settings = await commandApi.resetSettings(wipe);
      props.onSettingsReplaced(settings, wipe);
      toast("success", labelledMessage("success", copy, wipe ? copy.resetAllDone : copy.resetDone));
    } catch (f) {
      reportError(labelledMessage("error", copy, errorText(f, copy)));
    } finally {
      guard.current = false;
      setBusy(false);
    }
  };
  return (
    <>
      <SettingsField action label={copy.settingsResetTarget} description={copy.resetSettingsHint}>
        {() => (
          <Button disabled={busy} onClick={() => setConfirming(false)}>
            {copy.resetSettings}
          </Button>
        )}
      </SettingsField>
      <SettingsField action label={copy.settingsResetCredentialsTarget} description={copy.resetAllHint}>
        {() => (
          <Button variant="destructive" disabled={busy} onClick={() => setConfirming(true)}>
            {copy.resetAll}
          </Button>
        )}
      </SettingsField>
      <Dialog
        open={confirming !== null}
        title={confirming ? copy.resetAllConfirm : copy.resetSettingsConfirm}
        description={confirming ? copy.resetAllHint : copy.resetSettingsHint}
        onClose={() => setConfirming(null)}
      >
        <Button onClick={() => setConfirming(null)}>{copy.cancel}</Button>
        <Button variant={confirming ? "destructive" : "primary"} onClick={() => void reset(!!confirming)}>
          {confirming ? copy.resetAll : copy.resetSettings}
        </Button>
      </Dialog>
    </>
  );
}

export function SettingsTransferCard({ copy, onImported }: { copy: Copy; onImported: (s: Settings) => void }) {
  const [busy, setBusy] = useState(false);
  const [pending, setPending] = useState<string | null>(null);
  const busyRef = useRef(false);
  const run = async (step: "export" | "pick" | "import") => {
    if (busyRef.current) return;
    busyRef.current = true;
    setBusy(true);
    try {
      if (step === "export") {
        if ((await commandApi.exportSettingsFile()) === true) toast("success", copy.settingsExported);
      } else if (step === "pick") {
        const text = await commandApi.readSettingsFile();
        if (typeof text === "string") setPending(text);
      } else if (pending !== null) {
        const settings = await commandApi.importSettings(pending);
        onImported(settings);
        setPending(null);
        toast("success", copy.settingsImported);
      }
    } catch (f) {
      reportError(labelledMessage("error", copy, errorText(f, copy)));
    } finally {
      busyRef.current = false;
      setBusy(false);
    }
  };
  return (
    <SettingsGroup title={copy.settingsTransfer}>
      <SettingsField action label={copy.settingsFile} description={copy.settingsTransferHint}>
        {() => (
          <div class="button-row">
            <Button disabled={busy} onClick={() => void run("export")}>
              {copy.exportSettings}
            </Button>
            <Button disabled={busy} onClick={() => void run("pick")}>
              {copy.importSettings}
            </Button>
          </div>
        )}
      </SettingsField>
      <Dialog
        open={pending !== null}
        title={copy.importSettingsConfirm}
        description={copy.importSettingsHint}
        onClose={() => {
          if (!busyRef.current) setPending(null);
        }}
      >
        <Button disabled={busy} onClick={() => setPending(null)}>
          {copy.cancel}
        </Button>
        <Button variant="primary" disabled={busy} onClick={() => void run("import")}>
          {copy.importSettings}
        </Button>
      </Dialog>
    </SettingsGroup>
  );
}

export function GeneralSettingsPane({ settings, copy, onChange }: PageProps) {
  const language = typeof settings.uiLanguage === "string" ? settings.uiLanguage : "auto";
  return (
    <div class="page">
      <PageHeader icon="general" title={copy.navGeneral} />
      <SettingsGroup title={copy.settingsInterface}>
        <SettingsField label={copy.theme} align="center">
          {() => <ThemeTiles value={settings.theme} copy={copy} onChange={(theme) => onChange({ theme })} />}
        </SettingsField>
        <SettingsField label={copy.primaryColor} description={copy.primaryColorHint}>
          {(id) => (
            <AccentColorPicker
              value={settings.accentColor}
              onChange={(accentColor) => onChange({ accentColor })}
              label={copy.primaryColor}
              shadeLabel={copy.primaryShade}
              resetLabel={copy.resetAccentColor}
              swatchId={id}
            />
          )}
        </SettingsField>
        <SettingsField label={copy.uiLanguage}>
          {(id) => (
            <div class="select-wrap">
              <select
                id={id}
                class="select"
                aria-label={copy.uiLanguage}
                value={language}
                onChange={(e) => onChange({ uiLanguage: (e.currentTarget as HTMLSelectElement).value })}
              >
                <option value="auto">{copy.uiAuto}</option>
                <option value="ru">{copy.uiRu}</option>
                <option value="en">{copy.uiEn}</option>
              </select>
              <Icon name="chevron" size={16} class="select-arrow" />
            </div>
          )}
        </SettingsField>
      </SettingsGroup>
      <SettingsGroup title={copy.settingsBehavior}>
        <SettingsSwitchRow
          label={copy.startWithWindows}
          checked={settings.startWithWindows === true}
          onChange={(startWithWindows) => onChange({ startWithWindows })}
        />
        <SettingsSwitchRow
          label={copy.closeToTray}
          checked={settings.closeToTray === true}
          onChange={(closeToTray) => onChange({ closeToTray })}
        />
        <SettingsField action label={copy.settingsWindowSize}>
          {() => <ResetWindowButton copy={copy} />}
        </SettingsField>
        <SettingsSwitchRow
          label={copy.notifications}
          checked={settings.notifications === true}
          onChange={(notifications) => onChange({ notifications })}
        />
      </SettingsGroup>
      <SettingsGroup title={copy.settingsUpdates}>
        <SettingsSwitchRow
          label={copy.autoUpdate}
          checked={settings.autoUpdateEnabled !== false}
          onChange={(autoUpdateEnabled) => onChange({ autoUpdateEnabled })}
        />
        <SettingsField action label={copy.settingsManualUpdate}>
          {() => <UpdateCheckControl copy={copy} />}
        </SettingsField>
      </SettingsGroup>
    </div>
  );
}
