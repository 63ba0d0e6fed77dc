// One transcription attempt against the provider stand-in over real HTTPS with a test CA.
#include "transcription/transcription_request.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <regex>

#include <fmt/format.h>
#include <thread>

#include "platform/fs.h"
#include "support/deep_json.h"
#include "support/stand_in/provider_stand_in.h"
#include "support/temp_dir.h"

namespace murmia::transcription {
namespace {

using namespace std::chrono_literals;
using testing::ProviderStandIn;
using testing::RecordedRequest;
using testing::StandInConnection;
using testing::StandInResponse;

http::HttpClient test_client() {
  http::HttpClientOptions options;
  options.ca_file = testing::TestCertificates::get().ca_file;
  auto client = http::HttpClient::build(options);
  EXPECT_TRUE(client);
  return *client;
}

using murmia::testing::json_answer;

// Gives each test its own directory, audio file and client. Members are initialised in the order
// they are declared, and the constructor body runs after that, so the path and the bytes it writes
// already exist.
class TranscriptionAttempt : public ::testing::Test {
 protected:
  TranscriptionAttempt() { testing::write_file(audio, wav_bytes); }

  // Builds a request that works as it stands, so a test changes just the fields it is about. The
  // request points to the fixture's client, and the address is kept in the fixture because callers
  // pass temporary strings; a further call overwrites that address.
  TranscriptionRequest request(const std::string& base,
                               TranscriptionProvider provider = TranscriptionProvider::openrouter) {
    base_url = base;
    TranscriptionRequest r;
    r.connect_timeout = 8s;
    // Ten seconds are generous for a server on the same machine, so a case that expects some other
    // failure should not end in a time-out. Cases about timing set their own value.
    r.request_timeout = 10s;
    r.client = &client;
    r.base_url = base_url;
    r.api_key = "sk-test-key";
    // The providers name the model differently: OpenRouter's name carries the vendor prefix,
    // OpenAI's does not.
    r.model = provider == TranscriptionProvider::openai ? "gpt-transcribe" : "openai/gpt-transcribe";
    r.audio_path = audio;
    r.provider = provider;
    return r;
  }

  // The audio path is built from this directory, so the directory has to be declared first;
  // swapped, the path would be made from an object that is not constructed yet.
  testing::TempDir dir;
  std::filesystem::path audio = dir / "0b7c3c1e.stt.wav";
  // The explicit length is needed because the header holds NUL bytes: 4 for RIFF, 4 for the size
  // and 8 for the rest make 16, where a plain literal would end after 5. The tail looks like a
  // multipart delimiter line, so a form writer that altered such bytes would fail the whole-body
  // comparison.
  std::string wav_bytes = std::string("RIFF\x24\0\0\0WAVEfmt ", 16) + std::string(300, '\x01') + "\r\n--x\r\n";
  http::HttpClient client = test_client();
  std::string base_url;
};

TEST_F(TranscriptionAttempt, OpenRouterSendsTheFormAndHeadersAndReadsTextAndCost) {
  ProviderStandIn server([](const RecordedRequest&, StandInConnection&) {
    return json_answer(200, R"({"text":"привет","usage":{"type":"tokens","cost":0.0125,"a":[{"z":1,"b":2}]}})",
                       {{"x-generation-id", "gen-42"}});
  });
  // The three trailing slashes have to go before the path is appended, so that the target below
  // has no empty segments.
  auto r = request(server.base_url() + "/api/v1///");
  r.language = "ru";
  const auto result = send_transcription_request(r);
  // The text after << is evaluated only when the check fails, so error() is not called on a
  // successful result.
  ASSERT_TRUE(result) << error_kind_message(result.error().error);
  EXPECT_EQ(result->text, "привет");
  EXPECT_EQ(result->model, "openai/gpt-transcribe");
  // OpenRouter states the cost in its answer, so that figure is passed on and no estimate is made.
  // Exact comparison works here because both sides are the same decimal number converted to a
  // double.
  EXPECT_EQ(result->cost_usd, 0.0125);
  EXPECT_EQ(result->estimated_openai_cost_usd, std::nullopt);
  // The usage object comes back with its keys sorted at both levels: type, cost, a turned into a,
  // cost, type, and the inner z, b into b, z.
  EXPECT_EQ(result->usage_json, R"({"a":[{"b":2,"z":1}],"cost":0.0125,"type":"tokens"})");
  EXPECT_EQ(result->generation_id, "gen-42");

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  const auto& q = seen[0];
  EXPECT_EQ(q.method, "POST");
  EXPECT_EQ(q.target, "/api/v1/audio/transcriptions");
  EXPECT_EQ(q.header("authorization"), "Bearer sk-test-key");
  EXPECT_EQ(q.header("http-referer"), std::string(project_page_url));
  EXPECT_EQ(q.header("x-title"), "Murmia");
  // Without an Expect header the body follows the head at once, with no wait for a 100 Continue
  // answer.
  EXPECT_EQ(q.header("expect"), std::nullopt);
  EXPECT_EQ(q.header("content-length"), std::to_string(q.body.size()));
  // The match results refer into this string, and the first group is read after the check, so it
  // has to be a named variable that outlives them.
  const auto type = q.header("content-type").value_or("");
  std::smatch m;
  // The boundary is four groups of 16 hex digits joined by hyphens, 4 * 16 + 3 = 67 characters,
  // within the 70 that multipart allows. It is not known beforehand, so the test takes it from the
  // header and builds the expected body around it.
  ASSERT_TRUE(std::regex_match(type, m, std::regex("multipart/form-data; boundary=([0-9a-f]{16}(-[0-9a-f]{16}){3})")))
      << type;
  const std::string b = m[1];
  // The order of the parts is fixed as model, file, language, and the closing delimiter is marked
  // by two more hyphens. The audio bytes stand in the form as they are, delimiter-like tail
  // included, because multipart has no escaping for content.
  const std::string expected =
      "--" + b + "\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nopenai/gpt-transcribe\r\n" + "--" + b +
      "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"0b7c3c1e.stt.wav\"\r\n" +
      "Content-Type: audio/wav\r\n\r\n" + wav_bytes + "\r\n" + "--" + b +
      "\r\nContent-Disposition: form-data; name=\"language\"\r\n\r\nru\r\n" + "--" + b + "--\r\n";
  EXPECT_EQ(q.body, expected);
}

// Covers what differs for OpenAI: the cost is estimated from the duration in the answer, the
// language goes into a field of another name, and the two headers that identify the application
// are left out.
TEST_F(TranscriptionAttempt, OpenAiUsesItsLanguageFieldEstimatesCostAndSendsNoIdentification) {
  ProviderStandIn server([](const RecordedRequest&, StandInConnection&) {
    return json_answer(200, R"({"text":"","usage":{"type":"duration","seconds":60}})");
  });
  auto r = request(server.base_url() + "/v1", TranscriptionProvider::openai);
  r.language = "de";
  auto result = send_transcription_request(r);
  ASSERT_TRUE(result);
  // Empty text counts as a success, not as a malformed answer.
  EXPECT_EQ(result->text, "");
  // 60 seconds give 0.0045 dollars, which is 0.000075 a second. The value is calculated, hence the
  // comparison with a tolerance; a missing estimate becomes -1 and fails the check without
  // throwing.
  EXPECT_DOUBLE_EQ(result->estimated_openai_cost_usd.value_or(-1), 0.0045);
  EXPECT_EQ(result->cost_usd, std::nullopt);
  EXPECT_EQ(result->usage_json, R"({"seconds":60,"type":"duration"})");

  // The same request is sent again with the language set to auto, which leaves the field out of
  // the form; the word itself is not sent.
  r.language = "auto";
  ASSERT_TRUE(send_transcription_request(r));
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("http-referer"), std::nullopt);
  EXPECT_EQ(seen[0].header("x-title"), std::nullopt);
  EXPECT_NE(seen[0].body.find("name=\"languages[]\"\r\n\r\nde\r\n"), std::string::npos);
  // The search text has no closing quote, so it would match language as well as languages[], and
  // finding nothing rules out both. The check after it shows that there was a form to search.
  EXPECT_EQ(seen[1].body.find("name=\"language"), std::string::npos);
  EXPECT_NE(seen[1].body.find("name=\"file\""), std::string::npos);
}

// A file name that cannot stand in the part's header as it is goes as "audio.wav": bytes that are not UTF-8, and
// control characters, a NUL among them (one that a conversion of the name left in it; the file opened is the
// name up to it).
TEST_F(TranscriptionAttempt, AFileNameThatIsNotUtf8OrHoldsAControlCharacterIsSentAsAudioWav) {
  struct Case {
    std::string name;    // the upload path's last component
    std::string file;    // the file on disk it opens
    std::string header;  // the file name the part gives
  };
  // The NUL row needs its explicit length, 3 + 1 + 8 = 12 bytes, or the literal would stop at
  // "nul". The last two rows are names that are kept: one unchanged, the other with its Cyrillic
  // letters as they are and each quote written as %22, since a bare quote would end the quoted
  // file name.
  const std::vector<Case> cases = {
      {"\xff\xfe.wav", "\xff\xfe.wav", "audio.wav"},
      {std::string("nul\0.stt.wav", 12), "nul", "audio.wav"},
      {"tab\t.stt.wav", "tab\t.stt.wav", "audio.wav"},
      {"esc\x1b.stt.wav", "esc\x1b.stt.wav", "audio.wav"},
      {"del\x7f.stt.wav", "del\x7f.stt.wav", "audio.wav"},
      {"0b7c3c1e.processed.stt.wav", "0b7c3c1e.processed.stt.wav", "0b7c3c1e.processed.stt.wav"},
      {"запись \"1\".stt.wav", "запись \"1\".stt.wav", "запись %221%22.stt.wav"},
  };
  ProviderStandIn server(
      [](const RecordedRequest&, StandInConnection&) { return json_answer(200, R"({"text":"x"})"); });
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // PrintToString escapes the control characters, so a failure message stays readable and shows
    // which byte the name held.
    SCOPED_TRACE(::testing::PrintToString(c.name));
    auto r = request(server.base_url());
    r.audio_path = dir / c.name;
    // The file is written under the name that really gets opened, which for the NUL row is shorter
    // than the name in the request.
    testing::write_file(dir / c.file, "RIFF");
    ASSERT_TRUE(send_transcription_request(r));
    const auto seen = server.requests();
    // One server serves the whole loop, so after round i it has recorded i + 1 requests and the
    // newest one is at index i.
    ASSERT_EQ(seen.size(), i + 1);
    EXPECT_NE(seen[i].body.find("name=\"file\"; filename=\"" + c.header + "\"\r\n"), std::string::npos) << seen[i].body;
  }
}

// Sends one attempt for each row and compares every part of the error: kind, retry decision,
// status, wait and cost. The status sets the kind, but for OpenAI an error code in the body can
// turn a 429 from a rate limit into a spent quota.
TEST_F(TranscriptionAttempt, ErrorAnswersAreClassified) {
  struct Case {
    TranscriptionProvider provider;
    int status;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    AppError error;
    bool retryable;
    // The wait read from Retry-After. It is reported for a rate limit and dropped for a spent
    // quota, although both answers carry the value 7.
    std::optional<Duration> delay;
    // A failed attempt may still have been charged: the 502 and the 200 whose text is a number
    // both report the usage cost that came with them.
    std::optional<double> cost;
  };
  const auto openrouter = TranscriptionProvider::openrouter;
  const auto openai = TranscriptionProvider::openai;
  // The redirect row names another host yet ends as HTTP 302, so redirects are not followed. The
  // padded 429 is a little over 100 KiB, more than is read of an error body, so its quota code
  // goes unseen and it stays a retryable rate limit. A 200 is malformed, and not retried, when its
  // text is not a string, when it is not JSON, or when it is 5 MiB long.
  const std::vector<Case> cases = {
      {openrouter,
       401,
       R"({"error":{"message":"No auth credentials found"}})",
       {},
       AppError(ErrorKind::InvalidApiKey),
       false,
       std::nullopt,
       std::nullopt},
      {openrouter, 429, "{}", {{"Retry-After", "7"}}, AppError(ErrorKind::RateLimited), true, 7s, std::nullopt},
      {openrouter,
       502,
       R"({"error":{"message":"upstream"},"usage":{"cost":0.001}})",
       {},
       AppError(ErrorKind::ProviderUnavailable),
       true,
       std::nullopt,
       0.001},
      {openrouter,
       302,
       "",
       {{"Location", "https://example.invalid/"}},
       validation_failed("HTTP 302"),
       false,
       std::nullopt,
       std::nullopt},
      {openai,
       429,
       R"({"error":{"code":"insufficient_quota"}})",
       {{"Retry-After", "7"}},
       AppError(ErrorKind::QuotaExceeded),
       false,
       std::nullopt,
       std::nullopt},
      {openai,
       429,
       R"({"error":{"code":"rate_limit_exceeded"}})",
       {{"Retry-After", "7"}},
       AppError(ErrorKind::RateLimited),
       true,
       7s,
       std::nullopt},
      {openai, 404, "model not found", {}, validation_failed("HTTP 404"), false, std::nullopt, std::nullopt},
      // An oversized error body is classified by its status alone.
      {openai,
       429,
       R"({"error":{"code":"insufficient_quota"}})" + std::string(100 * 1024, ' '),
       {},
       AppError(ErrorKind::RateLimited),
       true,
       std::nullopt,
       std::nullopt},
      {openrouter,
       200,
       R"({"text":5,"usage":{"cost":0.5}})",
       {},
       AppError(ErrorKind::ResponseMalformed),
       false,
       std::nullopt,
       0.5},
      {openrouter, 200, "not json", {}, AppError(ErrorKind::ResponseMalformed), false, std::nullopt, std::nullopt},
      {openrouter,
       200,
       std::string(5 * 1024 * 1024, ' '),
       {},
       AppError(ErrorKind::ResponseMalformed),
       false,
       std::nullopt,
       std::nullopt},
  };
  // Declared outside the loop because the handler refers to it and answers with the row that is
  // being tested. It moves on after the attempt for that row has returned.
  std::size_t index = 0;
  ProviderStandIn server([&](const RecordedRequest&, StandInConnection&) {
    const auto& c = cases[index];
    return json_answer(c.status, c.body, c.headers);
  });
  for (index = 0; index < cases.size(); ++index) {
    const auto& c = cases[index];
    SCOPED_TRACE(index);
    const auto result = send_transcription_request(request(server.base_url() + "/v1", c.provider));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().error, c.error);
    EXPECT_EQ(result.error().retryable, c.retryable);
    // The status is reported even where it was 200 and the body was at fault.
    EXPECT_EQ(result.error().http_status, c.status);
    EXPECT_EQ(result.error().retry_after, c.delay);
    EXPECT_EQ(result.error().cost_usd, c.cost);
  }
}

// A success answer nested deeper than any real one is malformed for either provider, at any depth the size limit
// lets through; an error answer that deep is still classified by its status.
TEST_F(TranscriptionAttempt, DeeplyNestedAnswersAreMalformedNotACrash) {
  for (const auto provider : {TranscriptionProvider::openrouter, TranscriptionProvider::openai}) {
    for (const std::size_t depth : murmia::testing::deep_json_depths) {
      SCOPED_TRACE(fmt::format("provider {} depth {}", static_cast<int>(provider), depth));
      const std::string deep = murmia::testing::nested_arrays(depth);
      // The wrappers below add at most 22 bytes, so 64 is ample. Staying under the size limit
      // matters: otherwise the answer could be refused for its length and the depth would go
      // untested.
      ASSERT_LT(deep.size() + 64, success_body_limit);
      // The deep part comes after the text, before it, and as a bare array. In the first shape a
      // valid text has already gone by when the nesting starts, and the answer must be refused all
      // the same.
      for (const std::string& body : {R"({"text":"hi","usage":)" + deep + "}", R"({"usage":)" + deep + R"(,"text":"hi"})",
                                      "[" + deep + "]"}) {
        // Each body gets a new server, whose handler refers to the loop's string; both live until
        // the end of the round.
        ProviderStandIn server([&](const RecordedRequest&, StandInConnection&) { return json_answer(200, body); });
        const auto result = send_transcription_request(request(server.base_url() + "/v1", provider));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().error, AppError(ErrorKind::ResponseMalformed));
        EXPECT_FALSE(result.error().retryable);
        EXPECT_EQ(result.error().http_status, 200);
        // Nothing is taken from a refused document, so there is neither a stated cost nor an
        // estimate, whichever provider was asked.
        EXPECT_EQ(result.error().cost_usd, std::nullopt);
        EXPECT_EQ(result.error().estimated_openai_cost_usd, std::nullopt);
      }
    }
    // Error answers are read up to 64 KiB: a deep body there reads as one without a code or cost.
    const std::string deep_error = R"({"error":{"message":"slow down"},"usage":{"cost":1,"x":)" +
                                   murmia::testing::nested_arrays(30'000) + "}}";
    // At two brackets a level, 30'000 levels come to 60'000 bytes, under the 65'536 of 64 KiB, so
    // it is the depth and not the length that makes this body unreadable.
    ProviderStandIn server([&](const RecordedRequest&, StandInConnection&) { return json_answer(429, deep_error); });
    const auto result = send_transcription_request(request(server.base_url() + "/v1", provider));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().error, AppError(ErrorKind::RateLimited));
    // The body states a cost of 1 ahead of the nested part, yet it is not reported: the document
    // is refused as a whole, not read up to the point where it goes too deep.
    EXPECT_EQ(result.error().cost_usd, std::nullopt);
  }
}

// Sends a first attempt with the usual time-outs, which `server` answers, then `r` with its short time-out on the
// connection the first one set up: the time-out can then only fire once the request is on its way, however long
// connecting and the TLS handshake take on a busy machine.
std::expected<TranscriptionResult, TranscriptionError> send_on_a_warm_connection(ProviderStandIn& server,
                                                                                    TranscriptionRequest r,
                                                                                    Duration timeout) {
  const auto warm = send_transcription_request(r);
  EXPECT_TRUE(warm) << error_kind_message(warm.error().error);
  // The request was passed by value, so the short time-out does not reach the caller's copy.
  r.request_timeout = timeout;
  auto result = send_transcription_request(r);
  // The stand-in may read the request only after the client gave up on it.
  EXPECT_TRUE(server.wait_for_requests(2));
  const auto seen = server.requests();
  // An ASSERT cannot be used in a function that returns a value, so the count is checked with
  // EXPECT and the next line tests it again before indexing.
  EXPECT_EQ(seen.size(), 2u);
  if (seen.size() == 2) EXPECT_EQ(seen[1].connection, seen[0].connection) << "the attempt set up a connection of its own";
  return result;
}

// A handler that answers the first request and runs `then` for every later one.
testing::StandInHandler answer_first_then(testing::StandInHandler then) {
  // An atomic cannot be copied, so the flag sits behind a shared pointer; copies of the handler
  // then share one flag, and the warm answer is not given again by a copy.
  return [then = std::move(then), first = std::make_shared<std::atomic<bool>>(true)](const RecordedRequest& q,
                                                                                     StandInConnection& conn) {
    // exchange returns the old value, so exactly one call sees true, even if two requests arrive
    // at once. The optional is spelled out because both return statements of the lambda must have
    // the same type.
    if (first->exchange(false)) return std::optional<StandInResponse>(json_answer(200, R"({"text":"warm"})"));
    return then(q, conn);
  };
}

// Each block sets up one way for the transport to fail and checks the kind, the detail text or
// category, and whether a retry makes sense. A server lives as long as its block, so the cases do
// not share one.
TEST_F(TranscriptionAttempt, TransportFailuresAreClassifiedFromTheFixedChains) {
  // A stalled answer runs into the attempt's time-out.
  {
    ProviderStandIn server(answer_first_then([](const RecordedRequest&, StandInConnection& conn) {
      conn.stall();
      return std::optional<StandInResponse>();
    }));
    const auto result = send_on_a_warm_connection(server, request(server.base_url()), 300ms);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().error, AppError(ErrorKind::RequestTimeout));
    EXPECT_TRUE(result.error().retryable);
    // No status line had arrived when the time ran out, so there is no status to report.
    EXPECT_EQ(result.error().http_status, std::nullopt);
  }
  // Nothing listens.
  {
    const auto result =
        send_transcription_request(request(fmt::format("https://127.0.0.1:{}", testing::refused_port())));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().error.kind(), ErrorKind::ConnectionFailed);
    // The reason for the failure has to reach the detail text, not just the fact that connecting
    // failed.
    EXPECT_NE(result.error().error.detail().find("connection refused"), std::string::npos)
        << result.error().error.detail();
    EXPECT_TRUE(result.error().retryable);
  }
  // A certificate the client does not trust.
  {
    ProviderStandIn server([](const RecordedRequest&, StandInConnection&) { return json_answer(200, "{}"); },
                           ProviderStandIn::Mode::rogue_tls);
    const auto result = send_transcription_request(request(server.base_url()));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().error.kind(), ErrorKind::ConnectionFailed);
    EXPECT_EQ(failure_category(result.error().error), FailureCategory::tls_trust) << result.error().error.detail();
    // Another attempt would meet the same certificate, so this failure is final, whereas the cut
    // handshake in the next block may be retried.
    EXPECT_FALSE(result.error().retryable);
    // Verification fails before any HTTP is sent, so the server has recorded no request and the
    // API key has not left the client.
    EXPECT_TRUE(server.requests().empty());
  }
  // The server hangs up during the TLS handshake.
  {
    ProviderStandIn server([](const RecordedRequest&, StandInConnection&) { return json_answer(200, "{}"); },
                           ProviderStandIn::Mode::close_during_handshake);
    const auto result = send_transcription_request(request(server.base_url()));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().error.kind(), ErrorKind::ConnectionFailed);
    EXPECT_EQ(failure_category(result.error().error), FailureCategory::connect_eof) << result.error().error.detail();
    EXPECT_TRUE(result.error().retryable);
  }
  // The body stops coming after the head: the attempt's time-out, read in the body phase.
  {
    ProviderStandIn server(answer_first_then([](const RecordedRequest&, StandInConnection& conn) {
      // The head promises 100 bytes and 8 follow, so the client already has a status but waits for
      // 92 more bytes. The result must be the same time-out kind as when no head arrives.
      conn.write_raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"text\":");
      conn.stall();
      return std::optional<StandInResponse>();
    }));
    const auto result = send_on_a_warm_connection(server, request(server.base_url()), 300ms);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().error, AppError(ErrorKind::RequestTimeout));
  }
  // A body cut short by a clean close is not retried: the answer was incomplete, not the network down.
  {
    ProviderStandIn server([](const RecordedRequest&, StandInConnection& conn) {
      // Again 8 of 100 bytes, but here the connection is then closed in order, so the client meets
      // the end of the stream instead of silence.
      conn.write_raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n{\"text\":");
      conn.finish();
      return std::optional<StandInResponse>();
    });
    const auto result = send_transcription_request(request(server.base_url()));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().error.kind(), ErrorKind::ConnectionFailed);
    EXPECT_TRUE(result.error().error.detail().starts_with(
        "error reading response body: connection closed before message completed"))
        << result.error().error.detail();
    EXPECT_FALSE(result.error().retryable);
  }
  // A reset in the middle of the body.
  {
    ProviderStandIn server([](const RecordedRequest&, StandInConnection& conn) {
      conn.write_raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"text\":");
      // Gives the client time to read the head and the first bytes. A reset can discard data that
      // was received but not yet read, and the failure would then be one of sending, without the
      // detail prefix checked below.
      std::this_thread::sleep_for(50ms);
      conn.reset();
      return std::optional<StandInResponse>();
    });
    const auto result = send_transcription_request(request(server.base_url()));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().error.kind(), ErrorKind::ConnectionFailed);
    EXPECT_TRUE(result.error().error.detail().starts_with("error reading response body: "))
        << result.error().error.detail();
    // Unlike the orderly close above, a reset counts as a network fault, so the attempt may be
    // repeated.
    EXPECT_TRUE(result.error().retryable) << result.error().error.detail();
  }
  // A reset before the answer.
  {
    // The request has been read in full, yet no byte of an answer follows. That is still a
    // connection failure that may be retried.
    ProviderStandIn server([](const RecordedRequest&, StandInConnection& conn) {
      conn.reset();
      return std::optional<StandInResponse>();
    });
    const auto result = send_transcription_request(request(server.base_url()));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().error.kind(), ErrorKind::ConnectionFailed) << result.error().error.detail();
    EXPECT_TRUE(result.error().retryable) << result.error().error.detail();
  }
}

// The server stops in the middle of the answer head: no answer arrived, so the send failed and may be tried again.
TEST_F(TranscriptionAttempt, AHeadCutBeforeItsBlankLineIsARetryableConnectionFailure) {
  struct Case {
    const char* name;
    std::string head;
    // Whether the TLS session is ended by its closing alert before the connection goes down. The
    // outcome has to be the same either way.
    bool close_notify;
  };
  // No head here has the blank line that would end it, so the client must not act on the status
  // line or the Retry-After it has already received.
  const std::vector<Case> cases = {
      {"200, TCP close", "HTTP/1.1 200 OK\r\n", false},
      {"200, close_notify", "HTTP/1.1 200 OK\r\n", true},
      {"503, TCP close", "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\n", false},
      {"503, close_notify", "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProviderStandIn server(murmia::testing::cut_head_handler(c.head, c.close_notify));
    const auto result = send_transcription_request(request(server.base_url()));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().error.kind(), ErrorKind::ConnectionFailed);
    EXPECT_TRUE(
        result.error().error.detail().starts_with("error sending request: connection closed before message completed"))
        << result.error().error.detail();
    EXPECT_TRUE(result.error().retryable);
    // The 503 rows contain a status and a wait of one second; neither may show up in the error.
    EXPECT_EQ(result.error().http_status, std::nullopt);
    EXPECT_EQ(result.error().retry_after, std::nullopt);
  }
}

// The wait and the generation id come from the answer head; fields after a chunked body change neither.
TEST_F(TranscriptionAttempt, TrailersChangeNeitherTheWaitNorTheGenerationId) {
  struct Case {
    const char* name;
    std::string status_line;
    // Either empty or a whole line with its CRLF, because the format string puts the blank line
    // that ends the head straight after it.
    std::string head_fields;
    std::string body;
    std::optional<Duration> delay;
    std::optional<std::string> generation_id;
  };
  const std::vector<Case> cases = {
      {"429, no wait in the head", "HTTP/1.1 429 Too Many Requests", "", "{}", std::nullopt, std::nullopt},
      {"429, the head's wait", "HTTP/1.1 429 Too Many Requests", "Retry-After: 3\r\n", "{}", 3s, std::nullopt},
      {"200, no id in the head", "HTTP/1.1 200 OK", "", R"({"text":"ok"})", std::nullopt, std::nullopt},
      {"200, the head's id", "HTTP/1.1 200 OK", "x-generation-id: gen-head\r\n", R"({"text":"ok"})", std::nullopt,
       "gen-head"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The answer is written by hand so that it can have trailers: the chunk size in hex, the body,
    // the zero chunk, then the extra fields. The 13 bytes of the success body give the size line
    // "d", the 2 bytes of the error body "2".
    ProviderStandIn server([&](const RecordedRequest&, StandInConnection& conn) {
      conn.write_raw(
          fmt::format("{}\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n{}\r\n{:x}\r\n{}\r\n0\r\n"
                      "Retry-After: 77\r\nx-generation-id: gen-trailer\r\n\r\n",
                      c.status_line, c.head_fields, c.body.size(), c.body));
      return std::optional<StandInResponse>();
    });
    const auto result = send_transcription_request(request(server.base_url()));
    // Rows with a 200 are checked for their generation id and rows with a 429 for their wait; the
    // other column of a row is not compared.
    if (c.status_line.find(" 200 ") != std::string::npos) {
      ASSERT_TRUE(result) << error_kind_message(result.error().error);
      EXPECT_EQ(result->text, "ok");
      EXPECT_EQ(result->generation_id, c.generation_id);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().error, AppError(ErrorKind::RateLimited));
      // A wait of 77 seconds here, or gen-trailer as the id above, would mean that the trailers
      // had been merged into the head's fields.
      EXPECT_EQ(result.error().retry_after, c.delay);
    }
  }
}

TEST_F(TranscriptionAttempt, AnExactSizeHintOverTheLimitIsRefusedUnread) {
  ProviderStandIn server([](const RecordedRequest&, StandInConnection& conn) {
    // The announced length is 5 * 1024 * 1024 bytes, of which 4 are sent.
    conn.write_raw("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 5242880\r\n\r\n{\"te");
    conn.stall();  // the rest never comes: reading it would run into the time-out
    return std::optional<StandInResponse>();
  });
  auto r = request(server.base_url());
  r.request_timeout = 20s;
  const auto result = send_transcription_request(r);
  ASSERT_FALSE(result);
  // Refused from the header: reading the stalled body would have ended in the time-out instead.
  EXPECT_EQ(result.error().error, AppError(ErrorKind::ResponseMalformed));
  // The head was complete, so its status is reported together with the refusal.
  EXPECT_EQ(result.error().http_status, 200);
}

TEST_F(TranscriptionAttempt, LocalFailuresSendNothing) {
  ProviderStandIn server(
      [](const RecordedRequest&, StandInConnection&) { return json_answer(200, R"({"text":"x"})"); });
  auto r = request(server.base_url());
  r.audio_path = dir / "missing.wav";
  auto result = send_transcription_request(r);
  ASSERT_FALSE(result);
  // An audio file that cannot be read gets the same kind as a network failure. The retry flag sets
  // it apart: sending again would not bring the file back.
  EXPECT_EQ(result.error().error.kind(), ErrorKind::ConnectionFailed);
  // The file system's own text for a missing file (the system's words, so they differ between systems).
  const auto not_found = platform::sys_fs().open(r.audio_path, platform::OpenMode{.read = true});
  ASSERT_FALSE(not_found);
  EXPECT_NE(result.error().error.detail().find(not_found.error().text), std::string::npos)
      << result.error().error.detail();
  EXPECT_FALSE(result.error().retryable);

  // A key with a line break would add header lines: refused before sending, and never echoed.
  r = request(server.base_url());
  // The request was built anew, which puts the audio path back to the existing file, so the key is
  // the sole reason for this refusal.
  r.api_key = "sk-secret\r\nX-Injected: 1";
  result = send_transcription_request(r);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().error.kind(), ErrorKind::ConnectionFailed);
  EXPECT_FALSE(result.error().retryable);
  // The detail is searched for both halves of the key, the part before the line break and the part
  // after it.
  EXPECT_EQ(result.error().error.detail().find("sk-secret"), std::string::npos);
  EXPECT_EQ(result.error().error.detail().find("Injected"), std::string::npos);
  // Checked once at the end, so it covers both the missing file and the refused key.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(TranscriptionAttempt, ACancelAbortsAStalledRequestAtOnce) {
  // Written by the handler and read by the test, hence atomic. It is declared before the server
  // because the handler refers to it until the server is gone.
  std::atomic<bool> stall_over{false};
  ProviderStandIn server([&](const RecordedRequest&, StandInConnection& conn) {
    conn.stall();
    stall_over = true;
    return std::optional<StandInResponse>();
  });
  platform::CancelSignal cancel;
  // Filled on the attempt's thread and read after join, which orders the two accesses.
  std::optional<std::expected<TranscriptionResult, TranscriptionError>> result;
  auto r = request(server.base_url());
  // Far longer than the test should take, so the time-out cannot be what ends the attempt.
  r.request_timeout = 120s;
  std::thread attempt([&] { result = send_transcription_request(r, &cancel); });
  // Waits until the request has arrived; a cancel before that would hit the connecting phase and
  // not a stalled answer.
  ASSERT_TRUE(server.wait_for_requests(1));
  cancel.cancel();
  attempt.join();
  EXPECT_FALSE(stall_over.load());  // the provider is still stalling
  // Checks two things: the optional was filled, and the expected inside it holds an error.
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ(result->error().error, AppError(ErrorKind::Cancelled));
  EXPECT_FALSE(result->error().retryable);
}

TEST_F(TranscriptionAttempt, TwoRequestsShareOneConnection) {
  ProviderStandIn server(
      [](const RecordedRequest&, StandInConnection&) { return json_answer(200, R"({"text":"x"})"); });
  ASSERT_TRUE(send_transcription_request(request(server.base_url())));
  http::HttpClient copy = client;  // a handle of the same client shares its pool
  auto r = request(server.base_url());
  // The second request goes through the copy, so a pool kept for each handle would open a
  // connection of its own.
  r.client = &copy;
  ASSERT_TRUE(send_transcription_request(r));
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].connection, seen[1].connection);
  // The ids above compare the two requests; this count also rules out a connection that was opened
  // and carried no request.
  EXPECT_EQ(server.connections(), 1u);
}

}  // namespace
}  // namespace murmia::transcription
