#include "split.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "input.hpp"

namespace stackrun {

namespace {

using detail::fast_blank;

// A ' ' ends any token at the end of the data, a '!' any run of blanks.
constexpr std::size_t sentinels = 2;

// A read of this much means the writer is ahead: input waits in bulk.
constexpr std::size_t bulk_read = std::size_t{64} << 10;

// A piece that starts inside a batch compiles its program again: it takes
// enough values to make that cost small beside theirs.
constexpr std::uint64_t recompile_factor = 256;

char* byte_at(splitter& sp, std::uint64_t offset) { return sp.buf.data() + (offset - sp.origin); }

bool is(const char* t, std::size_t len, const char* word) {
  return len == std::strlen(word) && std::memcmp(t, word, len) == 0;
}

// Moves what the next piece needs to the front of the buffer.
void compact(splitter& sp) {
  const auto drop = static_cast<std::size_t>(sp.start.at - sp.origin);
  if (drop == 0) return;
  std::memmove(sp.buf.data(), sp.buf.data() + drop, sp.used - drop);
  sp.used -= drop;
  sp.origin = sp.start.at;
}

// The cost of the piece so far, in bytes read plus steps run, and the
// cost at which it is due.
std::uint64_t due(const splitter& sp) {
  if (sp.cut_values == 0) return sp.piece;
  return std::max<std::uint64_t>(sp.piece, recompile_factor * (sp.program_end - sp.program_begin));
}

}  // namespace

void open(splitter& sp, std::size_t block, std::size_t piece) {
  sp = splitter{};
  sp.block = std::max<std::size_t>(block, 1);
  sp.piece = std::max<std::size_t>(piece, 1);
  sp.program_limit = std::max<std::size_t>(std::size_t{4} << 20, 4 * sp.block);
  sp.buf.assign(sp.block + sentinels, ' ');
  sp.buf[1] = '!';
}

void read_more(splitter& sp, source in) {
  compact(sp);
  if (sp.buf.size() < sp.used + sp.block + sentinels) sp.buf.resize(sp.used + sp.block + sentinels);
  const long got = sp.ended ? 0 : in.read(in.ctx, sp.buf.data() + sp.used, sp.block);
  if (got < 0) sp.error = static_cast<int>(-got);
  if (got <= 0) sp.ended = true;
  const std::size_t n = got > 0 ? static_cast<std::size_t>(got) : 0;
  sp.bulk = n > 0 && n >= std::min(sp.block, bulk_read);
  sp.used += n;
  sp.buf[sp.used] = ' ';
  sp.buf[sp.used + 1] = '!';
}

bool scan(splitter& sp) {
  using state = splitter::state;
  const char* const base = sp.buf.data();
  const char* const end = base + sp.used;
  const char* p = base + (sp.scan - sp.origin);
  const auto offset = [&](const char* q) { return sp.origin + static_cast<std::uint64_t>(q - base); };
  const auto mark = [&](std::int64_t values) {
    sp.cut = offset(p);
    sp.cut_values = values;
  };
  bool piece_due = false;
  while (!sp.stopped && !piece_due) {
    const char* t = p;
    while (fast_blank(*t)) ++t;
    if (t >= end) break;
    if (sp.at == state::block || sp.at == state::program) {
      const char* q = t;
      while (!fast_blank(*q)) ++q;
      if (q == end) break;
      const auto len = static_cast<std::size_t>(q - t);
      if (sp.at == state::block) {
        if (is(t, len, "QUIT")) {
          sp.stopped = true;
          break;
        }
        sp.at = state::program;
        sp.program_begin = offset(t);
        sp.words = 0;
        sp.program.reset();
      }
      p = q;
      if (is(t, len, "END")) {
        sp.program_end = offset(q);
        sp.at = state::count;
      } else {
        ++sp.words;
        if (is(t, len, "NUM")) sp.at = state::operand;
      }
      continue;
    }
    // A number is due: a sign, then digits up to the first byte that is
    // not one (which starts the next token).
    const char* q = t;
    const bool negative = *q == '-';
    if (negative || *q == '+') ++q;
    const char* digits = q;
    std::uint64_t magnitude = 0;
    q = detail::scan_digits(q, magnitude);
    if (q == end) break;
    if (q == digits) {
      sp.stopped = true;  // not a number: the single-threaded road says so
      break;
    }
    p = q;
    if (sp.at == state::operand) {
      sp.at = state::program;
      continue;
    }
    if (sp.at == state::count) {
      const auto count = negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
      if (q - digits > 10 || count > std::numeric_limits<std::int32_t>::max() ||
          count < std::numeric_limits<std::int32_t>::min()) {
        sp.stopped = true;
        break;
      }
      sp.left = count;
      sp.at = state::values;
    } else {
      --sp.left;
      sp.run_cost += sp.words + 1;
    }
    if (sp.left <= 0) sp.at = state::block;
    mark(std::max<std::int64_t>(sp.left, 0));
    piece_due = sp.cut - sp.start.at + sp.run_cost >= due(sp);
  }
  sp.scan = offset(p);
  // What cannot be cut stays held; past a limit it is left to one thread.
  if (!piece_due && !sp.stopped && (sp.ended || sp.origin + sp.used - sp.cut > sp.program_limit))
    sp.stopped = true;
  return piece_due || sp.cut > sp.start.at;
}

piece_start take(splitter& sp, std::string& bytes) {
  bytes.assign(byte_at(sp, sp.start.at), static_cast<std::size_t>(sp.cut - sp.start.at));
  piece_start from = std::move(sp.start);
  sp.start = {sp.cut, sp.cut_values, nullptr};
  if (sp.cut_values > 0) {
    if (!sp.program)
      sp.program = std::make_shared<const std::string>(byte_at(sp, sp.program_begin),
                                                       static_cast<std::size_t>(sp.program_end - sp.program_begin));
    sp.start.program = sp.program;
  }
  sp.run_cost = 0;
  return from;
}

std::string_view rest(const splitter& sp) {
  const auto from = static_cast<std::size_t>(sp.start.at - sp.origin);
  return {sp.buf.data() + from, sp.used - from};
}

}  // namespace stackrun
