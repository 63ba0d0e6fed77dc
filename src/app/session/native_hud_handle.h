// What the native HUD's thread shares with the rest of the program. The shell starts and stops the HUD; the
// session's context keeps its handle, and the window lookups read the HUD's window from it.
#pragma once

#include <atomic>
#include <memory>
#include <optional>

#include "platform/desktop.h"
#include "platform/thread.h"

namespace murmia::session {

struct NativeHudHandle {
  std::shared_ptr<std::atomic<platform::Hwnd>> hwnd = std::make_shared<std::atomic<platform::Hwnd>>(0);
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::optional<platform::JoinHandle<void>> thread;
};

}  // namespace murmia::session
