// The package entry: PyInit_spark builds `spark` and loads every module of
// the package in its fixed order, registering the calculations with the host.
#include "modules.h"

namespace native {

const std::vector<ModuleDef> &modules() {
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

void init_package(py::module_ &m) {
    auto bind = [&m](const char *name, py::handle value) { m.attr(name) = value; };

    py::object register_histogram_handler = py::module_::import("tovaq").attr("register_histogram_handler");
    bind("register_histogram_handler", register_histogram_handler);
    py::object SparkDataFrame = py::module_::import("pyspark.sql.dataframe").attr("DataFrame");
    bind("SparkDataFrame", SparkDataFrame);

    native::import_into(m, "spark.calculation_handlers", {"spark_histogram_handler", "spark_ks_2samp"});
    native::import_into(m, "spark.datasets",
                        {"BiasSparkDataset", "BiasSparkDatasetBuilder", "SimpleSparkDataset", "SimpleSparkDatasetBuilder"});
    native::import_into(m, "spark.metrics",
                        {"spark_accuracy", "spark_demographic_parity", "spark_equal_odds_tnr", "spark_equal_odds_tpr",
                         "spark_equal_opportunity", "spark_metric_diff", "spark_true_neg_rate", "spark_true_pos_rate"});
    native::import_into(m, "spark.model", {"SparkPrecalculatedModel"});
    native::import_into(m, "spark.utils", {"predictions_from_sklearn"});

    register_histogram_handler(SparkDataFrame, m.attr("spark_histogram_handler"));

    py::list all;
    all.append("SimpleSparkDataset");
    all.append("BiasSparkDataset");
    all.append("SimpleSparkDatasetBuilder");
    all.append("BiasSparkDatasetBuilder");
    all.append("SparkPrecalculatedModel");
    m.attr("__all__") = all;
}

}  // namespace spark

// The interpreter requires the top module of an extension to carry its definition.
PyModuleDef package_def = {PyModuleDef_HEAD_INIT, "spark", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr};

extern "C" PYBIND11_EXPORT PyObject *PyInit_spark() { return native::package_entry(package_def); }
