// The replacement step on long transcripts: the built-in preset over Russian text, and a worst case of many
// matches of one rule.
#include <benchmark/benchmark.h>

#include "settings_model/app_settings.h"
#include "text_replacements/text_replacements.h"

namespace {

using murmia::settings::ReplacementGroup;
using murmia::settings::TextReplacementSettings;

// The group sets a preset id and adds no rules of its own, so the rules this case measures have to
// come from the preset.
TextReplacementSettings preset() {
  TextReplacementSettings s;
  s.enabled = true;
  ReplacementGroup g;
  g.enabled = true;
  g.preset_id = "russian-formal";
  s.groups.push_back(g);
  return s;
}

// Appends whole sentences until the size is reached, so the text may run past `bytes` by less than
// one sentence and never ends inside a multi-byte character. Zero gives an empty text.
std::string russian_text(std::size_t bytes) {
  const std::string sentence = "Я пишу вам, чтобы узнать, получили ли вы ваше письмо и как ваши дела. ";
  std::string out;
  while (out.size() < bytes) out += sentence;
  return out;
}

void BM_RussianFormalPreset(benchmark::State& state) {
  const auto text = russian_text(static_cast<std::size_t>(state.range(0)));
  const auto settings = preset();
  for (auto _ : state) benchmark::DoNotOptimize(murmia::text_replacements::apply_text_replacements(text, settings));
  // Counts the real length of the text, since it can be longer than the argument.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
// 4 KiB and 1 MiB: similar throughput at both sizes means the cost grows in line with the length.
BENCHMARK(BM_RussianFormalPreset)->Arg(4 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

void BM_ManyMatches(benchmark::State& state) {
  // Two bytes a turn, so 1 << 20 bytes hold 524,288 separate words.
  std::string text;
  while (text.size() < static_cast<std::size_t>(state.range(0))) text += "a ";
  TextReplacementSettings s;
  s.enabled = true;
  ReplacementGroup g;
  g.enabled = true;
  g.rules = {{"a", {"a b"}, "bb", false}};
  s.groups.push_back(g);
  for (auto _ : state) benchmark::DoNotOptimize(murmia::text_replacements::apply_text_replacements(text, s));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ManyMatches)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
