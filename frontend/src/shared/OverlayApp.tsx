// The overlay window's root. A placeholder until the overlay page is built on it.
export function OverlayApp() {
  return <div class="overlay-root" aria-live="polite" />;
}
