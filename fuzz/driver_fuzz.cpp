// Differential fuzzing of the whole filter: the driver, in-process on the
// fuzzer's bytes, against the reference model, then on several threads
// with pieces of a few bytes against one thread. The first byte picks the
// read size and how the source hands out its bytes, so tokens cross reads
// boundaries, and pieces are cut, at every point; the second picks
// --explain (bit 0) and --strict (bit 1), and --trace (bit 2) and --list
// (bit 3), whose output without its "#" lines must be the same as without
// them; bit 4 sends every batch of more than a few values to the lane
// roads (as long batches go), on the road that bits 5 and 6 force (each
// that the processor has, as the machine fuzzer runs them). Any
// difference aborts.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include "filter.hpp"
#include "general.hpp"
#include "lanes.hpp"
#include "reference.hpp"

namespace {

struct answer {
  std::string out;
  int status;
  std::string message;
};

answer drive(std::string_view text, std::size_t per_read, const stackrun::options& opt) {
  stackrun::memory_in in{text, per_read};
  stackrun::memory_out out;
  const stackrun::report r = stackrun::drive(stackrun::memory_source(&in), stackrun::memory_sink(&out), opt);
  return {out.text, stackrun::exit_status(r), r.message};
}

void expect(const answer& got, const answer& want, const char* what, std::size_t read_size,
            unsigned threads) {
  if (got.out == want.out && got.status == want.status && got.message == want.message) return;
  std::fprintf(stderr,
               "difference from %s (reads of %zu, %u threads)\nstatus %d / %d\nmessage '%s' / "
               "'%s'\noutput:\n%s\n---\n%s\n",
               what, read_size, threads, got.status, want.status, got.message.c_str(), want.message.c_str(),
               got.out.c_str(), want.out.c_str());
  std::abort();
}

// The output without the lines that begin with "#".
std::string untraced(std::string_view out) {
  std::string kept;
  for (std::size_t at = 0; at < out.size();) {
    const std::size_t end = std::min(out.find('\n', at), out.size() - 1) + 1;
    if (out[at] != '#') kept.append(out.substr(at, end - at));
    at = end;
  }
  return kept;
}

// Traces grow with words times values times depth: short inputs only.
constexpr std::size_t longest_traced = 512;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t read_size = 1 + (data[0] & 0x3F);
  const std::size_t per_read = (data[0] & 0x40) != 0 ? 1 + (data[0] >> 7) * 2 : std::string::npos;
  const reference::flags f{(data[1] & 1) != 0, (data[1] & 2) != 0};
  const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);

  stackrun::options opt;
  opt.read_size = opt.write_size = read_size;
  opt.explain = f.explain;
  opt.strict = f.strict;
  if ((data[1] & 0x10) != 0) opt.lane_batch = stackrun::serial::small_batch + 1;
  constexpr stackrun::lane_road roads[] = {stackrun::lane_road::portable, stackrun::lane_road::avx2,
                                           stackrun::lane_road::avx512};
  if (!stackrun::force_road(roads[(data[1] >> 5 & 3) % std::size(roads)]))
    stackrun::force_road(stackrun::lane_road::portable);
  const answer one = drive(text, per_read, opt);
  const reference::answer model = reference::drive(text, f);
  expect(one, {model.out, model.status, model.message}, "the model", read_size, 1);
  if ((data[1] & 0x0C) != 0 && size <= longest_traced) {
    stackrun::options traced = opt;
    traced.trace = (data[1] & 4) != 0;
    traced.list = (data[1] & 8) != 0;
    traced.threads = 3;  // the traced road takes one thread whatever it is given
    answer t = drive(text, per_read, traced);
    t.out = untraced(t.out);
    expect(t, one, "the run without --trace and --list", read_size, 1);
  }
  // Pieces of 1 byte and of a few: cuts after every token, and between.
  for (const auto& [threads, cost] :
       {std::pair{2u, std::size_t{1}}, std::pair{3u, read_size}, std::pair{8u, std::size_t{7}}}) {
    opt.threads = threads;
    opt.piece = cost;
    expect(drive(text, per_read, opt), one, "one thread", read_size, threads);
  }
  return 0;
}
