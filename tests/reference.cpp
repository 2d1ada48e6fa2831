/*
 * Runs stack programs word by word and works out the output, exit status and diagnostic for a
 * whole input text. A reader cuts the text into words and numerals with one moving position. drive
 * uses it to gather a program up to END, then a count, then that many values, calls run for the
 * values that need it, and starts again until QUIT or the end of the text. program does the same
 * splitting for bare program text. Numerals stay digit strings until their size is known, so their
 * length cannot cause an overflow.
 */
#include "reference.hpp"

#include <cstdint>
#include <optional>

namespace reference {

namespace {

using stackrun::kind;
using stackrun::outcome;

// Two operands within this limit have a product of at most 10^18, which fits in long long, so
// results can be checked after the arithmetic.
constexpr long long limit = 1000000000;

bool in_range(long long v) { return -limit <= v && v <= limit; }

}  // namespace

// The stack starts with the input alone. A failing word ends the run at once, and a word that
// matches no branch does nothing.
outcome run(const std::vector<stackrun::instruction>& program, long long input) {
  std::vector<long long> stack{input};
  for (const stackrun::instruction& p : program) {
    const std::string& w = p.word;
    auto need = [&](std::size_t k) { return stack.size() >= k; };
    if (w == "NUM") {
      // An operand out of range pushes nothing and is not itself an error. On input 5, NUM
      // 1000000001 ADD leaves just the 5 for ADD, which ends in underflow.
      if (in_range(p.operand)) stack.push_back(p.operand);
    } else if (w == "POP") {
      if (!need(1)) return {kind::underflow, 0};
      stack.pop_back();
    } else if (w == "INV") {
      if (!need(1)) return {kind::underflow, 0};
      // The range is symmetric, so negating a value within it needs no check.
      stack.back() = -stack.back();
    } else if (w == "DUP") {
      if (!need(1)) return {kind::underflow, 0};
      stack.push_back(stack.back());
    } else if (w == "SWP") {
      if (!need(2)) return {kind::underflow, 0};
      std::swap(stack[stack.size() - 1], stack[stack.size() - 2]);
    } else if (w == "ADD" || w == "SUB" || w == "MUL" || w == "DIV" || w == "MOD") {
      if (!need(2)) return {kind::underflow, 0};
      // The top of the stack is the right operand: with 7 below 2, SUB gives 5.
      const long long b = stack.back();
      stack.pop_back();
      const long long a = stack.back();
      stack.pop_back();
      long long r = 0;
      if (w == "ADD") r = a + b;
      if (w == "SUB") r = a - b;
      if (w == "MUL") r = a * b;
      if (w == "DIV" || w == "MOD") {
        // This must come before the division, which is undefined for a zero divisor.
        if (b == 0) return {kind::value_error, 0};
        // So -7 and 2 give -3 for DIV and -1 for MOD.
        r = w == "DIV" ? a / b : a % b;  // C++ truncates toward zero
      }
      if (!in_range(r)) return {kind::value_error, 0};
      stack.push_back(r);
    }
  }
  // An empty stack fails here just as one with several values does.
  if (stack.size() != 1) return {kind::depth_error, 0};
  return {kind::result, static_cast<stackrun::value>(stack.back())};
}

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// A number token: its sign and its digits without leading zeros.
struct numeral {
  bool negative = false;
  // Empty for zero, as leading zeros are dropped: 007 becomes 7 and 000 becomes nothing.
  std::string digits;
  // Offset of the token in the text, sign included, for diagnostics.
  std::size_t start = 0;

  // Compares |n| with a bound given as digits.
  bool magnitude_at_most(const std::string& bound) const {
    // Without leading zeros, the longer string is the larger number, and strings of equal length
    // sort as their numbers do.
    if (digits.size() != bound.size()) return digits.size() < bound.size();
    return digits <= bound;
  }
  bool fits_value() const { return magnitude_at_most("1000000000"); }
  // The negative side reaches one further: -2147483648 fits, 2147483648 does not.
  bool fits_count() const { return magnitude_at_most(negative ? "2147483648" : "2147483647"); }
  long long small() const {  // only for numbers known to fit in 18 digits
    long long m = 0;
    for (char c : digits) m = m * 10 + (c - '0');
    return negative ? -m : m;
  }
};

struct reader {
  std::string_view text;
  std::size_t pos = 0;
  std::size_t last = 0;  // where the last word began

  void skip() {
    while (pos < text.size() && is_blank(text[pos])) ++pos;
  }
  std::optional<std::string> word() {
    skip();
    if (pos == text.size()) return std::nullopt;
    const std::size_t start = pos;
    last = start;
    while (pos < text.size() && !is_blank(text[pos])) ++pos;
    return std::string(text.substr(start, pos - start));
  }
  enum class got { number, ended, other };
  // Takes an optional sign and the digits after it, and stops at the first other character. From
  // 12ab it returns 12 and leaves pos at the a, for glued to notice or the next word to begin
  // there.
  got number(numeral& n) {
    skip();
    n = numeral{};
    n.start = pos;
    if (pos == text.size()) return got::ended;
    if (text[pos] == '-' || text[pos] == '+') {
      n.negative = text[pos] == '-';
      ++pos;
    }
    const std::size_t first = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (!(n.digits.empty() && text[pos] == '0')) n.digits += text[pos];
      ++pos;
    }
    // Compares positions rather than testing digits, which is also empty for a plain 0.
    return pos == first ? got::other : got::number;
  }
  // The word that starts at `at`, whole.
  std::string_view word_at(std::size_t at) const {
    std::size_t end = at;
    while (end < text.size() && !is_blank(text[end])) ++end;
    return text.substr(at, end - at);
  }
  // Meaningful right after number: tells whether the token goes on past its digits.
  bool glued() const { return pos < text.size() && !is_blank(text[pos]); }
  std::string where(std::size_t at) const { return "at " + spot(at); }
  std::string spot(std::size_t at) const {
    long long line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < at; ++i)
      if (text[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    return "line " + std::to_string(line) + ", column " + std::to_string(at - line_start + 1);
  }
};

}  // namespace

std::vector<stackrun::instruction> program(std::string_view text) {
  reader r{text};
  std::vector<stackrun::instruction> p;
  while (auto w = r.word()) {
    stackrun::instruction one{*w, 0};
    if (*w == "NUM") {
      numeral n;
      // More than 18 digits could overflow small, so such a numeral becomes limit + 1, which run
      // ignores like other operands out of range. Its sign no longer matters.
      if (r.number(n) == reader::got::number) one.operand = n.digits.size() > 18 ? limit + 1 : n.small();
    }
    p.push_back(one);
  }
  return p;
}

namespace {

bool is_command(std::string_view w) {
  for (const char* c : {"NUM", "POP", "INV", "DUP", "SWP", "ADD", "SUB", "MUL", "DIV", "MOD"})
    if (w == c) return true;
  return false;
}

// A token as a diagnostic shows it: quoted only when short and printable.
std::string quoted(std::string_view t) {
  if (t.size() > 32) return "a word of " + std::to_string(t.size()) + " bytes";
  for (char c : t)
    if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7e)
      return "a word with bytes that are not printable";
  std::string q = "'";  // appended, not operator+: GCC 12 warns falsely on "'" + string
  q.append(t).append("'");
  return q;
}

// Why a word that is no command stands out of place (strict).
std::string misfit(std::string_view w) {
  // The first test that matches names the fault, so the more specific causes come before the
  // general one at the end.
  if (w == "QUIT") return "QUIT inside a program (is END missing?)";
  if (w.substr(0, 3) == "\xEF\xBB\xBF") return "a byte order mark in a program";
  const std::string_view digits = !w.empty() && (w[0] == '+' || w[0] == '-') ? w.substr(1) : w;
  // One leading sign is passed over and just the first digit is looked at, so -5 and 12ab both
  // count as numbers here.
  if (!digits.empty() && digits[0] >= '0' && digits[0] <= '9')
    return "a number where an instruction is due (is END missing?): " + quoted(w);
  std::string upper(w);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  // Reached only after the word itself was found to be no command, so a match in capitals means
  // that the case alone is wrong.
  if (is_command(upper)) return "an instruction in the wrong case: " + quoted(w);
  return "not an instruction: " + quoted(w);
}

std::string line_for(const outcome& o, bool explain) {
  if (o.kind == kind::result) return std::to_string(o.value) + "\n";
  if (!explain) return "ERROR\n";
  switch (o.kind) {
    case kind::result:
      break;
    case kind::underflow:
      return "ERROR underflow\n";
    case kind::value_error:
      return "ERROR value\n";
    case kind::depth_error:
      return "ERROR depth\n";
    case kind::input_error:
      return "ERROR input\n";
  }
  return "";
}

}  // namespace

answer drive(std::string_view text, flags f) {
  reader r{text};
  answer a;
  // Returns a copy of a with the output gathered so far, so the results of earlier values stay in
  // front of the diagnostic.
  auto fail = [&](const std::string& what) {
    a.status = 1;
    a.message = what;
    return a;
  };
  struct due {
    const char* ended;
    const char* other;
    const char* glued;
    bool told = false;  // the context follows a token's too
  };
  // Reads the number due; on failure says why (`context` for the end of
  // the input, and with `told` for a token too).
  auto number = [&](numeral& n, const due& d, const std::string& context) -> std::optional<answer> {
    const std::string told = d.told ? context : "";
    switch (r.number(n)) {
      case reader::got::number:
        // Without strict, the remainder is left for the next read: in NUM 3ADD the operand is 3
        // and the next word is ADD.
        if (f.strict && r.glued())
          return fail(std::string(d.glued) + ": " + quoted(r.word_at(n.start)) + told + ", " +
                      r.where(n.start));
        return std::nullopt;
      case reader::got::ended:
        return fail(std::string(d.ended) + context + ", at end of input");
      case reader::got::other:
        return fail(std::string(d.other) + ": " + quoted(r.word_at(n.start)) + told + ", " +
                    r.where(n.start));
    }
    return std::nullopt;
  };
  std::optional<std::string> w = r.word();
  for (;;) {
    if (!w) return a;  // the end where a program would begin
    // QUIT ends the input only where a program would begin; inside one it is an ordinary unknown
    // word.
    if (*w == "QUIT") return a;
    // Taken now, because r.last moves on with each word read.
    const std::string begins = " (the program begins at " + r.spot(r.last) + ")";
    std::vector<stackrun::instruction> program;
    while (*w != "END") {
      stackrun::instruction p{*w, 0};
      if (*w == "NUM") {
        numeral n;
        if (auto bad = number(n,
                              {"input ends after NUM", "NUM is not followed by a number",
                               "the number after NUM runs into other characters"},
                              begins))
          return *bad;
        p.operand = n.digits.size() > 18 ? limit + 1 : n.small();
      } else if (f.strict && !is_command(*w)) {
        return fail(misfit(*w) + ", " + r.where(r.last));
      }
      program.push_back(p);
      w = r.word();
      if (!w) return fail("input ends inside a program" + begins + ", at end of input");
    }
    numeral c;
    if (auto bad = number(c,
                          {"input ends before a count", "the count is not a number",
                           "the count runs into other characters"},
                          ""))
      return *bad;
    // Checked on the digits before small is called, which keeps its limit of 18 digits.
    if (!c.fits_count()) return fail("the count is outside the 32-bit range, " + r.where(c.start));
    // May be zero or negative; then no value is read and the batch gives just its closing empty
    // line.
    const long long count = c.small();
    // Cleared by the first underflow. Stack depth depends on the words and not on the values, so
    // each later value would underflow too or hit a value error sooner; without explain, both
    // print the same line.
    bool mark = true;  // the batch mark
    // Found once: a search from the start of the text for every value
    // would make long batches take time of their length squared.
    const std::string batch_spot = r.spot(c.start);
    for (long long i = 0; i < count; ++i) {
      numeral v;
      const std::string context = " (" + std::to_string(i) + " of " + std::to_string(count) +
                                  " values read; the batch begins at " + batch_spot + ")";
      if (auto bad = number(v,
                            {"input ends inside a batch", "a value is not a number",
                             "a value runs into other characters", true},
                            context))
        return *bad;
      // Fails this value alone and leaves the mark as it is. It also keeps run to inputs within
      // the range.
      if (!v.fits_value()) {
        a.out += f.explain ? "ERROR input\n" : "ERROR\n";
        continue;
      }
      // Explaining runs every value, to give its own kind of failure.
      if (!mark && !f.explain) {
        a.out += "ERROR\n";
        continue;
      }
      const outcome o = run(program, v.small());
      if (o.kind == kind::underflow) mark = false;
      a.out += line_for(o, f.explain);
    }
    a.out += "\n";
    w = r.word();
  }
}

}  // namespace reference
