#include "cli.hpp"

#include <charconv>
#include <string>

namespace stackrun {

namespace {

// Far more threads than any machine has cores is a typing error.
constexpr unsigned max_threads = 4096;

using result = std::variant<settings, usage_error>;

bool set_threads(settings& s, std::string_view text, std::string& error) {
  unsigned n = 0;
  const char* end = text.data() + text.size();
  const auto [p, ec] = std::from_chars(text.data(), end, n);
  if (text.empty() || ec != std::errc{} || p != end || n == 0 || n > max_threads) {
    error = "the thread count is not a number from 1 to " + std::to_string(max_threads) + ": '" +
            std::string(text) + "'";
    return false;
  }
  s.threads = n;
  return true;
}

// The number of -j or --threads: `glued` to the option when given there,
// otherwise the next argument, which is then used up.
bool threads_option(settings& s, std::string_view option, const std::string_view* glued, const char* next,
                    int& i, std::string& error) {
  if (glued != nullptr) return set_threads(s, *glued, error);
  if (next == nullptr) {
    error = "option '" + std::string(option) + "' needs a number";
    return false;
  }
  ++i;
  return set_threads(s, next, error);
}

// A long option, "--name" or "--name=value"; `next` is the argument after
// it, which --threads takes when it has no "=value".
bool long_option(settings& s, std::string_view arg, const char* next, int& i, std::string& error) {
  const std::size_t eq = arg.find('=');
  const std::string_view name = arg.substr(0, eq);
  const bool has_value = eq != std::string_view::npos;
  const std::string_view value = has_value ? arg.substr(eq + 1) : std::string_view{};
  if (name == "--threads") return threads_option(s, name, has_value ? &value : nullptr, next, i, error);
  bool* flag = name == "--help"      ? &s.help
               : name == "--version" ? &s.version
               : name == "--explain" ? &s.explain
               : name == "--strict"  ? &s.strict
                                     : nullptr;
  if (flag == nullptr) {
    error = "unknown option '" + std::string(arg) + "'";
    return false;
  }
  if (has_value) {
    error = "option '" + std::string(name) + "' takes no argument";
    return false;
  }
  *flag = true;
  return true;
}

// A cluster of short options such as "-h" or "-j4".
bool short_options(settings& s, std::string_view arg, const char* next, int& i, std::string& error) {
  for (std::size_t k = 1; k < arg.size(); ++k) {
    const char c = arg[k];
    if (c == 'h') {
      s.help = true;
    } else if (c == 'j') {
      const std::string_view rest = arg.substr(k + 1);
      return threads_option(s, "-j", rest.empty() ? nullptr : &rest, next, i, error);
    } else {
      error = "unknown option '-" + std::string(1, c) + "'";
      return false;
    }
  }
  return true;
}

}  // namespace

result parse_args(int argc, const char* const* argv) {
  settings s;
  std::string error;
  bool options_ended = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
    if (options_ended || arg == "-" || arg.size() < 2 || arg[0] != '-') {
      s.files.emplace_back(arg);
    } else if (arg == "--") {
      options_ended = true;
    } else if (arg[1] == '-' ? !long_option(s, arg, next, i, error)
                             : !short_options(s, arg, next, i, error)) {
      return usage_error{error};
    }
  }
  return s;
}

std::string_view help_text() {
  return "Usage: stackrun [OPTION]... [FILE]...\n"
         "Run stack-machine programs on batches of values: read blocks (a program\n"
         "up to END, a count, that many values) until QUIT, and write one line per\n"
         "value, the value left on the stack or ERROR, and an empty line per batch.\n"
         "\n"
         "With no FILE, or when FILE is -, read standard input. Several FILEs are\n"
         "read in order as one stream.\n"
         "\n"
         "      --explain      write why a run failed: ERROR underflow, ERROR value,\n"
         "                     ERROR depth or ERROR input\n"
         "      --strict       stop at input that is valid but surely a mistake: an\n"
         "                     unknown word in a program, a number glued to text\n"
         "  -j, --threads=N    use N threads (by default, every CPU stackrun may run on)\n"
         "  -h, --help         display this help and exit\n"
         "      --version      output version information and exit\n"
         "\n"
         "Exit status: 0 after QUIT or at the end of the input where a program would\n"
         "begin, 1 on malformed input or a failed read or write, 2 on a bad command\n"
         "line or a FILE that cannot be opened.\n"
         "\n"
         "Full documentation: man stackrun\n";
}

std::string version_text() { return "stackrun " STACKRUN_VERSION "\n"; }

}  // namespace stackrun
