// The road of one thread: reads blocks (a program, a count, that many
// values), answers one line per value and an empty line per batch, until
// "QUIT" or the end of the input. Each block goes first to the quick road
// (quick.hpp), which answers most small blocks in one pass; what it
// declines, the general reader (general.hpp) reads. The parallel road
// (pipeline.hpp) runs this road on each piece of the input.
#pragma once

#include <cstdint>

#include "handover.hpp"
#include "io.hpp"
#include "report.hpp"

namespace stackrun {

// The road of one thread from `from`; with a cut, `left` receives the
// values of the open batch not yet read (0 at the start of a block).
report drive_from(source in, sink out, const options& opt, const resume& from, std::int64_t* left = nullptr);

}  // namespace stackrun
