/*
 * Converts float samples to mono 16-bit PCM WAV files and reads such files back. The writers put
 * down a header with zero sizes, gather converted samples in a small buffer through BufferedOut,
 * and patch the two size fields once the length is known, so a file without its finishing step
 * still declares no samples. On the reading side WavParser walks the chunks through the reader's
 * own buffer and leaves it at the first sample, where read_i16 and append_pcm16_as_float carry on
 * from the same buffer indices. validate_capture_wav is the gate in front of the duration probe
 * and the full read, and the code after it relies on the format and length limits it checks.
 */
#include "audio/wav_file.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>

namespace murmia::audio {

namespace {

// Stored samples to floats, `count` of them from `in` to `out`.
void pcm16_bytes_to_float(const std::byte* in, std::size_t count, float* out) {
  for (std::size_t i = 0; i < count; ++i) {
    const auto lo = std::to_integer<unsigned>(in[2 * i]);
    const auto hi = std::to_integer<unsigned>(in[2 * i + 1]);
    // The value is built from bytes, low one first, so the result does not depend on the host's
    // byte order. Bytes 00 80 give 0x8000, which is -32768 as a signed sample and -1.0 as a float.
    out[i] = pcm16_to_float(static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8))));
  }
}

// Many samples are read this many bytes at a time, straight from the file past the read-ahead buffer.
constexpr std::size_t block_read_bytes = 256 * 1024;

// Floats to stored samples, `count` of them from `in` to `out` (two bytes each, low byte first).
void float_to_pcm16_bytes(const float* in, std::size_t count, std::byte* out) {
  for (std::size_t i = 0; i < count; ++i) {
    // Going through an unsigned value keeps the mask and shift free of sign extension: -2 becomes
    // 0xFFFE and is stored as FE FF.
    const auto u = static_cast<std::uint16_t>(float_to_pcm16(in[i]));
    out[2 * i] = std::byte(u & 0xff);
    out[2 * i + 1] = std::byte(u >> 8);
  }
}

constexpr std::uint32_t capture_sample_rate = 48000;
constexpr const char* short_read_text = "Failed to read enough bytes.";

WavError io_wav_error(const platform::IoError& e) { return WavError{WavError::Kind::io, e.text}; }
WavError format_error(const char* reason) {
  return WavError{WavError::Kind::format, std::string("Ill-formed WAVE file: ") + reason};
}
// Used where the header names an encoding or a sample width that the parser does not handle, as
// opposed to format_error, which reports fields that are malformed or contradict one another.
WavError unsupported_error() {
  return WavError{WavError::Kind::unsupported, "The wave format of the file is not supported."};
}

void put_u16(std::byte* at, std::uint16_t v) {
  at[0] = std::byte(v & 0xff);
  at[1] = std::byte(v >> 8);
}
void put_u32(std::byte* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = std::byte((v >> (8 * i)) & 0xff);
}

// Builds the plain header: a 16-byte fmt chunk for one channel of 16-bit PCM, then the data
// chunk's tag and size. The samples follow directly at offset 44.
std::array<std::byte, wav_header_bytes> header_bytes(std::uint32_t sample_rate, std::uint32_t data_bytes) {
  std::array<std::byte, wav_header_bytes> h{};
  std::memcpy(h.data(), "RIFF", 4);
  // The RIFF size counts what follows its own field: 36 more header bytes plus the data, so 1000
  // data bytes give 1036. Zero data bytes stand for a header whose sizes are still to come, and
  // both fields are then 0.
  put_u32(h.data() + 4, data_bytes == 0 ? 0 : data_bytes + 36);
  std::memcpy(h.data() + 8, "WAVE", 4);
  std::memcpy(h.data() + 12, "fmt ", 4);
  put_u32(h.data() + 16, 16);
  put_u16(h.data() + 20, 1);
  put_u16(h.data() + 22, 1);
  put_u32(h.data() + 24, sample_rate);
  // Bytes per second for one channel of two bytes: 48000 Hz gives 96000. The parser refuses a file
  // where this disagrees with the rate and the block size.
  put_u32(h.data() + 28, sample_rate * 2);
  put_u16(h.data() + 32, 2);
  put_u16(h.data() + 34, 16);
  std::memcpy(h.data() + 36, "data", 4);
  put_u32(h.data() + 40, data_bytes);
  return h;
}

// The shared byte work of the whole-buffer writer and the capture writer: an 8 KiB buffer in front of the file
// and the size patch at the end.
struct BufferedOut {
  // Both are borrowed from the caller. A BufferedOut may therefore be made anew for each call,
  // while pending bytes stay in the writer's buffer between calls.
  platform::File& file;
  std::vector<std::byte>& buffer;

  std::expected<void, WavError> flush() {
    if (buffer.empty()) return {};
    auto w = file.write_all(std::span<const std::byte>(buffer.data(), buffer.size()));
    // Emptied before the result is looked at, so bytes of a failed write are not sent again by a
    // later flush. The capacity stays for reuse.
    buffer.clear();
    if (!w) return std::unexpected(io_wav_error(w.error()));
    return {};
  }
  // Converts and stores all of `samples`, flushing whenever the buffer is full: the same bytes and writes as
  // storing them one by one; `stored` counts those that reached the buffer.
  std::expected<void, WavError> put_samples(std::span<const float> samples, std::uint64_t& stored) {
    while (!samples.empty()) {
      // The flush waits until another sample needs the space, so a full buffer can remain pending
      // when the call returns. Starting empty, 10000 samples are taken as 4096, 4096 and 1808: two
      // writes happen here and 3616 bytes stay buffered.
      if (buffer.size() + 2 > wav_buffer_bytes) {
        if (auto f = flush(); !f) return f;
      }
      const std::size_t room = (wav_buffer_bytes - buffer.size()) / 2;
      const std::size_t n = std::min(room, samples.size());
      const std::size_t at = buffer.size();
      // The writers reserve wav_buffer_bytes up front, and n is limited by the room left, so this
      // does not reallocate.
      buffer.resize(at + 2 * n);
      float_to_pcm16_bytes(samples.data(), n, buffer.data() + at);
      samples = samples.subspan(n);
      stored += n;
    }
    return {};
  }
  // Writes what is buffered and flushes the file's data to the disk.
  std::expected<void, WavError> sync() {
    // The buffer has to go out first, or the disk flush would miss its samples. The header sizes
    // are left alone here: they remain 0 until finish().
    if (auto f = flush(); !f) return f;
    if (auto s = file.sync_all(); !s) return std::unexpected(io_wav_error(s.error()));
    return {};
  }
  // Ends the file: pending samples, then the sizes, then the optional disk flush, then the close.
  // The flush must come before the seeks because it writes at the current file position, which has
  // to be the end of the data. Afterwards the file is closed, so nothing more can be appended.
  std::expected<void, WavError> finish(std::uint64_t data_bytes, WavDurability durability) {
    if (auto f = flush(); !f) return f;
    // Both size fields are 32 bits wide, and the RIFF size is the larger of the two, so testing it
    // covers both. The largest data length that passes is 4294967259 bytes. On this error the
    // samples are already in the file but the header still says 0.
    if (data_bytes + 36 > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(WavError{WavError::Kind::format, "Too much data written to the WAVE file."});
    }
    std::array<std::byte, 4> field{};
    put_u32(field.data(), static_cast<std::uint32_t>(data_bytes + 36));
    // Offset 4 holds the RIFF size and offset 40 the data size, matching header_bytes.
    if (auto s = file.seek(4, SEEK_SET); !s) return std::unexpected(io_wav_error(s.error()));
    if (auto w = file.write_all(field); !w) return std::unexpected(io_wav_error(w.error()));
    put_u32(field.data(), static_cast<std::uint32_t>(data_bytes));
    if (auto s = file.seek(40, SEEK_SET); !s) return std::unexpected(io_wav_error(s.error()));
    if (auto w = file.write_all(field); !w) return std::unexpected(io_wav_error(w.error()));
    // Done after both patches so that the disk gets the final sizes too, and before the close
    // because it needs the open file.
    if (durability == WavDurability::synced) {
      if (auto s = file.sync_all(); !s) return std::unexpected(io_wav_error(s.error()));
    }
    // The close is checked as well, since a system may report a delayed write error only at that
    // point.
    if (auto c = file.close(); !c) return std::unexpected(io_wav_error(c.error()));
    return {};
  }
};

// Creates or empties the file and writes the provisional header straight to it, not through a
// buffer. The file position is then 44, where the first flush of samples has to land.
std::expected<platform::File, WavError> create_with_header(const std::filesystem::path& path,
                                                           std::uint32_t sample_rate) {
  platform::OpenMode mode;
  mode.write = true;
  mode.create = true;
  mode.truncate = true;
  auto file = platform::sys_fs().open(path, mode);
  if (!file) return std::unexpected(io_wav_error(file.error()));
  const auto header = header_bytes(sample_rate, 0);
  if (auto w = file->write_all(header); !w) return std::unexpected(io_wav_error(w.error()));
  return std::move(*file);
}

}  // namespace

// Reads a RIFF header through the reader's buffer and leaves it at the first sample.
class WavParser {
 public:
  // Works directly on the reader's file, buffer and spec and keeps a reference to it, so the
  // reader must not be moved or destroyed while the parser is still in use.
  explicit WavParser(WavReader& r) : r_(r) {}

  // After a successful parse() this is the file offset of the first sample. The file's own
  // position is usually further on, because the buffer has read ahead.
  std::uint64_t position() const { return position_; }

  std::expected<void, WavError> parse() {
    r_.buffered_begin_ = r_.buffered_end_ = 0;
    position_ = 0;
    std::array<std::byte, 4> tag{};
    if (auto e = read(tag.data(), 4); !e) return e;
    if (std::memcmp(tag.data(), "RIFF", 4) != 0) return std::unexpected(format_error("no RIFF tag found"));
    if (auto e = read(tag.data(), 4); !e) return e;  // RIFF size: not trusted, files may be unfinished
    if (auto e = read(tag.data(), 4); !e) return e;
    if (std::memcmp(tag.data(), "WAVE", 4) != 0) return std::unexpected(format_error("no WAVE tag found"));

    bool have_fmt = false;
    std::uint16_t block_align = 0;
    // Ends at the data chunk or with an error. A file that has no data chunk runs out of bytes in
    // one of the reads and fails as a short read.
    for (;;) {
      if (auto e = read(tag.data(), 4); !e) return e;
      auto len = read_u32();
      if (!len) return std::unexpected(len.error());
      if (std::memcmp(tag.data(), "fmt ", 4) == 0) {
        auto f = parse_fmt(*len, block_align);
        if (!f) return f;
        have_fmt = true;
      } else if (std::memcmp(tag.data(), "data", 4) == 0) {
        // This test must come before the modulo below: block_align is 0 until a fmt chunk has been
        // accepted, and parse_fmt accepts none with a zero block size.
        if (!have_fmt) return std::unexpected(format_error("missing fmt chunk"));
        if (*len % block_align != 0) {
          return std::unexpected(format_error("data chunk length is not a multiple of sample size"));
        }
        // The block size covers one sample of every channel, so dividing by the channels gives the
        // bytes of a single sample. For 16-bit stereo, 4 / 2 = 2, and a 400-byte chunk declares
        // 200 samples, which are 100 frames.
        const std::uint32_t bytes_per_sample = block_align / r_.wav_spec_.channels;
        r_.declared_samples_ = *len / bytes_per_sample;
        return {};
      } else {
        // Chunks we do not use (LIST, fact, ...) are skipped, with RIFF's pad byte after odd lengths.
        if (auto e = skip(static_cast<std::uint64_t>(*len) + (*len & 1u)); !e) return e;
      }
    }
  }

 private:
  // Reads and cross-checks the fmt chunk. The block size and the reader's spec are set only after
  // all checks have passed, so a refused chunk leaves both as they were.
  std::expected<void, WavError> parse_fmt(std::uint32_t len, std::uint16_t& block_align) {
    if (len < 16) return std::unexpected(format_error("invalid fmt chunk size"));
    // Separate statements keep the six reads in file order. Their results are checked together
    // afterwards, before any value is used.
    auto tag = read_u16();
    auto channels = read_u16();
    auto rate = read_u32();
    auto byte_rate = read_u32();
    auto align = read_u16();
    auto bits = read_u16();
    for (auto* e : {&tag, &channels, &align, &bits}) {
      if (!*e) return std::unexpected(e->error());
    }
    if (!rate) return std::unexpected(rate.error());
    if (!byte_rate) return std::unexpected(byte_rate.error());

    bool is_float = false;
    std::uint32_t consumed = 16;
    // Tag 1 is integer PCM and tag 3 is IEEE float. The 18-byte form adds a two-byte extension
    // size, which is read to stay in step with the chunk but not interpreted.
    if (*tag == 1 || *tag == 3) {
      if (len != 16 && len != 18) return std::unexpected(format_error("unexpected fmt chunk size"));
      if (len == 18) {
        if (auto cb = read_u16(); !cb) return std::unexpected(cb.error());
        consumed = 18;
      }
      is_float = *tag == 3;
    } else if (*tag == 0xFFFE) {
      // The extensible form is the 16 basic bytes, a 2-byte extension size, 2 bytes of valid bits,
      // a 4-byte channel mask and a 16-byte GUID. The extension size must be 22, the bytes that
      // follow it.
      if (len != 40) return std::unexpected(format_error("unexpected WAVEFORMATEXTENSIBLE size"));
      auto cb = read_u16();
      auto valid_bits = read_u16();
      auto mask = read_u32();
      if (!cb) return std::unexpected(cb.error());
      if (!valid_bits) return std::unexpected(valid_bits.error());
      if (!mask) return std::unexpected(mask.error());
      std::array<std::byte, 16> guid{};
      if (auto e = read(guid.data(), guid.size()); !e) return e;
      consumed = 40;
      if (*cb != 22) return std::unexpected(format_error("unexpected WAVEFORMATEX size"));
      if (*valid_bits > *bits) return std::unexpected(format_error("sample bits exceeds size of sample"));
      // The sub-format GUID starts with the same code a plain header has in its tag: 1 for integer
      // PCM, 3 for float.
      const auto sub =
          static_cast<std::uint16_t>(std::to_integer<unsigned>(guid[0]) | (std::to_integer<unsigned>(guid[1]) << 8));
      if (sub == 3) {
        is_float = true;
      } else if (sub != 1) {
        return std::unexpected(unsupported_error());
      }
    } else {
      return std::unexpected(unsupported_error());
    }
    if (consumed < len) {
      if (auto e = skip(len - consumed); !e) return e;
    }
    if (*bits == 0) return std::unexpected(format_error("bits per sample is 0"));
    if (is_float && *bits != 32) return std::unexpected(format_error("bits per sample is not 32"));
    // A plain PCM header stores whole bytes per sample: 12 or 20 bits there is no format of its own.
    if (*tag == 1 && *bits != 8 && *bits != 16 && *bits != 24 && *bits != 32) {
      return std::unexpected(format_error("bits per sample is not 8 or 16"));
    }
    // Widths that are not whole bytes get here only from the extensible form, for example 12 bits,
    // since plain PCM and float were narrowed above. They count as unsupported, not as malformed.
    if (*bits > 32 || *bits % 8 != 0) return std::unexpected(unsupported_error());
    const std::uint32_t bytes = *bits / 8u;
    // The derived fields must agree with the basic ones: mono 16-bit at 48000 Hz needs a block
    // size of 2 and a byte rate of 96000. The product is taken in 64 bits so that it cannot wrap
    // into a false match. Refusing zero channels here also protects the division in parse().
    if (*channels == 0 || *align != *channels * bytes ||
        *byte_rate != static_cast<std::uint64_t>(*align) * static_cast<std::uint64_t>(*rate)) {
      return std::unexpected(format_error("inconsistent fmt chunk"));
    }
    block_align = *align;
    r_.wav_spec_ = WavSpec{*channels, *rate, *bits, is_float};
    return {};
  }

  // Discards whatever is buffered, so it may be called only once the buffer is used up. At the end
  // of the file it succeeds with an empty buffer, and read() turns that into the error.
  std::expected<void, WavError> fill() {
    r_.buffered_begin_ = 0;
    r_.buffered_end_ = 0;
    auto n = r_.file_.read(std::span<std::byte>(r_.buffer_.data(), r_.buffer_.size()));
    if (!n) return std::unexpected(io_wav_error(n.error()));
    r_.buffered_end_ = *n;
    return {};
  }

  // Copies exactly `count` bytes or fails, refilling as often as needed, so a field may straddle
  // two buffer loads. position_ advances with the bytes handed out, not with those read from the
  // file.
  std::expected<void, WavError> read(std::byte* out, std::size_t count) {
    while (count > 0) {
      if (r_.buffered_begin_ == r_.buffered_end_) {
        if (auto f = fill(); !f) return f;
        if (r_.buffered_end_ == 0) return std::unexpected(WavError{WavError::Kind::io, short_read_text});
      }
      const std::size_t take = std::min(count, r_.buffered_end_ - r_.buffered_begin_);
      std::memcpy(out, r_.buffer_.data() + r_.buffered_begin_, take);
      r_.buffered_begin_ += take;
      position_ += take;
      out += take;
      count -= take;
    }
    return {};
  }

  // Stays inside the buffer when it can; otherwise it drops the buffer and seeks.
  std::expected<void, WavError> skip(std::uint64_t count) {
    const std::uint64_t in_buffer = r_.buffered_end_ - r_.buffered_begin_;
    if (count <= in_buffer) {
      r_.buffered_begin_ += static_cast<std::size_t>(count);
      position_ += count;
      return {};
    }
    position_ += count;
    r_.buffered_begin_ = r_.buffered_end_ = 0;
    if (position_ > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::unexpected(WavError{WavError::Kind::io, short_read_text});
    }
    // The seek is absolute because the file position is already ahead of position_ by the
    // read-ahead. With 8192 bytes read and 20 consumed, skipping 10000 must lead to 10020, while a
    // relative seek would land at 18192. A target past the end of the file need not fail here; the
    // next read then finds no bytes.
    if (auto s = r_.file_.seek(static_cast<std::int64_t>(position_), SEEK_SET); !s) {
      return std::unexpected(io_wav_error(s.error()));
    }
    return {};
  }

  std::expected<std::uint16_t, WavError> read_u16() {
    std::array<std::byte, 2> b{};
    if (auto e = read(b.data(), 2); !e) return std::unexpected(e.error());
    return static_cast<std::uint16_t>(std::to_integer<unsigned>(b[0]) | (std::to_integer<unsigned>(b[1]) << 8));
  }
  std::expected<std::uint32_t, WavError> read_u32() {
    std::array<std::byte, 4> b{};
    if (auto e = read(b.data(), 4); !e) return std::unexpected(e.error());
    std::uint32_t v = 0;
    // Starts at the highest byte, so the first byte in the file ends up lowest: 80 BB 00 00 gives
    // 48000.
    for (int i = 3; i >= 0; --i) v = (v << 8) | std::to_integer<std::uint32_t>(b[i]);
    return v;
  }

  WavReader& r_;
  std::uint64_t position_ = 0;  // bytes consumed from the start of the file
};

// Does not track the length of the data chunk: the caller has to stop after declared_samples(), or
// it will read bytes of whatever follows. It also takes the samples to be 16 bits wide without
// looking at the spec.
std::expected<std::int16_t, WavError> WavReader::read_i16() {
  if (buffered_end_ - buffered_begin_ < 2) {
    // Keep a stray odd byte at the front, then top the buffer up.
    const std::size_t left = buffered_end_ - buffered_begin_;
    std::memmove(buffer_.data(), buffer_.data() + buffered_begin_, left);
    buffered_begin_ = 0;
    buffered_end_ = left;
    // A read may deliver a single byte, so this repeats until a whole sample is there.
    while (buffered_end_ < 2) {
      auto n = file_.read(std::span<std::byte>(buffer_.data() + buffered_end_, buffer_.size() - buffered_end_));
      if (!n) return std::unexpected(io_wav_error(n.error()));
      if (*n == 0) return std::unexpected(WavError{WavError::Kind::io, short_read_text});
      buffered_end_ += *n;
    }
  }
  const auto lo = std::to_integer<unsigned>(buffer_[buffered_begin_]);
  const auto hi = std::to_integer<unsigned>(buffer_[buffered_begin_ + 1]);
  buffered_begin_ += 2;
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
}


// Picks one of three sources on each pass: whole samples already buffered, read_i16, or a large
// block straight from the file. Buffered bytes go first to keep the samples in order. On failure,
// those appended before it stay in `out`.
std::expected<void, WavError> WavReader::append_pcm16_as_float(std::uint64_t count, std::vector<float>& out) {
  std::vector<std::byte> block;
  while (count > 0) {
    const std::size_t whole = (buffered_end_ - buffered_begin_) / 2;
    if (whole > 0) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(count, whole));
      const std::size_t at = out.size();
      out.resize(at + n);
      pcm16_bytes_to_float(buffer_.data() + buffered_begin_, n, out.data() + at);
      buffered_begin_ += 2 * n;
      count -= n;
      continue;
    }
    // Below 4096 remaining samples one call to read_i16 refills the buffer, and the following
    // passes take the rest from there in bulk.
    if (buffered_end_ > buffered_begin_ || count < buffer_.size() / 2) {
      // A stray odd byte, or the last few samples: the read-ahead buffer's refill, and the end of the file, are
      // read_i16's.
      auto s = read_i16();
      if (!s) return std::unexpected(s.error());
      out.push_back(pcm16_to_float(*s));
      --count;
      continue;
    }
    // Nothing buffered and many samples to come: a large block at once, converted as it stands.
    if (block.empty()) block.resize(static_cast<std::size_t>(std::min<std::uint64_t>(2 * count, block_read_bytes)));
    // Limited to what is still wanted, so this path does not read beyond the requested samples.
    // With 300000 samples to go and full reads, the blocks are 262144, 262144 and 75712 bytes.
    const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(2 * count, block.size()));
    auto n = file_.read(std::span<std::byte>(block.data(), wanted));
    if (!n) return std::unexpected(io_wav_error(n.error()));
    if (*n == 0) return std::unexpected(WavError{WavError::Kind::io, short_read_text});
    const std::size_t samples = *n / 2;
    const std::size_t at = out.size();
    out.resize(at + samples);
    pcm16_bytes_to_float(block.data(), samples, out.data() + at);
    count -= samples;
    // The request is even, so an odd count means a short read and at least one sample is still
    // due. The read-ahead buffer is empty on this path, which leaves its first slot free. A read
    // of 4097 bytes yields 2048 samples and keeps one byte, and the next pass completes it through
    // read_i16.
    if (*n % 2 != 0) {
      // The odd byte waits in the read-ahead buffer for its partner.
      buffer_[0] = block[*n - 1];
      buffered_begin_ = 0;
      buffered_end_ = 1;
    }
  }
  return {};
}

std::int16_t float_to_pcm16(float value) {
  // Tested first because clamp lets NaN through, and converting NaN to an integer is undefined.
  // Infinities are handled by the clamp.
  if (std::isnan(value)) return 0;
  // The result lies in -32767 to 32767, so -32768 is not produced. Reading back divides by 32768,
  // which makes a stored 1.0 return as about 0.99997.
  const float scaled = std::clamp(value, -1.0f, 1.0f) * 32767.0f;
  // Rounds halves away from zero like std::round, without the library call or a branch: in double precision,
  // adding one half never carries the sum across a whole number, so truncating it rounds as round would.
  const double wide = static_cast<double>(scaled);
  // copysign pushes the value away from zero before the cast cuts the fraction: 0.5 scales to
  // 16383.5 and becomes 16384, and -0.5 becomes -16384.
  return static_cast<std::int16_t>(static_cast<int>(wide + std::copysign(0.5, wide)));
}

std::filesystem::path wav_temporary_path(const std::filesystem::path& path) {
  std::filesystem::path out = path;
  // The name stays in the same folder, so the later rename does not cross file systems. Paths that
  // differ only in their extension share one temporary name and must not be written at the same
  // time.
  out.replace_extension("wav.tmp");
  return out;
}

std::expected<void, AppError> write_wav_file(const std::filesystem::path& path, std::uint32_t sample_rate,
                                             std::span<const float> samples, WavDurability durability) {
  const auto temporary = wav_temporary_path(path);
  auto file = create_with_header(temporary, sample_rate);
  if (!file) return std::unexpected(storage_error_from_wav(file.error()));

  // Converted on the way into the write buffer: a recording-sized copy of 16-bit values is not needed.
  std::vector<std::byte> buffer;
  buffer.reserve(wav_buffer_bytes);
  BufferedOut out{*file, buffer};
  std::uint64_t stored = 0;
  // On success `stored` equals samples.size(), which is why finish() below can take its length
  // from the span.
  if (auto w = out.put_samples(samples, stored); !w) return std::unexpected(storage_error_from_wav(w.error()));
  if (auto f = out.finish(2 * static_cast<std::uint64_t>(samples.size()), durability); !f) {
    return std::unexpected(storage_error_from_wav(f.error()));
  }
  // finish() has closed the file with its final sizes by now, so `path` does not show a
  // half-written file.
  if (auto r = platform::sys_fs().rename(temporary, path); !r) {
    return std::unexpected(storage_error_from_io(r.error()));
  }
  if (durability == WavDurability::synced) {
    // If this fails, the error is returned although the new file is already in place under `path`.
    if (auto s = sync_parent_folder(path); !s) return std::unexpected(storage_error_from_io(s.error()));
  }
  return {};
}

// Checks the kind of file, its size, its header and its payload length, in that order, and returns
// a reader standing at the first sample. The parser alone accepts more formats than this function
// lets through.
std::expected<WavReader, AppError> validate_capture_wav(const std::filesystem::path& path) {
  // Opened without blocking: a FIFO at the path would otherwise hold the open until some writer came along.
  platform::OpenMode mode;
  mode.read = true;
  mode.nonblock = true;
  auto file = platform::sys_fs().open(path, mode);
  if (!file) return std::unexpected(storage_error_from_io(file.error()));
  auto meta = file->metadata();
  if (!meta) return std::unexpected(storage_error_from_io(meta.error()));
  if (meta->type != platform::FileType::regular && meta->type != platform::FileType::directory) {
    return std::unexpected(storage_failed("WAV path is not a regular file"));
  }
  // The limit covers the whole file, so a recording of full length fits only with the plain
  // 44-byte header: 44 + 2 x 37,499,934 = 74,999,912.
  if (meta->size > capture_file_byte_limit)
    return std::unexpected(storage_failed("WAV exceeds the capture file limit"));

  WavReader reader;
  reader.file_ = std::move(*file);
  reader.buffer_.resize(wav_buffer_bytes);
  WavParser parser(reader);
  if (auto p = parser.parse(); !p) return std::unexpected(storage_error_from_wav(p.error()));

  const WavSpec& wav_spec = reader.wav_spec_;
  if (wav_spec.channels != 1 || wav_spec.bits_per_sample != 16 || wav_spec.is_float ||
      (wav_spec.sample_rate != 16000 && wav_spec.sample_rate != 48000)) {
    return std::unexpected(storage_failed("WAV must be mono PCM16 at 16000 or 48000 Hz"));
  }
  const std::uint64_t first_sample = parser.position();
  // Chunk lengths in the header can lead past the end of the file, and the unsigned subtraction
  // would then wrap to a huge number.
  const std::uint64_t remaining = meta->size > first_sample ? meta->size - first_sample : 0;
  // Scales the 16000 Hz limit to the file's rate: 48000 Hz gives 37,499,934, the same as
  // capture_frame_limit. Multiplying first keeps the division exact, and the product needs 64
  // bits.
  const std::uint64_t sample_limit = static_cast<std::uint64_t>(wav_spec.sample_rate) * upload_sample_limit / 16000;
  // Bytes after the declared samples are accepted. A declared size of 0 passes as well, whatever
  // follows it, and gives a reader with no samples.
  if (reader.declared_samples_ > sample_limit || remaining < 2 * reader.declared_samples_) {
    return std::unexpected(storage_failed("WAV has an oversized or truncated sample payload"));
  }

  // parse() empties the buffer but does not seek, so the file has to be back at 0 before the
  // header is read again.
  if (auto s = reader.file_.seek(0, SEEK_SET); !s) return std::unexpected(storage_error_from_io(s.error()));
  if (auto p = parser.parse(); !p) return std::unexpected(storage_error_from_wav(p.error()));
  return reader;
}

// Takes over the file, which must stand at offset 0 because parsing begins at its current
// position. When parsing fails, the file is dropped with the reader.
std::expected<WavReader, WavError> read_wav_header(platform::File file) {
  WavReader reader;
  reader.file_ = std::move(file);
  reader.buffer_.resize(wav_buffer_bytes);
  WavParser parser(reader);
  if (auto p = parser.parse(); !p) return std::unexpected(p.error());
  return reader;
}

std::expected<std::vector<std::byte>, AppError> encode_wav_bytes(std::uint32_t sample_rate,
                                                                 std::span<const float> samples) {
  const std::uint64_t data_bytes = 2 * static_cast<std::uint64_t>(samples.size());
  // Checked before anything is allocated; below this point the sizes fit their 32-bit fields.
  if (data_bytes + 36 > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(storage_failed("Too much data written to the WAVE file."));
  }
  std::vector<std::byte> out;
  out.reserve(wav_header_bytes + static_cast<std::size_t>(data_bytes));
  auto header = header_bytes(sample_rate, static_cast<std::uint32_t>(data_bytes));
  // A finished file always carries its RIFF size, an empty one too.
  put_u32(header.data() + 4, static_cast<std::uint32_t>(data_bytes + 36));
  out.insert(out.end(), header.begin(), header.end());
  // Makes room for the samples within the reserved capacity. Three samples give 50 bytes in all,
  // with a RIFF size of 42 and a data size of 6.
  out.resize(wav_header_bytes + static_cast<std::size_t>(data_bytes));
  float_to_pcm16_bytes(samples.data(), samples.size(), out.data() + wav_header_bytes);
  return out;
}

std::expected<std::uint64_t, AppError> probe_wav_duration(const std::filesystem::path& path) {
  auto reader = validate_capture_wav(path);
  if (!reader) return std::unexpected(reader.error());
  // The cast loses nothing, because validation has capped the declared samples at 37,499,934.
  const auto frames = static_cast<std::uint32_t>(reader->declared_samples()) / reader->wav_spec().channels;
  // The result is in milliseconds, rounded down. The product needs 64 bits: 37,499,934 frames at
  // 48000 Hz pass through about 3.75 x 10^10 and give 781248.
  return static_cast<std::uint64_t>(frames) * 1000 / reader->wav_spec().sample_rate;
}

std::expected<WavSamples, AppError> read_capture_wav(const std::filesystem::path& path) {
  auto reader = validate_capture_wav(path);
  if (!reader) return std::unexpected(reader.error());
  WavSamples out;
  out.sample_rate = reader->wav_spec().sample_rate;
  try {
    // Reserving everything at once spares the regrowth while samples are appended. Validation
    // bounds the request to about 150 MB, and a failed allocation here becomes an error value
    // instead of an exception.
    out.samples.reserve(static_cast<std::size_t>(reader->declared_samples()));
  } catch (const std::bad_alloc&) {
    return std::unexpected(storage_failed(
        "cannot allocate WAV samples: memory allocation failed because the memory allocator returned an error"));
  }
  if (auto r = reader->append_pcm16_as_float(reader->declared_samples(), out.samples); !r) {
    return std::unexpected(storage_error_from_wav(r.error()));
  }
  return out;
}

std::expected<CaptureWavWriter, WavError> CaptureWavWriter::create(const std::filesystem::path& temporary_path) {
  auto file = create_with_header(temporary_path, capture_sample_rate);
  if (!file) return std::unexpected(file.error());
  CaptureWavWriter writer;
  writer.file_ = std::move(*file);
  writer.buffer_.reserve(wav_buffer_bytes);
  return writer;
}

std::expected<void, AppError> append_capture_samples(CaptureWavWriter& writer, std::span<const float> batch,
                                                     std::uint64_t& frames_written) {
  BufferedOut out{writer.file_, writer.buffer_};
  // Guards the subtraction against wrapping once the limit is reached. With 37,499,900 frames
  // written, a batch of 480 is cut to its first 34.
  const std::uint64_t room = frames_written < capture_frame_limit ? capture_frame_limit - frames_written : 0;
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(room, batch.size()));
  std::uint64_t stored = 0;
  auto w = out.put_samples(batch.first(n), stored);
  // Both counters advance before the error is returned, so they agree on the samples that were
  // taken even when a flush failed partway through the batch.
  writer.data_bytes_ += 2 * stored;
  frames_written += stored;
  if (!w) return std::unexpected(storage_error_from_wav(w.error()));
  if (writer.observer && stored > 0) {
    // put_samples takes from the front, so the first `stored` entries of the batch are the ones
    // that were kept. The observer is not called after a failed write or for an empty batch.
    std::vector<float> kept(static_cast<std::size_t>(stored));
    for (std::size_t i = 0; i < kept.size(); ++i) kept[i] = pcm16_to_float(float_to_pcm16(batch[i]));
    writer.observer(kept);
  }
  return {};
}

std::expected<WavStreamWriter, AppError> WavStreamWriter::create(const std::filesystem::path& path,
                                                                 std::uint32_t sample_rate) {
  auto file = create_with_header(path, sample_rate);
  if (!file) return std::unexpected(storage_error_from_wav(file.error()));
  WavStreamWriter writer;
  writer.file_ = std::move(*file);
  writer.buffer_.reserve(wav_buffer_bytes);
  return writer;
}

std::expected<void, AppError> WavStreamWriter::append(std::span<const float> samples) {
  BufferedOut out{file_, buffer_};
  std::uint64_t stored = 0;
  auto w = out.put_samples(samples, stored);
  // Counted before the error check, like the capture writer's totals. There is no length limit
  // here: data too long for the size fields is refused only in finish().
  samples_ += stored;
  if (!w) return std::unexpected(storage_error_from_wav(w.error()));
  return {};
}

std::expected<void, AppError> WavStreamWriter::sync() {
  BufferedOut out{file_, buffer_};
  if (auto s = out.sync(); !s) return std::unexpected(storage_error_from_wav(s.error()));
  return {};
}

std::expected<void, AppError> WavStreamWriter::finish(WavDurability durability) {
  BufferedOut out{file_, buffer_};
  if (auto f = out.finish(2 * samples_, durability); !f) return std::unexpected(storage_error_from_wav(f.error()));
  return {};
}

std::expected<void, WavError> finalize_capture_wav(CaptureWavWriter& writer, WavDurability durability) {
  // Set before the work starts, so is_finalized() is also true after a finish that failed.
  writer.finalized_ = true;
  BufferedOut out{writer.file_, writer.buffer_};
  return out.finish(writer.data_bytes_, durability);
}

// Leaves the file position at the end of the data and the byte count unchanged, so appending can
// go on directly afterwards.
std::expected<void, WavError> sync_capture_wav(CaptureWavWriter& writer) {
  BufferedOut out{writer.file_, writer.buffer_};
  return out.sync();
}

std::expected<void, platform::IoError> sync_parent_folder(const std::filesystem::path& path) {
  // A bare file name such as a.wav has no parent path, so the current folder is flushed instead.
  return platform::sys_fs().sync_dir(path.has_parent_path() ? path.parent_path() : std::filesystem::path("."));
}

AppError storage_error_from_io(const platform::IoError& error) { return storage_failed(error.text); }

// Only the text survives: after this a caller can no longer tell a format error from an I/O error
// by its kind.
AppError storage_error_from_wav(const WavError& error) { return storage_failed(error.text); }

}  // namespace murmia::audio
