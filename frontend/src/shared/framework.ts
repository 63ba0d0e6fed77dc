// The page side of the desktop framework: the bridge the host injects into every page before the page's own
// scripts. Pages go through these functions, never through the injected object itself.

export type EventRecord<T = unknown> = { event: string; id: number; payload: T };
export type UnlistenFn = () => void;

type Bridge = {
  invoke(cmd: string, args?: unknown): Promise<unknown>;
  listen(event: string, handler: (e: EventRecord) => void): Promise<UnlistenFn>;
  convertFileSrc(path: string): string;
};

declare global {
  interface Window {
    __MURMIA_BRIDGE__?: Bridge;
    __MURMIA_FRAMEWORK__?: boolean;
    __MURMIA_SYSTEM_UI_LOCALE__?: string;
    __MURMIA_BROWSER_FRAME__?: boolean;
  }
}

function bridge(): Bridge {
  const b = window.__MURMIA_BRIDGE__;
  if (!b) throw new Error("the page runs outside the desktop framework");
  return b;
}

// Sends a command; an absent argument object is sent as an empty one.
export function invoke<T>(cmd: string, args?: Record<string, unknown> | ArrayBuffer | Uint8Array): Promise<T> {
  try {
    return bridge().invoke(cmd, args ?? {}) as Promise<T>;
  } catch (e) {
    return Promise.reject(e);
  }
}

export function listen<T>(event: string, handler: (e: EventRecord<T>) => void): Promise<UnlistenFn> {
  try {
    return bridge().listen(event, handler as (e: EventRecord) => void);
  } catch (e) {
    return Promise.reject(e);
  }
}

export function isFramework(): boolean {
  return window.__MURMIA_FRAMEWORK__ === true;
}

// Whether the page is shown in a browser's window, whose frame (title bar, window buttons, dragging) is the
// browser's own: the page then draws no window controls of its own.
export function isInBrowserFrame(): boolean {
  return window.__MURMIA_BROWSER_FRAME__ === true;
}

export function convertFileSrc(path: string): string {
  return bridge().convertFileSrc(path);
}

export function systemUiLocale(): "ru" | "en" {
  return window.__MURMIA_SYSTEM_UI_LOCALE__ === "ru" ? "ru" : "en";
}

// A command sent so that it still leaves when the page is going away (a reload, a closed tab): the request is
// handed to the browser, which finishes it after the page is gone. Nothing comes back.
export function sendKeepalive(cmd: string, args: Record<string, unknown>): void {
  const match = location.pathname.match(/^\/w\/[^/]+\//);
  const base = location.origin + (match ? match[0] : "/");
  try {
    void fetch(base + "ipc/" + encodeURIComponent(cmd), {
      method: "POST",
      keepalive: true,
      cache: "no-store",
      credentials: "omit",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(args),
    }).catch(() => {});
  } catch {
    // The page is already past sending anything.
  }
}

export function newUuid(): string {
  if (typeof crypto !== "undefined" && typeof crypto.randomUUID === "function") return crypto.randomUUID();
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6]! & 0x0f) | 0x40;
  b[8] = (b[8]! & 0x3f) | 0x80;
  const h = Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}
