#pragma once

#include <string>
#include <string_view>

#include "agent/cmd/tamlo-connect/flags.h"
#include "agent/internal/base/error.h"

namespace tamlo {

// The whole life of the application (application.h) around the shell this build has.
base::Status run(const Flags& flags);

// "localhost", or an IPv4 or IPv6 loopback address (127.0.0.0/8, ::1, IPv4-mapped loopback).
bool isLoopbackHost(std::string_view host);

// The line written to standard error when the application ends with an error.
std::string stopRecord(const base::Error& error);

}  // namespace tamlo
