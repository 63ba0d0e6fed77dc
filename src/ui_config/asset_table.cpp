/*
 * Looks up embedded files by path and gives them either as stored, Brotli-compressed, or unpacked
 * into a new string. The lookups by path share one binary search over a table that has to be
 * sorted. Script hashes come from the same `assets_` data.
 */
#include <brotli/decode.h>

#include <algorithm>

#include "ui_config/embedded_assets.h"

namespace murmia::ui_config {

const EmbeddedFile* AssetTable::find(std::string_view path) const {
  // In a table out of order this search could miss a path that is there. It gives the first entry
  // not below `path`, so equality still has to be tested.
  auto it = std::lower_bound(assets_.files.begin(), assets_.files.end(), path,
                             [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
  if (it == assets_.files.end() || it->path != path) return nullptr;
  return &*it;
}

bool AssetTable::contains(std::string_view path) const { return find(path) != nullptr; }

std::optional<std::span<const unsigned char>> AssetTable::stored(std::string_view path) const {
  const EmbeddedFile* f = find(path);
  if (!f) return std::nullopt;
  return std::span<const unsigned char>(f->data, f->size);
}

std::optional<std::string> AssetTable::get(std::string_view path) const {
  const EmbeddedFile* f = find(path);
  if (!f) return std::nullopt;
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::string out;
  std::size_t avail_in = f->size;
  const std::uint8_t* next_in = f->data;
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  char buffer[16384];
  // The whole input is offered at once, so each round only empties the buffer: 40000 bytes can
  // arrive as 16384, 16384 and 7232. If the decoder wants more input, the data is cut short; the
  // loop ends and the result is none.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::size_t avail_out = sizeof buffer;
    auto* next_out = reinterpret_cast<std::uint8_t*>(buffer);
    result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(buffer, sizeof buffer - avail_out);
  }
  BrotliDecoderDestroyInstance(state);
  if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

std::vector<std::string> AssetTable::paths() const {
  std::vector<std::string> out;
  for (const EmbeddedFile& f : assets_.files) out.emplace_back(f.path);
  return out;
}

std::vector<std::string> AssetTable::script_hashes() const {
  return {assets_.script_hashes.begin(), assets_.script_hashes.end()};
}

std::vector<std::string> AssetTable::inline_script_hashes(std::string_view page) const {
  for (const EmbeddedPageHashes& p : assets_.page_hashes) {
    if (p.page == page) return {p.inline_script_hashes.begin(), p.inline_script_hashes.end()};
  }
  return {};
}

}  // namespace murmia::ui_config
