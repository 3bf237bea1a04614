// spark.datasets.simple_spark_dataset: the simple dataset.
#include "datasets/base_spark_dataset.h"
#include "datasets/concrete.h"
#include "modules.h"

namespace spark {
namespace {

native::Namespace M("spark.datasets.simple_spark_dataset");

// The same descriptor goes to both prediction_cache_class and add_concrete_members below, so the
// cache class and the dataset's members are built from one set of names.
const ConcreteDataset simple{M, "SimpleSparkDataset", "SimpleSparkPredictionCache", false};

using native::arg;
using native::Call;

// __init__: the base's constructor, then the checksums (none computed for
// an algorithmic dataset) and an empty prediction cache.
void add_constructor(native::ClassBuilder &cls) {
    native::Spec init = {"__init__", dataset_parameters({}, {arg("is_algorithmic").ann(native::builtin("bool")) = false})};
    // The class does not exist until build() runs, so the lambda captures its cell and reaches the
    // class through it on each call.
    cls.method(init, [owner = cls.cell(), base_keywords = BaseKeywords(init),
                      is_algorithmic = init.param("is_algorithmic")](const Call &c) {
        py::object self = c.self();
        owner.super(self).attr("__init__")(**base_keywords(c));
        // hash_df is looked up in the module when a dataset is constructed, not when the class is
        // built.
        fill_checksums(self, c[is_algorithmic], M["hash_df"]);
        self.attr("_prediction_cache") = py::none();
    });
}

}  // namespace

void init_simple_spark_dataset(py::module_ &m) {
    M.attach(m);
    // These imports come first because the steps below read DataFrame, BaseSparkDatasetMixin and
    // SimpleDataset back from the module.
    native::imports(m, {
        {"typing", {"List", "Optional", "Sequence", "Tuple", "Union"}},
        {"tovaq.datasets", {"AbstractDataset", "DatasetSegment", "PredictionCache", "SimpleDataset"}},
        {"pyspark.sql.dataframe", {"DataFrame"}},
        {"spark.utils", {"hash_df"}},
        {"spark.datasets.base_spark_dataset", {"BaseSparkDatasetMixin"}},
    });
    m.attr("SimpleSparkPredictionCache") = prediction_cache_class(simple);

    py::object frame = m.attr("DataFrame");
    // The mixin precedes SimpleDataset, so its members win where both define a name. The tuple
    // subscript is Python's SimpleDataset[DataFrame, DataFrame].
    py::tuple bases = py::make_tuple(m.attr("BaseSparkDatasetMixin"), m.attr("SimpleDataset")[py::make_tuple(frame, frame)]);
    native::ClassBuilder cls("spark.datasets.simple_spark_dataset", "SimpleSparkDataset", bases,
                             "\n    Implementation of the Simple dataset class using spark dataframes\n    ");
    add_constructor(cls);
    add_concrete_members(cls, simple);
    m.attr("SimpleSparkDataset") = cls.build();
}

}  // namespace spark
