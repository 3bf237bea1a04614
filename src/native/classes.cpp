// Python classes made from C++: types.new_class with the namespace filled in
// member order, so host generics (SimpleDataset[DataFrame, DataFrame]) and
// their metaclasses work as for a class statement.
#include "native/native.h"

namespace native {

// ----------------------------------------------------------------- class cell

// A weak reference to the class once built. Its one reference is left to the
// interpreter on purpose: a cell may outlive it in a function's implementation.
struct ClassCell::State {
    PyObject *weak = nullptr;
    std::string qualname;
};

py::object ClassCell::get() const {
    if (!state_ || !state_->weak)
        raise(PyExc_RuntimeError, "class " + (state_ ? state_->qualname : std::string("?")) + " is not built yet");
    PyObject *cls = PyWeakref_GetObject(state_->weak);  // borrowed
    if (!cls) throw py::error_already_set();
    if (cls == Py_None) raise(PyExc_ReferenceError, "class " + state_->qualname + " no longer exists");
    return py::reinterpret_borrow<py::object>(cls);
}

py::object ClassCell::super(py::handle obj) const { return builtin("super")(get(), obj); }

// ------------------------------------------------------------------ builder

ClassBuilder::ClassBuilder(const std::string &module, const char *name, py::tuple bases, const char *doc)
    : module_(module), name_(name), bases_(std::move(bases)), doc_(doc) {
    cell_.state_ = std::make_shared<ClassCell::State>();
    cell_.state_->qualname = name_;
}

ClassCell ClassBuilder::cell() const { return cell_; }

Spec ClassBuilder::getter_spec(const Spec &spec) {
    Spec getter = spec;
    if (getter.params.empty()) getter.params = {arg("self")};
    return getter;
}

Spec ClassBuilder::setter_spec(const Spec &spec, std::vector<arg> params) {
    if (params.empty()) params = {arg("self"), arg("value")};
    return Spec{spec.name, std::move(params)};
}

py::object ClassBuilder::memo(py::object f) { return import("functools", "lru_cache")(py::arg("maxsize") = 128)(f); }

py::object ClassBuilder::property_of(py::object fget, py::object fset) {
    if (fset) return builtin("property")(fget, fset);
    return builtin("property")(fget);
}

py::object ClassBuilder::wrapped(const char *kind, py::object f, const py::object &decorator) {
    if (decorator) f = decorator(f);
    return builtin(kind)(f);
}

ClassBuilder &ClassBuilder::attr(const std::string &name, py::object value) {
    for (auto &member : members_) {
        if (member.first == name) {
            member.second = std::move(value);
            return *this;
        }
    }
    members_.emplace_back(name, std::move(value));
    return *this;
}

py::object ClassBuilder::build() {
    // exec_body fills the namespace before the class is created, as a class
    // statement's body would.
    auto members = members_;
    std::string module = module_, qualname = name_;
    const char *doc = doc_;
    py::cpp_function exec_body([members, module, qualname, doc](py::object ns) {
        ns["__module__"] = py::str(module);
        ns["__qualname__"] = py::str(qualname);
        ns["__doc__"] = doc ? py::object(py::str(doc)) : py::object(py::none());
        for (const auto &[name, value] : members) ns[py::str(name)] = value;
    });
    py::object built = import("types", "new_class")(name_, bases_, py::dict(), exec_body);
    PyObject *weak = PyWeakref_NewRef(built.ptr(), nullptr);
    if (!weak) throw py::error_already_set();
    cell_.state_->weak = weak;
    return built;
}

}  // namespace native
