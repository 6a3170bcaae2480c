#pragma once

// A chunk's SHA-256 digest as a manifest carries it. Written as 64 lower-case hex digits, the only
// form that ever matches bytes, it is held as its 32 bytes: a manifest of hundreds of thousands of
// chunks costs no allocation per digest. Any other text (upper case, the wrong length, other
// characters) is kept as it came, so that a check can say what is wrong with it and it is written
// back unchanged; such a digest matches no bytes.

#include <array>
#include <cstddef>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

namespace transfer {

class Sha256Digest {
 public:
  Sha256Digest() = default;  // the empty text
  // Digests arrive and leave as text everywhere outside, so text converts implicitly.
  Sha256Digest(std::string_view text);  // NOLINT(google-explicit-constructor)
  Sha256Digest(const std::string& text) : Sha256Digest(std::string_view(text)) {}
  Sha256Digest(const char* text) : Sha256Digest(std::string_view(text)) {}
  Sha256Digest(const Sha256Digest& other);
  Sha256Digest& operator=(const Sha256Digest& other);
  Sha256Digest(Sha256Digest&&) noexcept = default;
  Sha256Digest& operator=(Sha256Digest&&) noexcept = default;

  // The digest of the bytes.
  static Sha256Digest of(std::span<const std::byte> bytes);

  // True for a digest written as 64 lower-case hex digits.
  bool canonical() const { return canonical_; }
  // Its text: 64 lower-case hex digits, or the text as it came.
  std::string hex() const;
  // Whether the bytes have this digest; never for a digest that is not canonical.
  bool matches(std::span<const std::byte> bytes) const;

  friend bool operator==(const Sha256Digest& a, const Sha256Digest& b);
  friend class Sha256Hasher;
  friend std::ostream& operator<<(std::ostream& out, const Sha256Digest& digest) { return out << digest.hex(); }

 private:
  std::array<unsigned char, 32> bytes_{};
  bool canonical_ = false;
  std::unique_ptr<std::string> text_;  // the text of a digest that is not canonical; null: empty
};

// A SHA-256 digest taken over bytes as they arrive, so it is ready the moment the last one is in.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;

  void update(std::span<const std::byte> bytes);
  // The digest of every byte since the start or the last finish; the hasher starts afresh.
  Sha256Digest finish();

 private:
  friend class Sha256Digest;
  void* state_ = nullptr;  // the library's hash state
};

}  // namespace transfer
