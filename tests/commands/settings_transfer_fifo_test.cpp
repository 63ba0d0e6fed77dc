// Reading a settings file that is a FIFO (a POSIX file system's own kind of file).
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "commands/settings_fixture.h"

namespace murmia::commands::testing {
namespace {

class SettingsTransferFifoTest : public SettingsTest {};

TEST_F(SettingsTransferFifoTest, ReadRefusesAFifoAtOnce) {
  // A FIFO would block a reader for good; it is refused at once.
  const auto fifo = dir.path() / "pipe.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  platform::probes::Dialogs::push_path(fifo);
  auto pending = start("read_settings_file");
  EXPECT_EQ(pending.wait().value_or(platform::IpcAnswer{0, "", "no answer"}).body,
            R"({"code":"StorageFailed","detail":"not a regular file"})");
}

}  // namespace
}  // namespace murmia::commands::testing
