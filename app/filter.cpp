#include "filter.hpp"

#include "driver.hpp"
#include "pipeline.hpp"

namespace stackrun {

report drive(source in, sink out, const options& opt) {
  // The traced road is for people, on one thread: its lines are the same
  // for every thread count.
  if (opt.threads > 1 && !opt.trace && !opt.list) return drive_threads(in, out, opt);
  return drive_from(in, out, opt, {});
}

}  // namespace stackrun
