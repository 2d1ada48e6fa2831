// Cutting the input into pieces that can be answered independently.
//
// A piece starts where a program would begin, or between two values of a
// batch (then it carries the program, whose code its pieces share, and the
// count of values still due). The splitter follows the tokenizer's rules exactly but reads only
// what it needs to know where it stands: words up to "END", the count, and
// how many values follow; plain values are counted 64 bytes at a time, and
// from a block start it may jump a piece ahead to the next "END". Anything else (QUIT, a token out of place,
// the end of the input, a program too large to hold) stops it: the stream from its last cut on is then left
// to the single-threaded road.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "handover.hpp"
#include "io.hpp"

namespace stackrun {

// Where a piece starts.
struct piece_start {
  std::uint64_t at = 0;     // offset in the stream
  std::int64_t values = 0;  // values of the open batch still due; 0 at a block start
  // When values > 0: the program's text through "END" (and its code, once
  // compiled, shared by every piece of the batch), the batch's count and
  // where the count stands in the stream.
  std::shared_ptr<const shared_program> program;
  std::int64_t count = 0;
  std::uint64_t count_at = 0;
};

struct splitter {
  // Stream bytes [origin, origin + used) at `data`, then the sentinels:
  // in `buf`, or in the mapping of a regular file, which holds it all.
  std::vector<char> buf;
  std::unique_ptr<mapping> map;
  char* data = nullptr;
  std::uint64_t origin = 0;
  std::size_t used = 0;
  std::size_t read_size = 0;  // bytes per read
  bool ended = false;         // the source has given its last byte (or failed)
  int error = 0;              // errno of the failed read, if one failed
  bool bulk = false;          // the last read filled the buffer: more input waits

  // Where the scan stands, between two tokens.
  enum class state : std::uint8_t { block, program, operand, count, values } at = state::block;
  std::uint64_t scan = 0;
  std::int64_t left = 0;  // values still due, in state::values
  // The program of the current block: its text and its number of words.
  std::uint64_t program_begin = 0;
  std::uint64_t program_end = 0;
  std::uint64_t words = 0;
  // The cost of one of its values: 1 and the steps it runs, at most one
  // per word until the batch's compiled code (`costed`) says how many.
  std::uint64_t per_value = 1;
  bool costed = false;
  std::shared_ptr<const shared_program> program;  // copied once a cut falls in its batch
  std::int64_t count = 0;                         // its batch's count
  std::uint64_t count_at = 0;                     // and where the count stands

  // The last place where a cut may fall, with the values then due; when
  // the scan has left that batch (its last value ran into the next word),
  // what a piece starting there needs of it.
  std::uint64_t cut = 0;
  std::int64_t cut_values = 0;
  bool cut_behind = false;
  piece_start cut_batch;
  std::uint64_t run_cost = 0;  // instructions run by the values since `start`

  piece_start start;              // where the next piece starts
  std::size_t piece = 0;          // the cost at which a piece is cut
  std::size_t program_limit = 0;  // beyond this, a program is left to one thread
  bool explain = false;           // failures are named: a batch that cannot end in a result still runs
  bool exact = false;             // this piece is read word by word: a jump found no landing
  bool stopped = false;           // the scan met what only the single-threaded road handles
};

void open(splitter& sp, std::size_t read_size, std::size_t piece);

// Maps the rest of the source when it is one regular file of at least
// `least` bytes: then everything is held, and nothing is read.
bool map_source(splitter& sp, source in, std::size_t least);

// When the mapped file was found cut shorter past where the scan stands,
// its data ends where its bytes went (zeros follow, which no scan need
// read), as a read's data ends where the file does.
void end_where_lost(splitter& sp);

// Reads once from the source, appending to what is held.
void read_more(splitter& sp, source in);

// Scans what has been read. True when a piece is due: a piece's worth has
// been scanned, or the scan can go no further and a cut lies past the
// start while `drain` asks for everything answerable (before a read that
// may wait) or the splitter has stopped. The piece is [sp.start.at, sp.cut).
bool find_piece(splitter& sp, bool drain);

// Takes the piece [start, cut): its bytes in `view` (copied into `bytes`
// unless mapped, and then valid until release_before() passes them);
// returns where it starts and moves the start to the cut.
piece_start take(splitter& sp, std::string& bytes, std::string_view& view);

// Everything before the stream offset `at` is answered and written.
void release_before(splitter& sp, std::uint64_t at);

// The bytes held from the start on: what the single-threaded road reads
// first when the splitter stops.
std::string_view rest(const splitter& sp);

}  // namespace stackrun
