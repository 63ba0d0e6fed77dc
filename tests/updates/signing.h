// Minisign key pairs and signatures in the base64 form the release manifest and the built-in configuration carry,
// made by the minisign tool itself wherever it runs. Where it cannot run (the Windows build's tests under Wine)
// they are made here with libsodium, in the tool's file formats.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "support/temp_dir.h"

namespace murmia::testing {

inline std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

inline std::string unbase64(std::string_view text) {
  std::string out(text.size(), '\0');
  std::size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    throw std::runtime_error("not base64");
  }
  out.resize(length);
  return out;
}

class MinisignKey {
 public:
  MinisignKey() : dir_(std::make_unique<TempDir>("murmia-minisign")) {
    if (tool_runs()) {
      run(fmt::format("minisign -G -f -W -p '{}' -s '{}' >/dev/null", (*dir_ / "key.pub").string(),
                      (*dir_ / "key.sec").string()));
      public_key_ = base64(read_file(*dir_ / "key.pub"));
      return;
    }
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not start");
    crypto_sign_keypair(public_.data(), secret_.data());
    randombytes_buf(key_id_.data(), key_id_.size());
    const std::string line = "Ed" + bytes(key_id_) + bytes(public_);
    // The tool names the key by its number, a little-endian 64-bit integer in hexadecimal.
    std::string number;
    for (auto byte = key_id_.rbegin(); byte != key_id_.rend(); ++byte) number += fmt::format("{:02X}", *byte);
    public_key_ = base64("untrusted comment: minisign public key " + number + "\n" + base64(line) + "\n");
  }
  ~MinisignKey() { sodium_memzero(secret_.data(), secret_.size()); }

  // The configuration's form: base64 of the whole public-key file.
  const std::string& public_key() const { return public_key_; }

  // Base64 of the whole signature file of `data`; `legacy` signs the data itself ("Ed"), else its digest ("ED").
  std::string sign(const std::string& data, bool legacy = false) const {
    if (!tool_runs()) return sign_here(data, legacy);
    const auto file = *dir_ / "package.bin";
    const auto sig = *dir_ / "package.minisig";
    write_file(file, data);
    std::filesystem::remove(sig);
    run(fmt::format("minisign -S {} -s '{}' -x '{}' -m '{}' >/dev/null", legacy ? "-l" : "",
                    (*dir_ / "key.sec").string(), sig.string(), file.string()));
    return base64(read_file(sig));
  }

 private:
  static bool tool_runs() {
    static const bool runs = std::system("minisign -v >/dev/null 2>&1") == 0;
    return runs;
  }
  static void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("minisign failed: " + command);
  }
  template <std::size_t n>
  static std::string bytes(const std::array<unsigned char, n>& a) {
    return std::string(reinterpret_cast<const char*>(a.data()), a.size());
  }

  // The tool's signature file: the signature of the data (or of its BLAKE2b-512 digest), then the trusted comment
  // and the global signature over the signature and that comment.
  std::string sign_here(const std::string& data, bool legacy) const {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    const auto* message = reinterpret_cast<const unsigned char*>(data.data());
    std::size_t length = data.size();
    if (!legacy) {
      crypto_generichash(digest.data(), digest.size(), message, length, nullptr, 0);
      message = digest.data();
      length = digest.size();
    }
    std::array<unsigned char, crypto_sign_BYTES> signature{};
    crypto_sign_detached(signature.data(), nullptr, message, length, secret_.data());
    const std::string trusted = "timestamp:0\tfile:package.bin";
    const std::string global_message = bytes(signature) + trusted;
    std::array<unsigned char, crypto_sign_BYTES> global{};
    crypto_sign_detached(global.data(), nullptr, reinterpret_cast<const unsigned char*>(global_message.data()),
                         global_message.size(), secret_.data());
    const std::string line = std::string(legacy ? "Ed" : "ED") + bytes(key_id_) + bytes(signature);
    return base64("untrusted comment: signature from minisign secret key\n" + base64(line) + "\ntrusted comment: " +
                  trusted + "\n" + base64(bytes(global)) + "\n");
  }

  std::unique_ptr<TempDir> dir_;
  std::string public_key_;
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_{};
  std::array<unsigned char, 8> key_id_{};
};

}  // namespace murmia::testing
