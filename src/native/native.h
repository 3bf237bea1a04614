// The package's small native layer, the one way to write a module: functions
// with a real Python identity whose implementations take their parameters
// typed and checked against the signature, classes built as ordinary Python
// classes with every kind of member declared the same way, modules of the
// package, an import block, and error helpers. Everything else in src/ is
// written on top of it.
//
//     void init_example(py::module_ &m) {
//         M.attach(m);
//         native::imports(m, {
//             {"math"},                                          // import math
//             {"numpy", native::as("np")},                       // import numpy as np
//             {"typing", {"Any", "Optional"}},                   // from typing import Any, Optional
//             {"pyspark.sql.functions", {{"when", "spark_when"}}},  // from ... import when as spark_when
//         });
//         native::def(m, {"scaled", {arg("x"), arg("by") = 2}},
//                     [](py::object x, py::object by) { return x * by; });
//     }
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace native {

// ---------------------------------------------------------------- parameters

enum class ParameterKind { positional_only, positional_or_keyword, var_positional, keyword_only, var_keyword };

// One parameter of a native function, written like pybind11's py::arg:
//     arg("mask") = ""             default value
//     arg("data").ann(frame_type)  annotation
//     arg("name").kw_only()        keyword-only
//     star("args"), starstar("kwargs")
struct arg {
    explicit arg(const char *name, ParameterKind kind = ParameterKind::positional_or_keyword) : name(name), kind(kind) {}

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
        kind = ParameterKind::keyword_only;
        return *this;
    }

    std::string name;
    ParameterKind kind;
    py::object default_value;  // null: required
    py::object annotation;     // null: none
};

inline arg star(const char *name) { return arg(name, ParameterKind::var_positional); }
inline arg starstar(const char *name) { return arg(name, ParameterKind::var_keyword); }

// A parameter's place in its signature, found when the module is built.
struct Param {
    size_t index;
};

// The declaration of every kind of member and function: its name, its
// parameters (`self` or `cls` first for methods), its doc and its return
// annotation.
//     {"feature", {arg("self"), arg("name").ann(str)}, "The column.", frame}
//     {.name = "target_name", .returns = str}            a property's getter
struct Spec {
    std::string name;
    std::vector<arg> params = {};
    const char *doc = nullptr;  // nullptr: __doc__ is None
    py::object returns = {};    // null: no return annotation

    // The handle of a parameter, for an implementation that takes the whole
    // Call; a name the signature lacks raises TypeError here, while the module
    // is being built.
    Param param(const char *name) const;
};

// ------------------------------------------------------------------- calls

// The arguments of one call, bound to the parameters as the interpreter binds
// them (defaults filled in, *args as a tuple, **kwargs as a dict).
class Call {
public:
    const py::object &operator[](Param p) const { return values_[p.index]; }
    // The first parameter (self or cls).
    const py::object &self() const { return values_.front(); }
    const std::vector<py::object> &values() const { return values_; }

    std::vector<py::object> values_;
    const struct Binder *binder_ = nullptr;
};

// An implementation that takes the whole call.
using Impl = std::function<py::object(const Call &)>;

// ----------------------------------------------------- typed implementations
//
// An implementation takes the parameters of its Spec in their order, as
// pybind11's m.def does:
//     {"rate", {arg("pred"), arg("data"), starstar("kwargs")}}
//     [](py::object pred, Frame data) { ... }
// Each parameter is a py::object (or py::handle), or a type that wraps any
// object (one that declares `using wraps_any_object = void;`, as spark::Col
// and spark::Frame do: no conversion, no check, so a bad argument fails where
// the interpreter would), or py::tuple (py::args) for *args and py::dict
// (py::kwargs) for **kwargs. Trailing *args and **kwargs may be left out.
// The number and kinds are checked against its Spec when the function is
// made, so a mismatch fails the module's load. It returns any object (or
// void for None, or a value pybind11 converts). An implementation may
// instead take `const Call &` alone, and reach parameters by Spec::param.

namespace detail {

template <typename T>
using bare = std::remove_cvref_t<T>;

template <typename T>
struct signature_of : signature_of<decltype(&bare<T>::operator())> {};
template <typename R, typename... A>
struct signature_of<R (*)(A...)> {
    using type = R(A...);
};
template <typename R, typename... A>
struct signature_of<R(A...)> : signature_of<R (*)(A...)> {};
template <typename R, typename... A>
struct signature_of<R (&)(A...)> : signature_of<R (*)(A...)> {};
template <typename C, typename R, typename... A>
struct signature_of<R (C::*)(A...)> : signature_of<R (*)(A...)> {};
template <typename C, typename R, typename... A>
struct signature_of<R (C::*)(A...) const> : signature_of<R (*)(A...)> {};

// What a parameter of an implementation accepts.
enum class Accepts { any, tuple, dict };

template <typename T>
constexpr Accepts accepts() {
    using B = bare<T>;
    if constexpr (std::is_same_v<B, py::tuple> || std::is_same_v<B, py::args>) {
        return Accepts::tuple;
    } else if constexpr (std::is_same_v<B, py::dict> || std::is_same_v<B, py::kwargs>) {
        return Accepts::dict;
    } else {
        static_assert(std::is_same_v<B, py::object> || std::is_same_v<B, py::handle> ||
                          requires { typename B::wraps_any_object; },
                      "an implementation's parameter is py::object (or py::handle), a type that wraps any "
                      "object, py::tuple or py::args (*args), py::dict or py::kwargs (**kwargs)");
        return Accepts::any;
    }
}

// Raises TypeError unless `count` parameters accepting `kinds` fit its Spec.
void check_implementation(const Spec &spec, const std::string &qualname, size_t count, const Accepts *kinds);

template <typename T>
decltype(auto) take(const py::object &value) {
    if constexpr (std::is_same_v<bare<T>, py::object>)
        return (value);
    else if constexpr (std::is_same_v<bare<T>, py::handle>)
        return py::handle(value);
    else
        return py::reinterpret_borrow<bare<T>>(value);
}

template <typename R, typename G>
py::object result(G &&invoke) {
    if constexpr (std::is_void_v<R>) {
        invoke();
        return py::none();
    } else if constexpr (std::is_same_v<bare<R>, py::handle>) {
        return py::reinterpret_borrow<py::object>(invoke());
    } else if constexpr (std::is_base_of_v<py::object, bare<R>> || std::is_convertible_v<R, py::object>) {
        return py::object(invoke());
    } else {
        return py::cast(invoke());
    }
}

template <typename Fn, typename R, typename... A>
Impl adapt(const Spec &spec, const std::string &qualname, Fn fn, R (*)(A...)) {
    if constexpr (sizeof...(A) == 1 && (std::is_same_v<bare<A>, Call> && ...)) {
        if constexpr (std::is_same_v<Fn, Impl>)
            return fn;
        else
            return [fn = std::move(fn)](const Call &c) { return result<R>([&]() -> decltype(auto) { return fn(c); }); };
    } else {
        constexpr Accepts kinds[] = {accepts<A>()..., Accepts::any};
        check_implementation(spec, qualname, sizeof...(A), kinds);
        return [fn = std::move(fn)](const Call &c) {
            return [&]<size_t... I>(std::index_sequence<I...>) {
                return result<R>([&]() -> decltype(auto) { return fn(take<A>(c.values_[I])...); });
            }(std::index_sequence_for<A...>{});
        };
    }
}

// A native function made from an implementation that takes the whole call.
py::object make_function(const std::string &module, const Spec &spec, Impl impl, const std::string &qualname);

}  // namespace detail

// The implementation `f` checked against `spec` and adapted to take the call.
template <typename F>
Impl implementation(const Spec &spec, F &&f, const std::string &qualname) {
    using Fn = std::decay_t<F>;
    using Signature = typename detail::signature_of<Fn>::type;
    return detail::adapt(spec, qualname, Fn(std::forward<F>(f)), static_cast<std::add_pointer_t<Signature>>(nullptr));
}

// A native function: __name__, __qualname__, __module__, __doc__,
// __annotations__ and __signature__ as given, a __dict__, binding as a method,
// pickling by reference. `qualname` defaults to the function's name.
template <typename F>
py::object function(const std::string &module, const Spec &spec, F &&f, const std::string &qualname = {}) {
    const std::string &name = qualname.empty() ? spec.name : qualname;
    return detail::make_function(module, spec, implementation(spec, std::forward<F>(f), name), name);
}

// `def name(...)` in module `m`: binds the function (or `decorator(function)`
// when a decorator is given) under its name and returns what it bound.
template <typename F>
py::object def(py::module_ &m, const Spec &spec, F &&f, py::object decorator = {}) {
    py::object made = function(py::str(m.attr("__name__")), spec, std::forward<F>(f));
    if (decorator) made = decorator(made);
    m.attr(spec.name.c_str()) = made;
    return made;
}

// ------------------------------------------------------------------ classes

// The class a ClassBuilder makes, for members that call super(Class, self):
// like the __class__ cell of a class statement it refers to the class of its
// own build, so classes made again by a load retried after a failed one each
// reach their own. Capture it in the members; it holds a weak reference.
class ClassCell {
public:
    // The class (ReferenceError once it is gone, RuntimeError before it is built).
    py::object get() const;
    // super(Class, obj).
    py::object super(py::handle obj) const;

private:
    friend class ClassBuilder;
    struct State;
    std::shared_ptr<State> state_;
};

// Builds a real Python class through types.new_class, its namespace filled in
// the order the members are added. Every member takes a Spec; a getter's or
// method's parameters start with `self` (a getter's Spec may leave them out),
// a classmethod's with `cls`.
class ClassBuilder {
public:
    ClassBuilder(const std::string &module, const char *name, py::tuple bases = py::tuple(), const char *doc = nullptr);

    // A method.
    template <typename F>
    ClassBuilder &method(const Spec &spec, F &&f) {
        return attr(spec.name, make(spec, std::forward<F>(f)));
    }
    // A method memoised by functools.lru_cache(maxsize=128).
    template <typename F>
    ClassBuilder &memoised(const Spec &spec, F &&f) {
        return attr(spec.name, memo(make(spec, std::forward<F>(f))));
    }
    // A read-only property; the getter's return annotation is `spec.returns`.
    template <typename G>
    ClassBuilder &property(const Spec &spec, G &&getter) {
        return attr(spec.name, property_of(make(getter_spec(spec), std::forward<G>(getter))));
    }
    // A read-only property memoised by functools.lru_cache(maxsize=128).
    template <typename G>
    ClassBuilder &memoised_property(const Spec &spec, G &&getter) {
        return attr(spec.name, property_of(memo(make(getter_spec(spec), std::forward<G>(getter)))));
    }
    // A property with a setter; the setter takes `self` and `value`, or the
    // parameters given.
    template <typename G, typename S>
    ClassBuilder &property(const Spec &spec, G &&getter, S &&setter, std::vector<arg> setter_params = {}) {
        Spec set = setter_spec(spec, std::move(setter_params));
        return attr(spec.name, property_of(make(getter_spec(spec), std::forward<G>(getter)), make(set, std::forward<S>(setter))));
    }
    // classmethod(f), or classmethod(decorator(f)) when a decorator is given.
    template <typename F>
    ClassBuilder &classmethod(const Spec &spec, F &&f, py::object decorator = {}) {
        return attr(spec.name, wrapped("classmethod", make(spec, std::forward<F>(f)), decorator));
    }
    template <typename F>
    ClassBuilder &staticmethod(const Spec &spec, F &&f, py::object decorator = {}) {
        return attr(spec.name, wrapped("staticmethod", make(spec, std::forward<F>(f)), decorator));
    }
    // Any other class attribute.
    ClassBuilder &attr(const std::string &name, py::object value);

    // The native function for a member, without adding it.
    template <typename F>
    py::object make(const Spec &spec, F &&f) const {
        return function(module_, spec, std::forward<F>(f), name_ + "." + spec.name);
    }

    // The class this builder makes, for super(); filled in by build().
    ClassCell cell() const;

    py::object build();

    const std::string &qualname() const { return name_; }

private:
    static Spec getter_spec(const Spec &spec);
    static Spec setter_spec(const Spec &spec, std::vector<arg> params);
    static py::object memo(py::object f);
    static py::object property_of(py::object fget, py::object fset = {});
    static py::object wrapped(const char *kind, py::object f, const py::object &decorator);

    std::string module_;
    std::string name_;
    py::tuple bases_;
    const char *doc_;
    std::vector<std::pair<std::string, py::object>> members_;
    ClassCell cell_;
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

// The body of the package's PyInit: makes the top module of `def` (its entry
// in modules() names the initialiser), puts it in sys.modules and runs the
// initialiser. On any failure, C++ exceptions included (through pybind11's
// translators), it sets the Python error, removes the package and all its
// modules from sys.modules and returns nullptr.
PyObject *package_entry(PyModuleDef &def);

// Loads a module of the package the way the import system would: when it is
// in sys.modules it is returned as it stands (loaded or loading); otherwise it
// is created, put in sys.modules, initialised and then bound on its parent.
py::module_ load(const std::string &name);

// ------------------------------------------------------------------ imports

// `import module as name`: native::as("np").
class As {
public:
    const char *name() const { return name_; }

private:
    friend As as(const char *name);
    As(const char *name, int) : name_(name) {}
    const char *name_;
};
inline As as(const char *name) { return As(name, 0); }

// One name of a `from module import ...`: "lit", or {"when", "spark_when"}
// for `when as spark_when`.
struct Imported {
    Imported(const char *name) : name(name), as(name) {}
    Imported(const char *name, const char *as) : name(name), as(as) {}
    const char *name;
    const char *as;
};

// One line of a module's import block.
class Import {
public:
    // import module (a dotted one binds its top package, as the statement does)
    Import(const char *module) : module_(module) {}
    // import module as alias
    Import(const char *module, As alias) : module_(module), alias_(alias.name()) {}
    // from module import names
    Import(const char *module, std::initializer_list<Imported> names) : module_(module), names_(names) {}

private:
    friend void imports(py::module_ &m, std::initializer_list<Import> block);
    const char *module_;
    const char *alias_ = nullptr;
    std::vector<Imported> names_;
};

// A module's import block, bound in `m` in the order written. The package's
// own modules (`spark`, `spark.*`) are loaded as load() does; the others by
// the import system. A missing name raises the interpreter's ImportError.
void imports(py::module_ &m, std::initializer_list<Import> block);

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
    // The module's current binding of `name`: NameError when it has none, and
    // an error of the look-up itself passed on.
    py::object operator[](const char *name) const;

private:
    const char *module_;
    mutable PyObject *dict_ = nullptr;
};

// An imported module or one of its attributes, imported once per interpreter
// on first use (a failed import is not remembered).
py::object import(const char *module, const char *attr = nullptr);

// ------------------------------------------------------------------- errors

[[noreturn]] void raise(PyObject *type, const std::string &message);
[[noreturn]] void raise(py::handle type, const std::string &message);
[[noreturn]] void raise_from(PyObject *type, const std::string &message, py::error_already_set &cause);
[[noreturn]] inline void value_error(const std::string &message) { raise(PyExc_ValueError, message); }

// Inside a catch block: sets the Python error for the exception being
// handled, through pybind11's translators (std::out_of_range -> IndexError,
// std::invalid_argument -> ValueError, ...). Thread cancellation passes.
void set_error_from_current_exception();

// ------------------------------------------------------------------- python

// A builtin of the interpreter: builtin("sorted").
py::object builtin(const char *name);
// The interpreter's truth test, `a == b` and `a != b` taken by truth value,
// and `item in container`.
bool truthy(py::handle value);
bool equals(py::handle a, py::handle b);
bool not_equals(py::handle a, py::handle b);
bool contains(py::handle container, py::handle item);
// `container[index]` for an integer index, as the interpreter subscripts.
py::object item(py::handle container, Py_ssize_t index);
// str(obj) as the interpreter writes it.
std::string str(py::handle obj);
// The items without repeats, each where it first occurs: list(dict.fromkeys(items)).
py::list distinct(py::handle items);
// The distinct items that none of `excluded` holds, in the items' order: a
// set difference whose order is that of the items, the same in every run.
py::list distinct_without(py::handle items, std::initializer_list<py::handle> excluded);
// str() of the set of the items, its members written in the items' order
// (the interpreter's own order follows the string hashes, which change from
// run to run): "{'age', 'sex'}"; "set()" without items.
std::string set_str(py::handle items);
// Keyword arguments built in order: kw({{"name", value}, ...}).
py::dict kw(std::initializer_list<std::pair<const char *, py::object>> items);

}  // namespace native
