// Three stages: a serial splitter reads blocks and cuts pieces, workers
// answer pieces in parallel (each with the single-threaded road, on its
// bytes in memory), a serial writer writes their answers in input order.
//
// Threads engage only while reads fill the buffer, so that input waits
// in bulk; after a short read the pipeline drains and the answers are out
// before the next read waits, and small inputs (a coprocess's requests)
// are answered on the calling thread. A piece that does not end cleanly
// (a token out of place, for one) is answered again by the writer from
// its place in the whole input, which gives the diagnostic its position;
// what the splitter leaves (QUIT, the end of the input, a token it does
// not take, a program too large to hold) goes to the single-threaded road
// from the last cut.
#include "pipeline.hpp"

#include <tbb/parallel_pipeline.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "driver.hpp"
#include "handover.hpp"
#include "input.hpp"
#include "machine.hpp"
#include "split.hpp"

namespace stackrun {

unsigned default_threads() { return available_cpus(); }

namespace {

constexpr std::size_t default_piece = std::size_t{128} << 10;
// Smaller files are read: mapping them would gain nothing.
constexpr std::size_t map_least = std::size_t{1} << 20;

struct piece {
  piece_start from;
  std::string bytes;            // a copy of them, unless the input is mapped
  std::string_view view;        // its bytes
  std::int64_t due_at_end = 0;  // values of an open batch after it, as cut
  std::uint64_t count_at = 0;   // and where that batch's count stands
  // The answer.
  memory_out out;
  report r;
  std::int64_t left = 0;  // values of an open batch after it, as read
  std::uint64_t lines = 0;
  std::uint64_t tail = 0;  // bytes after its last line feed
};

struct road {
  source in;
  sink out;
  options opt;
  splitter sp;
  // Where the next piece to be written starts in the whole input, and
  // where the count of the batch open there stands.
  std::uint64_t line = 1;
  std::uint64_t column = 1;
  std::uint64_t count_line = 0;
  std::uint64_t count_column = 0;
  // Set by the writer once the answer is settled: nothing after it counts.
  std::atomic<bool> done{false};
  report r;
  std::mutex spare_lock;
  std::vector<std::unique_ptr<piece>> spare;
  // The bytes of the pieces taken and not yet written, and how many may
  // be: pieces that hold long programs, or words as long as a program may
  // run without a cut, take no more memory together than the bound.
  std::atomic<std::size_t> in_flight{0};
  std::size_t most_in_flight = 0;
};

// oneTBB orders the stages, but through its own code, which a race
// detector does not see into; every stage also passes this atomic, which
// orders them where it can see (a few atomic operations per piece). It is
// initialised before any thread runs, so no first write races.
std::atomic<unsigned> stage_order{0};

void pass() { stage_order.fetch_add(1, std::memory_order_acq_rel); }

piece* fresh(road& d) {
  const std::lock_guard<std::mutex> hold(d.spare_lock);
  if (d.spare.empty()) return new piece;
  piece* p = d.spare.back().release();
  d.spare.pop_back();
  return p;
}

void recycle(road& d, piece* p) {
  const std::lock_guard<std::mutex> hold(d.spare_lock);
  d.spare.emplace_back(p);
}

// The next piece, or null when the splitter can go no further without a
// read that may wait (or should not be made on this road).
piece* next_piece(road& d) {
  bool drain = false;
  for (;;) {
    if (d.done.load(std::memory_order_relaxed)) return nullptr;
    // Over the bound, the pieces in flight are written before the next.
    if (d.in_flight.load(std::memory_order_relaxed) >= d.most_in_flight) return nullptr;
    end_where_lost(d.sp);
    if (find_piece(d.sp, drain)) {
      piece* p = fresh(d);
      p->due_at_end = d.sp.cut_values;
      p->from = take(d.sp, p->bytes, p->view);
      d.in_flight.fetch_add(p->view.size(), std::memory_order_relaxed);
      p->count_at = d.sp.start.count_at;
      return p;
    }
    if (d.sp.stopped) return nullptr;
    // Everything answerable goes out before a read that may wait, and
    // before this road hands over to the next.
    if (!drain && (!d.sp.bulk || !ready(d.in))) {
      drain = true;
      continue;
    }
    if (!d.sp.bulk) return nullptr;
    read_more(d.sp, d.in);
    drain = false;
  }
}

// Where the road resumes at `from`: at the place the writer has reached
// (d), or, for a worker, anywhere (only a diagnostic would say where, and
// the writer asks for that again from the piece's place).
resume resume_at(const piece_start& from, const road* d, bool cut) {
  return {.program = from.program ? std::string_view(from.program->text) : std::string_view(),
          .shared = from.program.get(),
          .count = from.count,
          .values = from.values,
          .count_line = d != nullptr ? d->count_line : 0,
          .count_column = d != nullptr ? d->count_column : 0,
          .line = d != nullptr ? d->line : 1,
          .column = d != nullptr ? d->column : 1,
          .cut = cut};
}

// Buffers no larger than the piece: a worker sets them up for every piece.
options for_piece(const options& opt, const piece& p) {
  options o = opt;
  o.read_size = std::min(o.read_size, p.view.size() + 1);
  o.write_size = std::min(o.write_size, std::size_t{16} << 10);
  return o;
}

void answer(const road& d, piece& p) {
  memory_in in{p.view};
  p.out.text.clear();
  p.r = drive_from(memory_source(&in), memory_sink(&p.out), for_piece(d.opt, p),
                   resume_at(p.from, nullptr, true), &p.left);
  p.lines = line_feeds(p.view.data(), p.view.size());
  const std::size_t last = p.view.rfind('\n');
  p.tail = last == std::string_view::npos ? p.view.size() : p.view.size() - last - 1;
}

void settle(road& d, const report& r) {
  d.r = r;
  d.done.store(true, std::memory_order_relaxed);
}

void write_out(road& d, const std::string& text) {
  if (text.empty()) return;
  if (const int e = d.out.write(d.out.ctx, text.data(), text.size()); e != 0) settle(d, write_failure(e));
}

void deliver(road& d, piece& p) {
  if (d.done.load(std::memory_order_relaxed)) return;
  if (p.r.why != ending::input_ended) {
    // The end comes inside this piece: answered again from its place in
    // the input, so that the diagnostic says where.
    memory_in in{p.view};
    p.out.text.clear();
    p.r = drive_from(memory_source(&in), memory_sink(&p.out), d.opt, resume_at(p.from, &d, true), &p.left);
    if (p.r.why != ending::input_ended) {  // else the first answer lacked memory, not this one
      write_out(d, p.out.text);
      if (!d.done.load(std::memory_order_relaxed)) settle(d, p.r);
      return;
    }
  }
  if (p.left != p.due_at_end) {
    std::fputs("stackrun: internal error: a piece of the input was cut out of step\n", stderr);
    std::abort();
  }
  write_out(d, p.out.text);
  if (p.due_at_end > 0 && p.count_at >= p.from.at) {
    // The batch open at its end begins in it: where its count stands.
    const std::string_view before(p.view.data(), static_cast<std::size_t>(p.count_at - p.from.at));
    const std::size_t last = before.rfind('\n');
    d.count_line = d.line + line_feeds(before.data(), before.size());
    d.count_column = last == std::string_view::npos ? d.column + before.size() : before.size() - last;
  }
  release_before(d.sp, p.from.at + p.view.size());
  if (p.lines > 0) {
    d.line += p.lines;
    d.column = 1 + p.tail;
  } else {
    d.column += p.tail;
  }
}

void in_parallel(road& d, tbb::task_arena& arena) {
  const std::size_t tokens = 2 * static_cast<std::size_t>(arena.max_concurrency());
  const auto split = [&d](tbb::flow_control& fc) -> piece* {
    pass();
    piece* p = next_piece(d);
    if (p == nullptr) fc.stop();
    pass();
    return p;
  };
  const auto work = [&d](piece* p) {
    pass();
    answer(d, *p);
    pass();
    return p;
  };
  const auto write = [&d](piece* p) {
    pass();
    deliver(d, *p);
    d.in_flight.fetch_sub(p->view.size(), std::memory_order_relaxed);
    recycle(d, p);
    pass();
  };
  pass();
  arena.execute([&] {
    tbb::parallel_pipeline(tokens,
                           tbb::make_filter<void, piece*>(tbb::filter_mode::serial_in_order, split) &
                               tbb::make_filter<piece*, piece*>(tbb::filter_mode::parallel, work) &
                               tbb::make_filter<piece*, void>(tbb::filter_mode::serial_in_order, write));
  });
  pass();
}

void on_this_thread(road& d) {
  while (piece* p = next_piece(d)) {
    answer(d, *p);
    deliver(d, *p);
    d.in_flight.fetch_sub(p->view.size(), std::memory_order_relaxed);
    recycle(d, p);
  }
}

// What the single-threaded road reads once the splitter stops: the bytes
// held, then the rest of the source.
struct rest_source {
  std::string_view held;
  const splitter* sp;
  source in;
};

bool ready_rest(void* ctx) {
  const auto* r = static_cast<const rest_source*>(ctx);
  return !r->held.empty() || r->sp->ended || ready(r->in);
}

long read_rest(void* ctx, char* buf, std::size_t n) {
  auto* r = static_cast<rest_source*>(ctx);
  if (!r->held.empty()) {
    const std::size_t take = std::min(n, r->held.size());
    std::memcpy(buf, r->held.data(), take);
    r->held.remove_prefix(take);
    // What is read of a mapping is given back behind the read, as the
    // writer gives back what it has written.
    if (r->sp->map) release(*r->sp->map, static_cast<std::size_t>(r->held.data() - r->sp->map->data));
    return static_cast<long>(take);
  }
  // A mapped file goes on from the end of its mapping (where it grew).
  if (r->sp->ended && !r->sp->map) return r->sp->error != 0 ? -r->sp->error : 0;
  return r->in.read(r->in.ctx, buf, n);
}

// A mapped file cut shorter ends the run with its own report, once what
// was read of it is answered: the end of its data, or a token broken
// there, only follow from the cut. QUIT, read before the cut, and a failed
// write keep theirs.
report unless_lost(const road& d, report r) {
  if (!d.sp.map || shrank_at(*d.sp.map) == nullptr || r.why == ending::quit ||
      r.why == ending::write_failed || r.why == ending::pipe_closed)
    return r;
  return shrank_report();
}

report drive_road(road& d, source in, sink out, const options& opt) {
  d.in = in;
  d.out = out;
  d.opt = opt;
  open(d.sp, opt.read_size, opt.piece != 0 ? opt.piece : default_piece);
  d.sp.explain = opt.explain;
  // A regular file is mapped, not read: the splitter hands out views of it.
  map_source(d.sp, in, map_least);
  // No more threads than CPUs: oneTBB would run no more, and say so on stderr.
  const unsigned threads = std::min(opt.threads, available_cpus());
  tbb::task_arena arena(static_cast<int>(threads));
  d.most_in_flight = (std::size_t{2} << 20) * threads;
  while (!d.sp.stopped) {
    read_more(d.sp, in);
    if (d.sp.bulk)
      in_parallel(d, arena);
    else
      on_this_thread(d);
    if (d.done.load(std::memory_order_relaxed)) return unless_lost(d, d.r);
  }
  end_where_lost(d.sp);
  rest_source r{rest(d.sp), &d.sp, in};
  return unless_lost(
      d, drive_from(source{&r, read_rest, ready_rest}, out, opt, resume_at(d.sp.start, &d, false)));
}

}  // namespace

report drive_threads(source in, sink out, const options& opt) {
  road d;
  try {
    return drive_road(d, in, out, opt);
  } catch (const std::bad_alloc&) {
    return {ending::out_of_memory,
            "out of memory, at line " + std::to_string(d.line) + ", column " + std::to_string(d.column)};
  }
}

}  // namespace stackrun
