#include "transcription/transcription_request.h"

#include <array>
#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

#include "core/openai_cost.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/os.h"
#include "platform/text.h"

namespace murmia::transcription {
namespace {

constexpr std::string_view log_target = "murmia_lib::transcription::openrouter";

std::string_view trim_ws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
  static constexpr std::array<int, 12> days{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : days[static_cast<std::size_t>(m - 1)];
}

// A small cursor over the date text.
struct Cursor {
  std::string_view s;
  bool lit(std::string_view l) {
    if (!s.starts_with(l)) return false;
    s.remove_prefix(l.size());
    return true;
  }
  bool digits(int count, int& out) {
    if (s.size() < static_cast<std::size_t>(count)) return false;
    int v = 0;
    for (int i = 0; i < count; ++i) {
      const char c = s[static_cast<std::size_t>(i)];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    s.remove_prefix(static_cast<std::size_t>(count));
    out = v;
    return true;
  }
  bool one_of(const std::array<std::string_view, 12>& names, int& index, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      if (lit(names[i])) {
        index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }
  bool time(int& h, int& mi, int& se) { return digits(2, h) && lit(":") && digits(2, mi) && lit(":") && digits(2, se); }
};

constexpr std::array<std::string_view, 12> months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 12> short_days{"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 12> long_days{"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                     "Friday", "Saturday", "Sunday"};

// Seconds since the epoch of an HTTP-date in one of its three forms, years 1970..9999.
std::optional<std::int64_t> parse_http_date(std::string_view text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, index = 0;
  bool ok = false;
  {  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
    Cursor c{text};
    ok = c.one_of(short_days, index, 7) && c.lit(", ") && c.digits(2, day) && c.lit(" ") &&
         c.one_of(months, month, 12) && c.lit(" ") && c.digits(4, year) && c.lit(" ") && c.time(hour, minute, second) &&
         c.lit(" GMT") && c.s.empty();
  }
  if (!ok) {  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
    Cursor c{text};
    int yy = 0;
    ok = c.one_of(long_days, index, 7) && c.lit(", ") && c.digits(2, day) && c.lit("-") &&
         c.one_of(months, month, 12) && c.lit("-") && c.digits(2, yy) && c.lit(" ") && c.time(hour, minute, second) &&
         c.lit(" GMT") && c.s.empty();
    if (ok) year = yy < 70 ? 2000 + yy : 1900 + yy;
  }
  if (!ok) {  // asctime: "Sun Nov  6 08:49:37 1994"
    Cursor c{text};
    ok = c.one_of(short_days, index, 7) && c.lit(" ") && c.one_of(months, month, 12) && c.lit(" ");
    if (ok) {
      if (c.lit(" ")) {
        ok = c.digits(1, day);
      } else {
        ok = c.digits(2, day);
      }
      ok = ok && c.lit(" ") && c.time(hour, minute, second) && c.lit(" ") && c.digits(4, year) && c.s.empty();
    }
  }
  if (!ok) return std::nullopt;
  month += 1;
  if (year < 1970 || year > 9999 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
      second > 59) {
    return std::nullopt;
  }
  return days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 + hour * 3600 +
         minute * 60 + second;
}

std::string escape_quoted(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '"') {
      out += "%22";
    } else if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out += c;
    }
  }
  return out;
}

std::uint64_t millis(Duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

TranscriptionError malformed(std::uint16_t status) {
  TranscriptionError e;
  e.error = AppError(ErrorKind::ResponseMalformed);
  e.retryable = false;
  e.http_status = status;
  return e;
}

TranscriptionError cancelled() {
  TranscriptionError e;
  e.error = AppError(ErrorKind::Cancelled);
  e.retryable = false;
  return e;
}

}  // namespace

bool is_header_text(std::string_view value) {
  for (unsigned char c : value) {
    if (!(c == ' ' || c == '\t' || (c >= 0x21 && c <= 0x7e))) return false;
  }
  return true;
}

std::string_view provider_api_base(const HttpClient& client, TranscriptionProvider provider) {
  return provider == TranscriptionProvider::openai ? client.endpoints().openai_api_base
                                                   : client.endpoints().openrouter_api_base;
}

std::string_view trim_trailing_slashes(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return base;
}

std::optional<Duration> parse_retry_after(std::optional<std::string_view> value, platform::SystemTime now) {
  if (!value || !is_header_text(*value)) return std::nullopt;
  std::string_view v = trim_ws(*value);
  {
    std::string_view digits = v;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
      std::uint64_t seconds = 0;
      bool fits = true;
      for (char c : digits) {
        const auto d = static_cast<std::uint64_t>(c - '0');
        if (seconds > (UINT64_MAX - d) / 10) {
          fits = false;
          break;
        }
        seconds = seconds * 10 + d;
      }
      if (fits) {
        if (seconds > static_cast<std::uint64_t>(Duration::max().count() / 1'000'000'000)) return Duration::max();
        return std::chrono::duration_cast<Duration>(std::chrono::seconds(static_cast<std::int64_t>(seconds)));
      }
    }
  }
  const auto at = parse_http_date(v);
  if (!at) return std::nullopt;
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const std::int64_t target_ms = *at * 1000;
  if (target_ms <= now_ms) return Duration::zero();
  return std::chrono::duration_cast<Duration>(std::chrono::milliseconds(target_ms - now_ms));
}

std::string random_boundary() {
  std::array<std::uint64_t, 4> words{};
  if (!platform::fill_random(std::as_writable_bytes(std::span(words)))) {
    // The OS source failing is near impossible; a fixed but unusual boundary still frames the parts.
    words = {0x6d75726d69610001ULL, 0x6d75726d69610002ULL, 0x6d75726d69610003ULL, 0x6d75726d69610004ULL};
  }
  return fmt::format("{:016x}-{:016x}-{:016x}-{:016x}", words[0], words[1], words[2], words[3]);
}

MultipartBody encode_multipart(const std::vector<MultipartPart>& parts, std::string boundary) {
  MultipartBody out;
  for (const auto& p : parts) {
    out.bytes += "--" + boundary + "\r\n";
    out.bytes += "Content-Disposition: form-data; name=\"" + escape_quoted(p.name) + "\"";
    if (p.file_name) out.bytes += "; filename=\"" + escape_quoted(*p.file_name) + "\"";
    out.bytes += "\r\n";
    if (p.content_type) out.bytes += "Content-Type: " + *p.content_type + "\r\n";
    out.bytes += "\r\n";
    out.bytes += p.content;
    out.bytes += "\r\n";
  }
  out.bytes += "--" + boundary + "--\r\n";
  out.content_type = "multipart/form-data; boundary=" + boundary;
  out.boundary = std::move(boundary);
  return out;
}

std::expected<TranscriptionResult, TranscriptionError> send_transcription_request(
    const TranscriptionRequest& request, const platform::CancelSignal* cancel) {
  const bool openai = request.provider == TranscriptionProvider::openai;

  // 1. The part's file name.
  std::string file_name = "audio.wav";
  {
    const auto name = request.audio_path.filename().string();
    if (!name.empty() && platform::is_valid_utf8(name)) file_name = name;
  }

  // 2. The whole file, read on the blocking pool.
  auto path = request.audio_path;
  auto read =
      platform::Runtime::global().spawn_blocking([path] { return platform::sys_fs().read_to_string(path); }).join();
  if (!read) return std::unexpected(classify_network_error(read.error().text));
  if (!*read) return std::unexpected(classify_network_error(read->error().text));
  if (cancel && cancel->is_cancelled()) return std::unexpected(cancelled());

  // 3. The form.
  std::vector<MultipartPart> parts;
  parts.push_back({"model", std::string(request.model), std::nullopt, std::nullopt});
  parts.push_back({"file", std::move(**read), file_name, "audio/wav"});
  if (request.language && *request.language != "auto") {
    parts.push_back({openai ? "languages[]" : "language", std::string(*request.language), std::nullopt, std::nullopt});
  }
  auto form = encode_multipart(parts, random_boundary());

  // 4.-6. The request.
  HttpRequest http;
  http.method = "POST";
  http.url = std::string(trim_trailing_slashes(request.base_url)) + "/audio/transcriptions";
  http.headers.emplace_back("Authorization", fmt::format("Bearer {}", request.api_key));
  if (!openai) {
    http.headers.emplace_back("HTTP-Referer", std::string(project_page_url));
    http.headers.emplace_back("X-Title", std::string(openrouter_title));
  }
  http.headers.emplace_back("Content-Type", form.content_type);
  http.body = std::move(form.bytes);
  http.timeout = request.request_timeout;
  const auto started = platform::sys_clock().now();

  log::debug(log_target, "stt http execute connect_timeout_ms={} request_timeout_ms={}",
             millis(request.connect_timeout), millis(request.request_timeout));

  if (!request.client) {
    return std::unexpected(
        classify_transport_error(HttpError{{"builder error", "no HTTP client"}, false, false, true}));
  }
  auto sent = request.client->send(http, cancel);
  if (!sent) {
    if (sent.error().cancelled) return std::unexpected(cancelled());
    auto failure = classify_transport_error(sent.error());
    log::info(log_target, "stt transport attempt failed latency_ms={} category={} retryable={}",
              millis(platform::sys_clock().now() - started), failure_category_name(failure_category(failure.error)),
              failure.retryable);
    return std::unexpected(std::move(failure));
  }
  auto& response = *sent;

  // 9.-10. Head.
  const std::uint16_t status = response.status();
  std::optional<std::string> generation_id;
  if (auto g = response.header("x-generation-id"); g && is_header_text(*g)) generation_id = std::move(*g);
  const auto ra_header = response.header("retry-after");
  const auto delay = parse_retry_after(ra_header ? std::optional<std::string_view>(*ra_header) : std::nullopt,
                                       platform::sys_clock().system_now());
  const bool success = status >= 200 && status <= 299;

  // 11. Body.
  auto body = read_limited_body(response, success ? success_body_limit : error_body_limit);
  if (!body) {
    if (!body.error().too_large()) {
      if (body.error().error->cancelled) return std::unexpected(cancelled());
      return std::unexpected(classify_transport_error(*body.error().error));
    }
    if (success) return std::unexpected(malformed(status));
    return std::unexpected(classify_provider_error(status, delay, {}));
  }

  // 12. Error answers.
  if (!success) {
    log::warn(log_target, "stt http error status={}", status);
    if (openai && status == 429) {
      const auto doc = nlohmann::json::parse(*body, nullptr, false);
      bool quota = false;
      if (doc.is_object()) {
        const auto err = doc.find("error");
        if (err != doc.end() && err->is_object()) {
          const auto code = err->find("code");
          quota =
              code != err->end() && code->is_string() && code->get_ref<const std::string&>() == "insufficient_quota";
        }
      }
      TranscriptionError e;
      e.http_status = 429;
      if (quota) {
        e.error = AppError(ErrorKind::QuotaExceeded);
        e.retryable = false;
      } else {
        e.error = AppError(ErrorKind::RateLimited);
        e.retryable = true;
        e.retry_after = delay;
      }
      return std::unexpected(std::move(e));
    }
    if (openai) return std::unexpected(classify_http_status(status, delay));
    return std::unexpected(classify_provider_error(status, delay, *body));
  }

  // 13.-16. Success.
  const auto doc = nlohmann::json::parse(*body, nullptr, false);
  if (doc.is_discarded()) return std::unexpected(malformed(status));
  std::optional<double> cost;
  std::optional<double> estimate;
  std::optional<std::string> usage_json;
  if (doc.is_object()) {
    if (const auto usage = doc.find("usage"); usage != doc.end()) {
      if (openai) {
        estimate = estimate_openai_cost(request.model, *usage);
      } else if (usage->is_object()) {
        if (const auto c = usage->find("cost"); c != usage->end()) cost = non_negative_number(*c);
      }
      usage_json = usage->dump();
    }
  }
  const auto text = doc.is_object() ? doc.find("text") : doc.end();
  if (!doc.is_object() || text == doc.end() || !text->is_string()) {
    auto e = malformed(status);
    e.cost_usd = cost;
    e.estimated_openai_cost_usd = estimate;
    return std::unexpected(std::move(e));
  }
  TranscriptionResult result;
  result.text = text->get<std::string>();
  result.model = std::string(request.model);
  result.usage_json = std::move(usage_json);
  result.cost_usd = cost;
  result.estimated_openai_cost_usd = estimate;
  result.generation_id = std::move(generation_id);
  return result;
}

}  // namespace murmia::transcription
