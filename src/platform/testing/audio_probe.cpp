// The tests' controls of the simulated audio host (platform/testing/audio_probe.h), the unplugging of its
// recording microphones, and the clock of a manual run's microphone that a test moves.
#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/detail/scripted_audio_host.h"
#include "platform/testing/manual_clock.h"
#include "platform/testing/scripted_audio.h"

namespace murmia::platform {

namespace {
// Guards the pointer below, not the time it holds. Where the audio table's mutex is needed too,
// that one is taken first.
std::mutex microphone_clock_mutex;
std::shared_ptr<ManualClock> microphone_clock;
}  // namespace

// Puts the default microphone's `stream` script on a clock that moves only through
// advance_scripted_microphone_clock. The clock is made once and reused, so a repeated call keeps
// the time already reached. The manual run's script must name a default input, because it is
// dereferenced unchecked; if the table has no such device, nothing happens and no clock is made.
void detail::pace_scripted_microphone_by_test() {
  detail::AudioTable& t = detail::audio_table();
  std::lock_guard lock(t.mutex);
  auto device = detail::find_audio_device(t, *detail::manual_run_audio_script().default_input);
  if (!device) return;
  std::lock_guard clock_lock(microphone_clock_mutex);
  if (!microphone_clock) microphone_clock = std::make_shared<ManualClock>();
  device->script.stream.clock = microphone_clock;
}

// Copies the shared pointer under the lock and advances after releasing it, so whatever the
// advance wakes can't meet this mutex held. False means that pace_scripted_microphone_by_test has
// not made a clock yet.
bool detail::advance_scripted_microphone_clock(Duration d) {
  std::shared_ptr<ManualClock> clock;
  {
    std::lock_guard lock(microphone_clock_mutex);
    clock = microphone_clock;
  }
  if (!clock) return false;
  clock->advance(d);
  return true;
}

namespace sim {

// The flag is set under the mutex so that a waiter between its check and its sleep can't miss the
// wake-up. Nothing closes a latch again: every later wait returns at once.
void Latch::open() {
  {
    std::lock_guard lock(mutex_);
    open_ = true;
  }
  cv_.notify_all();
}

void Latch::wait() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return open_; });
}

bool Latch::is_open() {
  std::lock_guard lock(mutex_);
  return open_;
}

// Loading and setting `installed` happen under one lock, so no other holder of the table's mutex
// sees the new devices with the old flag.
void Audio::install(AudioScript script) {
  detail::AudioTable& t = detail::audio_table();
  std::lock_guard lock(t.mutex);
  detail::load_audio_script(t, std::move(script));
  t.installed = true;
}

// Loads the same devices as uninstall but leaves `installed` true, so the simulated endpoints stay
// in force.
void Audio::reset() { install(detail::manual_run_audio_script()); }

void Audio::uninstall() {
  detail::AudioTable& t = detail::audio_table();
  std::lock_guard lock(t.mutex);
  detail::load_audio_script(t, detail::manual_run_audio_script());
  t.installed = false;
}

void Audio::add_device(SimDevice device) {
  detail::AudioTable& t = detail::audio_table();
  std::lock_guard lock(t.mutex);
  auto state = std::make_shared<detail::ScriptedDevice>();
  state->script = std::move(device);
  t.devices.push_back(std::move(state));
}

// Marks the device and leaves its entry in the table, so opens and frames_delivered go on counting
// it. Entries already marked are skipped, which lets a device be removed and another added under
// the same id.
void Audio::remove_device(const std::string& id) {
  detail::AudioTable& t = detail::audio_table();
  std::lock_guard lock(t.mutex);
  for (auto& d : t.devices) {
    if (!d->removed && d->script.id == id) detail::mark_audio_device_removed(*d);
  }
}

// An id that finds no device is ignored without a word, here and in push_stream.
void Audio::set_config(const std::string& id, std::optional<StreamConfig> config) {
  detail::AudioTable& t = detail::audio_table();
  std::lock_guard lock(t.mutex);
  if (auto d = detail::find_audio_device(t, id)) d->script.config = config;
}

void Audio::set_default_input(std::optional<std::string> id) {
  detail::AudioTable& t = detail::audio_table();
  std::lock_guard lock(t.mutex);
  t.default_input = std::move(id);
}

void Audio::set_default_output(std::optional<std::string> id) {
  detail::AudioTable& t = detail::audio_table();
  std::lock_guard lock(t.mutex);
  t.default_output = std::move(id);
}

void Audio::set_enumeration_error(std::optional<std::string> text) {
  detail::AudioTable& t = detail::audio_table();
  std::lock_guard lock(t.mutex);
  t.enumeration_error = std::move(text);
}

void Audio::push_stream(const std::string& id, StreamScript script) {
  detail::AudioTable& t = detail::audio_table();
  std::lock_guard lock(t.mutex);
  if (auto d = detail::find_audio_device(t, id)) d->script.streams.push_back(std::move(script));
}

// Sums over every entry with the id, removed ones included: a device opened twice, removed, added
// again and opened once gives 3.
std::size_t Audio::opens(const std::string& id) {
  detail::AudioTable& t = detail::audio_table();
  std::lock_guard lock(t.mutex);
  std::size_t n = 0;
  for (auto& d : t.devices) {
    if (d->script.id == id) n += d->opens;
  }
  return n;
}

std::size_t Audio::live_streams() {
  detail::AudioTable& t = detail::audio_table();
  std::lock_guard lock(t.mutex);
  return t.live_streams;
}

// The wait lets go of the table's mutex while it sleeps, so streams can end meanwhile. Code that
// lowers `live_streams` has to notify `changed`, or this wakes only at the limit. The result is
// the condition's last value, so a count reaching zero right at the limit still answers true.
bool Audio::wait_no_live_streams(int limit_ms) {
  detail::AudioTable& t = detail::audio_table();
  std::unique_lock lock(t.mutex);
  return t.changed.wait_for(lock, std::chrono::milliseconds(limit_ms), [&] { return t.live_streams == 0; });
}

// Polls every millisecond. With no live stream on the device there is nothing to contradict
// `all_done`, so the answer is true at once; a test must have its stream open before calling. The
// deadline is checked after a look, so a limit of 0 still looks once.
bool Audio::wait_source_done(const std::string& id, int limit_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  for (;;) {
    bool all_done = true;
    {
      detail::AudioTable& t = detail::audio_table();
      std::lock_guard lock(t.mutex);
      for (auto& d : t.devices) {
        if (d->script.id != id) continue;
        for (auto& w : d->live) {
          if (auto core = w.lock()) {
            // Taken while the table's mutex is held; code that needs both must keep this order or
            // risk a deadlock.
            std::lock_guard c(core->mutex);
            all_done = all_done && core->source_done;
          }
        }
      }
    }
    if (all_done) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::uint64_t Audio::frames_delivered(const std::string& id) {
  detail::AudioTable& t = detail::audio_table();
  std::lock_guard lock(t.mutex);
  std::uint64_t n = 0;
  for (auto& d : t.devices) {
    if (d->script.id == id) n += d->delivered;
  }
  return n;
}

// The table's lock covers only the copying of the pointers, and each record is then copied under
// its own lock, so the two are not held together. Each record is consistent in itself, but they
// may come from slightly different moments.
std::vector<OutputRecord> Audio::outputs() {
  detail::AudioTable& t = detail::audio_table();
  std::vector<std::shared_ptr<detail::OutputRecordState>> states;
  {
    std::lock_guard lock(t.mutex);
    states = t.outputs;
  }
  std::vector<OutputRecord> out;
  for (auto& s : states) {
    std::lock_guard lock(s->mutex);
    out.push_back(s->record);
  }
  return out;
}

// `n` is a total over every record in the table, not a number of new releases: with two already
// released, waiting for one more takes 3. Each poll copies all records, samples included.
bool Audio::wait_outputs_released(std::size_t n, int limit_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  for (;;) {
    std::size_t released = 0;
    for (const auto& r : outputs()) released += r.released.has_value() ? 1 : 0;
    if (released >= n) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace sim

// Counts streams but removes devices: a microphone with two live streams and another with none
// give 2, and only the first goes. Output devices are left alone, and a second call skips what the
// first removed.
std::size_t detail::unplug_scripted_microphones() {
  detail::AudioTable& t = detail::audio_table();
  std::lock_guard lock(t.mutex);
  std::size_t streams = 0;
  for (auto& d : t.devices) {
    if (d->removed || d->script.flow != DataFlow::capture) continue;
    // `live` holds weak pointers, and those of dropped streams may still be in it, so only
    // unexpired ones count.
    const auto live = std::count_if(d->live.begin(), d->live.end(),
                                    [](const std::weak_ptr<detail::StreamCore>& w) { return !w.expired(); });
    if (live == 0) continue;
    streams += static_cast<std::size_t>(live);
    detail::mark_audio_device_removed(*d);
  }
  return streams;
}

}  // namespace murmia::platform
