// The classifier tables: status x body -> kind, retry and delay; failure texts -> category and kind.
#include "transcription/provider_error.h"

#include <gtest/gtest.h>

#include <cmath>

namespace murmia::transcription {
namespace {

using namespace std::chrono_literals;

// One row of the status table. The detail is the text carried by the error, empty where the kind
// says enough, and keeps_delay tells whether the server's wait is passed on or dropped.
struct StatusCase {
  std::uint16_t status;
  ErrorKind kind;
  std::string detail;
  bool retryable;
  bool keeps_delay;
};

TEST(ClassifyHttpStatus, FollowsTheStatusTable) {
  // 502 to 504 mean ProviderUnavailable, while the other 5xx rows, up to 599, are
  // OpenRouterServerError. Statuses without a meaning of their own, 302 and 600 among them, become
  // RequestValidationFailed with the status in the text. In every row the delay is kept exactly
  // when the failure may be retried.
  const std::vector<StatusCase> cases = {
      {400, ErrorKind::RequestValidationFailed, "HTTP 400", false, false},
      {404, ErrorKind::RequestValidationFailed, "HTTP 404", false, false},
      {422, ErrorKind::RequestValidationFailed, "HTTP 422", false, false},
      {401, ErrorKind::InvalidApiKey, "", false, false},
      {403, ErrorKind::InvalidApiKey, "", false, false},
      {408, ErrorKind::RequestTimeout, "", true, true},
      {413, ErrorKind::RecordingTooLarge, "", false, false},
      {429, ErrorKind::RateLimited, "", true, true},
      {500, ErrorKind::OpenRouterServerError, "", true, true},
      {501, ErrorKind::OpenRouterServerError, "", true, true},
      {502, ErrorKind::ProviderUnavailable, "", true, true},
      {503, ErrorKind::ProviderUnavailable, "", true, true},
      {504, ErrorKind::ProviderUnavailable, "", true, true},
      {505, ErrorKind::OpenRouterServerError, "", true, true},
      {599, ErrorKind::OpenRouterServerError, "", true, true},
      {302, ErrorKind::RequestValidationFailed, "HTTP 302", false, false},
      {418, ErrorKind::RequestValidationFailed, "HTTP 418", false, false},
      {600, ErrorKind::RequestValidationFailed, "HTTP 600", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // The same 30 s wait goes in for each status, so a missing one in the result was dropped by
    // the classifier.
    const auto e = classify_http_status(c.status, 30s);
    EXPECT_EQ(e.error, AppError(c.kind, c.detail));
    EXPECT_EQ(e.retryable, c.retryable);
    EXPECT_EQ(e.http_status, c.status);
    // The explicit optional is needed: a bare 30s and nullopt have no common type for the
    // conditional operator.
    EXPECT_EQ(e.retry_after, c.keeps_delay ? std::optional<Duration>(30s) : std::nullopt);
    // A status alone says nothing about money, so both cost fields stay unset rather than zero.
    EXPECT_FALSE(e.cost_usd);
    EXPECT_FALSE(e.estimated_openai_cost_usd);
  }
}

TEST(ClassifyProviderError, BodyPhrasesComeBeforeTheStatus) {
  // The capitals are deliberate, as is OVERLOADED below: phrases must be found whatever their
  // case.
  const std::string not_found = R"({"error":{"message":"Model Not Found: foo/bar"}})";
  const std::string upstream = R"({"error":{"message":"Provider returned error"}})";
  struct Case {
    std::uint16_t status;
    std::string body;
    AppError error;
    bool retryable;
    bool keeps_delay;
  };
  // A phrase does not win over every status. "Model not found" turns a 404 or 400 into
  // InvalidModel but leaves a 500 as a retryable server error, and "Provider returned error" makes
  // a 400 retryable but leaves a 401 as a bad key. Phrases are also found in plain text and under
  // a 200. An empty body or one that is not UTF-8 falls back to the status.
  const std::vector<Case> cases = {
      {404, not_found, AppError(ErrorKind::InvalidModel, "invalid model"), false, false},
      {400, "this model does not exist", AppError(ErrorKind::InvalidModel, "invalid model"), false, false},
      {500, not_found, AppError(ErrorKind::OpenRouterServerError), true, true},
      {401, upstream, AppError(ErrorKind::InvalidApiKey), false, false},
      {400, upstream, AppError(ErrorKind::ProviderUnavailable), true, true},
      {200, "All endpoints are OVERLOADED", AppError(ErrorKind::ProviderUnavailable), true, true},
      {503, "", AppError(ErrorKind::ProviderUnavailable), true, true},
      {400, "\xff\xfe not utf-8", validation_failed("HTTP 400"), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    SCOPED_TRACE(c.body);
    const auto e = classify_provider_error(c.status, 30s, c.body);
    EXPECT_EQ(e.error, c.error);
    EXPECT_EQ(e.retryable, c.retryable);
    // The status is reported as received even where the body changed the verdict: the 400 that
    // becomes ProviderUnavailable still says 400.
    EXPECT_EQ(e.http_status, c.status);
    EXPECT_EQ(e.retry_after.has_value(), c.keeps_delay);
  }
}

TEST(ClassifyProviderError, TakesTheCostOfAnErrorBody) {
  // The cost is read from "usage" next to the error object, so a failed request that was charged
  // for still reports what it cost.
  const auto e = classify_provider_error(402, std::nullopt, R"({"error":{"code":402},"usage":{"cost":0.002}})");
  EXPECT_EQ(e.error, validation_failed("HTTP 402"));
  EXPECT_EQ(e.cost_usd, 0.002);
  // A negative cost, or one given as a string, counts as no cost at all; it is neither clamped to
  // zero nor converted. A whole number is accepted and widened to a double.
  EXPECT_EQ(classify_provider_error(402, std::nullopt, R"({"usage":{"cost":-0.5}})").cost_usd, std::nullopt);
  EXPECT_EQ(classify_provider_error(402, std::nullopt, R"({"usage":{"cost":"0.5"}})").cost_usd, std::nullopt);
  EXPECT_EQ(classify_provider_error(402, std::nullopt, R"({"usage":{"cost":3}})").cost_usd, 3.0);
  const auto minus_zero = classify_provider_error(402, std::nullopt, R"({"usage":{"cost":-0.0}})").cost_usd;
  ASSERT_TRUE(minus_zero);
  // Negative zero compares equal to zero, so only the sign bit can show that it was turned into
  // plain zero.
  EXPECT_FALSE(std::signbit(*minus_zero));
}

TEST(ClassifyTexts, CategoryAndKindOfFailureTexts) {
  struct Case {
    std::string text;
    FailureCategory category;
    ErrorKind kind;
    bool retryable;
  };
  // Category and kind are judged separately: "network connection reset" has the category reset but
  // the kind NetworkUnavailable. The connect prefix matters for time-outs: with it the kind is
  // ConnectionFailed, without it RequestTimeout. An untrusted certificate, a builder error and a
  // missing file are not retryable, as another attempt would meet the same obstacle.
  const std::vector<Case> cases = {
      {"error sending request: invalid peer certificate: UnknownIssuer", FailureCategory::tls_trust,
       ErrorKind::ConnectionFailed, false},
      {"TLS handshake failed: unexpected EOF", FailureCategory::connect_eof, ErrorKind::ConnectionFailed, true},
      {"error trying to connect: handshake eof", FailureCategory::connect_eof, ErrorKind::ConnectionFailed, true},
      {"error sending request: error trying to connect: dns error: failed to lookup address", FailureCategory::other,
       ErrorKind::NetworkUnavailable, true},
      {"error sending request: error trying to connect: tcp connect error: connection refused", FailureCategory::other,
       ErrorKind::ConnectionFailed, true},
      {"error sending request: connection reset by peer", FailureCategory::reset, ErrorKind::ConnectionFailed, true},
      {"network connection reset", FailureCategory::reset, ErrorKind::NetworkUnavailable, true},
      {"error trying to connect: operation timed out", FailureCategory::timeout, ErrorKind::ConnectionFailed, true},
      {"operation timed out", FailureCategory::timeout, ErrorKind::RequestTimeout, true},
      {"builder error: invalid header value", FailureCategory::other, ErrorKind::ConnectionFailed, false},
      {"No such file or directory (os error 2)", FailureCategory::other, ErrorKind::ConnectionFailed, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(classify_tls_error(c.text), c.category);
    const auto e = classify_network_error(c.text);
    EXPECT_EQ(e.error.kind(), c.kind);
    EXPECT_EQ(e.retryable, c.retryable);
    // ConnectionFailed must carry the whole text as its detail; for the other kinds the table
    // leaves the detail open.
    if (c.kind == ErrorKind::ConnectionFailed) {
      EXPECT_EQ(e.error.detail(), c.text);
    }
    EXPECT_FALSE(e.http_status);
  }
}

TEST(ClassifyTransportError, ConnectTimeoutVersusRequestTimeout) {
  http::HttpError connect;
  connect.chain = {"error sending request", "error trying to connect", "operation timed out", "curl text"};
  // Both flags together mark a time-out while connecting, which is reported as a failed
  // connection, with the chain joined by ": " as its detail.
  connect.timeout = connect.connect = true;
  const auto c = classify_transport_error(connect);
  EXPECT_EQ(c.error.kind(), ErrorKind::ConnectionFailed);
  EXPECT_EQ(c.error.detail(), "error sending request: error trying to connect: operation timed out: curl text");
  EXPECT_TRUE(c.retryable);

  http::HttpError reading;
  reading.chain = {"error reading response body", "operation timed out", "Operation timed out after 300 ms"};
  reading.timeout = reading.body = true;
  // The same time-out while reading the body is a RequestTimeout, and the chain is not carried
  // over into the error.
  EXPECT_EQ(classify_transport_error(reading).error, AppError(ErrorKind::RequestTimeout));

  http::HttpError builder;
  builder.chain = {"builder error", "invalid header value for \"Authorization\""};
  // The request could not even be built. Sending it again would fail in the same way, so the error
  // is final although its kind is ConnectionFailed, which is retryable above.
  builder.builder = true;
  const auto b = classify_transport_error(builder);
  EXPECT_EQ(b.error,
            AppError(ErrorKind::ConnectionFailed, "builder error: invalid header value for \"Authorization\""));
  EXPECT_FALSE(b.retryable);
}

TEST(FailureCategory, OfEachKind) {
  // For ConnectionFailed the kind is too broad, so the category comes from the detail text. The
  // other errors here have no detail and are sorted by their kind alone.
  EXPECT_EQ(failure_category(AppError(ErrorKind::ConnectionFailed, "tls handshake eof")), FailureCategory::connect_eof);
  EXPECT_EQ(failure_category(AppError(ErrorKind::RequestTimeout)), FailureCategory::timeout);
  for (auto k : {ErrorKind::RateLimited, ErrorKind::QuotaExceeded, ErrorKind::ProviderUnavailable,
                 ErrorKind::OpenRouterServerError}) {
    EXPECT_EQ(failure_category(AppError(k)), FailureCategory::http);
  }
  EXPECT_EQ(failure_category(AppError(ErrorKind::NetworkUnavailable)), FailureCategory::other);
  EXPECT_EQ(failure_category_name(FailureCategory::tls_trust), "tls_trust");
  EXPECT_EQ(failure_category_name(FailureCategory::connect_eof), "connect_eof");
}

}  // namespace
}  // namespace murmia::transcription
