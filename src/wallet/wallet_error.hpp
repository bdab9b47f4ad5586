#pragma once
// The wallet's one error type. Every wallet operation (file, key protection, recovery phrase,
// signing) reports through it; `message()` is the text the wallet commands print.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/bytes.hpp"
#include "common/error.hpp"

namespace veko {

class WalletError {
 public:
  enum class Kind : std::uint8_t {
    kIo,
    kWrongPassword,
    kInvalidHeader,
    kUnsupportedVersion,
    kUnknownScheme,
    kCorrupt,
    kArgon2,
    kPqc,
    kInvalidPhrase,
    kAlreadyExists,
    kNotFound,
    kTransaction,
  };

  // `what` is the operating system's own description of the failure.
  static WalletError io(std::string what) { return WalletError(Kind::kIo, std::move(what)); }
  static WalletError wrong_password() { return WalletError(Kind::kWrongPassword); }
  static WalletError invalid_header(ByteArray<4> found) {
    WalletError e(Kind::kInvalidHeader);
    e.header_ = found;
    return e;
  }
  static WalletError unsupported_version(std::uint32_t found) {
    WalletError e(Kind::kUnsupportedVersion);
    e.number_ = found;
    return e;
  }
  static WalletError unknown_scheme(std::uint8_t tag) {
    WalletError e(Kind::kUnknownScheme);
    e.number_ = tag;
    return e;
  }
  static WalletError corrupt(std::string text) { return WalletError(Kind::kCorrupt, std::move(text)); }
  static WalletError argon2(std::string text) { return WalletError(Kind::kArgon2, std::move(text)); }
  static WalletError pqc(std::string text) { return WalletError(Kind::kPqc, std::move(text)); }
  static WalletError invalid_phrase(std::string text) { return WalletError(Kind::kInvalidPhrase, std::move(text)); }
  static WalletError already_exists(std::string path) { return WalletError(Kind::kAlreadyExists, std::move(path)); }
  static WalletError not_found(std::string path) { return WalletError(Kind::kNotFound, std::move(path)); }
  static WalletError transaction(std::string text) { return WalletError(Kind::kTransaction, std::move(text)); }

  Kind kind() const { return kind_; }
  // The carried text (I/O description, corruption detail, phrase problem, path ...).
  const std::string& text() const { return text_; }
  std::string message() const;
  bool operator==(const WalletError&) const = default;

 private:
  explicit WalletError(Kind k, std::string text = {}) : kind_(k), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  ByteArray<4> header_{};
  std::uint32_t number_ = 0;
};

}  // namespace veko
