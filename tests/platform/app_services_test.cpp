// The application's desktop services as a test meets them through the face: the notifications, the identity the
// process gives the shell, and what the system opener accepts (checked without opening anything) and the stand-in
// the test switch puts in its place.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "platform/opener.h"
#include "platform/shell_identity.h"
#include "platform/test_desk.h"
#include "platform/toast.h"
#include "support/temp_dir.h"

namespace murmia::platform {
namespace {

TEST(ToastTest, AShownToastIsListedWithItsTextAndTheApplicationsId) {
  const auto before = test_desk::notifications_shown().size();
  Toast toast("Murmia", "Текст скопирован в буфер обмена");
  auto shown = toast.show();
  ASSERT_TRUE(shown.has_value()) << shown.error();
  const auto list = test_desk::notifications_shown();
  ASSERT_EQ(list.size(), before + 1);
  EXPECT_EQ(list.back().title, "Murmia");
  EXPECT_EQ(list.back().body, "Текст скопирован в буфер обмена");
  EXPECT_EQ(list.back().app_id, "com.murmia.desktop");
}

// Thousands of notifications keep nothing of their own once they close: only open toasts are remembered, at most
// max_open_toasts of them, the oldest closed by newer ones; the test desk's list keeps the latest, texts cut.
TEST(ToastTest, OnlyABoundedNumberOfOpenToastsIsKept) {
  const std::string body(8 * 1024, 'w');
  std::vector<std::unique_ptr<Toast>> toasts;
  for (std::size_t i = 0; i < max_open_toasts + 8; ++i) {
    toasts.push_back(std::make_unique<Toast>("Murmia " + std::to_string(i), body));
    auto shown = toasts.back()->show();
    ASSERT_TRUE(shown.has_value()) << shown.error();
    EXPECT_LE(open_toast_count(), max_open_toasts);
  }
  EXPECT_EQ(open_toast_count(), max_open_toasts);
  // The oldest were closed by the newer ones: their waiters hear so at once, and waiting again changes nothing.
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_TRUE(std::holds_alternative<ToastChannelClosed>(toasts[i]->wait_first_response())) << i;
  }
  EXPECT_EQ(open_toast_count(), max_open_toasts);

  const auto list = test_desk::notifications_shown();
  ASSERT_FALSE(list.empty());
  EXPECT_LE(list.size(), listed_toasts);
  EXPECT_EQ(list.back().title, "Murmia " + std::to_string(max_open_toasts + 7));
  EXPECT_EQ(list.back().body, body.substr(0, listed_toast_text_bytes));

  // Many more shows never raise what is kept.
  for (int i = 0; i < 600; ++i) {
    Toast toast("Murmia", body);
    ASSERT_TRUE(toast.show().has_value());
  }
  EXPECT_EQ(open_toast_count(), max_open_toasts);
  EXPECT_EQ(test_desk::notifications_shown().size(), listed_toasts);
}

TEST(ShellIdentityTest, TheShellHoldsTheIdentityTheProcessGaveIt) {
  auto set = set_explicit_app_user_model_id(u"com.murmia.desktop");
  ASSERT_TRUE(set.has_value()) << set.error();
  EXPECT_EQ(test_desk::explicit_app_user_model_id(), std::u16string(u"com.murmia.desktop"));
}

TEST(OpenerTest, TheSystemOpenerRefusesAnythingButAnExistingFolderOrAWebAddress) {
  testing::TempDir dir;
  testing::write_file(dir / "notes.txt", "x");
  const auto opener = system_opener();
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "C:\\Windows\\notepad.exe", "calc",
                          "mailto:a@example.com", "http:/example.com", "https://", "https:///x", "https://a b",
                          "https://a\nb", "-https://example.com", "ftp://example.com"}) {
    auto opened = opener->open_url(url);
    ASSERT_FALSE(opened.has_value()) << url;
    EXPECT_EQ(opened.error(), "only web addresses (http, https) can be opened") << url;
  }
  for (const auto& path : {dir / "notes.txt", dir / "missing"}) {
    auto opened = opener->open_path(path);
    ASSERT_FALSE(opened.has_value()) << path.string();
    EXPECT_EQ(opened.error(), "the folder does not exist");
  }
  // What the program opens passes the checks (checked only: nothing is started here).
  for (const char* url : {"https://openrouter.ai/models?fmt=cards&input_modalities=audio", "HTTP://example.com/"}) {
    EXPECT_TRUE(check_openable_url(url).has_value()) << url;
  }
  EXPECT_TRUE(check_openable_folder(dir.path()).has_value());
}

TEST(OpenerTest, TheTestSwitchsOpenerStartsNothingAndSucceeds) {
  testing::TempDir dir;
  const auto opener = test_desk::recording_opener();
  EXPECT_TRUE(opener->open_url("https://example.com/").has_value());
  EXPECT_TRUE(opener->open_path(dir.path()).has_value());
}

}  // namespace
}  // namespace murmia::platform
