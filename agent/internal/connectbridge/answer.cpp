/*
 * Builds JSON error answers, all by way of answerJSON, and writes an answer to an HTTP response.
 */
#include "agent/internal/connectbridge/answer.h"

#include <boost/json.hpp>

#include "agent/internal/connectbridge/cancel_records.h"

namespace connectbridge {

Answer answerError(int status, std::string_view message) {
  return answerJSON(status, boost::json::object{{"error", message}});
}

Answer answerErrorCode(int status, std::string_view message, std::string_view code) {
  return answerJSON(status, boost::json::object{{"code", code}, {"error", message}});
}

Answer answerTransferCancelled(std::string_view reason) { return answerErrorCode(410, reason, "transfer_cancelled"); }

// A record without a reason gets a fallback text, so the page has a message to show.
Answer answerCancelledRecord(std::string_view reason) {
  return answerTransferCancelled(reason.empty() ? kCancelledRecordFallback : reason);
}

void writeAnswer(httpserver::Response& response, const Answer& answer) {
  // Goes by the flag, not the body: a value that failed to encode still gets its content type and
  // status, with no body written.
  if (answer.json) response.header().set("Content-Type", "application/json");
  response.writeHeader(answer.status);
  if (!answer.body.empty()) response.write(answer.body);
}

}  // namespace connectbridge
