// The main window's root. A placeholder shell until the pages are built on it.
export function MainApp() {
  return (
    <main class="main-root">
      <h1>Murmia</h1>
    </main>
  );
}
