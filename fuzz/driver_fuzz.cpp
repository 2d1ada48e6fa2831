// Differential fuzzing of the whole filter: the driver, in-process on the
// fuzzer's bytes, against the reference model. The first byte picks the
// block size and how the source hands out its bytes, so tokens cross block
// boundaries at every point; the second picks --explain (bit 0) and
// --strict (bit 1). Any difference aborts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "driver.hpp"
#include "reference.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t block = 1 + (data[0] & 0x3F);
  const std::size_t piece = (data[0] & 0x40) != 0 ? 1 + (data[0] >> 7) * 2 : std::string::npos;
  const reference::flags f{(data[1] & 1) != 0, (data[1] & 2) != 0};
  const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);

  stackrun::memory_in in{text, piece};
  stackrun::memory_out out;
  const stackrun::report r = stackrun::drive(stackrun::memory_source(&in), stackrun::memory_sink(&out),
                                             {block, block, f.explain, f.strict});
  const reference::answer expected = reference::drive(text, f);
  if (out.text != expected.out || stackrun::exit_status(r) != expected.status ||
      r.message != expected.message) {
    std::fprintf(stderr,
                 "difference (block %zu, explain %d, strict %d)\nstatus %d / %d\nmessage '%s' / '%s'\n"
                 "output:\n%s\n---\n%s\n",
                 block, f.explain, f.strict, stackrun::exit_status(r), expected.status, r.message.c_str(),
                 expected.message.c_str(), out.text.c_str(), expected.out.c_str());
    std::abort();
  }
  return 0;
}
