/*
 * Turns the argument array into settings or the message of the first mistake, and builds the texts
 * of the help, the version and quoted arguments. parse_args walks the arguments once and lends its
 * index by reference to the option helpers, so that an option can use up the argument after it. A
 * helper that returns false has filled `error`, which ends the walk. quoted scans an argument once
 * to see whether it can stand bare and, if not, again to write it in quoted runs.
 */
#include "cli.hpp"

#include <charconv>
#include <string>

#include <stackrun/stackrun.hpp>

namespace stackrun {

namespace {

using result = std::variant<settings, usage_error>;

bool set_threads(settings& s, std::string_view text, std::string& error) {
  unsigned n = 0;
  const char* end = text.data() + text.size();
  const auto [p, ec] = std::from_chars(text.data(), end, n);
  // from_chars takes no sign or leading space for an unsigned number, and reports overflow in ec.
  // "4x" stops before the end and is refused too. 0 is refused because settings::threads uses it
  // for every CPU.
  if (text.empty() || ec != std::errc{} || p != end || n == 0 || n > max_threads) {
    error = "the thread count is not a number from 1 to " + std::to_string(max_threads) + ": " +
            quoted(text, true);
    return false;
  }
  s.threads = n;
  return true;
}

// The number of -j or --threads: `glued` to the option when given there,
// otherwise the next argument, which is then used up.
bool threads_option(settings& s, std::string_view option, const std::string_view* glued, const char* next,
                    int& i, std::string& error) {
  // A pointer, not an empty view, tells "--threads=" from "--threads": the first has an empty
  // number and fails, the second takes the next argument.
  if (glued != nullptr) return set_threads(s, *glued, error);
  if (next == nullptr) {
    error = "option '" + std::string(option) + "' needs a number";
    return false;
  }
  // This is parse_args's own loop index, so the number is not read again as a FILE.
  ++i;
  return set_threads(s, next, error);
}

// A long option, "--name" or "--name=value"; `next` is the argument after
// it, which --threads takes when it has no "=value".
bool long_option(settings& s, std::string_view arg, const char* next, int& i, std::string& error) {
  // Without "=", eq is npos and the name is the whole argument. "--threads=4" splits at 9 into
  // "--threads" and "4"; later "=" signs stay in the value.
  const std::size_t eq = arg.find('=');
  const std::string_view name = arg.substr(0, eq);
  const bool has_value = eq != std::string_view::npos;
  const std::string_view value = has_value ? arg.substr(eq + 1) : std::string_view{};
  if (name == "--threads") return threads_option(s, name, has_value ? &value : nullptr, next, i, error);
  bool* flag = name == "--help"      ? &s.help
               : name == "--version" ? &s.version
               : name == "--explain" ? &s.explain
               : name == "--strict"  ? &s.strict
               : name == "--trace"   ? &s.trace
               : name == "--list"    ? &s.list
                                     : nullptr;
  if (flag == nullptr) {
    error = "unknown option " + quoted(arg, true);
    return false;
  }
  if (has_value) {
    error = "option " + quoted(name, true) + " takes no argument";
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
      // The rest of the cluster is the number, so j ends it: "-hj4" sets help and 4 threads, while
      // "-jh" fails on "h".
      const std::string_view rest = arg.substr(k + 1);
      return threads_option(s, "-j", rest.empty() ? nullptr : &rest, next, i, error);
    } else {
      error = "unknown option " + quoted(std::string{'-', c}, true);
      return false;
    }
  }
  return true;
}

// The length of the character that starts `s` when it is valid UTF-8 and
// printable (no C1 control, no mark or override of the direction of
// text), or 0.
std::size_t shown_beyond_ascii(std::string_view s) {
  // Past the end it gives 0, which is no continuation byte, so a character cut short is refused
  // below without reading beyond the view.
  const auto byte = [&s](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
  const unsigned lead = byte(0);
  // C0 and C1 could only start overlong forms, and F5 and above would pass U+10FFFF.
  const std::size_t n = lead >= 0xC2 && lead <= 0xDF   ? 2
                        : lead >= 0xE0 && lead <= 0xEF ? 3
                        : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                       : 0;
  if (n == 0) return 0;
  // The shift leaves the lead's payload bits: 5, 4 or 3 of them for n of 2, 3 or 4. For C3 A9, 3
  // << 6 | 0x29 gives U+00E9.
  char32_t c = lead & (0x7Fu >> n);
  for (std::size_t i = 1; i < n; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    c = c << 6 | (byte(i) & 0x3F);
  }
  // Indexed by length: E0 80 AF decodes to 0x2F, below the 0x800 that three bytes must reach, and
  // is refused.
  const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < least[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;  // overlong, or no character
  if (c <= 0x9F || c == 0x61C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
      (c >= 0x2066 && c <= 0x2069))
    return 0;
  return n;
}

// Explicit ranges keep the answer independent of the locale.
bool bare(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("%+,-./=@_").find(c) != std::string_view::npos;
}

// A byte as the shell's $'...' writes it.
void escape(std::string& out, unsigned char b) {
  constexpr std::string_view named = R"(\a\b\t\n\v\f\r)";  // bytes 7 to 13
  // Each name takes two characters, so a line feed (10) finds its own at 2 * (10 - 7) = 6.
  if (b >= '\a' && b <= '\r') {
    out.append(named.substr(std::size_t{2} * (b - '\a'), 2));
    return;
  }
  // Three digits, with leading zeros, cover every byte: 0x1B becomes \033 and 0xFF becomes \377.
  const char octal[] = {'\\', static_cast<char>('0' + (b >> 6)), static_cast<char>('0' + (b >> 3 & 7)),
                        static_cast<char>('0' + (b & 7))};
  out.append(octal, sizeof octal);
}

}  // namespace

std::string quoted(std::string_view arg, bool always) {
  // Each character: shown as it is (n bytes), or each of its bytes escaped.
  const auto shown = [&arg](std::size_t i) -> std::size_t {
    const auto b = static_cast<unsigned char>(arg[i]);
    if (b < 0x80) return b >= ' ' && b != 0x7F ? 1 : 0;
    return shown_beyond_ascii(arg.substr(i));
  };
  // An empty argument is never bare, since the shell would see no argument there.
  bool plain = !always && !arg.empty();
  for (std::size_t i = 0, n = 0; plain && i < arg.size(); i += n) {
    n = shown(i);
    // A character that must be escaped has n = 0, which also clears `plain`, so the loop ends
    // rather than standing still.
    plain = n > 1 || (n == 1 && bare(arg[i]));
  }
  if (plain) return std::string(arg);
  std::string out;
  enum { none, single, dollar } open = none;
  // Closes the open quotes and opens the kind asked for; staying in the same kind writes nothing,
  // so neighbours share one pair. A line feed between a and b gives 'a'$'\n''b'.
  const auto enter = [&out, &open](decltype(open) to) {
    if (open == to) return;
    if (open != none) out += '\'';
    if (to == single) out += '\'';
    if (to == dollar) out += "$'";
    open = to;
  };
  for (std::size_t i = 0, n = 0; i < arg.size(); i += n) {
    n = shown(i);
    if (n == 0) {
      enter(dollar);
      escape(out, static_cast<unsigned char>(arg[i]));
      // Only one byte is used up, and the next is judged afresh: U+202E comes out as \342\200\256,
      // one escape for each of its bytes.
      n = 1;
    } else if (arg[i] == '\'') {
      // Single quotes have no escape for an apostrophe, so it stands between two runs: it's
      // becomes 'it'\''s'.
      enter(none);
      out += "\\'";
    } else {
      enter(single);
      out.append(arg.substr(i, n));
    }
  }
  if (arg.empty()) return "''";
  enter(none);
  return out;
}

// The first mistake discards the settings gathered so far, even after --help.
result parse_args(int argc, const char* const* argv) {
  settings s;
  std::string error;
  bool options_ended = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
    // The size test sends "-" and an empty argument to the files, and makes arg[1] safe to read
    // below.
    if (options_ended || arg == "-" || arg.size() < 2 || arg[0] != '-') {
      s.files.emplace_back(arg);
    } else if (arg == "--") {
      // Only the first "--" is dropped; a later one is a FILE, as options_ended is tested first.
      options_ended = true;
    } else if (arg[1] == '-' ? !long_option(s, arg, next, i, error)
                             : !short_options(s, arg, next, i, error)) {
      return usage_error{error};
    }
  }
  return s;
}

// The view is of a string literal, so it stays valid for the whole run.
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
         "      --trace        before each value's line, its run word by word as\n"
         "                     lines that begin with '#': the word and the stack after\n"
         "                     it, and the kind of failure of a word that fails\n"
         "      --list         after each program, its compiled steps as '#' lines\n"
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

// STACKRUN_VERSION must be a string literal, as it is joined to its neighbours at compile time.
std::string version_text() { return "stackrun " STACKRUN_VERSION "\n"; }

}  // namespace stackrun
