#include "split.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "input.hpp"
#include "scan.hpp"

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace stackrun {

namespace {

// After the data: the reader's sentinels (after_data), and the slack that
// the number scanner and the windows of plain values may read past them,
// as in the reader's buffer.
constexpr std::size_t sentinels = padding;

// A read of this much means the writer is ahead: input waits in bulk.
constexpr std::size_t bulk_read = std::size_t{64} << 10;

// A piece that starts inside a batch shares the batch's compiled code, so
// it costs little more to start than any other. It takes values enough to
// fill the runner's lanes well (each step of a pass pays its dispatch once
// for all of them: half its widest pass at least), and a batch is spread
// over about `spread` pieces, so that a heavy batch of few values keeps
// every thread busy; on a huge batch, the spread asks no more than
// `most_values` of a piece, which keeps the bytes that the pieces in flight
// hold small, while their number stays sane.
constexpr std::int64_t least_values = 128;
constexpr std::int64_t most_values = 4096;
constexpr std::int64_t spread = 256;

char* byte_at(splitter& sp, std::uint64_t offset) { return sp.data + (offset - sp.origin); }

bool is(const char* t, std::size_t len, std::string_view word) { return std::string_view(t, len) == word; }

// Moves what the next piece needs to the front of the buffer.
void compact(splitter& sp) {
  const auto drop = static_cast<std::size_t>(sp.start.at - sp.origin);
  if (drop == 0 || sp.map) return;
  std::memmove(sp.buf.data(), sp.buf.data() + drop, sp.used - drop);
  sp.used -= drop;
  sp.origin = sp.start.at;
}

// The cost of the piece so far, in bytes read plus steps run, and the
// cost at which it is due.
std::uint64_t due(const splitter& sp) {
  if (sp.cut_values == 0) return sp.piece;
  const auto values = static_cast<std::uint64_t>(std::clamp(sp.count / spread, least_values, most_values));
  return std::max<std::uint64_t>(sp.piece, values * sp.per_value);
}

// A count the single-threaded road takes without a word: one of 32 bits.
bool plain_count(const scan::number& n) { return n.ok && grammar::count_in_range(n.value); }

// The classes below test a byte as the grammar does, in the form that a
// vector compare takes: one byte equal, or one span (x - from, unsigned,
// at most its width).
constexpr bool in_span(char c, char from, char to) {
  return static_cast<unsigned char>(c - from) <= static_cast<unsigned char>(to - from);
}
static_assert(
    [] {
      using namespace grammar;
      for (int i = 0; i < 256; ++i) {
        const auto c = static_cast<char>(i);
        if ((c == space || in_span(c, first_control_blank, last_control_blank)) != blank(c)) return false;
        if (in_span(c, first_digit, last_digit) != digit(c) || (c == plus || c == minus) != sign(c))
          return false;
      }
      return true;
    }(),
    "the splitter's classes of bytes are the grammar's");

#if defined(__SSE2__)
// The bytes of 16 that are blanks, digits and signs, one bit each.
struct classes {
  std::uint64_t blank, digit, sign;
};

classes classify16(const char* p) {
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const auto below = [&](char from, char span) {  // from <= x <= from + span
    const __m128i d = _mm_sub_epi8(x, _mm_set1_epi8(from));
    return _mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(span)), d);
  };
  using namespace grammar;
  const __m128i blank = _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8(space)),
                                     below(first_control_blank, last_control_blank - first_control_blank));
  const __m128i sign =
      _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8(plus)), _mm_cmpeq_epi8(x, _mm_set1_epi8(minus)));
  const auto bits = [](__m128i m) {
    return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(m)));
  };
  return {bits(blank), bits(below(first_digit, last_digit - first_digit)), bits(sign)};
}

inline classes classify64(const char* p) {
  classes c{0, 0, 0};
  for (unsigned i = 0; i < 4; ++i) {
    const classes q = classify16(p + std::size_t{16} * i);
    c.blank |= q.blank << (16 * i);
    c.digit |= q.digit << (16 * i);
    c.sign |= q.sign << (16 * i);
  }
  return c;
}

#if defined(__x86_64__) && defined(__GNUC__)
// The same with 32-byte vectors, for processors that have them.
#define STACKRUN_AVX2 __attribute__((target("avx2,popcnt")))
STACKRUN_AVX2 inline std::uint64_t mask32(__m256i m) {
  return static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(m)));
}

STACKRUN_AVX2 inline classes classify32(const char* p) {
  const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const auto below = [&](char from, char span) STACKRUN_AVX2 {  // from <= x <= from + span
    const __m256i d = _mm256_sub_epi8(x, _mm256_set1_epi8(from));
    return _mm256_cmpeq_epi8(_mm256_min_epu8(d, _mm256_set1_epi8(span)), d);
  };
  using namespace grammar;
  const __m256i blank = _mm256_or_si256(_mm256_cmpeq_epi8(x, _mm256_set1_epi8(space)),
                                        below(first_control_blank, last_control_blank - first_control_blank));
  const __m256i sign = _mm256_or_si256(_mm256_cmpeq_epi8(x, _mm256_set1_epi8(plus)),
                                       _mm256_cmpeq_epi8(x, _mm256_set1_epi8(minus)));
  return {mask32(blank), mask32(below(first_digit, last_digit - first_digit)), mask32(sign)};
}

STACKRUN_AVX2 inline classes classify64_avx2(const char* p) {
  const classes lo = classify32(p);
  const classes hi = classify32(p + 32);
  return {lo.blank | hi.blank << 32, lo.digit | hi.digit << 32, lo.sign | hi.sign << 32};
}
#endif

// Skips whole windows of 64 bytes of plain values: words that are a sign
// and digits, each followed by a blank, which the tokenizer reads as one
// number each, so counting word starts counts values. p follows a blank;
// stops before the window that holds the last value due, or one that is
// not plain, or when the piece is due, and leaves p where a word starts
// (after a blank), with `left` and the cost brought up to date.
template <classes (*classify)(const char*)>
inline __attribute__((always_inline)) const char* skip_windows(const char* p, const char* end,
                                                               std::int64_t& left, std::uint64_t& run_cost,
                                                               std::uint64_t per_value,
                                                               std::uint64_t budget) {
  const char* const from = p;
  std::uint64_t prev_blank = 1;
  while (end - p > 64 && static_cast<std::uint64_t>(p - from) + run_cost < budget) {
    const classes c = classify(p);
    const std::uint64_t after = (c.blank << 1) | prev_blank;
    const std::uint64_t next_digit = grammar::digit(p[64]) ? 1 : 0;
    const std::uint64_t before_digit = (c.digit >> 1) | (next_digit << 63);
    if ((c.blank | c.digit | c.sign) != ~std::uint64_t{0} || (c.sign & ~after) != 0 ||
        (c.sign & ~before_digit) != 0)
      break;
    const auto starts = static_cast<std::int64_t>(__builtin_popcountll(~c.blank & after));
    if (starts >= left) break;
    left -= starts;
    run_cost += static_cast<std::uint64_t>(starts) * per_value;
    prev_blank = c.blank >> 63;
    p += 64;
  }
  if (p != from && prev_blank == 0) {
    // A word runs on from the last window: it was counted; give it back.
    while (!fast_blank(p[-1])) --p;
    ++left;
    run_cost -= per_value;
  }
  return p;
}

const char* skip_plain_sse2(const char* p, const char* end, std::int64_t& left, std::uint64_t& run_cost,
                            std::uint64_t per_value, std::uint64_t budget) {
  return skip_windows<classify64>(p, end, left, run_cost, per_value, budget);
}

#if defined(STACKRUN_AVX2)
STACKRUN_AVX2 const char* skip_plain_avx2(const char* p, const char* end, std::int64_t& left,
                                          std::uint64_t& run_cost, std::uint64_t per_value,
                                          std::uint64_t budget) {
  return skip_windows<classify64_avx2>(p, end, left, run_cost, per_value, budget);
}
#endif

// The build for this processor, chosen once.
const char* skip_plain(const char* p, const char* end, std::int64_t& left, std::uint64_t& run_cost,
                       std::uint64_t per_value, std::uint64_t budget) {
#if defined(STACKRUN_AVX2)
  static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
  if (avx2) return skip_plain_avx2(p, end, left, run_cost, per_value, budget);
#endif
  return skip_plain_sse2(p, end, left, run_cost, per_value, budget);
}
#else
const char* skip_plain(const char* p, const char* /*end*/, std::int64_t& /*left*/,
                       std::uint64_t& /*run_cost*/, std::uint64_t /*per_value*/, std::uint64_t /*budget*/) {
  return p;
}
#endif

enum class leap : std::uint8_t { landed, short_of_data, no_way };

// How far past the target a jump looks for "END", and how many bytes the
// batch after it may take.
constexpr std::ptrdiff_t jump_window = std::ptrdiff_t{16} << 10;
constexpr std::ptrdiff_t batch_window = std::ptrdiff_t{64} << 10;

// In input read without a fault from a block start, the word "END" with a
// blank on each side always closes a program: it cannot be an operand, a
// count or a value, which are numbers. So the place after the batch that
// follows it is again a block start, found without reading the words
// before it. A piece whose input holds a fault or a QUIT before that place
// stops there instead, and the first such piece decides the answer anyway.
leap jump(const splitter& sp, const char*& landing) {
  const char* const base = sp.data;
  const char* const end = base + sp.used;
  const std::uint64_t target = sp.start.at + sp.piece;
  if (target >= sp.origin + sp.used) return leap::short_of_data;
  const char* const from = base + (target - sp.origin);
  // Only as far as the window: all of a mapped file may lie ahead.
  const std::string_view hay(from, static_cast<std::size_t>(std::min(end - from, jump_window + 4)));
  const char* e = nullptr;
  using grammar::end_word;
  for (std::size_t i = hay.find(end_word); i != std::string_view::npos; i = hay.find(end_word, i + 1)) {
    if (static_cast<std::ptrdiff_t>(i) > jump_window) return leap::no_way;
    const char* c = from + i;
    if (c + end_word.size() >= end) break;
    if (fast_blank(c[-1]) && fast_blank(c[end_word.size()])) {
      e = c;
      break;
    }
  }
  if (e == nullptr) return end - from > jump_window ? leap::no_way : leap::short_of_data;
  const char* p = e + end_word.size();
  std::int64_t left = 1;  // the count, then its values
  bool count = true;
  while (left > 0) {
    const char* t = p;
    while (fast_blank(*t)) ++t;
    if (t >= end) return leap::short_of_data;
    if (t - e > batch_window) return leap::no_way;
    if (!count && left > 1 && t != p) {
      std::uint64_t unused = 0;
      const char* f = skip_plain(t - 1, end, left, unused, 0, batch_window);
      if (f != t - 1) {
        p = f;
        continue;
      }
    }
    const scan::number n = scan::whole(t);
    if (n.end == end) return leap::short_of_data;
    if (count ? !plain_count(n) : !n.ok) return leap::no_way;
    p = n.end;
    left = count ? n.value : left - 1;
    count = false;
  }
  if (!fast_blank(*p)) return leap::no_way;  // glued to what follows: no place for a cut
  landing = p;
  return leap::landed;
}

// The batch the scan stands in, as a piece starting in it needs it.
piece_start batch_of(splitter& sp) {
  if (!sp.program) {
    const std::string_view text(byte_at(sp, sp.program_begin),
                                static_cast<std::size_t>(sp.program_end - sp.program_begin));
    // A mapped file's text stays where it is (the mapping outlives every
    // piece); what was read is copied, as the buffer moves on.
    sp.program = sp.map ? std::make_shared<const shared_program>(text, shared_program::in_place{})
                        : std::make_shared<const shared_program>(std::string(text));
  }
  return {0, 0, sp.program, sp.count, sp.count_at};
}

}  // namespace

void open(splitter& sp, std::size_t read_size, std::size_t piece) {
  sp = splitter{};
  sp.read_size = std::max<std::size_t>(read_size, 1);
  sp.piece = std::max<std::size_t>(piece, 1);
  sp.program_limit = std::max<std::size_t>(std::size_t{4} << 20, 4 * sp.read_size);
  sp.buf.assign(sp.read_size + sentinels, grammar::space);
  put_sentinels(sp.buf.data());
  sp.data = sp.buf.data();
}

bool map_source(splitter& sp, source in, std::size_t least) {
  auto m = std::make_unique<mapping>();
  if (in.last_fd == nullptr || !map_rest(in.last_fd(in.ctx), least, sentinels, *m)) return false;
  sp.data = m->data;
  sp.origin = 0;
  sp.used = m->size;
  std::memset(sp.data + sp.used, grammar::space, sentinels);
  put_sentinels(sp.data + sp.used);
  sp.ended = true;
  sp.bulk = true;
  sp.map = std::move(m);
  sp.buf.clear();
  sp.buf.shrink_to_fit();
  return true;
}

void end_where_lost(splitter& sp) {
  if (!sp.map) return;
  const char* const lost = shrank_at(*sp.map);
  if (lost == nullptr || lost < sp.data + (sp.scan - sp.origin) || lost >= sp.data + sp.used) return;
  sp.used = static_cast<std::size_t>(lost - sp.data);
  std::memset(sp.data + sp.used, ' ', sentinels);  // in zero pages, which the process owns
  sp.data[sp.used + 1] = '!';
}

void read_more(splitter& sp, source in) {
  if (sp.map) return;  // all held; bulk, so that the road stays parallel
  compact(sp);
  if (sp.buf.size() < sp.used + sp.read_size + sentinels) sp.buf.resize(sp.used + sp.read_size + sentinels);
  sp.data = sp.buf.data();
  const long got = sp.ended ? 0 : in.read(in.ctx, sp.data + sp.used, sp.read_size);
  if (got < 0) sp.error = static_cast<int>(-got);
  if (got <= 0) sp.ended = true;
  const std::size_t n = got > 0 ? static_cast<std::size_t>(got) : 0;
  sp.bulk = n > 0 && n >= std::min(sp.read_size, bulk_read);
  sp.used += n;
  put_sentinels(sp.data + sp.used);
}

bool find_piece(splitter& sp, bool drain) {
  using state = splitter::state;
  const char* const base = sp.data;
  const char* const end = base + sp.used;
  const char* p = base + (sp.scan - sp.origin);
  const auto offset = [&](const char* q) { return sp.origin + static_cast<std::uint64_t>(q - base); };
  const auto mark = [&](std::int64_t values) {
    sp.cut = offset(p);
    sp.cut_values = values;
    sp.cut_behind = false;
  };
  if (!drain && !sp.stopped && !sp.exact && sp.at == state::block && sp.scan == sp.start.at) {
    switch (jump(sp, p)) {
      case leap::landed:
        sp.scan = offset(p);
        mark(0);
        return true;
      case leap::short_of_data:
        if (!sp.ended) return false;
        sp.exact = true;
        break;
      case leap::no_way:
        sp.exact = true;
        break;
    }
  }
  // Once a worker has compiled the batch's shared code, its values are
  // costed by the steps they run: a batch that cannot end in a result runs
  // none, and the steps of a program that folds to constants are few.
  if (sp.at == state::values && !sp.costed && sp.program) {
    const std::int64_t steps = steps_per_value(*sp.program, sp.explain);
    if (steps >= 0) {
      sp.per_value = 1 + static_cast<std::uint64_t>(steps);
      sp.costed = true;
    }
  }
  bool piece_due = false;
  while (!sp.stopped && !piece_due) {
    // Of a mapped file, the scan reads at most program_limit past the last
    // cut, as a read holds no more: a longer part without a place for a
    // cut (a word, a number or a run of blanks of any length, or a long
    // program) is left to one thread, which reads it at the cost of any
    // other input.
    const char* const most =
        sp.map ? base + std::min(sp.used, static_cast<std::size_t>(sp.cut - sp.origin) + sp.program_limit)
               : end;
    const auto too_long = [&](const char* q) {
      if (q < most || most == end) return false;
      sp.stopped = true;
      return true;
    };
    const char* t = p;
    while (t < most && fast_blank(*t)) ++t;
    if (t >= end || too_long(t)) break;
    if (sp.at == state::block || sp.at == state::program) {
      const char* q = t;
      while (q < most && !fast_blank(*q)) ++q;
      if (q == end || too_long(q)) break;
      const auto len = static_cast<std::size_t>(q - t);
      if (sp.at == state::block) {
        if (is(t, len, grammar::quit_word)) {
          sp.stopped = true;
          break;
        }
        sp.at = state::program;
        sp.program_begin = offset(t);
        sp.words = 0;
        sp.program.reset();
      }
      p = q;
      if (is(t, len, grammar::end_word)) {
        sp.program_end = offset(q);
        sp.at = state::count;
      } else {
        ++sp.words;
        if (is(t, len, "NUM")) sp.at = state::operand;
      }
      continue;
    }
    if (sp.at == state::values && sp.left > 1 && t != p) {
      const std::uint64_t before = offset(t - 1) - sp.start.at;
      const std::uint64_t budget = due(sp);
      const char* f =
          skip_plain(t - 1, end, sp.left, sp.run_cost, sp.per_value, budget > before ? budget - before : 0);
      if (f != t - 1) {
        p = f;
        mark(sp.left);
        piece_due = sp.cut - sp.start.at + sp.run_cost >= budget;
        continue;
      }
    }
    if (sp.map) {
      const char* q = t;
      while (q < most && !fast_blank(*q)) ++q;
      if (too_long(q)) break;
    }
    const scan::number n = scan::whole(t);
    const char* q = n.end;
    if (q == end) break;
    if (!n.ok) {
      sp.stopped = true;  // not a number: the single-threaded road says so
      break;
    }
    p = q;
    if (sp.at == state::operand) {
      sp.at = state::program;
      continue;
    }
    if (sp.at == state::count) {
      if (!plain_count(n)) {
        sp.stopped = true;
        break;
      }
      sp.left = n.value;
      sp.count = n.value;
      sp.count_at = offset(t);
      sp.per_value = sp.words + 1;
      sp.costed = false;
      sp.at = state::values;
    } else {
      --sp.left;
      sp.run_cost += sp.per_value;
    }
    if (sp.left <= 0) sp.at = state::block;
    // A number glued to what follows (12abc) is no place for a cut: --strict
    // refuses it, which it could not see cut.
    if (!fast_blank(*p)) {
      if (sp.at == state::block && sp.cut_values > 0 && !sp.cut_behind) {
        sp.cut_batch = batch_of(sp);
        sp.cut_behind = true;
      }
      continue;
    }
    mark(std::max<std::int64_t>(sp.left, 0));
    piece_due = sp.cut - sp.start.at + sp.run_cost >= due(sp);
  }
  sp.scan = offset(p);
  // What cannot be cut stays held; past a limit it is left to one thread.
  if (!piece_due && !sp.stopped && (sp.ended || sp.origin + sp.used - sp.cut > sp.program_limit))
    sp.stopped = true;
  return piece_due || ((drain || sp.stopped) && sp.cut > sp.start.at);
}

piece_start take(splitter& sp, std::string& bytes, std::string_view& view) {
  view = {byte_at(sp, sp.start.at), static_cast<std::size_t>(sp.cut - sp.start.at)};
  if (!sp.map) {
    bytes.assign(view);
    view = bytes;
  }
  piece_start from = std::move(sp.start);
  sp.start = sp.cut_values == 0 ? piece_start{} : sp.cut_behind ? sp.cut_batch : batch_of(sp);
  sp.start.at = sp.cut;
  sp.start.values = sp.cut_values;
  sp.cut_behind = false;
  sp.run_cost = 0;
  sp.exact = false;
  return from;
}

std::string_view rest(const splitter& sp) {
  const auto from = static_cast<std::size_t>(sp.start.at - sp.origin);
  return {sp.data + from, sp.used - from};
}

void release_before(splitter& sp, std::uint64_t at) {
  if (sp.map) release(*sp.map, static_cast<std::size_t>(at));
}

}  // namespace stackrun
