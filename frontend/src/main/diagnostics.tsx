// The diagnostics and about pages.
import { useEffect, useState } from "preact/hooks";
import { commandApi, type Settings } from "../shared/command";
import { invoke } from "../shared/framework";
import { errorText, labelledMessage, productName, type UiTextCatalogue } from "../shared/texts";
import { Button, PageHeader, SettingsField, SettingsGroup, SettingsSwitchRow } from "./furniture";
import { UpdateCheckControl } from "./general";
import { Icon } from "./icons";
import { reportError } from "./report";

type Copy = UiTextCatalogue;
type RuntimeInfo = { buildDate?: string };

export const packageVersion = () => invoke<string>("plugin:app|version");

// The stored day in every time zone: the date is read as midnight UTC and shown in UTC.
export function formatBuildDate(date: string, locale: string): string {
  const instant = new Date(`${date}T00:00:00Z`);
  if (Number.isNaN(instant.getTime())) return date;
  return new Intl.DateTimeFormat(locale, { day: "numeric", month: "short", year: "numeric", timeZone: "UTC" }).format(
    instant,
  );
}

export function DiagnosticsPane({ settings, copy, onChange }: { settings: Settings; copy: Copy; onChange: (p: Settings) => void }) {
  const [info, setInfo] = useState<RuntimeInfo | null>(null);
  const [version, setVersion] = useState("");
  const [failure, setFailure] = useState("");
  const [loading, setLoading] = useState(true);
  const [reloads, setReloads] = useState(0);

  useEffect(() => {
    let current = true;
    void Promise.allSettled([commandApi.runtimeInfo(), packageVersion()]).then(([runtime, ver]) => {
      if (!current) return;
      if (runtime.status === "fulfilled") setInfo(runtime.value);
      if (ver.status === "fulfilled") setVersion(String(ver.value ?? ""));
      setFailure(
        runtime.status === "rejected"
          ? errorText(runtime.reason, copy)
          : ver.status === "rejected"
            ? errorText(ver.reason, copy)
            : "",
      );
      setLoading(false);
    });
    return () => {
      current = false;
    };
  }, [copy, reloads]);

  const pending = loading ? copy.loading : copy.diagnosticsUnavailable;
  const rows: [string, string | null][] = [
    [copy.diagnosticsEdition, info ? productName : null],
    [copy.aboutVersion, version !== "" ? version : null],
    [copy.diagnosticsBuildDate, info && typeof info.buildDate === "string" ? formatBuildDate(info.buildDate, copy.dateLocale) : null],
  ];
  return (
    <div class="page">
      <PageHeader icon="advanced" title={copy.navAdvanced} />
      <SettingsGroup title={copy.diagnosticsLogging}>
        <SettingsSwitchRow
          label={copy.debugLogs}
          description={copy.diagnosticsLoggingHint}
          checked={settings.debugLogging === true}
          onChange={(debugLogging) => onChange({ debugLogging })}
        />
      </SettingsGroup>
      <SettingsGroup title={copy.diagnosticsFiles}>
        <SettingsField action label={copy.diagnosticsLogs} description={copy.diagnosticsLogsHint}>
          {() => (
            <Button
              onClick={() =>
                commandApi.openLogs().catch(() => reportError(labelledMessage("error", copy, copy.openLogsFailed)))
              }
            >
              {copy.openLogs}
            </Button>
          )}
        </SettingsField>
        <SettingsField action label={copy.diagnosticsData} description={copy.diagnosticsDataHint}>
          {() => (
            <Button
              onClick={() =>
                commandApi
                  .openSettingsDir()
                  .catch(() => reportError(labelledMessage("error", copy, copy.openSettingsFailed)))
              }
            >
              {copy.openSettingsFolder}
            </Button>
          )}
        </SettingsField>
      </SettingsGroup>
      <SettingsGroup title={copy.diagnosticsBuild}>
        <dl class="facts">
          {rows.map(([term, value]) => (
            <div class="fact" key={term}>
              <dt>{term}</dt>
              <dd class={value === null ? "muted" : ""}>{value ?? pending}</dd>
            </div>
          ))}
        </dl>
        {failure !== "" ? (
          <div class="failure-block" role="alert">
            <p class="destructive">{failure}</p>
            <Button
              onClick={() => {
                setLoading(true);
                setFailure("");
                setReloads((n) => n + 1);
              }}
            >
              {copy.retryAction}
            </Button>
          </div>
        ) : null}
      </SettingsGroup>
    </div>
  );
}

export function AboutLinkRow(props: { icon: string; title: string; hint: string; copy: Copy; onOpen: () => Promise<unknown> }) {
  return (
    <button
      type="button"
      class="link-row"
      aria-label={`${props.title}. ${props.hint}`}
      onClick={() => props.onOpen().catch((f) => reportError(errorText(f, props.copy)))}
    >
      <span class="link-icon">
        <Icon name={props.icon} size={18} />
      </span>
      <span class="link-text">
        <span class="link-title">{props.title}</span>
        <span class="link-hint">{props.hint}</span>
      </span>
      <Icon name="external" size={16} class="muted" />
    </button>
  );
}

export function AboutPane({ copy }: { copy: Copy }) {
  const [version, setVersion] = useState("");
  const [buildDate, setBuildDate] = useState("");
  useEffect(() => {
    let current = true;
    packageVersion().then(
      (v) => current && setVersion(String(v ?? "")),
      () => {},
    );
    commandApi.runtimeInfo().then(
      (info) => current && typeof info?.buildDate === "string" && setBuildDate(info.buildDate),
      () => {},
    );
    return () => {
      current = false;
    };
  }, []);
  return (
    <div class="page">
      <PageHeader icon="about" title={copy.navAbout} />
      <div class="identity">
        <img src="./favicon.png" width={56} height={56} alt="" class="identity-icon" />
        <div>
          <div class="identity-name">{productName}</div>
          <div class="muted">{copy.aboutTagline}</div>
          <div class="identity-meta">
            <span class="badge">v{version !== "" ? version : "…"}</span>
            {buildDate !== "" ? <span class="muted">{formatBuildDate(buildDate, copy.dateLocale)}</span> : null}
          </div>
        </div>
      </div>
      <SettingsGroup title={copy.settingsUpdates}>
        <SettingsField action label={copy.settingsManualUpdate}>
          {() => <UpdateCheckControl copy={copy} />}
        </SettingsField>
      </SettingsGroup>
      <div class="link-list">
        <AboutLinkRow icon="alert" title={copy.aboutReport} hint={copy.aboutReportHint} copy={copy} onOpen={() => commandApi.openGithub("issues")} />
        <AboutLinkRow icon="fork" title={copy.aboutSource} hint={copy.githubRepo} copy={copy} onOpen={() => commandApi.openGithub()} />
      </div>
    </div>
  );
}
