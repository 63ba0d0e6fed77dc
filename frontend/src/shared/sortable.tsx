// A list whose items are reordered by a handle: with the pointer once it moved a few pixels, or from the keyboard
// (Space picks up, the arrow keys move, Space drops, Escape cancels). The target is the item whose centre is
// closest. Screen readers hear the instructions and every step through a live region. A vertical list by default;
// as a grid the items are found in both directions.
import type { JSX } from "preact";
import { useEffect, useId, useLayoutEffect, useRef, useState } from "preact/hooks";

export const PICK_UP_DISTANCE_PX = 6;

export type SortableTexts = {
  instructions: string;
  picked: (position: number) => string;
  over: (position: number) => string;
  // Told after a drop; a function hears the position the item landed on.
  done: string | ((position: number) => string);
  cancelled: string;
};

export type SortableOptions = {
  // Items in rows and columns: the pointer's target is the nearest centre in both directions, and an arrow key
  // goes to the nearest item that way.
  grid?: boolean;
  // Tab drops a keyboard move instead of cancelling it.
  dropOnTab?: boolean;
  // The dragged item follows the pointer (moved through its style object, which every page's policy allows).
  followPointer?: boolean;
};

// Moves the item at `from` to `to`; the items between shift by one.
export function moveItem<T>(list: readonly T[], from: number, to: number): T[] {
  const out = list.slice();
  if (from < 0 || from >= out.length || to < 0 || to >= out.length) return out;
  const [item] = out.splice(from, 1);
  out.splice(to, 0, item as T);
  return out;
}

export function closestIndex(centres: number[], y: number): number | null {
  let best: number | null = null;
  let distance = Infinity;
  centres.forEach((c, i) => {
    const d = Math.abs(c - y);
    if (d < distance) {
      distance = d;
      best = i;
    }
  });
  return best;
}

export type Centre = { x: number; y: number };

export function closestPoint(centres: Centre[], x: number, y: number): number | null {
  let best: number | null = null;
  let distance = Infinity;
  centres.forEach((c, i) => {
    const d = Math.hypot(c.x - x, c.y - y);
    if (d < distance) {
      distance = d;
      best = i;
    }
  });
  return best;
}

// The nearest item from `from` in the arrow's direction; `from` itself when there is none that way.
export function neighbourIndex(centres: Centre[], from: number, key: string): number {
  const at = centres[from];
  if (!at) return from;
  let best = from;
  let distance = Infinity;
  centres.forEach((c, i) => {
    const dx = c.x - at.x;
    const dy = c.y - at.y;
    const ahead =
      key === "ArrowUp" ? dy < -1 : key === "ArrowDown" ? dy > 1 : key === "ArrowLeft" ? dx < -1 : key === "ArrowRight" ? dx > 1 : false;
    const d = Math.hypot(dx, dy);
    if (i !== from && ahead && d < distance) {
      distance = d;
      best = i;
    }
  });
  return best;
}

type Drag = { from: number; over: number | null; via: "pointer" | "keyboard" };

export function useSortable(
  count: number,
  texts: SortableTexts,
  onMove: (from: number, to: number) => void,
  options: SortableOptions = {},
) {
  const id = useId();
  const [drag, setDrag] = useState<Drag | null>(null);
  const [message, setMessage] = useState("");
  const items = useRef<(HTMLElement | null)[]>([]);
  const handles = useRef<(HTMLElement | null)[]>([]);
  const list = useRef<HTMLElement | null>(null);
  const focusAfter = useRef<number | null>(null);
  const dragRef = useRef(drag);
  dragRef.current = drag;
  const latest = useRef({ texts, onMove, options });
  latest.current = { texts, onMove, options };
  const centres = (): Centre[] =>
    items.current.slice(0, count).map((el) => {
      const r = el?.getBoundingClientRect();
      return r ? { x: r.left + r.width / 2, y: r.top + r.height / 2 } : { x: Infinity, y: Infinity };
    });

  useLayoutEffect(() => {
    if (focusAfter.current === null) return;
    handles.current[focusAfter.current]?.focus({ preventScroll: true });
    focusAfter.current = null;
  });

  const announce = (text: string) => setMessage(text);
  const pickUp = (from: number, via: Drag["via"]) => {
    setDrag({ from, over: from, via });
    announce(latest.current.texts.picked(from + 1));
  };
  const moveOver = (over: number | null) => {
    const d = dragRef.current;
    if (!d || d.over === over) return;
    setDrag({ ...d, over });
    if (over !== null) announce(latest.current.texts.over(over + 1));
  };
  // `refocus`: after a keyboard drop the handle goes with its item, unless focus is leaving the list anyway.
  const finish = (drop: boolean, refocus = true) => {
    const d = dragRef.current;
    if (!d) return;
    setDrag(null);
    if (!drop || d.over === null) {
      announce(latest.current.texts.cancelled);
      return;
    }
    const done = latest.current.texts.done;
    announce(typeof done === "function" ? done(d.over + 1) : done);
    if (d.over !== d.from) {
      if (d.via === "keyboard" && refocus) focusAfter.current = d.over;
      latest.current.onMove(d.from, d.over);
    }
  };

  // While a pointer drag runs: follow the pointer, drop on release, and Escape cancels.
  useEffect(() => {
    if (!drag || drag.via !== "pointer") return;
    const onMovePointer = (e: PointerEvent) => {
      const box = list.current?.getBoundingClientRect();
      const inside = !box || (e.clientX >= box.left && e.clientX <= box.right && e.clientY >= box.top && e.clientY <= box.bottom);
      if (!inside) return moveOver(null);
      const all = centres();
      moveOver(
        latest.current.options.grid
          ? closestPoint(all, e.clientX, e.clientY)
          : closestIndex(
              all.map((c) => c.y),
              e.clientY,
            ),
      );
    };
    const onUp = () => finish(true);
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") finish(false);
    };
    window.addEventListener("pointermove", onMovePointer);
    window.addEventListener("pointerup", onUp);
    window.addEventListener("keydown", onKey);
    return () => {
      window.removeEventListener("pointermove", onMovePointer);
      window.removeEventListener("pointerup", onUp);
      window.removeEventListener("keydown", onKey);
    };
  }, [drag?.via, drag?.from, count]);

  const handleProps = (index: number): JSX.HTMLAttributes<HTMLButtonElement> => ({
    ref: (el: HTMLButtonElement | null) => {
      handles.current[index] = el;
    },
    "aria-describedby": `${id}-instructions`,
    "aria-pressed": drag?.from === index ? true : undefined,
    onPointerDown: (e: PointerEvent) => {
      if (e.button !== 0 || dragRef.current) return;
      const x0 = e.clientX;
      const y0 = e.clientY;
      let picked = false;
      const item = latest.current.options.followPointer ? items.current[index] : null;
      const onMovePointer = (m: PointerEvent) => {
        if (!picked) {
          if (Math.hypot(m.clientX - x0, m.clientY - y0) < PICK_UP_DISTANCE_PX) return;
          picked = true;
          pickUp(index, "pointer");
          if (!item) return stop();
        }
        if (item) item.style.transform = `translate(${m.clientX - x0}px, ${m.clientY - y0}px)`;
      };
      const stop = () => {
        window.removeEventListener("pointermove", onMovePointer);
        window.removeEventListener("pointerup", stop);
        window.removeEventListener("pointercancel", stop);
        window.removeEventListener("keydown", onKey);
        if (item) item.style.transform = "";
      };
      const onKey = (k: KeyboardEvent) => {
        if (k.key === "Escape") stop();
      };
      window.addEventListener("pointermove", onMovePointer);
      window.addEventListener("pointerup", stop);
      window.addEventListener("pointercancel", stop);
      window.addEventListener("keydown", onKey);
    },
    onKeyDown: (e: KeyboardEvent) => {
      const d = dragRef.current;
      if (e.key === " " || e.key === "Enter") {
        e.preventDefault();
        if (!d) pickUp(index, "keyboard");
        else finish(true);
      } else if (d && d.via === "keyboard" && e.key === "Tab" && latest.current.options.dropOnTab) {
        finish(true, false);
      } else if (d && d.via === "keyboard" && latest.current.options.grid && e.key.startsWith("Arrow")) {
        e.preventDefault();
        moveOver(neighbourIndex(centres(), d.over ?? d.from, e.key));
      } else if (d && d.via === "keyboard" && (e.key === "ArrowDown" || e.key === "ArrowRight")) {
        e.preventDefault();
        moveOver(Math.min(count - 1, (d.over ?? d.from) + 1));
      } else if (d && d.via === "keyboard" && (e.key === "ArrowUp" || e.key === "ArrowLeft")) {
        e.preventDefault();
        moveOver(Math.max(0, (d.over ?? d.from) - 1));
      } else if (d && e.key === "Escape") {
        // The window's own Escape binding has seen the key too; this only ends the move.
        finish(false);
      }
    },
    onBlur: () => {
      if (dragRef.current?.via === "keyboard") finish(false);
    },
  });

  const itemRef = (index: number) => (el: HTMLElement | null) => {
    items.current[index] = el;
  };
  const listRef = (el: HTMLElement | null) => {
    list.current = el;
  };
  const region = (
    <>
      <span id={`${id}-instructions`} class="sr-only">
        {texts.instructions}
      </span>
      <span class="sr-only" role="status" aria-live="assertive" aria-atomic="true">
        {message}
      </span>
    </>
  );
  return { drag, handleProps, itemRef, listRef, region, message };
}
