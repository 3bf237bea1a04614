// A small package written on the native layer alone, for the layer's own
// tests: `probe` and its module `probe.parts`. With PROBE_FAIL in the
// environment its load fails the way the value names.
#include <stdexcept>
#include <string>

#include "native/native.h"

namespace {

using native::arg;
using native::Call;
using native::star;
using native::starstar;

// Maps a name to one C++ throw, so both the load and the function `raises` can reach it.
// pybind11's default translation turns the four standard types into IndexError, ValueError,
// OverflowError and RuntimeError, in the order tested here.
[[noreturn]] void throw_kind(const std::string &kind) {
    if (kind == "out_of_range") throw std::out_of_range("index 7 is out of range");
    if (kind == "invalid_argument") throw std::invalid_argument("not an argument");
    if (kind == "overflow") throw std::overflow_error("too large");
    if (kind == "runtime") throw std::runtime_error("a plain failure");
    // An int does not derive from std::exception, so only a catch-all handler receives it.
    if (kind == "unknown") throw 42;
    // Names that match no case end here; [[noreturn]] holds only as long as this call throws.
    native::value_error("no such kind: " + kind);
}

// The load's deliberate failure named by PROBE_FAIL, if any.
void fail_as_asked(py::module_ &m) {
    // An unset variable gives None, and the load then goes on normally.
    py::object asked = py::module_::import("os").attr("environ").attr("get")("PROBE_FAIL");
    if (asked.is_none()) return;
    std::string kind = py::str(asked);
    if (kind == "arity")
        native::def(m, {"two", {arg("a"), arg("b")}}, [](py::object a) { return a; });
    else if (kind == "kinds")
        native::def(m, {"misfit", {arg("a"), starstar("kwargs")}}, [](py::object a, py::tuple) { return a; });
    else if (kind == "param")
        native::Spec{"picked", {arg("a")}}.param("b");
    else if (kind == "import")
        native::imports(m, {{"math", {"no_such_name"}}});
    else
        throw_kind(kind);
}

// `probe` imports this value twice, as `answer` and as `again`, so it has to be set before those
// imports resolve.
void init_parts(py::module_ &m) { m.attr("answer") = 42; }

// `_value` carries the state that the methods and properties read. `computed` counts how often the
// memoised bodies really run, which lets a caller tell a fresh computation from a remembered one.
py::object thing_class() {
    py::object integer = native::builtin("int"), str = native::builtin("str");
    native::ClassBuilder cls("probe", "Thing", py::tuple(), "A thing.");
    cls.method({"__init__", {arg("self"), arg("value") = 0}, nullptr, py::none()},
               [](py::object self, py::object value) {
                   self.attr("_value") = value;
                   self.attr("computed") = 0;
               })
        .method({"plus", {arg("self"), arg("n").ann(integer)}, "The value plus n.", integer},
                [](py::object self, py::object n) { return py::object(self.attr("_value")) + n; })
        .memoised({"counted", {arg("self"), arg("n")}},
                  [](py::object self, py::object n) {
                      // The result is just `n`, so this counter is the only trace that the body
                      // ran.
                      self.attr("computed") = py::object(self.attr("computed")) + py::int_(1);
                      return n;
                  })
        .property({.name = "value", .doc = "The value.", .returns = integer}, [](py::object self) { return self.attr("_value"); })
        .memoised_property({.name = "label", .returns = str},
                           [](py::object self) {
                               // Shares the counter with `counted`: one run of each body leaves
                               // `computed` at 2.
                               self.attr("computed") = py::object(self.attr("computed")) + py::int_(1);
                               return py::str("thing {}").format(self.attr("_value"));
                           })
        .property({.name = "settable", .returns = integer}, [](py::object self) { return self.attr("_value"); },
                  [](py::object self, py::object value) { self.attr("_value") = value; },
                  {arg("self"), arg("value").ann(integer)})
        .classmethod({"make", {arg("cls"), arg("value")}, nullptr, py::str("Thing")},
                     [](py::object cls, py::object value) { return cls(value); })
        .staticmethod({"twice", {arg("x")}}, [](py::object x) { return x + x; });
    return cls.build();
}

// Overrides `plus` and inherits the rest, constructor included. With a value of 3, plus(4) gets 7
// from the base and returns 70.
py::object sub_class(py::handle base) {
    native::ClassBuilder cls("probe", "Sub", py::make_tuple(base));
    // The class does not exist until build(), so the body captures its cell and looks up the base
    // method through it at call time.
    cls.method({"plus", {arg("self"), arg("n")}},
               [owner = cls.cell()](py::object self, py::object n) { return owner.super(self).attr("plus")(n) * py::int_(10); });
    return cls.build();
}

void init_probe(py::module_ &m) {
    native::imports(m, {
        {"math"},
        {"os.path"},
        {"collections.abc", native::as("abc")},
        {"typing", {"Any", {"Optional", "Maybe"}}},
        {"probe.parts", {"answer", {"answer", "again"}}},
    });
    // Runs after the imports and before the first definition, so a requested failure interrupts a
    // module that is already partly filled.
    fail_as_asked(m);

    // The return type is spelled out because the body has no return statement to deduce it from.
    native::def(m, {"raises", {arg("kind")}}, [](py::object kind) -> py::object { throw_kind(py::str(kind)); });
    // bound(1) gives (1, 2, (), 3, {}), and bound(1, 5, 6, c=7, d=8) gives (1, 5, (6,), 7, {'d':
    // 8}).
    native::def(m,
                {"bound",
                 {arg("a"), arg("b") = 2, star("args"), arg("c").kw_only() = 3, starstar("kwargs")},
                 "Binds every kind of parameter.",
                 native::builtin("tuple")},
                [](py::object a, py::object b, py::tuple args, py::object c, py::dict kwargs) {
                    return py::make_tuple(a, b, args, c, kwargs);
                });
    // The body takes only `a`; further positional and keyword arguments are accepted and dropped.
    native::def(m, {"first", {arg("a"), star("args"), starstar("kwargs")}}, [](py::handle a) { return a; });
    native::def(m, {"rest", {star("args"), starstar("kwargs")}}, [](py::args args, py::kwargs kwargs) { return py::make_tuple(args, kwargs); });
    native::def(m, {"nothing"}, []() {});
    native::def(m, {"truth", {arg("x")}}, [](py::object x) { return native::truthy(x); });
    // The spec is a named variable because `b` must be looked up in it before it is passed to def.
    // The body then takes the whole call and reads that one parameter: picked(1, 2) gives 2.
    native::Spec picked{"picked", {arg("a"), arg("b")}};
    native::Param b = picked.param("b");
    native::def(m, picked, [b](const Call &c) { return c[b]; });
    m.attr("Thing") = thing_class();
    // Reads `Thing` back from the module, so it must follow the line that sets it.
    m.attr("Sub") = sub_class(m.attr("Thing"));
}

}  // namespace

const std::vector<native::ModuleDef> &native::modules() {
    // Built on the first call and never deleted, so the returned reference stays valid through
    // process exit.
    static const auto *table = new std::vector<native::ModuleDef>{
        {"probe", true, init_probe},
        {"probe.parts", false, init_parts},
    };
    return *table;
}

// The size of -1 tells the interpreter that the module keeps global state and does not support
// sub-interpreters.
PyModuleDef probe_def = {PyModuleDef_HEAD_INIT, "probe", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr};

// The interpreter finds this symbol by name: the part after PyInit_ must equal the module's name,
// and C linkage keeps it unmangled.
extern "C" PYBIND11_EXPORT PyObject *PyInit_probe() { return native::package_entry(probe_def); }
