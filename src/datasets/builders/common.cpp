// Shared pieces of the two dataset builders.
#include "datasets/builders/common.h"

#include <array>

namespace spark::builders {

void remove_first(py::handle names, py::handle item) {
    if (native::contains(names, item)) names.attr("remove")(item);
}

void dataset_error(const native::Namespace &module, const std::string &message) {
    native::raise(module["DatasetError"], message);
}

namespace {

// `a, b, c = values`, with the interpreter's messages when there are not three.
std::array<py::object, 3> unpack_three(py::handle values) {
    py::object it = py::reinterpret_steal<py::object>(PyObject_GetIter(values.ptr()));
    if (!it) throw py::error_already_set();
    std::array<py::object, 3> items;
    for (size_t taken = 0; taken < items.size(); ++taken) {
        PyObject *item = PyIter_Next(it.ptr());
        if (!item) {
            if (PyErr_Occurred()) throw py::error_already_set();
            native::value_error("not enough values to unpack (expected 3, got " + std::to_string(taken) + ")");
        }
        items[taken] = py::reinterpret_steal<py::object>(item);
    }
    py::object extra = py::reinterpret_steal<py::object>(PyIter_Next(it.ptr()));
    if (extra) native::value_error("too many values to unpack (expected 3)");
    if (PyErr_Occurred()) throw py::error_already_set();
    return items;
}

bool has_rows(py::handle frame) { return !frame.is_none() && !native::equals(frame.attr("count")(), py::int_(0)); }

}  // namespace

void split_and_check_frames(const native::Namespace &module, py::handle builder) {
    if (py::len(builder.attr("splits")) > 0 && !builder.attr("feature_data").is_none()) {
        py::object parts = builder.attr("feature_data").attr("randomSplit")(builder.attr("splits"), builder.attr("random_seed"));
        auto [training, validation, testing] = unpack_three(parts);
        builder.attr("training_data") = training;
        builder.attr("validation_data") = validation;
        builder.attr("test_data") = testing;
    }
    for (const char *frame : {"training_data", "validation_data", "test_data"})
        if (has_rows(builder.attr(frame))) return;
    dataset_error(module, "No training, test or validation data provided.");
}

void refuse_prediction_as_label(const native::Namespace &module, py::handle prediction, py::handle label) {
    if (!prediction.is_none() && native::equals(prediction, label))
        dataset_error(module, "The prediction column cannot be the same as the target/label column");
}

py::object build_and_announce(const native::Namespace &module, py::object builder, py::handle prediction,
                              py::handle register_creation) {
    refuse_prediction_as_label(module, prediction, builder.attr("target_name"));
    py::object dataset = builder.attr("build")();
    if (native::truthy(register_creation)) module["handle_event"](module["Events"].attr("DATASET_CREATED"), dataset);
    return dataset;
}

}  // namespace spark::builders
