// stackrun: runs stack-machine programs on batches of values, from the
// FILEs or standard input to standard output.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <variant>

#include "cli.hpp"
#include "filter.hpp"
#include "pipeline.hpp"

namespace {

// 0, or the errno of a failed write.
int put(int fd, std::string_view text) {
  const stackrun::sink s = stackrun::fd_sink(&fd);
  return s.write(s.ctx, text.data(), text.size());
}

// A failed write on standard error has nowhere left to be reported.
void diagnose(const std::string& line) { put(STDERR_FILENO, "stackrun: " + line + "\n"); }

int answer(std::string_view text) {
  const int e = put(STDOUT_FILENO, text);
  if (e == 0) return 0;
  diagnose(std::string("cannot write output: ") + std::strerror(e));
  return 1;
}

int complain(const std::string& message, bool usage) {
  diagnose(usage ? message + "\nTry 'stackrun --help' for more information." : message);
  return 2;
}

int run(int argc, char** argv) {
  const auto parsed = stackrun::parse_args(argc, argv);
  if (const auto* bad = std::get_if<stackrun::usage_error>(&parsed)) return complain(bad->message, true);
  const auto& s = std::get<stackrun::settings>(parsed);
  if (s.help) return answer(stackrun::help_text());
  if (s.version) return answer(stackrun::version_text());

  stackrun::file_list files;
  std::size_t failed = 0;
  if (const int e = stackrun::open_files(s.files, files, failed); e != 0)
    return complain(stackrun::quoted(s.files[failed]) + ": " + std::strerror(e), false);
  stackrun::options opt;
  opt.explain = s.explain;
  opt.strict = s.strict;
  opt.trace = s.trace;
  opt.list = s.list;
  opt.threads = s.threads != 0 ? s.threads : stackrun::default_threads();
  int out = STDOUT_FILENO;
  const stackrun::report r = stackrun::drive(stackrun::files_source(&files), stackrun::fd_sink(&out), opt);
  if (r.why == stackrun::ending::file_shrank) {
    // The file being read when it happened (past the last: the last,
    // which was mapped).
    const std::size_t at = std::min(files.at, files.fds.size() - 1);
    const bool named = at < s.files.size() && s.files[at] != "-";
    diagnose((named ? stackrun::quoted(s.files[at]) : "standard input") + ": " + r.message);
  } else if (!r.message.empty()) {
    diagnose(r.message);
  }
  return stackrun::exit_status(r);
}

}  // namespace

// The driver reports its own lack of memory; this is the rest (a command
// line too large to copy), told without allocating.
int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    put(STDERR_FILENO, "stackrun: out of memory\n");
  } catch (...) {
    put(STDERR_FILENO, "stackrun: unexpected failure\n");
  }
  return 1;
}
