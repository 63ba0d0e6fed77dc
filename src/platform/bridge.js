// The framework bridge injected into every page before the page's own scripts: command calls, event
// subscriptions over the window's event stream, the presence flag and file-path conversion. Every address is
// relative to the window's own prefix, which carries the window's secret.
(function () {
  "use strict";
  const match = location.pathname.match(/^\/w\/[^/]+\//);
  const base = location.origin + (match ? match[0] : "/");
  const handlers = new Map(); // event name -> Map(event id -> handler)
  // Names this page's stream: the page's listeners end with it, and a reconnect of the same page keeps them.
  const streamId = Array.from(crypto.getRandomValues(new Uint8Array(16)), (b) => b.toString(16).padStart(2, "0")).join("");
  let source = null;

  function connect() {
    source = new EventSource(base + "events?stream=" + streamId);
    source.onmessage = (message) => {
      let record;
      try {
        record = JSON.parse(message.data);
      } catch {
        return;
      }
      const forEvent = handlers.get(record.event);
      if (!forEvent) return;
      for (const handler of Array.from(forEvent.values())) {
        try {
          handler(record);
        } catch (e) {
          console.error(e);
        }
      }
    };
  }

  async function invoke(cmd, args) {
    const isBytes = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
    const init = {
      method: "POST",
      cache: "no-store",
      credentials: "omit",
      headers: { "Content-Type": isBytes ? "application/octet-stream" : "application/json" },
      body: isBytes ? args : JSON.stringify(args === undefined ? {} : args),
    };
    let response;
    try {
      response = await fetch(base + "ipc/" + encodeURIComponent(cmd), init);
    } catch (e) {
      throw String(e);
    }
    const type = response.headers.get("Content-Type") || "";
    if (response.ok && type.startsWith("application/octet-stream")) return await response.arrayBuffer();
    const text = await response.text();
    let value;
    try {
      value = text === "" ? null : JSON.parse(text);
    } catch {
      value = text;
    }
    if (!response.ok) throw value;
    return value;
  }

  async function listen(event, handler) {
    if (!source) connect();
    if (!handlers.has(event)) handlers.set(event, new Map());
    // Held under a placeholder key until the host answers: an event may arrive before the answer does.
    const pending = Symbol(event);
    handlers.get(event).set(pending, handler);
    let id;
    try {
      id = await invoke("plugin:event|listen", { event, target: { kind: "Any" }, handler: 0, stream: streamId });
    } finally {
      handlers.get(event).delete(pending);
    }
    handlers.get(event).set(id, handler);
    return () => {
      const forEvent = handlers.get(event);
      if (forEvent) forEvent.delete(id);
      invoke("plugin:event|unlisten", { event, eventId: id }).catch(() => {});
    };
  }

  function convertFileSrc(path) {
    return base + "asset/" + encodeURIComponent(path);
  }

  // The drag-region marker: a primary-button press on a marked element (its children let presses through) moves
  // the window, a double press toggles maximize, as the framework's own title bar does.
  const DRAG_REGION = "data-murmia-drag-region";
  document.addEventListener("mousedown", (e) => {
    if (e.button !== 0 || !(e.target instanceof Element) || !e.target.hasAttribute(DRAG_REGION)) return;
    e.preventDefault();
    const cmd = e.detail === 2 ? "plugin:window|internal_toggle_maximize" : "plugin:window|start_dragging";
    invoke(cmd).catch((failure) => console.error(cmd, failure));
  });

  Object.defineProperty(window, "__MURMIA_FRAMEWORK__", { value: true });
  Object.defineProperty(window, "__MURMIA_BRIDGE__", {
    value: Object.freeze({ invoke, listen, convertFileSrc }),
  });
  connect();
})();
