// The statistics section's place in the main window: the page's module is fetched the first time the section is
// shown, with its stylesheet, and kept for later visits.
import { useEffect, useState } from "preact/hooks";
import type { UiTextCatalogue } from "../shared/texts";

type StatisticsModule = typeof import("./statistics");
let loaded: StatisticsModule | null = null;
let loading: Promise<StatisticsModule> | null = null;

export function StatisticsSection({ copy }: { copy: UiTextCatalogue }) {
  const [module, setModule] = useState(loaded);
  useEffect(() => {
    if (module) return;
    let shown = true;
    loading ??= import("./statistics").then((m) => (loaded = m));
    loading.then(
      (m) => shown && setModule(m),
      // A failed fetch is tried again on the next visit.
      () => (loading = null),
    );
    return () => {
      shown = false;
    };
  }, []);
  if (!module) {
    return (
      <p class="muted stats-placeholder" role="status" aria-live="polite">
        {copy.statisticsLoading}
      </p>
    );
  }
  return <module.StatisticsPane copy={copy} />;
}
