// Modules of the package, imports held once, errors and small Python helpers.
#include <unordered_map>

#include "native/native.h"

namespace native {

// ------------------------------------------------------------------ imports

namespace {
// Leaked on purpose: these references live as long as the interpreter, and
// no destructor runs after it is finalised.
std::unordered_map<std::string, PyObject *> &imported() {
    static auto *held = new std::unordered_map<std::string, PyObject *>();
    return *held;
}
}  // namespace

py::object import(const char *module, const char *attr) {
    std::string key = attr ? std::string(module) + ":" + attr : std::string(module);
    auto &held = imported();
    if (auto it = held.find(key); it != held.end()) return py::reinterpret_borrow<py::object>(it->second);
    py::object value = py::module_::import(module);
    if (attr) value = value.attr(attr);
    held.emplace(key, value.inc_ref().ptr());
    return value;
}

// ------------------------------------------------------------------- errors

void raise(PyObject *type, const std::string &message) {
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

void raise(py::handle type, const std::string &message) { raise(type.ptr(), message); }

void raise_from(PyObject *type, const std::string &message, py::error_already_set &cause) {
    cause.restore();
    py::raise_from(type, message.c_str());
    throw py::error_already_set();
}

// ------------------------------------------------------------------- python

py::object builtin(const char *name) { return import("builtins", name); }

bool truthy(py::handle value) {
    int result = PyObject_IsTrue(value.ptr());
    if (result < 0) throw py::error_already_set();
    return result != 0;
}

namespace {
bool compare(py::handle a, py::handle b, int op) {
    PyObject *result = PyObject_RichCompare(a.ptr(), b.ptr(), op);
    if (!result) throw py::error_already_set();
    return truthy(py::reinterpret_steal<py::object>(result));
}
}  // namespace

bool equals(py::handle a, py::handle b) { return compare(a, b, Py_EQ); }
bool not_equals(py::handle a, py::handle b) { return compare(a, b, Py_NE); }

bool contains(py::handle container, py::handle item) {
    int result = PySequence_Contains(container.ptr(), item.ptr());
    if (result < 0) throw py::error_already_set();
    return result != 0;
}

std::string str(py::handle obj) { return py::str(obj).cast<std::string>(); }
std::string repr(py::handle obj) { return py::repr(obj).cast<std::string>(); }

py::dict kw(std::initializer_list<std::pair<const char *, py::object>> items) {
    py::dict d;
    for (const auto &[name, value] : items) d[name] = value;
    return d;
}

// ---------------------------------------------------------------- namespace

void Namespace::attach(py::module_ &m) {
    PyObject *dict = PyModule_GetDict(m.ptr());
    Py_INCREF(dict);
    Py_XDECREF(dict_);
    dict_ = dict;
}

py::object Namespace::operator[](const char *name) const {
    if (!dict_) raise(PyExc_ImportError, std::string("module ") + module_ + " is not loaded");
    PyObject *value = PyDict_GetItemString(dict_, name);  // borrowed
    if (!value) raise(PyExc_NameError, std::string("name '") + name + "' is not defined");
    return py::reinterpret_borrow<py::object>(value);
}

void Namespace::set(const char *name, py::handle value) const {
    if (!dict_) raise(PyExc_ImportError, std::string("module ") + module_ + " is not loaded");
    if (PyDict_SetItemString(dict_, name, value.ptr()) != 0) throw py::error_already_set();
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
    m.attr("__package__") = package ? name : (dot == std::string::npos ? std::string() : name.substr(0, dot));
    m.attr("__spec__") = import("importlib.machinery", "ModuleSpec")(name, py::none(), py::arg("is_package") = package);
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
    if (dot != std::string::npos) parent = load(name.substr(0, dot));

    py::module_ m = new_module(name, def->package);
    sys_modules[py::str(name)] = m;
    try {
        def->init(m);
    } catch (...) {
        // As the import system does, a module that failed to load leaves sys.modules.
        if (PyDict_DelItemString(sys_modules.ptr(), name.c_str()) != 0) PyErr_Clear();
        throw;
    }
    if (parent) parent.attr(py::str(name.substr(dot + 1))) = m;
    return m;
}

std::vector<py::object> from_import(const std::string &name, std::initializer_list<const char *> names) {
    py::module_ m = load(name);
    std::vector<py::object> values;
    for (const char *attr : names) {
        if (!py::hasattr(m, attr))
            raise(PyExc_ImportError, std::string("cannot import name '") + attr + "' from '" + name + "'");
        values.push_back(m.attr(attr));
    }
    return values;
}

}  // namespace native

namespace native {

void import_into(py::module_ &target, const std::string &name, std::initializer_list<const char *> names) {
    auto values = from_import(name, names);
    auto value = values.begin();
    for (const char *attr : names) target.attr(attr) = *value++;
}

}  // namespace native
