// spark.datasets.simple_spark_dataset: the simple dataset.
#include "datasets/base_spark_dataset.h"
#include "modules.h"

namespace spark {
namespace {

native::Namespace M("spark.datasets.simple_spark_dataset");

using native::arg;
using native::Call;

const char *const SPLITS[][2] = {
    {"training_data", "_training_data"},
    {"validation_data", "_validation_data"},
    {"testing_data", "_testing_data"},
};

// The class once built: the constructor reaches the next constructor after it.
PyObject *simple_class = nullptr;

// The low 64 bits of a row hash as 16 lower-case hexadecimal digits.
py::object checksum_text(py::object value) {
    py::object low_bits = value & py::int_(18446744073709551615ULL);
    return native::import("builtins", "format")(low_bits, "016x");
}

py::object construct(const Call &c) {
    py::object self = c.self();
    py::dict kwargs;
    for (const char *name : {"training_data", "validation_data", "testing_data", "feature_names", "categorical_features",
                             "continuous_features", "id_features", "date_features", "history", "target_name",
                             "prediction_name", "target_categorical", "name"})
        kwargs[name] = c[name];
    py::object next = native::import("builtins", "super")(py::handle(simple_class), self);
    next.attr("__init__")(**kwargs);

    self.attr("_checksum") = py::dict();
    bool is_algorithmic = py::bool_(c["is_algorithmic"]);
    py::object overall = py::int_(0);
    py::list frames;
    for (const auto &split : SPLITS) frames.append(self.attr(split[1]));
    for (size_t i = 0; i < 3; ++i) {
        py::object value = is_algorithmic ? py::object(py::int_(0)) : M["hash_df"](frames[i]);
        overall = overall + value;
        self.attr("checksum")[py::str(SPLITS[i][0])] = checksum_text(value);
    }
    self.attr("_overall_checksum") = checksum_text(overall);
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
               construct);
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
    native::import_into(m, "spark.utils", {});
    native::import_into(m, "spark.datasets.base_spark_dataset", {"BaseSparkDatasetMixin"});

    py::object DataFrame = M["DataFrame"];
    py::tuple bases = py::make_tuple(M["BaseSparkDatasetMixin"], M["SimpleDataset"][py::make_tuple(DataFrame, DataFrame)]);
    native::ClassBuilder cls("spark.datasets.simple_spark_dataset", "SimpleSparkDataset", bases,
                             "\n    Implementation of the Simple dataset class using spark dataframes\n    ");
    add_constructor(cls);
    py::object built = cls.build();
    simple_class = built.inc_ref().ptr();
    m.attr("SimpleSparkDataset") = built;
}

}  // namespace spark
