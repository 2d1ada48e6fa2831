// The traced road of one thread (--trace, --list): for people reading a
// run, not for speed. The general reader reads every program and value,
// with every rule and diagnostic of the other roads; with --trace it also
// keeps each program's words, and each value's line is preceded by that
// value's run word by word (stackrun::trace), with --list each program is
// followed by its compiled steps. Every line it adds begins with "#", so
// that the lines without them are those of a run without these options.
#pragma once

#include <cstdint>

#include "session.hpp"

namespace stackrun::serial {

// read_program, keeping the instructions with their words in s.words.
bool read_traced_program(session& s, word& w, report& r);

// The listing of s.compiled as "#" lines.
void put_listing(session& s);

// run_batch for --trace: each value's trace, then its line.
bool run_traced(session& s, std::int64_t count, report& r, std::int64_t first);

}  // namespace stackrun::serial
