#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace base {

// What kind of failure an error is, independent of its text. Checks such as "is this retryable"
// or "was this cancelled" ask for a kind instead of matching words.
enum class Kind : std::uint8_t {
  Permanent,
  AssignmentGone,
  NotEnoughDiskSpace,
  Cancelled,
  DeadlineExceeded,
  EndOfStream,
  ConnectionReset,
  ConnectionRefused,
  BrokenPipe,
  ClosedConnection,
  QuicIdleTimeout,
  QuicHandshakeTimeout,
  QuicStatelessReset,
  QuicApplicationClose,
  QuicTransportClose,
  NotExist,
  AddressInUse,
  BodyTooLarge,
  InvalidArgument,
  Count_
};

// An error value: a message, the error it wraps (still reachable for checks), kind tags and the
// system error number it came from. Copies are cheap: causes are shared.
class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  // An error from a system call's errno, with the system's text in lower case ("connection
  // refused") and the kinds that errno stands for.
  static Error fromErrno(int errnum);

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }

  // True when this error or any error it wraps carries the kind.
  bool is(Kind kind) const;
  // The first errno found along the chain, or 0.
  int errnum() const;

  Error& withKind(Kind kind) & {
    kinds_ |= bit(kind);
    return *this;
  }
  Error&& withKind(Kind kind) && {
    kinds_ |= bit(kind);
    return std::move(*this);
  }
  Error&& withErrno(int errnum) && {
    errnum_ = errnum;
    return std::move(*this);
  }

 private:
  static std::uint32_t bit(Kind kind) { return std::uint32_t{1} << static_cast<unsigned>(kind); }

  std::string message_;
  std::shared_ptr<const Error> cause_;
  std::uint32_t kinds_ = 0;
  int errnum_ = 0;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// "context: cause", with the cause kept reachable.
Error wrap(std::string_view context, Error cause);

inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }
inline std::unexpected<Error> fail(std::string message) { return fail(Error(std::move(message))); }
inline std::unexpected<Error> failWrap(std::string_view context, Error cause) {
  return fail(wrap(context, std::move(cause)));
}

// Well-known errors with fixed texts.
Error cancelledError();         // "context canceled"
Error deadlineExceededError();  // "context deadline exceeded"

}  // namespace base
