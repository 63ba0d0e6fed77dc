// The test desk's application side on Windows: the notifications shown, the shell's identity of the process, and
// the stand-ins the program takes for the credential store and the opener under the test switch.
#include <windows.h>
#include <shobjidl.h>

#include "platform/detail/recording_opener.h"
#include "platform/testing/credential_probe.h"
#include "platform/test_desk.h"
#include "platform/win32/toast_record.h"

namespace murmia::platform::test_desk {

std::vector<Notification> notifications_shown() { return win32::notifications_shown(); }

std::optional<std::u16string> explicit_app_user_model_id() {
  PWSTR id = nullptr;
  if (FAILED(GetCurrentProcessExplicitAppUserModelID(&id)) || !id) return std::nullopt;
  std::u16string out(reinterpret_cast<const char16_t*>(id));
  CoTaskMemFree(id);
  return out;
}

void use_memory_credentials() { probes::install_credentials(probes::make_memory_credential_store()); }

std::shared_ptr<Opener> recording_opener() { return std::make_shared<detail::RecordingOpener>(); }

}  // namespace murmia::platform::test_desk
