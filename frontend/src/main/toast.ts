// The window's toasts: a small store any component can post to; the toaster shows the newest three, 4 s each.
export type ToastKind = "success" | "info" | "warning" | "error" | "loading" | "neutral";
export type Toast = { id: number; kind: ToastKind; text: string };

export const TOAST_MS = 4000;
export const TOASTS_VISIBLE = 3;

let nextId = 1;
let toasts: Toast[] = [];
const listeners = new Set<(t: Toast[]) => void>();

function publish() {
  for (const l of listeners) l(toasts);
}

export function toast(kind: ToastKind, text: string) {
  const t = { id: nextId++, kind, text };
  toasts = [...toasts, t];
  publish();
  setTimeout(() => {
    toasts = toasts.filter((x) => x !== t);
    publish();
  }, TOAST_MS);
}

export function onToasts(listener: (t: Toast[]) => void): () => void {
  listeners.add(listener);
  listener(toasts);
  return () => listeners.delete(listener);
}
