// Minisign key pairs and signatures made by the minisign tool itself, in the base64 form the release manifest and
// the built-in configuration carry.
#pragma once

#include <sodium.h>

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
    run(fmt::format("minisign -G -f -W -p '{}' -s '{}' >/dev/null", (*dir_ / "key.pub").string(),
                    (*dir_ / "key.sec").string()));
    public_key_ = base64(read_file(*dir_ / "key.pub"));
  }

  // The configuration's form: base64 of the whole public-key file.
  const std::string& public_key() const { return public_key_; }

  // Base64 of the whole signature file of `data`; `legacy` signs the data itself ("Ed"), else its digest ("ED").
  std::string sign(const std::string& data, bool legacy = false) const {
    const auto file = *dir_ / "package.bin";
    const auto sig = *dir_ / "package.minisig";
    write_file(file, data);
    std::filesystem::remove(sig);
    run(fmt::format("minisign -S {} -s '{}' -x '{}' -m '{}' >/dev/null", legacy ? "-l" : "",
                    (*dir_ / "key.sec").string(), sig.string(), file.string()));
    return base64(read_file(sig));
  }

 private:
  static void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("minisign failed: " + command);
  }
  std::unique_ptr<TempDir> dir_;
  std::string public_key_;
};

}  // namespace murmia::testing
