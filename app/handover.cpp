#include "handover.hpp"

#include <utility>

#include "general.hpp"
#include "session.hpp"

namespace stackrun {

shared_program::shared_program(std::string program) : owned(std::move(program)), text(owned) {}

shared_program::shared_program(std::string_view program, in_place /*unused*/) : text(program) {}

shared_program::~shared_program() = default;

std::int64_t steps_per_value(const shared_program& p, bool explain) noexcept {
  if (!p.done.load(std::memory_order_acquire)) return -1;
  const shared_program::compiled& c = *p.made;
  if (!c.ok || (c.code.end_kind != kind::result && !explain) || c.code.end_kind == kind::value_error)
    return 0;
  return c.steps;
}

namespace serial {

namespace {

// The code of a shared program, compiled by the first piece that asks
// for it: every piece reads the same text under the same options, so
// each would compile the same code, or fail with the same report (the
// text is read from its own start, at line 1, column 1).
const shared_program::compiled& compiled_once(session& s, const shared_program& p) {
  std::call_once(p.once, [&s, &p] {
    auto made = std::make_unique<shared_program::compiled>();
    made->ok = read_text(s, p.text, made->failed);
    // A text in place (a mapped file's) may stand behind what the writer
    // has given back: its pages go again once it is compiled.
    if (p.owned.empty()) forget(p.text);
    // The builder's code is taken, not copied: its next start() makes
    // the builder whole again.
    if (made->ok) {
      made->code = std::move(s.program.out);
      made->steps = static_cast<std::int64_t>(made->code.steps.size());
    }
    s.compiled = nullptr;
    p.made = std::move(made);
    p.done.store(true, std::memory_order_release);
  });
  return *p.made;
}

}  // namespace

bool resume_batch(session& s, const resume& from, source in, const options& opt, report& r) {
  if (from.shared != nullptr) {
    const shared_program::compiled& c = compiled_once(s, *from.shared);
    if (!c.ok) {
      r = c.failed;
      return false;
    }
    s.compiled = &c.code;
  } else if (!read_text(s, from.program, r)) {
    return false;
  }
  open(s.in, in, opt.read_size);
  s.in.base = {from.line, from.column};
  s.in.batch = {nullptr, {from.count_line, from.count_column}};
  return run_batch(s, from.count, r, from.count - from.values);
}

}  // namespace serial

}  // namespace stackrun
