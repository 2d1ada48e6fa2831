// The command line: stackrun [OPTION]... [FILE]...
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace stackrun {

struct settings {
  bool help = false;
  bool version = false;
  bool explain = false;
  bool strict = false;
  unsigned threads = 0;            // 0: every CPU this process may run on
  std::vector<std::string> files;  // in order; "-" is standard input
};

// What was wrong with the command line, for "stackrun: " + message.
struct usage_error {
  std::string message;
};

// Options and FILEs may come in any order; "--" ends the options.
std::variant<settings, usage_error> parse_args(int argc, const char* const* argv);

// The text of --help and of --version, each ending in a line feed.
std::string_view help_text();
std::string version_text();

}  // namespace stackrun
