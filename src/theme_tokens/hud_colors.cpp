/*
 * Turns a named overlay colour into 8-bit RGB for the light or dark theme. A string in the
 * accent's preset wins and is read as hex; otherwise the theme's block in the stylesheet is
 * scanned for the variable and its oklch() channels are converted. Once the preset holds a string
 * the choice is final: a bad hex value is an error, not a reason to try the stylesheet. Failures
 * travel as text up to resolve_theme_color, which reduces them to an empty result.
 */
#include "theme_tokens/hud_colors.h"

#include <charconv>
#include <cmath>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "theme_tokens/accent_palette.h"

namespace murmia::embedded {
std::string_view theme_css();
}

namespace murmia::theme_tokens {

namespace {

using Outcome = std::expected<Rgb, std::string>;

std::uint8_t to_byte(double fraction) {
  // OKLCH can describe colours outside sRGB, whose channels fall below 0 or above 1; they are cut
  // to the nearest end. A fraction of 0.5 gives 127.5 and rounds to 128.
  const double clamped = std::clamp(fraction, 0.0, 1.0);
  const double scaled = std::clamp(std::round(clamped * 255.0), 0.0, 255.0);  // round half away from zero
  return static_cast<std::uint8_t>(scaled);
}

int hex_digit(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

Outcome from_hex(const std::string& text) {
  std::uint8_t bytes[3];
  for (std::size_t i = 0; i < 3; ++i) {
    // The digit pairs start at 1, 3 and 5, after the leading character: "#0ea5e9" gives 14, 165
    // and 233.
    const std::size_t at = 1 + 2 * i;
    if (text.size() < at + 2) return std::unexpected("Invalid generated accent");
    const int high = hex_digit(text[at]);
    const int low = hex_digit(text[at + 1]);
    if (high < 0 || low < 0) return std::unexpected("Invalid generated accent");
    bytes[i] = to_byte(static_cast<double>(high * 16 + low) / 255.0);
  }
  return Rgb{bytes[0], bytes[1], bytes[2]};
}

bool is_space(char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n' || ch == '\f' || ch == '\v'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<double> parse_number(std::string_view text) {
  // std::from_chars does not accept a leading plus sign, so it is removed first.
  if (text.starts_with('+')) text.remove_prefix(1);
  double value = 0.0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be used up, so "0.5x" is refused and not read as 0.5.
  if (result.ec != std::errc{} || result.ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// The sRGB transfer curve, from linear light to the stored value. Negative input takes the linear
// branch, so pow never gets a negative base, which would give NaN.
double encode_srgb(double x) { return x <= 0.0031308 ? 12.92 * x : 1.055 * std::pow(x, 1.0 / 2.4) - 0.055; }

Outcome from_oklch(double lightness, double chroma, double hue_degrees) {
  // The factor is pi / 180. Hue and chroma are polar coordinates, turned into the OKLab axes a and
  // b below.
  const double hue = hue_degrees * 0.017453292519943295;
  const double a = chroma * std::cos(hue);
  const double b = chroma * std::sin(hue);
  const double l_ = lightness + 0.3963377774 * a + 0.2158037573 * b;
  const double m_ = lightness - 0.1055613458 * a - 0.0638541728 * b;
  const double s_ = lightness - 0.0894841775 * a - 1.2914855480 * b;
  // Cubing undoes the cube root in OKLab, and the matrix after it leads to linear sRGB. With
  // lightness 1 and chroma 0 all three cubes are 1, each matrix row adds up to 1, and the result
  // is white (255, 255, 255).
  const double l = l_ * l_ * l_;
  const double m = m_ * m_ * m_;
  const double s = s_ * s_ * s_;
  const double red = 4.0767416621 * l - 3.3077115913 * m + 0.2309699292 * s;
  const double green = -1.2684380046 * l + 2.6097574011 * m - 0.3413193965 * s;
  const double blue = -0.0041960863 * l - 0.7034186147 * m + 1.7076147010 * s;
  return Rgb{to_byte(encode_srgb(red)), to_byte(encode_srgb(green)), to_byte(encode_srgb(blue))};
}

Outcome from_stylesheet(std::string_view stylesheet, const std::string& token, const std::string& variable, bool dark) {
  // The opener is matched as exact text, single space included, and its first occurrence is used.
  const std::string_view opener = dark ? ".dark {" : ":root {";
  const std::size_t open_at = stylesheet.find(opener);
  if (open_at == std::string_view::npos) return std::unexpected("Theme block missing");
  const std::size_t body_at = open_at + opener.size();
  // The block ends at the first closing brace, so it must not contain nested blocks.
  const std::size_t close_at = stylesheet.find('}', body_at);
  if (close_at == std::string_view::npos) return std::unexpected("Theme block missing");
  std::string_view block = stylesheet.substr(body_at, close_at - body_at);

  // The colon in the prefix keeps "--overlay-x" from matching "--overlay-x-y". A declaration not
  // written as oklch( is passed over and ends up reported as missing.
  const std::string prefix = variable + ": oklch(";
  std::optional<std::string_view> value;
  while (!block.empty()) {
    const std::size_t end = block.find('\n');
    std::string_view line = block.substr(0, end);
    block = end == std::string_view::npos ? std::string_view() : block.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim(line);
    if (!line.starts_with(prefix)) continue;
    line.remove_prefix(prefix.size());
    const std::size_t paren = line.find(')');
    if (paren == std::string_view::npos) return std::unexpected(fmt::format("Theme token missing: {}", token));
    value = line.substr(0, paren);
    break;
  }
  if (!value) return std::unexpected(fmt::format("Theme token missing: {}", token));

  std::string_view channels_text = *value;
  // Without a slash the alpha is 1, as in CSS. "0.7 0.1 230 / 50%" splits into the channels "0.7
  // 0.1 230" and the alpha "50%", which becomes 0.5.
  std::string_view alpha_text = "1";
  if (const std::size_t slash = value->find('/'); slash != std::string_view::npos) {
    channels_text = value->substr(0, slash);
    alpha_text = value->substr(slash + 1);
  }
  std::vector<double> channels;
  while (true) {
    channels_text = trim(channels_text);
    if (channels_text.empty()) break;
    std::size_t end = 0;
    while (end < channels_text.size() && !is_space(channels_text[end])) ++end;
    // Channels must be plain numbers; one with a unit or percent sign, such as "70%", fails here.
    const auto number = parse_number(channels_text.substr(0, end));
    if (!number) return std::unexpected(fmt::format("Invalid theme token: {}", token));
    channels.push_back(*number);
    channels_text.remove_prefix(end);
  }
  // The finite test is needed because std::from_chars also accepts "inf" and "nan".
  if (channels.size() != 3 || !std::isfinite(channels[0]) || !std::isfinite(channels[1]) ||
      !std::isfinite(channels[2])) {
    return std::unexpected(fmt::format("Invalid theme channels: {}", token));
  }
  alpha_text = trim(alpha_text);
  const bool percent = alpha_text.ends_with('%');
  while (alpha_text.ends_with('%')) alpha_text.remove_suffix(1);
  auto alpha = parse_number(alpha_text);
  if (alpha && percent) *alpha /= 100.0;
  if (!alpha || !std::isfinite(*alpha)) return std::unexpected(fmt::format("Invalid theme alpha: {}", token));
  // The HUD draws opaque colours: the alpha only has to be well-formed.
  return from_oklch(channels[0], channels[1], channels[2]);
}

}  // namespace

std::string_view theme_stylesheet() { return embedded::theme_css(); }

std::expected<Rgb, std::string> resolve_theme_color_in(const nlohmann::json* preset, std::string_view stylesheet,
                                                       std::string_view name, bool dark) {
  const std::string token = fmt::format("overlay-{}", name);
  const std::string variable = "--" + token;
  if (preset != nullptr && preset->is_object()) {
    const auto theme = preset->find(dark ? "dark" : "light");
    if (theme != preset->end() && theme->is_object()) {
      const auto value = theme->find(variable);
      // A missing theme, a missing variable or a value that is not a string falls through to the
      // stylesheet.
      if (value != theme->end() && value->is_string()) return from_hex(value->get_ref<const std::string&>());
    }
  }
  return from_stylesheet(stylesheet, token, variable, dark);
}

std::optional<Rgb> resolve_theme_color(const AccentColor& accent, std::string_view name, bool dark) {
  auto color = resolve_theme_color_in(find_accent_preset(accent), theme_stylesheet(), name, dark);
  if (!color) return std::nullopt;
  return *color;
}

}  // namespace murmia::theme_tokens
