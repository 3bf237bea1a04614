// The native function type: a heap type whose instances carry a C++
// implementation, a parameter list bound the way the interpreter binds a
// def's, and a __dict__ holding their Python identity.
#include "native/native.h"

#include <structmember.h>

#include <cstring>
#include <new>

namespace native {

// Implements Python callables backed by C++ functions that behave like a def. make_function turns
// a Spec into a Binder, builds the matching inspect signature and wraps both in a
// garbage-collected FunctionObject. On each call function_vectorcall has bind place the arguments
// into one slot per parameter, then hands the filled Call to the implementation and turns C++
// exceptions into Python errors. The Binder is owned by its function object and is only read
// during calls.
struct Binder {
    std::string qualname;
    std::vector<arg> params;
    Py_ssize_t n_positional = 0;  // positional-only and positional-or-keyword
    // Index of the *args parameter, or -1 when there is none; var_keyword does the same for
    // **kwargs. bind tests for a negative value before using either as an index.
    Py_ssize_t var_positional = -1;
    Py_ssize_t var_keyword = -1;
    Impl impl;

    Py_ssize_t index(const char *name) const {
        for (size_t i = 0; i < params.size(); ++i)
            if (params[i].name == name) return static_cast<Py_ssize_t>(i);
        return -1;
    }
};

// Resolves a name to its position in the list, the same index bind uses for its value slots. An
// unknown name raises TypeError.
Param Spec::param(const char *wanted) const {
    for (size_t i = 0; i < params.size(); ++i)
        if (params[i].name == wanted) return Param{i};
    raise(PyExc_TypeError, name + "() has no parameter '" + wanted + "'");
}

namespace detail {

// Compares the C++ implementation's parameter count and types with the declared signature. Only
// variadics at the end may be left out: for (pred, label, data, **kwargs) the count may be 3 or 4,
// while in (a, *args, flag) the *args is not at the end and all 3 are needed.
void check_implementation(const Spec &spec, const std::string &qualname, size_t count, const Accepts *kinds) {
    const std::vector<arg> &params = spec.params;
    size_t required = params.size();
    auto variadic = [](ParameterKind kind) { return kind == ParameterKind::var_positional || kind == ParameterKind::var_keyword; };
    while (required > 0 && variadic(params[required - 1].kind)) --required;
    auto parameters = [](size_t n) { return std::to_string(n) + (n == 1 ? " parameter" : " parameters"); };
    if (count < required || count > params.size())
        raise(PyExc_TypeError, qualname + "(): the implementation takes " + parameters(count) + ", the signature has " +
                                   std::to_string(params.size()) +
                                   (required < params.size() ? " (" + std::to_string(required) + " without *args and **kwargs)" : ""));
    for (size_t i = 0; i < count; ++i) {
        ParameterKind kind = params[i].kind;
        // A C++ parameter typed as a tuple or dict is accepted only for *args or **kwargs, because
        // bind itself creates those two objects; an ordinary argument can be of any type the
        // caller passes.
        bool fits = kinds[i] == Accepts::any || (kinds[i] == Accepts::tuple && kind == ParameterKind::var_positional) ||
                    (kinds[i] == Accepts::dict && kind == ParameterKind::var_keyword);
        if (!fits)
            raise(PyExc_TypeError, qualname + "(): the implementation takes parameter '" + params[i].name + "' as " +
                                       (kinds[i] == Accepts::tuple ? "a tuple" : "a dict") + ", which only *args (a tuple) or **kwargs (a dict) is");
    }
}

}  // namespace detail

namespace {

// Plain C layout, since instances are allocated by the interpreter and no C++ constructor runs.
// The object owns dict and binder, and function_dealloc releases both.
struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject *dict;
    PyObject *weakrefs;
    Binder *binder;
};

[[noreturn]] void type_error(const Binder &b, const std::string &text) {
    raise(PyExc_TypeError, b.qualname + "() " + text);
}

// Follows the interpreter's wording: two names give 'a' and 'b', three give 'a', 'b', and 'c'.
std::string quoted_list(const std::vector<std::string> &names) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += "'" + names[i] + "'";
    }
    return out;
}

// Binds a vectorcall's arguments to the parameters, with the interpreter's
// checks in its order and its messages.
void bind(const Binder &b, PyObject *const *args, size_t nargsf, PyObject *kwnames, Call &call) {
    // The macro strips the flag bit that vectorcall callers may set in nargsf, so the raw value
    // must not be used as a count.
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    auto &values = call.values_;
    // An empty slot means "not given yet", and the later checks depend on it. The tests look at
    // the pointer, not at Python truth, so a passed None, 0 or empty tuple counts as given.
    values.resize(b.params.size());
    call.binder_ = &b;

    // Surplus positional arguments are passed over here and reported only after the keywords,
    // because the interpreter raises keyword errors first.
    for (Py_ssize_t i = 0; i < nargs && i < b.n_positional; ++i) values[i] = py::reinterpret_borrow<py::object>(args[i]);
    if (b.var_positional >= 0) {
        // With 2 positional parameters and 5 arguments, the last 3 go into the tuple; with 2 or
        // fewer arguments the tuple is empty.
        Py_ssize_t extra = nargs > b.n_positional ? nargs - b.n_positional : 0;
        py::tuple rest(extra);
        for (Py_ssize_t i = 0; i < extra; ++i) rest[i] = py::reinterpret_borrow<py::object>(args[b.n_positional + i]);
        values[b.var_positional] = std::move(rest);
    }
    py::dict extra_kw;
    // The slot and extra_kw refer to the same dict, so keywords added in the loop below show up in
    // the bound value.
    if (b.var_keyword >= 0) values[b.var_keyword] = extra_kw;

    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    std::vector<std::string> positional_only_as_kw;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k);
        const char *name = PyUnicode_AsUTF8(key);
        if (!name) throw py::error_already_set();
        // Vectorcall places keyword values right after the positional ones, in the order of
        // kwnames.
        PyObject *value = args[nargs + k];
        Py_ssize_t i = b.index(name);
        // Positional-only and variadic names do not count as a match. For (a, /, **kw), a call
        // with 1 and a=2 therefore binds a to 1 and puts a=2 into kw, as in a def.
        bool named = i >= 0 && (b.params[i].kind == ParameterKind::positional_or_keyword ||
                                b.params[i].kind == ParameterKind::keyword_only);
        if (named) {
            if (values[i]) type_error(b, std::string("got multiple values for argument '") + name + "'");
            values[i] = py::reinterpret_borrow<py::object>(value);
        } else if (b.var_keyword >= 0) {
            extra_kw[key] = py::reinterpret_borrow<py::object>(value);
        } else if (i >= 0 && b.params[i].kind == ParameterKind::positional_only) {
            // Collected rather than raised at once, so that one message can list all of them.
            positional_only_as_kw.emplace_back(name);
        } else {
            type_error(b, std::string("got an unexpected keyword argument '") + name + "'");
        }
    }
    if (!positional_only_as_kw.empty()) {
        std::string joined;
        for (size_t i = 0; i < positional_only_as_kw.size(); ++i) joined += (i ? ", " : "") + positional_only_as_kw[i];
        type_error(b, "got some positional-only arguments passed as keyword arguments: '" + joined + "'");
    }

    // Too many positional arguments and no *args to take them. With 3 positional parameters, one
    // of them with a default, and 4 arguments, the message says "takes from 2 to 3 positional
    // arguments but 4 were given".
    if (nargs > b.n_positional && b.var_positional < 0) {
        Py_ssize_t defaults = 0, kwonly_given = 0;
        for (Py_ssize_t i = 0; i < b.n_positional; ++i) defaults += b.params[i].default_value ? 1 : 0;
        // This count must come before defaults are filled in below, or keyword-only parameters the
        // caller never passed would be reported as given.
        for (size_t i = 0; i < b.params.size(); ++i)
            if (b.params[i].kind == ParameterKind::keyword_only && values[i]) ++kwonly_given;
        std::string sig = defaults ? "from " + std::to_string(b.n_positional - defaults) + " to " + std::to_string(b.n_positional)
                                   : std::to_string(b.n_positional);
        bool plural = defaults || b.n_positional != 1;
        std::string kwonly = kwonly_given ? std::string(" positional argument") + (nargs != 1 ? "s" : "") + " (and " +
                                                std::to_string(kwonly_given) + " keyword-only argument" +
                                                (kwonly_given != 1 ? "s" : "") + ")"
                                          : "";
        type_error(b, "takes " + sig + " positional argument" + (plural ? "s" : "") + " but " + std::to_string(nargs) +
                          kwonly + (nargs == 1 && !kwonly_given ? " was" : " were") + " given");
    }

    std::vector<std::string> missing_positional, missing_kwonly;
    for (size_t i = 0; i < b.params.size(); ++i) {
        // Slots for *args and **kwargs were filled above even when nothing was passed, so they are
        // never reported as missing.
        if (values[i]) continue;
        const arg &p = b.params[i];
        if (p.default_value) {
            // The same default object is used for each call, as with a def, so changes to a
            // mutable default persist between calls.
            values[i] = p.default_value;
        } else if (p.kind == ParameterKind::keyword_only) {
            missing_kwonly.push_back(p.name);
        } else {
            missing_positional.push_back(p.name);
        }
    }
    // The first non-empty list raises, so missing positional arguments are reported ahead of
    // keyword-only ones.
    for (auto *missing : {&missing_positional, &missing_kwonly}) {
        if (missing->empty()) continue;
        const char *kind = missing == &missing_positional ? "positional" : "keyword-only";
        type_error(b, "missing " + std::to_string(missing->size()) + " required " + kind + " argument" +
                          (missing->size() == 1 ? "" : "s") + ": " + quoted_list(*missing));
    }
}

// Called from C, so no C++ exception may leave it: each one becomes a Python error and a null
// return. On success release hands the caller the reference it is due.
PyObject *function_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    const Binder &b = *reinterpret_cast<FunctionObject *>(self)->binder;
    try {
        Call call;
        bind(b, args, nargsf, kwnames, call);
        return b.impl(call).release().ptr();
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (...) {
        set_error_from_current_exception();
    }
    return nullptr;
}

// Makes the function act as a method. Access through a class passes no instance and returns the
// function itself; access through an instance returns a bound method that supplies self.
PyObject *function_descr_get(PyObject *self, PyObject *obj, PyObject *) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject *function_repr(PyObject *self) {
    const Binder &b = *reinterpret_cast<FunctionObject *>(self)->binder;
    return PyUnicode_FromFormat("<function %s at %p>", b.qualname.c_str(), self);
}

// Pickles by reference: the interpreter looks the qualified name up in
// __module__.
PyObject *function_reduce(PyObject *self, PyObject *) {
    return PyObject_GetAttrString(self, "__qualname__");
}

int function_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(reinterpret_cast<FunctionObject *>(self)->dict);
    // Instances of a heap type hold a reference to their type, so the collector has to see it to
    // find cycles that run through the type.
    Py_VISIT(Py_TYPE(self));
    return 0;
}

int function_clear(PyObject *self) {
    Py_CLEAR(reinterpret_cast<FunctionObject *>(self)->dict);
    return 0;
}

// The order matters: untracking first keeps the collector away from a half-destroyed object, and
// weak references are cleared while it is still intact. The type is saved beforehand because self
// cannot be read after tp_free, and its reference is dropped last.
void function_dealloc(PyObject *self) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (f->weakrefs) PyObject_ClearWeakRefs(self);
    function_clear(self);
    delete f->binder;
    f->binder = nullptr;
    type->tp_free(self);
    Py_DECREF(type);
}

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// PyType_FromSpec recognises these special names and takes from them the offsets of the vectorcall
// pointer, instance dict and weak reference list; without them the type would not know these
// fields exist.
PyMemberDef function_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef function_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Made once per process; module loads that fail and are retried reuse it.
PyTypeObject *function_type() {
    // Set only after creation succeeds, so a failed attempt leaves it null and the next call tries
    // again.
    static PyTypeObject *type = nullptr;
    if (type) return type;
    PyType_Slot slots[] = {
        {Py_tp_call, reinterpret_cast<void *>(PyVectorcall_Call)},
        {Py_tp_descr_get, reinterpret_cast<void *>(function_descr_get)},
        {Py_tp_repr, reinterpret_cast<void *>(function_repr)},
        {Py_tp_traverse, reinterpret_cast<void *>(function_traverse)},
        {Py_tp_clear, reinterpret_cast<void *>(function_clear)},
        {Py_tp_dealloc, reinterpret_cast<void *>(function_dealloc)},
        {Py_tp_methods, function_methods},
        {Py_tp_members, function_members},
        {Py_tp_getset, function_getset},
        {0, nullptr},
    };
    // The method descriptor flag lets the interpreter call obj.f(x) with obj as first argument
    // without making a bound method, which gives the same result as function_descr_get. Python
    // code cannot instantiate the type, so no instance appears without a binder.
    PyType_Spec spec = {
        "spark.native_function",
        sizeof(FunctionObject),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
            Py_TPFLAGS_DISALLOW_INSTANTIATION,
        slots,
    };
    PyObject *made = PyType_FromSpec(&spec);
    if (!made) throw py::error_already_set();
    type = reinterpret_cast<PyTypeObject *>(made);
    return type;
}

py::object parameter_kind(ParameterKind kind) {
    py::object P = import("inspect", "Parameter");
    switch (kind) {
        case ParameterKind::positional_only: return P.attr("POSITIONAL_ONLY");
        case ParameterKind::positional_or_keyword: return P.attr("POSITIONAL_OR_KEYWORD");
        case ParameterKind::var_positional: return P.attr("VAR_POSITIONAL");
        case ParameterKind::keyword_only: return P.attr("KEYWORD_ONLY");
        case ParameterKind::var_keyword: return P.attr("VAR_KEYWORD");
    }
    return py::none();
}

}  // namespace

py::object detail::make_function(const std::string &module, const Spec &spec, Impl impl, const std::string &qualname) {
    auto binder = std::make_unique<Binder>();
    binder->qualname = qualname.empty() ? spec.name : qualname;
    binder->params = spec.params;
    binder->impl = std::move(impl);
    // For (self, x, *args, flag) this gives n_positional 2 and var_positional 2, while var_keyword
    // stays -1. Using i + 1 as a count is right only if positional parameters come first.
    for (size_t i = 0; i < binder->params.size(); ++i) {
        ParameterKind k = binder->params[i].kind;
        if (k == ParameterKind::positional_only || k == ParameterKind::positional_or_keyword)
            binder->n_positional = static_cast<Py_ssize_t>(i + 1);
        if (k == ParameterKind::var_positional) binder->var_positional = static_cast<Py_ssize_t>(i);
        if (k == ParameterKind::var_keyword) binder->var_keyword = static_cast<Py_ssize_t>(i);
    }

    py::object Parameter = import("inspect", "Parameter");
    py::object empty = Parameter.attr("empty");
    py::list parameters;
    py::dict annotations;
    for (const arg &p : binder->params) {
        py::dict options;
        // Absent defaults and annotations are left out so that inspect applies its own empty
        // marker. A default of None is a real object, passes this test and is recorded.
        if (p.default_value) options["default"] = p.default_value;
        if (p.annotation) {
            options["annotation"] = p.annotation;
            annotations[py::str(p.name)] = p.annotation;
        }
        parameters.append(Parameter(p.name, parameter_kind(p.kind), **options));
    }
    py::dict sig_options;
    if (spec.returns) {
        sig_options["return_annotation"] = spec.returns;
        annotations["return"] = spec.returns;
    }
    // Signature raises ValueError when parameters are out of order, for example *args ahead of a
    // positional one, so a bad spec fails here before a function object exists. bind relies on
    // that order.
    py::object signature = import("inspect", "Signature")(parameters, **sig_options);

    PyTypeObject *type = function_type();
    // The allocator leaves the struct's own fields uninitialised, so each is set before tracking,
    // after which the collector may visit the object. The binder is released only once allocation
    // has succeeded; until then the unique_ptr frees it on failure.
    auto *f = PyObject_GC_New(FunctionObject, type);
    if (!f) throw py::error_already_set();
    f->vectorcall = function_vectorcall;
    f->dict = nullptr;
    f->weakrefs = nullptr;
    f->binder = binder.release();
    PyObject_GC_Track(reinterpret_cast<PyObject *>(f));
    py::object result = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(f));

    // These entries supply what Python code and inspect read from a def. If building them throws,
    // result destroys the function with its dict still null, which function_clear accepts.
    py::dict dict;
    dict["__name__"] = py::str(spec.name);
    dict["__qualname__"] = py::str(f->binder->qualname);
    dict["__module__"] = py::str(module);
    dict["__doc__"] = spec.doc ? py::object(py::str(spec.doc)) : py::object(py::none());
    dict["__annotations__"] = annotations;
    dict["__signature__"] = signature;
    f->dict = dict.release().ptr();
    return result;
}

}  // namespace native
