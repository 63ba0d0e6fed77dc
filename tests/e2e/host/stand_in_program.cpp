// The HTTPS provider stand-in as a program of its own, for the browser tests that drive the real program: it
// prints one JSON line {"base", "ca"} once it listens on 127.0.0.1, then takes one JSON command per line on
// standard input and answers each with one JSON line. Standard input closing ends it.
//
//   {"op":"script","key":K,"answers":[{status, headers:[[n,v]], body, delayMs, stall}]}
//       queues answers for the requests whose multipart "model" field is K, else whose path ends with K, else
//       key "*"; the last answer of a queue repeats.
//   {"op":"requests"}  every request so far, its multipart fields parsed, with "headAtNs" (when its head had
//                      arrived whole) and "answeredAtNs" (when its answer was handed to the connection, absent while
//                      none was): nanoseconds of the monotonic clock, the one a bench on this machine reads too
//   {"op":"release"}   lets stalled answers go on: each is then written as scripted
//   {"op":"closed"}    connections ended so far
#include <chrono>
#include <cstdio>
#include <deque>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/stand_in/provider_stand_in.h"

namespace {

using murmia::testing::ProviderStandIn;
using murmia::testing::RecordedRequest;
using murmia::testing::StandInConnection;
using murmia::testing::StandInResponse;
using nlohmann::json;

struct Answer {
  StandInResponse response;
  int delay_ms = 0;
  bool stall = false;
};

std::mutex script_mutex;
std::map<std::string, std::deque<Answer>> scripts;

// When each request was answered, by the time its head arrived (which names it among the recorded requests).
std::mutex answered_mutex;
std::map<std::chrono::steady_clock::rep, std::chrono::steady_clock::rep> answered_at;

std::chrono::steady_clock::rep monotonic_ns(std::chrono::steady_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

std::string path_of(const std::string& target) { return target.substr(0, target.find('?')); }

// The multipart/form-data parts of a request: text parts by value, file parts by name, type and size.
json multipart_fields(const RecordedRequest& request) {
  json fields = json::object();
  auto type = request.header("content-type");
  if (!type) return fields;
  auto at = type->find("boundary=");
  if (at == std::string::npos) return fields;
  std::string boundary = type->substr(at + 9);
  if (boundary.size() >= 2 && boundary.front() == '"') boundary = boundary.substr(1, boundary.size() - 2);
  const std::string delimiter = "--" + boundary;
  const std::string& body = request.body;
  std::size_t pos = body.find(delimiter);
  while (pos != std::string::npos) {
    pos += delimiter.size();
    if (body.compare(pos, 2, "--") == 0) break;
    const std::size_t head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string::npos) break;
    const std::string head = body.substr(pos, head_end - pos);
    const std::size_t next = body.find("\r\n" + delimiter, head_end + 4);
    if (next == std::string::npos) break;
    // A file part is only measured: an upload of many megabytes is not copied.
    const std::string_view value = std::string_view(body).substr(head_end + 4, next - head_end - 4);
    auto quoted = [&](const std::string& key) -> std::optional<std::string> {
      auto k = head.find(key + "=\"");
      if (k == std::string::npos) return std::nullopt;
      k += key.size() + 2;
      return head.substr(k, head.find('"', k) - k);
    };
    std::string content_type;
    if (auto c = head.find("Content-Type: "); c != std::string::npos) {
      content_type = head.substr(
          c + 14, head.find("\r\n", c) == std::string::npos ? std::string::npos : head.find("\r\n", c) - c - 14);
    }
    if (auto name = quoted("name")) {
      if (auto filename = quoted("filename")) {
        fields[*name] = {{"filename", *filename}, {"contentType", content_type}, {"size", value.size()}};
      } else {
        fields[*name] = std::string(value);
      }
    }
    pos = next + 2;
  }
  return fields;
}

std::optional<Answer> next_answer(const RecordedRequest& request) {
  std::lock_guard lock(script_mutex);
  auto fields = multipart_fields(request);
  std::vector<std::string> keys;
  if (auto model = fields.find("model"); model != fields.end() && model->is_string()) keys.push_back(*model);
  const std::string path = path_of(request.target);
  for (const auto& [key, queue] : scripts) {
    if (key != "*" && path.size() >= key.size() && path.compare(path.size() - key.size(), key.size(), key) == 0) {
      keys.push_back(key);
    }
  }
  keys.push_back("*");
  for (const auto& key : keys) {
    auto found = scripts.find(key);
    if (found == scripts.end() || found->second.empty()) continue;
    Answer answer = found->second.front();
    if (found->second.size() > 1) found->second.pop_front();
    return answer;
  }
  return std::nullopt;
}

Answer parse_answer(const json& item) {
  Answer answer;
  answer.response.status = item.value("status", 200);
  if (auto headers = item.find("headers"); headers != item.end() && headers->is_array()) {
    for (const auto& pair : *headers) answer.response.headers.emplace_back(pair.at(0), pair.at(1));
  }
  if (auto body = item.find("body"); body != item.end()) {
    answer.response.body = body->is_string() ? body->get<std::string>() : body->dump();
  }
  answer.delay_ms = item.value("delayMs", 0);
  answer.stall = item.value("stall", false);
  return answer;
}

json describe(const RecordedRequest& request) {
  json headers = json::array();
  for (const auto& [name, value] : request.headers) headers.push_back({name, value});
  json out = {{"method", request.method},
              {"target", request.target},
              {"headers", headers},
              {"fields", multipart_fields(request)},
              {"bodySize", request.body.size()},
              {"connection", request.connection},
              {"headAtNs", monotonic_ns(request.head_at)}};
  std::lock_guard lock(answered_mutex);
  if (auto at = answered_at.find(monotonic_ns(request.head_at)); at != answered_at.end())
    out["answeredAtNs"] = at->second;
  return out;
}

}  // namespace

int main() {
  ProviderStandIn stand_in(
      [](const RecordedRequest& request, StandInConnection& connection) -> std::optional<StandInResponse> {
        auto answer = next_answer(request);
        if (!answer) return StandInResponse{404, {{"Content-Type", "application/json"}}, R"({"error":"not scripted"})"};
        if (answer->delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(answer->delay_ms));
        // A stalled answer is held until the test lets it go, then written as scripted (to whoever still listens).
        if (answer->stall) connection.stall();
        {
          std::lock_guard lock(answered_mutex);
          answered_at[monotonic_ns(request.head_at)] = monotonic_ns(std::chrono::steady_clock::now());
        }
        return answer->response;
      });
  std::cout << json{{"base", stand_in.base_url()}, {"ca", murmia::testing::TestCertificates::get().ca_file}}.dump()
            << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    json out;
    auto command = json::parse(line, nullptr, false);
    const std::string op = command.is_object() ? command.value("op", "") : "";
    if (op == "script") {
      std::deque<Answer> queue;
      for (const auto& item : command.value("answers", json::array())) queue.push_back(parse_answer(item));
      std::lock_guard lock(script_mutex);
      scripts[command.value("key", "*")] = std::move(queue);
      out = {{"ok", true}};
    } else if (op == "requests") {
      json list = json::array();
      for (const auto& request : stand_in.requests()) list.push_back(describe(request));
      out = {{"requests", list}};
    } else if (op == "release") {
      stand_in.release();
      out = {{"ok", true}};
    } else if (op == "closed") {
      out = {{"closed", stand_in.closed()}};
    } else {
      out = {{"error", "unknown command"}};
    }
    std::cout << out.dump() << std::endl;
  }
  stand_in.release();
  return 0;
}
