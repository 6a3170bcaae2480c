/*
 * Converts digest text to 32 bytes and back, and computes SHA-256 through GnuTLS, in one call or
 * piece by piece. The canonical flag decides which form counts: the bytes when set, otherwise the
 * kept text. A hasher takes any number of updates, then finish hands out the result and leaves the
 * same state ready for the next run.
 */
#include "agent/internal/transfer/digest.h"

#include <gnutls/crypto.h>

namespace transfer {

namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";

// Upper-case letters yield -1 too, which is what makes an upper-case digest non-canonical.
int lowerHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

Sha256Digest::Sha256Digest(std::string_view text) {
  if (text.size() == 2 * bytes_.size()) {
    canonical_ = true;
    for (std::size_t i = 0; i < bytes_.size() && canonical_; ++i) {
      const int high = lowerHexValue(text[2 * i]);
      const int low = lowerHexValue(text[2 * i + 1]);
      canonical_ = high >= 0 && low >= 0;
      // "a7" gives 10 << 4 | 7 = 167. A bad digit still writes a byte here, but the loop then ends
      // and the reset below clears it.
      bytes_[i] = static_cast<unsigned char>(high << 4 | low);
    }
  }
  if (!canonical_) {
    bytes_ = {};
    if (!text.empty()) text_ = std::make_unique<std::string>(text);
  }
}

Sha256Digest::Sha256Digest(const Sha256Digest& other)
    : bytes_(other.bytes_),
      canonical_(other.canonical_),
      text_(other.text_ ? std::make_unique<std::string>(*other.text_) : nullptr) {}

Sha256Digest& Sha256Digest::operator=(const Sha256Digest& other) {
  // The copy is built before the move, so a failed allocation leaves this digest unchanged.
  if (this != &other) *this = Sha256Digest(other);
  return *this;
}

Sha256Digest Sha256Digest::of(std::span<const std::byte> bytes) {
  Sha256Digest digest;
  // SHA-256 cannot fail short of a broken library; an all-zero digest then matches nothing real.
  (void)gnutls_hash_fast(GNUTLS_DIG_SHA256, bytes.data(), bytes.size(), digest.bytes_.data());
  digest.canonical_ = true;
  return digest;
}

std::string Sha256Digest::hex() const {
  if (!canonical_) return text_ ? *text_ : std::string();
  std::string hex(2 * bytes_.size(), '\0');
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    hex[2 * i] = kHexDigits[bytes_[i] >> 4];
    hex[2 * i + 1] = kHexDigits[bytes_[i] & 0xF];
  }
  return hex;
}

bool Sha256Digest::matches(std::span<const std::byte> bytes) const {
  // Text that is not canonical returns false before anything is hashed.
  return canonical_ && Sha256Digest::of(bytes).bytes_ == bytes_;
}

Sha256Hasher::Sha256Hasher() {
  gnutls_hash_hd_t hash = nullptr;
  // Fails only without memory or a broken library: the digest then matches nothing real.
  if (gnutls_hash_init(&hash, GNUTLS_DIG_SHA256) == 0) state_ = hash;
}

Sha256Hasher::~Sha256Hasher() {
  if (state_ != nullptr) gnutls_hash_deinit(static_cast<gnutls_hash_hd_t>(state_), nullptr);
}

void Sha256Hasher::update(std::span<const std::byte> bytes) {
  if (state_ != nullptr && !bytes.empty()) (void)gnutls_hash(static_cast<gnutls_hash_hd_t>(state_), bytes.data(), bytes.size());
}

Sha256Digest Sha256Hasher::finish() {
  Sha256Digest digest;
  if (state_ == nullptr) return digest;  // the empty text, which matches no bytes
  gnutls_hash_output(static_cast<gnutls_hash_hd_t>(state_), digest.bytes_.data());  // also resets the state
  digest.canonical_ = true;
  return digest;
}

bool operator==(const Sha256Digest& a, const Sha256Digest& b) {
  // The same digest in upper and lower case therefore compares unequal.
  if (a.canonical_ != b.canonical_) return false;
  if (a.canonical_) return a.bytes_ == b.bytes_;
  return a.hex() == b.hex();
}

}  // namespace transfer
