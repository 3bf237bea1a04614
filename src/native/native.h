// The package's small native layer: functions with a real Python identity,
// classes built as ordinary Python classes, modules of the package, imports
// held once, and error helpers. Everything else in src/ is written on top of it.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <initializer_list>
#include <type_traits>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace native {

// ---------------------------------------------------------------- parameters

enum class Kind { positional_only, positional_or_keyword, var_positional, keyword_only, var_keyword };

// One parameter of a native function, written like pybind11's py::arg:
//     arg("mask") = ""             default value
//     arg("data").ann(frame_type)  annotation
//     arg("name").kw_only()        keyword-only
//     star("args"), starstar("kwargs")
struct arg {
    explicit arg(const char *name, Kind kind = Kind::positional_or_keyword) : name(name), kind(kind) {}

    template <typename T>
    arg &operator=(T &&value) {
        if constexpr (std::is_base_of_v<py::handle, std::decay_t<T>>)
            default_value = py::reinterpret_borrow<py::object>(value);
        else
            default_value = py::cast(std::forward<T>(value));
        return *this;
    }
    arg &ann(py::handle annotation) {
        this->annotation = py::reinterpret_borrow<py::object>(annotation);
        return *this;
    }
    arg &kw_only() {
        kind = Kind::keyword_only;
        return *this;
    }

    std::string name;
    Kind kind;
    py::object default_value;  // null: required
    py::object annotation;     // null: none
};

inline arg star(const char *name) { return arg(name, Kind::var_positional); }
inline arg starstar(const char *name) { return arg(name, Kind::var_keyword); }

// ------------------------------------------------------------------- calls

// The arguments of one call, bound to the parameters as the interpreter binds
// them (defaults filled in, *args as a tuple, **kwargs as a dict).
class Call {
public:
    // The value bound to a parameter, by name.
    py::object operator[](const char *name) const;
    // The first parameter (self or cls).
    py::object self() const { return values_.front(); }
    const std::vector<py::object> &values() const { return values_; }

    std::vector<py::object> values_;
    const struct Binder *binder_ = nullptr;
};

using Impl = std::function<py::object(const Call &)>;

struct Spec {
    const char *name;
    std::vector<arg> params = {};
    const char *doc = nullptr;       // nullptr: __doc__ is None
    py::object returns = {};         // null: no return annotation
};

// A native function: __name__, __qualname__, __module__, __doc__,
// __annotations__ and __signature__ as given, a __dict__, binding as a method,
// pickling by reference. `qualname` defaults to the function's name.
py::object function(const std::string &module, const Spec &spec, Impl impl, const std::string &qualname = {});

// ------------------------------------------------------------------ classes

// Builds a real Python class through types.new_class, its namespace filled in
// the order the members are added.
class ClassBuilder {
public:
    ClassBuilder(const std::string &module, const char *name, py::tuple bases = py::tuple(), const char *doc = nullptr);

    // A method; its parameters start with `self`.
    ClassBuilder &method(const Spec &spec, Impl impl);
    // A method memoised by functools.lru_cache(maxsize=128).
    ClassBuilder &memoised(const Spec &spec, Impl impl);
    // A read-only property; the getter takes `self`.
    ClassBuilder &property(const char *name, Impl getter, const char *doc = nullptr);
    // A read-only property memoised by functools.lru_cache(maxsize=128).
    ClassBuilder &memoised_property(const char *name, Impl getter, const char *doc = nullptr);
    // A property with a setter; the setter takes `self` and `value` (or the
    // parameter list given).
    ClassBuilder &property(const char *name, Impl getter, Impl setter, const char *doc = nullptr,
                           std::vector<arg> setter_params = {});
    // classmethod(f), or classmethod(decorator(f)) when a decorator is given.
    ClassBuilder &classmethod(const Spec &spec, Impl impl, py::object decorator = {});
    ClassBuilder &staticmethod(const Spec &spec, Impl impl, py::object decorator = {});
    // Any other class attribute.
    ClassBuilder &attr(const char *name, py::object value);

    // The native function for a member, without adding it.
    py::object make(const Spec &spec, Impl impl) const;

    py::object build();

    const std::string &qualname() const { return name_; }

private:
    std::string module_;
    std::string name_;
    py::tuple bases_;
    const char *doc_;
    std::vector<std::pair<std::string, py::object>> members_;
};

// ------------------------------------------------------------------ modules

// A module of the package, its initialiser and whether it is a package.
struct ModuleDef {
    const char *name;
    bool package;
    void (*init)(py::module_ &);
};

// The package's modules, in no particular order; defined in the package entry.
extern const std::vector<ModuleDef> &modules();

// Loads a module of the package the way the import system would: when it is
// in sys.modules it is returned as it stands (loaded or loading); otherwise it
// is created, put in sys.modules, initialised and then bound on its parent.
py::module_ load(const std::string &name);

// `from <name> import a, b`: loads the module and returns the names' values;
// a missing name raises the interpreter's ImportError.
std::vector<py::object> from_import(const std::string &name, std::initializer_list<const char *> names);

// `from <name> import a, b` inside module `target`: binds the names there, in order.
void import_into(py::module_ &target, const std::string &name, std::initializer_list<const char *> names);

// Creates a module object with __package__, __spec__ (and __path__ for a
// package); does not put it in sys.modules.
py::module_ new_module(const std::string &name, bool package);
void set_module_identity(py::module_ &m, const std::string &name, bool package);

// A module's namespace, looked up at call time so that a binding that a test
// patches takes effect. Holds a raw pointer only (no destructor at exit).
class Namespace {
public:
    explicit constexpr Namespace(const char *module) : module_(module) {}
    const char *module() const { return module_; }
    void attach(py::module_ &m);
    // The module's current binding of `name` (NameError when it has none).
    py::object operator[](const char *name) const;
    // Binds `name` in the module.
    void set(const char *name, py::handle value) const;

private:
    const char *module_;
    mutable PyObject *dict_ = nullptr;
};

// ------------------------------------------------------------------ imports

// An imported module or one of its attributes, imported once per interpreter
// on first use (a failed import is not remembered).
py::object import(const char *module, const char *attr = nullptr);

// ------------------------------------------------------------------- errors

[[noreturn]] void raise(PyObject *type, const std::string &message);
[[noreturn]] void raise(py::handle type, const std::string &message);
[[noreturn]] void raise_from(PyObject *type, const std::string &message, py::error_already_set &cause);
[[noreturn]] inline void value_error(const std::string &message) { raise(PyExc_ValueError, message); }

// ------------------------------------------------------------------- python

// A builtin of the interpreter: builtin("sorted").
py::object builtin(const char *name);
// The interpreter's truth test, `a == b` and `a != b` taken by truth value,
// and `item in container`.
bool truthy(py::handle value);
bool equals(py::handle a, py::handle b);
bool not_equals(py::handle a, py::handle b);
bool contains(py::handle container, py::handle item);
// str(obj) as the interpreter writes it.
std::string str(py::handle obj);
// repr(obj).
std::string repr(py::handle obj);
// Keyword arguments built in order: kw({{"name", value}, ...}).
py::dict kw(std::initializer_list<std::pair<const char *, py::object>> items);

}  // namespace native
