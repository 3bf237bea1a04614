"""The public surface of the package, in two tables.

SURFACE: what each qualified name is. Every entry's object names itself as the table does (a module by its
name; anything else by its module and qualified name, and by its own name), and the annotations of a
function agree with its signature. Then, as the entry gives them: the signature as text (the Spark frame
class pyspark.sql.dataframe.DataFrame written DataFrame), the docstring, the bases (and the generic bases as
written in the class statement), the kind of class attribute that holds it, the names its namespace binds
(dunder names left out, except __init__) in order (`names` all of them; `names_in_order` these among
others), the public names (`public`: __all__, or None when there is none) and a type variable's bound.

BINDINGS: names that are bound to an object defined elsewhere, or bound to nothing.

A qualified name is reached by importing its longest importable prefix and then reading attributes; the
steps __func__, __wrapped__, fget and fset reach the function inside a method, decorator or property,
which has the qualified name of what holds it."""
import importlib
import inspect
import typing

import pytest
from pyspark.sql.dataframe import DataFrame
from tovaq.datasets import BiasDataset, PredictionCache, SimpleDataset
from tovaq.model import BaseModel

from support import PUBLIC

INNER = {"__func__", "__wrapped__", "fget", "fset"}
ABSENT = "nothing: the name is not bound"

DATASETS = "spark.datasets"
BASE = f"{DATASETS}.base_spark_dataset.BaseSparkDatasetMixin"
SIMPLE = f"{DATASETS}.simple_spark_dataset.SimpleSparkDataset"
BIAS = f"{DATASETS}.bias_spark_dataset.BiasSparkDataset"
SIMPLE_CACHE = f"{DATASETS}.simple_spark_dataset.SimpleSparkPredictionCache"
BIAS_CACHE = f"{DATASETS}.bias_spark_dataset.BiasSparkPredictionCache"
SIMPLE_BUILDER = f"{DATASETS}.builders.simple_dataset_builder.SimpleSparkDatasetBuilder"
BIAS_BUILDER = f"{DATASETS}.builders.bias_dataset_builder.BiasSparkDatasetBuilder"
MODEL = "spark.model.SparkPrecalculatedModel"

SEGMENT = "dataset_segment: tovaq.datasets.DatasetSegment = <DatasetSegment.ALL: 'all'>"
SPLIT_FRAMES = (
    "training_data: Optional[DataFrame] = None, validation_data: Optional[DataFrame] = None, "
    "testing_data: Optional[DataFrame] = None, feature_names: Optional[Sequence[str]] = None, "
    "categorical_features: Optional[Sequence[str]] = None, continuous_features: Optional[Sequence[str]] = None, "
    "date_features: Optional[Sequence[str]] = None, id_features: Optional[Sequence[str]] = None, "
    "history: Optional[List[Tuple[str, str, dict]]] = None, target_name: Optional[str] = None"
)
CHECK_IDS = "ids: Optional[Tuple[str, ...]] = None"


def entry(name, **facts):
    return pytest.param(name, facts, id=name)


def factory(owner, name, parameters, returns):
    """A configured factory: the classmethod, the host decorator's function in it and the native function
    that decorator wraps, each with the same parameters (the classmethod without cls)."""
    qualified = f"{owner}.{name}"
    tail = f"{parameters}) -> {returns}" if returns else f"{parameters})"
    return [
        entry(qualified, kind=classmethod, signature=f"({tail}", doc=None),
        entry(f"{qualified}.__func__", signature=f"(cls, {tail}", doc=None),
        entry(f"{qualified}.__func__.__wrapped__", signature=f"(cls, {tail}", doc=None),
    ]


def concrete_members(cls, cache):
    """What both concrete datasets define, named after the dataset class."""
    short = cls.rpartition(".")[2]
    return [
        entry(f"{cls}.compare_feature", doc=None,
              signature="(self, other_dataset: tovaq.datasets.AbstractDataset[DataFrame, DataFrame], afeature: str)"),
        entry(f"{cls}.filter", doc=None, signature=f"(self, condition: str, {SEGMENT}) -> '{short}'"),
        entry(f"{cls}.cache_predictions", doc=None,
              signature="(self, predictions: DataFrame, prediction_name: str, condition: str) -> None"),
        entry(f"{cls}.get_predictions_cache", doc=None, signature=f"(self) -> Optional[{cache}]"),
    ]


def cache_members(cls, labels):
    return [
        entry(f"{cls}.__init__", doc=None, signature=f"(self, df: DataFrame, {labels})"),
        entry(f"{cls}.set_cache", doc=None, signature=f"(self, df: DataFrame, {labels})"),
        entry(f"{cls}.get_data", doc=None, signature="(self, condition: str = '') -> DataFrame"),
        entry(f"{cls}.get_target", doc=None, signature="(self, condition: str = '') -> Union[DataFrame, str]"),
        entry(f"{cls}.get_predicted", doc=None, signature="(self, condition: str = '') -> Union[DataFrame, str]"),
        # Optional[Union[DataFrame, str]]
        entry(f"{cls}.get_protected", doc=None,
              signature="(self, condition: str = '') -> Union[DataFrame, str, NoneType]"),
    ]


SURFACE = [
    # ------------------------------------------------------------ the packages
    entry("spark", doc=None, public=PUBLIC["spark"]),
    entry("spark.datasets", doc=None, public=PUBLIC["spark.datasets"]),
    entry("spark.datasets.builders", doc=None, public=PUBLIC["spark.datasets.builders"]),
    # ------------------------------------------------------------ spark.model
    entry("spark.model", doc=None, public=None,
          names=["uuid", "Optional", "BaseModel", "SparkDataFrame", "SparkPrecalculatedModel"]),
    entry(MODEL, doc=None, bases=(BaseModel,)),
    entry(f"{MODEL}.__init__", doc=None,
          signature="(self, features: DataFrame, prediction_label: str, model_label: Optional[str] = None) -> None"),
    entry(f"{MODEL}.fit", doc=None, signature="(self, x, y)"),
    entry(f"{MODEL}.predict", doc=None, signature="(self, x: DataFrame)"),
    # ------------------------------------------------------------ spark.utils
    entry("spark.utils._PredictPandasUdf", signature="(clf_model, feature_cols)"),
    entry("spark.utils.predictions_from_sklearn", doc=None,
          signature="(model, df: DataFrame, feature_cols: Optional[List[str]] = None, "
                    "prediction_label: Optional[str] = None, target_label: Optional[str] = None, "
                    "exclude_labels: Optional[List[str]] = None)"),
    entry("spark.utils.hash_df", doc=None, signature="(df: DataFrame) -> int"),
    entry("spark.utils.guess_cont_cat_col", doc=None, signature="(data: DataFrame) -> Tuple[List[str], List[str]]"),
    entry("spark.utils.computeNumericHistogram", doc=None,
          signature="(df: DataFrame, value_col: str, bins: int) -> Tuple[List[float], List[int]]"),
    entry("spark.utils.computeNumericHistogram2", doc=None,
          signature="(df: DataFrame, value_col: str, max_val: float, min_val: float, bins: int) "
                    "-> Tuple[List[float], List[int]]"),
    # ------------------------------------------------------------ spark.calculation_handlers
    entry("spark.calculation_handlers", doc=None, public=None,
          names=["Counter", "List", "Optional", "Tuple", "np", "sp", "proxy_calculation_for_type", "SparkDataframe",
                 "spark_abs", "col", "count", "cume_dist", "last", "percentile_approx", "spark_max", "spark_min",
                 "Window", "computeNumericHistogram2", "id_func", "scale_range", "spark_histogram_handler", "get_cdf",
                 "spark_ks_2samp", "_KS_DRIVER_BYTES"]),
    entry("spark.calculation_handlers.id_func", doc=None, signature="(x)"),
    entry("spark.calculation_handlers.scale_range", doc=None, signature="(input, min, max)"),
    entry("spark.calculation_handlers.spark_histogram_handler", doc=None,
          signature="(expected_dist: DataFrame, new_dist: DataFrame, number_of_bins: Optional[int] = None, "
                    "bucket_type: str = 'bins', is_categorical: bool = False, "
                    "breakpoints: Optional[List[float]] = None, **kwargs) -> Tuple[List[float], List[float]]"),
    entry("spark.calculation_handlers.get_cdf", doc=None, signature="(df: DataFrame, col_name: str) -> DataFrame"),
    entry("spark.calculation_handlers.spark_ks_2samp.__wrapped__", doc=None,
          signature="(df1: DataFrame, df2: DataFrame) -> Tuple[float, float]"),
    # ------------------------------------------------------------ spark.metrics
    entry("spark.metrics", doc="\nMetric calculations for spark dataframes\n", public=None,
          names=["math", "Any", "Callable", "proxy_calculation_for_type", "SparkDataframe", "col", "lit", "avg",
                 "spark_when", "spark_accuracy", "spark_true_pos_rate", "spark_true_neg_rate",
                 "spark_demographic_parity", "spark_equal_odds_tpr", "spark_equal_odds_tnr",
                 "spark_equal_opportunity", "spark_individual_fairness", "spark_metric_diff"]),
    entry("spark.metrics.spark_accuracy.__wrapped__", doc=None,
          signature="(pred: str, label: str, data: DataFrame, **kwargs)"),
    entry("spark.metrics.spark_true_pos_rate.__wrapped__", doc=None,
          signature="(pred: str, label: str, positive_outcome_label: str, data: DataFrame, **kwargs)"),
    entry("spark.metrics.spark_true_neg_rate.__wrapped__", doc=None,
          signature="(pred: str, label: str, negative_outcome_label: str, data: DataFrame, **kwargs)"),
    entry("spark.metrics.spark_demographic_parity.__wrapped__",
          doc="Demographic parity = nr of predicted positive labels /\nnr of predictions",
          signature="(pred: str, positive_outcome_label: Any, data: DataFrame, **kwargs)"),
    entry("spark.metrics.spark_equal_odds_tpr.__wrapped__", doc=None,
          signature="(pred: str, label: str, positive_outcome_label: Any, data: DataFrame, **kwargs)"),
    entry("spark.metrics.spark_equal_odds_tnr.__wrapped__", doc=None,
          signature="(pred: str, label: str, negative_outcome_label: Any, data: DataFrame, **kwargs)"),
    entry("spark.metrics.spark_equal_opportunity.__wrapped__",
          doc="Equal opportunity metric is the same as true_pos_rate",
          signature="(pred: str, label: str, positive_outcome_label: Any, data: DataFrame, **kwargs) -> dict"),
    entry("spark.metrics.spark_individual_fairness.__wrapped__", doc=None, signature="(data, pred, *args, **kwargs)"),
    entry("spark.metrics.spark_metric_diff.__wrapped__", doc=None,
          signature="(metric: Callable, pred: str, label: str, protected: str, data: DataFrame, privileged: str, "
                    "unprivileged: str, positive_outcome_label: str, negative_outcome_label: str, *args, **kwargs) "
                    "-> float"),
    # ------------------------------------------------------------ the dataset base
    entry(f"{DATASETS}.base_spark_dataset", doc="Define Abstract Dataset class", public=None,
          names_in_order=["math", "uuid", "lru_cache", "Number", "Any", "Tuple", "pd", "F", "DataProfile",
                          "FeatureType", "AbstractDataset", "DatasetSegment", "ensure_mutual_exclusion",
                          "SparkSession", "DataFrame", "col", "spark_std", "ByteType", "StructType",
                          "_PROFILE_DISTINCT_IN_AGGREGATE_UP_TO", "BaseSparkDatasetMixin"]),
    entry(BASE, doc="\n    Spark Dataset Mixin\n    ", bases=(object,),
          names=["spark_numeric_types", "__init__", "data_backend", "overall_checksum", "checksum", "history", "id",
                 "name", "number_of_features", "number_of_id_features", "number_of_date_features",
                 "number_of_samples", "number_of_training_samples", "number_of_validation_samples",
                 "number_of_testing_samples", "all_features", "features", "id_features", "date_features",
                 "features_training", "id_features_training", "date_features_training", "target_training",
                 "features_validation", "id_features_validation", "date_features_validation", "target_validation",
                 "features_testing", "id_features_testing", "date_features_testing", "target_testing", "target",
                 "prediction", "prediction_training", "prediction_validation", "prediction_testing",
                 "prediction_name", "prediction_categorical", "has_predictions", "categorical_features",
                 "continuous_features", "all_feature_names", "feature_names", "id_feature_names",
                 "date_feature_names", "target_categorical", "target_name", "feature", "feature_training",
                 "feature_validation", "feature_testing", "is_target_categorical", "is_numerical",
                 "is_categorical_feature", "is_continuous_feature", "is_target_continuous", "is_id_feature",
                 "is_date_feature", "get_restricted_features", "to_dataframe", "get_feature_profile",
                 "generate_data_profile", "histogram", "get_segment_data", "filter_count", "feature_min",
                 "feature_max", "feature_combined_std", "get_feature_categories", "all_identical", "median", "mean",
                 "quantiles", "check_column_ordering_violations", "check_duplicate_row_violations",
                 "check_missing_ids", "get_metric_calculation_params"]),
    entry(f"{BASE}.__init__", doc=None,
          signature=f"(self, {SPLIT_FRAMES}, prediction_name: Optional[str] = None, name: Optional[str] = None, "
                    "target_categorical: bool = True, predictions_categorical: bool = True)"),
    entry(f"{BASE}.number_of_samples.fget", doc=None, signature="(self) -> int"),
    entry(f"{BASE}.categorical_features.fset", doc=None, signature="(self, value: Sequence[str])"),
    entry(f"{BASE}.feature_names.fget", doc=None, signature="(self) -> Tuple[str, ...]"),
    entry(f"{BASE}.feature", doc=None, signature="(self, name: str, mask: str = '') -> DataFrame"),
    entry(f"{BASE}.get_segment_data", doc=None, signature=f"(self, name: str, {SEGMENT}, mask: str = '') -> DataFrame"),
    entry(f"{BASE}.feature_combined_std", doc=None,
          signature=f"(self, other_dataset: 'AbstractDataset[DataFrame, DataFrame]', name: str, {SEGMENT}, "
                    "mask: str = '') -> float"),
    entry(f"{BASE}.get_metric_calculation_params", doc=None, signature="(self, condition: str = '') -> Tuple"),
    entry(f"{BASE}.generate_data_profile", doc="Create a data profile record",
          signature="(self) -> tovaq.dataprofile.DataProfile"),
    entry(f"{BASE}.get_feature_profile", doc="Generate a feature profile for a single feature",
          signature="(self, feature: str, feature_vals: DataFrame, atype: tovaq.dataprofile.FeatureType) "
                    "-> tovaq.dataprofile.FeatureDataProfile"),
    entry(f"{BASE}.histogram", doc=None, signature="(self, feature_name: str, bins: int = 15)"),
    entry(f"{BASE}.check_column_ordering_violations", doc=None,
          signature=f"(self, gt_feature: str, lt_feature: str, {CHECK_IDS}) -> Iterable"),
    entry(f"{BASE}.check_duplicate_row_violations", doc=None,
          signature=f"(self, duplicate_features_subset: Optional[Tuple[str, ...]] = None, {CHECK_IDS}) -> Iterable"),
    entry(f"{BASE}.check_missing_ids", doc=None,
          signature="(self, id_feature: str, primary_ids: Optional[List[str]] = None) -> Iterable"),
    # ------------------------------------------------------------ the simple dataset
    entry(f"{DATASETS}.simple_spark_dataset", doc=None, public=None,
          names_in_order=["List", "Optional", "Sequence", "Tuple", "Union", "AbstractDataset", "DatasetSegment",
                          "PredictionCache", "SimpleDataset", "DataFrame", "hash_df", "BaseSparkDatasetMixin",
                          "SimpleSparkDataset"]),
    entry(SIMPLE, doc="\n    Implementation of the Simple dataset class using spark dataframes\n    ",
          bases=(BASE, SimpleDataset), generic_bases=(BASE, SimpleDataset[DataFrame, DataFrame]),
          names_in_order=["__init__", "compare_feature", "filter", "cache_predictions", "get_predictions_cache"]),
    entry(f"{SIMPLE}.__init__", doc=None,
          signature=f"(self, {SPLIT_FRAMES}, prediction_name: Optional[str] = None, name: Optional[str] = None, "
                    "target_categorical: bool = True, is_algorithmic: bool = False)"),
    *concrete_members(SIMPLE, SIMPLE_CACHE),
    entry(SIMPLE_CACHE, doc=None, bases=(PredictionCache,), generic_bases=(PredictionCache[DataFrame, DataFrame],),
          names=["__init__", "get_data", "get_target", "get_protected", "get_predicted", "set_cache"]),
    *cache_members(SIMPLE_CACHE, "target_label: str, predicted_label: str"),
    # ------------------------------------------------------------ the bias dataset
    entry(f"{DATASETS}.bias_spark_dataset", doc=None, public=None,
          names=["lru_cache", "Any", "List", "Optional", "Sequence", "Tuple", "Union", "AbstractDataset",
                 "BiasDataset", "DatasetSegment", "PredictionCache", "DataFrame", "hash_df", "BaseSparkDatasetMixin",
                 "BiasSparkPredictionCache", "BiasSparkDataset"]),
    entry(BIAS, doc="\n    Implementation of the BiasDataset class using spark dataframes\n    ",
          bases=(BASE, BiasDataset), generic_bases=(BASE, BiasDataset[DataFrame, DataFrame]),
          names=["__init__", "protected_name", "protected_training", "protected_validation", "protected_testing",
                 "protected", "get_restricted_features", "compare_feature", "get_metric_calculation_params",
                 "get_protected_metric_calculation_params", "filter", "get_segment_data", "cache_predictions",
                 "get_predictions_cache"]),
    entry(f"{BIAS}.__init__", doc=None,
          signature=f"(self, {SPLIT_FRAMES}, protected_name: Optional[str] = None, "
                    "prediction_name: Optional[str] = None, name: Optional[str] = None, "
                    "target_categorical: bool = True, retain_protected_feature: bool = False, "
                    "is_algorithmic: bool = False)"),
    entry(f"{BIAS}.protected_name.fget", doc=None, signature="(self) -> str"),
    entry(f"{BIAS}.protected.fget", doc=None, signature="(self) -> DataFrame"),
    entry(f"{BIAS}.protected_testing.fget", doc=None, signature="(self) -> DataFrame"),
    entry(f"{BIAS}.get_restricted_features", doc=None, signature="(self) -> Tuple[str, ...]"),
    entry(f"{BIAS}.get_metric_calculation_params", doc=None, signature="(self, condition: str = '') -> Tuple"),
    entry(f"{BIAS}.get_protected_metric_calculation_params", doc=None, signature="(self, condition: str = '') -> Any"),
    entry(f"{BIAS}.get_segment_data", doc=None, signature=f"(self, name: str, {SEGMENT}, mask: str = '')"),
    *concrete_members(BIAS, BIAS_CACHE),
    entry(BIAS_CACHE, doc=None, bases=(PredictionCache,), generic_bases=(PredictionCache[DataFrame, DataFrame],),
          names=["__init__", "get_data", "get_target", "get_protected", "get_predicted", "set_cache"]),
    *cache_members(BIAS_CACHE, "target_label: str, protected_label: str, predicted_label: str"),
    # ------------------------------------------------------------ the builders
    entry(f"{DATASETS}.builders.simple_dataset_builder", public=None,
          names=["OrderedDict", "List", "Optional", "Tuple", "TypeVar", "SparkDataFrame", "SparkSession",
                 "spark_to_timestamp", "use_config_for_missing_args", "use_config_section_for_missing_args",
                 "Events", "handle_event", "SimpleDataset", "ensure_mutual_exclusion", "spark_guess_cont_cat_col",
                 "SimpleSparkDataset", "SimpleSparkDatasetBuilderType", "DatasetError", "SimpleSparkDatasetBuilder"]),
    entry(f"{DATASETS}.builders.simple_dataset_builder.SimpleSparkDatasetBuilderType",
          bound="SimpleSparkDatasetBuilder"),
    entry(f"{DATASETS}.builders.simple_dataset_builder.DatasetError", doc="Base class for dataset errors",
          bases=(Exception,)),
    entry(f"{DATASETS}.builders.bias_dataset_builder", public=None,
          names=["List", "Optional", "Tuple", "BiasParams", "Events", "handle_event", "use_config_for_missing_args",
                 "use_config_section_for_missing_args", "SparkDataFrame", "BiasSparkDataset", "DatasetError",
                 "SimpleSparkDatasetBuilder", "BiasSparkDatasetBuilder"]),
    entry(SIMPLE_BUILDER, doc="\n    A builder for the SimpleDataset class\n    ", bases=(object,),
          names=["__init__", "reset", "add_name", "add_target_name", "add_prediction_name", "add_feature_names",
                 "add_feature_training_data", "add_feature_validation_data", "add_feature_test_data",
                 "add_feature_data", "add_train_test_valid_splits", "add_continuous_features",
                 "add_categorical_features", "add_id_features", "add_date_features", "set_categorical_target",
                 "set_continuous_target", "build", "from_spark_dataframe", "from_split_spark_dataframes",
                 "convert_date_columns", "dataset", "datasets"]),
    entry(f"{SIMPLE_BUILDER}.convert_date_columns", kind=staticmethod, doc=None,
          signature="(df, date_features: List[str], convert_date_cols: bool = False, datetime_format: str = '')"),
    entry(f"{SIMPLE_BUILDER}.from_spark_dataframe", kind=classmethod, doc=None,
          signature="(spark_df: DataFrame, splits: Tuple[float, float, float] = (0.6, 0.2, 0.2), "
                    "target_feature: Optional[str] = None, prediction_feature: Optional[str] = None, "
                    "cat_features: Optional[List[str]] = None, cont_features: Optional[List[str]] = None, "
                    "id_features: Optional[List[str]] = None, date_features: Optional[List[str]] = None, "
                    "dataset_name: Optional[str] = None, convert_date_cols=False, datetime_format: str = '', "
                    "random_seed: int = 2) -> 'SimpleSparkDatasetBuilder'"),
    entry(f"{SIMPLE_BUILDER}.from_split_spark_dataframes", kind=classmethod, doc=None,
          signature="(training: Optional[DataFrame] = None, validation: Optional[DataFrame] = None, "
                    "testing: Optional[DataFrame] = None, target_feature: Optional[str] = None, "
                    "prediction_feature: Optional[str] = None, cat_features: Optional[List[str]] = None, "
                    "cont_features: Optional[List[str]] = None, id_features: Optional[List[str]] = None, "
                    "date_features: Optional[List[str]] = None, convert_date_cols=False, datetime_format: str = '', "
                    "dataset_name: Optional[str] = None) -> 'SimpleSparkDatasetBuilder'"),
    *factory(SIMPLE_BUILDER, "dataset",
             "features: DataFrame, target: Optional[DataFrame] = None, label: Optional[str] = None, "
             "prediction: Optional[str] = None, cat_col: Optional[List[str]] = None, "
             "cont_col: Optional[List[str]] = None, id_col: Optional[List[str]] = None, "
             "date_col: Optional[List[str]] = None, "
             "train_valid_test_splits: Tuple[float, float, float] = (0.8, 0.2, 0.0), random_seed: int = 2, "
             "convert_date_cols: bool = False, datetime_format: str = '', name: Optional[str] = None, "
             "register_creation: bool = True", "tovaq.datasets.SimpleDataset"),
    *factory(SIMPLE_BUILDER, "datasets",
             "training_features: Optional[DataFrame] = None, training_target: Optional[DataFrame] = None, "
             "validation_features: Optional[DataFrame] = None, validation_target: Optional[DataFrame] = None, "
             "testing_features: Optional[DataFrame] = None, testing_target: Optional[DataFrame] = None, "
             "label: Optional[str] = None, prediction: Optional[str] = None, cat_col: Optional[List[str]] = None, "
             "cont_col: Optional[List[str]] = None, id_col: Optional[List[str]] = None, "
             "date_col: Optional[List[str]] = None, convert_date_cols=False, datetime_format='', "
             "name: Optional[str] = None, register_creation: bool = True", "tovaq.datasets.SimpleDataset"),
    entry(BIAS_BUILDER, doc=None, bases=(SIMPLE_BUILDER,),
          names=["reset", "build", "add_protected_name", "set_retain_protected_feature", "from_spark_dataframe",
                 "from_split_spark_dataframes", "dataset", "datasets", "bias_params"]),
    entry(f"{BIAS_BUILDER}.from_spark_dataframe", kind=classmethod, doc=None,
          signature="(spark_df: DataFrame, splits: Tuple[float, float, float] = (0.6, 0.2, 0.2), "
                    "target_feature: Optional[str] = None, predicted_feature: Optional[str] = None, "
                    "cat_features: Optional[List[str]] = None, cont_features: Optional[List[str]] = None, "
                    "id_features: Optional[List[str]] = None, date_features: Optional[List[str]] = None, "
                    "dataset_name: Optional[str] = None, convert_date_cols=False, datetime_format: str = '', "
                    "random_seed: int = 2, protected_feature: Optional[str] = None, "
                    "retain_protected_feature: bool = False) -> 'BiasSparkDatasetBuilder'"),
    entry(f"{BIAS_BUILDER}.from_split_spark_dataframes", kind=classmethod, doc=None,
          signature="(training: Optional[DataFrame] = None, validation: Optional[DataFrame] = None, "
                    "testing: Optional[DataFrame] = None, target_feature: Optional[str] = None, "
                    "predicted_feature: Optional[str] = None, cat_features: Optional[List[str]] = None, "
                    "cont_features: Optional[List[str]] = None, id_features: Optional[List[str]] = None, "
                    "date_features: Optional[List[str]] = None, convert_date_cols=False, datetime_format: str = '', "
                    "dataset_name: Optional[str] = None, protected_feature: Optional[str] = None, "
                    "retain_protected_feature: bool = False) -> 'BiasSparkDatasetBuilder'"),
    *factory(BIAS_BUILDER, "dataset",
             "features: DataFrame, label: Optional[str] = None, prediction: Optional[str] = None, "
             "cat_col: Optional[List[str]] = None, cont_col: Optional[List[str]] = None, "
             "train_valid_test_splits=(0.8, 0.2, 0.0), id_col: Optional[List[str]] = None, "
             "date_col: Optional[List[str]] = None, bias_params: Optional[tovaq.biasparams.BiasParams] = None, "
             "convert_date_cols: bool = False, datetime_format: str = '', remove_protected_from_features: bool = True, "
             "random_seed=2, name=None, register_creation: bool = True",
             "spark.datasets.bias_spark_dataset.BiasSparkDataset"),
    *factory(BIAS_BUILDER, "datasets",
             "training_features: Optional[DataFrame] = None, validation_features: Optional[DataFrame] = None, "
             "testing_features: Optional[DataFrame] = None, label: Optional[str] = None, "
             "prediction: Optional[str] = None, cat_col: Optional[List[str]] = None, "
             "cont_col: Optional[List[str]] = None, bias_params: Optional[tovaq.biasparams.BiasParams] = None, "
             "remove_protected_from_features: bool = True, id_col: Optional[List[str]] = None, "
             "date_col: Optional[List[str]] = None, convert_date_cols=False, datetime_format: str = '', "
             "name: Optional[str] = None, register_creation: bool = True",
             "spark.datasets.bias_spark_dataset.BiasSparkDataset"),
    *factory(BIAS_BUILDER, "bias_params",
             "bias_params: Optional[tovaq.biasparams.BiasParams] = None, protected=None, privileged=None, "
             "unprivileged=None, positive_outcome_label=None, negative_outcome_label=None", None),
]

BINDINGS = [
    # the public names, each the object of its home module
    *[(f"{package}.{name}", home)
      for package in PUBLIC
      for name, home in {
          "SimpleSparkDataset": SIMPLE,
          "BiasSparkDataset": BIAS,
          "SimpleSparkDatasetBuilder": SIMPLE_BUILDER,
          "BiasSparkDatasetBuilder": BIAS_BUILDER,
          "SparkPrecalculatedModel": MODEL,
      }.items() if name in PUBLIC[package]],
    # other functions the package binds
    ("spark.spark_histogram_handler", "spark.calculation_handlers.spark_histogram_handler"),
    ("spark.spark_ks_2samp", "spark.calculation_handlers.spark_ks_2samp"),
    ("spark.spark_accuracy", "spark.metrics.spark_accuracy"),
    ("spark.spark_individual_fairness", ABSENT),
    # what the modules import
    ("spark.utils.spark_sum", "pyspark.sql.functions.sum"),
    ("spark.utils.spark_min", "pyspark.sql.functions.min"),
    ("spark.utils.spark_max", "pyspark.sql.functions.max"),
    ("spark.utils.SparkPrecalculatedModel", MODEL),
    ("spark.calculation_handlers.np", "numpy"),
    ("spark.calculation_handlers.sp", "scipy"),
    ("spark.calculation_handlers.SparkDataframe", "pyspark.sql.dataframe.DataFrame"),
    ("spark.calculation_handlers.spark_abs", "pyspark.sql.functions.abs"),
    ("spark.calculation_handlers.spark_max", "pyspark.sql.functions.max"),
    ("spark.calculation_handlers.spark_min", "pyspark.sql.functions.min"),
    ("spark.calculation_handlers.last", "pyspark.sql.functions.last"),
    ("spark.calculation_handlers.computeNumericHistogram2", "spark.utils.computeNumericHistogram2"),
    ("spark.metrics.math", "math"),
    ("spark.metrics.Any", "typing.Any"),
    ("spark.metrics.SparkDataframe", "pyspark.sql.dataframe.DataFrame"),
    ("spark.metrics.col", "pyspark.sql.functions.col"),
    ("spark.metrics.lit", "pyspark.sql.functions.lit"),
    ("spark.metrics.avg", "pyspark.sql.functions.avg"),
    ("spark.metrics.spark_when", "pyspark.sql.functions.when"),
    (f"{DATASETS}.simple_spark_dataset.BaseSparkDatasetMixin", BASE),
    (f"{DATASETS}.builders.simple_dataset_builder.spark_guess_cont_cat_col", "spark.utils.guess_cont_cat_col"),
    (f"{DATASETS}.builders.bias_dataset_builder.DatasetError", f"{DATASETS}.builders.simple_dataset_builder.DatasetError"),
    # the error class is no name of the builders package
    (f"{DATASETS}.builders.DatasetError", ABSENT),
]


def resolve(name):
    """The object a qualified name reaches."""
    parts = name.split(".")
    for end in range(len(parts), 0, -1):
        try:
            found = importlib.import_module(".".join(parts[:end]))
        except ModuleNotFoundError:
            continue
        for part in parts[end:]:
            found = getattr(found, part)
        return found
    raise ModuleNotFoundError(name)


def text(signature):
    return str(signature).replace("pyspark.sql.dataframe.DataFrame", "DataFrame")


def own_names(namespace):
    return [name for name in vars(namespace) if not name.startswith("__") or name == "__init__"]


def objects(items):
    """The objects of a tuple of bases, each given as an object or a qualified name."""
    return tuple(resolve(item) if isinstance(item, str) else item for item in items)


def check_identity(name, found):
    if inspect.ismodule(found):
        assert found.__name__ == name
        return
    holder = name
    while holder.rpartition(".")[2] in INNER:
        holder = holder.rpartition(".")[0]
    if holder != name and name.endswith(".__wrapped__"):
        assert found is not resolve(name.rpartition(".")[0]), "a wrapper wraps another function"
    if hasattr(found, "__qualname__"):
        assert f"{found.__module__}.{found.__qualname__}" == holder
        assert found.__name__ == found.__qualname__.rpartition(".")[2]
    else:
        # a type variable, which takes its module from the code that makes it
        assert found.__module__ == holder.rpartition(".")[0]
        assert found.__name__ == holder.rpartition(".")[2]


def check_annotations(found):
    """A function's annotations are those of its signature."""
    if inspect.isclass(found) or not callable(found):
        return
    signature = inspect.signature(found)
    annotations = {p.name: p.annotation for p in signature.parameters.values() if p.annotation is not p.empty}
    if signature.return_annotation is not signature.empty:
        annotations["return"] = signature.return_annotation
    assert found.__annotations__ == annotations


@pytest.mark.parametrize("name, facts", SURFACE)
def test_public_surface(name, facts):
    found = resolve(name)
    check_identity(name, found)
    check_annotations(found)
    for fact, expected in facts.items():
        if fact == "signature":
            assert text(inspect.signature(found)) == expected
        elif fact == "doc":
            assert found.__doc__ == expected
        elif fact == "bases":
            assert found.__bases__ == objects(expected)
        elif fact == "generic_bases":
            assert vars(found)["__orig_bases__"] == objects(expected)
        elif fact == "kind":
            owner, _, member = name.rpartition(".")
            assert type(vars(resolve(owner))[member]) is expected
        elif fact == "names":
            assert own_names(found) == expected
        elif fact == "names_in_order":
            names = own_names(found)
            assert [names.index(each) for each in expected] == sorted(names.index(each) for each in expected)
        elif fact == "public":
            if expected is None:
                assert not hasattr(found, "__all__")
            else:
                assert type(found.__all__) is list and found.__all__ == expected
        elif fact == "bound":
            assert isinstance(found, typing.TypeVar)
            assert found.__bound__ == typing.ForwardRef(expected)
        else:
            raise AssertionError(f"no such fact: {fact}")


@pytest.mark.parametrize("name, target", BINDINGS, ids=[name for name, _ in BINDINGS])
def test_names_are_bound(name, target):
    if target is ABSENT:
        with pytest.raises(AttributeError):
            resolve(name)
    else:
        assert resolve(name) is resolve(target)
