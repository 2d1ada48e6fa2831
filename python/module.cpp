// stackrun._stackrun: the library's programs, populations, run, evaluate
// and score for Python.
//
// Inputs reach the library without a copy when they are a contiguous
// int64 numpy array; any other integer array (int32 too) is converted once,
// and a sequence of Python ints is read into int64 values, where an int too
// large for 64 bits becomes a value outside the range (so the run answers
// INPUT_ERROR, as for any other value outside it). Everything else is
// refused with TypeError before anything runs.
//
// Nothing here trusts the caller: a sequence is copied into a tuple (which
// holds its own references) before its items are read, since reading an
// item may run the caller's code (__index__, __class__) and change the
// sequence; every conversion that numpy may refuse (memory) is checked; and
// no Program or other object of this module exists without its C++ value
// (see constructed_in_new).
//
// The library writes values and kinds straight into two C-contiguous numpy
// arrays (new ones, or the caller's with out=), so no pass over them is
// added after the run. The GIL is released while programs run; a long call
// runs on a thread of its own so that the calling thread takes Ctrl-C and
// reports progress meanwhile (see watched).
//
// Docstrings begin with the signature and "--", from which Python makes
// __text_signature__, so inspect.signature and help() show real ones.
#include <pthread.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <stackrun/stackrun.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace {

// The Results, ProgramError and Op classes, defined in Python by the
// package and handed over once by _bind. Held for the life of the process.
PyObject* results_class = nullptr;
PyObject* program_error_class = nullptr;
PyObject* op_class = nullptr;

std::string type_name(py::handle h) { return py::str(py::type::handle_of(h).attr("__name__")); }

// --- Programs. ------------------------------------------------------------

// A compiled program with the text it came from (for repr and pickling).
struct program {
  stackrun::program code;
  std::string text;
};

// The index in `text` (a str) of the code point at UTF-8 byte `offset`.
std::size_t code_point_index(std::string_view text, std::size_t offset) {
  std::size_t index = 0;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0U) != 0x80U) ++index;
  }
  return index;
}

// Raises ProgramError for e, a fault in `text`; `index` is the program's
// place in a population, or -1 for a lone program.
[[noreturn]] void raise_program_error(std::string_view text, const stackrun::syntax_error& e,
                                      std::ptrdiff_t index) {
  if (program_error_class == nullptr) throw std::logic_error("stackrun._bind was not called");
  const std::string where = index < 0 ? "" : "program " + std::to_string(index) + ": ";
  const py::object place = index < 0 ? py::object(py::none()) : py::object(py::int_(index));
  const py::object error = py::reinterpret_borrow<py::object>(program_error_class)(
      where + e.what(), code_point_index(text, e.offset()), place);
  PyErr_SetObject(program_error_class, error.ptr());
  throw py::error_already_set();
}

stackrun::program compile_code(std::string_view text, std::ptrdiff_t index = -1, bool strict = false) {
  try {
    return stackrun::compile(text, strict);
  } catch (const stackrun::syntax_error& e) {
    raise_program_error(text, e, index);
  }
}

// The text of a str, read in place (Python keeps its UTF-8 form). A str
// that has no UTF-8 form (a lone surrogate) raises UnicodeEncodeError.
std::string_view utf8(py::handle str) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(str.ptr(), &size);
  if (data == nullptr) throw py::error_already_set();
  return {data, static_cast<std::size_t>(size)};
}

program compile_text(const py::object& text, bool strict) {
  if (PyUnicode_Check(text.ptr()) == 0)
    throw py::type_error("program text must be a str, not " + type_name(text));
  const std::string_view view = utf8(text);
  return {compile_code(view, -1, strict), std::string(view)};
}

// A tuple of the items of seq, holding its own references: reading an
// item may run the caller's code, which may change seq itself.
py::tuple snapshot(py::handle seq) {
  if (PyTuple_CheckExact(seq.ptr()) != 0) return py::reinterpret_borrow<py::tuple>(seq);
  if (PyList_CheckExact(seq.ptr()) != 0) {
    // A list's items, each object asked for from memory some way ahead of
    // its count being raised: a population's Programs lie apart, and
    // one at a time each would wait for memory.
    constexpr Py_ssize_t ahead = 16;
    const Py_ssize_t n = PyList_GET_SIZE(seq.ptr());
    auto items = py::reinterpret_steal<py::tuple>(PyTuple_New(n));
    if (!items) throw py::error_already_set();
    for (Py_ssize_t i = 0; i < n; ++i) {  // no code of the caller's runs here
      if (i + ahead < n) __builtin_prefetch(PyList_GET_ITEM(seq.ptr(), i + ahead), 1);
      PyObject* item = PyList_GET_ITEM(seq.ptr(), i);
      Py_INCREF(item);
      PyTuple_SET_ITEM(items.ptr(), i, item);
    }
    return items;
  }
  auto items = py::reinterpret_steal<py::tuple>(PySequence_Tuple(seq.ptr()));
  if (!items) throw py::error_already_set();
  return items;
}

// --- Inputs. --------------------------------------------------------------

// Input values as the library takes them: spans over the caller's array
// where its layout allows, else over a converted copy kept here.
struct inputs {
  py::object keep;                  // the array the spans point into
  std::vector<std::int64_t> owned;  // values read from a Python sequence
  std::span<const std::int64_t> wide;
  std::span<const std::int32_t> narrow;  // used when `wide` is empty and this is not
  [[nodiscard]] std::size_t size() const { return wide.empty() ? narrow.size() : wide.size(); }
};

// A value that no input in the range can be: what an int beyond 64 bits becomes.
constexpr std::int64_t beyond = std::numeric_limits<std::int64_t>::max();

// How an integer beyond int64 is read: as a value outside the range (an
// input), or refused (a target, whose exact value counts).
enum class reading : std::uint8_t { saturate, exact };

[[noreturn]] void beyond_int64(const std::string& value) {
  throw py::value_error("targets must be integers of int64, not " + value);
}

using int64_array = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;
using int32_array = py::array_t<std::int32_t, py::array::c_style>;
using uint64_array = py::array_t<std::uint64_t, py::array::c_style | py::array::forcecast>;

// numpy's converted copy of a (a itself when it has the layout), or its
// error (MemoryError for a broadcast view of 10**13 values) raised at once.
// Not Array::ensure, which returns an empty handle and drops the error.
template <class Array>
Array converted(const py::array& a) {
  return Array(a);
}

inputs from_array(const py::array& a, reading how) {
  const char k = a.dtype().kind();
  if (k != 'i' && k != 'u') {
    throw py::type_error("inputs must be integers, not an array of " + std::string(py::str(a.dtype())));
  }
  if (a.ndim() != 1) {
    throw py::value_error("inputs must be one-dimensional, not of shape " +
                          std::string(py::str(a.attr("shape"))));
  }
  inputs in;
  if (py::isinstance<int32_array>(a)) {
    in.keep = a;
    in.narrow = {static_cast<const std::int32_t*>(a.data()), static_cast<std::size_t>(a.size())};
    return in;
  }
  if (k == 'u' && a.itemsize() == 8) {  // the only integer type a cast to int64 could wrap
    const auto u = converted<uint64_array>(a);
    in.owned.reserve(static_cast<std::size_t>(u.size()));
    for (const std::uint64_t v : std::span(u.data(), static_cast<std::size_t>(u.size()))) {
      if (v > static_cast<std::uint64_t>(beyond) && how == reading::exact) beyond_int64(std::to_string(v));
      in.owned.push_back(v > static_cast<std::uint64_t>(beyond) ? beyond : static_cast<std::int64_t>(v));
    }
    in.wide = in.owned;
    return in;
  }
  const auto w = converted<int64_array>(a);  // the array itself when it is int64 and contiguous
  in.keep = w;
  in.wide = {w.data(), static_cast<std::size_t>(w.size())};
  return in;
}

// An int or numpy integer (never a bool) as int64, saturated: an int
// beyond 64 bits becomes the nearest int64, outside any range here.
std::int64_t from_int(py::handle item, py::handle numpy_integer, const char* what,
                      reading how = reading::saturate) {
  if (PyBool_Check(item.ptr()) == 0) {
    if (PyLong_Check(item.ptr()) != 0 || py::isinstance(item, numpy_integer)) {
      const auto i = py::reinterpret_steal<py::int_>(PyNumber_Index(item.ptr()));
      if (!i) throw py::error_already_set();
      int overflow = 0;
      const long long v = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
      if (overflow != 0 && how == reading::exact) beyond_int64(py::repr(i));
      if (overflow != 0) return overflow > 0 ? beyond : std::numeric_limits<std::int64_t>::min();
      return v;
    }
  }
  throw py::type_error(std::string(what) + type_name(item));
}

py::object numpy_integer() { return py::module_::import("numpy").attr("integer"); }

inputs from_sequence(py::handle seq, reading how) {
  const py::tuple items = snapshot(seq);
  const py::object integer = numpy_integer();
  inputs in;
  in.owned.reserve(items.size());
  for (const py::handle item : items)
    in.owned.push_back(from_int(item, integer, "inputs must be integers, not ", how));
  in.wide = in.owned;
  return in;
}

// Any one-dimensional integer array-like: a numpy array, anything numpy
// reads as an array (buffers, __array__), or a sequence of ints. Bytes are
// not numbers: bytes, bytearray and any other buffer of one-byte items
// that is not a numpy array are refused alike (numpy.frombuffer reads them
// as uint8 where that is meant).
inputs read_inputs(py::handle obj, reading how = reading::saturate) {
  if (py::isinstance<py::array>(obj)) return from_array(py::reinterpret_borrow<py::array>(obj), how);
  if (PyUnicode_Check(obj.ptr()) != 0) throw py::type_error("inputs must be integers, not str");
  if (PyList_Check(obj.ptr()) != 0 || PyTuple_Check(obj.ptr()) != 0) return from_sequence(obj, how);
  if (PyObject_CheckBuffer(obj.ptr()) != 0) {
    const auto view = py::reinterpret_steal<py::object>(PyMemoryView_FromObject(obj.ptr()));
    if (!view) throw py::error_already_set();
    if (PyMemoryView_GET_BUFFER(view.ptr())->itemsize == 1) {
      throw py::type_error("inputs must be integers, not bytes (" + type_name(obj) +
                           "); numpy.frombuffer(x, dtype=numpy.uint8) reads them as values");
    }
  }
  if (PyObject_CheckBuffer(obj.ptr()) != 0 || py::hasattr(obj, "__array__") ||
      py::hasattr(obj, "__array_interface__")) {
    return from_array(py::module_::import("numpy").attr("asarray")(obj), how);
  }
  if (PySequence_Check(obj.ptr()) != 0) return from_sequence(obj, how);
  throw py::type_error("inputs must be a one-dimensional array-like of integers, not " + type_name(obj));
}

// Every input as int64, which evaluate takes: int32 arrays are widened.
std::span<const std::int64_t> widened(inputs& in) {
  if (in.wide.empty() && !in.narrow.empty()) {
    in.owned.assign(in.narrow.begin(), in.narrow.end());
    in.wide = in.owned;
  }
  return in.wide;
}

// --- Thread counts. -------------------------------------------------------

// The library's rule: 0 (or None) for every CPU the process may use, else
// 1 to max_threads; the refusal names the number as it was given.
unsigned thread_count(const py::object& threads) {
  if (threads.is_none()) return 0;
  if (PyBool_Check(threads.ptr()) != 0 ||
      (PyLong_Check(threads.ptr()) == 0 && !py::isinstance(threads, numpy_integer()))) {
    throw py::type_error("threads must be None or an int, not " + type_name(threads));
  }
  const auto n = py::reinterpret_steal<py::int_>(PyNumber_Index(threads.ptr()));
  if (!n) throw py::error_already_set();
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
  if (overflow != 0 || v < 0 || v > stackrun::max_threads) {
    throw py::value_error("threads must be None, 0 (every CPU) or 1 to " +
                          std::to_string(stackrun::max_threads) + ", not " + std::string(py::repr(n)));
  }
  return static_cast<unsigned>(v);
}

// --- Results. -------------------------------------------------------------

static_assert(sizeof(stackrun::kind) == 1 && sizeof(stackrun::value) == 4);

// The two planes of Results, each C-contiguous, which the library fills in
// place: values (int32) and kinds (uint8, read by the library as kind).
struct planes {
  py::array values;
  py::array kinds;
  [[nodiscard]] std::span<stackrun::value> value_span() {
    return {static_cast<stackrun::value*>(values.mutable_data()), static_cast<std::size_t>(values.size())};
  }
  [[nodiscard]] std::span<stackrun::kind> kind_span() {
    return {static_cast<stackrun::kind*>(kinds.mutable_data()), static_cast<std::size_t>(kinds.size())};
  }
};

planes make_planes(const std::vector<py::ssize_t>& shape) {
  return {py::array_t<stackrun::value>(shape), py::array_t<std::uint8_t>(shape)};
}

std::string shape_text(const py::array& a) { return py::str(a.attr("shape")); }

std::string shape_text(const std::vector<py::ssize_t>& shape) {
  std::string text = "(";
  for (std::size_t i = 0; i < shape.size(); ++i) text += (i == 0 ? "" : ", ") + std::to_string(shape[i]);
  return text + (shape.size() == 1 ? ",)" : ")");
}

// One plane of out=: exactly the dtype, shape and layout the library writes.
py::array out_plane(py::handle h, const char* name, const py::dtype& dtype,
                    const std::vector<py::ssize_t>& shape) {
  if (!py::isinstance<py::array>(h)) {
    throw py::type_error(std::string("out.") + name + " must be a numpy array, not " + type_name(h));
  }
  auto a = py::reinterpret_borrow<py::array>(h);
  const std::string dtype_name = py::str(py::handle(dtype));
  if (!a.dtype().equal(dtype)) {
    throw py::value_error(std::string("out.") + name + " must be of dtype " + dtype_name + ", not " +
                          std::string(py::str(a.dtype())));
  }
  if (a.ndim() != static_cast<py::ssize_t>(shape.size()) ||
      !std::equal(shape.begin(), shape.end(), a.shape())) {
    throw py::value_error(std::string("out.") + name + " must be of shape " + shape_text(shape) + ", not " +
                          shape_text(a));
  }
  if ((a.flags() & py::array::c_style) == 0) {
    throw py::value_error(std::string("out.") + name + " must be C-contiguous (numpy.empty makes one)");
  }
  if (!a.writeable()) throw py::value_error(std::string("out.") + name + " is read-only");
  return a;
}

// out=(values, kinds), checked: each as the library writes it, and apart.
planes out_planes(const py::object& out, const std::vector<py::ssize_t>& shape) {
  if (!py::isinstance<py::tuple>(out) || py::len(out) != 2) {
    throw py::type_error("out must be Results(values, kinds) of two numpy arrays, not " + type_name(out));
  }
  planes p{out_plane(out[py::int_(0)], "values", py::dtype::of<stackrun::value>(), shape),
           out_plane(out[py::int_(1)], "kinds", py::dtype::of<std::uint8_t>(), shape)};
  const auto* v = static_cast<const char*>(p.values.data());
  const auto* k = static_cast<const char*>(p.kinds.data());
  if (v < k + p.kinds.nbytes() && k < v + p.values.nbytes()) {
    throw py::value_error("out.values and out.kinds share memory");
  }
  return p;
}

py::object results(const planes& p) {
  if (results_class == nullptr) throw std::logic_error("stackrun._bind was not called");
  return py::reinterpret_borrow<py::object>(results_class)(p.values, p.kinds);
}

// --- Programs and populations. --------------------------------------------

// A program's text from its instructions, for one made from arrays or held
// in a Population: the words as written, each NUM with its operand.
std::string text_of(const stackrun::program& code) {
  std::string text;
  for (std::size_t i = 0; i < code.size(); ++i) {
    if (i != 0) text += ' ';
    text += code.word(i);
    if (code.ops()[i] == stackrun::opcode::NUM) text += ' ' + std::to_string(code.operands()[i]);
  }
  return text;
}

// Instructions that do the same: the operand of NUM counts only in the
// range (outside it NUM does nothing, whatever the number).
std::int64_t operand_key(std::int64_t v) { return stackrun::in_range(v) ? v : beyond; }

bool same_instructions(const stackrun::program& a, const stackrun::program& b) {
  if (a.size() != b.size() || !std::ranges::equal(a.ops(), b.ops())) return false;
  return std::ranges::equal(a.operands(), b.operands(), {}, operand_key, operand_key);
}

Py_hash_t hash_of(const stackrun::program& p) {
  std::uint64_t h = 14695981039346656037ULL;  // FNV-1a, over the ops and the operands that count
  const auto mix = [&h](std::uint64_t v) {
    for (int i = 0; i < 8; ++i, v >>= 8U) h = (h ^ (v & 0xFFU)) * 1099511628211ULL;
  };
  for (std::size_t i = 0; i < p.size(); ++i) {
    mix(static_cast<std::uint64_t>(p.ops()[i]));
    mix(static_cast<std::uint64_t>(operand_key(p.operands()[i])));
  }
  const auto out = static_cast<Py_hash_t>(h >> 1U);
  return out == -1 ? -2 : out;
}

// A read-only numpy view of a program's own array, which keeps it alive.
template <class T, class Item>
py::array view_of(std::span<const Item> items, py::handle owner) {
  static_assert(sizeof(T) == sizeof(Item));
  if (items.empty()) return py::array_t<T>(0);
  py::array_t<T> a({static_cast<py::ssize_t>(items.size())}, {static_cast<py::ssize_t>(sizeof(T))},
                   reinterpret_cast<const T*>(items.data()), owner);
  a.attr("setflags")(py::arg("write") = false);
  return a;
}

// Many programs with no Python object for each.
struct population {
  std::vector<stackrun::program> programs;
  // The programs' instructions and one more each (what a call costs, see
  // cost_of), counted at the first call: a sweep over every program.
  mutable double size = -1;
};

// Programs as the library takes them: a span over a Population's, or over
// those read here from a sequence.
struct programs_arg {
  py::object keep;  // the Population, or the sequence's items, whose Programs are borrowed
  std::vector<stackrun::program> owned;
  std::span<const stackrun::program> span;
  double size = 0;         // the programs' instructions and one more each
  bool own_items = false;  // keep is a tuple made here, whose items this releases

  programs_arg() = default;
  programs_arg(const programs_arg&) = delete;
  programs_arg& operator=(const programs_arg&) = delete;
  programs_arg(programs_arg&&) = default;
  programs_arg& operator=(programs_arg&&) = delete;
  // The items' counts lowered here, each object asked for from memory
  // ahead of its turn: a tuple lowers them one after another, each a
  // wait for memory where the objects lie apart.
  ~programs_arg() {
    if (!own_items || !keep || Py_REFCNT(keep.ptr()) != 1) return;
    constexpr Py_ssize_t ahead = 16;
    PyObject* items = keep.ptr();
    const Py_ssize_t n = PyTuple_GET_SIZE(items);
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (i + ahead < n) __builtin_prefetch(PyTuple_GET_ITEM(items, i + ahead), 1);
      PyObject* item = PyTuple_GET_ITEM(items, i);
      PyTuple_SET_ITEM(items, i, nullptr);
      Py_XDECREF(item);
    }
  }
};

// A program given as a sequence of words (["NUM", 3, "ADD"]): its items,
// str, Op or int, are read as the words of a text, and compiled as it.
std::string words_text(py::handle seq, std::size_t index) {
  const py::tuple items = snapshot(seq);
  std::string text;
  for (std::size_t j = 0; j < items.size(); ++j) {
    const py::handle w = items[j];
    if (j != 0) text += ' ';
    if (PyUnicode_Check(w.ptr()) != 0) {
      text += utf8(w);
    } else if (op_class != nullptr &&
               PyObject_TypeCheck(w.ptr(), reinterpret_cast<PyTypeObject*>(op_class)) != 0) {
      text += std::string(py::str(w.attr("name")));
    } else if (PyBool_Check(w.ptr()) == 0 &&
               (PyLong_Check(w.ptr()) != 0 || py::isinstance(w, numpy_integer()))) {
      text += std::string(py::str(py::reinterpret_steal<py::object>(PyNumber_Index(w.ptr()))));
    } else {
      throw py::type_error("program " + std::to_string(index) +
                           ": the words of a program are str, Op or int, not " + type_name(w) + " (item " +
                           std::to_string(j) + ")");
    }
  }
  return text;
}

constexpr const char* programs_are =
    "programs must be a Population or a sequence of str, Program or word sequences";

// The Program type (final: a Program's type is exactly it), set when the
// module is made.
PyTypeObject* program_type = nullptr;

// The C++ value of h where h is a Program, else nullptr: a test of its
// type and two loads, where a cast looks the type up in pybind11's tables.
const program* as_program(py::handle h) noexcept {
  if (Py_TYPE(h.ptr()) != program_type) return nullptr;
  auto* inst = reinterpret_cast<py::detail::instance*>(h.ptr());
  return static_cast<const program*>(inst->get_value_and_holder().value_ptr());
}

// Asks for h's C++ value from memory, if h is a Program whose object is at
// hand (asked for earlier): a list's Programs lie apart in memory, each
// object apart from its value, and a program runs on a few cases in less
// time than two loads from memory take.
void fetch_program(py::handle h) noexcept {
  if (Py_TYPE(h.ptr()) == program_type) __builtin_prefetch(as_program(h));
}

// One item of a sequence of programs as compiled code. A Program's own is
// borrowed where the caller keeps the Program alive (`held`).
stackrun::program program_of(py::handle h, std::size_t i, bool strict, bool held = false) {
  if (const program* p = as_program(h)) return held ? stackrun::detail::borrow(p->code) : p->code;
  const auto index = static_cast<std::ptrdiff_t>(i);
  if (PyUnicode_Check(h.ptr()) != 0) return compile_code(utf8(h), index, strict);
  if (PyList_Check(h.ptr()) != 0 || PyTuple_Check(h.ptr()) != 0) {
    const std::string text = words_text(h, i);
    return compile_code(text, index, strict);
  }
  throw py::type_error(std::string(programs_are) + ", not " + type_name(h) + " (program " +
                       std::to_string(i) + ")");
}

double size_of(std::span<const stackrun::program> programs) {
  double size = 0;
  for (const stackrun::program& p : programs) size += static_cast<double>(p.size() + 1);
  return size;
}

programs_arg read_programs(py::handle programs, bool strict) {
  programs_arg out;
  if (py::isinstance<population>(programs)) {
    out.keep = py::reinterpret_borrow<py::object>(programs);
    const auto& pop = programs.cast<const population&>();
    out.span = pop.programs;
    if (pop.size < 0) pop.size = size_of(out.span);
    out.size = pop.size;
    return out;
  }
  if (PyUnicode_Check(programs.ptr()) != 0 || py::isinstance<program>(programs)) {
    throw py::type_error(std::string(programs_are) + ", not one " + type_name(programs));
  }
  if (PySequence_Check(programs.ptr()) == 0) {
    throw py::type_error(std::string(programs_are) + ", not " + type_name(programs));
  }
  const py::tuple items = snapshot(programs);
  out.own_items = !items.is(programs);
  out.keep = items;  // an immutable tuple: its Programs live as long as it
  out.owned.reserve(items.size());
  constexpr std::size_t ahead = 8;  // objects asked for 2 * ahead items ahead, their values ahead
  const std::size_t n = items.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (i + 2 * ahead < n) __builtin_prefetch(PyTuple_GET_ITEM(items.ptr(), i + 2 * ahead));
    if (i + ahead < n) fetch_program(PyTuple_GET_ITEM(items.ptr(), i + ahead));
    out.owned.push_back(program_of(PyTuple_GET_ITEM(items.ptr(), i), i, strict, true));
    out.size += static_cast<double>(out.owned.back().size() + 1);
  }
  out.span = out.owned;
  return out;
}

population population_of(const py::object& programs, bool strict) {
  if (py::isinstance<population>(programs)) return programs.cast<const population&>();
  if (PyUnicode_Check(programs.ptr()) != 0 || py::isinstance<program>(programs)) {
    throw py::type_error("programs must be an iterable of str, Program or word sequences, not one " +
                         type_name(programs));
  }
  const py::tuple items = snapshot(programs);  // any iterable
  population out;
  out.programs.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) out.programs.push_back(program_of(items[i], i, strict));
  return out;
}

// One integer array argument of from_arrays, as int64 values.
struct int64_values {
  inputs in;
  std::span<const std::int64_t> span;
};

// The refusal of read_inputs, saying `name` where it says "inputs".
std::string named(const char* name, std::string_view what) {
  constexpr std::string_view said = "inputs";
  return what.starts_with(said) ? name + std::string(what.substr(said.size())) : std::string(what);
}

int64_values integers(const py::object& obj, const char* name) {
  try {
    int64_values v{read_inputs(obj), {}};
    v.span = widened(v.in);
    return v;
  } catch (const py::type_error& e) {
    throw py::type_error(named(name, e.what()));
  } catch (const py::value_error& e) {
    throw py::value_error(named(name, e.what()));
  }
}

// The opcodes of ops, refusing the first that is not one.
std::vector<stackrun::opcode> opcodes_of(std::span<const std::int64_t> ops) {
  constexpr auto last = static_cast<std::int64_t>(stackrun::opcode::NOP);
  std::vector<stackrun::opcode> out(ops.size());
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (ops[i] < 0 || ops[i] > last) {
      throw py::value_error("ops[" + std::to_string(i) + "] is " + std::to_string(ops[i]) +
                            ", not an Op (0 to " + std::to_string(last) + ")");
    }
    out[i] = static_cast<stackrun::opcode>(ops[i]);
  }
  return out;
}

void same_length(std::size_t ops, std::size_t operands) {
  if (ops != operands) {
    throw py::value_error("ops and operands differ in length (" + std::to_string(ops) + " and " +
                          std::to_string(operands) + ")");
  }
}

program program_from_arrays(const py::object& ops, const py::object& operands) {
  const int64_values o = integers(ops, "ops");
  const int64_values k = integers(operands, "operands");
  same_length(o.span.size(), k.span.size());
  const std::vector<stackrun::opcode> codes = opcodes_of(o.span);
  program p{stackrun::compile(codes, k.span), {}};
  p.text = text_of(p.code);
  return p;
}

population population_from_arrays(const py::object& ops, const py::object& operands,
                                  const py::object& offsets, const py::object& threads) {
  const unsigned n_threads = thread_count(threads);
  const int64_values o = integers(ops, "ops");
  const int64_values k = integers(operands, "operands");
  const int64_values at = integers(offsets, "offsets");
  same_length(o.span.size(), k.span.size());
  const std::vector<stackrun::opcode> codes = opcodes_of(o.span);
  const std::span<const std::int64_t> off = at.span;
  const auto n = static_cast<std::int64_t>(codes.size());
  if (off.empty())
    throw py::value_error("offsets must hold len(programs) + 1 values, from 0 to len(ops), not none");
  for (std::size_t i = 0; i < off.size(); ++i) {
    const std::string here = "offsets[" + std::to_string(i) + "] is " + std::to_string(off[i]);
    if (i == 0 && off[i] != 0) throw py::value_error(here + ", not 0");
    if (i != 0 && off[i] < off[i - 1]) {
      throw py::value_error(here + ", below offsets[" + std::to_string(i - 1) + "] (" +
                            std::to_string(off[i - 1]) + "): offsets must not fall");
    }
    if (off[i] > n) throw py::value_error(here + ", beyond len(ops) (" + std::to_string(n) + ")");
  }
  if (off.back() != n) {
    throw py::value_error("offsets[" + std::to_string(off.size() - 1) + "] is " + std::to_string(off.back()) +
                          ", not len(ops) (" + std::to_string(n) + ")");
  }
  population out;
  {
    const py::gil_scoped_release unlocked;
    out.programs = stackrun::compile(codes, k.span, off, n_threads);
  }
  return out;
}

py::tuple population_arrays(const population& pop) {
  std::size_t total = 0;
  for (const stackrun::program& p : pop.programs) total += p.size();
  py::array_t<std::uint8_t> ops(static_cast<py::ssize_t>(total));
  py::array_t<std::int64_t> operands(static_cast<py::ssize_t>(total));
  py::array_t<std::int64_t> offsets(static_cast<py::ssize_t>(pop.programs.size() + 1));
  std::uint8_t* o = ops.mutable_data();
  std::int64_t* k = operands.mutable_data();
  std::int64_t* at = offsets.mutable_data();
  std::size_t next = 0;
  at[0] = 0;
  for (std::size_t i = 0; i < pop.programs.size(); ++i) {
    const stackrun::program& p = pop.programs[i];
    for (std::size_t j = 0; j < p.size(); ++j) {
      o[next + j] = static_cast<std::uint8_t>(p.ops()[j]);
      k[next + j] = p.operands()[j];
    }
    next += p.size();
    at[i + 1] = static_cast<std::int64_t>(next);
  }
  return py::make_tuple(ops, operands, offsets);
}

py::object population_item(const population& pop, const py::object& key) {
  const auto n = static_cast<py::ssize_t>(pop.programs.size());
  if (py::isinstance<py::slice>(key)) {
    py::ssize_t start = 0;
    py::ssize_t stop = 0;
    py::ssize_t step = 0;
    py::ssize_t count = 0;
    if (!py::reinterpret_borrow<py::slice>(key).compute(n, &start, &stop, &step, &count)) {
      throw py::error_already_set();
    }
    population out;
    out.programs.reserve(static_cast<std::size_t>(count));
    for (py::ssize_t i = 0; i < count; ++i)
      out.programs.push_back(pop.programs[static_cast<std::size_t>(start + i * step)]);
    return py::cast(std::move(out));
  }
  if (PyBool_Check(key.ptr()) != 0 ||
      (PyLong_Check(key.ptr()) == 0 && !py::isinstance(key, numpy_integer()))) {
    throw py::type_error("Population indices must be integers or slices, not " + type_name(key));
  }
  const auto i = py::reinterpret_steal<py::int_>(PyNumber_Index(key.ptr()));
  if (!i) throw py::error_already_set();
  int overflow = 0;
  long long at = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
  if (overflow == 0 && at < 0) at += n;
  if (overflow != 0 || at < 0 || at >= n) throw py::index_error("Population index out of range");
  const stackrun::program& code = pop.programs[static_cast<std::size_t>(at)];
  return py::cast(program{code, text_of(code)});
}

// --- Long calls: Ctrl-C and progress. -------------------------------------

// Work below this many instruction runs (some 50 ms on one thread) runs on
// the calling thread, with the GIL released. More, or any work whose
// progress is asked for, runs on a thread of its own, while the calling
// thread waits in slices of 20 ms: between them it handles signals (so
// Ctrl-C stops the work and raises KeyboardInterrupt) and, a few times a
// second, reports progress.
constexpr double watched_from = 5e7;
constexpr auto slice = std::chrono::milliseconds(20);
constexpr auto report_every = std::chrono::milliseconds(200);

// What progress= asks for: nothing, a tqdm bar, or calls of progress(done, total).
struct reporter {
  py::object call;
  py::object bar;
  std::size_t shown = 0;
  [[nodiscard]] bool active() const { return call || bar; }
  void operator()(std::size_t done, std::size_t total) {
    if (call) call(done, total);
    if (bar && done > shown) bar.attr("update")(done - shown);
    shown = std::max(shown, done);
  }
  void close() {
    if (bar) std::exchange(bar, py::object()).attr("close")();
  }
  void close_quietly() noexcept {  // while another error is on its way
    try {
      close();
    } catch (...) {
      PyErr_Clear();
    }
  }
};

reporter reporter_of(const py::object& progress, std::size_t total) {
  reporter r;
  if (progress.is_none() || progress.is(py::bool_(false))) return r;
  if (progress.is(py::bool_(true))) {
    py::module_ tqdm;
    try {
      tqdm = py::module_::import("tqdm");
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ImportError)) throw;
      throw py::import_error(
          "progress=True draws its bar with tqdm, which is not installed (Debian: python3-tqdm; pip: tqdm); "
          "progress=callable(done, total) reports it without");
    }
    r.bar = tqdm.attr("tqdm")(py::arg("total") = total, py::arg("unit") = "program");
    return r;
  }
  if (PyCallable_Check(progress.ptr()) == 0) {
    throw py::type_error("progress must be None, True or a callable(done, total), not " +
                         type_name(progress));
  }
  r.call = progress;
  return r;
}

// The instruction runs a call will make, about: what decides where it runs.
double cost_of(const programs_arg& programs, std::size_t inputs) {
  return programs.size * static_cast<double>(inputs);
}

// The thread that runs the long calls of one calling thread, kept for its
// next ones: a fresh thread would cost oneTBB about a millisecond to join
// the arena of every CPU, each call.
class helper {
 public:
  helper() = default;
  helper(const helper&) = delete;
  helper& operator=(const helper&) = delete;
  helper(helper&&) = delete;
  helper& operator=(helper&&) = delete;
  ~helper() {
    {
      const std::lock_guard hold(lock_);
      quit_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  void start(std::function<void()> job) {
    const std::lock_guard hold(lock_);
    job_ = std::move(job);
    finished_ = false;
    wake_.notify_all();
  }
  // Whether the job has finished, after waiting for it at most `most`.
  bool wait_for(std::chrono::milliseconds most) {
    std::unique_lock hold(lock_);
    return done_.wait_for(hold, most, [this] { return finished_; });
  }

 private:
  void loop() {
    std::unique_lock hold(lock_);
    for (;;) {
      wake_.wait(hold, [this] { return quit_ || job_; });
      if (quit_) return;
      const std::function<void()> job = std::exchange(job_, nullptr);
      hold.unlock();
      job();  // catches what it throws
      hold.lock();
      finished_ = true;
      done_.notify_all();
    }
  }
  std::mutex lock_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::function<void()> job_;
  bool finished_ = true;
  bool quit_ = false;
  std::thread thread_{[this] { loop(); }};  // last: it starts once the rest is made
};

// A fork leaves the child without the helpers' threads: their objects are
// then dropped (not joined) and new ones made.
std::atomic<unsigned> forks{0};

struct kept_helper {
  std::unique_ptr<helper> h;
  unsigned born = 0;
  bool busy = false;  // a progress callback of a long call makes another
  ~kept_helper() {
    if (born != forks.load()) static_cast<void>(h.release());
  }
};

kept_helper& kept_here() {
  thread_local kept_helper kept;
  return kept;
}

// Runs work(watch) for `total` programs, as above. The calling thread
// holds the GIL; the work never touches Python.
template <class Work>
void watched(const Work& work, double cost, std::size_t total, const py::object& progress) {
  reporter report = reporter_of(progress, total);
  if (!report.active() && cost < watched_from) {
    const py::gil_scoped_release unlocked;
    work(nullptr);
    return;
  }
  kept_helper& kept = kept_here();
  std::unique_ptr<helper> own;  // for a call made while the kept one is busy
  helper* runner = nullptr;
  if (kept.busy) {
    own = std::make_unique<helper>();
    runner = own.get();
  } else {
    if (!kept.h || kept.born != forks.load()) {
      static_cast<void>(kept.h.release());
      kept.h = std::make_unique<helper>();
      kept.born = forks.load();
    }
    runner = kept.h.get();
    kept.busy = true;
  }
  const struct free_again {
    bool* busy;
    ~free_again() {
      if (busy != nullptr) *busy = false;
    }
  } free_kept{own ? nullptr : &kept.busy};
  stackrun::progress watch;
  std::exception_ptr failure;
  runner->start([&] {
    try {
      work(&watch);
    } catch (...) {
      failure = std::current_exception();
    }
  });
  const auto wait = [&](std::chrono::milliseconds most) {
    const py::gil_scoped_release unlocked;
    return runner->wait_for(most);
  };
  try {
    auto last = std::chrono::steady_clock::now();
    while (!wait(slice)) {
      if (PyErr_CheckSignals() != 0) throw py::error_already_set();
      const auto now = std::chrono::steady_clock::now();
      if (report.active() && now - last >= report_every) {
        report(watch.done.load(std::memory_order_relaxed), total);
        last = now;
      }
    }
  } catch (...) {
    watch.stop.store(true);
    while (!wait(slice)) {
    }
    report.close_quietly();
    throw;
  }
  if (failure) {
    report.close_quietly();
    std::rethrow_exception(failure);
  }
  if (report.active()) report(total, total);
  report.close();
}

// --- The module's functions. ----------------------------------------------

py::object run(const program& p, const py::object& values) {
  inputs in = read_inputs(values);
  const std::span<const std::int64_t> wide = widened(in);
  planes out = make_planes({static_cast<py::ssize_t>(wide.size())});
  {
    const py::gil_scoped_release unlocked;
    stackrun::evaluate(std::span(&p.code, 1), wide, out.value_span(), out.kind_span(), 1);
  }
  return results(out);
}

py::object evaluate(const py::object& programs, const py::object& values, const py::object& threads,
                    const py::object& out, bool strict, const py::object& progress) {
  const unsigned n_threads = thread_count(threads);
  const programs_arg ps = read_programs(programs, strict);
  inputs in = read_inputs(values);
  const std::span<const std::int64_t> wide = widened(in);
  const std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(ps.span.size()),
                                       static_cast<py::ssize_t>(wide.size())};
  planes r = out.is_none() ? make_planes(shape) : out_planes(out, shape);
  watched(
      [&](stackrun::progress* watch) {
        stackrun::evaluate(ps.span, wide, r.value_span(), r.kind_span(), n_threads, watch);
      },
      cost_of(ps, wide.size()), ps.span.size(), progress);
  return out.is_none() ? results(r) : out;
}

stackrun::loss loss_of(const py::object& loss) {
  if (PyUnicode_Check(loss.ptr()) != 0) {
    const std::string_view name = utf8(loss);
    if (name == "absolute") return stackrun::loss::absolute;
    if (name == "squared") return stackrun::loss::squared;
    if (name == "hits") return stackrun::loss::hits;
  }
  throw py::value_error("loss must be 'absolute', 'squared' or 'hits', not " + std::string(py::repr(loss)));
}

double number_of(const py::object& x, const char* name) {
  if (PyBool_Check(x.ptr()) != 0 || PyNumber_Check(x.ptr()) == 0 || PyComplex_Check(x.ptr()) != 0) {
    throw py::type_error(std::string(name) + " must be a number, not " + type_name(x));
  }
  const double v = PyFloat_AsDouble(x.ptr());
  if (v == -1.0 && PyErr_Occurred() != nullptr) throw py::error_already_set();
  return v;
}

py::object score(const py::object& programs, const py::object& values, const py::object& targets,
                 const py::object& loss, const py::object& penalty, const py::object& limit,
                 const py::object& threads, bool strict, const py::object& progress) {
  stackrun::score_options options;
  options.loss = loss_of(loss);
  options.penalty = number_of(penalty, "penalty");
  if (!(options.penalty >= 0)) {
    throw py::value_error("penalty must be a number >= 0, not " + std::string(py::repr(penalty)));
  }
  if (!limit.is_none()) options.limit = number_of(limit, "limit");
  if (std::isnan(options.limit)) throw py::value_error("limit must be a number or None, not nan");
  options.threads = thread_count(threads);
  const programs_arg ps = read_programs(programs, strict);
  inputs in = read_inputs(values);
  const std::span<const std::int64_t> wide = widened(in);
  inputs want = read_inputs(targets, reading::exact);
  const std::span<const std::int64_t> target_span = widened(want);
  if (target_span.size() != wide.size()) {
    throw py::value_error("targets and inputs differ in length (" + std::to_string(target_span.size()) +
                          " and " + std::to_string(wide.size()) + ")");
  }
  const auto rows = static_cast<py::ssize_t>(ps.span.size());
  const double cost = cost_of(ps, wide.size());
  // Hits are counted into int64, losses into float64.
  const auto scored = [&](auto array) -> py::object {
    const std::span to(array.mutable_data(), ps.span.size());
    watched(
        [&](stackrun::progress* watch) {
          stackrun::score_options o = options;
          o.watch = watch;
          stackrun::score(ps.span, wide, target_span, to, o);
        },
        cost, ps.span.size(), progress);
    return array;
  };
  if (options.loss == stackrun::loss::hits) return scored(py::array_t<std::int64_t>(rows));
  return scored(py::array_t<double>(rows));
}

// The run of p on x word by word, as stackrun.Trace(steps, outcome) with
// the package's named tuples.
py::object trace(const program& p, py::handle x) {
  const std::int64_t input = from_int(x, numpy_integer(), "the input must be an integer, not ");
  const stackrun::trace_result t = stackrun::trace(p.code, input);
  const py::module_ package = py::module_::import("stackrun");
  const py::object step = package.attr("Step");
  py::list steps(t.steps.size());
  for (std::size_t k = 0; k < t.steps.size(); ++k) {
    const stackrun::trace_step& s = t.steps[k];
    py::list stack(s.stack.size());
    for (std::size_t i = 0; i < s.stack.size(); ++i) stack[i] = py::int_(s.stack[i]);
    steps[k] = step(s.index, s.word, stack);
  }
  const py::object kind = package.attr("Kind")(static_cast<int>(t.outcome.kind));
  return package.attr("Trace")(steps, package.attr("Outcome")(t.outcome.value, kind));
}

std::string repr(const program& p) {
  constexpr std::size_t shown = 60;
  const py::str text(p.text);
  if (py::len(text) <= shown) return "stackrun.Program(" + std::string(py::repr(text)) + ")";
  const py::str head = text[py::slice(0, shown, 1)];
  return "<stackrun.Program " + std::string(py::repr(head)) + "... (" + std::to_string(py::len(text)) +
         " characters)>";
}

void bind(py::handle results_type, py::handle program_error_type, py::handle op_type) {
  results_class = results_type.inc_ref().ptr();
  program_error_class = program_error_type.inc_ref().ptr();
  op_class = op_type.inc_ref().ptr();
}

// pybind11 makes an instance in __new__ and its C++ value only in
// __init__, so anything that calls __new__ alone (a pickle's NEWOBJ, or
// cls.__new__(cls)) would give an object with no value, which crashes when
// used. Here __new__ does both, with the arguments of __init__, and
// __init__ has nothing left to do: no instance exists without its value.
// The type's own slot is set too, so that the base's __new__ refuses it
// ("not safe") instead of making a bare instance.
template <class T>
struct whole {
  static inline newfunc bare = nullptr;    // pybind11's: the instance, without its value
  static inline PyObject* make = nullptr;  // the __new__ below, held for the process
  static PyObject* slot(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    const Py_ssize_t n = PyTuple_GET_SIZE(args);
    PyObject* with_type = PyTuple_New(n + 1);
    if (with_type == nullptr) return nullptr;
    Py_INCREF(type);
    PyTuple_SET_ITEM(with_type, 0, reinterpret_cast<PyObject*>(type));
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* item = PyTuple_GET_ITEM(args, i);
      Py_INCREF(item);
      PyTuple_SET_ITEM(with_type, i + 1, item);
    }
    PyObject* self = PyObject_Call(make, with_type, kwargs);
    Py_DECREF(with_type);
    return self;
  }
};

template <class Class>
void constructed_in_new(Class& cls, const char* signature) {
  using T = typename Class::type;
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  whole<T>::bare = type->tp_new;
  const py::object init = cls.attr("__init__");
  const std::string doc = std::string(signature) + "\n--\n\n";
  const py::cpp_function make(
      [init](const py::handle& of, const py::args& args, const py::kwargs& kwargs) {
        const py::type own = py::type::of<T>();
        if (!of.is(own))
          throw py::type_error("__new__(cls): cls must be " + std::string(py::str(own.attr("__qualname__"))));
        auto self = py::reinterpret_steal<py::object>(
            whole<T>::bare(reinterpret_cast<PyTypeObject*>(of.ptr()), py::tuple().ptr(), nullptr));
        if (!self) throw py::error_already_set();
        init(self, *args, **kwargs);
        return self;
      },
      py::name("__new__"), py::doc(doc.c_str()));
  whole<T>::make = make.inc_ref().ptr();
  cls.attr("__new__") = py::staticmethod(make);
  cls.attr("__init__") = py::cpp_function([](const py::handle&, const py::args&, const py::kwargs&) {},
                                          py::name("__init__"), py::is_method(cls), py::doc(doc.c_str()));
  type->tp_new = &whole<T>::slot;  // after the assignments above, which set it to call __new__
  PyType_Modified(type);
}

}  // namespace

PYBIND11_MODULE(_stackrun, m) {
  // Signatures written by hand: the automatic ones would say "object".
  py::options options;
  options.disable_function_signatures();
  m.doc() = "The compiled core of the stackrun package; use it through `stackrun`.";
  m.attr("__version__") = STACKRUN_VERSION;
  pthread_atfork(nullptr, nullptr, [] { forks.fetch_add(1); });
  m.def("_bind", &bind,
        "_bind(results, program_error, op)\n--\n\nHands over the package's Results, ProgramError and Op "
        "classes.");

  // Program. More methods may be added to `program_class` before
  // constructed_in_new, which must come last.
  py::class_<program> program_class(m, "Program", py::is_final(), R"(Program(text='', *, strict=False)
--

A compiled program: immutable, picklable, safe to share between threads.

Program(text, strict=...) is compile(text, strict=...); Program.from_arrays(ops, operands) makes
one from its instructions. Programs are equal (and hash alike) when their
instructions are, whatever the white space between the words or how they
were made; a Program is never equal to a str. len(p) is its number of
instructions (NUM 3 is one).)");
  program_class.attr("__module__") = "stackrun";
  program_type = reinterpret_cast<PyTypeObject*>(program_class.ptr());
  program_class
      .def(py::init(&compile_text), py::arg("text") = py::str(), py::kw_only(), py::arg("strict") = false)
      .def_property_readonly(
          "text", [](const program& p) { return p.text; },
          "The program text it was compiled from (for one made from instructions, their words).")
      .def_property_readonly(
          "ops",
          [](const py::handle& self) {
            return view_of<std::uint8_t>(self.cast<const program&>().code.ops(), self);
          },
          "The opcode of each instruction (Op values), a read-only uint8 array.")
      .def_property_readonly(
          "operands",
          [](const py::handle& self) {
            return view_of<std::int64_t>(self.cast<const program&>().code.operands(), self);
          },
          "The operand of each instruction as read (0 but for NUM), a read-only int64 array.")
      .def_static("from_arrays", &program_from_arrays, py::arg("ops"), py::arg("operands"),
                  R"(from_arrays(ops, operands)
--

A Program from its instructions: ops[i] (an Op value) with operands[i]
(read for NUM only; one outside -1e9..1e9 makes NUM do nothing). Arrays of
different lengths, or an op outside 0..10, raise ValueError naming the
first bad index. Its text is the words of the instructions.)")
      .def(
          "listing", [](const program& p) { return p.code.listing(); },
          "listing(self, /)\n--\n\nThe compiled steps, one per line: what the program does once the stack\n"
          "is resolved (moves, constants and identities leave no step).")
      .def("run", &run, py::arg("inputs"), R"(run(self, /, inputs)
--

Runs the program once for each input value.

inputs: a one-dimensional integer array-like (a numpy array of any integer
dtype, read without a copy when it is contiguous int64, or a sequence of
ints). A value outside -1e9..1e9, however large, gives Kind.INPUT_ERROR.
Floats, booleans, strings, bytes and objects raise TypeError.

Returns Results(values, kinds) of shape (len(inputs),). The GIL is
released while the program runs.)")
      .def(
          "__len__", [](const program& p) { return p.code.size(); }, "The number of instructions.")
      .def("trace", &trace, py::arg("x"), R"(trace(self, /, x)
--

Runs the program on the one input x word by word, for people: what each
word did and where the run failed (not for speed: use run).

Returns Trace(steps, outcome). steps lists every word carried out as
Step(index, word, stack): its place in the program from 0, the word as
written (NUM with its operand, "NUM 5"), and the stack after it as a list,
bottom first; a word that fails is the last step, with the stack it found.
outcome is Outcome(value, kind), always what run gives for x; an x
outside -1e9..1e9 gives no steps and Kind.INPUT_ERROR.)")
      .def("__repr__", &repr, "The call that compiles the program (its text cut short when long).")
      .def(
          "__reduce__",
          [](py::handle self) {
            return py::make_tuple(py::type::handle_of(self),
                                  py::make_tuple(self.cast<const program&>().text));
          },
          "__reduce__(self, /)\n--\n\nPickles the program as its text, compiled again when unpickled.")
      .def(
          "__eq__",
          [](const program& a, const py::object& b) -> py::object {
            if (!py::isinstance<program>(b)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
            return py::bool_(same_instructions(a.code, b.cast<const program&>().code));
          },
          "Programs are equal when their instructions are; a Program is never equal to a str.")
      .def(
          "__hash__", [](const program& p) { return hash_of(p.code); }, "The hash of the instructions.");
  constructed_in_new(program_class, "Program(text='', *, strict=False)");

  py::class_<population> population_class(m, "Population", py::is_final(),
                                          R"(Population(programs=(), *, strict=False)
--

Many compiled programs, held without a Python object for each: what
evaluate and score run fastest, and the form a search keeps its
population in.

Population(programs) compiles each item of any iterable: a str (program
text), a Program, or a sequence of words (["NUM", 3, "ADD"]: str, Op or
int, read as the words of a text), strictly with strict=True (as
compile). A fault raises ProgramError with the program's .index (for a
word sequence, its .offset is in the words joined by spaces).
Population.from_arrays(ops, operands, offsets) makes one from arrays, and
pop.arrays() gives them back. len(pop) is the number of programs, pop[i]
program i as a Program, pop[i:j] a Population.)");
  population_class.attr("__module__") = "stackrun";
  population_class
      .def(py::init(&population_of), py::arg("programs") = py::tuple(), py::kw_only(),
           py::arg("strict") = false)
      .def_static("from_arrays", &population_from_arrays, py::arg("ops"), py::arg("operands"),
                  py::arg("offsets"), py::kw_only(), py::arg("threads") = py::none(),
                  R"(from_arrays(ops, operands, offsets, *, threads=None)
--

A Population from arrays: program i is ops[offsets[i]:offsets[i+1]] (Op
values) with the operands at the same places (read for NUM only).

ops and operands: integer arrays of one length. offsets: an integer array
of len(programs) + 1 values, rising (or equal, for an empty program) from 0
to len(ops). Anything else raises ValueError naming the first bad index.
threads: as for evaluate (None or 0: every CPU the process may use); the
programs are compiled on several only where there are enough to pay.)")
      .def("arrays", &population_arrays, R"(arrays(self, /)
--

The population as arrays (ops, operands, offsets): uint8, int64 and int64,
as Population.from_arrays takes them.)")
      .def(
          "__len__", [](const population& p) { return p.programs.size(); }, "The number of programs.")
      .def("__getitem__", &population_item, py::arg("index"),
           "Program i as a Program, or a slice of the population as a Population.")
      .def(
          "__repr__",
          [](const population& p) {
            return "<stackrun.Population of " + std::to_string(p.programs.size()) + " programs>";
          },
          "How many programs it holds.")
      .def(
          "__reduce__",
          [](py::handle self) {
            return py::make_tuple(py::module_::import("stackrun").attr("_population"),
                                  population_arrays(self.cast<const population&>()));
          },
          "__reduce__(self, /)\n--\n\nPickles the population as its arrays (stackrun._population makes it "
          "again).");
  constructed_in_new(population_class, "Population(programs=(), *, strict=False)");

  m.def("compile", &compile_text, py::arg("text"), py::kw_only(), py::arg("strict") = false,
        R"(compile(text, *, strict=False)
--

Compiles program text into a Program.

text: the program as it stands in the stream before END: words separated
by white space, each NUM followed by a number. Raises ProgramError (with
.offset, the index in text of the fault) when text holds the word END or a
NUM lacks its number.
strict: True refuses too, as the filter's --strict does and by the same
rules, a word that is not a command (a typo, a command in the wrong case,
QUIT, a number where a command is due) and a number after NUM that runs
into other characters (NUM 5ADD).)");
  m.def("evaluate", &evaluate, py::arg("programs"), py::arg("inputs"), py::arg("threads") = py::none(),
        py::kw_only(), py::arg("out") = py::none(), py::arg("strict") = false,
        py::arg("progress") = py::none(),
        R"(evaluate(programs, inputs, threads=None, *, out=None, strict=False, progress=None)
--

Runs every program on every input value.

programs: a Population, or a sequence of str (compiled here), Program or
word sequences, as Population takes them.
inputs: a one-dimensional integer array-like, as for Program.run.
threads: None or 0 for every CPU the process may use, or 1 to 4096. The
results are the same for every thread count.
out: Results(values, kinds) to write into instead of new arrays (a search
that evaluates generation after generation then allocates nothing): a
C-contiguous int32 and a uint8 array of shape (len(programs), len(inputs));
anything else raises ValueError. It is returned.
strict: True compiles the texts among programs as compile(text,
strict=True) does (a Program or a Population is taken as it is).
progress: None; True for a progress bar (tqdm); or a callable, called as
progress(done, total) with the programs done so far, from the calling
thread, a few times a second and once at the end.

Returns Results(values, kinds) of shape (len(programs), len(inputs)): row
i is program i on every input, each a C-contiguous array. Programs with
the same instructions run once. The GIL is released while programs run;
Ctrl-C stops them within milliseconds and raises KeyboardInterrupt (with
out=, the arrays are then partly written).)");
  m.def(
      "score", &score, py::arg("programs"), py::arg("inputs"), py::arg("targets"),
      py::arg("loss") = "absolute", py::arg("penalty") = std::numeric_limits<double>::infinity(),
      py::arg("limit") = py::none(), py::arg("threads") = py::none(), py::kw_only(),
      py::arg("strict") = false, py::arg("progress") = py::none(),
      R"(score(programs, inputs, targets, loss='absolute', penalty=math.inf, limit=None, threads=None, *, strict=False, progress=None)
--

One fitness per program against targets[j] for inputs[j], computed in the
same pass as the runs, without the table of every run: memory grows with
programs + inputs, never with their product.

programs, inputs, threads, strict, progress: as for evaluate.
targets: integers of int64 (any of them), one per input.
loss: 'absolute', the sum of |result - target|, or 'squared', the sum of
(result - target)**2, as float64: each term and the sum exact in
integers, rounded once; or 'hits', the number of runs whose result equals
the target, as int64.
penalty: a number >= 0, added for each run that ends in no result (such a
run is never a hit).
limit: None, or a number: a score above it is inf, and its program may
stop being run as soon as its running loss is above it.

Returns an array of len(programs) scores, float64 (int64 for hits). The
scores do not depend on the thread count or the order of work.)");
}
