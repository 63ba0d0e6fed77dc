/*
 * Makes one upload attempt: send_transcription_request builds the form and the request, sends
 * them, reads the head of the answer and then its body, and ends in a result or in a
 * TranscriptionError that says whether a retry makes sense. The audio is not loaded here; the form
 * is split into the bytes before and after it, and the HTTP client gets those with the file's
 * path. The head is read before the body because the status picks the body limit and how the body
 * is understood. A "retry-after" value becomes a duration on the way, from seconds or from an HTTP
 * date.
 */
#include "transcription/transcription_request.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

#include "core/openai_cost.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/os.h"
#include "platform/outside_json.h"
#include "platform/text.h"

namespace murmia::transcription {
namespace {

using http::HttpError;
using http::HttpRequest;
using http::read_limited_body;

std::string_view trim_ws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, so January and February belong to the year before and a leap
  // day falls at the year's end, where it shifts no later month.
  y -= m <= 2;
  // An era is 400 years, or 146097 days. The -399 makes the division round down for years below
  // zero.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // March is month 0 here, and (153 * month + 2) / 5 gives the days before it: 0 for March, 31 for
  // April, 61 for May. January is month 10 and gives 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the number of 1970-01-01 on this scale, so that date gives 0: era 4, year 369 of it,
  // day 306, thus 584388 + 135080 - 719468.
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
  // Takes exactly `count` digits. `out` and the text change only when they are all there, so "6 "
  // with a count of 2 fails and consumes nothing.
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
  // Tries the first `count` names in order. The day tables hold 7 names in 12 slots, and their
  // empty rest would match whatever text comes, so callers pass 7 for them.
  bool one_of(const std::array<std::string_view, 12>& names, int& index, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      if (lit(names[i])) {
        index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }
  // A failure part way leaves the parts before it consumed, so the caller has to start over with a
  // new Cursor.
  bool time(int& h, int& mi, int& se) { return digits(2, h) && lit(":") && digits(2, mi) && lit(":") && digits(2, se); }
};

constexpr std::array<std::string_view, 12> months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 12> short_days{"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 12> long_days{"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                     "Friday", "Saturday", "Sunday"};

// Seconds since the epoch of an HTTP-date in one of its three forms, years 1970..9999.
std::optional<std::int64_t> parse_http_date(std::string_view text) {
  // A form that fails may leave values here; the one that succeeds sets them again. The weekday
  // has to be a known name but is not compared with the date.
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
    // Two digits span 1970 to 2069: 94 becomes 1994, 69 becomes 2069.
    if (ok) year = yy < 70 ? 2000 + yy : 1900 + yy;
  }
  if (!ok) {  // asctime: "Sun Nov  6 08:49:37 1994"
    Cursor c{text};
    ok = c.one_of(short_days, index, 7) && c.lit(" ") && c.one_of(months, month, 12) && c.lit(" ");
    if (ok) {
      // asctime pads the day to two columns with a space, so a second space means one digit
      // follows ("Nov  6") and none means two ("Nov 16").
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
  // The digit checks let through dates such as 31 April or hour 24; they end here. Second 60 is
  // turned down too, so a leap second reads as no date.
  if (year < 1970 || year > 9999 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
      second > 59) {
    return std::nullopt;
  }
  return days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 + hour * 3600 +
         minute * 60 + second;
}

// A raw quote would end the quoted value early and a line break would end the header line, so
// these are percent-escaped: a"b becomes a%22b. A percent sign is kept as it is.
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

std::string_view trim_trailing_slashes(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return base;
}

// None means there is no usable hint, while zero means the named moment has already come; the two
// are kept apart for the caller.
std::optional<Duration> parse_retry_after(std::optional<std::string_view> value, platform::SystemTime now) {
  if (!value || !is_header_text(*value)) return std::nullopt;
  std::string_view v = trim_ws(*value);
  {
    std::string_view digits = v;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    // Digits alone, with at most one plus sign before them, are a count of seconds; "-5" or "1.5"
    // goes on to the date parser, which turns it down.
    if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
      std::uint64_t seconds = 0;
      bool fits = true;
      for (char c : digits) {
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying whether seconds * 10 + d still fits in 64 bits, as unsigned
        // arithmetic would wrap round to a small wait without notice.
        if (seconds > (UINT64_MAX - d) / 10) {
          fits = false;
          break;
        }
        seconds = seconds * 10 + d;
      }
      if (fits) {
        // The division takes a Duration tick as a nanosecond, so with 64 bits the limit is near
        // 9.2 billion seconds; a larger count is held at the maximum before the conversion could
        // overflow.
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

// Gives 4 * 16 digits and 3 dashes, 67 characters, which stays within the 70 that multipart allows
// a boundary. The zero padding keeps that length fixed.
std::string random_boundary() {
  std::array<std::uint64_t, 4> words{};
  if (!platform::fill_random(std::as_writable_bytes(std::span(words)))) {
    // The OS source failing is near impossible; a fixed but unusual boundary still frames the parts.
    words = {0x6d75726d69610001ULL, 0x6d75726d69610002ULL, 0x6d75726d69610003ULL, 0x6d75726d69610004ULL};
  }
  return fmt::format("{:016x}-{:016x}-{:016x}-{:016x}", words[0], words[1], words[2], words[3]);
}

namespace {

void append_part_head(std::string& out, const MultipartPart& p, const std::string& boundary) {
  out += "--" + boundary + "\r\n";
  out += "Content-Disposition: form-data; name=\"" + escape_quoted(p.name) + "\"";
  if (p.file_name) out += "; filename=\"" + escape_quoted(*p.file_name) + "\"";
  out += "\r\n";
  if (p.content_type) out += "Content-Type: " + *p.content_type + "\r\n";
  out += "\r\n";
}

}  // namespace

// The contents are not searched for the boundary: that it does not occur in them rests on how it
// was chosen, as with random_boundary.
MultipartBody encode_multipart(const std::vector<MultipartPart>& parts, std::string boundary) {
  MultipartBody out;
  for (const auto& p : parts) {
    append_part_head(out.bytes, p, boundary);
    out.bytes += p.content;
    out.bytes += "\r\n";
  }
  out.bytes += "--" + boundary + "--\r\n";
  out.content_type = "multipart/form-data; boundary=" + boundary;
  out.boundary = std::move(boundary);
  return out;
}

// Builds the same bytes as encode_multipart, but in two strings with a gap where the content of
// part `outside` belongs; content given for that part is ignored. If `outside` is no valid index,
// the whole form lands in `before`.
MultipartFrame encode_multipart_around(const std::vector<MultipartPart>& parts, std::size_t outside,
                                       std::string boundary) {
  MultipartFrame out;
  std::string* text = &out.before;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    append_part_head(*text, parts[i], boundary);
    // From here on the text goes to `after`, which thus begins with the line break that closes the
    // left-out content.
    if (i == outside) {
      text = &out.after;
    } else {
      *text += parts[i].content;
    }
    *text += "\r\n";
  }
  *text += "--" + boundary + "--\r\n";
  out.content_type = "multipart/form-data; boundary=" + boundary;
  out.boundary = std::move(boundary);
  return out;
}

namespace {

// Whether `name` can stand in a part's header as it is: UTF-8 without control characters (a NUL or another C0
// byte, or DEL, is no part of a header value, and the quoting escapes only CR, LF and the quote).
bool sendable_file_name(std::string_view name) {
  if (name.empty() || !platform::is_valid_utf8(name)) return false;
  return std::ranges::none_of(name, [](char c) {
    // Where char is signed, the bytes of a non-ASCII letter are negative and would count as
    // control characters without the cast.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

// "model", "file" (its content the upload file, sent as it is read), then the language under the provider's
// field name unless it is none or "auto". The file part is named after the path's last component when that can
// stand in the header, else "audio.wav".
MultipartFrame build_form(const TranscriptionRequest& request) {
  std::string file_name = "audio.wav";
  if (const auto name = request.audio_path.filename().string(); sendable_file_name(name)) file_name = name;
  std::vector<MultipartPart> parts;
  parts.push_back({"model", std::string(request.model), std::nullopt, std::nullopt});
  parts.push_back({"file", {}, std::move(file_name), "audio/wav"});
  if (request.language && *request.language != "auto") {
    const bool openai = request.provider == TranscriptionProvider::openai;
    parts.push_back({openai ? "languages[]" : "language", std::string(*request.language), std::nullopt, std::nullopt});
  }
  // The 1 is the place of "file" in `parts`; a part added before it has to move this index too, or
  // the wrong content is left out.
  return encode_multipart_around(parts, 1, random_boundary());
}

// The POST with the bearer key and the form; only OpenRouter is told who is asking.
HttpRequest build_http_request(const TranscriptionRequest& request, MultipartFrame form) {
  HttpRequest http_request;
  http_request.method = "POST";
  http_request.url = std::string(trim_trailing_slashes(request.base_url)) + "/audio/transcriptions";
  http_request.headers.emplace_back("Authorization", fmt::format("Bearer {}", request.api_key));
  if (request.provider != TranscriptionProvider::openai) {
    http_request.headers.emplace_back("HTTP-Referer", std::string(project_page_url));
    http_request.headers.emplace_back("X-Title", std::string(openrouter_title));
  }
  http_request.headers.emplace_back("Content-Type", form.content_type);
  http_request.file_body = http::HttpFileBody{std::move(form.before), request.audio_path, std::move(form.after)};
  http_request.timeout = request.request_timeout;
  return http_request;
}

// Sends and waits for the answer head; a transport failure is classified and logged with its latency.
std::expected<http::HttpResponse, TranscriptionError> send_upload(const TranscriptionRequest& request,
                                                                  const HttpRequest& http_request,
                                                                  const platform::CancelSignal* cancel) {
  const auto started = platform::sys_clock().now();
  log::debug(openrouter_log_target, "stt http execute connect_timeout_ms={} request_timeout_ms={}",
             millis(request.connect_timeout), millis(request.request_timeout));
  if (!request.client) {
    return std::unexpected(
        classify_transport_error(HttpError{{"builder error", "no HTTP client"}, false, false, true}));
  }
  auto sent = request.client->send(http_request, cancel);
  if (!sent) {
    // Tested before classification, so a cancelled send is not logged as a failed attempt and
    // comes back as not retryable.
    if (sent.error().cancelled) return std::unexpected(cancelled());
    auto failure = classify_transport_error(sent.error());
    log::info(openrouter_log_target, "stt transport attempt failed latency_ms={} category={} retryable={}",
              millis(platform::sys_clock().now() - started), failure_category_name(failure_category(failure.error)),
              failure.retryable);
    return std::unexpected(std::move(failure));
  }
  return std::move(*sent);
}

// What the answer head tells before its body is read.
struct AnswerHead {
  std::uint16_t status = 0;
  std::optional<std::string> generation_id;  // kept only when it is header text
  std::optional<Duration> delay;             // the provider's "retry-after"
  bool success() const { return status >= 200 && status <= 299; }
};

AnswerHead read_head(const http::HttpResponse& response) {
  AnswerHead head;
  head.status = response.status();
  if (auto g = response.header("x-generation-id"); g && is_header_text(*g)) head.generation_id = std::move(*g);
  const auto retry_after = response.header("retry-after");
  // The wall clock is needed here, since the header may name a calendar time.
  head.delay = parse_retry_after(retry_after ? std::optional<std::string_view>(*retry_after) : std::nullopt,
                                 platform::sys_clock().system_now());
  return head;
}

// The body could not be read whole: a transport failure, or more than the status allows.
TranscriptionError classify_unread_body(const AnswerHead& head, const http::BodyReadError& error) {
  if (!error.too_large()) {
    if (error.error->cancelled) return cancelled();
    return classify_transport_error(*error.error);
  }
  // A success body over 4 MiB is treated as unreadable, while an error body over 64 KiB loses only
  // its wording: status and delay still classify it.
  if (head.success()) return malformed(head.status);
  return classify_provider_error(head.status, head.delay, {});
}

// OpenAI's 429 is a spent quota or a rate limit, told apart by the error code of its body.
TranscriptionError classify_openai_rate_limit(const AnswerHead& head, const std::string& body) {
  const auto doc = platform::parse_outside_json(body);
  bool quota = false;
  // Each step checks the JSON type first, so a body that is no JSON, or has another shape, counts
  // as a rate limit.
  if (doc.is_object()) {
    const auto err = doc.find("error");
    if (err != doc.end() && err->is_object()) {
      const auto code = err->find("code");
      quota = code != err->end() && code->is_string() && code->get_ref<const std::string&>() == "insufficient_quota";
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
    // Only the rate limit takes on the provider's delay; a spent quota is not retried, so it has
    // no use for one.
    e.retry_after = head.delay;
  }
  return e;
}

// An answer that is not a success, its body read: OpenAI by its status (and the quota code of a 429), OpenRouter
// also by the wording of its body.
TranscriptionError classify_error_answer(const TranscriptionRequest& request, const AnswerHead& head,
                                         const std::string& body) {
  log::warn(openrouter_log_target, "stt http error status={}", head.status);
  // Has to come before the 429 test, which would otherwise read an OpenRouter answer by OpenAI's
  // error codes.
  if (request.provider != TranscriptionProvider::openai) return classify_provider_error(head.status, head.delay, body);
  if (head.status == 429) return classify_openai_rate_limit(head, body);
  return classify_http_status(head.status, head.delay);
}

// A success answer: its "text", and the usage with the cost OpenRouter reports or the estimate for OpenAI. An
// answer without a usable text is malformed but keeps its costs.
std::expected<TranscriptionResult, TranscriptionError> read_success(const TranscriptionRequest& request,
                                                                    AnswerHead head, const std::string& body) {
  const auto doc = platform::parse_outside_json(body);
  if (doc.is_discarded()) return std::unexpected(malformed(head.status));
  // The usage is read before the text is checked, so the error below can carry the cost:
  // {"usage":{"cost":0.002}} from OpenRouter is malformed, yet reports 0.002.
  std::optional<double> cost;
  std::optional<double> estimate;
  std::optional<std::string> usage_json;
  if (doc.is_object()) {
    if (const auto usage = doc.find("usage"); usage != doc.end()) {
      if (request.provider == TranscriptionProvider::openai) {
        estimate = estimate_openai_cost(request.model, *usage);
      } else if (usage->is_object()) {
        if (const auto c = usage->find("cost"); c != usage->end()) cost = non_negative_number(*c);
      }
      usage_json = usage->dump();
    }
  }
  const auto text = doc.is_object() ? doc.find("text") : doc.end();
  // The first test guards the others, as `text` can be compared and read only when `doc` is an
  // object. An empty string counts as a text.
  if (!doc.is_object() || text == doc.end() || !text->is_string()) {
    auto e = malformed(head.status);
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
  result.generation_id = std::move(head.generation_id);
  return result;
}

}  // namespace

std::expected<TranscriptionResult, TranscriptionError> send_transcription_request(
    const TranscriptionRequest& request, const platform::CancelSignal* cancel) {
  // Ends before anything is built or sent. `cancel` may be null, and then the attempt cannot be
  // cancelled through it.
  if (cancel && cancel->is_cancelled()) return std::unexpected(cancelled());

  auto response = send_upload(request, build_http_request(request, build_form(request)), cancel);
  if (!response) return std::unexpected(std::move(response.error()));
  log::debug(openrouter_log_target, "stt answer head received status={}", response->status());

  auto head = read_head(*response);
  auto body = read_limited_body(*response, head.success() ? success_body_limit : error_body_limit);
  if (!body) return std::unexpected(classify_unread_body(head, body.error()));
  if (!head.success()) return std::unexpected(classify_error_answer(request, head, *body));
  return read_success(request, std::move(head), *body);
}

}  // namespace murmia::transcription
