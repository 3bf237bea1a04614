// spark.datasets.bias_spark_dataset: the dataset with a protected attribute.
#include "datasets/base_spark_dataset.h"
#include "datasets/concrete.h"
#include "frames.h"
#include "modules.h"

namespace spark {
namespace {

native::Namespace M("spark.datasets.bias_spark_dataset");

const ConcreteDataset bias{M, "BiasSparkDataset", "BiasSparkPredictionCache", true};

using native::arg;
using native::Call;


py::object protected_column(py::handle self) { return column(self.attr("protected_name")); }

py::object select_protected(py::handle self, const char *frame) {
    return self.attr(frame).attr("select")(protected_column(self));
}

// ------------------------------------------------------------ construction

py::object init(const native::ClassCell &owner, const Call &c) {
    py::object self = c.self();
    py::dict base_kwargs;
    for (const char *name : {"training_data", "validation_data", "testing_data", "feature_names", "categorical_features",
                             "continuous_features", "id_features", "date_features", "history", "target_name",
                             "prediction_name", "target_categorical", "name"})
        base_kwargs[name] = c[name];
    owner.super(self).attr("__init__")(**base_kwargs);

    py::object protected_name = c["protected_name"];
    if (protected_name.is_none()) native::value_error("Protected name not provided");
    const char *splits[][2] = {{"_training_data", "Protected name not present in training data."},
                               {"_validation_data", "Protected name not present in validation data."},
                               {"_testing_data", "Protected name not present in testing data."}};
    for (auto &split : splits) {
        py::list columns(self.attr(split[0]).attr("columns"));
        if (!columns.contains(protected_name)) native::value_error(split[1]);
    }
    self.attr("_protected_name") = protected_name;

    // Unless retained, the protected column is no model feature. It may not be
    // one to begin with (the target, an id or a date column): nothing to remove.
    if (!native::truthy(c["retain_protected_feature"])) {
        py::list features(self.attr("_non_id_date_features"));
        while (features.contains(protected_name)) features.attr("remove")(protected_name);
    }

    fill_checksums(self, c["is_algorithmic"], M["hash_df"]);
    self.attr("_retain_protected_feature") = c["retain_protected_feature"];
    self.attr("_prediction_cache") = py::none();
    return py::none();
}

std::vector<arg> init_parameters() {
    py::object Optional = M["Optional"], str = native::builtin("str"), boolean = native::builtin("bool");
    py::object frame = Optional[M["DataFrame"]];
    py::object names = Optional[M["Sequence"][str]];
    py::object history = Optional[M["List"][M["Tuple"][py::make_tuple(str, str, native::builtin("dict"))]]];
    py::object text = Optional[str];
    return {arg("self"),
            arg("training_data").ann(frame) = nullptr,
            arg("validation_data").ann(frame) = nullptr,
            arg("testing_data").ann(frame) = nullptr,
            arg("feature_names").ann(names) = nullptr,
            arg("categorical_features").ann(names) = nullptr,
            arg("continuous_features").ann(names) = nullptr,
            arg("date_features").ann(names) = nullptr,
            arg("id_features").ann(names) = nullptr,
            arg("history").ann(history) = nullptr,
            arg("target_name").ann(text) = nullptr,
            arg("protected_name").ann(text) = nullptr,
            arg("prediction_name").ann(text) = nullptr,
            arg("name").ann(text) = nullptr,
            arg("target_categorical").ann(boolean) = true,
            arg("retain_protected_feature").ann(boolean) = false,
            arg("is_algorithmic").ann(boolean) = false};
}

// ------------------------------------------------------------ members

py::object get_restricted_features(const native::ClassCell &owner, const Call &c) {
    py::object self = c.self();
    py::tuple restricted(owner.super(self).attr("get_restricted_features")());
    if (native::truthy(self.attr("_retain_protected_feature"))) return restricted;
    return restricted + py::make_tuple(self.attr("protected_name"));
}

py::object get_metric_calculation_params(const Call &c) {
    py::object self = c.self(), condition = c["condition"];
    py::object target_name = self.attr("target_name"), protected_name = self.attr("protected_name");
    py::object prediction_name = self.attr("prediction_name");
    py::object frame = metric_calculation_frame(self, condition, {target_name, protected_name, prediction_name});
    py::list protected_names;
    protected_names.append(protected_name);
    return py::make_tuple(frame, prediction_name, target_name, protected_names);
}

py::object get_segment_data(const native::ClassCell &owner, const Call &c) {
    py::object self = c.self(), name = c["name"], segment = c["dataset_segment"], mask = c["mask"];
    if (name.not_equal(self.attr("protected_name")))
        return owner.super(self).attr("get_segment_data")(
            **native::kw({{"name", name}, {"dataset_segment", segment}, {"mask", mask}}));

    py::object segments = M["DatasetSegment"];
    const char *choices[][3] = {{"TRAINING", "protected_training", "_training_data"},
                                {"VALIDATION", "protected_validation", "_validation_data"},
                                {"TESTING", "protected_testing", "_testing_data"}};
    const char *whole = "protected", *frame = "_all_data";
    for (auto &choice : choices) {
        if (segment.equal(segments.attr(choice[0]))) {
            whole = choice[1];
            frame = choice[2];
            break;
        }
    }
    if (mask.equal(py::str(""))) return self.attr(whole);
    return self.attr(frame).attr("filter")(mask).attr("select")(protected_column(self));
}

py::object bias_dataset_class() {
    py::object frame_type = M["DataFrame"], str = native::builtin("str"), segments = M["DatasetSegment"];
    py::object bases = py::make_tuple(M["BaseSparkDatasetMixin"], M["BiasDataset"][py::make_tuple(frame_type, frame_type)]);
    native::ClassBuilder cls(M.module(), "BiasSparkDataset", bases,
                             "\n    Implementation of the BiasDataset class using spark dataframes\n    ");
    auto typed_property = [&cls](const char *name, py::object returns, native::Impl getter) {
        cls.attr(name, native::builtin("property")(cls.make({name, {arg("self")}, nullptr, returns}, std::move(getter))));
    };

    native::ClassCell owner = cls.cell();
    cls.method({"__init__", init_parameters()}, [owner](const Call &c) { return init(owner, c); });
    typed_property("protected_name", str, [](const Call &c) { return py::object(c.self().attr("_protected_name")); });
    typed_property("protected_training", frame_type, [](const Call &c) { return select_protected(c.self(), "_training_data"); });
    typed_property("protected_validation", frame_type,
                   [](const Call &c) { return select_protected(c.self(), "_validation_data"); });
    typed_property("protected_testing", frame_type, [](const Call &c) { return select_protected(c.self(), "_testing_data"); });
    typed_property("protected", frame_type, [](const Call &c) { return select_protected(c.self(), "_all_data"); });
    cls.method({"get_restricted_features", {arg("self")}, nullptr, M["Tuple"][py::make_tuple(str, py::ellipsis())]},
               [owner](const Call &c) { return get_restricted_features(owner, c); });
    add_compare_feature(cls, bias);
    cls.method({"get_metric_calculation_params", {arg("self"), arg("condition").ann(str) = ""}, nullptr, M["Tuple"]},
               get_metric_calculation_params);
    cls.method({"get_protected_metric_calculation_params", {arg("self"), arg("condition").ann(str) = ""}, nullptr, M["Any"]},
               [](const Call &c) { return py::object(c.self().attr("protected_name")); });
    add_filter(cls, bias);
    cls.method({"get_segment_data",
                {arg("self"), arg("name").ann(str), segment_arg(segments),
                 arg("mask").ann(str) = ""}},
               [owner](const Call &c) { return get_segment_data(owner, c); });
    add_prediction_caching(cls, bias);

    return cls.build();
}

}  // namespace

void init_bias_spark_dataset(py::module_ &m) {
    M.attach(m);
    m.attr("lru_cache") = py::module_::import("functools").attr("lru_cache");
    py::module_ typing = py::module_::import("typing");
    for (const char *name : {"Any", "List", "Optional", "Sequence", "Tuple", "Union"}) m.attr(name) = typing.attr(name);
    py::module_ host = py::module_::import("tovaq.datasets");
    for (const char *name : {"AbstractDataset", "BiasDataset", "DatasetSegment", "PredictionCache"})
        m.attr(name) = host.attr(name);
    m.attr("DataFrame") = py::module_::import("pyspark.sql.dataframe").attr("DataFrame");
    native::import_into(m, "spark.utils", {"hash_df"});
    native::import_into(m, "spark.datasets.base_spark_dataset", {"BaseSparkDatasetMixin"});
    m.attr("BiasSparkPredictionCache") = prediction_cache_class(bias);
    m.attr("BiasSparkDataset") = bias_dataset_class();
}

}  // namespace spark
