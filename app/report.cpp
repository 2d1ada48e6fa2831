/*
 * Turns a shrunken file or a failed write's errno into a report, and a report into an exit status.
 */
#include "report.hpp"

#include <cerrno>
#include <cstring>

namespace stackrun {

report shrank_report() { return {ending::file_shrank, "the file shrank while it was read"}; }

report write_failure(int error) {
  if (error == EPIPE) return {ending::pipe_closed, {}};
  return {ending::write_failed, std::string("cannot write output: ") + std::strerror(error)};
}

int exit_status(const report& r) noexcept {
  // A closed pipe also gives 1, though its message is empty.
  return r.why == ending::quit || r.why == ending::input_ended ? 0 : 1;
}

}  // namespace stackrun
