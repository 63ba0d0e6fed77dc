// The comparison page: one clip, several models side by side. The clip and the runs live on the native side;
// the page mirrors its published state and keeps the model list in the settings.
import { useEffect, useRef, useState } from "preact/hooks";
import { commandApi, type Settings } from "../shared/command";
import { listen, type UnlistenFn } from "../shared/framework";
import { errorText, fill, type UiTextCatalogue } from "../shared/texts";
import { moveItem, useSortable } from "../shared/sortable";
import { Button, PageHeader } from "./furniture";
import { Icon } from "./icons";
import { toast } from "./toast";
import {
  compareClipUrl,
  compareModelsOf,
  compareSlotKeys,
  EMPTY_COMPARE_STATE,
  findCompareSlot,
  MAX_COMPARE_MODELS,
  runAllowed,
  slotStatusLine,
  takeCompareState,
  type CompareState,
} from "./compareModel";

type Props = {
  settings: Settings;
  copy: UiTextCatalogue;
  keyConfigured: boolean;
  onChange: (patch: Settings) => void;
  onOpenKey: () => void;
};

export function ComparePane({ settings, copy, keyConfigured, onChange, onOpenKey }: Props) {
  const [state, setState] = useState<CompareState>(EMPTY_COMPARE_STATE);
  const [error, setError] = useState("");
  const highest = useRef(0);
  const mounted = useRef(true);
  const startInFlight = useRef(false);
  const startedNonce = useRef<number | null>(null);
  const stops = useRef(new Map<number, Promise<unknown>>());
  const copyRef = useRef(copy);
  copyRef.current = copy;

  const take = (payload: unknown) => {
    const next = takeCompareState(highest.current, payload);
    if (!next) return;
    highest.current = next.revision;
    setState(next);
  };
  const fail = (f: unknown) => {
    if (mounted.current) setError(errorText(f, copyRef.current));
  };

  const stop = (nonce: number): Promise<unknown> => {
    const outstanding = stops.current.get(nonce);
    if (outstanding) return outstanding;
    const request = commandApi.stopModelCompare(nonce).then(
      (answer) => {
        stops.current.delete(nonce);
        if (startedNonce.current === nonce) startedNonce.current = null;
        return answer;
      },
      (f) => {
        stops.current.delete(nonce);
        throw f;
      },
    );
    stops.current.set(nonce, request);
    return request;
  };

  // A clip this page started does not outlive the page; a run does.
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      if (startedNonce.current !== null) stop(startedNonce.current).catch(() => {});
    };
  }, []);

  // Subscriptions and the first read, made anew when the language changes.
  useEffect(() => {
    let open = true;
    const made: UnlistenFn[] = [];
    const removeAll = () => {
      for (const un of made.splice(0)) un();
    };
    (async () => {
      try {
        made.push(await listen<unknown>("compare://state", (e) => open && take(e.payload)));
        if (!open) return removeAll();
        made.push(await listen<unknown>("compare://error", (e) => open && setError(errorText(e.payload, copyRef.current))));
        if (!open) return removeAll();
      } catch (f) {
        removeAll();
        if (open) fail(f);
      }
      if (!open) return;
      try {
        const answer = await commandApi.getModelCompare();
        if (open) take(answer);
      } catch (f) {
        if (open) fail(f);
      }
    })();
    return () => {
      open = false;
      removeAll();
    };
  }, [copy]);

  const onRecord = async () => {
    setError("");
    if (state.recording) {
      try {
        take(await stop(state.nonce));
      } catch (f) {
        fail(f);
      }
      return;
    }
    if (startInFlight.current) return;
    startInFlight.current = true;
    try {
      const nonce = Number(await commandApi.startModelCompare());
      startedNonce.current = nonce;
      if (!mounted.current) {
        stop(nonce).catch(() => {});
        return;
      }
      const answer = await commandApi.getModelCompare();
      if (mounted.current) take(answer);
      else if (startedNonce.current === nonce) stop(nonce).catch(() => {});
    } catch (f) {
      fail(f);
    } finally {
      startInFlight.current = false;
    }
  };
  const onRun = async () => {
    setError("");
    try {
      const answer = await commandApi.runModelCompare();
      if (mounted.current) take(answer);
    } catch (f) {
      fail(f);
    }
  };
  const onCancel = async () => {
    try {
      const answer = await commandApi.cancelModelCompare();
      if (mounted.current) take(answer);
    } catch (f) {
      fail(f);
    }
  };

  const models = compareModelsOf(settings);
  const keys = compareSlotKeys(models.length);
  const save = (list: string[]) => onChange({ compareModels: list });
  const allowed = runAllowed(models, keyConfigured, state);

  return (
    <div class="page compare-page">
      <PageHeader icon="compare" title={copy.navCompare} description={copy.compareIntro} />
      <p class="muted compare-requests">
        {copy.compareRun} – {fill(copy.compareRequestCount, { count: models.length })}
      </p>
      <div class="button-row">
        <Button onClick={() => void commandApi.openOpenrouterModels().catch(() => {})}>
          <Icon name="external" size={16} />
          {copy.openRouterCatalog}
        </Button>
        <Button variant="primary" disabled={state.running} onClick={() => void onRecord()}>
          {state.recording ? copy.compareStop : copy.compareRecord}
        </Button>
        <Button variant="primary" disabled={!allowed} onClick={() => void onRun()}>
          {copy.compareRun}
        </Button>
        {state.running ? <Button onClick={() => void onCancel()}>{copy.cancel}</Button> : null}
        {models.length < MAX_COMPARE_MODELS ? <Button onClick={() => save([...models, ""])}>{copy.compareAddModel}</Button> : null}
      </div>
      {!keyConfigured ? (
        <p class="muted compare-no-key">
          {copy.compareNoKey}{" "}
          <button type="button" class="compare-link" onClick={onOpenKey}>
            {copy.navTranscription}
          </button>
        </p>
      ) : null}
      {error !== "" ? (
        <p class="destructive compare-error" role="alert">
          {error}
        </p>
      ) : null}
      {state.listenPath ? (
        <ClipPlayer key={state.nonce} src={compareClipUrl(state.listenPath, state.nonce)} />
      ) : (
        <p class="muted">{copy.compareNoClip}</p>
      )}
      <SortableCards keys={keys} copy={copy} onMove={(from, to) => save(moveItem(models, from, to))}>
        {(i, handle) => {
          const m = models[i] ?? "";
          const trimmed = m.trim();
          const isDefault = trimmed !== "" && trimmed === settings.model;
          const slot = findCompareSlot(state, m);
          return (
            <>
              <div class="compare-card-top">
                {handle}
                <input
                  class="compare-input"
                  aria-label={`model-${i + 1}`}
                  spellcheck={false}
                  autocomplete="off"
                  value={m}
                  onInput={(e) => save(models.map((x, j) => (j === i ? e.currentTarget.value : x)))}
                />
              </div>
              <div class="button-row">
                {models.length > 2 ? (
                  <Button variant="quiet" onClick={() => save(models.filter((_, j) => j !== i))}>
                    {copy.compareRemoveModel}
                  </Button>
                ) : null}
                {isDefault ? (
                  <Button variant="primary" disabled aria-pressed="true">
                    {copy.compareIsDefault}
                  </Button>
                ) : (
                  <Button
                    disabled={trimmed === ""}
                    onClick={() => {
                      onChange({ model: trimmed });
                      toast("success", copy.compareDefaultSet);
                    }}
                  >
                    {copy.compareMakeDefault}
                  </Button>
                )}
              </div>
              {slot ? (
                <div class="compare-result">
                  <p class="muted compare-status">{slotStatusLine(slot, copy)}</p>
                  {typeof slot.text === "string" && slot.text !== "" ? <p class="compare-text">{slot.text}</p> : null}
                  {slot.error ? <p class="destructive compare-slot-error">{errorText({ code: slot.error }, copy)}</p> : null}
                </div>
              ) : null}
            </>
          );
        }}
      </SortableCards>
    </div>
  );
}

// One player per clip: the one replaced or removed is paused first, so two clips never play over each other.
function ClipPlayer({ src }: { src: string }) {
  const ref = useRef<HTMLAudioElement>(null);
  useEffect(() => {
    const el = ref.current;
    return () => el?.pause();
  }, []);
  return <audio class="compare-player" ref={ref} controls preload="metadata" src={src} />;
}

// The cards' grid on the shared sortable list: a card is taken by its handle, by pointer (after 6 px) or by
// keyboard (Space or Enter to pick up, arrows to the nearest card that way, Space, Enter or Tab to drop, Escape to
// cancel). Keys are by position, so a drop saves the moved list and every position then shows the model that moved
// there. The list's announcements speak of positions, which fit cards as well as rules.
function SortableCards(props: {
  keys: string[];
  copy: UiTextCatalogue;
  onMove: (from: number, to: number) => void;
  children: (index: number, handle: preact.JSX.Element) => preact.JSX.Element;
}) {
  const { copy } = props;
  const position = (i: number) => fill(copy.textReplacementDragPosition, { index: i });
  const sortable = useSortable(
    props.keys.length,
    {
      instructions: copy.textReplacementDragInstructions,
      picked: position,
      over: position,
      done: position,
      cancelled: copy.textReplacementDragCancelled,
    },
    (from, to) => props.onMove(from, to),
    { grid: true, dropOnTab: true, followPointer: true },
  );
  const drag = sortable.drag;
  return (
    <>
      {sortable.region}
      <div class="compare-grid" ref={sortable.listRef}>
        {props.keys.map((key, i) => {
          const dragging = drag?.from === i;
          const target = drag !== null && drag.over === i && !dragging;
          const handle = (
            <button type="button" class="compare-handle" aria-label={copy.compareDrag} {...sortable.handleProps(i)}>
              <Icon name="grip" size={16} />
            </button>
          );
          return (
            <div
              key={key}
              ref={sortable.itemRef(i)}
              class={`compare-card ${dragging ? "dragging" : ""} ${target ? "drop-target" : ""}`}
              data-key={key}
            >
              {props.children(i, handle)}
            </div>
          );
        })}
      </div>
    </>
  );
}
