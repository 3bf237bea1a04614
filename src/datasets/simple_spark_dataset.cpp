// spark.datasets.simple_spark_dataset: the simple dataset.
#include "datasets/base_spark_dataset.h"
#include "datasets/concrete.h"
#include "modules.h"

namespace spark {
namespace {

native::Namespace M("spark.datasets.simple_spark_dataset");

const ConcreteDataset simple{M, "SimpleSparkDataset", "SimpleSparkPredictionCache", false};

using native::arg;
using native::Call;

// `cell` is the class being built: the constructor reaches the next constructor after it.
py::object construct(const native::ClassCell &cell, const Call &c) {
    py::object self = c.self();
    py::dict kwargs;
    for (const char *name : {"training_data", "validation_data", "testing_data", "feature_names", "categorical_features",
                             "continuous_features", "id_features", "date_features", "history", "target_name",
                             "prediction_name", "target_categorical", "name"})
        kwargs[name] = c[name];
    cell.super(self).attr("__init__")(**kwargs);

    fill_checksums(self, c["is_algorithmic"], M["hash_df"]);
    self.attr("_prediction_cache") = nullptr;
    return py::none();
}

void add_constructor(native::ClassBuilder &cls) {
    py::object Optional = M["Optional"], Sequence = M["Sequence"], DataFrame = M["DataFrame"];
    py::object str = native::import("builtins", "str"), boolean = native::import("builtins", "bool");
    py::object frame = Optional[DataFrame], names = Optional[Sequence[str]], text = Optional[str];
    py::object history = Optional[M["List"][M["Tuple"][py::make_tuple(str, str, native::import("builtins", "dict"))]]];
    cls.method({"__init__",
                {arg("self"), arg("training_data").ann(frame) = nullptr, arg("validation_data").ann(frame) = nullptr,
                 arg("testing_data").ann(frame) = nullptr, arg("feature_names").ann(names) = nullptr,
                 arg("categorical_features").ann(names) = nullptr, arg("continuous_features").ann(names) = nullptr,
                 arg("date_features").ann(names) = nullptr, arg("id_features").ann(names) = nullptr,
                 arg("history").ann(history) = nullptr, arg("target_name").ann(text) = nullptr,
                 arg("prediction_name").ann(text) = nullptr, arg("name").ann(text) = nullptr,
                 arg("target_categorical").ann(boolean) = true, arg("is_algorithmic").ann(boolean) = false}},
               [cell = cls.cell()](const Call &c) { return construct(cell, c); });
}

}  // namespace

void init_simple_spark_dataset(py::module_ &m) {
    M.attach(m);
    py::module_ typing = py::module_::import("typing");
    for (const char *name : {"List", "Optional", "Sequence", "Tuple", "Union"}) m.attr(name) = typing.attr(name);
    py::module_ datasets = py::module_::import("tovaq.datasets");
    for (const char *name : {"AbstractDataset", "DatasetSegment", "PredictionCache", "SimpleDataset"})
        m.attr(name) = datasets.attr(name);
    m.attr("DataFrame") = py::module_::import("pyspark.sql.dataframe").attr("DataFrame");
    native::import_into(m, "spark.utils", {"hash_df"});
    native::import_into(m, "spark.datasets.base_spark_dataset", {"BaseSparkDatasetMixin"});
    m.attr("SimpleSparkPredictionCache") = prediction_cache_class(simple);

    py::object DataFrame = M["DataFrame"];
    py::tuple bases = py::make_tuple(M["BaseSparkDatasetMixin"], M["SimpleDataset"][py::make_tuple(DataFrame, DataFrame)]);
    native::ClassBuilder cls("spark.datasets.simple_spark_dataset", "SimpleSparkDataset", bases,
                             "\n    Implementation of the Simple dataset class using spark dataframes\n    ");
    add_constructor(cls);
    add_concrete_members(cls, simple);
    m.attr("SimpleSparkDataset") = cls.build();
}

}  // namespace spark
