// Native event subscriptions tied to a component's life, and the window-wide Escape key.
import { listen, type EventRecord, type UnlistenFn } from "./framework";

// Subscribes; the returned function ends the subscription, also when the subscription has not answered yet.
// After it runs the handler is never called again.
export function subscribe<T>(event: string, handler: (payload: T) => void): () => void {
  let mounted = true;
  const remover: Promise<UnlistenFn | null> = listen<T>(event, (e: EventRecord<T>) => {
    if (mounted) handler(e.payload);
  }).catch(() => null);
  return () => {
    mounted = false;
    void remover.then((un) => un?.());
  };
}

// The listener sits at the window in the capture phase, so it sees the key before any element of the page.
export function onEscapeKey(callback: () => void, target: Window = window): () => void {
  const listener = (e: KeyboardEvent) => {
    if (e.key !== "Escape" || e.repeat || e.defaultPrevented) return;
    e.preventDefault();
    callback();
  };
  target.addEventListener("keydown", listener, true);
  return () => target.removeEventListener("keydown", listener, true);
}
