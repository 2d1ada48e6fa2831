// stackrun: runs stack-machine programs on batches of values, from
// standard input to standard output.
#include <unistd.h>

#include <string>

#include "driver.hpp"

int main() {
  int in = STDIN_FILENO;
  int out = STDOUT_FILENO;
  const stackrun::report r = stackrun::drive(stackrun::fd_source(&in), stackrun::fd_sink(&out));
  if (!r.message.empty()) {
    const std::string line = "stackrun: " + r.message + "\n";
    [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  }
  return stackrun::exit_status(r);
}
