// The package entry: PyInit_spark builds `spark` and loads every module of
// the package in its fixed order, registering the calculations with the host.
#include "modules.h"

namespace native {

// load(), in_package() and package_entry() all read this table. Names are full dotted paths
// matched exactly by load(), and each parent needs a row of its own because load() fetches it by
// name. The flag decides whether a module gets a __path__.
const std::vector<ModuleDef> &modules() {
    // Built once and never destroyed, so pointers to its entries, such as those load() holds
    // during an initialiser, stay valid.
    static const auto *table = new std::vector<ModuleDef>{
        {"spark", true, spark::init_package},
        {"spark.model", false, spark::init_model},
        {"spark.utils", false, spark::init_utils},
        {"spark.calculation_handlers", false, spark::init_calculation_handlers},
        {"spark.metrics", false, spark::init_metrics},
        {"spark.datasets", true, spark::init_datasets},
        {"spark.datasets.base_spark_dataset", false, spark::init_base_spark_dataset},
        {"spark.datasets.simple_spark_dataset", false, spark::init_simple_spark_dataset},
        {"spark.datasets.bias_spark_dataset", false, spark::init_bias_spark_dataset},
        {"spark.datasets.builders", true, spark::init_builders},
        {"spark.datasets.builders.simple_dataset_builder", false, spark::init_simple_dataset_builder},
        {"spark.datasets.builders.bias_dataset_builder", false, spark::init_bias_dataset_builder},
    };
    return *table;
}

}  // namespace native

namespace spark {

// Runs with `spark` already in sys.modules, so the submodules loaded here find their parent. An
// exception from any step reaches package_entry, which removes the package again.
void init_package(py::module_ &m) {
    native::imports(m, {
        {"tovaq", {"register_histogram_handler"}},
        {"pyspark.sql.dataframe", {{"DataFrame", "SparkDataFrame"}}},
        {"spark.calculation_handlers", {"spark_histogram_handler", "spark_ks_2samp"}},
        {"spark.datasets", {"BiasSparkDataset", "BiasSparkDatasetBuilder", "SimpleSparkDataset", "SimpleSparkDatasetBuilder"}},
        {"spark.metrics",
         {"spark_accuracy", "spark_demographic_parity", "spark_equal_odds_tnr", "spark_equal_odds_tpr", "spark_equal_opportunity",
          "spark_metric_diff", "spark_true_neg_rate", "spark_true_pos_rate"}},
        {"spark.model", {"SparkPrecalculatedModel"}},
        {"spark.utils", {"predictions_from_sklearn"}},
    });

    // Reads the names the import block has just bound in `m`, so it has to follow that block.
    m.attr("register_histogram_handler")(m.attr("SparkDataFrame"), m.attr("spark_histogram_handler"));

    // Limits `from spark import *` to these five names; the metric functions stay reachable as
    // attributes.
    m.attr("__all__") = py::list(py::make_tuple("SimpleSparkDataset", "BiasSparkDataset", "SimpleSparkDatasetBuilder",
                                                "BiasSparkDatasetBuilder", "SparkPrecalculatedModel"));
}

}  // namespace spark

// The interpreter requires the top module of an extension to carry its definition.
PyModuleDef package_def = {PyModuleDef_HEAD_INIT, "spark", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr};

// The interpreter finds this function by name, PyInit_ plus the module's name, so the suffix has
// to agree with the name in package_def and the "spark" row of modules().
extern "C" PYBIND11_EXPORT PyObject *PyInit_spark() { return native::package_entry(package_def); }
