/*
 * Pins the default settings record and the two built-in DSP presets field by field, so that a
 * changed default shows up as a failed test. The record's preset list is checked by id, and the
 * presets' contents through their own builder functions. The last test changes one default record,
 * checks that another one stays as it was, and then runs the defaults through validation.
 */
#include <gtest/gtest.h>

#include "settings_model/app_settings.h"
#include "settings/settings_validation.h"

namespace murmia::settings {
namespace {

TEST(AppSettings, DefaultRecord) {
  const AppSettings s = default_app_settings();
  EXPECT_EQ(s.hotkey, "Ctrl+Shift+Space");
  EXPECT_EQ(s.config_revision, 9u);
  EXPECT_EQ(s.write_seq, 0u);
  EXPECT_FALSE(s.custom_model.has_value());
  EXPECT_EQ(s.accent_color, (AccentColor{"sky", 500}));
  ASSERT_EQ(s.presets.size(), 2u);
  EXPECT_EQ(s.presets[0].id, "stt-fast");
  EXPECT_EQ(s.presets[1].id, "stt-optimized");
  EXPECT_EQ(s.active_preset_id, "stt-optimized");
  EXPECT_EQ(s.mic_tune, (MicTune{1.5f, 80.0f, 0, 18}));
  EXPECT_EQ(s.compare_models, (std::vector<std::string>{"openai/gpt-transcribe", "openai/whisper-large-v3"}));
  EXPECT_EQ(s.retry.total_operation_timeout_ms, 720000u);
  EXPECT_TRUE(s.silence_compression.enabled);
  EXPECT_EQ(s.silence_compression.max_pause_ms, 2000u);

  ASSERT_EQ(s.text_replacements.groups.size(), 1u);
  const ReplacementGroup& system = s.text_replacements.groups[0];
  EXPECT_FALSE(s.text_replacements.enabled);
  EXPECT_EQ(system.id, "system-russian-formal");
  // The built-in group has no name or rules of its own and refers to its content by preset id.
  EXPECT_EQ(system.name, "");
  EXPECT_FALSE(system.enabled);
  EXPECT_EQ(system.preset_id, "russian-formal");
  EXPECT_TRUE(system.rules.empty());
  EXPECT_EQ(s.text_replacements, default_text_replacements());
}

TEST(AppSettings, BuiltInPresets) {
  const DspPreset fast = builtin_stt_fast_preset();
  const DspPreset optimized = builtin_stt_optimized_preset();
  ASSERT_EQ(fast.order.size(), 3u);
  // The fast chain leaves rnnoise out altogether, while the optimized one runs it second.
  for (const auto& slot : fast.order) EXPECT_NE(slot.kind, FilterKind::rnnoise);
  EXPECT_EQ(fast.name, "Быстрая диктовка");
  EXPECT_EQ(fast.compressor, (DynamicsConfig{-22, 2.5f, 8, 80, 2, 48000}));
  EXPECT_EQ(fast.gate, (GateConfig{-33, -35, 200, 150, 48000}));

  ASSERT_EQ(optimized.order.size(), 7u);
  EXPECT_EQ(optimized.name, "Качество (медленнее)");
  const FilterKind kinds[] = {FilterKind::high_pass, FilterKind::rnnoise, FilterKind::compressor, FilterKind::expander,
                              FilterKind::gain,      FilterKind::gate,    FilterKind::limiter};
  for (std::size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(optimized.order[i].kind, kinds[i]);
    // Expander and gate keep their place in the chain but start switched off, so five of the seven
    // slots are enabled.
    EXPECT_EQ(optimized.order[i].enabled, kinds[i] != FilterKind::expander && kinds[i] != FilterKind::gate);
  }
  EXPECT_EQ(optimized.high_pass, (HighPassConfig{70, 48000}));
  EXPECT_EQ(optimized.limiter, (LimiterConfig{-0.8f, 50, 48000}));
  EXPECT_EQ(optimized.rnnoise_mix, 0.6f);
}

TEST(AppSettings, DefaultsAreFreshEachTime) {
  AppSettings first = default_app_settings();
  const AppSettings second = default_app_settings();
  EXPECT_EQ(first, second);
  // Emptying a nested vector and growing a top-level one shows that the records share no storage
  // at either depth.
  first.presets[0].order.clear();
  first.compare_models.push_back("x");
  EXPECT_EQ(second, default_app_settings());
  EXPECT_TRUE(validate_settings(default_app_settings()));
}

}  // namespace
}  // namespace murmia::settings
