// The session of the road of one thread: the reader, the writer, the
// program being compiled and the values waiting for their run, with the
// diagnostics that end it. Every reader of that road (general.hpp,
// bulk.hpp, the quick road) works on a session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "input.hpp"
#include "machine.hpp"
#include "output.hpp"
#include "report.hpp"

namespace stackrun::serial {

struct session {
  input in;
  output out;
  builder program;
  const code* compiled = nullptr;
  workspace work;
  // Values read but not yet answered: they are run together, and always
  // answered before the driver reads further.
  std::vector<value> values;
  // The lanes whose value lies outside the range (run as 0, answered as
  // such): a list, as they are rare, so that the common value costs no
  // mark and no test of one.
  std::vector<std::uint32_t> outside;
  std::size_t outside_count = 0;
  std::vector<outcome> answers;
  std::size_t pending = 0;
  // The lane plan of the batch being read, when it is long enough to pay
  // for one (run_batch): its values are then run on the lane roads, their
  // outcomes in two planes. Null otherwise.
  const plan* planned = nullptr;
  plan lanes;
  std::vector<value> results;
  std::vector<kind> kinds;
  bool explain = false;
  bool strict = false;
  // Values a batch needs for the lane roads (general.hpp, lane_batch).
  std::int64_t lane_batch = std::numeric_limits<std::int64_t>::max();
  // The traced road (traced.hpp): each value's run before its line, each
  // program's listing after its END; the instructions read, with their
  // words, kept for the trace.
  bool trace = false;
  bool list = false;
  std::vector<instruction> words;
  // The end of the source is a cut between two values or two blocks (the
  // parallel road's pieces), and `left` values of the open batch are due.
  bool cut = false;
  std::int64_t left = 0;
};

// The line for one outcome; with explain, the kind of a failure named.
inline void put(session& s, outcome o) {
  if (o.kind == kind::result)
    put_value(s.out, o.value);
  else if (s.explain)
    put_explained(s.out, o);
  else
    put_error(s.out);
}

// Runs the values queued and writes their lines.
void answer_pending(session& s);

// The input's hook before a read that may wait: what is due is answered
// and written first.
void before_read(void* ctx);

inline bool write_failed(const session& s) { return s.out.error != 0; }
report write_report(const session& s);

// --- Diagnostics: one line, "what, where".

// "line L, column C".
std::string spot(position at);
// "at line L, column C", or "at end of input".
std::string where(position at);
// The report of `what` at `at`, or of the read that failed.
report broken(session& s, const std::string& what, position at);

// What a number due may meet instead, in the words of the diagnostic.
struct due {
  const char* ended;  // the end of the input
  const char* other;  // a token that is not a number
  const char* glued;  // a number that runs into other bytes (strict)
  bool told = false;  // the context is told of a token too, not only of the end
};
inline constexpr due operand_due{"input ends after NUM", "NUM is not followed by a number",
                                 "the number after NUM runs into other characters"};
inline constexpr due count_due{"input ends before a count", "the count is not a number",
                               "the count runs into other characters"};
inline constexpr due value_due{"input ends inside a batch", "a value is not a number",
                               "a value runs into other characters", true};

// The token that stands where a number was due, quoted, then the context,
// at its place.
report misplaced(session& s, const char* what, const std::string& context);

// What stood where a number was due, or the number that runs into other
// bytes (strict): the report, built out of the loops that read numbers.
// It takes what was got, not the number: a number passed by reference
// would have to be converted before the call in every loop that reads one,
// also where the loop itself never reads its value (callgrind: 36
// instructions more a value in a batch answered ERROR unrun).
template <class Context>
[[gnu::cold, gnu::noinline]] report not_a_number(session& s, number::kind_t got, const due& d,
                                                 const Context& context) {
  if (got == number::ended) return broken(s, d.ended + context(), {});
  // The context first: finishing the token may read on, past the places it names.
  const std::string told = d.told ? context() : std::string();
  return misplaced(s, got == number::ok ? d.glued : d.other, told);
}

// The number due, or a report of what stood there instead; `context()`
// says more about the end of the input. Inlined into every loop that reads
// numbers.
template <class Context>
inline bool read_number(session& s, number& n, const due& d, const Context& context, report& r) {
  n = next_number(s.in);
  if (n.got == number::ok && (!s.strict || !number_glued(s.in))) [[likely]]
    return true;
  r = not_a_number(s, n.got, d, context);
  return false;
}

// No more to say about the end of the input.
std::string nothing_more();
// Where the program being read begins, for the end of the input inside it.
std::string program_context(const session& s);

// Why a word that is not a command has no place in a careful program.
report not_an_instruction(session& s, const word& w);

}  // namespace stackrun::serial
