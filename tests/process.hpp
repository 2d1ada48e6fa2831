// Runs the stackrun binary as a child process, for end-to-end tests.
#pragma once

#include <string>
#include <vector>

namespace process {

struct finished {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or -1 when a signal ended it
  int signal = 0;
};

// Feeds `input` to the binary and collects everything it writes. With
// `out_path`, standard output goes to that file instead.
finished run(const std::string& binary, const std::string& input, const char* out_path = nullptr,
             const std::vector<std::string>& args = {});

// A running child with pipes to its standard input and output.
struct child {
  int pid = -1;
  int in = -1;   // write end: the child's standard input
  int out = -1;  // read end: the child's standard output
  int err = -1;  // read end: the child's standard error
};

// With nonblocking_in, the child's standard input is a non-blocking pipe.
child start(const std::string& binary, bool nonblocking_in = false,
            const std::vector<std::string>& args = {});
// Writes all of text; false on failure.
bool send(const child& c, const std::string& text);
// Reads until `lines` line feeds have arrived, waiting at most timeout_ms
// for each read; false on a timeout or an early end.
bool receive(const child& c, int lines, int timeout_ms, std::string& got);
// Reads the rest of standard output, up to its end, waiting at most
// timeout_ms for each read; false on a timeout.
bool receive_rest(const child& c, int timeout_ms, std::string& got);
// Closes the pipes and returns the exit status (-1 when a signal ended
// it); with `err`, what the child wrote on standard error.
int finish(child& c, std::string* err = nullptr);

}  // namespace process
