#pragma once

// The page's half of the binding protocol: the script that makes a bound name a global function
// of the page, and the answer that function's promise settles from.

#include <string>
#include <string_view>

#include "agent/internal/desktop/binding.h"

namespace desktop {

// Defines window[name] as a function that sends JSON.stringify of each argument (undefined and
// functions as null) on `channel` and returns a promise. The promise resolves with the parsed
// value or rejects with the message as a plain string, also when an argument has no JSON form.
std::string bindingScript(std::string_view name, std::string_view channel);

// {"ok":true,"value":<the value's JSON text, unchanged>} or {"ok":false,"error":"<message>"}.
std::string answerEnvelope(const CallOutcome& outcome);

}  // namespace desktop
