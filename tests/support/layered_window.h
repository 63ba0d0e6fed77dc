// A hidden layered popup window for the tests of GDI and layered windows, destroyed with the object. On Windows it
// is made with CreateWindowExW itself, so those tests stand on the GDI calls alone and not on the desktop's window
// service; in the simulation it is a window of the simulated desktop with the same extended styles.
#pragma once

#include "platform/desktop.h"

namespace murmia::testing {

class LayeredWindow {
 public:
  LayeredWindow();
  ~LayeredWindow();
  LayeredWindow(const LayeredWindow&) = delete;
  LayeredWindow& operator=(const LayeredWindow&) = delete;

  platform::Hwnd hwnd() const { return hwnd_; }
  // Destroys the window now; the handle then names no window.
  void destroy();

 private:
  platform::Hwnd hwnd_ = 0;
};

}  // namespace murmia::testing
