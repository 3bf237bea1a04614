// Shared pieces of the two dataset builders.
#include "datasets/builders/common.h"

#include "datasets/base_spark_dataset.h"
#include "datasets/splits.h"
#include "frames.h"

#include <array>
#include <cstring>
#include <utility>

namespace spark::builders {

using native::arg;

// Holds the steps common to the builders: checks that raise DatasetError, the factories' parameter
// lists, the translation of arguments into factory keywords, and the final build. In a configured
// call, HandOn gathers the keyword arguments, ConfiguredFactory passes them to the named factory
// and calls build on the result, and build_dataset splits the data where needed and creates the
// dataset. Classes and exceptions are looked up in the namespace passed in, so each builder's
// module must have imported the names used here.
void remove_first(py::handle names, py::handle item) {
    // One occurrence at most is removed. The test comes first because a Python list's remove
    // raises ValueError for an absent item.
    if (native::contains(names, item)) names.attr("remove")(item);
}

void dataset_error(const native::Namespace &module, const std::string &message) {
    native::raise(module["DatasetError"], message);
}


// ------------------------------------------------------------------ build

namespace {

// `a, b, c = values`, with the interpreter's messages when there are not three.
std::array<py::object, 3> unpack_three(py::handle values) {
    // PyObject_GetIter returns a new reference, or null with a Python error set; stealing it gives
    // the reference to `it`.
    py::object it = py::reinterpret_steal<py::object>(PyObject_GetIter(values.ptr()));
    if (!it) throw py::error_already_set();
    std::array<py::object, 3> items;
    for (size_t taken = 0; taken < items.size(); ++taken) {
        PyObject *item = PyIter_Next(it.ptr());
        if (!item) {
            // PyIter_Next returns null both at the end and on failure, and only the error flag
            // tells them apart. With two values, the third round stops here with taken = 2 and
            // reports "expected 3, got 2".
            if (PyErr_Occurred()) throw py::error_already_set();
            native::value_error("not enough values to unpack (expected 3, got " + std::to_string(taken) + ")");
        }
        items[taken] = py::reinterpret_steal<py::object>(item);
    }
    // One more read finds a fourth value. Null is the expected result, but it may also hide an
    // error, which the check after it raises.
    py::object extra = py::reinterpret_steal<py::object>(PyIter_Next(it.ptr()));
    if (extra) native::value_error("too many values to unpack (expected 3)");
    if (PyErr_Occurred()) throw py::error_already_set();
    return items;
}

// Counting runs a Spark job, so None is ruled out first.
bool has_rows(py::handle frame) { return !frame.is_none() && !native::equals(frame.attr("count")(), py::int_(0)); }

void split_and_check_frames(const native::Namespace &module, py::handle builder) {
    // Without split weights or without feature_data, the frames already on the builder are used as
    // they stand. Otherwise the parts replace them, in the order of the weights: the first weight
    // is for training, the second for validation, the third for testing.
    if (py::len(builder.attr("splits")) > 0 && !builder.attr("feature_data").is_none()) {
        py::object parts = builder.attr("feature_data").attr("randomSplit")(builder.attr("splits"), builder.attr("random_seed"));
        std::array<py::object, 3> frames = unpack_three(parts);
        for (size_t i = 0; i < std::size(SPLITS); ++i) builder.attr(SPLITS[i].builder_state) = frames[i];
    }
    // One split with rows is enough. The loop returns at the first such split, so later frames are
    // not counted.
    for (const Split &split : SPLITS)
        if (has_rows(builder.attr(split.builder_state))) return;
    dataset_error(module, "No training, test or validation data provided.");
}

}  // namespace

py::object build_dataset(const native::Namespace &module, py::handle builder, const char *dataset_class,
                         std::initializer_list<const char *> own) {
    refuse_prediction_as_label(module, builder.attr("prediction_name"), builder.attr("target_name"));
    // The name comes from the builder's actual class, so a refusal shows the class the user
    // called.
    std::string member = native::str(py::type::of(builder).attr("__name__")) + ".build";
    auto require_classic_frame = [&](const char *attribute) {
        py::object given = builder.attr(attribute);
        if (!given.is_none()) require_classic(given, member, dataset_needs_classic);
    };
    // All frames are checked before split_and_check_frames, whose counts run jobs. feature_data is
    // included because the splits may be drawn from it.
    require_classic_frame("feature_data");
    for (const Split &split : SPLITS) require_classic_frame(split.builder_state);
    split_and_check_frames(module, builder);
    // Every keyword takes the attribute of its name, but the split frames,
    // which the builder keeps under its own names (`test_data`).
    py::dict arguments;
    // Read only after split_and_check_frames, which may just have set these attributes.
    for (const Split &split : SPLITS) arguments[split.key] = builder.attr(split.builder_state);
    for (const char *attribute : {"feature_names", "categorical_features", "continuous_features", "id_features",
                                  "date_features", "target_name", "prediction_name", "target_categorical"})
        arguments[attribute] = builder.attr(attribute);
    // `own` holds the settings that one dataset class adds, such as protected_name; each must be
    // an attribute of the builder and a keyword of the constructor.
    for (const char *attribute : own) arguments[attribute] = builder.attr(attribute);
    arguments["name"] = builder.attr("name");
    return module[dataset_class](**arguments);
}

// ------------------------------------------------------------- signatures

Annotations::Annotations(const native::Namespace &module)
    : text(native::builtin("str")), integer(native::builtin("int")), boolean(native::builtin("bool")),
      frame(module["SparkDataFrame"]) {
    py::object Optional = module["Optional"], List = module["List"], real = native::builtin("float");
    // Set before optional_names, which wraps it.
    names = List[text];
    fractions = module["Tuple"][py::make_tuple(real, real, real)];
    optional_frame = Optional[frame];
    optional_text = Optional[text];
    optional_names = Optional[names];
}

namespace {

// The parameters that follow the frames in both kinds of factory: the target,
// the prediction and the four lists of column names.
void add_column_parameters(std::vector<arg> &params, const Annotations &types, const char *prediction) {
    // The prediction parameter's name is passed in because the factories may call it differently;
    // the rest is the same for all of them.
    params.insert(params.end(), {arg("target_feature").ann(types.optional_text) = nullptr,
                                 arg(prediction).ann(types.optional_text) = nullptr,
                                 arg("cat_features").ann(types.optional_names) = nullptr,
                                 arg("cont_features").ann(types.optional_names) = nullptr,
                                 arg("id_features").ann(types.optional_names) = nullptr,
                                 arg("date_features").ann(types.optional_names) = nullptr});
}

}  // namespace

// The order of this vector is the order of positional arguments. It differs from the split
// signature at the end: dataset_name comes before convert_date_cols here and after datetime_format
// there.
std::vector<arg> one_frame_parameters(const Annotations &types, const char *prediction) {
    std::vector<arg> params = {arg("cls"), arg("spark_df").ann(types.frame),
                               arg("splits").ann(types.fractions) = std::make_tuple(0.6, 0.2, 0.2)};
    add_column_parameters(params, types, prediction);
    params.insert(params.end(), {arg("dataset_name").ann(types.optional_text) = nullptr,
                                 arg("convert_date_cols") = false,
                                 arg("datetime_format").ann(types.text) = "",
                                 arg("random_seed").ann(types.integer) = 2});
    return params;
}

std::vector<arg> split_frames_parameters(const Annotations &types, const char *prediction) {
    std::vector<arg> params = {arg("cls"), arg("training").ann(types.optional_frame) = nullptr,
                               arg("validation").ann(types.optional_frame) = nullptr,
                               arg("testing").ann(types.optional_frame) = nullptr};
    add_column_parameters(params, types, prediction);
    params.insert(params.end(), {arg("convert_date_cols") = false,
                                 arg("datetime_format").ann(types.text) = "",
                                 arg("dataset_name").ann(types.optional_text) = nullptr});
    return params;
}

// -------------------------------------------------------------- factories

void refuse_missing_target(const native::Namespace &module, py::handle target, py::handle frame) {
    if (!native::contains(frame.attr("columns"), target))
        dataset_error(module, "Target feature " + native::str(target) + " not present in dataframe.");
}

// The index is a Python integer so that -1 counts from the end: columns age, sex, y give "y". A
// frame without columns raises IndexError.
py::object last_column(py::handle frame) { return py::list(frame.attr("columns"))[py::int_(-1)]; }

py::object one_frame_target(const native::Namespace &module, py::handle target, py::handle frame) {
    // Any falsy target counts as not given, not just None. A column chosen from the frame itself
    // needs no presence check.
    if (!native::truthy(target)) return last_column(frame);
    refuse_missing_target(module, target, frame);
    return py::reinterpret_borrow<py::object>(target);
}

void refuse_prediction_as_label(const native::Namespace &module, py::handle prediction, py::handle label) {
    // None means that there is no prediction, so a prediction and a label that are both None do
    // not clash.
    if (!prediction.is_none() && native::equals(prediction, label))
        dataset_error(module, "The prediction column cannot be the same as the target/label column");
}

namespace {

// The configured factories' arguments that stand for a builder factory's
// keywords of another name; every other keyword is an argument of its own name.
const std::pair<const char *, const char *> handed_on_as[] = {
    {"spark_df", "features"},          {"training", "training_features"},
    {"validation", "validation_features"}, {"testing", "testing_features"},
    {"target_feature", "label"},       {"prediction_feature", "prediction"},
    {"predicted_feature", "prediction"}, {"cat_features", "cat_col"},
    {"cont_features", "cont_col"},     {"id_features", "id_col"},
    {"date_features", "date_col"},     {"splits", "train_valid_test_splits"},
    {"dataset_name", "name"}};

// For example, "cat_features" gives "cat_col", while "random_seed" has no row in the table and
// comes back unchanged.
const char *argument_for(const char *keyword) {
    for (const auto &[handed_on, argument] : handed_on_as)
        if (std::strcmp(handed_on, keyword) == 0) return argument;
    return keyword;
}

bool among(const char *name, std::initializer_list<const char *> names) {
    for (const char *other : names)
        if (std::strcmp(name, other) == 0) return true;
    return false;
}

}  // namespace

HandOn HandOn::same_names(const native::Spec &spec, std::initializer_list<const char *> keywords) {
    HandOn hand_on;
    // The false flag means that the value is read from the call, so `computed` is not consulted
    // for these keywords.
    for (const char *keyword : keywords) hand_on.keywords_.push_back({keyword, spec.param(keyword), false});
    return hand_on;
}

HandOn HandOn::configured(const native::Spec &spec, std::initializer_list<const char *> keywords,
                          std::initializer_list<const char *> computed) {
    HandOn hand_on;
    for (const char *keyword : keywords) {
        // A computed keyword keeps its place in the list but has no parameter: "protected_feature"
        // gets an empty one, whereas "target_feature" is tied to the parameter `label`.
        if (among(keyword, computed))
            hand_on.keywords_.push_back({keyword, {}, true});
        else
            hand_on.keywords_.push_back({keyword, spec.param(argument_for(keyword)), false});
    }
    return hand_on;
}

py::dict HandOn::arguments(const native::Call &c, const py::dict &computed) const {
    py::dict arguments;
    // The arguments follow the order of the keyword list. `computed` must hold each keyword
    // flagged as computed, or the lookup raises KeyError.
    for (const Keyword &keyword : keywords_)
        arguments[keyword.name] = keyword.computed ? py::object(computed[keyword.name]) : c[keyword.param];
    return arguments;
}

ConfiguredFactory::ConfiguredFactory(const native::Namespace &module, const native::Spec &spec,
                                     const char *builder_class, const char *factory,
                                     std::initializer_list<const char *> keywords,
                                     std::initializer_list<const char *> computed)
    : module_(module), member_(std::string(builder_class) + "." + spec.name), builder_class_(builder_class),
      factory_(factory), hand_on_(HandOn::configured(spec, keywords, computed)),
      register_creation_(spec.param("register_creation")) {}

py::object ConfiguredFactory::operator()(const native::Call &c, const py::dict &computed) const {
    py::dict arguments = hand_on_.arguments(c, computed);
    // The dataset made at the end needs a classic session: a Connect frame is
    // refused before the factory's column-type guess runs any job.
    auto require_classic_frame = [&](const char *keyword) {
        // One check serves both kinds of factory: a one-frame call has no "training" among its
        // arguments and a split call no "spark_df", so presence is tested before the value is
        // read.
        if (arguments.contains(keyword) && !arguments[keyword].is_none())
            require_classic(arguments[keyword], member_, dataset_needs_classic);
    };
    require_classic_frame("spark_df");
    for (const Split &split : SPLITS) require_classic_frame(split.factory_keyword);
    py::object dataset = module_[builder_class_].attr(factory_)(**arguments).attr("build")();
    // The event comes after the build, so a factory or build that raises leaves no creation event
    // behind.
    if (native::truthy(c[register_creation_]))
        module_["handle_event"](module_["Events"].attr("DATASET_CREATED"), dataset);
    return dataset;
}

}  // namespace spark::builders
