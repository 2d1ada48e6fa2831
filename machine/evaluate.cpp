// Whole populations: every program on every input (evaluate), or each
// program's loss against targets (score), on a oneTBB arena of the threads
// asked for; and a population compiled from arrays on the same threads.
//
// A call checks and narrows the inputs once for all programs. Programs of
// the same code run once: the first of each code runs, the others take its
// answers. To find them without a table that every thread writes (where
// each probe would miss in another core's cache and cost as much as 10
// runs), the programs are cut by hash into parts, each part a task with a
// table of its own that finds its programs by a look at every hash (or,
// for very many programs, in a pass that sorts them by part first). A
// part's task then goes through its programs (in the order of their
// shapes, see sharing::visit): each one that is the first of its code
// runs, each other takes the answers of its first, which ran before it in
// the same task. So a
// call is one pass over the threads (two with the sort), and no thread
// waits for another's runs. Few programs on many inputs are cut along
// the inputs instead: each task runs a program on a run of inputs, and
// the copies follow.
//
// Inside a task each program runs on its inputs a chunk at a time, straight
// into the caller's tables (evaluate) or into its tally (score, whose
// outcomes never leave the lanes' registers), and a stop is looked for
// between chunks.
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <array>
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

// oneTBB joins the tasks through its own code, which a race detector does
// not see into; every task and the caller also pass this atomic, which
// orders them where it can see (two atomic operations a task).
std::atomic<unsigned> task_order{0};

void pass() { task_order.fetch_add(1, std::memory_order_acq_rel); }

// Runs f on `threads` threads: in an arena of that many, or in oneTBB's
// own where that spans every CPU the process may use.
template <class F>
void on_threads(unsigned threads, F f) {
  pass();
  if (threads == 1 || threads == available_cpus())
    f();
  else
    arena_of(threads)->execute(f);
  pass();
}

// task(t) for every t < tasks, on the threads of the arena it runs in (on
// this one alone where threads is 1).
template <class Task>
void each(std::size_t tasks, unsigned threads, Task task) {
  if (threads == 1 || tasks == 1) {
    for (std::size_t t = 0; t < tasks; ++t) task(t);
    return;
  }
  pass();
  oneapi::tbb::parallel_for(oneapi::tbb::blocked_range<std::size_t>(0, tasks, 1),
                            [&](const oneapi::tbb::blocked_range<std::size_t>& r) {
                              pass();
                              for (std::size_t t = r.begin(); t != r.end(); ++t) task(t);
                              pass();
                            });
  pass();
}

// Waking threads costs tens of microseconds, more than a small call takes
// on this one: below this many runs (a program counting as this many more
// for what it costs to start), one thread.
constexpr std::size_t serial_runs = 32768;
constexpr std::size_t program_runs = 48;
// Tasks a thread, where the work allows.
constexpr std::size_t tasks_per_thread = 4;
// Inputs cut into runs are cut at multiples of a pass of the runner.
constexpr std::size_t col_unit = 256;
// Chunks of inputs that a program runs at once inside a task: the planes
// of score's buffers, and how often a stop is looked for. A long program
// runs on fewer at once, so that a chunk stays within about 2^22 steps (a
// few milliseconds) where it can.
constexpr std::size_t chunk = 1024;

std::size_t chunk_for(const code& c) noexcept {
  constexpr std::size_t steps_a_chunk = std::size_t{1} << 22;
  // The plan's count lies in the program's first cache line; the list of
  // steps is elsewhere, and its size is a walk (a load from memory per
  // program at 10 inputs: a fifth of the call).
  const std::size_t steps = c.lanes.made ? c.lanes.count : c.steps.size();
  if (steps <= steps_a_chunk / chunk) return chunk;
  return std::clamp<std::size_t>(steps_a_chunk / steps, 16, chunk);
}

unsigned worth(unsigned threads, std::size_t programs, std::size_t inputs) {
  return programs * (inputs + program_runs) < serial_runs ? 1 : threads;
}

// The plan of a program some way ahead, asked for from memory: the
// programs of a population lie hundreds of bytes apart, which the
// processor does not foresee, and at a few cases a program runs in less
// time than a load from memory takes. Its first two lines hold how it
// ends and its first steps, all that most plans of a search have; asking
// for more fills the queue of loads (200,000 programs at 10 cases).
constexpr std::size_t ahead = 16;
void fetch(const code& c) noexcept {
  const auto* at = reinterpret_cast<const char*>(&c.lanes);
  __builtin_prefetch(at);
  __builtin_prefetch(at + 64);
}

// Which programs share code, part by part (see the top of the file).
// Where it keeps them, owner(i) is the program whose answers program i
// takes, i itself for the first of its code, once its part has been
// visited.
class sharing {
  // A program as a visit holds it (see visit).
  struct entry {
    std::size_t index;
    std::uint64_t hash;
    const code* c;
  };

 public:
  // `parts` parts; with `runs` > 0, the programs sorted by part first in
  // that many runs, else each part found by a look at every hash. With
  // `keep`, each program's owner and copies are kept for after the visits.
  sharing(std::span<const program> programs, std::size_t parts, std::size_t runs, bool keep)
      : programs_(programs),
        parts_(parts),
        runs_(runs),
        keep_(keep),
        owners_(keep ? std::make_unique_for_overwrite<std::size_t[]>(programs.size()) : nullptr),
        next_(keep ? std::make_unique_for_overwrite<std::size_t[]>(programs.size()) : nullptr),
        order_(runs > 0 ? programs.size() : 0),
        starts_(runs * (parts + 1)) {}

  [[nodiscard]] std::size_t parts() const noexcept { return parts_; }
  [[nodiscard]] std::size_t runs() const noexcept { return runs_; }

  // Sorts run r of the programs by part, keeping their order within each.
  void sort(std::size_t r) {
    const auto [from, to] = run_of(r);
    std::size_t* start = &starts_[r * (parts_ + 1)];
    std::fill_n(start, parts_ + 1, 0);
    for (std::size_t i = from; i < to; ++i) ++start[part(hash_of(programs_[i])) + 1];
    start[0] = from;
    for (std::size_t k = 0; k < parts_; ++k) start[k + 1] += start[k];
    std::vector<std::size_t> at(start, start + parts_);
    for (std::size_t i = from; i < to; ++i) order_[at[part(hash_of(programs_[i]))]++] = i;
  }

  // Visits the programs of part k in order of their shapes (below): own(i,
  // its code) for the first of each code, shared(i, owner) for the others,
  // until one of them returns false (a stop).
  template <class Own, class Shared>
  void visit(std::size_t k, Own own, Shared shared) {
    struct slot {
      std::uint64_t hash = 0;
      std::size_t at = 0;  // 1 + where the program stands in `ordered`; 0 for none
    };
    const std::size_t expected = programs_.size() / parts_;
    std::size_t mask = 15;
    while (mask + 1 < 2 * expected) mask = 2 * mask + 1;
    // The thread's own, kept from call to call: a table freshly mapped
    // each call cost more in page faults than its use (one of more than
    // 1 MiB is given back after, as are the lists of the part's programs
    // below). Reached through references made once: in a shared object
    // (the Python module) each look at a thread's own variable is a call.
    struct lists {
      std::vector<slot> table;
      std::vector<std::size_t> found;
      std::vector<entry> ordered;
    };
    thread_local lists own_lists;
    lists& here = own_lists;
    std::vector<slot>& table = here.table;
    std::vector<std::size_t>& found = here.found;
    std::vector<entry>& ordered = here.ordered;
    table.assign(mask + 1, slot{});
    // Their elements, through pointers of this call's own (kept in
    // registers, where the vectors themselves would be found again
    // through the thread's block after every call out).
    slot* slots = table.data();
    const entry* in_order = nullptr;
    struct give_back {
      lists& l;
      ~give_back() {
        constexpr std::size_t most = std::size_t{1} << 20;  // bytes
        if (l.table.capacity() * sizeof(slot) > most) std::vector<slot>().swap(l.table);
        if (l.found.capacity() * sizeof(std::size_t) > most) std::vector<std::size_t>().swap(l.found);
        if (l.ordered.capacity() * sizeof(entry) > most) std::vector<entry>().swap(l.ordered);
      }
    } after{here};
    std::size_t held = 0;
    const auto one = [&](std::size_t at) {
      const entry& x = in_order[at];
      const std::size_t i = x.index;
      if (2 * (held + 1) > mask + 1) {  // more than half full: twice the size
        std::vector<slot> old(2 * (mask + 1));
        old.swap(table);
        mask = 2 * mask + 1;
        for (const slot& o : old) {
          if (o.at == 0) continue;
          std::size_t s = o.hash & mask;
          while (table[s].at != 0) s = (s + 1) & mask;
          table[s] = o;
        }
        slots = table.data();
      }
      for (std::size_t s = x.hash & mask;; s = (s + 1) & mask) {
        slot& e = slots[s];
        if (e.at == 0) {
          e = {x.hash, at + 1};
          ++held;
          if (keep_) {
            owners_[i] = i;
            next_[i] = none;
          }
          return own(i, *x.c);
        }
        if (e.hash != x.hash) continue;
        const entry& first = in_order[e.at - 1];
        const std::size_t j = first.index;
        if (first.c == x.c || same_code(*first.c, *x.c)) {
          if (keep_) {
            owners_[i] = j;
            next_[i] = next_[j];  // its copies: a list from the owner
            next_[j] = i;
          }
          return shared(i, j);
        }
      }
    };
    // The part's programs, in order of their shapes and, within a shape,
    // of their indexes: at a few cases a run is a few steps, and its
    // dispatch on each, where its branches were not just taken by the
    // program before, costs as much again. Each one's hash and code are
    // read here in one sweep in the order of indexes, which the processor
    // foresees; in the order of shapes the programs lie apart, and a load
    // of each would wait on memory.
    if (parts_ != 1) {
      found.clear();
      if (runs_ == 0) {
        for (std::size_t i = 0; i < programs_.size(); ++i)
          if (part(hash_of(programs_[i])) == k) found.push_back(i);
      } else {
        for (std::size_t r = 0; r < runs_; ++r) {
          const std::size_t* start = &starts_[r * (parts_ + 1)];
          found.insert(found.end(), order_.begin() + static_cast<std::ptrdiff_t>(start[k]),
                       order_.begin() + static_cast<std::ptrdiff_t>(start[k + 1]));
        }
      }
    }
    const std::size_t n = parts_ == 1 ? programs_.size() : found.size();
    const auto index = [&](std::size_t x) { return parts_ == 1 ? x : found[x]; };
    constexpr std::size_t shapes = 1024;  // shapes told apart, a power of two
    std::array<std::size_t, shapes + 1> at{};
    for (std::size_t x = 0; x < n; ++x) ++at[(shape_of(programs_[index(x)]) & (shapes - 1)) + 1];
    for (std::size_t b = 0; b < shapes; ++b) at[b + 1] += at[b];
    ordered.resize(n);
    for (std::size_t x = 0; x < n; ++x) {
      const std::size_t i = index(x);
      const program& p = programs_[i];
      ordered[at[shape_of(p) & (shapes - 1)]++] = {i, hash_of(p), &code_of(p)};
    }
    in_order = ordered.data();
    // Each one's plan and its slot in the table are asked for from memory
    // some way ahead of its turn (a look in the table is as far from the
    // last as two random places in it).
    for (std::size_t x = 0; x < n; ++x) {
      if (x + ahead < n) {
        const entry& later = in_order[x + ahead];
        fetch(*later.c);
        __builtin_prefetch(&slots[later.hash & mask]);
      }
      if (!one(x)) return;
    }
  }

  [[nodiscard]] std::size_t owner(std::size_t i) const noexcept { return owners_[i]; }
  // The programs that take program i's answers: next(i) for the first,
  // next of that for the one after, until none.
  static constexpr std::size_t none = std::numeric_limits<std::size_t>::max();
  [[nodiscard]] std::size_t next(std::size_t i) const noexcept { return next_[i]; }

 private:
  // The part of a hash: its top bits, as a table's index is its bottom ones.
  [[nodiscard]] std::size_t part(std::uint64_t h) const noexcept { return ((h >> 32) * parts_) >> 32; }
  [[nodiscard]] std::pair<std::size_t, std::size_t> run_of(std::size_t r) const noexcept {
    return {programs_.size() * r / runs_, programs_.size() * (r + 1) / runs_};
  }

  std::span<const program> programs_;
  std::size_t parts_;
  std::size_t runs_;
  bool keep_;
  std::unique_ptr<std::size_t[]> owners_;
  std::unique_ptr<std::size_t[]> next_;
  std::vector<std::size_t> order_;   // program indexes, each run sorted by part
  std::vector<std::size_t> starts_;  // per run, where each part begins in order_
};

// The thread's scratch space, looked up once a task: in a shared object
// (the Python module) each look at a thread's own variable is a call.
workspace& thread_workspace() {
  thread_local workspace w;
  return w;
}

// The state of a call.
struct job {
  std::span<const program> programs;
  checked_inputs in;
  unsigned threads;  // those worth waking for this call
  // Few programs on many inputs: each program's inputs cut into `col_runs`
  // runs of `cols`.
  std::size_t cols;
  std::size_t col_runs;
  sharing share;
  progress* watch;
  std::atomic<bool> stopped{false};
  // Where the inputs are cut, per program that runs, the runs of its
  // inputs still to finish.
  std::unique_ptr<std::atomic<std::uint32_t>[]> left;

  job(std::span<const program> p, std::span<const std::int64_t> inputs, unsigned n, progress* w)
      : programs(p),
        in(check(inputs)),
        threads(worth(n, p.size(), inputs.size())),
        cols(inputs.size()),
        col_runs(runs_of_inputs(p.size(), inputs.size(), threads)),
        share(p, col_runs > 1 || threads == 1 ? 1 : sharing_parts(p.size(), threads),
              col_runs > 1 || threads == 1 ? 0 : sorting_runs(p.size(), threads), col_runs > 1),
        watch(w) {
    if (watch != nullptr) watch->done.store(0, std::memory_order_relaxed);
    if (col_runs == 1) return;
    cols = ((inputs.size() + col_runs - 1) / col_runs + col_unit - 1) / col_unit * col_unit;
    col_runs = (inputs.size() + cols - 1) / cols;
    left = std::make_unique<std::atomic<std::uint32_t>[]>(p.size());
    for (std::size_t i = 0; i < p.size(); ++i)
      left[i].store(static_cast<std::uint32_t>(col_runs), std::memory_order_relaxed);
  }

  static std::size_t parts_for(unsigned threads) { return threads == 1 ? 1 : tasks_per_thread * threads; }
  // The sharing in two tasks a thread, each a look at every hash, while
  // that costs less than a pass that sorts them first (one more join of
  // the threads); beyond, in parts_for(threads) parts, sorted first.
  static constexpr std::size_t most_looks = std::size_t{1} << 17;
  static bool look_at_all(std::size_t programs, unsigned threads) {
    return programs * 2 * threads <= most_looks;
  }
  static std::size_t sharing_parts(std::size_t programs, unsigned threads) {
    return look_at_all(programs, threads) ? 2 * std::size_t{threads} : parts_for(threads);
  }
  static std::size_t sorting_runs(std::size_t programs, unsigned threads) {
    return look_at_all(programs, threads) ? 0 : parts_for(threads);
  }
  // Into how many runs each program's inputs are cut: more than one only
  // where there are fewer programs than tasks wanted.
  static std::size_t runs_of_inputs(std::size_t programs, std::size_t inputs, unsigned threads) {
    const std::size_t want = parts_for(threads);
    if (threads == 1 || programs == 0 || programs >= want || inputs <= col_unit) return 1;
    return std::min((want + programs - 1) / programs, (inputs + col_unit - 1) / col_unit);
  }

  [[nodiscard]] bool cut_inputs() const noexcept { return col_runs > 1; }

  // Whether the caller asked to stop (seen once, then by every task).
  bool stop() noexcept {
    if (watch == nullptr) return false;
    if (stopped.load(std::memory_order_relaxed)) return true;
    if (!watch->stop.load(std::memory_order_relaxed)) return false;
    stopped.store(true, std::memory_order_relaxed);
    return true;
  }
  // n programs are done.
  void finished(std::size_t n) noexcept {
    if (watch != nullptr && n != 0) watch->done.fetch_add(n, std::memory_order_relaxed);
  }
  // Program i has finished a run of its inputs.
  void finished_run(std::size_t i) noexcept {
    if (watch != nullptr && left[i].fetch_sub(1, std::memory_order_relaxed) == 1)
      watch->done.fetch_add(1, std::memory_order_relaxed);
  }
  void throw_if_stopped() const {
    if (stopped.load(std::memory_order_relaxed)) throw cancelled();
  }

  // The whole call: run(i, c, c0, c1, w) runs program i, of code c, on
  // inputs [c0, c1) with the thread's scratch space w and says false on a
  // stop; copy(i, owner) gives program i its owner's
  // answers, once they are all there: right after the owner's run, on the
  // thread that ran it (where they are at hand), or, where the inputs are
  // cut, after ran() has followed the runs of all programs.
  template <class Run, class Ran, class Copy>
  void go(Run run, Ran ran, Copy copy) {
    const std::size_t width = in.narrow.size();
    const std::size_t n = programs.size();
    // Program i's copies; how many.
    const auto copies_of = [&](std::size_t i) {
      std::size_t made = 0;
      for (std::size_t c = share.next(i); c != sharing::none; c = share.next(c), ++made) copy(c, i);
      return made;
    };
    // Progress a few programs at a time.
    const auto tick = [&](std::size_t& done, std::size_t n) {
      done += n;
      if (done < 16) return;
      finished(done);
      done = 0;
    };
    on_threads(threads, [&] {
      if (share.runs() > 0) each(share.runs(), threads, [&](std::size_t r) { share.sort(r); });
      if (!cut_inputs()) {
        // Part by part, each program is looked up, then run or given the
        // answers of the first of its code, which ran before it in its
        // part.
        each(share.parts(), threads, [&](std::size_t k) {
          std::size_t done = 0;
          workspace& w = thread_workspace();
          share.visit(
              k,
              [&](std::size_t i, const code& c) {
                if (!run(i, c, 0, width, w)) return false;
                tick(done, 1);
                return true;
              },
              [&](std::size_t i, std::size_t owner) {
                copy(i, owner);
                tick(done, 1);
                return true;
              });
          finished(done);
        });
        return;
      }
      // The sharing, part by part.
      each(share.parts(), threads, [&](std::size_t k) {
        share.visit(
            k, [](std::size_t, const code&) { return true; }, [](std::size_t, std::size_t) { return true; });
      });
      // Few programs: each run of inputs of each, then the copies.
      each(n * col_runs, threads, [&](std::size_t t) {
        const std::size_t i = t / col_runs;
        if (share.owner(i) != i) return;
        const std::size_t c0 = t % col_runs * cols;
        if (run(i, code_of(programs[i]), c0, std::min(c0 + cols, width), thread_workspace())) finished_run(i);
      });
      if (stopped.load(std::memory_order_relaxed)) return;
      ran();
      each(n, threads, [&](std::size_t i) {
        if (share.owner(i) == i && !stop()) finished(copies_of(i));
      });
    });
    throw_if_stopped();
  }
};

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
// thread's buffer a chunk at a time).
struct planes {
  value* values;
  kind* kinds;
  void run(const code& c, std::span<const value> in, std::size_t at, workspace& w) const {
    detail::run(c, in, std::span<value>(values + at, in.size()), std::span<kind>(kinds + at, in.size()), w);
  }
  void fail(std::size_t at) const {
    values[at] = 0;
    kinds[at] = kind::input_error;
  }
  void copy(std::size_t to, std::size_t from, std::size_t n) const {
    std::memcpy(values + to, values + from, n * sizeof(value));
    std::memcpy(kinds + to, kinds + from, n * sizeof(kind));
  }
};

struct records {
  outcome* out;
  void run(const code& c, std::span<const value> in, std::size_t at, workspace& w) const {
    thread_local std::vector<value> v;
    thread_local std::vector<kind> k;
    v.resize(chunk);
    k.resize(chunk);
    detail::run(c, in, std::span<value>(v.data(), in.size()), std::span<kind>(k.data(), in.size()), w);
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
  job j(programs, inputs, threads, watch);
  const checked_inputs& in = j.in;
  const std::size_t width = inputs.size();
  j.go(
      [&](std::size_t i, const code& c, std::size_t c0, std::size_t c1, workspace& w) {
        const std::size_t most = chunk_for(c);
        for (std::size_t at = c0; at < c1; at += most) {
          if (j.stop()) return false;
          const std::size_t n = std::min(most, c1 - at);
          out.run(c, std::span<const value>(in.narrow.data() + at, n), i * width + at, w);
        }
        if (in.outside.empty()) return true;
        const auto first = std::lower_bound(in.outside.begin(), in.outside.end(), c0);
        for (auto o = first; o != in.outside.end() && *o < c1; ++o) out.fail(i * width + *o);
        return true;
      },
      [] {}, [&](std::size_t i, std::size_t owner) { out.copy(i * width, owner * width, width); });
}

// Offsets of programs in arrays of n instructions: one more than the
// programs, rising from 0 to n.
void check_offsets(std::span<const std::int64_t> offsets, std::size_t n) {
  const auto bad = [](std::size_t i, std::int64_t at, const std::string& why) {
    return std::invalid_argument("stackrun::compile: offsets[" + std::to_string(i) + "] is " +
                                 std::to_string(at) + ", " + why);
  };
  if (offsets.empty())
    throw std::invalid_argument(
        "stackrun::compile: offsets hold one more value than there are programs, not none");
  const auto last =
      static_cast<std::int64_t>(std::min<std::size_t>(n, std::numeric_limits<std::int64_t>::max()));
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    if (i == 0 && offsets[i] != 0) throw bad(i, offsets[i], "not 0");
    if (i != 0 && offsets[i] < offsets[i - 1])
      throw bad(i, offsets[i], "below the one before: offsets must not fall");
    if (offsets[i] > last) throw bad(i, offsets[i], "beyond the " + std::to_string(n) + " instructions");
  }
  if (offsets.back() != last)
    throw bad(offsets.size() - 1, offsets.back(), "not the " + std::to_string(n) + " instructions");
}

// Whether a call has nothing to run (and is then done).
bool nothing_to_run(std::span<const program> programs, std::size_t cells, progress* watch) {
  if (watch != nullptr) watch->done.store(cells == 0 ? programs.size() : 0, std::memory_order_relaxed);
  return cells == 0;
}

// Programs of the same instructions, as a program keeps them (the
// opcodes, and the operand of each NUM): a bred population holds many
// copies, and a copy takes its first's body, which never changes.
class instructions {
 public:
  instructions(std::span<const opcode> ops, std::span<const std::int64_t> operands,
               std::span<const std::int64_t> offsets)
      : ops_(ops), operands_(operands), offsets_(offsets) {}

  [[nodiscard]] std::size_t count() const noexcept { return offsets_.size() - 1; }
  [[nodiscard]] std::span<const opcode> ops(std::size_t i) const noexcept {
    return ops_.subspan(from(i), size(i));
  }
  [[nodiscard]] std::span<const std::int64_t> operands(std::size_t i) const noexcept {
    return operands_.subspan(from(i), size(i));
  }
  [[nodiscard]] std::uint64_t hash(std::size_t i) const noexcept {
    std::uint64_t h = size(i);
    for (std::size_t k = from(i); k < from(i) + size(i); ++k) {
      h = (h + static_cast<std::uint64_t>(ops_[k])) * 0x9E3779B97F4A7C15;
      if (ops_[k] == op::NUM) h = (h ^ static_cast<std::uint64_t>(operands_[k])) * 0xC2B2AE3D27D4EB4F;
    }
    return h ^ (h >> 31);
  }
  [[nodiscard]] bool same(std::size_t i, std::size_t j) const noexcept {
    if (size(i) != size(j)) return false;
    for (std::size_t k = 0; k < size(i); ++k) {
      const opcode o = ops_[from(i) + k];
      if (o != ops_[from(j) + k] || (o == op::NUM && operands_[from(i) + k] != operands_[from(j) + k]))
        return false;
    }
    return true;
  }

 private:
  [[nodiscard]] std::size_t from(std::size_t i) const noexcept {
    return static_cast<std::size_t>(offsets_[i]);
  }
  [[nodiscard]] std::size_t size(std::size_t i) const noexcept {
    return static_cast<std::size_t>(offsets_[i + 1] - offsets_[i]);
  }

  std::span<const opcode> ops_;
  std::span<const std::int64_t> operands_;
  std::span<const std::int64_t> offsets_;
};

// The programs met so far, by the hash of their instructions.
class firsts {
  struct slot {
    std::uint64_t hash = 0;
    std::size_t at = 0;  // 1 + the program's index; 0 for none
  };

 public:
  explicit firsts(std::size_t programs) {
    std::size_t size = 16;
    while (size < 2 * programs) size *= 2;
    slots_.resize(size);
  }
  // The first program met of the same instructions as program i, of hash
  // h; i itself where it is the first.
  std::size_t first(const instructions& all, std::size_t i, std::uint64_t h) {
    if (2 * (held_ + 1) > slots_.size()) grow();
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t s = h & mask;; s = (s + 1) & mask) {
      slot& e = slots_[s];
      if (e.at == 0) {
        e = {h, i + 1};
        ++held_;
        return i;
      }
      if (e.hash == h && all.same(e.at - 1, i)) return e.at - 1;
    }
  }

 private:
  // More than half full (a part larger than expected): twice the size.
  void grow() {
    std::vector<slot> old(2 * slots_.size());
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    for (const slot& o : old) {
      if (o.at == 0) continue;
      std::size_t s = o.hash & mask;
      while (slots_[s].at != 0) s = (s + 1) & mask;
      slots_[s] = o;
    }
  }

  std::vector<slot> slots_;
  std::size_t held_ = 0;
};

}  // namespace

std::vector<program> compile(std::span<const opcode> ops, std::span<const std::int64_t> operands,
                             std::span<const std::int64_t> offsets, unsigned threads) {
  const unsigned n = workers(threads, "stackrun::compile");
  check_arrays(ops, operands);
  check_offsets(offsets, ops.size());
  const instructions all(ops, operands, offsets);
  const std::size_t count = all.count();
  std::vector<program> out(count);
  // Program i: compiled where it is the first of its instructions, else
  // given the body of the first, compiled before it.
  const auto one = [&](firsts& met, std::size_t i, std::uint64_t h) {
    const std::size_t first = met.first(all, i, h);
    out[i] = first == i ? compile_checked(all.ops(i), all.operands(i)) : out[first];
  };
  // A program compiles in a few hundred nanoseconds: threads only for
  // arrays that take a millisecond or so.
  constexpr std::size_t serial_instructions = std::size_t{1} << 14;
  const unsigned t = ops.size() < serial_instructions ? 1 : n;
  if (t == 1) {
    firsts met(count);
    for (std::size_t i = 0; i < count; ++i) one(met, i, all.hash(i));
    return out;
  }
  // On threads, each copy is found in its part of the hashes (cut by their
  // top bits), a task each: first every program's hash, in runs of
  // programs, then each part's programs, in order.
  std::vector<std::uint64_t> hashes(count);
  std::vector<std::uint16_t> part_of(count);  // each part reads them all: 2 bytes each
  const std::size_t runs = std::min<std::size_t>(count, std::size_t{t} * tasks_per_thread);
  const std::size_t parts = 2 * std::size_t{t};
  static_assert(2 * std::size_t{max_threads} <= std::numeric_limits<std::uint16_t>::max() + std::size_t{1});
  on_threads(t, [&] {
    each(runs, t, [&](std::size_t r) {
      for (std::size_t i = count * r / runs; i < count * (r + 1) / runs; ++i) {
        hashes[i] = all.hash(i);
        part_of[i] = static_cast<std::uint16_t>(((hashes[i] >> 32) * parts) >> 32);
      }
    });
    each(parts, t, [&](std::size_t k) {
      firsts met(count / parts);
      for (std::size_t i = 0; i < count; ++i)
        if (part_of[i] == k) one(met, i, hashes[i]);
    });
  });
  return out;
}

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

// Every program's tally, finished into out[i] by make(tally, over) (over:
// its running loss passed the limit and it stopped).
template <class T, class Make>
void score_into(std::span<const program> programs, std::span<const std::int64_t> inputs,
                std::span<const std::int64_t> targets, const score_options& o, unsigned threads, T* out,
                Make make) {
  if (inputs.empty()) {
    std::fill_n(out, programs.size(), make(tally{}, false));
    return;
  }
  job j(programs, inputs, threads, o.watch);
  const checked_inputs& in = j.in;
  const bool near = all_within(targets, o.loss == loss::squared ? near_squared : near_absolute);
  // For hits, and for absolute where every target is in the range, each
  // target as a value (hit_key); a flag for each input outside the range,
  // whose run has no result, where there is one.
  std::vector<value> keys(keyed(o.loss, targets) ? targets.size() : 0);
  std::transform(targets.begin(), targets.begin() + static_cast<std::ptrdiff_t>(keys.size()), keys.begin(),
                 hit_key);
  std::vector<std::uint8_t> excluded(in.outside.empty() ? 0 : inputs.size());
  for (const std::size_t x : in.outside) excluded[x] = 1;
  // A program stops where its loss so far is past the limit: each term and
  // the penalty are at least 0, so its final loss is too. So does a
  // program whose score is +inf already, by an infinite penalty.
  const bool limited = o.loss != loss::hits && o.limit < std::numeric_limits<double>::infinity();
  const bool endless = o.loss != loss::hits && o.penalty == std::numeric_limits<double>::infinity();
  const auto past = [&](const tally& t) {
    return (endless && t.failed != 0) || (limited && score_of(t, o.loss, o.penalty) > o.limit);
  };
  // Where the inputs are cut, the tallies of each run, added up after.
  struct part {
    tally sum;
    bool over = false;
  };
  std::vector<part> parts(j.cut_inputs() ? programs.size() * j.col_runs : 0);
  j.go(
      [&](std::size_t i, const code& c, std::size_t c0, std::size_t c1, workspace& space)
          STACKRUN_INLINED_LAMBDA {
            // Each chunk of inputs straight into the tally on the lane road
            // (lanes.hpp, score_lanes): every program's code has its plan.
            lane_space& w = space.rows;
            const plan& p = c.lanes;
            tally sum;
            bool over = false;
            const std::size_t most = chunk_for(c);
            for (std::size_t at = c0; at < c1 && !over; at += most) {
              if (j.stop()) return false;
              const std::size_t n = std::min(most, c1 - at);
              const score_chunk b{targets.data() + at, keys.empty() ? nullptr : keys.data() + at,
                                  excluded.empty() ? nullptr : excluded.data() + at, o.loss, near};
              score_lanes(p, std::span<const value>(in.narrow.data() + at, n), b, sum, w);
              over = past(sum);
            }
            if (!j.cut_inputs()) {
              out[i] = make(sum, over);
              return true;
            }
            parts[i * j.col_runs + c0 / j.cols] = {sum, over};
            return true;
          },
      [&] {
        // Where the inputs were cut, each program's runs added up.
        if (parts.empty()) return;
        for (std::size_t i = 0; i < programs.size(); ++i) {
          if (j.share.owner(i) != i) continue;
          part whole;
          for (std::size_t r = 0; r < j.col_runs; ++r) {
            whole.sum.add(parts[i * j.col_runs + r].sum);
            whole.over |= parts[i * j.col_runs + r].over;
          }
          out[i] = make(whole.sum, whole.over || past(whole.sum));
        }
      },
      [&](std::size_t i, std::size_t owner) { out[i] = out[owner]; });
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
