// Modules of the package, the package entry, import blocks, imports held
// once, errors and small Python helpers.
#include <cstring>
#include <string_view>
#include <unordered_map>
#ifdef __GLIBCXX__
#include <cxxabi.h>
#endif

#include "native/native.h"

namespace native {

// ------------------------------------------------------------------ imports

namespace {
// Leaked on purpose: these references live as long as the interpreter, and
// no destructor runs after it is finalised.
std::unordered_map<std::string, PyObject *> &imported() {
    // Built on the first call, so code that runs during static initialisation can use the map as
    // well; later calls get the same one.
    static auto *held = new std::unordered_map<std::string, PyObject *>();
    return *held;
}
}  // namespace

py::object import(const char *module, const char *attr) {
    // A module and its attribute are held under separate keys, such as "functools" and
    // "functools:lru_cache". A module name has no colon, so the two forms can't collide.
    std::string key = attr ? std::string(module) + ":" + attr : std::string(module);
    auto &held = imported();
    if (auto it = held.find(key); it != held.end()) return py::reinterpret_borrow<py::object>(it->second);
    py::object value = py::module_::import(module);
    if (attr) value = value.attr(attr);
    // inc_ref gives the map a reference of its own beside the one returned. This line is reached
    // only once both the import and the attribute look-up have succeeded, so a failure leaves no
    // entry and the next call tries again.
    held.emplace(key, value.inc_ref().ptr());
    return value;
}

// ------------------------------------------------------------------- errors

void raise(PyObject *type, const std::string &message) {
    PyErr_SetString(type, message.c_str());
    // error_already_set takes the pending Python error over when it is constructed, so the error
    // has to be set before the throw.
    throw py::error_already_set();
}

void raise(py::handle type, const std::string &message) { raise(type.ptr(), message); }

void raise_from(PyObject *type, const std::string &message, py::error_already_set &cause) {
    // py::raise_from chains onto the pending error, so the cause goes back to the interpreter
    // first. The throw below then picks up the new error, with the cause as its __cause__.
    cause.restore();
    py::raise_from(type, message.c_str());
    throw py::error_already_set();
}

void set_error_from_current_exception() {
    try {
        // Rethrows the exception in flight to sort it by type. With no exception being handled,
        // this statement would end the process.
        throw;
#ifdef __GLIBCXX__
    } catch (abi::__forced_unwind &) {
        // The C++ runtime aborts if a catch-all swallows a forced unwind, so it has to travel on.
        throw;
#endif
    } catch (...) {
        py::detail::try_translate_exceptions();
    }
}

// ------------------------------------------------------------------- python

py::object builtin(const char *name) { return import("builtins", name); }

bool truthy(py::handle value) {
    // -1 means that the object's __bool__ or __len__ raised.
    int result = PyObject_IsTrue(value.ptr());
    if (result < 0) throw py::error_already_set();
    return result != 0;
}

namespace {
// The comparison may return any object, not just a bool, so its truth is tested separately and may
// raise too, as for a numpy array of several elements. There is no identity shortcut: a NaN
// compared with itself is not equal.
bool compare(py::handle a, py::handle b, int op) {
    PyObject *result = PyObject_RichCompare(a.ptr(), b.ptr(), op);
    if (!result) throw py::error_already_set();
    return truthy(py::reinterpret_steal<py::object>(result));
}
}  // namespace

bool equals(py::handle a, py::handle b) { return compare(a, b, Py_EQ); }
// Asks the objects for != rather than negating ==, since a class may define the two independently.
bool not_equals(py::handle a, py::handle b) { return compare(a, b, Py_NE); }

bool contains(py::handle container, py::handle item) {
    int result = PySequence_Contains(container.ptr(), item.ptr());
    if (result < 0) throw py::error_already_set();
    return result != 0;
}

py::object item(py::handle container, Py_ssize_t index) {
    py::object key = py::reinterpret_steal<py::object>(PyLong_FromSsize_t(index));
    if (!key) throw py::error_already_set();
    // The index reaches __getitem__ unchanged: -1 is the last element of a list, but simply the
    // key -1 in a dict.
    PyObject *value = PyObject_GetItem(container.ptr(), key.ptr());
    if (!value) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

std::string str(py::handle obj) { return py::str(obj).cast<std::string>(); }

// Dict keys keep their first position, so ["b", "a", "b"] gives ["b", "a"]. The items must be
// hashable.
py::list distinct(py::handle items) { return builtin("list")(builtin("dict").attr("fromkeys")(items)); }

py::list distinct_without(py::handle items, std::initializer_list<py::handle> excluded) {
    py::set left_out;
    // An excluded entry is itself an iterable of names; a bare string would be taken character by
    // character. With items ["a", "b", "a", "c"] and one exclusion ["b"], the result is ["a",
    // "c"].
    for (py::handle names : excluded)
        for (py::handle name : names) left_out.add(name);
    py::list kept;
    for (py::handle name : distinct(items))
        if (!left_out.contains(name)) kept.append(name);
    return kept;
}

std::string set_str(py::handle items) {
    py::list members = distinct(items);
    // Without this case the result would be "{}", which is how an empty dict is written.
    if (members.empty()) return "set()";
    py::list texts;
    for (py::handle member : members) texts.append(py::repr(member));
    return "{" + str(py::str(", ").attr("join")(texts)) + "}";
}

py::dict kw(std::initializer_list<std::pair<const char *, py::object>> items) {
    py::dict d;
    for (const auto &[name, value] : items) d[name] = value;
    return d;
}

// ---------------------------------------------------------------- namespace

void Namespace::attach(py::module_ &m) {
    PyObject *dict = PyModule_GetDict(m.ptr());
    // The new dict is retained before the old one is released, so attaching the same module again
    // can't free it in between.
    Py_INCREF(dict);
    Py_XDECREF(dict_);
    dict_ = dict;
}

py::object Namespace::operator[](const char *name) const {
    if (!dict_) raise(PyExc_ImportError, std::string("module ") + module_ + " is not loaded");
    py::str key(name);
    // Null has two meanings here: a failed look-up leaves an error pending, a missing name
    // doesn't. Only the module's own dict is searched, not the builtins.
    PyObject *value = PyDict_GetItemWithError(dict_, key.ptr());  // borrowed
    if (!value) {
        if (PyErr_Occurred()) throw py::error_already_set();
        raise(PyExc_NameError, std::string("name '") + name + "' is not defined");
    }
    return py::reinterpret_borrow<py::object>(value);
}

// ------------------------------------------------------------------ modules

py::module_ new_module(const std::string &name, bool package) {
    auto m = py::reinterpret_steal<py::module_>(PyModule_New(name.c_str()));
    if (!m) throw py::error_already_set();
    set_module_identity(m, name, package);
    return m;
}

void set_module_identity(py::module_ &m, const std::string &name, bool package) {
    auto dot = name.rfind('.');
    // A package is its own __package__, while a plain module names its parent: "spark.model" gives
    // "spark", and a name without a dot gives an empty string.
    m.attr("__package__") = package ? name : (dot == std::string::npos ? std::string() : name.substr(0, dot));
    m.attr("__spec__") = import("importlib.machinery", "ModuleSpec")(name, py::none(), py::arg("is_package") = package);
    // Having __path__ is what marks a package for the import system. As the list is empty, a path
    // search finds no submodules through it.
    if (package) m.attr("__path__") = py::list();
}

py::module_ load(const std::string &name) {
    py::dict sys_modules = import("sys", "modules");
    if (sys_modules.contains(name)) return sys_modules[py::str(name)].cast<py::module_>();

    const ModuleDef *def = nullptr;
    for (const auto &d : modules())
        if (name == d.name) def = &d;
    if (!def) raise(PyExc_ModuleNotFoundError, "No module named '" + name + "'");

    auto dot = name.rfind('.');
    py::module_ parent;
    // Parents come first, as in a normal import; the recursion ends at a name without a dot.
    if (dot != std::string::npos) parent = load(name.substr(0, dot));

    py::module_ m = new_module(name, def->package);
    // Registered before the initialiser runs, so an import that circles back here gets this module
    // instead of starting a second load.
    sys_modules[py::str(name)] = m;
    try {
        def->init(m);
    } catch (...) {
        // As the import system does, a module that failed to load leaves sys.modules.
        if (PyDict_DelItemString(sys_modules.ptr(), name.c_str()) != 0) PyErr_Clear();
        throw;
    }
    // Reached only after a successful initialisation. For "spark.model", the parent "spark" gets
    // the attribute "model".
    if (parent) parent.attr(py::str(name.substr(dot + 1))) = m;
    return m;
}

// ------------------------------------------------------------ package entry

namespace {

// Removes `package` and every `package.*` entry from sys.modules, keeping the
// error being raised.
void forget_package(const char *package) {
    PyObject *type, *value, *traceback;
    // Sets the pending error aside, because the calls below must not run with one set and may
    // clear their own.
    PyErr_Fetch(&type, &value, &traceback);
    PyObject *sys_modules = PySys_GetObject("modules");  // borrowed
    if (sys_modules) {
        std::string_view top(package);
        // The matching keys are collected first, since a dict must not change size while
        // PyDict_Next walks it. The list also keeps the keys alive during deletion.
        PyObject *names = PyList_New(0);
        PyObject *key, *entry;
        Py_ssize_t pos = 0;
        while (names && PyDict_Next(sys_modules, &pos, &key, &entry)) {
            const char *name = PyUnicode_Check(key) ? PyUnicode_AsUTF8(key) : nullptr;
            if (!name) {
                PyErr_Clear();
                continue;
            }
            std::string_view n(name);
            // The dot check keeps unrelated names that share the prefix: for "spark",
            // "spark.model" matches and "sparkling" doesn't.
            if ((n == top || (n.starts_with(top) && n.size() > top.size() && n[top.size()] == '.')) &&
                PyList_Append(names, key) != 0)
                PyErr_Clear();
        }
        for (Py_ssize_t i = 0; names && i < PyList_GET_SIZE(names); ++i)
            if (PyDict_DelItem(sys_modules, PyList_GET_ITEM(names, i)) != 0) PyErr_Clear();
        Py_XDECREF(names);
    }
    PyErr_Restore(type, value, traceback);
}

}  // namespace

// The caller is the interpreter's C code, which no C++ exception may cross, so failures end up as
// a Python error and a null return.
PyObject *package_entry(PyModuleDef &def) {
    try {
        const ModuleDef *package = nullptr;
        for (const auto &d : modules())
            if (std::string_view(d.name) == def.m_name) package = &d;
        if (!package) raise(PyExc_ImportError, std::string("no initialiser for '") + def.m_name + "'");
        auto m = py::reinterpret_steal<py::module_>(PyModule_Create(&def));
        if (!m) throw py::error_already_set();
        set_module_identity(m, def.m_name, package->package);
        // Must precede the initialiser: load() of a submodule looks its parent up in sys.modules
        // and has to find this very object.
        py::dict(import("sys", "modules"))[def.m_name] = m;
        package->init(m);
        return m.release().ptr();
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (...) {
        set_error_from_current_exception();
    }
    // Submodules that finished loading before the failure go as well, so a new import starts
    // afresh instead of mixing old and new modules.
    forget_package(def.m_name);
    return nullptr;
}

// ------------------------------------------------------------ import block

namespace {

// A name below a listed module counts even if it isn't listed itself, so an unknown "spark.x" goes
// to load() and raises ModuleNotFoundError there.
bool in_package(std::string_view module) {
    for (const auto &d : modules()) {
        std::string_view top(d.name);
        if (module == top || (module.starts_with(top) && module.size() > top.size() && module[top.size()] == '.'))
            return true;
    }
    return false;
}

// `module` itself: the package's own through load(), any other through the
// import system with the names of a `from module import ...` in its fromlist.
py::object imported_module(const char *module, const std::vector<Imported> &names) {
    if (in_package(module)) return load(module);
    py::tuple fromlist(names.size());
    for (size_t i = 0; i < names.size(); ++i) fromlist[i] = py::str(names[i].name);
    // With names given, the import system returns the dotted module itself and also tries to
    // import submodules of a package that the names refer to.
    PyObject *found = PyImport_ImportModuleLevel(module, nullptr, nullptr, names.empty() ? nullptr : fromlist.ptr(), 0);
    if (!found) throw py::error_already_set();
    py::object result = py::reinterpret_steal<py::object>(found);
    // Without a fromlist the import system returns the top package.
    if (names.empty() && std::strchr(module, '.')) result = py::module_::import(module);
    return result;
}

// `from module import name`: the attribute, or the interpreter's ImportError.
py::object imported_name(py::handle source, const char *module, const char *name) {
    PyObject *value = PyObject_GetAttrString(source.ptr(), name);
    if (value) return py::reinterpret_steal<py::object>(value);
    // Only a missing attribute becomes an ImportError; an error raised while computing the
    // attribute passes through unchanged.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    py::object file = py::getattr(source, "__file__", py::none());
    std::string location = file.is_none() ? "unknown location" : str(file);
    std::string message = std::string("cannot import name '") + name + "' from '" + module + "' (" + location + ")";
    py::str text(message), module_name(module);
    PyErr_SetImportError(text.ptr(), module_name.ptr(), file.is_none() ? nullptr : file.ptr());
    throw py::error_already_set();
}

}  // namespace

void imports(py::module_ &m, std::initializer_list<Import> block) {
    for (const Import &line : block) {
        py::object source = imported_module(line.module_, line.names_);
        if (!line.names_.empty()) {
            for (const Imported &name : line.names_) m.attr(name.as) = imported_name(source, line.module_, name.name);
        } else if (line.alias_) {
            m.attr(line.alias_) = source;
        } else {
            std::string_view module(line.module_);
            // "pyspark.sql" binds "pyspark"; without a dot, find gives npos and substr keeps the
            // whole name. The full dotted module was already loaded above.
            std::string top(module.substr(0, module.find('.')));
            m.attr(top.c_str()) = in_package(module) ? py::object(load(top)) : py::object(py::module_::import(top.c_str()));
        }
    }
}

}  // namespace native
