/*
 * Prices a transcription by its duration in seconds, giving none, rather than a zero cost,
 * whenever the model or the usage data does not fit.
 */
#include "core/openai_cost.h"

#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/outside_json.h"

namespace murmia {

std::optional<double> non_negative_number(const nlohmann::json& value) {
  if (!value.is_number()) return std::nullopt;
  const double d = value.get<double>();
  if (!std::isfinite(d) || d < 0.0) return std::nullopt;
  // Negative zero passes the d < 0.0 test and equals 0.0, so it is replaced here by plain zero.
  return d == 0.0 ? 0.0 : d;
}

std::optional<double> estimate_openai_cost(std::string_view model, const nlohmann::json& usage) {
  if (model != openai_transcription_model) return std::nullopt;
  if (!usage.is_object()) return std::nullopt;
  const auto type = usage.find("type");
  if (type == usage.end() || !type->is_string() || type->get_ref<const std::string&>() != "duration") {
    return std::nullopt;
  }
  const auto seconds = usage.find("seconds");
  if (seconds == usage.end()) return std::nullopt;
  const auto s = non_negative_number(*seconds);
  if (!s) return std::nullopt;
  // 60 seconds cost 60 x 0.000075 = 0.0045 dollars.
  return *s * openai_price_per_second;
}

std::optional<double> estimate_openai_cost_of_text(std::string_view model, std::string_view usage_json) {
  const auto usage = platform::parse_outside_json(usage_json);
  if (usage.is_discarded()) return std::nullopt;
  return estimate_openai_cost(model, usage);
}

}  // namespace murmia
