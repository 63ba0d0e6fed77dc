// The OpenAI-equivalent price of a transcription. The provider client attaches it to each result and the
// history backfills it for older rows, so both read the one estimate here.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace murmia {

inline constexpr std::string_view openai_transcription_model = "gpt-transcribe";
inline constexpr double openai_price_per_second = 0.000075;  // US dollars per second of audio

// A JSON number that is finite and not negative (-0 reads as 0); none for anything else.
std::optional<double> non_negative_number(const nlohmann::json& value);

// The OpenAI-equivalent cost of one request: for the model "gpt-transcribe" and a usage object
// {"type":"duration","seconds":N} with a finite N >= 0, N x 0.000075 US dollars; otherwise none.
std::optional<double> estimate_openai_cost(std::string_view model, const nlohmann::json& usage);
// The same over the stored usage text; none when it does not parse.
std::optional<double> estimate_openai_cost_of_text(std::string_view model, std::string_view usage_json);

}  // namespace murmia
