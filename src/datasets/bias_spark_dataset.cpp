// spark.datasets.bias_spark_dataset: the dataset with a protected attribute.
#include "datasets/base_spark_dataset.h"
#include "datasets/concrete.h"
#include "datasets/splits.h"
#include "frames.h"
#include "modules.h"

#include <iterator>

namespace spark {
namespace {

// Builds the Python class of a Spark dataset with a protected column and publishes it, with its
// prediction cache class, in the module attached to M. Construction runs the base's constructor,
// then checks and records the protected column and may take it off the model features; the members
// read that state back from the instance's Python attributes. The protected accessors and
// get_segment_data select the column from the frames when called, and
// get_metric_calculation_params adds it to the metric frame. SPLITS and PROTECTED_SPLITS are
// walked with one index, so their rows must stay in the same order.
native::Namespace M("spark.datasets.bias_spark_dataset");

const ConcreteDataset bias{M, "BiasSparkDataset", "BiasSparkPredictionCache", true};

using native::arg;
using native::Call;

// Each split's accessor of the protected column and the message that refuses
// a split without it, in the order of SPLITS.
struct ProtectedSplit {
    const char *accessor;
    const char *missing;
};
constexpr ProtectedSplit PROTECTED_SPLITS[] = {
    {"protected_training", "Protected name not present in training data."},
    {"protected_validation", "Protected name not present in validation data."},
    {"protected_testing", "Protected name not present in testing data."},
};
// Compares the lengths only: two swapped rows would still compile, and would then report or select
// the wrong split.
static_assert(std::size(PROTECTED_SPLITS) == std::size(SPLITS));

// The protected column of the frame held by the attribute `state`.
auto protected_frame(const char *state) {
    // The lambda keeps the pointer `state`, not a copy of the text, so the string must live as
    // long as the class. Frame and column name are read anew at each access.
    return [state](py::object self) -> py::object { return self.attr(state).attr("select")(column(self.attr("protected_name"))); };
}

// ------------------------------------------------------------ construction

// __init__: the base's constructor, then the protected column, which every
// split must have, the checksums and an empty prediction cache.
void add_constructor(native::ClassBuilder &cls) {
    py::object Optional = M["Optional"], flag = native::builtin("bool");
    native::Spec init = {"__init__", dataset_parameters({arg("protected_name").ann(Optional[native::builtin("str")]) = nullptr},
                                                        {arg("retain_protected_feature").ann(flag) = false,
                                                         arg("is_algorithmic").ann(flag) = false})};
    // Parameters are looked up in the Spec once, while the class is built; a call then only reads
    // its values through them. The cell is taken before cls.build() has made the class, so
    // owner.super can be used inside a call but not here.
    cls.method(init, [owner = cls.cell(), base_keywords = BaseKeywords(init), protected_param = init.param("protected_name"),
                      retain_param = init.param("retain_protected_feature"),
                      is_algorithmic = init.param("is_algorithmic")](const Call &c) {
        py::object self = c.self();
        // Has to run first: the steps below read the split frames and the feature list from self,
        // and nothing in this constructor sets them.
        owner.super(self).attr("__init__")(**base_keywords(c));

        py::object protected_name = c[protected_param], retain_protected_feature = c[retain_param];
        // The signature lets the name default to None, yet no dataset is made without one.
        if (protected_name.is_none()) native::value_error("Protected name not provided");
        // The first split without the column ends the construction, so a column missing from both
        // validation and testing is reported for validation.
        for (size_t i = 0; i < std::size(SPLITS); ++i)
            if (!native::contains(self.attr(SPLITS[i].state).attr("columns"), protected_name))
                native::value_error(PROTECTED_SPLITS[i].missing);
        self.attr("_protected_name") = protected_name;

        // Unless retained, the protected column is no model feature. It may not be
        // one to begin with (the target, an id or a date column): nothing to remove.
        if (!native::truthy(retain_protected_feature)) {
            // The list is changed in place and not assigned back. Each remove takes out one
            // occurrence, hence the loop: ["age", "sex", "sex"] with "sex" protected ends as
            // ["age"].
            py::object features = self.attr("_non_id_date_features");
            while (native::contains(features, protected_name)) features.attr("remove")(protected_name);
        }

        fill_checksums(self, c[is_algorithmic], M["hash_df"]);
        // get_restricted_features reads this flag later to decide whether the protected name is
        // restricted.
        self.attr("_retain_protected_feature") = retain_protected_feature;
        self.attr("_prediction_cache") = py::none();
    });
}

// ------------------------------------------------------------ members

py::object get_metric_calculation_params(py::object self, py::object condition) {
    py::object target_name = self.attr("target_name"), protected_name = self.attr("protected_name");
    py::object prediction_name = self.attr("prediction_name");
    // The frame keeps a repeated column at its first place, so retention changes the order. With
    // features age and sex, target y, protected sex and prediction p, the columns are age, sex, y,
    // p; with sex taken off the features they are age, y, sex, p.
    py::object frame = metric_calculation_frame(self, condition, {target_name, protected_name, prediction_name});
    py::list protected_names;
    protected_names.append(protected_name);
    return py::make_tuple(frame, prediction_name, target_name, protected_names);
}

// The protected column of the segment goes by its accessor; any other
// column by the base's get_segment_data.
py::object get_segment_data(const native::ClassCell &owner, py::object self, py::object name, py::object dataset_segment,
                            py::object mask) {
    if (native::not_equals(name, self.attr("protected_name")))
        return owner.super(self).attr("get_segment_data")(
            **native::kw({{"name", name}, {"dataset_segment", dataset_segment}, {"mask", mask}}));

    py::object segments = M["DatasetSegment"];
    // These defaults serve a segment that matches no row of SPLITS: the column then comes from all
    // the data. Both variables change together, so that the masked and the unmasked path read the
    // same frame.
    const char *accessor = "protected", *state = "_all_data";
    for (size_t i = 0; i < std::size(SPLITS); ++i) {
        if (native::equals(dataset_segment, segments.attr(SPLITS[i].segment))) {
            accessor = PROTECTED_SPLITS[i].accessor;
            state = SPLITS[i].state;
            break;
        }
    }
    // With a mask, the filter has to precede the select, since the mask may refer to columns that
    // the select drops.
    if (native::equals(mask, py::str(""))) return self.attr(accessor);
    return self.attr(state).attr("filter")(mask).attr("select")(column(self.attr("protected_name")));
}

py::object bias_dataset_class() {
    py::object frame = M["DataFrame"], str = native::builtin("str"), segments = M["DatasetSegment"];
    // The mixin stands before BiasDataset, so Python's method resolution finds its members first.
    py::object bases = py::make_tuple(M["BaseSparkDatasetMixin"], M["BiasDataset"][py::make_tuple(frame, frame)]);
    native::ClassBuilder cls(M.module(), "BiasSparkDataset", bases,
                             "\n    Implementation of the BiasDataset class using spark dataframes\n    ");
    native::ClassCell owner = cls.cell();
    add_constructor(cls);
    cls.property({.name = "protected_name", .returns = str}, [](py::object self) -> py::object { return self.attr("_protected_name"); });
    for (size_t i = 0; i < std::size(SPLITS); ++i)
        cls.property({.name = PROTECTED_SPLITS[i].accessor, .returns = frame}, protected_frame(SPLITS[i].state));
    cls.property({.name = "protected", .returns = frame}, protected_frame("_all_data"));
    cls.method({"get_restricted_features", {arg("self")}, nullptr, M["Tuple"][py::make_tuple(str, py::ellipsis())]},
               [owner](py::object self) -> py::object {
                   py::tuple restricted(owner.super(self).attr("get_restricted_features")());
                   if (native::truthy(self.attr("_retain_protected_feature"))) return restricted;
                   // The name is wrapped in a tuple because + joins tuples only: ("id",) with
                   // "sex" protected gives ("id", "sex"). A retained column is returned above
                   // without this addition.
                   return restricted + py::make_tuple(self.attr("protected_name"));
               });
    add_compare_feature(cls, bias);
    cls.method({"get_metric_calculation_params", {arg("self"), arg("condition").ann(str) = ""}, nullptr, M["Tuple"]},
               get_metric_calculation_params);
    // The answer is the bare name whatever the condition, while get_metric_calculation_params puts
    // the name in a list.
    cls.method({"get_protected_metric_calculation_params", {arg("self"), arg("condition").ann(str) = ""}, nullptr, M["Any"]},
               [](py::object self, py::object) -> py::object { return self.attr("protected_name"); });
    add_filter(cls, bias);
    cls.method({"get_segment_data", {arg("self"), arg("name").ann(str), segment_arg(segments), arg("mask").ann(str) = ""}},
               [owner](py::object self, py::object name, py::object dataset_segment, py::object mask) {
                   return get_segment_data(owner, self, name, dataset_segment, mask);
               });
    add_prediction_caching(cls, bias);
    return cls.build();
}

}  // namespace

void init_bias_spark_dataset(py::module_ &m) {
    // Attaching and importing come before the class functions are called, because those look up
    // their bases and annotation types through M.
    M.attach(m);
    native::imports(m, {
        {"functools", {"lru_cache"}},
        {"typing", {"Any", "List", "Optional", "Sequence", "Tuple", "Union"}},
        {"tovaq.datasets", {"AbstractDataset", "BiasDataset", "DatasetSegment", "PredictionCache"}},
        {"pyspark.sql.dataframe", {"DataFrame"}},
        {"spark.utils", {"hash_df"}},
        {"spark.datasets.base_spark_dataset", {"BaseSparkDatasetMixin"}},
    });
    m.attr("BiasSparkPredictionCache") = prediction_cache_class(bias);
    m.attr("BiasSparkDataset") = bias_dataset_class();
}

}  // namespace spark
