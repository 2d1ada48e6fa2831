// The filter on several threads: the input cut into pieces at places where
// the grammar's state is simple, the pieces answered in parallel by the
// single-threaded road, their answers written in input order. The output,
// the diagnostic and the exit status are those of one thread.
#pragma once

#include "io.hpp"
#include "report.hpp"

namespace stackrun {

// The CPUs this process may run on.
unsigned default_threads();

// drive() with opt.threads > 1.
report drive_threads(source in, sink out, const options& opt);

}  // namespace stackrun
