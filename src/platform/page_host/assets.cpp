// The page host's assets: the embedded pages (with their nonces, the bridge and the content security policy), the
// bridge script, and files of the asset scope: resolved and checked against the scope, opened once, sent in
// pieces, with one byte range.
#include <sodium.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "platform/glob.h"
#include "platform/page_host/host.h"
#include "platform/path_text.h"
#include "platform/served_file.h"

namespace murmia::platform::page_host {
namespace {

constexpr std::string_view script_nonce_placeholder = "__MURMIA_SCRIPT_NONCE__";
constexpr std::string_view style_nonce_placeholder = "__MURMIA_STYLE_NONCE__";
// Answers from the scope leave in pieces of this size, so a large file never sits in memory.
constexpr std::size_t file_piece_bytes = 64 * 1024;

std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::string_view extension(std::string_view path) {
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return path.substr(dot);
}

// Types of the embedded front end.
std::string_view page_mime_type(std::string_view path) {
  std::string_view ext = extension(path);
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".png") return "image/png";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".json") return "application/json";
  if (ext == ".ico") return "image/x-icon";
  if (ext == ".woff2") return "font/woff2";
  return "application/octet-stream";
}

// Only recordings are played from the scope; anything else there is handed over as an inert download.
std::optional<std::string_view> scope_audio_type(std::string_view path) {
  if (extension(path) == ".wav") return "audio/wav";
  return std::nullopt;
}

// The one range an answer from the scope carries. A list of ranges gets its first: an answer never grows with
// the number of ranges asked for.
struct ByteRange {
  enum class Kind { whole, part, unsatisfiable } kind = Kind::whole;
  std::uint64_t first = 0, last = 0;
};

ByteRange parse_range(std::string_view header, std::uint64_t size) {
  ByteRange whole;
  if (!header.starts_with("bytes=")) return whole;
  std::string_view range_spec = header.substr(6);
  range_spec = range_spec.substr(0, range_spec.find(','));
  while (!range_spec.empty() && (range_spec.front() == ' ' || range_spec.front() == '\t')) range_spec.remove_prefix(1);
  while (!range_spec.empty() && (range_spec.back() == ' ' || range_spec.back() == '\t')) range_spec.remove_suffix(1);
  auto dash = range_spec.find('-');
  if (dash == std::string_view::npos) return whole;
  std::string_view a = range_spec.substr(0, dash), b = range_spec.substr(dash + 1);
  ByteRange out{ByteRange::Kind::part};
  if (a.empty()) {
    if (!all_digits(b)) return whole;
    std::uint64_t n = std::stoull(std::string(b));
    if (n == 0 || size == 0) return {ByteRange::Kind::unsatisfiable};
    out.first = n >= size ? 0 : size - n;
    out.last = size - 1;
    return out;
  }
  if (!all_digits(a) || (!b.empty() && !all_digits(b))) return whole;
  out.first = std::stoull(std::string(a));
  std::uint64_t last = b.empty() ? UINT64_MAX : std::stoull(std::string(b));
  if (last < out.first) return whole;
  if (out.first >= size) return {ByteRange::Kind::unsatisfiable};
  out.last = std::min(last, size - 1);
  return out;
}

}  // namespace

std::string HostState::policy_for(std::string_view origin, std::string_view page,
                                  const std::vector<std::string>& script_nonces,
                                  const std::vector<std::string>& style_nonces) const {
  std::string out;
  for (const auto& [name, sources] : options.csp) {
    if (!out.empty()) out += "; ";
    out += name;
    for (const std::string& s : sources) {
      out += ' ';
      out += (s == options.ipc_http_origin || s == options.asset_http_origin) ? std::string(origin) : s;
    }
    if (name == "script-src") {
      for (const std::string& h : options.script_hashes) out += " " + h;
      if (options.inline_script_hashes) {
        for (const std::string& h : options.inline_script_hashes(page)) out += " " + h;
      }
      for (const std::string& n : script_nonces) out += " 'nonce-" + n + "'";
    }
    if (name == "style-src") {
      for (const std::string& n : style_nonces) out += " 'nonce-" + n + "'";
    }
  }
  return out;
}

std::vector<std::string> HostState::replace_placeholders(std::string& html, std::string_view placeholder) {
  std::vector<std::string> nonces;
  std::size_t pos = 0;
  while ((pos = html.find(placeholder, pos)) != std::string::npos) {
    std::string nonce = base64(random_bytes(16));
    html.replace(pos, placeholder.size(), nonce);
    pos += nonce.size();
    nonces.push_back(std::move(nonce));
  }
  return nonces;
}

bool HostState::in_scope(const Path& canonical) const {
  std::string text = platform::generic_path_text(canonical);
  for (const std::string& glob : options.asset_scope) {
    // The literal folders before the first wildcard are resolved too, so a scope root reached through a
    // symbolic link still matches its canonical files.
    std::size_t wild = glob.find_first_of("*?");
    std::string prefix = glob.substr(0, wild == std::string::npos ? glob.size() : glob.rfind('/', wild));
    std::string rest = glob.substr(prefix.size());
    auto root = sys_fs().canonicalize(platform::path_of_name(prefix));
    if (!root) continue;
    if (glob_match(platform::generic_path_text(*root) + rest, text)) return true;
  }
  return false;
}

void Session::serve_bridge() {
  std::string script;
  for (const std::string& line : host_.options.startup_scripts) script += line + "\n";
  script += bridge_script();
  send(response(http::status::ok, std::move(script), "text/javascript; charset=utf-8"), true);
}

void Session::serve_page(std::string path) {
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  // A window's folder is its own page, and so is the last fallback: the overlay's address never shows the main
  // page, which would run there without the main window's rights.
  const std::string own_page = "/" + window_->page;
  if (path == "/") path = own_page;
  std::optional<std::string> content;
  std::string served = path;
  const std::string candidates[] = {path, path + ".html", (path.ends_with('/') ? path : path + "/") + "index.html",
                                    own_page};
  for (const std::string& c : candidates) {
    if (!host_.options.asset_lookup) break;
    content = host_.options.asset_lookup(c);
    if (content) {
      served = c;
      break;
    }
  }
  if (!content) return refuse(404, "not found", true);
  if (!served.ends_with(".html")) {
    return send(response(http::status::ok, std::move(*content), page_mime_type(served)), true);
  }
  std::string html = std::move(*content);
  auto script_nonces = HostState::replace_placeholders(html, script_nonce_placeholder);
  auto style_nonces = HostState::replace_placeholders(html, style_nonce_placeholder);
  // The base keeps relative addresses under the window's prefix also for fallback paths like "/a/b".
  std::string inject =
      fmt::format("<base href=\"/w/{}/\"><script src=\"./__murmia/bridge.js\"></script>", window_->secret);
  if (auto head = html.find("<head>"); head != std::string::npos) {
    html.insert(head + 6, inject);
  } else {
    html.insert(0, inject);
  }
  // A page answer leaves the window's listeners alone: they belong to the page's stream.
  Response res = response(http::status::ok, std::move(html), "text/html; charset=utf-8");
  res.set("Content-Security-Policy", host_.policy_for(origin_, served, script_nonces, style_nonces));
  send(std::move(res), true);
}

// A file of the scope: resolved, opened once without following a final link, and then judged by what was
// opened, so a file swapped in after the check is never served. It leaves in pieces from that descriptor.
void Session::serve_asset(const std::string& requested) {
  Path path = platform::path_of_name(requested);
  if (!path.is_absolute()) return refuse(403, "path outside the asset scope", true);
  auto canonical = sys_fs().canonicalize(path);
  if (!canonical) {
    // Whether a file outside the scope exists is not the page's business.
    bool inside = host_.in_scope(path.lexically_normal());
    return inside ? refuse(404, "not found", true) : refuse(403, "path outside the asset scope", true);
  }
  if (!host_.in_scope(*canonical)) return refuse(403, "path outside the asset scope", true);
  std::shared_ptr<platform::ServedFile> file = platform::ServedFile::open(*canonical);
  if (!file) return refuse(404, "not found", true);
  std::optional<Path> opened = file->real_path();
  if (!opened || *opened != *canonical || !host_.in_scope(*opened)) {
    return refuse(403, "path outside the asset scope", true);
  }
  const std::uint64_t size = file->size();
  const Request& req = parser_->get();
  ByteRange range;
  std::size_t ranges = count(req, http::field::range);
  if (ranges > 1) return refuse(400, "repeated Range header", true);
  // The answers carry no validator (no ETag, no Last-Modified), so no If-Range can match: the whole file goes.
  if (ranges == 1 && count(req, http::field::if_range) == 0) range = parse_range(req[http::field::range], size);

  http::response<http::empty_body> head{http::status::ok, req.version()};
  head.set("X-Content-Type-Options", "nosniff");
  head.set("Referrer-Policy", "no-referrer");
  head.set(http::field::cache_control, "no-store");
  head.set(http::field::accept_ranges, "bytes");
  head.set("Content-Security-Policy", "sandbox");
  if (auto audio = scope_audio_type(platform::generic_path_text(*canonical))) {
    head.set(http::field::content_type, *audio);
  } else {
    head.set(http::field::content_type, "application/octet-stream");
    head.set(http::field::content_disposition, "attachment");
  }
  if (range.kind == ByteRange::Kind::unsatisfiable) {
    Response res =
        response(http::status::range_not_satisfiable, json_text("range not satisfiable"), "application/json");
    res.set(http::field::content_range, fmt::format("bytes */{}", size));
    return send(std::move(res), true);
  }
  std::uint64_t first = 0, length = size;
  if (range.kind == ByteRange::Kind::part) {
    head.result(http::status::partial_content);
    head.set(http::field::content_range, fmt::format("bytes {}-{}/{}", range.first, range.last, size));
    first = range.first;
    length = range.last - range.first + 1;
  }
  bool keep_alive = parser_->get().keep_alive() && !host_.stopping;
  head.keep_alive(keep_alive);
  head.content_length(length);
  auto shared = std::make_shared<http::response<http::empty_body>>(std::move(head));
  auto serializer = std::make_shared<http::response_serializer<http::empty_body>>(*shared);
  stream_.expires_after(host_.options.write_timeout);
  http::async_write_header(stream_, *serializer,
                           [self = shared_from_this(), shared, serializer, file, first, length, keep_alive](
                               beast::error_code ec, std::size_t) {
                             if (ec) return self->close();
                             if (self->head_only_) return self->after_answer(keep_alive);
                             self->send_piece(file, first, length, keep_alive);
                           });
}

void Session::after_answer(bool keep_alive) {
  if (!keep_alive) return close();
  wait_for_request();
}

void Session::send_piece(std::shared_ptr<platform::ServedFile> file, std::uint64_t offset, std::uint64_t remaining,
                         bool keep_alive) {
  if (remaining == 0) return after_answer(keep_alive);
  auto piece = std::make_shared<std::string>(std::min<std::uint64_t>(remaining, file_piece_bytes), '\0');
  std::int64_t n = file->read_at(offset, piece->data(), piece->size());
  // The length is already promised: a file that shrank ends the connection.
  if (n <= 0) return close();
  piece->resize(static_cast<std::size_t>(n));
  stream_.expires_after(host_.options.write_timeout);
  net::async_write(
      stream_, net::buffer(*piece),
      [self = shared_from_this(), file, piece, offset, remaining, keep_alive](beast::error_code ec, std::size_t sent) {
        if (ec) return self->close();
        self->send_piece(file, offset + sent, remaining - sent, keep_alive);
      });
}

}  // namespace murmia::platform::page_host
