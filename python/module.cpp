// stackrun._stackrun: the library's program, run and evaluate for Python.
//
// Inputs reach the library without a copy when they are a contiguous
// int64 or int32 numpy array; any other integer array is converted once,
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
// The library writes its outcomes straight into one numpy array of records
// laid out as stackrun::outcome; `values` and `kinds` are views of its two
// fields, so no pass over the outcomes is added after the run. The GIL is
// released while programs run.
//
// Docstrings begin with the signature and "--", from which Python makes
// __text_signature__, so inspect.signature and help() show real ones.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <stackrun/stackrun.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace {

// The Results and ProgramError classes, defined in Python by the package
// and handed over once by _bind. Held for the life of the process.
PyObject* results_class = nullptr;
PyObject* program_error_class = nullptr;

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

stackrun::program compile_code(std::string_view text, std::ptrdiff_t index = -1) {
  try {
    return stackrun::compile(text);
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

program compile_text(const py::object& text) {
  if (PyUnicode_Check(text.ptr()) == 0)
    throw py::type_error("program text must be a str, not " + type_name(text));
  const std::string_view view = utf8(text);
  return {compile_code(view), std::string(view)};
}

// A tuple of the items of seq, holding its own references: reading an
// item may run the caller's code, which may change seq itself.
py::tuple snapshot(py::handle seq) {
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

inputs from_array(const py::array& a) {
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
std::int64_t from_int(py::handle item, py::handle numpy_integer, const char* what) {
  if (PyBool_Check(item.ptr()) == 0) {
    if (PyLong_Check(item.ptr()) != 0 || py::isinstance(item, numpy_integer)) {
      const auto i = py::reinterpret_steal<py::int_>(PyNumber_Index(item.ptr()));
      if (!i) throw py::error_already_set();
      int overflow = 0;
      const long long v = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
      if (overflow != 0) return overflow > 0 ? beyond : std::numeric_limits<std::int64_t>::min();
      return v;
    }
  }
  throw py::type_error(std::string(what) + type_name(item));
}

py::object numpy_integer() { return py::module_::import("numpy").attr("integer"); }

inputs from_sequence(py::handle seq) {
  const py::tuple items = snapshot(seq);
  const py::object integer = numpy_integer();
  inputs in;
  in.owned.reserve(items.size());
  for (const py::handle item : items)
    in.owned.push_back(from_int(item, integer, "inputs must be integers, not "));
  in.wide = in.owned;
  return in;
}

// Any one-dimensional integer array-like: a numpy array, anything numpy
// reads as an array (buffers, __array__), or a sequence of ints. Bytes are
// not numbers: bytes, bytearray and any other buffer of one-byte items
// that is not a numpy array are refused alike (numpy.frombuffer reads them
// as uint8 where that is meant).
inputs read_inputs(py::handle obj) {
  if (py::isinstance<py::array>(obj)) return from_array(py::reinterpret_borrow<py::array>(obj));
  if (PyUnicode_Check(obj.ptr()) != 0) throw py::type_error("inputs must be integers, not str");
  if (PyList_Check(obj.ptr()) != 0 || PyTuple_Check(obj.ptr()) != 0) return from_sequence(obj);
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
    return from_array(py::module_::import("numpy").attr("asarray")(obj));
  }
  if (PySequence_Check(obj.ptr()) != 0) return from_sequence(obj);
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
// 1 to 4096 threads; the refusal names the number as it was given.
constexpr int most_threads = 4096;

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
  if (overflow != 0 || v < 0 || v > most_threads) {
    throw py::value_error("threads must be None, 0 (every CPU) or 1 to " + std::to_string(most_threads) +
                          ", not " + std::string(py::repr(n)));
  }
  return static_cast<unsigned>(v);
}

// --- Outcomes. ------------------------------------------------------------

// stackrun::outcome as a numpy record, so that the library writes into numpy memory.
py::dtype outcome_dtype() {
  py::list names;
  names.append("kind");
  names.append("value");
  py::list formats;
  formats.append(py::dtype::of<std::uint8_t>());
  formats.append(py::dtype::of<std::int32_t>());
  py::list offsets;
  offsets.append(offsetof(stackrun::outcome, kind));
  offsets.append(offsetof(stackrun::outcome, value));
  return {names, formats, offsets, sizeof(stackrun::outcome)};
}
static_assert(sizeof(stackrun::kind) == 1 && sizeof(stackrun::value) == 4);

struct outcomes {
  py::array records;
  std::span<stackrun::outcome> span;
};

outcomes make_outcomes(std::vector<py::ssize_t> shape) {
  py::array records(outcome_dtype(), std::move(shape));
  auto* first = static_cast<stackrun::outcome*>(records.mutable_data());
  return {records, {first, static_cast<std::size_t>(records.size())}};
}

py::object results(const outcomes& o) {
  if (results_class == nullptr) throw std::logic_error("stackrun._bind was not called");
  return py::reinterpret_borrow<py::object>(results_class)(o.records["value"], o.records["kind"]);
}

// --- The module's functions. ----------------------------------------------

py::object run(const program& p, const py::object& values) {
  inputs in = read_inputs(values);
  const outcomes out = make_outcomes({static_cast<py::ssize_t>(in.size())});
  {
    const py::gil_scoped_release unlocked;
    if (in.wide.empty()) {
      stackrun::run(p.code, in.narrow, out.span);
    } else {
      stackrun::run(p.code, in.wide, out.span);
    }
  }
  return results(out);
}

std::vector<stackrun::program> read_programs(py::handle programs) {
  if (PyUnicode_Check(programs.ptr()) != 0 || py::isinstance<program>(programs)) {
    throw py::type_error("programs must be a sequence of str or Program, not one " + type_name(programs));
  }
  if (PySequence_Check(programs.ptr()) == 0) {
    throw py::type_error("programs must be a sequence of str or Program, not " + type_name(programs));
  }
  const py::tuple items = snapshot(programs);
  std::vector<stackrun::program> out;
  out.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const py::handle h = items[i];
    if (py::isinstance<program>(h)) {
      out.push_back(h.cast<const program&>().code);
    } else if (PyUnicode_Check(h.ptr()) != 0) {
      out.push_back(compile_code(utf8(h), static_cast<std::ptrdiff_t>(i)));
    } else {
      throw py::type_error("programs must be str or Program, not " + type_name(h) + " (program " +
                           std::to_string(i) + ")");
    }
  }
  return out;
}

py::object evaluate(const py::object& programs, const py::object& values, const py::object& threads) {
  const unsigned n_threads = thread_count(threads);
  const std::vector<stackrun::program> codes = read_programs(programs);
  inputs in = read_inputs(values);
  const std::span<const std::int64_t> wide = widened(in);
  const outcomes out =
      make_outcomes({static_cast<py::ssize_t>(codes.size()), static_cast<py::ssize_t>(in.size())});
  if (!out.span.empty()) {  // nothing to run; and the library's size check wants a row per program
    const py::gil_scoped_release unlocked;
    stackrun::evaluate(codes, wide, out.span, n_threads);
  }
  return results(out);
}

std::string repr(const program& p) {
  constexpr std::size_t shown = 60;
  const py::str text(p.text);
  if (py::len(text) <= shown) return "stackrun.Program(" + std::string(py::repr(text)) + ")";
  const py::str head = text[py::slice(0, shown, 1)];
  return "<stackrun.Program " + std::string(py::repr(head)) + "... (" + std::to_string(py::len(text)) +
         " characters)>";
}

void bind(py::handle results_type, py::handle program_error_type) {
  results_class = results_type.inc_ref().ptr();
  program_error_class = program_error_type.inc_ref().ptr();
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
  m.def("_bind", &bind,
        "_bind(results, program_error)\n--\n\nHands over the package's Results and ProgramError classes.");

  py::class_<program> cls(m, "Program", py::is_final(),
                          R"(Program(text='')
--

A compiled program: immutable, picklable, safe to share between threads.

Program(text) is compile(text). Equal programs have equal text.)");
  cls.attr("__module__") = "stackrun";
  cls.def(py::init(&compile_text), py::arg("text") = py::str())
      .def_property_readonly(
          "text", [](const program& p) { return p.text; }, "The program text it was compiled from.")
      .def(
          "listing", [](const program& p) { return p.code.listing(); },
          "listing(self, /)\n--\n\nThe compiled steps, one per line: what the program does once the stack\n"
          "is resolved (moves, constants and identities leave no step).")
      .def("run", &run, py::arg("inputs"), R"(run(self, /, inputs)
--

Runs the program once for each input value.

inputs: a one-dimensional integer array-like (a numpy array of any integer
dtype, read without a copy when it is contiguous int64 or int32, or a
sequence of ints). A value outside -1e9..1e9, however large, gives
Kind.INPUT_ERROR. Floats, booleans, strings, bytes and objects raise
TypeError.

Returns Results(values, kinds) of shape (len(inputs),). The GIL is
released while the program runs.)")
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
            return py::bool_(a.text == b.cast<const program&>().text);
          },
          "Programs are equal when their texts are; a Program is never equal to a str.")
      .def(
          "__hash__", [](const program& p) { return py::hash(py::str(p.text)); }, "The hash of the text.");
  constructed_in_new(cls, "Program(text='')");

  m.def("compile", &compile_text, py::arg("text"),
        R"(compile(text)
--

Compiles program text into a Program.

text: the program as it stands in the stream before END: words separated
by white space, each NUM followed by a number. Raises ProgramError (with
.offset, the index in text of the fault) when text holds the word END or a
NUM lacks its number.)");
  m.def("evaluate", &evaluate, py::arg("programs"), py::arg("inputs"), py::arg("threads") = py::none(),
        R"(evaluate(programs, inputs, threads=None)
--

Runs every program on every input value.

programs: a sequence of str (compiled here) or Program.
inputs: a one-dimensional integer array-like, as for Program.run.
threads: None or 0 for every CPU the process may use, or 1 to 4096. The
results are the same for every thread count.

Returns Results(values, kinds) of shape (len(programs), len(inputs)): row
i is program i on every input. The GIL is released while programs run.)");
}
