// Test scaffolding, not the program: scripted answers for the history, statistics and storage commands, given to
// one page by intercepting its command calls before they reach the test host. Every other command still goes to
// the host (settings, events, the asset scope that serves the WAV files).
export async function scriptCommands(page, handlers) {
  const calls = [];
  const name = (url) => {
    const m = new URL(url).pathname.match(/\/ipc\/([^/]+)$/);
    return m ? decodeURIComponent(m[1]) : null;
  };
  await page.route(
    (url) => Object.hasOwn(handlers, name(url.href) ?? ""),
    async (route) => {
      const cmd = name(route.request().url());
      const body = route.request().postData();
      const args = body ? JSON.parse(body) : {};
      calls.push({ cmd, args });
      try {
        const value = await handlers[cmd](args, calls);
        if (Buffer.isBuffer(value)) {
          await route.fulfill({ status: 200, contentType: "application/octet-stream", body: value });
        } else {
          await route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(value ?? null) });
        }
      } catch (failure) {
        await route.fulfill({ status: 400, contentType: "application/json", body: JSON.stringify(failure) }).catch(() => {});
      }
    },
  );
  return calls;
}

// A generated history, newest first, paged and searched the way the native list is: pages of 50 behind an offset
// cursor, the query matched without case against transcript, error and model, cancelled rows never listed.
export function makeHistory(count, shape = () => ({})) {
  const rows = [];
  const start = Date.parse("2026-03-15T10:00:00Z");
  for (let i = 0; i < count; i++) {
    rows.push({
      id: `rec-${String(i).padStart(6, "0")}`,
      createdAt: new Date(start - i * 60_000).toISOString(),
      durationMs: 4000 + (i % 50) * 1000,
      rawAudioPath: null,
      processedAudioPath: `C:\\Users\\me\\AppData\\Roaming\\Murmia\\audio\\rec-${i}.wav`,
      transcript: `Dictation number ${i} about ${i % 2 ? "apples" : "pears"}`,
      status: "completed",
      provider: "openrouter",
      model: "openai/whisper-large-v3",
      attemptCount: 1,
      lastErrorCode: null,
      lastErrorMessage: null,
      cost: 0.0012,
      latencyMs: 850,
      ...shape(i),
    });
  }
  return rows;
}

export function listPage(rows, { cursor, query, limit }) {
  const q = typeof query === "string" ? query.toLowerCase() : null;
  const matching = rows.filter(
    (r) =>
      r.lastErrorCode !== "Cancelled" &&
      (q === null ||
        [r.transcript, r.lastErrorMessage, r.lastErrorCode, r.model].some((f) => typeof f === "string" && f.toLowerCase().includes(q))),
  );
  const from = cursor ? Number(cursor) : 0;
  const size = limit ?? 50;
  const items = matching.slice(from, from + size);
  const hasMore = from + size < matching.length;
  return { items, nextCursor: hasMore ? String(from + size) : null, hasMore, total: matching.length };
}

// The usage answer of a range of day keys, with requests every day and cost on some.
export function usageOf(days, { cost = true, audioMs = 3_600_000 } = {}) {
  const daily = days.map((date, i) => ({
    date,
    dictations: (i * 7) % 5,
    apiRequests: (i * 7) % 9,
    reportedCostUsd: cost && i % 3 !== 0 ? 0.0021 * ((i * 7) % 9) : 0,
    hasReportedCost: cost && i % 3 !== 0,
    estimatedOpenaiCostUsd: cost ? 0.003 * ((i * 7) % 9) : null,
  }));
  const sum = (k) => daily.reduce((a, d) => a + (d[k] ?? 0), 0);
  return {
    dictations: sum("dictations"),
    completed: sum("dictations"),
    failed: 0,
    interrupted: 0,
    apiRequests: sum("apiRequests"),
    reportedCostUsd: sum("reportedCostUsd"),
    estimatedOpenaiCostUsd: cost ? sum("estimatedOpenaiCostUsd") : null,
    unpricedAttempts: cost ? 3 : 0,
    audioDurationMs: audioMs,
    trimmedDurationMs: 420_000,
    measuredAudioDurationMs: 3_000_000,
    measuredDictations: 12,
    daily,
    models: [
      { model: "openai/whisper-large-v3", dictations: 10, apiRequests: 40, reportedCostUsd: 0.05, hasReportedCost: cost, estimatedOpenaiCostUsd: cost ? 0.2 : null, unpricedAttempts: cost ? 3 : 0 },
      { model: "google/gemini-2.5-flash", dictations: 4, apiRequests: 12, reportedCostUsd: 0.01, hasReportedCost: cost, estimatedOpenaiCostUsd: null, unpricedAttempts: 0 },
    ],
  };
}
