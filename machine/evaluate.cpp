// Whole populations: every program on every input (evaluate), or each
// program's loss against targets (score), on a oneTBB arena of the threads
// asked for.
//
// A call checks and narrows the inputs once for all programs, finds the
// programs whose code is the same (each distinct one runs once), and cuts
// the work into tiles: a run of programs on a run of inputs, small enough
// that a stop is seen within a fraction of a millisecond and that every
// thread has several, large enough that a tile costs far more than taking
// it. Inside a tile each program runs on its inputs a block at a time into
// the thread's own buffers (score) or straight into the caller's tables
// (evaluate). Score keeps a tally per program, never a table of runs.
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "loss.hpp"
#include "machine.hpp"
#include "threads.hpp"

namespace stackrun {

namespace {

struct checked_inputs {
  std::vector<value> narrow;         // 0 where the input is outside the range
  std::vector<std::size_t> outside;  // the indexes of those inputs
};

checked_inputs check(std::span<const std::int64_t> inputs) {
  checked_inputs c;
  c.narrow.resize(inputs.size());
  for (std::size_t j = 0; j < inputs.size(); ++j) {
    const bool inside = in_range(inputs[j]);
    c.narrow[j] = inside ? static_cast<value>(inputs[j]) : 0;
    if (!inside) c.outside.push_back(j);
  }
  return c;
}

// The programs of a call by code: `runs` holds the index of the first
// program of each distinct code, `copies` each other program with the
// index of the one whose answers it shares.
struct copy_of {
  std::size_t program;
  std::size_t from;
};
struct distinct {
  std::vector<std::size_t> runs;
  std::vector<copy_of> copies;
};

distinct distinct_programs(std::span<const program> programs) {
  distinct d;
  d.runs.reserve(programs.size());
  // Open addressing, at most half full: a slot holds 1 + the index of a
  // program that runs.
  std::size_t slots = 16;
  while (slots < 2 * programs.size()) slots *= 2;
  std::vector<std::size_t> table(slots, 0);
  for (std::size_t i = 0; i < programs.size(); ++i) {
    const body& b = body_of(programs[i]);
    for (std::size_t s = b.hash & (slots - 1);; s = (s + 1) & (slots - 1)) {
      if (table[s] == 0) {
        table[s] = i + 1;
        d.runs.push_back(i);
        break;
      }
      const std::size_t j = table[s] - 1;
      const body& other = body_of(programs[j]);
      if (&other == &b || (other.hash == b.hash && same_code(other.c, b.c))) {
        d.copies.push_back({i, j});
        break;
      }
    }
  }
  return d;
}

// How a call is cut: tiles of `rows` programs (of those that run) by
// `cols` inputs, row-major.
struct tiling {
  std::size_t rows = 1;
  std::size_t cols = 1;
  std::size_t row_tiles = 0;
  std::size_t col_tiles = 0;
  [[nodiscard]] std::size_t count() const noexcept { return row_tiles * col_tiles; }
};

// About this many runs a tile (tens of microseconds), and at least this
// many tiles a thread where the work allows.
constexpr std::size_t tile_runs = 16384;
constexpr std::size_t tiles_per_thread = 4;
// Inputs cut into runs are cut at multiples of a pass of the runner.
constexpr std::size_t col_unit = 256;

tiling cut(std::size_t programs, std::size_t inputs, unsigned threads) {
  tiling t;
  const std::size_t want = threads == 1 ? 1 : tiles_per_thread * threads;
  // Few programs: each one's inputs are cut too, so that every thread has
  // work.
  std::size_t col_tiles = 1;
  if (programs > 0 && programs < want && inputs > col_unit) {
    const std::size_t per_program = (want + programs - 1) / programs;
    col_tiles = std::min(per_program, (inputs + col_unit - 1) / col_unit);
  }
  t.cols = std::max<std::size_t>(1, (inputs + col_tiles - 1) / col_tiles);
  if (col_tiles > 1) t.cols = (t.cols + col_unit - 1) / col_unit * col_unit;
  t.col_tiles = (inputs + t.cols - 1) / t.cols;
  t.rows = std::max<std::size_t>(1, tile_runs / t.cols);
  if (threads > 1) t.rows = std::min(t.rows, std::max<std::size_t>(1, programs / want));
  t.row_tiles = (programs + t.rows - 1) / t.rows;
  return t;
}

// oneTBB joins the tiles through its own code, which a race detector does
// not see into; every tile and the caller also pass this atomic, which
// orders them where it can see (two atomic operations a tile).
std::atomic<unsigned> tile_order{0};

void pass() { tile_order.fetch_add(1, std::memory_order_acq_rel); }

// Runs tile(t) for every tile t, on `threads` threads, and the copies
// afterwards; true unless watch->stop was seen.
template <class Tile>
void run_tiles(std::size_t tiles, unsigned threads, Tile tile) {
  const auto all = [&] {
    oneapi::tbb::parallel_for(oneapi::tbb::blocked_range<std::size_t>(0, tiles, 1),
                              [&](const oneapi::tbb::blocked_range<std::size_t>& r) {
                                pass();
                                for (std::size_t t = r.begin(); t != r.end(); ++t) tile(t);
                                pass();
                              });
  };
  if (threads == 1 || tiles == 1) {
    for (std::size_t t = 0; t < tiles; ++t) tile(t);
    return;
  }
  pass();
  if (threads == available_cpus()) {
    all();  // oneTBB's own arena already spans every CPU the process may use
  } else {
    arena_of(threads)->execute(all);
  }
  pass();
}

// The state a call shares between its tiles.
struct job {
  std::span<const program> programs;
  const checked_inputs* in = nullptr;
  const distinct* who = nullptr;
  tiling t;
  progress* watch = nullptr;
  std::atomic<bool> stopped{false};
  // Per program that runs, the tiles of its inputs still to finish (only
  // where its inputs are cut into several).
  std::unique_ptr<std::atomic<std::uint32_t>[]> left;

  job(std::span<const program> p, const checked_inputs& i, const distinct& d, unsigned threads, progress* w)
      : programs(p), in(&i), who(&d), t(cut(d.runs.size(), i.narrow.size(), threads)), watch(w) {
    if (watch != nullptr) watch->done.store(0, std::memory_order_relaxed);
    if (t.col_tiles > 1) {
      left = std::make_unique<std::atomic<std::uint32_t>[]>(d.runs.size());
      for (std::size_t k = 0; k < d.runs.size(); ++k)
        left[k].store(static_cast<std::uint32_t>(t.col_tiles), std::memory_order_relaxed);
    }
  }

  // Whether the caller asked to stop (seen once, then by every tile).
  bool stop() {
    if (watch == nullptr) return false;
    if (stopped.load(std::memory_order_relaxed)) return true;
    if (!watch->stop.load(std::memory_order_relaxed)) return false;
    stopped.store(true, std::memory_order_relaxed);
    return true;
  }
  // Programs [k0, k1) of those that run have finished a tile of inputs.
  void finished(std::size_t k0, std::size_t k1) {
    if (watch == nullptr) return;
    std::size_t n = k1 - k0;
    if (left)
      for (std::size_t k = k0; k < k1; ++k)
        if (left[k].fetch_sub(1, std::memory_order_relaxed) != 1) --n;
    if (n != 0) watch->done.fetch_add(n, std::memory_order_relaxed);
  }
  void copied(std::size_t n) {
    if (watch != nullptr) watch->done.fetch_add(n, std::memory_order_relaxed);
  }
  void throw_if_stopped() const {
    if (stopped.load(std::memory_order_relaxed)) throw cancelled();
  }
};

// Blocks of inputs that a program runs at once inside a tile: the planes
// of score's buffers, and how often a stop is looked for.
constexpr std::size_t block = 1024;

void check_sizes(std::span<const program> programs, std::span<const std::int64_t> inputs, std::size_t cells,
                 const char* call) {
  // Tested by division, so that no product of sizes can wrap.
  const bool fits =
      inputs.empty() ? cells == 0 : cells % inputs.size() == 0 && cells / inputs.size() == programs.size();
  if (!fits)
    throw std::invalid_argument(std::string(call) +
                                ": the results must hold programs.size() * inputs.size()");
}

// Where evaluate writes: two planes, or a table of outcomes (through a
// thread's buffer a block at a time).
struct planes {
  value* values;
  kind* kinds;
  void run(const code& c, std::span<const value> in, std::size_t at, workspace& w) const {
    run_code(c, in, std::span<value>(values + at, in.size()), std::span<kind>(kinds + at, in.size()), w);
  }
  void fail(std::size_t at) const {
    values[at] = 0;
    kinds[at] = kind::input_error;
  }
  void copy(std::size_t to, std::size_t from, std::size_t n) const {
    std::memcpy(values + to, values + from, n * sizeof(value));
    std::memcpy(kinds + to, kinds + from, n * sizeof(kind));
  }
  static void run_code(const code& c, std::span<const value> in, std::span<value> v, std::span<kind> k,
                       workspace& w) {
    stackrun::run(c, in, v, k, w);
  }
};

struct records {
  outcome* out;
  void run(const code& c, std::span<const value> in, std::size_t at, workspace& w) const {
    thread_local std::vector<value> v;
    thread_local std::vector<kind> k;
    v.resize(block);
    k.resize(block);
    stackrun::run(c, in, std::span<value>(v.data(), in.size()), std::span<kind>(k.data(), in.size()), w);
    for (std::size_t i = 0; i < in.size(); ++i) out[at + i] = {k[i], v[i]};
  }
  void fail(std::size_t at) const { out[at] = {kind::input_error, 0}; }
  void copy(std::size_t to, std::size_t from, std::size_t n) const {
    std::memcpy(out + to, out + from, n * sizeof(outcome));
  }
};

template <class Out>
void evaluate_into(std::span<const program> programs, std::span<const std::int64_t> inputs, Out out,
                   unsigned threads, progress* watch) {
  const checked_inputs in = check(inputs);
  const distinct who = distinct_programs(programs);
  job j(programs, in, who, threads, watch);
  const std::size_t width = inputs.size();
  run_tiles(j.t.count(), threads, [&](std::size_t tile) {
    thread_local workspace w;
    const std::size_t k0 = tile / j.t.col_tiles * j.t.rows;
    const std::size_t k1 = std::min(k0 + j.t.rows, who.runs.size());
    const std::size_t c0 = tile % j.t.col_tiles * j.t.cols;
    const std::size_t c1 = std::min(c0 + j.t.cols, width);
    const auto first = std::lower_bound(in.outside.begin(), in.outside.end(), c0);
    const auto last = std::lower_bound(first, in.outside.end(), c1);
    for (std::size_t k = k0; k < k1; ++k) {
      const std::size_t i = who.runs[k];
      const code& c = code_of(programs[i]);
      for (std::size_t at = c0; at < c1; at += block) {
        if (j.stop()) return;
        const std::size_t n = std::min(block, c1 - at);
        out.run(c, std::span<const value>(in.narrow.data() + at, n), i * width + at, w);
      }
      for (auto o = first; o != last; ++o) out.fail(i * width + *o);
    }
    j.finished(k0, k1);
  });
  j.throw_if_stopped();
  // The copies, a few rows a task.
  const std::size_t per_task = std::max<std::size_t>(1, tile_runs * 4 / width);
  const std::size_t tasks = (who.copies.size() + per_task - 1) / per_task;
  run_tiles(tasks, threads, [&](std::size_t task) {
    if (j.stop()) return;
    const std::size_t end = std::min(who.copies.size(), (task + 1) * per_task);
    for (std::size_t x = task * per_task; x < end; ++x)
      out.copy(who.copies[x].program * width, who.copies[x].from * width, width);
    j.copied(end - task * per_task);
  });
  j.throw_if_stopped();
}

// The checks that evaluate and score share, and the calls with nothing
// to run.
bool nothing_to_run(std::span<const program> programs, std::size_t cells, progress* watch) {
  if (watch != nullptr) watch->done.store(cells == 0 ? programs.size() : 0, std::memory_order_relaxed);
  return cells == 0;
}

}  // namespace

void evaluate(std::span<const program> programs, std::span<const std::int64_t> inputs,
              std::span<value> values, std::span<kind> kinds, unsigned threads, progress* watch) {
  const unsigned n = workers(threads, "stackrun::evaluate");
  check_sizes(programs, inputs, values.size(), "stackrun::evaluate");
  if (kinds.size() != values.size())
    throw std::invalid_argument("stackrun::evaluate: values and kinds differ in size");
  if (nothing_to_run(programs, values.size(), watch)) return;
  evaluate_into(programs, inputs, planes{values.data(), kinds.data()}, n, watch);
}

void evaluate(std::span<const program> programs, std::span<const std::int64_t> inputs,
              std::span<outcome> outcomes, unsigned threads, progress* watch) {
  const unsigned n = workers(threads, "stackrun::evaluate");
  check_sizes(programs, inputs, outcomes.size(), "stackrun::evaluate");
  if (nothing_to_run(programs, outcomes.size(), watch)) return;
  evaluate_into(programs, inputs, records{outcomes.data()}, n, watch);
}

namespace {

// Every distinct program's tally, finished into out[i] by make(tally,
// over) (over: its running loss passed the limit and it stopped), then
// copied to the programs that share its code.
template <class T, class Make>
void score_into(std::span<const program> programs, std::span<const std::int64_t> inputs,
                std::span<const std::int64_t> targets, const score_options& o, unsigned threads, T* out,
                Make make) {
  if (inputs.empty()) {
    std::fill_n(out, programs.size(), make(tally{}, false));
    return;
  }
  const checked_inputs in = check(inputs);
  const distinct who = distinct_programs(programs);
  job j(programs, in, who, threads, o.watch);
  const std::size_t width = inputs.size();
  const bool near = all_within(targets, o.loss == loss::squared ? near_squared : near_absolute);
  // A program stops where its loss so far is past the limit: each term and
  // the penalty are at least 0, so its final loss is too.
  const bool limited = o.loss != loss::hits && o.limit < std::numeric_limits<double>::infinity();
  // So does a program whose score is +inf already, by an infinite penalty.
  const bool endless = o.loss != loss::hits && o.penalty == std::numeric_limits<double>::infinity();
  const auto past = [&](const tally& t) {
    return (endless && t.failed != 0) || (limited && score_of(t, o.loss, o.penalty) > o.limit);
  };
  // Where the inputs are cut, the tallies of each part, added up after.
  struct part {
    tally sum;
    bool over = false;
  };
  std::vector<part> parts(j.t.col_tiles > 1 ? who.runs.size() * j.t.col_tiles : 0);
  run_tiles(j.t.count(), threads, [&](std::size_t tile) {
    thread_local workspace w;
    thread_local std::vector<value> values;
    thread_local std::vector<kind> kinds;
    values.resize(block);
    kinds.resize(block);
    const std::size_t k0 = tile / j.t.col_tiles * j.t.rows;
    const std::size_t k1 = std::min(k0 + j.t.rows, who.runs.size());
    const std::size_t c0 = tile % j.t.col_tiles * j.t.cols;
    const std::size_t c1 = std::min(c0 + j.t.cols, width);
    for (std::size_t k = k0; k < k1; ++k) {
      const std::size_t i = who.runs[k];
      const code& c = code_of(programs[i]);
      tally sum;
      bool over = false;
      auto outside = std::lower_bound(in.outside.begin(), in.outside.end(), c0);
      for (std::size_t at = c0; at < c1 && !over; at += block) {
        if (j.stop()) return;
        const std::size_t n = std::min(block, c1 - at);
        run(c, std::span<const value>(in.narrow.data() + at, n), std::span<value>(values.data(), n),
            std::span<kind>(kinds.data(), n), w);
        for (; outside != in.outside.end() && *outside < at + n; ++outside)
          kinds[*outside - at] = kind::input_error;
        add_block(sum, o.loss, std::span<const value>(values.data(), n),
                  std::span<const kind>(kinds.data(), n), targets.subspan(at, n), near);
        over = past(sum);
      }
      if (parts.empty())
        out[i] = make(sum, over);
      else
        parts[k * j.t.col_tiles + tile % j.t.col_tiles] = {sum, over};
    }
    j.finished(k0, k1);
  });
  j.throw_if_stopped();
  if (!parts.empty()) {
    for (std::size_t k = 0; k < who.runs.size(); ++k) {
      part whole;
      for (std::size_t p = 0; p < j.t.col_tiles; ++p) {
        whole.sum.add(parts[k * j.t.col_tiles + p].sum);
        whole.over |= parts[k * j.t.col_tiles + p].over;
      }
      out[who.runs[k]] = make(whole.sum, whole.over || past(whole.sum));
    }
  }
  for (const copy_of& c : who.copies) out[c.program] = out[c.from];
  j.copied(who.copies.size());
}

void check_score(std::span<const program> programs, std::span<const std::int64_t> inputs,
                 std::span<const std::int64_t> targets, std::size_t scores, const score_options& o) {
  if (targets.size() != inputs.size())
    throw std::invalid_argument("stackrun::score: targets and inputs differ in size (" +
                                std::to_string(targets.size()) + " and " + std::to_string(inputs.size()) +
                                ")");
  if (scores != programs.size())
    throw std::invalid_argument("stackrun::score: the scores and the programs differ in size (" +
                                std::to_string(scores) + " and " + std::to_string(programs.size()) + ")");
  if (!(o.penalty >= 0)) throw std::invalid_argument("stackrun::score: the penalty is not a number >= 0");
  if (std::isnan(o.limit)) throw std::invalid_argument("stackrun::score: the limit is NaN");
}

}  // namespace

void score(std::span<const program> programs, std::span<const std::int64_t> inputs,
           std::span<const std::int64_t> targets, std::span<double> scores, const score_options& options) {
  const unsigned n = workers(options.threads, "stackrun::score");
  check_score(programs, inputs, targets, scores.size(), options);
  if (nothing_to_run(programs, programs.size(), options.watch)) return;
  score_into(programs, inputs, targets, options, n, scores.data(), [&options](const tally& t, bool over) {
    const double s =
        over ? std::numeric_limits<double>::infinity() : score_of(t, options.loss, options.penalty);
    return options.loss != loss::hits && s > options.limit ? std::numeric_limits<double>::infinity() : s;
  });
}

void score(std::span<const program> programs, std::span<const std::int64_t> inputs,
           std::span<const std::int64_t> targets, std::span<std::int64_t> hits,
           const score_options& options) {
  const unsigned n = workers(options.threads, "stackrun::score");
  check_score(programs, inputs, targets, hits.size(), options);
  if (options.loss != loss::hits)
    throw std::invalid_argument("stackrun::score: integer scores are counts of hits (loss::hits)");
  if (nothing_to_run(programs, programs.size(), options.watch)) return;
  score_into(programs, inputs, targets, options, n, hits.data(),
             [](const tally& t, bool) { return static_cast<std::int64_t>(t.hits); });
}

}  // namespace stackrun
