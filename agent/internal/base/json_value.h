#pragma once

// base/json.h with the whole of boost::json::value, for code that works on parsed documents itself
// (the results of base::json::parse, records with boost::json members). base/json.h alone only
// names these types, which keeps Boost.JSON out of the files that merely describe records.

#include <boost/json/value.hpp>

#include "agent/internal/base/json.h"
