/*
 * Sorts a finished request into one outcome by the first test that matches: cut, left, a reported
 * failure, then the status.
 */
#include "server/records/request_outcome.h"

namespace {

// The reason of an error status that no handler explained.
const char* status_reason(int status) {
  switch (status) {
    case 401:
    case 403:
      return failure_refused;
    case 404:
      return failure_not_found;
    case 413:
      return failure_too_large;
    case 503:
      return failure_busy;
    default:
      // Callers pass only 400 and above, so what remains here is 4xx or 5xx: 502 gives internal,
      // 409 gives bad_request.
      return status >= 500 ? failure_internal : failure_bad_request;
  }
}

}  // namespace

request_outcome outcome_of(const answered_request& answered) {
  request_outcome outcome;
  if (answered.cut) {
    outcome.outcome = "cut";
  } else if (answered.left) {
    outcome.outcome = "left";
  } else if (!answered.report.failure.empty()) {
    // Comes before the status test, so a failure answered with 200 still counts as an error and
    // keeps its precise reason.
    outcome.outcome = "error";
    outcome.reason = answered.report.failure;
  } else if (answered.status >= 400) {
    outcome.outcome = "error";
    outcome.reason = status_reason(answered.status);
  }
  return outcome;
}
