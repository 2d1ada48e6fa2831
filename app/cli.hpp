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
  bool trace = false;
  bool list = false;
  unsigned threads = 0;            // 0: every CPU this process may run on
  std::vector<std::string> files;  // in order; "-" is standard input
};

// What was wrong with the command line, for "stackrun: " + message.
struct usage_error {
  std::string message;
};

// Options and FILEs may come in any order; "--" ends the options.
std::variant<settings, usage_error> parse_args(int argc, const char* const* argv);

// An argument of the command line in a diagnostic, written as a shell
// would read it back, as coreutils quotes file names: bare when it is made
// only of letters, digits, "%+,-./=@_" and printable characters beyond
// ASCII (in UTF-8); otherwise in single quotes (always, with `always`),
// where each control character, each character that reorders text on a
// terminal and each byte that is not UTF-8 stands as $'\NNN' outside the
// quotes. So no byte of an argument acts on the terminal.
std::string quoted(std::string_view arg, bool always = false);

// The text of --help and of --version, each ending in a line feed.
std::string_view help_text();
std::string version_text();

}  // namespace stackrun
