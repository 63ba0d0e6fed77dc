/*
 * Sorts failed requests by what is known of them. An HTTP answer goes through
 * classify_provider_error, which looks for known phrases in the body before it falls back to the
 * status. A failure without an answer goes through classify_transport_error, which trusts the
 * timeout flag first and then searches the error text. The text stays in the detail of a
 * ConnectionFailed error, because failure_category and the retry policy search it again later.
 */
#include "transcription/provider_error.h"

#include <array>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/outside_json.h"
#include "platform/text.h"

namespace murmia::transcription {
namespace {

using platform::lower_ascii;

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

template <std::size_t N>
bool contains_any(std::string_view hay, const std::array<std::string_view, N>& needles) {
  for (auto n : needles)
    if (contains(hay, n)) return true;
  return false;
}

// Phrases that make an otherwise unsorted transport failure worth a retry. They are compared with
// lower-cased text, so each entry must be lower case.
constexpr std::array<std::string_view, 13> transport_phrases{
    "timed out",  "timeout",       "connection refused",    "connection reset",
    "dns",        "network",       "unreachable",           "temporarily",
    "tls",        "reset by peer", "error sending request", "error trying to connect",
    "tcp connect"};

// Leaves the status, delay and costs empty; callers that know them fill them in afterwards.
TranscriptionError make(ErrorKind kind, std::string detail, bool retryable) {
  TranscriptionError e;
  e.error = AppError(kind, std::move(detail));
  e.retryable = retryable;
  return e;
}

}  // namespace

std::string_view failure_category_name(FailureCategory category) {
  switch (category) {
    case FailureCategory::tls_trust:
      return "tls_trust";
    case FailureCategory::connect_eof:
      return "connect_eof";
    case FailureCategory::timeout:
      return "timeout";
    case FailureCategory::reset:
      return "reset";
    case FailureCategory::http:
      return "http";
    case FailureCategory::other:
      return "other";
  }
  // Reached only by a value outside the enumerators, which the enum's fixed underlying type can
  // hold.
  return "other";
}

// ConnectionFailed covers several causes, so its category is worked out again from the detail
// text. An error made without that detail ends as other.
FailureCategory failure_category(const AppError& error) {
  switch (error.kind()) {
    case ErrorKind::ConnectionFailed:
      return classify_tls_error(error.detail());
    case ErrorKind::RequestTimeout:
      return FailureCategory::timeout;
    case ErrorKind::RateLimited:
    case ErrorKind::QuotaExceeded:
    case ErrorKind::ProviderUnavailable:
    case ErrorKind::OpenRouterServerError:
      return FailureCategory::http;
    default:
      return FailureCategory::other;
  }
}

// The retryable kinds are those set through with_delay, which also keeps the provider's delay. A
// 503 with a delay of 5 s gives ProviderUnavailable, retryable, with retry_after 5 s; a 400 gives
// a final RequestValidationFailed with the detail "HTTP 400", and its delay is dropped.
TranscriptionError classify_http_status(std::uint16_t status, std::optional<Duration> delay) {
  TranscriptionError e;
  const auto with_delay = [&](ErrorKind kind) {
    e = make(kind, {}, true);
    e.retry_after = delay;
  };
  if (status == 401 || status == 403) {
    e = make(ErrorKind::InvalidApiKey, {}, false);
  } else if (status == 408) {
    with_delay(ErrorKind::RequestTimeout);
  } else if (status == 413) {
    e = make(ErrorKind::RecordingTooLarge, {}, false);
  } else if (status == 429) {
    // 501 is named apart from the range because 502 to 504 belong to ProviderUnavailable below.
    with_delay(ErrorKind::RateLimited);
  } else if (status == 500 || status == 501 || (status >= 505 && status <= 599)) {
    with_delay(ErrorKind::OpenRouterServerError);
  } else if (status >= 502 && status <= 504) {
    with_delay(ErrorKind::ProviderUnavailable);
  } else {
    // 400, 404 and 422, and every status the table does not name.
    e = make(ErrorKind::RequestValidationFailed, fmt::format("HTTP {}", status), false);
  }
  // Set last, because each branch replaces the whole of e and would wipe an earlier value.
  e.http_status = status;
  return e;
}

// A missing, misshapen or negative cost gives nullopt, which keeps "not known" apart from a real
// cost of zero. A number written as text, such as "0.01", does not count.
std::optional<double> usage_cost_of_body(std::string_view body) {
  const auto doc = platform::parse_outside_json(body);
  if (!doc.is_object()) return std::nullopt;
  const auto usage = doc.find("usage");
  if (usage == doc.end() || !usage->is_object()) return std::nullopt;
  const auto cost = usage->find("cost");
  if (cost == usage->end() || !cost->is_number()) return std::nullopt;
  const double v = cost->get<double>();
  if (!std::isfinite(v) || v < 0.0) return std::nullopt;
  return v == 0.0 ? 0.0 : v;
}

// The body's wording outranks the status: a 400 whose body says "Provider returned error" becomes
// a retryable ProviderUnavailable instead of a final validation error.
TranscriptionError classify_provider_error(std::uint16_t status, std::optional<Duration> delay, std::string_view body) {
  const auto cost = usage_cost_of_body(body);
  const std::string lower = lower_ascii(body);
  TranscriptionError e;
  constexpr std::array<std::string_view, 5> unavailable{"could not be reached", "no available", "overloaded",
                                                        "no endpoints", "provider returned error"};
  constexpr std::array<std::string_view, 3> unknown_model{"invalid model", "model not found", "does not exist"};
  // 401 and 403 are left out so that a refused key stays InvalidApiKey and is not retried,
  // whatever the body says.
  if (contains_any(lower, unavailable) && status != 401 && status != 403) {
    e = make(ErrorKind::ProviderUnavailable, {}, true);
    e.http_status = status;
    // These statuses alone would often drop the delay, but this kind is retried, so the provider's
    // wish is kept.
    e.retry_after = delay;
  } else if ((status == 400 || status == 404 || status == 422) && contains_any(lower, unknown_model)) {
    e = make(ErrorKind::InvalidModel, "invalid model", false);
    e.http_status = status;
  } else {
    e = classify_http_status(status, delay);
  }
  // Added after the branches, since each of them builds a new error. A failed request can still
  // have a cost.
  e.cost_usd = cost;
  return e;
}

// The first match wins, so the order counts. Certificate trouble comes first because it is the one
// category here that classify_network_error never retries, and a text that also mentions a timeout
// or an EOF must not hide it.
FailureCategory classify_tls_error(std::string_view text) {
  const std::string t = lower_ascii(text);
  constexpr std::array<std::string_view, 8> trust{
      "unknown issuer",     "unknownissuer", "invalid certificate", "invalid peer certificate",
      "certificate verify", "unknown ca",    "notvalidforname",     "webpki::error"};
  if (contains_any(t, trust)) return FailureCategory::tls_trust;
  // "TLS error: unexpected EOF" matches through its two separate words, so they need not stand
  // side by side.
  if (contains(t, "handshake eof") || (contains(t, "tls") && contains(t, "eof")) ||
      (contains(t, "handshake") && contains(t, "eof"))) {
    return FailureCategory::connect_eof;
  }
  if (contains(t, "timed out") || contains(t, "timeout")) return FailureCategory::timeout;
  if (contains(t, "connection reset") || contains(t, "reset by peer")) return FailureCategory::reset;
  return FailureCategory::other;
}

// Expects lower-cased text of a failure already known to be a timeout. "handshake" alone is enough
// for true, so on other texts the answer means nothing.
bool is_connect_timeout(std::string_view t) {
  return contains(t, "handshake") || contains(t, "error trying to connect") || contains(t, "tcp connect") ||
         contains(t, "connection timed out") || (contains(t, "connect") && contains(t, "timeout"));
}

TranscriptionError classify_network_error(std::string_view text) {
  const FailureCategory c = classify_tls_error(text);
  const std::string t = lower_ascii(text);
  const bool dns_or_network = contains(t, "dns") || contains(t, "network");
  const std::string detail(text);
  switch (c) {
    case FailureCategory::tls_trust:
      return make(ErrorKind::ConnectionFailed, detail, false);
    case FailureCategory::timeout:
      // "tcp connect error: operation timed out" never reached the provider and becomes
      // ConnectionFailed, while a bare "operation timed out" becomes RequestTimeout.
      if (is_connect_timeout(t)) return make(ErrorKind::ConnectionFailed, detail, true);
      return make(ErrorKind::RequestTimeout, {}, true);
    case FailureCategory::connect_eof:
    case FailureCategory::reset:
      // A text that also names DNS or the network points to the local connection, not to the
      // provider, so the kind changes. Both kinds are retried.
      if (dns_or_network) return make(ErrorKind::NetworkUnavailable, {}, true);
      return make(ErrorKind::ConnectionFailed, detail, true);
    default:
      break;
  }
  // Only texts without a more exact category get here. "dns error" gives NetworkUnavailable and
  // "connection refused" gives ConnectionFailed, both retryable.
  if (contains_any(t, transport_phrases)) {
    if (dns_or_network) return make(ErrorKind::NetworkUnavailable, {}, true);
    return make(ErrorKind::ConnectionFailed, detail, true);
  }
  // A text that matches nothing known is final, so an unfamiliar failure is not repeated.
  return make(ErrorKind::ConnectionFailed, detail, false);
}

TranscriptionError classify_transport_error(const http::HttpError& error) {
  const std::string text = http::error_chain_text(error);
  if (error.timeout) {
    // Either sign is enough: the client's connect flag or the wording. The text is lower-cased
    // only for the comparison, and the detail keeps its original case.
    if (error.connect || is_connect_timeout(lower_ascii(text))) return make(ErrorKind::ConnectionFailed, text, true);
    return make(ErrorKind::RequestTimeout, {}, true);
  }
  return classify_network_error(text);
}

}  // namespace murmia::transcription
