// spark.datasets.builders.bias_dataset_builder: the bias builder.
#include "datasets/builders/common.h"
#include "datasets/splits.h"
#include "modules.h"

#include <array>

namespace spark {
namespace {

// Builds the Python builder class for bias datasets on top of the simple builder. Its two builder
// factories check the protected column, then a Delegation calls the simple factory of the same
// name through super and puts the protected settings on the builder that comes back. The
// configured factories `dataset` and `datasets` translate their arguments, go through those
// builder factories and return a finished dataset. `build` ends each path by handing the builder's
// attributes to the dataset class.
native::Namespace M("spark.datasets.builders.bias_dataset_builder");

using native::arg;
using native::Call;
using native::Param;

// ------------------------------------------------------------ builder

// `owner` is the class being built, for super().
py::object reset(const native::ClassCell &owner, py::object self) {
    // The inherited reset runs first, then the two settings that this class adds. `build` reads
    // both, so both need a value; a protected name still None at that point is refused by the
    // dataset's constructor. Returning self lets calls be chained.
    owner.super(self).attr("reset")();
    self.attr("protected_name") = py::none();
    self.attr("retain_protected_feature") = py::bool_(false);
    return self;
}

py::object build(py::object self) {
    // The two names listed are at once attributes of the builder and keywords of the dataset's
    // constructor, so one string serves for both.
    return builders::build_dataset(M, self, "BiasSparkDataset", {"protected_name", "retain_protected_feature"});
}

// -------------------------------------------------------------- factories

void refuse_missing_protected(py::handle protected_feature) {
    // Called before the column lookups, so that an omitted name gets this message and not the one
    // about a column absent from a frame.
    if (protected_feature.is_none())
        builders::dataset_error(M, "No protected feature specified. You might want to use a SimpleDataset.");
}

// A bias factory once its own checks have passed: the simple factory of the
// same name, as `cls` inherits it, gets the arguments that `keywords` name,
// but the target given and the categorical list without the protected column
// (both among `keywords`, so they keep their place); then the prediction name
// and the protected settings are set on its builder.
class Delegation {
public:
    // The Spec's name is also the name of the simple factory to call. It is copied into a string,
    // because the Delegation lives on in the class method's lambda after the Spec passed in here
    // is gone.
    Delegation(const native::Spec &spec, std::initializer_list<const char *> keywords)
        : factory_(spec.name), hand_on_(builders::HandOn::same_names(spec, keywords)),
          cat_features_(spec.param("cat_features")), protected_feature_(spec.param("protected_feature")),
          retain_protected_feature_(spec.param("retain_protected_feature")),
          predicted_feature_(spec.param("predicted_feature")) {}

    py::object operator()(const native::ClassCell &owner, const Call &c, py::handle target) const {
        // These are class methods, so c.self() is the class, and super binds the simple factory to
        // it. The type check further down relies on that factory making its builder from the class
        // it is called on.
        py::object simple_factory = owner.super(c.self()).attr(factory_.c_str());
        py::dict arguments = hand_on_.arguments(c);
        // The caller may have settled the target already: for a frame with columns age, sex, y and
        // no target_feature, `target` is "y" while the raw argument is still None.
        arguments["target_feature"] = target;
        arguments["cat_features"] = categorical_without_protected(c);
        py::object builder = simple_factory(**arguments);

        const py::object &predicted_feature = c[predicted_feature_];
        // Without a prediction the setter is not called, and the builder keeps the value the
        // simple factory left it with.
        if (!predicted_feature.is_none()) builder = builder.attr("add_prediction_name")(predicted_feature);
        // The next two setters belong to the bias builder, so another kind of builder is refused
        // here with a plain message. The class is looked up at call time because it is published
        // only after builder_class has returned.
        if (!py::isinstance(builder, M["BiasSparkDatasetBuilder"])) native::raise(PyExc_Exception, "Problem with the builder");
        // Each setter's result is taken as the builder for the next step, so a setter must return
        // the builder.
        builder = builder.attr("add_protected_name")(c[protected_feature_]);
        return builder.attr("set_retain_protected_feature")(c[retain_protected_feature_]);
    }

private:
    // The caller's categorical list, copied, without the protected column unless it is retained.
    py::object categorical_without_protected(const Call &c) const {
        const py::object &cat_features = c[cat_features_];
        // None goes on as None, so the simple factory can still tell that no list was given.
        if (cat_features.is_none()) return cat_features;
        // The removal works on a copy, so the caller's list stays as it was: ["sex", "city"] with
        // "sex" not retained hands on ["city"], and the caller still holds both names.
        py::object copy = cat_features.attr("copy")();
        if (!native::truthy(c[retain_protected_feature_])) builders::remove_first(copy, c[protected_feature_]);
        return copy;
    }

    std::string factory_;
    builders::HandOn hand_on_;
    Param cat_features_, protected_feature_, retain_protected_feature_, predicted_feature_;
};

void add_from_spark_dataframe(native::ClassBuilder &cls, const native::ClassCell &owner, const native::Spec &spec) {
    // The list leaves out predicted_feature and the two protected settings: the simple factory
    // does not receive them from here, and the Delegation sets them on the finished builder.
    Delegation delegate(spec, {"spark_df", "splits", "target_feature", "cat_features", "cont_features", "id_features",
                               "date_features", "dataset_name", "convert_date_cols", "datetime_format", "random_seed"});
    cls.classmethod(spec, [owner, delegate, spark_df = spec.param("spark_df"), target_feature = spec.param("target_feature"),
                           protected_param = spec.param("protected_feature")](const Call &c) {
        const py::object &frame = c[spark_df], &protected_feature = c[protected_param];
        // The target is settled before the protected column is checked, so when both are wrong the
        // target's error is the one raised.
        py::object target = builders::one_frame_target(M, c[target_feature], frame);
        refuse_missing_protected(protected_feature);
        if (!native::contains(frame.attr("columns"), protected_feature))
            builders::dataset_error(M, "Protected feature " + native::str(protected_feature) + " not present in dataframe.");
        return delegate(owner, c, target);
    });
}

void add_from_split_spark_dataframes(native::ClassBuilder &cls, const native::ClassCell &owner, const native::Spec &spec) {
    Delegation delegate(spec, {"training", "validation", "testing", "target_feature", "cat_features", "cont_features",
                               "id_features", "date_features", "dataset_name", "convert_date_cols", "datetime_format"});
    std::array<Param, std::size(SPLITS)> frames;
    // Parameter and split share the index i, which is what lets the message below name the frame
    // that lacks the column.
    for (size_t i = 0; i < std::size(SPLITS); ++i) frames[i] = spec.param(SPLITS[i].factory_keyword);
    cls.classmethod(spec, [owner, delegate, frames, target_feature = spec.param("target_feature"),
                           protected_param = spec.param("protected_feature")](const Call &c) {
        const py::object &protected_feature = c[protected_param];
        refuse_missing_protected(protected_feature);
        for (size_t i = 0; i < std::size(SPLITS); ++i) {
            const py::object &given = c[frames[i]];
            // A frame that was not given is skipped; each given one must have the column. The
            // first frame without it, in the order of SPLITS, is the one reported.
            if (!given.is_none() && !native::contains(given.attr("columns"), protected_feature))
                builders::dataset_error(M, "Protected feature " + native::str(protected_feature) + " not present in " +
                                               SPLITS[i].factory_keyword + " dataframe.");
        }
        // The target goes on as given, even when None: unlike from_spark_dataframe, no last column
        // is chosen here.
        return delegate(owner, c, c[target_feature]);
    });
}

// ------------------------------------------------------ configured factories

// Both configured factories: after the prediction check, the protected column
// of `bias_params` and the negated removal flag go on with the other arguments.
void add_configured(native::ClassBuilder &cls, const native::Spec &spec, const char *factory,
                    std::initializer_list<const char *> keywords, py::object decorator) {
    // The two names at the end are marked as computed. Otherwise HandOn would look for parameters
    // called protected_feature and retain_protected_feature, which the configured signatures do
    // not have.
    builders::ConfiguredFactory make(M, spec, "BiasSparkDatasetBuilder", factory, keywords,
                                     {"protected_feature", "retain_protected_feature"});
    cls.classmethod(spec,
                    [make, prediction = spec.param("prediction"), label = spec.param("label"),
                     bias_params = spec.param("bias_params"),
                     remove_protected = spec.param("remove_protected_from_features")](const Call &c) {
                        // build_dataset makes the same check, but only once the factory has run;
                        // here the call is refused before any work on the frames.
                        builders::refuse_prediction_as_label(M, c[prediction], c[label]);
                        const py::object &params = c[bias_params];
                        py::dict computed;
                        // Without bias_params the value is None, which refuse_missing_protected
                        // turns into a DatasetError inside the factory. The cast to py::object
                        // gives both branches of the conditional one type.
                        computed["protected_feature"] = params.is_none() ? py::object(py::none()) : params.attr("protected");
                        // The two flags have opposite senses: remove_protected_from_features=True,
                        // its default, becomes retain_protected_feature=False.
                        computed["retain_protected_feature"] = py::bool_(!native::truthy(c[remove_protected]));
                        return make(c, computed);
                    },
                    decorator);
}

// A given bias_params is returned as it is and the five single values are ignored, not merged into
// it. Otherwise they make a new BiasParams, even if all are None. The underscore in `protected_`
// is there because `protected` is a C++ keyword; the Python parameter is called `protected`.
py::object bias_params(py::object, py::object bias_params, py::object protected_, py::object privileged,
                       py::object unprivileged, py::object positive_outcome_label, py::object negative_outcome_label) {
    if (!bias_params.is_none()) return bias_params;
    return M["BiasParams"](**native::kw({{"protected", protected_},
                                         {"privileged", privileged},
                                         {"unprivileged", unprivileged},
                                         {"positive_outcome_label", positive_outcome_label},
                                         {"negative_outcome_label", negative_outcome_label}}));
}

// ------------------------------------------------------------------ class

// The two parameters that the bias factories add to the simple ones.
std::vector<arg> with_protected(std::vector<arg> params, const builders::Annotations &types) {
    // Appending at the end leaves the simple factory's parameters where they were, so positional
    // arguments keep their meaning. The name defaults to None, yet the factories refuse None.
    params.push_back(arg("protected_feature").ann(types.optional_text) = nullptr);
    params.push_back(arg("retain_protected_feature").ann(types.boolean) = false);
    return params;
}

py::object builder_class() {
    builders::Annotations types(M);
    // The class does not exist while its methods are being described, so they name it as a string
    // in their return annotations.
    py::object self_type = py::str("BiasSparkDatasetBuilder");
    py::object section_decorator = M["use_config_section_for_missing_args"];

    native::ClassBuilder cls(M.module(), "BiasSparkDatasetBuilder", py::make_tuple(M["SimpleSparkDatasetBuilder"]));
    native::ClassCell owner = cls.cell();
    cls.method({"reset", {arg("self")},
                "Reset the builder.\n\nReturns\n-------\nBiasSparkDatasetBuilder\n    this instance of the builder with "
                "data reset\n"},
               [owner](py::object self) { return reset(owner, self); });
    cls.method({"build", {arg("self")}, "Build and return a bias dataset from the data and parameters passed to the builder."},
               build);
    // The attribute stored under this name is the one that reset clears and build reads, so the
    // three strings must agree; the same holds for the next setter.
    cls.method({"add_protected_name", {arg("self"), arg("protected_name").ann(types.text)},
                "Adds the specified name for the dataset protected feature.\n\nReturns\n-------\nBiasSparkDatasetBuilder\n"
                "    this instance of the builder with the protected feature name set to the specified value\n",
                self_type},
               builders::store("protected_name"));
    cls.method({"set_retain_protected_feature", {arg("self"), arg("retain_protected_feature").ann(types.boolean)},
                nullptr, self_type},
               builders::store("retain_protected_feature"));

    // Delegation looks up a parameter called "predicted_feature", so the prediction parameter must
    // be given exactly that name here and in the split factory below.
    add_from_spark_dataframe(cls, owner,
                             {"from_spark_dataframe",
                              with_protected(builders::one_frame_parameters(types, "predicted_feature"), types), nullptr,
                              self_type});
    add_from_split_spark_dataframes(cls, owner,
                                    {"from_split_spark_dataframes",
                                     with_protected(builders::split_frames_parameters(types, "predicted_feature"), types),
                                     nullptr, self_type});

    py::object optional_params = M["Optional"][M["BiasParams"]];
    // `splits` is among the keywords, so this signature's default of (0.8, 0.2, 0.0) replaces the
    // (0.6, 0.2, 0.2) of from_spark_dataframe. The weight 0.0 still produces a third, empty frame,
    // which the unpacking into three splits in build_dataset needs.
    add_configured(cls,
                   {"dataset",
                    {arg("cls"), arg("features").ann(types.frame), arg("label").ann(types.optional_text) = nullptr,
                     arg("prediction").ann(types.optional_text) = nullptr, arg("cat_col").ann(types.optional_names) = nullptr,
                     arg("cont_col").ann(types.optional_names) = nullptr,
                     arg("train_valid_test_splits") = std::make_tuple(0.8, 0.2, 0.0),
                     arg("id_col").ann(types.optional_names) = nullptr, arg("date_col").ann(types.optional_names) = nullptr,
                     arg("bias_params").ann(optional_params) = nullptr, arg("convert_date_cols").ann(types.boolean) = false,
                     arg("datetime_format").ann(types.text) = "", arg("remove_protected_from_features").ann(types.boolean) = true,
                     arg("random_seed") = 2, arg("name") = nullptr, arg("register_creation").ann(types.boolean) = true},
                    nullptr, M["BiasSparkDataset"]},
                   "from_spark_dataframe",
                   {"spark_df", "splits", "target_feature", "predicted_feature", "cat_features", "cont_features",
                    "id_features", "date_features", "random_seed", "protected_feature", "retain_protected_feature",
                    "convert_date_cols", "datetime_format", "dataset_name"},
                   M["use_config_for_missing_args"]);
    // The frames arrive already split, so neither splits nor random_seed is handed on. Keywords
    // such as "training" are filled from the parameters with the suffix `_features`.
    add_configured(cls,
                   {"datasets",
                    {arg("cls"), arg("training_features").ann(types.optional_frame) = nullptr,
                     arg("validation_features").ann(types.optional_frame) = nullptr,
                     arg("testing_features").ann(types.optional_frame) = nullptr, arg("label").ann(types.optional_text) = nullptr,
                     arg("prediction").ann(types.optional_text) = nullptr, arg("cat_col").ann(types.optional_names) = nullptr,
                     arg("cont_col").ann(types.optional_names) = nullptr, arg("bias_params").ann(optional_params) = nullptr,
                     arg("remove_protected_from_features").ann(types.boolean) = true,
                     arg("id_col").ann(types.optional_names) = nullptr, arg("date_col").ann(types.optional_names) = nullptr,
                     arg("convert_date_cols") = false, arg("datetime_format").ann(types.text) = "",
                     arg("name").ann(types.optional_text) = nullptr, arg("register_creation").ann(types.boolean) = true},
                    nullptr, M["BiasSparkDataset"]},
                   "from_split_spark_dataframes",
                   {"training", "validation", "testing", "target_feature", "predicted_feature", "cat_features",
                    "cont_features", "id_features", "date_features", "protected_feature", "retain_protected_feature",
                    "convert_date_cols", "datetime_format", "dataset_name"},
                   section_decorator(py::arg("section_name") = "dataset"));
    cls.classmethod({"bias_params",
                     {arg("cls"), arg("bias_params").ann(optional_params) = nullptr, arg("protected") = nullptr,
                      arg("privileged") = nullptr, arg("unprivileged") = nullptr, arg("positive_outcome_label") = nullptr,
                      arg("negative_outcome_label") = nullptr}},
                    bias_params, section_decorator(py::arg("section_name") = "dataset"));
    return cls.build();
}

}  // namespace

void init_bias_dataset_builder(py::module_ &m) {
    M.attach(m);
    // The shared builder code looks up several of these names through M: Optional, List and Tuple
    // for the annotations, DatasetError for refusals, Events and handle_event for the creation
    // event. DataFrame is bound as SparkDataFrame, the name that Annotations asks for.
    native::imports(m, {
        {"typing", {"List", "Optional", "Tuple"}},
        {"tovaq.biasparams", {"BiasParams"}},
        {"tovaq.db.events", {"Events", "handle_event"}},
        {"tovaq.config", {"use_config_for_missing_args", "use_config_section_for_missing_args"}},
        {"pyspark.sql", {{"DataFrame", "SparkDataFrame"}}},
        {"spark.datasets", {"BiasSparkDataset"}},
        {"spark.datasets.builders.simple_dataset_builder", {"DatasetError", "SimpleSparkDatasetBuilder"}},
    });
    // The factories find the class under this very name when called, both for the type check in
    // Delegation and in ConfiguredFactory.
    m.attr("BiasSparkDatasetBuilder") = builder_class();
}

}  // namespace spark
