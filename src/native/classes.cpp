// Python classes made from C++: types.new_class with the namespace filled in
// member order, so host generics (SimpleDataset[DataFrame, DataFrame]) and
// their metaclasses work as for a class statement.
#include "native/native.h"

namespace native {

ClassBuilder::ClassBuilder(const std::string &module, const char *name, py::tuple bases, const char *doc)
    : module_(module), name_(name), bases_(std::move(bases)), doc_(doc) {}

py::object ClassBuilder::make(const Spec &spec, Impl impl) const {
    return function(module_, spec, std::move(impl), name_ + "." + spec.name);
}

ClassBuilder &ClassBuilder::method(const Spec &spec, Impl impl) {
    return attr(spec.name, make(spec, std::move(impl)));
}

namespace {
py::object lru_cache_128() { return import("functools", "lru_cache")(py::arg("maxsize") = 128); }
}  // namespace

ClassBuilder &ClassBuilder::memoised(const Spec &spec, Impl impl) {
    return attr(spec.name, lru_cache_128()(make(spec, std::move(impl))));
}

ClassBuilder &ClassBuilder::property(const char *name, Impl getter, const char *doc) {
    py::object fget = make({name, {arg("self")}, doc}, std::move(getter));
    return attr(name, import("builtins", "property")(fget));
}

ClassBuilder &ClassBuilder::memoised_property(const char *name, Impl getter, const char *doc) {
    py::object fget = lru_cache_128()(make({name, {arg("self")}, doc}, std::move(getter)));
    return attr(name, import("builtins", "property")(fget));
}

ClassBuilder &ClassBuilder::property(const char *name, Impl getter, Impl setter, const char *doc,
                                     std::vector<arg> setter_params) {
    if (setter_params.empty()) setter_params = {arg("self"), arg("value")};
    py::object fget = make({name, {arg("self")}, doc}, std::move(getter));
    py::object fset = make({name, std::move(setter_params)}, std::move(setter));
    return attr(name, import("builtins", "property")(fget, fset));
}

ClassBuilder &ClassBuilder::classmethod(const Spec &spec, Impl impl, py::object decorator) {
    py::object f = make(spec, std::move(impl));
    if (decorator) f = decorator(f);
    return attr(spec.name, import("builtins", "classmethod")(f));
}

ClassBuilder &ClassBuilder::staticmethod(const Spec &spec, Impl impl, py::object decorator) {
    py::object f = make(spec, std::move(impl));
    if (decorator) f = decorator(f);
    return attr(spec.name, import("builtins", "staticmethod")(f));
}

ClassBuilder &ClassBuilder::attr(const char *name, py::object value) {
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
    return import("types", "new_class")(name_, bases_, py::dict(), exec_body);
}

}  // namespace native
