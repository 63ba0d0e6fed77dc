// Listing and selecting microphones on scripted devices.
#include "audio/capture/microphones.h"

#include <gtest/gtest.h>

#include "audio/capture/capture_writer.h"
#include "audio_script.h"
#include "platform/thread.h"

namespace murmia::audio {
namespace {

using platform::SampleFormat;
using platform::sim::AudioScript;
using testing::input_device;

// Two "USB Mic" endpoints and a "Headset"; the default is the second "USB Mic".
AudioScript three_devices() {
  AudioScript s;
  s.devices.push_back(input_device("{usb-1}", "USB Mic", 48000, 1, SampleFormat::F32));
  s.devices.push_back(input_device("{usb-2}", "USB Mic", 44100, 2, SampleFormat::I16));
  s.devices.push_back(input_device("{headset}", "Headset", 16000, 1, SampleFormat::U16));
  // The default is set by endpoint id, since the name "USB Mic" would fit two devices.
  s.default_input = "{usb-2}";
  return s;
}

// Listed ids are built from names, not endpoint ids: the first "USB Mic" keeps the bare name and
// the second becomes "USB Mic #2". The default mark follows the name alone, so it lands on the
// first entry, with the 48000 Hz and one channel of {usb-1}, although {usb-2} is the default.
TEST(Microphones, ListsRepeatedNamesWithOrdinalsAndMarksTheFirstOfTheDefaultsName) {
  testing::AudioScope audio(three_devices());
  auto listed = enumerate_input_devices(platform::default_audio_host());
  ASSERT_TRUE(listed.has_value());
  const std::vector<InputDeviceInfo> expected = {
      {"USB Mic", "USB Mic", true, 48000, 1, true},
      {"USB Mic #2", "USB Mic", false, 44100, 2, true},
      {"Headset", "Headset", false, 16000, 1, true},
  };
  EXPECT_EQ(*listed, expected);
}

TEST(Microphones, SelectsByIdAndFallsBackToTheDefault) {
  auto script = three_devices();
  // This endpoint has no readable name; the last case asks for "Unknown" and must still get the
  // default.
  script.devices.push_back(input_device("{nameless}", std::nullopt, 48000, 1, SampleFormat::F32));
  testing::AudioScope audio(script);
  struct Case {
    const char* name;
    std::optional<std::string> requested;
    const char* endpoint;
    bool fell_back;
  };
  // fell_back separates a request that found no match from one that asked for the default: a
  // missing request and "default" both reach {usb-2} without it, while "Old Mic" reaches the same
  // endpoint with it set. The keyword is matched exactly, so "Default" does not count as it.
  const Case cases[] = {
      {"bare name is the first of that name", "USB Mic", "{usb-1}", false},
      {"the second of a name by its ordinal", "USB Mic #2", "{usb-2}", false},
      {"another name", "Headset", "{headset}", false},
      {"nothing asks for the default", std::nullopt, "{usb-2}", false},
      {"the keyword asks for the default", "default", "{usb-2}", false},
      {"capital Default is an unlisted id", "Default", "{usb-2}", true},
      {"empty text is an unlisted id", "", "{usb-2}", true},
      {"a device that is gone", "Old Mic", "{usb-2}", true},
      {"an unreadable name is listed but never matched", "Unknown", "{usb-2}", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto selected = select_input_device(platform::default_audio_host(), c.requested);
    ASSERT_TRUE(selected.has_value());
    // The endpoint id is compared because the two "USB Mic" devices share a name, and only the id
    // shows which one was picked.
    EXPECT_EQ(selected->device.id().value(), c.endpoint);
    EXPECT_EQ(selected->fell_back, c.fell_back);
  }
}

TEST(Microphones, AListedDeviceThatVanishesBeforeTheWalkFallsBack) {
  testing::AudioScope audio(three_devices());
  platform::sim::Audio::set_enumeration_error("enumeration failed");
  // Enumeration failing during a start counts as an empty list, so even a listed name falls back.
  auto selected = select_input_device(platform::default_audio_host(), std::string("Headset"));
  EXPECT_FALSE(selected.has_value());  // the default cannot be re-found without enumeration either
  // With enumeration working again but the headset gone, the request finds no match while the
  // default can be looked up, so selection now succeeds and reports the fallback.
  platform::sim::Audio::set_enumeration_error(std::nullopt);
  platform::sim::Audio::remove_device("{headset}");
  selected = select_input_device(platform::default_audio_host(), std::string("Headset"));
  ASSERT_TRUE(selected.has_value());
  EXPECT_EQ(selected->device.id().value(), "{usb-2}");
  EXPECT_TRUE(selected->fell_back);
}

TEST(Microphones, NoDefaultDeviceIsMicrophoneUnavailable) {
  auto script = three_devices();
  script.default_input.reset();
  testing::AudioScope audio(script);
  // These requests come down to the default in different ways: no request, the keyword, and an id
  // that is not listed. Without a default, none of them may settle for some other listed
  // microphone.
  for (const std::optional<std::string>& requested :
       {std::optional<std::string>{}, std::optional<std::string>{"default"}, std::optional<std::string>{"Old Mic"}}) {
    auto selected = select_input_device(platform::default_audio_host(), requested);
    ASSERT_FALSE(selected.has_value());
    EXPECT_EQ(selected.error(), AppError(ErrorKind::MicrophoneUnavailable));
  }
  // A listed id still opens without a default.
  EXPECT_TRUE(select_input_device(platform::default_audio_host(), std::string("Headset")).has_value());
}

TEST(Microphones, ChoiceTable) {
  const std::vector<std::string> ids = {"Mic", "Mic #2"};
  // The choice depends only on the request, the ids and the flag, so no audio script is needed.
  // With the flag false, whatever would use the default becomes Unavailable, whereas "Mic #2"
  // stays Specific because it is in the list.
  EXPECT_EQ(choose_input_device(std::nullopt, ids, true), DeviceChoice::Default);
  EXPECT_EQ(choose_input_device("default", ids, false), DeviceChoice::Unavailable);
  EXPECT_EQ(choose_input_device("Mic #2", ids, false), DeviceChoice::Specific);
  EXPECT_EQ(choose_input_device("Mic #3", ids, true), DeviceChoice::FallbackDefault);
  EXPECT_EQ(choose_input_device("Mic #3", ids, false), DeviceChoice::Unavailable);
}

// The start report and the thread's result of a capture that cannot open.
AppError open_failure(const std::optional<std::string>& device) {
  auto [sender, receiver] = platform::oneshot<CaptureStartReport>();
  CaptureJob job;
  job.start_report = std::move(sender);
  job.device_id = device;
  // The writer runs on this thread and the report is read only after it returns, so the report has
  // to wait in the channel; a writer that blocked until someone received it would hang here.
  auto result = run_capture_writer(std::move(job));
  auto report = receiver.recv();
  EXPECT_FALSE(result.has_value());
  // Only EXPECT can be used here, because the ASSERT macros of gtest need a function that returns
  // void. If no report was sent, std::get below throws.
  EXPECT_TRUE(std::holds_alternative<CaptureStartReport>(report));
  const auto& sent = std::get<CaptureStartReport>(report);
  EXPECT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), result.error());
  return result.error();
}

// The devices fail at different steps of opening: reading the configuration, its sample format,
// its rate, building the stream and starting it. Each reason must come back as the detail of
// AudioCaptureFailed.
TEST(Microphones, ConfigurationChecksWhenTheStreamOpens) {
  AudioScript s;
  auto unreadable = input_device("{broken}", "Broken Mic", 48000, 1, SampleFormat::F32);
  unreadable.config.reset();
  unreadable.config_error = "configuration unavailable";
  s.devices.push_back(unreadable);
  s.devices.push_back(input_device("{i24}", "Studio", 96000, 2, SampleFormat::I24));
  s.devices.push_back(input_device("{f64}", "Fancy", 48000, 1, SampleFormat::F64));
  // The rate still fits 32 unsigned bits, whose limit is 4294967295, so it reaches the check
  // unchanged and appears in full in the expected detail.
  s.devices.push_back(input_device("{fast}", "Absurd", 4'000'000'000u, 1, SampleFormat::F32));
  auto refusing = input_device("{refusing}", "Refusing", 48000, 1, SampleFormat::F32);
  refusing.stream.build_error = "stream cannot be built";
  s.devices.push_back(refusing);
  auto silent = input_device("{silent}", "Silent", 48000, 1, SampleFormat::F32);
  silent.stream.play_error = "stream cannot start";
  s.devices.push_back(silent);
  s.default_input = "{broken}";
  testing::AudioScope audio(s);

  auto listed = enumerate_input_devices(platform::default_audio_host());
  ASSERT_TRUE(listed.has_value());
  // An unreadable configuration does not remove the entry: it stays available and marked as the
  // default, and only the rate and channel count are empty. In the JSON below they become null.
  EXPECT_EQ((*listed)[0], (InputDeviceInfo{"Broken Mic", "Broken Mic", true, std::nullopt, std::nullopt, true}));
  EXPECT_EQ(
      microphones_json(std::span(*listed).first(1)),
      R"([{"id":"Broken Mic","name":"Broken Mic","isDefault":true,"sampleRate":null,"channels":null,"available":true}])");

  struct Case {
    const char* device;
    const char* detail;
  };
  const Case cases[] = {
      {"Broken Mic", "configuration unavailable"}, {"Studio", "unsupported sample format I24"},
      {"Fancy", "unsupported sample format F64"},  {"Absurd", "unsupported sample rate 4000000000"},
      {"Refusing", "stream cannot be built"},      {"Silent", "stream cannot start"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device);
    EXPECT_EQ(open_failure(std::string(c.device)), AppError(ErrorKind::AudioCaptureFailed, c.detail));
  }
  // Without a default the error kind changes: there is no device to open, whereas the cases above
  // found their device and failed to use it.
  platform::sim::Audio::set_default_input(std::nullopt);
  EXPECT_EQ(open_failure(std::nullopt), AppError(ErrorKind::MicrophoneUnavailable));
}

TEST(Microphones, TheMenuPutsAStoredDeviceThatIsNotListedFirst) {
  testing::AudioScope audio(three_devices());
  platform::Guarded<settings::AppSettings> settings(10, "settings");
  struct Case {
    const char* stored;
    bool placeholder;
  };
  // "USB Mic #2" is compared with the listed ids, ordinal included, so it needs no placeholder.
  // Nor does the keyword "default", while "Default" is taken for a device that is missing.
  const Case cases[] = {{"Old Mic", true}, {"USB Mic #2", false}, {"default", false}, {"", false}, {"Default", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    // The guard from lock() is a temporary that ends with this statement, so the settings are not
    // held when list_microphones is given them.
    settings.lock()->input_device = c.stored;
    auto listed = list_microphones(platform::default_audio_host(), settings);
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ(listed->size(), c.placeholder ? 4u : 3u);
    if (c.placeholder) {
      // The placeholder takes the stored text as both id and name and is marked unavailable, which
      // keeps the stored choice in the menu while its device is away.
      EXPECT_EQ(listed->front(), (InputDeviceInfo{c.stored, c.stored, false, std::nullopt, std::nullopt, false}));
    }
    // The real devices keep their order after the placeholder, so the first of them moves from
    // index 0 to 1.
    EXPECT_EQ((*listed)[c.placeholder ? 1 : 0].id, "USB Mic");
  }
  settings.lock()->input_device = "Old Mic";
  auto listed = list_microphones(platform::default_audio_host(), settings);
  EXPECT_EQ(
      microphones_json(std::span(*listed).first(2)),
      R"([{"id":"Old Mic","name":"Old Mic","isDefault":false,"sampleRate":null,"channels":null,"available":false},)"
      R"({"id":"USB Mic","name":"USB Mic","isDefault":true,"sampleRate":48000,"channels":1,"available":true}])");

  // The menu reports a failed enumeration as an error, even though the stored "Old Mic" could have
  // filled a placeholder; select_input_device instead treats the failure as an empty list.
  platform::sim::Audio::set_enumeration_error("enumeration failed");
  auto failed = list_microphones(platform::default_audio_host(), settings);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), AppError(ErrorKind::MicrophoneUnavailable));
}

TEST(Microphones, NoEndpointsGiveAnEmptyMenu) {
  testing::AudioScope audio(AudioScript{});
  platform::Guarded<settings::AppSettings> settings(10, "settings");
  // The keyword adds no placeholder, so the result is really empty. Having no microphones is a
  // success that gives "[]", unlike an enumeration that fails.
  settings.lock()->input_device = "default";
  auto listed = list_microphones(platform::default_audio_host(), settings);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(microphones_json(*listed), "[]");
}

}  // namespace
}  // namespace murmia::audio
