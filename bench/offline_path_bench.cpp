// The offline path of a stored recording (a history retry or reprocessing: the recording read, filtered, the
// processed file and the 16 kHz upload copy written) on a 10-minute 48 kHz recording, as a process of its own
// (offline_path_run), beside sox doing the same filters on the same file as a process of its own. The two run in
// turns, five times each; each is timed by the CPU time the system gives the finished process (user and system),
// and the medians are compared. Twice: on a recording with background noise throughout, and on one whose pauses
// are digital silence (exact zeros, as a muted microphone gives them).
//
// Figures (counters of the "offline_path" entry): offline_cpu_seconds, sox_cpu_seconds, offline_vs_sox (aim: at
// most 1.3), offline_ms_per_audio_second; the same with "silent_" before them for the digital silence.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "speech_recording.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t recording_seconds = 600;
constexpr int turns = 5;

// Runs `args` (no shell) with its output discarded; the CPU seconds the finished process used, or -1 when it
// failed.
double cpu_seconds_of(const std::vector<std::string>& args) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!freopen("/dev/null", "w", stdout) || !freopen("/dev/null", "w", stderr)) ::_exit(126);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void offline_path(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("murmia-offline-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path tool = fs::read_symlink("/proc/self/exe").parent_path() / "offline_path_run";
  for (auto _ : state) {
    double measured = 0;
    for (const bool digital_silence : {false, true}) {
      const fs::path raw = dir / "rec.wav";
      if (!murmia::audio::write_wav_file(raw, murmia::bench::rate,
                                         murmia::bench::make_recording(dir, recording_seconds, digital_silence))) {
        state.SkipWithError("cannot write the recording");
        return;
      }
      std::vector<std::string> sox = {"sox", raw.string(), (dir / "sox.wav").string()};
      for (std::string effects = murmia::bench::sox_effects; !effects.empty();) {
        const auto space = effects.find(' ');
        sox.push_back(effects.substr(0, space));
        effects = space == std::string::npos ? "" : effects.substr(space + 1);
      }
      std::vector<double> ours;
      std::vector<double> theirs;
      for (int turn = 0; turn < turns; ++turn) {
        ours.push_back(cpu_seconds_of({tool.string(), raw.string(), dir.string()}));
        theirs.push_back(cpu_seconds_of(sox));
      }
      if (*std::min_element(ours.begin(), ours.end()) < 0) {
        state.SkipWithError("the offline pass failed");
        return;
      }
      const double offline = median(ours);
      const double sox_seconds = *std::min_element(theirs.begin(), theirs.end()) < 0 ? -1 : median(theirs);
      const std::string prefix = digital_silence ? "silent_" : "";
      state.counters[prefix + "offline_cpu_seconds"] = offline;
      state.counters[prefix + "sox_cpu_seconds"] = sox_seconds;
      state.counters[prefix + "offline_vs_sox"] = sox_seconds > 0 ? offline / sox_seconds : -1;
      state.counters[prefix + "offline_ms_per_audio_second"] = offline * 1000.0 / recording_seconds;
      measured += offline;
    }
    state.SetIterationTime(measured);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

BENCHMARK(offline_path)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
