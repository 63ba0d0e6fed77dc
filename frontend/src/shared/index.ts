import "../../../src/theme_tokens/embedded/theme.css";
import "../styles.css";

export { render } from "preact";
export { StrictMode } from "preact/compat";
export * from "./framework";
export * from "./command";
export * from "./events";
export * from "./writeOrder";
export * from "./texts";
export * from "./theme";
export { OverlayApp } from "./OverlayApp";

// Whether this page is the overlay: decided once, when the main module loads.
export const isOverlayWindow: boolean =
  document.documentElement.getAttribute("data-murmia-window") === "overlay" ||
  location.pathname.endsWith("overlay.html") ||
  location.search.includes("overlay");
