// Initialisers of the package's modules, one per module of the layout.
#pragma once

#include "native/native.h"

namespace spark {

void init_package(py::module_ &m);               // spark
void init_model(py::module_ &m);                 // spark.model
void init_utils(py::module_ &m);                 // spark.utils
void init_calculation_handlers(py::module_ &m);  // spark.calculation_handlers
void init_metrics(py::module_ &m);               // spark.metrics
void init_datasets(py::module_ &m);              // spark.datasets
void init_base_spark_dataset(py::module_ &m);    // spark.datasets.base_spark_dataset
void init_simple_spark_dataset(py::module_ &m);  // spark.datasets.simple_spark_dataset
void init_bias_spark_dataset(py::module_ &m);    // spark.datasets.bias_spark_dataset
void init_builders(py::module_ &m);              // spark.datasets.builders
void init_simple_dataset_builder(py::module_ &m);  // spark.datasets.builders.simple_dataset_builder
void init_bias_dataset_builder(py::module_ &m);    // spark.datasets.builders.bias_dataset_builder

}  // namespace spark
