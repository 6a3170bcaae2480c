#pragma once

#include <vector>

#include "agent/internal/quic/quic.h"

namespace testsupport {

// Everything a QUIC stream delivers until the peer's end of stream.
inline base::Result<std::vector<std::byte>> readAll(quic::Stream& stream) {
  std::vector<std::byte> all;
  std::vector<std::byte> buffer(256 * 1024);
  while (true) {
    auto n = stream.read(buffer);
    if (!n) {
      if (n.error().is(base::Kind::EndOfStream)) return all;
      return base::fail(n.error());
    }
    all.insert(all.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

}  // namespace testsupport
