"""What the type stubs say beyond the built module: tools/stubgen.py reads MEMBERS.

MEMBERS maps the qualified name of a public name of the package (a function, a
class, a method or property of the class that defines it, an attribute) to a
Stub with any of:

- doc: a one-line docstring, for a name whose runtime object has none (an
  editor shows it on hover); where the module has its own, the stubs keep that;
- returns: the result type, for a function or method whose runtime signature
  annotates none (an `__init__` needs none: it returns None);
- replaces: with `returns`, the runtime's result annotation that the stubs
  narrow to `returns` (a subtype of it); the generator checks that the module
  still annotates exactly that.

The generator fails on an entry that names nothing in the module, that gives
a docstring or a result the module already has, and on a public name left
with no docstring or a function with no result type.
"""
from typing import Any, Dict, Hashable, Iterable, Iterator, List, NoReturn, Optional, Self, Tuple

import pandas as pd
from pyspark.sql.dataframe import DataFrame
from tovaq.biasparams import BiasParams
from tovaq.datasets import SimpleDataset

from spark.datasets.bias_spark_dataset import BiasSparkDataset
from spark.datasets.simple_spark_dataset import SimpleSparkDataset


class Stub:
    MISSING = object()

    def __init__(self, doc=None, returns=MISSING, replaces=MISSING):
        self.doc = doc
        self.returns = returns
        self.replaces = replaces


def described(doc):
    return Stub(doc=doc)


def returning(result, doc=None):
    return Stub(doc=doc, returns=result)


def narrowed(runtime, result, doc=None):
    return Stub(doc=doc, returns=result, replaces=runtime)


HANDLERS = "spark.calculation_handlers"
UTILS = "spark.utils"
METRICS = "spark.metrics"
MODEL = "spark.model.SparkPrecalculatedModel"
BASE = "spark.datasets.base_spark_dataset.BaseSparkDatasetMixin"
SIMPLE = "spark.datasets.simple_spark_dataset.SimpleSparkDataset"
SIMPLE_CACHE = "spark.datasets.simple_spark_dataset.SimpleSparkPredictionCache"
BIAS = "spark.datasets.bias_spark_dataset.BiasSparkDataset"
BIAS_CACHE = "spark.datasets.bias_spark_dataset.BiasSparkPredictionCache"
BUILDERS = "spark.datasets.builders"
SIMPLE_BUILDER = f"{BUILDERS}.simple_dataset_builder.SimpleSparkDatasetBuilder"
BIAS_BUILDER = f"{BUILDERS}.bias_dataset_builder.BiasSparkDatasetBuilder"

# What a rate metric returns, and what an integrity check returns: the pairs
# (row label, row) of a pandas frame's iterrows().
RATE = "rounded to 2 places (NaN with no row to count)"
VIOLATIONS = Iterator[Tuple[Hashable, pd.Series]]

MEMBERS: Dict[str, Stub] = {
    # ------------------------------------------------------- calculation handlers
    f"{HANDLERS}.id_func": returning(Any, "Return x itself."),
    f"{HANDLERS}.scale_range": returning(
        List[float], "Map the NumPy array linearly onto [min, max], in place, and return its elements as a list."),
    f"{HANDLERS}.spark_histogram_handler": described(
        "Proportions of the expected and the new distribution over common buckets: categories, or equal-width bins."),
    f"{HANDLERS}.get_cdf": described(
        "Each distinct value of the frame's first column with the fraction of its values at or below it, in col_name."),
    f"{HANDLERS}.spark_ks_2samp": described(
        "Two-sample Kolmogorov-Smirnov test on the frames' first column: (statistic D, asymptotic p-value)."),
    # ------------------------------------------------------------------ utilities
    f"{UTILS}.hash_df": described("Sum of the 64-bit xxHash of every row over all columns; 0 for a frame without rows."),
    f"{UTILS}.guess_cont_cat_col": described(
        "(categorical, continuous) column names, sorted: non-numeric and few-valued integral or decimal ones categorical."),
    f"{UTILS}.computeNumericHistogram": described(
        "(edges, counts) of `bins` equal-width buckets from the column's minimum to its maximum, included."),
    f"{UTILS}.computeNumericHistogram2": described(
        "(edges, counts) of `bins` equal-width buckets from min_val up to, not including, max_val."),
    f"{UTILS}.predictions_from_sklearn": returning(
        Tuple[DataFrame, str], "(the frame with a column of the model's predictions for its rows, that column's name)."),
    # -------------------------------------------------------------------- metrics
    f"{METRICS}.spark_accuracy": returning(float, f"Share of rows whose prediction equals the label, {RATE}."),
    f"{METRICS}.spark_true_pos_rate": returning(
        float, f"Share of the rows labelled positive whose prediction equals the label, {RATE}."),
    f"{METRICS}.spark_true_neg_rate": returning(
        float, f"Share of the rows labelled negative whose prediction equals the label, {RATE}."),
    f"{METRICS}.spark_demographic_parity": returning(float),
    f"{METRICS}.spark_equal_odds_tpr": returning(float, "The true positive rate (spark_true_pos_rate) of the frame."),
    f"{METRICS}.spark_equal_odds_tnr": returning(float, "The true negative rate (spark_true_neg_rate) of the frame."),
    f"{METRICS}.spark_individual_fairness": returning(
        NoReturn, "Not implemented for Spark frames: raises NotImplementedError."),
    f"{METRICS}.spark_metric_diff": described(
        "The metric on the privileged rows minus the metric on the unprivileged rows; NaN when the latter is 0."),
    # ---------------------------------------------------------------------- model
    MODEL: described("Predictions already stored in a Spark frame, as a host model that looks rows up instead of learning."),
    f"{MODEL}.NAME": described("Name of the model kind, the start of its default label."),
    f"{MODEL}.__init__": described("Keep the frame of features and predictions (persisted) and its prediction column's name."),
    f"{MODEL}.fit": returning(None, "Nothing to learn: does nothing."),
    f"{MODEL}.predict": returning(
        DataFrame, "The rows of x with the stored prediction of the stored rows that match them (null when none does)."),
    # --------------------------------------------------------------- dataset base
    f"{BASE}.spark_numeric_types": described("Spark type names that count as numeric: byte to double, and decimal."),
    f"{BASE}.__init__": described("Check the split frames and the feature lists, and set up the dataset on them."),
    f"{BASE}.data_backend": described("DataBackend.SPARK: the dataset keeps its data in Spark frames."),
    f"{BASE}.overall_checksum": described("Checksum of the whole dataset: 16 lower-case hexadecimal digits."),
    f"{BASE}.checksum": described("Checksum of each split by its name (training_data, ...): 16 hexadecimal digits."),
    f"{BASE}.history": described("The dataset's history list itself; a dataset filtered from it shares it."),
    f"{BASE}.id": described("Random identifier of the dataset (UUID text)."),
    f"{BASE}.name": described("Name of the dataset; its id when none was given."),
    f"{BASE}.number_of_features": described("Number of features, without id and date columns, target and prediction."),
    f"{BASE}.number_of_id_features": described("Number of id features."),
    f"{BASE}.number_of_date_features": described("Number of date features."),
    f"{BASE}.number_of_samples": described("Number of rows of all splits (counted once)."),
    f"{BASE}.all_features": described("All data's feature columns, id and date columns included."),
    f"{BASE}.features": described("All data's feature columns but the id and date ones (a prediction column included)."),
    f"{BASE}.id_features": described("All data's id columns."),
    f"{BASE}.date_features": described("All data's date columns."),
    f"{BASE}.target": described("All data's target column."),
    f"{BASE}.prediction": described("All data's prediction column; a frame without columns when there is none."),
    f"{BASE}.prediction_name": described("Name of the prediction column; None when there is none."),
    f"{BASE}.prediction_categorical": described(
        "Whether the prediction is categorical; the target's kind when there is no prediction."),
    f"{BASE}.has_predictions": described("Whether the dataset has a prediction column."),
    f"{BASE}.categorical_features": described(
        "Names of the categorical features; setting them makes the other features continuous."),
    f"{BASE}.continuous_features": described(
        "Names of the continuous features; setting them makes the other features categorical."),
    f"{BASE}.all_feature_names": described("Feature names with the id and date ones, without target and prediction."),
    f"{BASE}.feature_names": described("Feature names without the id and date ones, target and prediction."),
    f"{BASE}.id_feature_names": described("Names of the id features."),
    f"{BASE}.date_feature_names": described("Names of the date features."),
    f"{BASE}.target_categorical": described("Whether the target is categorical."),
    f"{BASE}.target_name": described("Name of the target column."),
    f"{BASE}.feature": described("All data's column `name`, filtered by the SQL condition `mask` unless it is empty."),
    f"{BASE}.is_target_categorical": described("Whether the target is categorical."),
    f"{BASE}.is_target_continuous": described("Whether the target is continuous."),
    f"{BASE}.is_numerical": described("Whether the column has a numeric Spark type; None when there is no such column."),
    f"{BASE}.is_categorical_feature": described("Whether the name is one of the categorical features."),
    f"{BASE}.is_continuous_feature": described("Whether the name is one of the continuous features."),
    f"{BASE}.is_id_feature": described("Whether the name is one of the id features."),
    f"{BASE}.is_date_feature": described("Whether the name is one of the date features."),
    f"{BASE}.get_restricted_features": described(
        "Names that never count as features: the target, then the prediction column when there is one."),
    f"{BASE}.to_dataframe": described("Every row and column of the three splits, collected into a pandas frame."),
    f"{BASE}.histogram": returning(
        Tuple[List[str], List[int]],
        "(labels, counts) over all data: value counts of a non-numeric column, else bucket counts labelled by value or edge."),
    f"{BASE}.get_segment_data": described(
        "The segment's column `name` as one-column frame, filtered by the SQL condition `mask` unless empty (memoised)."),
    f"{BASE}.filter_count": described(
        "Number of the segment's rows that satisfy the SQL condition, all when it is empty (memoised)."),
    f"{BASE}.feature_min": returning(Any, "The engine's minimum of the segment's column; None when it has no values."),
    f"{BASE}.feature_max": described("The engine's maximum of the segment's column; None when it has no values."),
    f"{BASE}.feature_combined_std": described(
        "Sample standard deviation of the segment's column of this and another Spark dataset together."),
    f"{BASE}.get_feature_categories": described("Distinct values of the segment's column, in ascending order."),
    f"{BASE}.all_identical": described("Whether the segment's column holds exactly one distinct value."),
    f"{BASE}.median": described("Approximate median of the segment's column; NaN when it has no values."),
    f"{BASE}.mean": described("Mean of the segment's column; None when it has no values."),
    f"{BASE}.quantiles": described(
        "Approximate quantiles of the segment's column at the given fractions; None when it has no values."),
    f"{BASE}.check_column_ordering_violations": narrowed(
        Iterable, VIOLATIONS, "(label, row) of each row whose lt_feature exceeds its gt_feature, with an order_violation_id."),
    f"{BASE}.check_duplicate_row_violations": narrowed(
        Iterable, VIOLATIONS, "(label, row) of each row that repeats over the subset's columns, with a duplicate_record_id."),
    f"{BASE}.check_missing_ids": narrowed(
        Iterable, VIOLATIONS, "(label, row) of each row whose id_feature is null, with a missing_record_id."),
    f"{BASE}.get_metric_calculation_params": narrowed(
        Tuple, Tuple[DataFrame, Optional[str], str, Optional[List[str]]],
        "(validation rows of the columns the metrics need, prediction name, target name, None), filtered by condition."),
    # ---------------------------------------------------- datasets and their caches
    SIMPLE_CACHE: described("A model's predictions for a simple dataset: one cached frame and its column names."),
    f"{SIMPLE_CACHE}.__init__": described("Cache the frame and keep the names of its target and prediction columns."),
    f"{SIMPLE_CACHE}.get_protected": described("None: a simple dataset has no protected column."),
    f"{SIMPLE_CACHE}.set_cache": returning(None, "Cache a new frame and keep its column names."),
    BIAS_CACHE: described("A model's predictions for a bias dataset: one cached frame and its column names."),
    f"{BIAS_CACHE}.__init__": described("Cache the frame and keep the names of its target, protected and prediction columns."),
    f"{BIAS_CACHE}.get_protected": described("Name of the protected column (the condition is ignored)."),
    f"{BIAS_CACHE}.get_data": described(
        "The cached frame, filtered by the SQL condition unless it is empty; memoised per condition, across set_cache."),
    f"{SIMPLE_CACHE}.get_data": described("The cached frame, filtered by the SQL condition unless it is empty."),
    f"{BIAS_CACHE}.set_cache": returning(None, "Cache a new frame and keep its column names."),
    f"{SIMPLE}.__init__": described("A simple dataset on the split frames, with a checksum of each split."),
    f"{BIAS}.__init__": described("A bias dataset on the split frames, whose column protected_name is the protected one."),
    f"{BIAS}.protected_name": described("Name of the protected column."),
    f"{BIAS}.protected": described("All data's protected column."),
    f"{BIAS}.get_restricted_features": described(
        "The base's restricted names, then the protected column unless the dataset keeps it as a feature."),
    f"{BIAS}.get_metric_calculation_params": narrowed(
        Tuple, Tuple[DataFrame, Optional[str], str, List[str]],
        "(validation rows of the columns the metrics need, prediction name, target name, [protected name])."),
    f"{BIAS}.get_protected_metric_calculation_params": narrowed(
        Any, str, "Name of the protected column (the condition is not used)."),
    f"{BIAS}.get_segment_data": returning(
        DataFrame, "The segment's column `name`, the protected one too, filtered by the SQL condition `mask` unless empty."),
    # ------------------------------------------------------------------- builders
    f"{BUILDERS}.simple_dataset_builder.SimpleSparkDatasetBuilderType": described(
        "A type variable bound to SimpleSparkDatasetBuilder."),
    f"{SIMPLE_BUILDER}.__init__": described("A builder in its initial state (see reset)."),
    f"{SIMPLE_BUILDER}.add_feature_test_data": returning(Self),
    f"{SIMPLE_BUILDER}.add_continuous_features": described(
        "Set the continuous features; the other features that are neither id nor date ones become categorical."),
    f"{SIMPLE_BUILDER}.add_categorical_features": described(
        "Set the categorical features; the other features that are neither id nor date ones become continuous."),
    f"{SIMPLE_BUILDER}.add_id_features": described("Set the id features, which no other kind then holds."),
    f"{SIMPLE_BUILDER}.add_date_features": described("Set the date features, which no other kind then holds."),
    f"{SIMPLE_BUILDER}.set_categorical_target": described("Take the target as categorical."),
    f"{SIMPLE_BUILDER}.set_continuous_target": described("Take the target as continuous."),
    f"{SIMPLE_BUILDER}.build": narrowed(SimpleDataset, SimpleSparkDataset),
    f"{SIMPLE_BUILDER}.convert_date_columns": returning(
        DataFrame, "The frame with each of date_features converted by to_timestamp when convert_date_cols is true."),
    f"{SIMPLE_BUILDER}.dataset": narrowed(
        SimpleDataset, SimpleSparkDataset,
        "A simple dataset of one frame split at random, announced to the host unless register_creation is false."),
    f"{SIMPLE_BUILDER}.datasets": narrowed(
        SimpleDataset, SimpleSparkDataset,
        "A simple dataset of separate split frames, announced to the host unless register_creation is false."),
    BIAS_BUILDER: described("A builder for the BiasSparkDataset class: the simple builder with a protected column."),
    f"{BIAS_BUILDER}.reset": returning(Self),
    f"{BIAS_BUILDER}.build": returning(BiasSparkDataset),
    f"{BIAS_BUILDER}.set_retain_protected_feature": described(
        "Set whether the protected column stays among the dataset's features."),
    f"{BIAS_BUILDER}.dataset": described(
        "A bias dataset of one frame split at random, announced to the host unless register_creation is false."),
    f"{BIAS_BUILDER}.datasets": described(
        "A bias dataset of separate split frames, announced to the host unless register_creation is false."),
    f"{BIAS_BUILDER}.bias_params": returning(
        BiasParams, "The given BiasParams, or new ones of the protected column, its groups and the outcome labels."),
}

# Families of members, one per split.
for split in ("training", "validation", "testing"):
    MEMBERS |= {
        f"{BASE}.number_of_{split}_samples": described(f"Number of rows of the {split} split (counted once)."),
        f"{BASE}.features_{split}": described(f"The {split} split's feature columns but the id and date ones."),
        f"{BASE}.id_features_{split}": described(f"The {split} split's id columns."),
        f"{BASE}.date_features_{split}": described(f"The {split} split's date columns."),
        f"{BASE}.target_{split}": described(f"The {split} split's target column."),
        f"{BASE}.prediction_{split}": described(
            f"The {split} split's prediction column; a frame without columns when there is none."),
        f"{BASE}.feature_{split}": described(
            f"The {split} split's column `name`, filtered by the SQL condition `mask` unless it is empty."),
        f"{BIAS}.protected_{split}": described(f"The {split} split's protected column."),
    }

# Members that both datasets, or both caches, define.
for dataset, cache, kind in ((SIMPLE, SIMPLE_CACHE, "simple"), (BIAS, BIAS_CACHE, "bias")):
    MEMBERS |= {
        f"{dataset}.compare_feature": returning(
            bool, "Whether the feature holds the same values, as often, in this and the other dataset."),
        f"{dataset}.filter": described(
            f"A new {kind} dataset of the rows that satisfy the SQL condition, in the segment's splits (the others empty)."),
        f"{dataset}.cache_predictions": described(
            "Cache the frame of predictions, filtered by the SQL condition unless it is empty, in the prediction cache."),
        f"{dataset}.get_predictions_cache": described("The dataset's prediction cache; None before cache_predictions."),
        f"{cache}.get_target": described("Name of the target column (the condition is ignored)."),
        f"{cache}.get_predicted": described("Name of the prediction column (the condition is ignored)."),
    }

# The factories of both builders.
for builder, made in ((SIMPLE_BUILDER, "simple"), (BIAS_BUILDER, "bias")):
    MEMBERS |= {
        f"{builder}.from_spark_dataframe": described(
            f"A {made} builder of one frame, which build() splits at random; feature kinds guessed where not given."),
        f"{builder}.from_split_spark_dataframes": described(
            f"A {made} builder of separate training, validation and testing frames; feature kinds guessed where not given."),
    }
