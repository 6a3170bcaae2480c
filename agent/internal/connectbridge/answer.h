#pragma once

// What the engine answers a page: an HTTP status and a JSON body, or no body. The engine's
// operations return one; the routes write it.

#include <string>
#include <string_view>

#include "agent/internal/base/json.h"
#include "agent/internal/httpserver/message.h"

namespace connectbridge {

struct Answer {
  int status = 204;
  bool json = false;  // the body is JSON text (empty when the value could not be encoded)
  std::string body;
};

inline Answer answerNoContent() { return Answer{}; }

// The value as JSON, then one newline. A value that cannot be encoded leaves the body empty; the
// status stands.
template <class T>
Answer answerJSON(int status, const T& value) {
  Answer answer{.status = status, .json = true};
  if (auto text = base::json::encode(value)) answer.body = std::move(*text) + "\n";
  return answer;
}

// {"error": message}
Answer answerError(int status, std::string_view message);
// {"code": code, "error": message}
Answer answerErrorCode(int status, std::string_view message, std::string_view code);
// 410 with the code "transfer_cancelled".
Answer answerTransferCancelled(std::string_view reason);
// The same for a cancellation record, whose reason may be empty.
Answer answerCancelledRecord(std::string_view reason);

void writeAnswer(httpserver::Response& response, const Answer& answer);

}  // namespace connectbridge
