#pragma once

#include <string>
#include <string_view>

#include "agent/cmd/tamlo-connect/flags.h"
#include "agent/internal/base/error.h"

namespace tamlo {

// The whole life of the application: check the address, build the bridge, take the listen
// address (or hand over to the copy that has it), serve until asked to stop, shut down in order.
base::Status run(const Flags& flags);

// "localhost", or an IPv4 or IPv6 loopback address (127.0.0.0/8, ::1, IPv4-mapped loopback).
bool isLoopbackHost(std::string_view host);

// The line written to standard error when the application ends with an error.
std::string stopRecord(const base::Error& error);

}  // namespace tamlo
