/*
 * Pins down the WAV files that are written and the ones that are accepted. Hand-built files with a
 * flaw go through the readers, and each refusal is compared with its exact text. Written files are
 * examined as raw bytes and also read back, with conversion, limits and block borders in view.
 * Three ways of writing are covered: a whole buffer that goes through a temporary file and a
 * rename, a stream writer, and a capture writer whose caller keeps the frame counter. The last
 * tests inject file-system faults and read the call log to check what survives a failure and in
 * which order data is flushed.
 */
#include "audio/wav_file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "support/fault_fs_scope.h"
#include "support/temp_dir.h"

namespace murmia::audio {
namespace {

using murmia::testing::read_file;
using murmia::testing::TempDir;
using murmia::testing::write_file;

void put16(std::string& s, std::uint16_t v) {
  // WAV numbers are little-endian, so the low byte goes first whatever the machine's own order.
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
std::uint32_t get32(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  // Starts at the highest byte and shifts down to the lowest. The cast to unsigned char matters: a
  // plain char of 0x80 or more could be negative and would fill the upper bits with ones.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}
std::int16_t get16(const std::string& s, std::size_t at) {
  // The last cast brings back the sign: the bytes 01 80 are 0x8001, which reads as -32767.
  return static_cast<std::int16_t>(static_cast<unsigned char>(s[at]) | (static_cast<unsigned char>(s[at + 1]) << 8));
}

// A WAV file built by hand, so each field can be made wrong on purpose.
struct Crafted {
  // The defaults describe a valid 48 kHz mono 16-bit file without samples, so a test states just
  // the fields it changes.
  std::string riff = "RIFF";
  std::string wave = "WAVE";
  std::uint16_t tag = 1;
  std::uint16_t channels = 1;
  std::uint32_t rate = 48000;
  std::uint16_t bits = 16;
  std::uint32_t fmt_len = 16;
  // Left unset, byte rate and block align are computed from the other fields and agree with them;
  // a set value is written as it stands.
  std::optional<std::uint32_t> byte_rate;
  std::optional<std::uint16_t> align;
  std::string before_data;  // chunks placed between fmt and data
  bool fmt_first = true;
  std::uint32_t data_len = 0;  // declared
  // Kept apart from the declared length so that a file can promise more or fewer bytes than it
  // holds.
  std::size_t payload = 0;     // bytes actually present after the data header
  std::size_t cut_at = std::string::npos;
  std::string extension;  // the fmt chunk's bytes after the bits per sample; zeros up to fmt_len when empty

  // Builds fmt and data as separate chunks, joins them in the wanted order behind the WAVE tag and
  // puts the RIFF header in front. Nothing is checked on the way. The cut comes last, so a
  // shortened file still declares its full size.
  std::string bytes() const {
    std::string fmt = "fmt ";
    put32(fmt, fmt_len);
    // For 16-bit mono this is 2. The division truncates, so 12 bits would give 1, which is why the
    // 12-bit cases set their own align.
    const std::uint16_t a = align.value_or(static_cast<std::uint16_t>(channels * bits / 8));
    put16(fmt, tag);
    put16(fmt, channels);
    put32(fmt, rate);
    put32(fmt, byte_rate.value_or(rate * a));
    put16(fmt, a);
    put16(fmt, bits);
    // The sixteen basic bytes are written even when fmt_len says 14: then just the declared length
    // is too short. An extension is appended as given, and its length has to match fmt_len by the
    // caller's care.
    if (!extension.empty()) {
      fmt += extension;
    } else if (fmt_len > 16) {
      fmt.append(fmt_len - 16, '\0');
    }
    std::string data = "data";
    put32(data, data_len);
    data.append(payload, '\x01');
    // With data in front, before_data is dropped.
    std::string body = wave + (fmt_first ? fmt + before_data + data : data + fmt);
    std::string out = riff;
    // The RIFF size counts what follows it, so a plain file declares 36 bytes plus its samples.
    put32(out, static_cast<std::uint32_t>(body.size()));
    out += body;
    if (cut_at != std::string::npos) out.resize(cut_at);
    return out;
  }
};

TEST(WavFile, WritesHeaderAndConvertedSamples) {
  TempDir dir;
  const auto path = dir / "a.wav";
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> in = {1.0f, -1.0f, 2.0f, -2.0f, 0.5f, -0.5f, nan, inf, -inf, 0.0f, 1e-5f};
  // Values are clamped to -1..1 and multiplied by 32767, so -32768 does not occur. 0.5 gives
  // 16383.5 and rounds away from zero to 16384, NaN becomes 0, the infinities become full scale,
  // and 1e-5 gives 0.33, which rounds to 0.
  const std::vector<std::int16_t> stored = {32767, -32767, 32767, -32767, 16384, -16384, 0, 32767, -32767, 0, 0};
  ASSERT_TRUE(write_wav_file(path, 16000, in).has_value());

  const std::string f = read_file(path);
  ASSERT_EQ(f.size(), 44 + 2 * in.size());
  EXPECT_EQ(f.substr(0, 4), "RIFF");
  // 44 header bytes less the 8 of the RIFF tag and this size field leave 36.
  EXPECT_EQ(get32(f, 4), 36 + 2 * in.size());
  EXPECT_EQ(f.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(get32(f, 16), 16u);
  EXPECT_EQ(get16(f, 20), 1);
  EXPECT_EQ(get16(f, 22), 1);
  EXPECT_EQ(get32(f, 24), 16000u);
  // Bytes per second: 16000 samples of 2 bytes.
  EXPECT_EQ(get32(f, 28), 32000u);
  EXPECT_EQ(get16(f, 32), 2);
  EXPECT_EQ(get16(f, 34), 16);
  EXPECT_EQ(f.substr(36, 4), "data");
  EXPECT_EQ(get32(f, 40), 2 * in.size());
  for (std::size_t i = 0; i < stored.size(); ++i) EXPECT_EQ(get16(f, 44 + 2 * i), stored[i]) << "sample " << i;
  // The temporary file has become the real one by its rename, so none may be left over.
  EXPECT_FALSE(std::filesystem::exists(dir / "a.wav.tmp"));

  // Read back at 1/32768 per step, so full scale comes back as 32767/32768.
  auto back = read_capture_wav(path);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->sample_rate, 16000u);
  ASSERT_EQ(back->samples.size(), in.size());
  EXPECT_EQ(back->samples[0], 32767.0f / 32768.0f);
  EXPECT_EQ(back->samples[1], -32767.0f / 32768.0f);
  // Writing multiplies by 32767 but reading divides by 32768, so most values shift slightly. This
  // one returns to exactly 0.5 thanks to the rounding up.
  EXPECT_EQ(back->samples[4], 16384.0f / 32768.0f);
}

TEST(WavFile, EmptyBufferIsA44ByteFileAndReplacesAnOldOne) {
  TempDir dir;
  const auto path = dir / "x.processed.stt.wav";
  write_file(path, "old content");
  // No samples is a valid recording, not an error. The file must also be shortened to its header
  // if the old one was longer.
  ASSERT_TRUE(write_wav_file(path, 48000, {}).has_value());
  const std::string f = read_file(path);
  ASSERT_EQ(f.size(), 44u);
  EXPECT_EQ(get32(f, 4), 36u);
  EXPECT_EQ(get32(f, 40), 0u);
  EXPECT_EQ(probe_wav_duration(path).value(), 0u);
}

TEST(WavFile, TemporaryNameReplacesTheLastExtension) {
  EXPECT_EQ(wav_temporary_path("/d/a.wav"), "/d/a.wav.tmp");
  EXPECT_EQ(wav_temporary_path("/d/a.processed.stt.wav"), "/d/a.processed.stt.wav.tmp");
  // Whatever the last extension was, the temporary name ends in .wav.tmp; earlier parts such as
  // .processed.stt belong to the name and stay.
  EXPECT_EQ(wav_temporary_path("/d/a.raw"), "/d/a.wav.tmp");
}

TEST(WavFile, ValidationRefusesBadFilesWithTheirTexts) {
  struct Case {
    const char* name;
    Crafted file;
    const char* error;  // nullptr: accepted
  };
  // Starts from a good file of 100 samples, declared and present, and lets the case alter it, so
  // the refusal can be traced to that change.
  auto with = [](auto change) {
    Crafted c;
    c.data_len = 200;
    c.payload = 200;
    change(c);
    return c;
  };
  std::string list_chunk = "LIST";
  // The declared 5 leaves out the pad byte. A reader that forgets the pad starts the next chunk
  // one byte early and misses the data tag.
  put32(list_chunk, 5);
  list_chunk += "abcde";
  list_chunk += '\0';  // pad byte after an odd length
  // A WAVEFORMATEXTENSIBLE tail: extension size, valid bits, channel mask and the sub-format's leading tag.
  auto extensible = [](std::uint16_t cb, std::uint16_t valid_bits, std::uint16_t sub_format) {
    std::string tail;
    put16(tail, cb);
    put16(tail, valid_bits);
    put32(tail, 4);
    put16(tail, sub_format);
    // The length is given because the bytes contain zeros, at which a plain C string would end.
    // The tail comes to 2 + 2 + 4 + 2 + 14 = 24 bytes, which fills the 40-byte fmt chunk behind
    // its first 16.
    tail.append("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71", 14);
    return tail;
  };
  const Case cases[] = {
      {"plain file", with([](Crafted&) {}), nullptr},
      {"extensible PCM", with([&](Crafted& c) {
         c.tag = 0xFFFE;
         c.fmt_len = 40;
         // 22 is the extension size without its own two bytes: 24 - 2.
         c.extension = extensible(22, 16, 1);
       }),
       nullptr},
      {"16 kHz", with([](Crafted& c) { c.rate = 16000; }), nullptr},
      {"trailing bytes after the samples", with([](Crafted& c) { c.payload = 260; }), nullptr},
      {"unknown chunk before data", with([&](Crafted& c) { c.before_data = list_chunk; }), nullptr},
      {"18-byte fmt chunk", with([](Crafted& c) { c.fmt_len = 18; }), nullptr},
      {"not RIFF", with([](Crafted& c) { c.riff = "RIFX"; }), "Ill-formed WAVE file: no RIFF tag found"},
      {"not WAVE", with([](Crafted& c) { c.wave = "AVI "; }), "Ill-formed WAVE file: no WAVE tag found"},
      {"data before fmt", with([](Crafted& c) { c.fmt_first = false; }), "Ill-formed WAVE file: missing fmt chunk"},
      {"short fmt chunk", with([](Crafted& c) { c.fmt_len = 14; }), "Ill-formed WAVE file: invalid fmt chunk size"},
      {"odd fmt chunk", with([](Crafted& c) { c.fmt_len = 20; }), "Ill-formed WAVE file: unexpected fmt chunk size"},
      {"wrong block align", with([](Crafted& c) { c.align = 4; }), "Ill-formed WAVE file: inconsistent fmt chunk"},
      {"zero bits", with([](Crafted& c) {
         c.bits = 0;
         // Set by hand, since 0 bits would otherwise give a block align of 0.
         c.align = 2;
       }),
       "Ill-formed WAVE file: bits per sample is 0"},
      {"float of 16 bits", with([](Crafted& c) { c.tag = 3; }), "Ill-formed WAVE file: bits per sample is not 32"},
      {"A-law", with([](Crafted& c) { c.tag = 6; }), "The wave format of the file is not supported."},
      {"12-bit PCM", with([](Crafted& c) {
         c.bits = 12;
         c.align = 2;
       }),
       "Ill-formed WAVE file: bits per sample is not 8 or 16"},
      {"12-bit PCM in an 18-byte fmt chunk", with([](Crafted& c) {
         c.bits = 12;
         c.align = 2;
         // The same flaw in the longer chunk must give the same text, so the bits check does not
         // hang on the chunk's length.
         c.fmt_len = 18;
       }),
       "Ill-formed WAVE file: bits per sample is not 8 or 16"},
      {"float of 64 bits", with([](Crafted& c) {
         c.tag = 3;
         c.bits = 64;
       }),
       "Ill-formed WAVE file: bits per sample is not 32"},
      {"extensible in 18 bytes", with([](Crafted& c) {
         c.tag = 0xFFFE;
         c.fmt_len = 18;
       }),
       "Ill-formed WAVE file: unexpected WAVEFORMATEXTENSIBLE size"},
      {"extensible with the wrong extension size", with([&](Crafted& c) {
         c.tag = 0xFFFE;
         c.fmt_len = 40;
         c.extension = extensible(20, 16, 1);
       }),
       "Ill-formed WAVE file: unexpected WAVEFORMATEX size"},
      {"extensible with more valid bits than its container", with([&](Crafted& c) {
         c.tag = 0xFFFE;
         c.fmt_len = 40;
         // 20 valid bits cannot fit in the 16-bit container that the basic fields declare.
         c.extension = extensible(22, 20, 1);
       }),
       "Ill-formed WAVE file: sample bits exceeds size of sample"},
      {"extensible A-law", with([&](Crafted& c) {
         c.tag = 0xFFFE;
         c.fmt_len = 40;
         c.extension = extensible(22, 16, 6);
       }),
       "The wave format of the file is not supported."},
      {"odd data length", with([](Crafted& c) {
         // Declared and present length agree, so the odd number itself is what gets refused: 201
         // is no multiple of 2.
         c.data_len = 201;
         c.payload = 201;
       }),
       "Ill-formed WAVE file: data chunk length is not a multiple of sample size"},
      {"header cut short", with([](Crafted& c) { c.cut_at = 30; }), "Failed to read enough bytes."},
      {"stereo", with([](Crafted& c) { c.channels = 2; }), "WAV must be mono PCM16 at 16000 or 48000 Hz"},
      {"24-bit", with([](Crafted& c) {
         c.bits = 24;
         // 24-bit samples take 3 bytes and 201 is 67 * 3. With 200 the file would fail as
         // ill-formed instead of reaching the rule about accepted formats.
         c.data_len = 201;
         c.payload = 201;
       }),
       "WAV must be mono PCM16 at 16000 or 48000 Hz"},
      {"32-bit float", with([](Crafted& c) {
         c.tag = 3;
         // Well formed, with 200 a multiple of 4, so it passes the parser and is refused for its
         // format alone.
         c.bits = 32;
       }),
       "WAV must be mono PCM16 at 16000 or 48000 Hz"},
      {"44.1 kHz", with([](Crafted& c) { c.rate = 44100; }), "WAV must be mono PCM16 at 16000 or 48000 Hz"},
      {"truncated payload", with([](Crafted& c) { c.payload = 198; }),
       "WAV has an oversized or truncated sample payload"},
      {"16 kHz one sample over the limit", with([](Crafted& c) {
         c.rate = 16000;
         // The limit at 16 kHz is 12,499,978 samples, which with the header make 25,000,000 bytes.
         // This declares one more.
         c.data_len = 2 * 12'499'979;
       }),
       "WAV has an oversized or truncated sample payload"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / "f.wav";
    write_file(path, c.file.bytes());
    auto r = validate_capture_wav(path);
    if (c.error == nullptr) {
      ASSERT_TRUE(r.has_value()) << r.error().detail();
      // The count comes from the header, not from the file's size: with 260 bytes present and 200
      // declared it is still 100.
      EXPECT_EQ(r->declared_samples(), c.file.data_len / 2);
      // The reader stands at the first sample: the crafted payload is all 0x0101.
      EXPECT_EQ(r->read_i16().value(), 0x0101);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), storage_failed(c.error));
      // Reading and probing must refuse with the same text as validation, so a caller can show it
      // whichever function it used.
      EXPECT_EQ(read_capture_wav(path).error(), storage_failed(c.error));
      EXPECT_EQ(probe_wav_duration(path).error(), storage_failed(c.error));
    }
  }
}

// The text is the file system's own for the missing file ("No such file or directory (os error 2)" on Linux).
TEST(WavFile, MissingFileGivesTheSystemText) {
  TempDir dir;
  platform::OpenMode read;
  read.read = true;
  // The expected text is taken from the file system itself, so the test holds where the system
  // words it differently.
  const auto opened = platform::sys_fs().open(dir / "none.wav", read);
  ASSERT_FALSE(opened.has_value());
  auto r = validate_capture_wav(dir / "none.wav");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::StorageFailed);
  EXPECT_EQ(r.error().detail(), opened.error().text);
}

TEST(WavFile, LimitsAtBothRates) {
  TempDir dir;
  // A full-length 48 kHz recording is exactly the capture file limit; one byte more is refused unparsed.
  const auto full = dir / "full.wav";
  {
    Crafted c;
    // 44 + 2 * 37,499,934 = 74,999,912 bytes. Only the header is written here; enlarging the file
    // fills the rest with zeros, which read as silence.
    c.data_len = 2 * 37'499'934;
    c.payload = 0;
    write_file(full, c.bytes());
    std::filesystem::resize_file(full, capture_file_byte_limit);  // sparse: quick to make
  }
  // 37,499,934 samples at 48 per millisecond are 781,248.6, cut to 781,248.
  EXPECT_EQ(probe_wav_duration(full).value(), 781248u);
  // The declared length stays as it was, so the file's size alone causes the refusal.
  std::filesystem::resize_file(full, capture_file_byte_limit + 1);
  EXPECT_EQ(validate_capture_wav(full).error(), storage_failed("WAV exceeds the capture file limit"));
  // Refused before parsing: even a file that is no WAV at all gets this text.
  write_file(full, "not a wav");
  std::filesystem::resize_file(full, capture_file_byte_limit + 1);
  EXPECT_EQ(validate_capture_wav(full).error(), storage_failed("WAV exceeds the capture file limit"));

  const auto upload = dir / "upload.wav";
  {
    Crafted c;
    c.rate = 16000;
    c.data_len = 2 * 12'499'978;
    write_file(upload, c.bytes());
    std::filesystem::resize_file(upload, 44 + 2 * 12'499'978);
  }
  // Ties the sample count to the round byte limit for uploads.
  EXPECT_EQ(std::filesystem::file_size(upload), 25'000'000u);
  // A third of the samples at a third of the rate, so the duration equals that of the full 48 kHz
  // recording.
  EXPECT_EQ(probe_wav_duration(upload).value(), 781248u);
}

TEST(WavFile, DurationTruncatesToWholeMilliseconds) {
  TempDir dir;
  struct Case {
    std::size_t samples;
    std::uint32_t rate;
    std::uint64_t ms;
  };
  // Pairs on both sides of a whole millisecond: 47999 samples at 48 kHz last 999.98 ms and give
  // 999, and 15 at 16 kHz last 0.94 ms and give 0.
  for (const Case c : {Case{48000, 48000, 1000}, Case{47999, 48000, 999}, Case{16, 16000, 1}, Case{15, 16000, 0}}) {
    const auto path = dir / "d.wav";
    ASSERT_TRUE(write_wav_file(path, c.rate, std::vector<float>(c.samples, 0.1f)).has_value());
    EXPECT_EQ(probe_wav_duration(path).value(), c.ms) << c.samples << " at " << c.rate;
  }
}

TEST(WavFile, CaptureAppendStopsAtTheFrameLimit) {
  TempDir dir;
  struct Case {
    std::uint64_t counter_before;
    std::size_t batch;
    std::uint64_t written;
  };
  // The limit is 37,499,934 frames: one below it, a batch of 10 writes 1. A counter already past
  // the limit must write nothing and keep its value, where a plain unsigned subtraction would wrap
  // to a huge remainder.
  for (const Case c : {Case{0, 10, 10}, Case{37'499'933, 10, 1}, Case{37'499'934, 10, 0}, Case{40'000'000, 3, 0}}) {
    SCOPED_TRACE(c.counter_before);
    const auto tmp = dir / "r.wav.tmp";
    auto writer = CaptureWavWriter::create(tmp);
    ASSERT_TRUE(writer.has_value());
    std::uint64_t counter = c.counter_before;
    // A batch that is cut or dropped is still a success; the caller learns of it from the counter.
    // The counter also decides the limit, not the amount in the file, so a test can start near the
    // end without writing 75 MB.
    ASSERT_TRUE(append_capture_samples(*writer, std::vector<float>(c.batch, 0.25f), counter).has_value());
    EXPECT_EQ(counter, c.counter_before + c.written);
    EXPECT_EQ(writer->data_bytes(), 2 * c.written);
    ASSERT_TRUE(finalize_capture_wav(*writer).has_value());
    EXPECT_TRUE(writer->is_finalized());
    // Finalizing closes the file under the name it was created with; moving it to its final name
    // is left to the caller.
    const std::string f = read_file(tmp);
    ASSERT_EQ(f.size(), 44 + 2 * c.written);
    // After finalizing, both size fields match what was written, even when that is nothing.
    EXPECT_EQ(get32(f, 4), 36 + 2 * c.written);
    EXPECT_EQ(get32(f, 40), 2 * c.written);
    EXPECT_EQ(get32(f, 24), 48000u);
  }
}

TEST(WavFile, CaptureFileReadsBackAcrossManyBuffers) {
  TempDir dir;
  const auto tmp = dir / "r.wav.tmp";
  auto writer = CaptureWavWriter::create(tmp);
  ASSERT_TRUE(writer.has_value());
  std::uint64_t counter = 0;
  std::vector<float> expected;
  for (int batch = 0; batch < 7; ++batch) {
    std::vector<float> b(3001);
    // The phase goes on from the samples already collected, so a lost, repeated or swapped batch
    // would not match. With 3001 samples a batch is 6002 bytes, which does not line up with
    // buffers of a round size.
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = std::sin(0.001f * static_cast<float>(expected.size() + i));
    ASSERT_TRUE(append_capture_samples(*writer, b, counter).has_value());
    expected.insert(expected.end(), b.begin(), b.end());
  }
  ASSERT_TRUE(finalize_capture_wav(*writer).has_value());
  std::filesystem::rename(tmp, dir / "r.wav");
  auto back = read_capture_wav(dir / "r.wav");
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->samples.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_EQ(back->samples[i], pcm16_to_float(float_to_pcm16(expected[i]))) << i;
  }
}

// Every stored value, at a length that spans many of the reader's blocks, read back exactly: at once, and through
// reads that give an odd number of bytes each, so samples straddle the reads.
TEST(WavFile, EveryValueReadsBackExactlyAcrossBlocksAndOddReads) {
  TempDir dir;
  std::vector<float> written(400'003);
  for (std::size_t i = 0; i < written.size(); ++i) {
    // 40503 is odd, so the low 16 bits of i * 40503 run through all 65536 values before they
    // repeat, in a scattered order. Dividing by 32767 undoes the writer's scaling; -32768 lands
    // just below -1 and is clamped to -32767.
    written[i] = static_cast<float>(static_cast<std::int16_t>(static_cast<std::uint16_t>(i * 40'503u))) / 32767.0f;
  }
  ASSERT_TRUE(write_wav_file(dir / "r.wav", 48000, written).has_value());
  for (const bool odd_reads : {false, true}) {
    SCOPED_TRACE(odd_reads ? "odd reads" : "whole reads");
    // Created anew for each pass and removed at its end, so the short reads do not reach the next
    // file.
    murmia::testing::FaultFsScope faults;
    if (odd_reads) {
      // nth 0 with persistent applies the rule to every read of this file. It is added after the
      // write, so just the reader meets it.
      faults->add_rule(platform::FaultRule{
          .op = platform::FsOp::read, .path_glob = "*r.wav", .nth = 0, .persistent = true, .short_read = true});
    }
    auto back = read_capture_wav(dir / "r.wav");
    ASSERT_TRUE(back.has_value()) << back.error().detail();
    ASSERT_EQ(back->samples.size(), written.size());
    for (std::size_t i = 0; i < written.size(); ++i) {
      ASSERT_EQ(back->samples[i], pcm16_to_float(float_to_pcm16(written[i]))) << i;
    }
  }
}

// Members are destroyed in reverse order, so the directory is cleaned up while the fault file
// system still stands. A rule left behind by a test can therefore still apply during the cleanup.
class WavFaults : public ::testing::Test {
 protected:
  murmia::testing::FaultFsScope faults;
  TempDir dir;
};

TEST_F(WavFaults, FailedStepsReportTheSystemTextAndKeepTheOldFile) {
  const auto path = dir / "keep.wav";
  write_file(path, "previous");
  struct Case {
    const char* name;
    platform::FaultRule rule;
  };
  // The three faults strike before, during and after the samples are written. The write rule picks
  // the second write, when part of the file is already out, and the 100000 samples of the call are
  // enough to need one.
  const Case cases[] = {
      {"temporary file cannot be created", {platform::FsOp::open, "*keep.wav.tmp", 1, false, 28, std::nullopt}},
      {"sample write fails", {platform::FsOp::write, "*keep.wav.tmp", 2, false, 28, std::nullopt}},
      {"rename fails", {platform::FsOp::rename, "*keep.wav.tmp", 1, false, 28, std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the previous rule and its count, so "the first open" means the first one of this case.
    faults->clear();
    faults->add_rule(c.rule);
    auto r = write_wav_file(path, 48000, std::vector<float>(100000, 0.5f));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), storage_failed("No space left on device (os error 28)"));
    // The new samples go to the temporary file and take the name by the final rename, so a failure
    // up to and including that step leaves the old content whole.
    EXPECT_EQ(read_file(path), "previous");
  }
}

// The flushes of a file that must survive a power cut, as the file system sees them: the data before the file is
// closed (and so before its rename), the folder after the rename; a file left to the system is never flushed.
std::vector<std::string> durability_calls(platform::FaultFs& fs) {
  std::vector<std::string> out;
  for (const auto& call : fs.log()) {
    // The space after each word keeps "sync " from matching "sync_dir ". Calls are kept in the
    // order of the log, since the order is what the test checks.
    for (const char* op : {"sync ", "sync_dir ", "rename ", "close "}) {
      if (call.starts_with(op)) out.push_back(call);
    }
  }
  return out;
}

TEST_F(WavFaults, ASyncedFileIsFlushedBeforeItsRenameAndItsFolderAfterIt) {
  const auto path = dir / "a.processed.wav";
  const auto temporary = wav_temporary_path(path).string();
  const std::vector<float> samples(20000, 0.25f);
  struct Case {
    const char* name;
    std::function<bool()> write;
    std::vector<std::string> calls;
  };
  // The stream and capture writers work directly on the path they are given, so their lists
  // contain no rename and no folder flush. A caller that renames afterwards has to see to the
  // folder itself. Leaving out the durability argument means no flush.
  const Case cases[] = {
      {"whole buffer, synced",
       [&] { return write_wav_file(path, 48000, samples, WavDurability::synced).has_value(); },
       {"sync " + temporary, "close " + temporary, "rename " + temporary, "sync_dir " + dir.path().string()}},
      {"whole buffer, cached",
       [&] { return write_wav_file(path, 16000, samples).has_value(); },
       {"close " + temporary, "rename " + temporary}},
      {"batch by batch, synced",
       [&] {
         auto w = WavStreamWriter::create(path, 48000);
         return w && w->append(samples) && w->finish(WavDurability::synced);
       },
       {"sync " + path.string(), "close " + path.string()}},
      {"batch by batch, cached",
       [&] {
         auto w = WavStreamWriter::create(path, 16000);
         return w && w->append(samples) && w->finish();
       },
       {"close " + path.string()}},
      {"capture, synced",
       [&] {
         auto w = CaptureWavWriter::create(path);
         std::uint64_t frames = 0;
         return w && append_capture_samples(*w, samples, frames) && finalize_capture_wav(*w, WavDurability::synced);
       },
       {"sync " + path.string(), "close " + path.string()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the log too; the exact comparison below would otherwise see the calls of the case
    // before.
    faults->clear();
    ASSERT_TRUE(c.write());
    EXPECT_EQ(durability_calls(*faults), c.calls);
    EXPECT_EQ(read_file(path).size(), wav_header_bytes + 2 * samples.size());
  }
}

// A flush that fails is a failed write: the caller must not go on as if the file were safe.
TEST_F(WavFaults, AFailedFlushFailsTheWrite) {
  const auto path = dir / "keep.wav";
  struct Case {
    const char* name;
    platform::FaultRule rule;
    bool renamed;  // the new content already stands under the name
  };
  // The folder is flushed after the rename, so when that fails the call reports an error although
  // the new content already stands under the name. A caller must not take an error as proof that
  // the old file is still there.
  const Case cases[] = {
      {"data flush", {platform::FsOp::sync, "*keep.wav.tmp", 1, false, 5, std::nullopt}, false},
      {"folder flush", {platform::FsOp::sync_dir, "*", 1, false, 5, std::nullopt}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path, "previous");
    faults->clear();
    faults->add_rule(c.rule);
    auto r = write_wav_file(path, 48000, std::vector<float>(1000, 0.5f), WavDurability::synced);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), storage_failed("Input/output error (os error 5)"));
    // Compares two truths: the old content is present exactly when the rename did not happen.
    EXPECT_EQ(read_file(path) == "previous", !c.renamed);
  }
  faults->clear();
  // nth 0 matches each flush instead of one by number, so this rule fails both the stream writer
  // and the capture writer below.
  faults->add_rule({platform::FsOp::sync, "*", 0, false, 5, std::nullopt});
  auto stream = WavStreamWriter::create(dir / "s.wav", 48000);
  ASSERT_TRUE(stream.has_value());
  EXPECT_FALSE(stream->finish(WavDurability::synced).has_value());
  auto capture = CaptureWavWriter::create(dir / "c.wav.tmp");
  ASSERT_TRUE(capture.has_value());
  auto finalized = finalize_capture_wav(*capture, WavDurability::synced);
  ASSERT_FALSE(finalized.has_value());
  // Finalizing a capture hands back the file system's own error, so its text is compared directly
  // and not as a storage_failed value.
  EXPECT_EQ(finalized.error().text, "Input/output error (os error 5)");
}

}  // namespace
}  // namespace murmia::audio
