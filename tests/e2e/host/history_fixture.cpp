// Writes a history database through the program's own store, for the browser tests and the history-page bench,
// or a settings file through the program's own writer:
//   murmia_history_fixture <history.sqlite>   < fixture.json
//   murmia_history_fixture --settings <settings.json>   < members.json   the members laid over the defaults
// The fixture is one JSON object:
//   "recordings": [{ "id", "createdAt", "durationMs", "status", "transcript", "rawAudioPath",
//                    "processedAudioPath", "lastErrorCode", "lastErrorMessage", "provider", "model",
//                    "attemptCount", "cost" }]   every member but "id" and "createdAt" optional
//   "attempts":   [{ "recordingId", "at", "cost", "model", "outcome" }]   each also a usage row
//   "generated":  { "count", "newest", "stepSeconds", "words" }   that many completed rows with made-up
//                 transcripts of `words` words, one every `stepSeconds` back from `newest`
// Times are RFC 3339 texts. Prints the number of rows written.
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <random>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "history/history_store.h"
#include "history/search_text.h"
#include "history/sqlite_db.h"
#include "history/stored_time.h"
#include "settings/settings_decoder.h"
#include "settings/settings_file.h"
#include "settings/settings_json.h"

namespace {

using namespace murmia::history;
using nlohmann::json;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "murmia_history_fixture: %s\n", what.c_str());
  std::exit(1);
}

SystemTime time_of(const json& value, std::string_view what) {
  if (!value.is_string()) fail(fmt::format("{} is not a time text", what));
  auto t = read_rfc3339(value.get<std::string>());
  if (!t) fail(fmt::format("{}: {}", what, t.error()));
  return *t;
}

std::optional<std::string> opt_text(const json& row, const char* key) {
  auto found = row.find(key);
  if (found == row.end() || found->is_null()) return std::nullopt;
  return found->get<std::string>();
}

HistoryRecording recording_of(const json& row) {
  HistoryRecording r;
  r.id = row.at("id").get<std::string>();
  r.created_at = time_of(row.at("createdAt"), "createdAt");
  r.updated_at = r.created_at;
  r.duration_ms = row.value("durationMs", 4000);
  r.raw_audio_path = opt_text(row, "rawAudioPath");
  r.processed_audio_path = opt_text(row, "processedAudioPath");
  r.transcript = opt_text(row, "transcript");
  r.status = parse_recording_status(row.value("status", "completed"));
  r.provider = row.value("provider", "openrouter");
  r.model = row.value("model", "openai/gpt-4o-mini-transcribe");
  r.attempt_count = row.value("attemptCount", 1);
  r.last_error_code = opt_text(row, "lastErrorCode");
  r.last_error_message = opt_text(row, "lastErrorMessage");
  if (auto cost = row.find("cost"); cost != row.end() && cost->is_number()) r.cost = cost->get<double>();
  if (r.status != RecordingStatus::processing) r.completed_at = r.created_at;
  return r;
}

// Many rows in one transaction, straight into the table: the store's one-row insert would take minutes for a
// hundred thousand.
int generate(HistoryStore& store, const json& plan) {
  const int count = plan.value("count", 0);
  const SystemTime newest = time_of(plan.at("newest"), "newest");
  const int step = plan.value("stepSeconds", 60);
  const int words = plan.value("words", 40);
  std::mt19937 rng(7);
  const char* syllables[] = {"ka", "lo", "mi", "ne", "ru", "sa", "ti", "vo", "ze", "pra", "sto", "gle"};
  std::vector<std::string> vocabulary;
  for (int i = 0; i < 1000; ++i) {
    std::string w;
    for (int s = 0; s < 2 + i % 3; ++s) w += syllables[(i * 7 + s * 5 + i / 12) % 12];
    vocabulary.push_back(w + std::to_string(i % 10));
  }
  std::uniform_int_distribution<std::size_t> pick(0, vocabulary.size() - 1);
  auto& db = store.db();
  if (!db.exec("BEGIN;")) fail("begin");
  auto insert = db.prepare(
      "INSERT INTO recordings(id, created_at, updated_at, duration_ms, raw_audio_path, transcript, status, provider, "
      "model, attempt_count, search_text) VALUES(?1,?2,?2,4000,?3,?4,'completed','openrouter',?5,1,?6)");
  if (!insert) fail("prepare");
  const std::string model = "openai/gpt-4o-mini-transcribe";
  for (int n = 0; n < count; ++n) {
    std::string transcript;
    for (int w = 0; w < words; ++w) {
      if (w > 0) transcript += ' ';
      transcript += vocabulary[pick(rng)];
    }
    const std::string id = fmt::format("{:08x}-0000-4000-8000-{:012d}", static_cast<unsigned>(rng()), n);
    (void)insert->bind_text(1, id);
    (void)insert->bind_text(2, format_rfc3339(newest - std::chrono::seconds(static_cast<long long>(n) * step)));
    (void)insert->bind_text(3, id + ".raw.wav");
    (void)insert->bind_text(4, transcript);
    (void)insert->bind_text(5, model);
    (void)insert->bind_text(6, fold_search_text({transcript, "", "", model}));
    if (!insert->run()) fail("insert");
    (void)insert->reset();
  }
  if (!db.exec("COMMIT;")) fail("commit");
  return count;
}

// A whole record, so the program reads the file as its own and never sets it aside as damaged.
int write_settings(const std::filesystem::path& path, const json& members) {
  using namespace murmia::settings;
  json record = settings_to_json_value(default_app_settings());
  record.merge_patch(members);
  auto decoded = deserialize_app_settings_value(record);
  if (!decoded) fail(decoded.error().message);
  if (auto ok = save_settings_file(*decoded, path); !ok) fail(murmia::format_app_error_debug(ok.error()));
  std::printf("1\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool settings = argc == 3 && std::string_view(argv[1]) == "--settings";
  if (argc != 2 && !settings) {
    fail("usage: murmia_history_fixture [--settings <settings.json> | <history.sqlite>] < fixture.json");
  }
  json plan;
  try {
    std::ostringstream input;
    input << std::cin.rdbuf();
    plan = json::parse(input.str());
  } catch (const json::exception& e) {
    fail(e.what());
  }
  if (settings) return write_settings(argv[2], plan);
  auto opened = open_history_database(argv[1]);
  if (!opened) fail(murmia::format_app_error_debug(opened.error()));
  HistoryStore& store = *opened;
  int written = 0;
  try {
    for (const json& row : plan.value("recordings", json::array())) {
      if (auto ok = insert_recording(store, recording_of(row)); !ok) fail(murmia::format_app_error_debug(ok.error()));
      ++written;
    }
    int serial = 0;
    for (const json& row : plan.value("attempts", json::array())) {
      TranscriptionAttempt a;
      a.id = fmt::format("00000000-0000-4000-8000-{:012d}", ++serial);
      a.recording_id = row.at("recordingId").get<std::string>();
      a.started_at = time_of(row.at("at"), "at");
      a.ended_at = a.started_at;
      a.outcome = row.value("outcome", "success");
      auto count = count_recording_attempts(store, a.recording_id);
      if (!count) fail(murmia::format_app_error_debug(count.error()));
      a.attempt_number = *count + 1;
      std::optional<double> cost;
      if (auto c = row.find("cost"); c != row.end() && c->is_number()) cost = c->get<double>();
      if (auto ok = insert_transcription_attempt(store, a, cost, opt_text(row, "model"), std::nullopt); !ok) {
        fail(murmia::format_app_error_debug(ok.error()));
      }
    }
    if (auto g = plan.find("generated"); g != plan.end()) written += generate(store, *g);
  } catch (const json::exception& e) {
    fail(e.what());
  }
  std::printf("%d\n", written);
  return 0;
}
