// The statistics page, a module of its own that the main window loads the first time the section is shown: the
// period choice, the usage figures of one native answer, a bar chart drawn here and the tables.
import { formatUsd } from "./money";
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { commandApi } from "../shared/command";
import { subscribe } from "../shared/events";
import { errorText, fill, type UiTextCatalogue } from "../shared/texts";
import { Button, PageHeader } from "./furniture";
import { Icon } from "./icons";
import "./statistics.css";

type Copy = UiTextCatalogue;
export type Period = "7" | "30" | "90" | "custom";
export const MAX_RANGE_DAYS = 90;

const pad = (n: number, width = 2) => String(n).padStart(width, "0");
export const toDayKey = (d: Date) => `${pad(d.getFullYear(), 4)}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;

// The local midnight that begins the day.
export function dayStart(key: string): Date {
  const [y, m, d] = key.split("-").map(Number);
  const date = new Date(2000, 0, 1);
  date.setFullYear(y!, m! - 1, d!);
  date.setHours(0, 0, 0, 0);
  return date;
}

// Moves by calendar days through a local date, so a daylight-saving change never shifts the day.
export function addDays(key: string, n: number): string {
  const date = dayStart(key);
  date.setDate(date.getDate() + n);
  return toDayKey(date);
}

export type DayLabel = { index: number; x: number; anchor: "start" | "middle" | "end"; from: number; to: number };

// The day axis: the first label starts at the plot's left edge and the last ends at its right edge; the ones
// between sit under their bars, at least `every` days after the one before, each only with 26 px free on both
// sides, counted on the space each label takes (6.5 px a character).
export function placeDayLabels(labels: string[], axis: number, slot: number, every: number): DayLabel[] {
  const n = labels.length;
  const at = (i: number): DayLabel => {
    const x = axis + i * slot;
    const w = Math.max(labels[i]!.length * 6.5, 20);
    if (i === 0 && n > 1) return { index: i, x, anchor: "start", from: x, to: x + w };
    if (i === n - 1 && n > 1) return { index: i, x: x + slot, anchor: "end", from: x + slot - w, to: x + slot };
    return { index: i, x: x + slot / 2, anchor: "middle", from: x + slot / 2 - w / 2, to: x + slot / 2 + w / 2 };
  };
  if (n === 0) return [];
  const shown = [at(0)];
  const last = n > 1 ? at(n - 1) : null;
  for (let i = every; i < n - 1; i++) {
    const previous = shown[shown.length - 1]!;
    const l = at(i);
    if (i - previous.index < every || l.from - previous.to < 26 || (last && last.from - l.to < 26)) continue;
    shown.push(l);
  }
  if (last) shown.push(last);
  return shown;
}

export type Range = { first: string; last: string; start: string; end: string };

export function rangeOf(first: string, last: string): Range {
  return { first, last, start: dayStart(first).toISOString(), end: dayStart(addDays(last, 1)).toISOString() };
}

export function periodRange(period: Period, today: string, from: string, to: string): Range | null {
  if (period !== "custom") return rangeOf(addDays(today, -(Number(period) - 1)), today);
  const valid =
    from.length === today.length &&
    to.length === today.length &&
    from >= addDays(today, -(MAX_RANGE_DAYS - 1)) &&
    from <= to &&
    to <= today;
  return valid ? rangeOf(from, to) : null;
}

export function formatAudioTime(ms: number, copy: Copy): string {
  const n = (v: number) => new Intl.NumberFormat(copy.dateLocale).format(v);
  const s = Math.round((Number.isFinite(ms) ? ms : 0) / 1000);
  if (s < 60) return `${n(s)} ${copy.durationSeconds}`;
  const m = Math.floor(s / 60);
  if (m < 60) return `${n(m)} ${copy.durationMinutes}`;
  return `${n(Math.floor(m / 60))} ${copy.statisticsHours} ${n(m % 60)} ${copy.durationMinutes}`;
}

export function formatShare(part: number, whole: number, locale: string): string {
  const share = whole > 0 ? part / whole : 0;
  return new Intl.NumberFormat(locale, { style: "percent", minimumFractionDigits: 1, maximumFractionDigits: 1 }).format(share);
}

export function formatDay(key: string, locale: string, withYear = false): string {
  return new Intl.DateTimeFormat(locale, { day: "numeric", month: "short", ...(withYear ? { year: "numeric" } : {}) }).format(
    dayStart(key),
  );
}

export const rangeText = (r: { first: string; last: string }, locale: string) =>
  `${formatDay(r.first, locale)} – ${formatDay(r.last, locale, true)}`;

type Day = {
  date: string;
  apiRequests: number;
  reportedCostUsd: number | null;
  hasReportedCost?: boolean;
  estimatedOpenaiCostUsd: number | null;
};
type ModelRow = {
  model: string;
  apiRequests: number;
  reportedCostUsd: number;
  hasReportedCost: boolean;
  estimatedOpenaiCostUsd: number | null;
  unpricedAttempts: number;
};
export type UsageStatistics = {
  dictations: number;
  apiRequests: number;
  reportedCostUsd: number;
  estimatedOpenaiCostUsd: number | null;
  unpricedAttempts: number;
  audioDurationMs: number;
  trimmedDurationMs: number;
  measuredAudioDurationMs: number;
  measuredDictations: number;
  daily: Day[];
  models: ModelRow[];
};
type Metric = "apiRequests" | "reportedCostUsd" | "estimatedOpenaiCostUsd";

const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);

export function presentMetrics(u: UsageStatistics): Metric[] {
  const out: Metric[] = ["apiRequests"];
  if ((u.models ?? []).some((m) => m.hasReportedCost === true)) out.push("reportedCostUsd");
  if (u.estimatedOpenaiCostUsd !== null && u.estimatedOpenaiCostUsd !== undefined) out.push("estimatedOpenaiCostUsd");
  return out;
}

export function StatisticsPane({ copy }: { copy: Copy }) {
  const today = toDayKey(new Date());
  const [period, setPeriod] = useState<Period>("30");
  const [from, setFrom] = useState(() => addDays(today, -29));
  const [to, setTo] = useState(today);
  const range = periodRange(period, today, from, to);
  const rangeKey = range ? `${range.start}/${range.end}` : "";
  const [held, setHeld] = useState<{ range: Range; data: UsageStatistics } | null>(null);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState("");
  const [metric, setMetric] = useState<Metric>("apiRequests");
  const loadNo = useRef(0);
  const currentKey = useRef(rangeKey);
  currentKey.current = rangeKey;
  const alive = useRef(true);
  const copyRef = useRef(copy);
  copyRef.current = copy;
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const load = (r: Range) => {
    const mine = ++loadNo.current;
    const key = `${r.start}/${r.end}`;
    setError("");
    setLoading(true);
    commandApi.usageStatistics(r.start, r.end).then(
      (data) => {
        if (!alive.current || mine !== loadNo.current || key !== currentKey.current) return;
        setHeld({ range: r, data: data as UsageStatistics });
        setLoading(false);
      },
      (f) => {
        if (!alive.current || mine !== loadNo.current || key !== currentKey.current) return;
        setError(errorText(f, copyRef.current));
        setLoading(false);
      },
    );
  };

  useEffect(() => {
    if (!range) {
      loadNo.current++;
      setHeld(null);
      setLoading(false);
      setError("");
      return;
    }
    const r = range;
    let standing = true;
    queueMicrotask(() => standing && load(r));
    const stop = subscribe("history://changed", () => standing && load(r));
    return () => {
      standing = false;
      stop();
    };
  }, [rangeKey, copy]);

  const locale = copy.dateLocale;
  const shownRange = held?.range ?? range;
  const description = shownRange ? rangeText(shownRange, locale) : "";
  const periods: [Period, string][] = [
    ["7", copy.statisticsDays7],
    ["30", copy.statisticsDays30],
    ["90", copy.statisticsDays90],
    ["custom", copy.statisticsCustom],
  ];
  const data = held?.data ?? null;

  let body;
  if (!range) body = <p role="status" class="muted stats-line">{copy.statisticsChooseValidRange}</p>;
  else if (!data) body = error !== "" ? null : <p role="status" class="muted stats-line">{copy.statisticsLoading}</p>;
  else if (num(data.dictations) === 0 && num(data.apiRequests) === 0)
    body = <div class="stats-card stats-empty">{copy.statisticsEmpty}</div>;
  else
    body = (
      <>
        <UsageChartCard data={data} copy={copy} metric={metric} onMetric={setMetric} range={description} />
        <ModelUsageCard data={data} copy={copy} />
        <RecordingTimeCard data={data} copy={copy} />
      </>
    );

  return (
    <div class="page stats-page" aria-label={copy.statisticsTitle} aria-busy={loading} role="region">
      <PageHeader
        icon="statistics"
        title={copy.statisticsTitle}
        description={description}
        actions={
          <div class="segmented period-group" role="group" aria-label={copy.statisticsPeriod}>
            {periods.map(([value, label]) => (
              <button type="button" aria-pressed={period === value} class={period === value ? "selected" : ""} onClick={() => setPeriod(value)}>
                {label}
              </button>
            ))}
          </div>
        }
      />
      {loading && data ? (
        <p class="stats-reloading">
          <Icon name="loading" class="spin" size={14} />
          <span class="sr-only" role="status">
            {copy.statisticsLoading}
          </span>
        </p>
      ) : null}
      {period === "custom" ? (
        <div class="stats-card custom-range">
          <label>
            <span>{copy.dateFrom}</span>
            <input
              type="date"
              class="input"
              value={from}
              min={addDays(today, -(MAX_RANGE_DAYS - 1))}
              max={to}
              aria-invalid={!range}
              onInput={(e) => e.currentTarget.value !== "" && setFrom(e.currentTarget.value)}
            />
          </label>
          <label>
            <span>{copy.dateTo}</span>
            <input
              type="date"
              class="input"
              value={to}
              min={from}
              max={today}
              aria-invalid={!range}
              onInput={(e) => e.currentTarget.value !== "" && setTo(e.currentTarget.value)}
            />
          </label>
          <p class="field-hint">{copy.statisticsMaxRange}</p>
        </div>
      ) : null}
      {error !== "" ? (
        <div class="failure-block" role="alert">
          <p>{error}</p>
          <Button onClick={() => range && load(range)}>{copy.retryLoad}</Button>
        </div>
      ) : null}
      {body}
    </div>
  );
}

function metricInfo(m: Metric, copy: Copy) {
  if (m === "apiRequests") return { label: copy.statisticsMetricRequests, hint: copy.statisticsRequestsHint, icon: "chart" };
  if (m === "reportedCostUsd") return { label: copy.statisticsMetricCost, hint: copy.statisticsCostHint, icon: "coins" };
  return { label: copy.statisticsMetricOpenAiEstimate, hint: copy.statisticsOpenAiEstimateHint, icon: "timer" };
}

function UsageChartCard(props: { data: UsageStatistics; copy: Copy; metric: Metric; onMetric: (m: Metric) => void; range: string }) {
  const { data, copy } = props;
  const locale = copy.dateLocale;
  const present = presentMetrics(data);
  const metric = present.includes(props.metric) ? props.metric : present[0]!;
  const info = metricInfo(metric, copy);
  const headingId = "stats-chart-heading";
  const total = (m: Metric) =>
    m === "apiRequests"
      ? new Intl.NumberFormat(locale).format(num(data.apiRequests))
      : formatUsd(m === "reportedCostUsd" ? num(data.reportedCostUsd) : num(data.estimatedOpenaiCostUsd), locale);
  const days = (data.daily ?? []).map((d) => ({
    ...d,
    reportedCostUsd: d.hasReportedCost === false ? null : d.reportedCostUsd,
  }));
  const values = days.map((d) => (metric === "apiRequests" ? num(d.apiRequests) : (d[metric] ?? null)));
  const hasValues = metric === "apiRequests" ? num(data.apiRequests) > 0 : values.some((v) => v !== null);
  const unit = metric === "apiRequests" ? copy.statisticsChartUnitRequests : copy.statisticsChartUnitCost;
  const show = (v: number | null) =>
    v === null ? copy.statisticsCostUnavailable : metric === "apiRequests" ? new Intl.NumberFormat(locale).format(v) : formatUsd(v, locale);
  return (
    <section class="stats-card" aria-labelledby={headingId}>
      <div class="metric-strip" role="group" aria-label={copy.statisticsChartMetric}>
        {present.map((m) => {
          const mi = metricInfo(m, copy);
          const inner = (
            <>
              <span class="metric-label">
                <Icon name={mi.icon} size={16} />
                {mi.label}
              </span>
              <span class="metric-total" id={`metric-total-${m}`}>
                {total(m)}
              </span>
            </>
          );
          return present.length === 1 ? (
            <div class="metric-cell">{inner}</div>
          ) : (
            <button
              type="button"
              class={`metric-cell ${m === metric ? "selected" : ""}`}
              aria-pressed={m === metric}
              aria-describedby={`metric-total-${m}`}
              aria-controls="stats-plot"
              onClick={() => props.onMetric(m)}
            >
              {inner}
            </button>
          );
        })}
      </div>
      <div class="plot" id="stats-plot">
        <h2 id={headingId}>{unit}</h2>
        <p class="field-hint">{info.hint}</p>
        {hasValues ? (
          <BarChart
            label={`${info.label}, ${unit}, ${props.range}`}
            days={days.map((d) => d.date)}
            values={values}
            whole={metric === "apiRequests"}
            locale={locale}
            show={show}
          />
        ) : (
          <p class="chart-empty">{copy.statisticsMetricEmpty}</p>
        )}
      </div>
      <details class="daily-values">
        <summary>{copy.statisticsChartData}</summary>
        <div class="table-scroll">
          <table aria-label={`${info.label} – ${props.range}`}>
            <thead>
              <tr>
                <th scope="col">{copy.statisticsChartDate}</th>
                <th scope="col">{info.label}</th>
              </tr>
            </thead>
            <tbody>
              {days.map((d, i) => (
                <tr key={d.date}>
                  <td>{formatDay(d.date, locale, true)}</td>
                  <td class="num">{show(values[i] ?? null)}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      </details>
    </section>
  );
}

// Even steps from 0 covering the largest value: 1, 2 or 5 times a power of ten.
export function valueTicks(max: number, whole: boolean): number[] {
  if (!(max > 0)) return [0, 1];
  const rough = max / 4;
  const power = 10 ** Math.floor(Math.log10(rough));
  let step = [1, 2, 5, 10].map((f) => f * power).find((s) => s >= rough) ?? rough;
  if (whole) step = Math.max(1, Math.ceil(step));
  const ticks: number[] = [];
  for (let v = 0; v < max + step / 2 && ticks.length < 12; v += step) ticks.push(Number(v.toPrecision(12)));
  if (ticks[ticks.length - 1]! < max) ticks.push(Number((ticks.length * step).toPrecision(12)));
  return ticks;
}

function BarChart(props: {
  label: string;
  days: string[];
  values: (number | null)[];
  whole: boolean;
  locale: string;
  show: (v: number | null) => string;
}) {
  const box = useRef<HTMLDivElement>(null);
  const [width, setWidth] = useState(640);
  const [hover, setHover] = useState<number | null>(null);
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const measure = () => setWidth(Math.max(240, Math.floor(el.clientWidth)));
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    return () => observer.disconnect();
  }, []);
  const height = width >= 600 ? 208 : 192;
  const axis = 65;
  const top = 8;
  const bottom = 24;
  const plotW = width - axis - 8;
  const plotH = height - top - bottom;
  const n = props.days.length;
  const slot = n > 0 ? plotW / n : plotW;
  const barW = Math.min(30, Math.max(2, slot * 0.7));
  const max = Math.max(0, ...props.values.map((v) => v ?? 0));
  const ticks = valueTicks(max, props.whole);
  const ceiling = ticks[ticks.length - 1]!;
  const y = (v: number) => top + plotH - (ceiling > 0 ? (v / ceiling) * plotH : 0);
  const tickText = (v: number) =>
    new Intl.NumberFormat(props.locale, { maximumFractionDigits: props.whole ? 0 : 6 }).format(v);
  const dayLabels = props.days.map((d) => formatDay(d, props.locale));
  const labelW = Math.max(...dayLabels.map((l) => l.length * 6.5), 20);
  const every = Math.max(1, Math.ceil((labelW + 26) / slot));
  const placed = new Map(placeDayLabels(dayLabels, axis, slot, every).map((l) => [l.index, l]));
  const bar = (x: number, v: number) => {
    const h = Math.max(0, y(0) - y(v));
    const r = Math.min(5, barW / 2, h);
    const b = y(0);
    return `M${x},${b}V${b - h + r}Q${x},${b - h} ${x + r},${b - h}H${x + barW - r}Q${x + barW},${b - h} ${x + barW},${b - h + r}V${b}Z`;
  };
  return (
    <div class="chart" ref={box}>
      <svg role="img" aria-label={props.label} width={width} height={height} viewBox={`0 0 ${width} ${height}`}>
        {ticks.map((t) => (
          <g key={t}>
            <line x1={axis} x2={width - 8} y1={y(t)} y2={y(t)} class="grid" stroke-dasharray="3 3" />
            <text x={axis - 8} y={y(t) + 4} text-anchor="end" class="tick">
              {tickText(t)}
            </text>
          </g>
        ))}
        {props.days.map((d, i) => {
          const x = axis + i * slot;
          const v = props.values[i] ?? null;
          return (
            <g key={d} onMouseEnter={() => setHover(i)} onMouseLeave={() => setHover((h) => (h === i ? null : h))}>
              <rect x={x} y={top} width={slot} height={plotH} class={hover === i ? "hover-column shown" : "hover-column"} />
              {v !== null && v > 0 ? <path d={bar(x + (slot - barW) / 2, v)} class="bar" /> : null}
              {placed.has(i) ? (
                <text x={placed.get(i)!.x} y={height - 6} text-anchor={placed.get(i)!.anchor} class="tick">
                  {dayLabels[i]}
                </text>
              ) : null}
            </g>
          );
        })}
      </svg>
      {hover !== null ? (
        <div
          class="chart-tooltip"
          style={{ left: `${Math.min(width - 150, Math.max(0, axis + hover * slot + slot / 2 - 70))}px`, top: "4px" }}
        >
          <strong>{formatDay(props.days[hover]!, props.locale, true)}</strong>
          <span>{props.show(props.values[hover] ?? null)}</span>
        </div>
      ) : null}
    </div>
  );
}

function ModelUsageCard({ data, copy }: { data: UsageStatistics; copy: Copy }) {
  const locale = copy.dateLocale;
  const present = presentMetrics(data);
  const withCost = present.includes("reportedCostUsd");
  const withEstimate = present.includes("estimatedOpenaiCostUsd");
  const collator = new Intl.Collator(locale);
  const rows = [...(data.models ?? [])].sort(
    (a, b) => num(b.apiRequests) - num(a.apiRequests) || collator.compare(String(a.model), String(b.model)),
  );
  const count = (v: number) => new Intl.NumberFormat(locale).format(v);
  const dash = (
    <span title={copy.statisticsCostUnavailable}>
      <span aria-hidden="true">–</span>
      <span class="sr-only">{copy.statisticsCostUnavailable}</span>
    </span>
  );
  return (
    <section class="stats-card" aria-labelledby="stats-models">
      <h2 id="stats-models">{copy.statisticsModels}</h2>
      <div class="table-wide">
        <table aria-labelledby="stats-models">
          <thead>
            <tr>
              <th scope="col">{copy.statisticsModel}</th>
              <th scope="col" class="num">
                {copy.statisticsModelRequests}
              </th>
              {withCost ? (
                <th scope="col" class="num">
                  {copy.statisticsModelCost}
                </th>
              ) : null}
              {withEstimate ? (
                <th scope="col" class="num">
                  {copy.statisticsModelEstimatedCost}
                </th>
              ) : null}
            </tr>
          </thead>
          <tbody>
            {rows.map((m) => (
              <tr key={m.model}>
                <td class="model-name">{m.model}</td>
                <td class="num">{count(num(m.apiRequests))}</td>
                {withCost ? (
                  <td class="num">
                    {m.hasReportedCost ? formatUsd(num(m.reportedCostUsd), locale) : dash}
                    {num(m.unpricedAttempts) > 0 ? (
                      <span class="cell-note">{fill(copy.statisticsModelPartialCost, { count: count(m.unpricedAttempts) })}</span>
                    ) : null}
                  </td>
                ) : null}
                {withEstimate ? (
                  <td class="num">
                    {m.estimatedOpenaiCostUsd === null || m.estimatedOpenaiCostUsd === undefined
                      ? dash
                      : formatUsd(m.estimatedOpenaiCostUsd, locale)}
                  </td>
                ) : null}
              </tr>
            ))}
          </tbody>
        </table>
      </div>
      {num(data.unpricedAttempts) > 0 ? (
        <p class="field-hint">{fill(copy.statisticsIncomplete, { count: count(data.unpricedAttempts) })}</p>
      ) : null}
    </section>
  );
}

function RecordingTimeCard({ data, copy }: { data: UsageStatistics; copy: Copy }) {
  const locale = copy.dateLocale;
  const measured = num(data.measuredDictations) > 0;
  const count = (v: number) => new Intl.NumberFormat(locale).format(v);
  return (
    <section class="stats-card" aria-labelledby="stats-time">
      <h2 id="stats-time" class="with-icon">
        <Icon name="audio" size={16} />
        {copy.statisticsRecordingTime}
      </h2>
      <dl class="time-cells">
        <div>
          <dt>{copy.statisticsAudio}</dt>
          <dd>{formatAudioTime(num(data.audioDurationMs), copy)}</dd>
        </div>
        <div>
          <dt>{copy.statisticsTrimmed}</dt>
          <dd>
            {measured
              ? `${formatAudioTime(num(data.trimmedDurationMs), copy)} (${formatShare(num(data.trimmedDurationMs), num(data.measuredAudioDurationMs), locale)})`
              : copy.statisticsTrimmedUnknown}
          </dd>
        </div>
      </dl>
      {measured ? (
        <p class="field-hint">
          {fill(copy.statisticsTrimmedCoverage, { known: count(data.measuredDictations), total: count(num(data.dictations)) })}
        </p>
      ) : null}
    </section>
  );
}

export { formatUsd };
