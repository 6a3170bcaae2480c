/*
 * Builds errors from system error numbers and wraps them with context, leaving kinds and numbers
 * on the error where they arose. Checks therefore walk the cause chain from the outermost error
 * inwards.
 */
#include "agent/internal/base/error.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace base {

namespace {

// Unlisted numbers get no kind but stay readable through errnum(). ETIMEDOUT shares its kind with
// an expired context, whose error has errnum 0.
void tagErrno(Error& error, int errnum) {
  switch (errnum) {
    case ECONNRESET: error.withKind(Kind::ConnectionReset); break;
    case ECONNREFUSED: error.withKind(Kind::ConnectionRefused); break;
    case EPIPE: error.withKind(Kind::BrokenPipe); break;
    case ENOENT: error.withKind(Kind::NotExist); break;
    case EADDRINUSE: error.withKind(Kind::AddressInUse); break;
    case EINVAL: error.withKind(Kind::InvalidArgument); break;
    case ETIMEDOUT: error.withKind(Kind::DeadlineExceeded); break;
    default: break;
  }
}

}  // namespace

Error Error::fromErrno(int errnum) {
  std::string text = std::strerror(errnum);
  // The cast matters: tolower is undefined for negative char values other than EOF.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  Error error(std::move(text));
  error.errnum_ = errnum;
  tagErrno(error, errnum);
  return error;
}

bool Error::is(Kind kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if ((e->kinds_ & bit(kind)) != 0) return true;
  }
  return false;
}

// The outermost nonzero number wins, so 0 means that no error in the chain has one.
int Error::errnum() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->errnum_ != 0) return e->errnum_;
  }
  return 0;
}

Error wrap(std::string_view context, Error cause) {
  std::string message;
  message.reserve(context.size() + 2 + cause.message().size());
  message.append(context).append(": ").append(cause.message());
  // The cause is moved last because the message above is built from its text.
  return Error(std::move(message), std::move(cause));
}

Error cancelledError() { return Error("context canceled").withKind(Kind::Cancelled); }

Error deadlineExceededError() {
  return Error("context deadline exceeded").withKind(Kind::DeadlineExceeded);
}

}  // namespace base
