"""The bias dataset builder: its state, build(), its two factories and bias_params."""
import pytest
from pyspark.sql import functions as F

from spark.datasets import BiasSparkDataset
from spark.datasets.builders import BiasSparkDatasetBuilder, SimpleSparkDatasetBuilder
from spark.datasets.builders import bias_dataset_builder as bdb
from spark.datasets.builders.simple_dataset_builder import DatasetError
from tovaq.biasparams import BiasParams
from tovaq.config import configured

SIMPLE_STATE = [
    "feature_data", "name", "training_data", "validation_data", "test_data", "feature_names",
    "categorical_features", "continuous_features", "date_features", "id_features", "target_name",
    "prediction_name", "target_categorical", "splits",
]
NO_DATA = "No training, test or validation data provided."
NO_PROTECTED = "No protected feature specified. You might want to use a SimpleDataset."


@pytest.fixture(scope="module")
def people(session):
    """Columns a (string), b (double), s (string, protected), p (string prediction), y (string target)."""
    data = [("uvw"[i % 3], i / 4.0, "fm"[i % 2], "01"[i % 3 == 0], "01"[i % 4 == 0]) for i in range(80)]
    return session.createDataFrame(data, "a string, b double, s string, p string, y string")


@pytest.fixture(scope="module")
def parts(people):
    return tuple(people.randomSplit([0.5, 0.25, 0.25], 3))


class Recorder:
    def __init__(self):
        self.calls = []

    def __call__(self, **kwargs):
        self.calls.append(kwargs)
        return "built"


# ------------------------------------------------------------------ state


def test_new_bias_builder_state():
    builder = BiasSparkDatasetBuilder()
    assert list(vars(builder)) == SIMPLE_STATE + ["protected_name", "retain_protected_feature"]
    assert builder.protected_name is None and builder.retain_protected_feature is False
    assert builder.splits == () and builder.feature_names == [] and builder.target_name == ""
    assert isinstance(builder, SimpleSparkDatasetBuilder)


def test_bias_setters_and_reset():
    builder = BiasSparkDatasetBuilder()
    assert builder.add_protected_name("s") is builder
    assert builder.set_retain_protected_feature(True) is builder
    marker = object()
    builder.set_retain_protected_feature(marker)
    assert builder.protected_name == "s" and builder.retain_protected_feature is marker
    builder.add_feature_names(["a"]).add_categorical_features(["a"]).add_train_test_valid_splits((1, 1, 2), 8)
    held = builder.categorical_features
    assert builder.reset() is builder
    assert builder.protected_name is None and builder.retain_protected_feature is False
    assert builder.categorical_features == [] and held == ["a"]
    assert builder.splits == () and builder.random_seed == 8


# ------------------------------------------------------------------ build


def test_new_bias_builder_build_refuses():
    with pytest.raises(DatasetError, match=f"^{NO_DATA}$"):
        BiasSparkDatasetBuilder().build()


def test_after_reset_feature_data_alone_is_not_split(people):
    builder = BiasSparkDatasetBuilder().add_feature_data(people).add_train_test_valid_splits()
    builder.reset().add_feature_data(people)
    with pytest.raises(DatasetError, match=f"^{NO_DATA}$"):
        builder.build()


def test_bias_build_hands_fourteen_keywords(monkeypatch, people):
    recorder = Recorder()
    monkeypatch.setattr(bdb, "BiasSparkDataset", recorder)
    builder = BiasSparkDatasetBuilder().add_feature_training_data(people).add_protected_name("s")
    builder.set_retain_protected_feature(True)
    assert builder.build() == "built"
    (kwargs,) = recorder.calls
    assert list(kwargs) == [
        "training_data", "validation_data", "testing_data", "feature_names", "categorical_features",
        "continuous_features", "id_features", "date_features", "target_name", "prediction_name",
        "target_categorical", "protected_name", "retain_protected_feature", "name",
    ]
    for name, value in kwargs.items():
        assert value is getattr(builder, "test_data" if name == "testing_data" else name), name


def test_bias_build_without_a_protected_name_fails_in_the_dataset(people):
    builder = BiasSparkDatasetBuilder.from_spark_dataframe(people, protected_feature="s")
    builder.protected_name = None
    with pytest.raises(ValueError, match="^Protected name not provided$"):
        builder.build()


def test_bias_build_splits_and_replaces_given_frames(people, parts):
    builder = BiasSparkDatasetBuilder.from_spark_dataframe(people, protected_feature="s", splits=(0.5, 0.25, 0.25))
    builder.add_feature_training_data(parts[0])
    dataset = builder.build()
    assert type(dataset) is BiasSparkDataset
    assert builder.training_data is not parts[0]
    assert dataset.protected_name == "s" and dataset.number_of_samples == 80


def test_bias_build_with_two_fractions_leaves_the_frames(people, parts):
    builder = BiasSparkDatasetBuilder().add_feature_data(people).add_train_test_valid_splits([0.5, 0.5])
    builder.add_feature_test_data(parts[2])
    with pytest.raises(ValueError, match=r"^not enough values to unpack \(expected 3, got 2\)$"):
        builder.build()
    assert builder.training_data is None and builder.test_data is parts[2]


def test_an_empty_training_frame_with_testing_rows_passes(people):
    empty = people.filter(F.col("b") < 0)
    builder = BiasSparkDatasetBuilder.from_spark_dataframe(people, protected_feature="s")
    builder.add_train_test_valid_splits([])
    builder.add_feature_training_data(empty).add_feature_test_data(people)
    dataset = builder.build()
    assert dataset.number_of_testing_samples == 80 and dataset.number_of_validation_samples == 0


@pytest.mark.parametrize("retain", [True, False])
def test_retain_flag_reaches_the_dataset(people, retain):
    builder = BiasSparkDatasetBuilder.from_spark_dataframe(
        people, protected_feature="s", retain_protected_feature=retain, cat_features=["a", "s", "y"]
    )
    dataset = builder.build()
    assert ("s" in dataset.all_feature_names) is retain


# ------------------------------------------------------ one-frame factory


def test_bias_one_frame_messages_in_order(people, jobs):
    with jobs as counted:
        with pytest.raises(DatasetError, match="^Target feature z not present in dataframe.$"):
            BiasSparkDatasetBuilder.from_spark_dataframe(people, target_feature="z", protected_feature="q")
        with pytest.raises(DatasetError, match=f"^{NO_PROTECTED}$"):
            BiasSparkDatasetBuilder.from_spark_dataframe(people)
        with pytest.raises(DatasetError, match="^Protected feature q not present in dataframe.$"):
            BiasSparkDatasetBuilder.from_spark_dataframe(people, protected_feature="q")
    assert counted.count == 0


@pytest.mark.parametrize(
    "retain, categorical", [(False, ["a"]), (True, ["s", "a"])]
)
def test_bias_one_frame_protected_in_the_callers_list(people, retain, categorical):
    given = ["s", "a", "y"]
    builder = BiasSparkDatasetBuilder.from_spark_dataframe(
        people, protected_feature="s", cat_features=given, retain_protected_feature=retain
    )
    assert given == ["s", "a", "y"]
    assert builder.categorical_features == categorical
    assert ("s" in builder.continuous_features) is not retain
    assert builder.protected_name == "s" and builder.retain_protected_feature is retain


def test_bias_one_frame_guessed_protected_stays_categorical(people):
    builder = BiasSparkDatasetBuilder.from_spark_dataframe(
        people, target_feature="y", predicted_feature="p", protected_feature="s", dataset_name="people",
        splits=(2, 1, 1), random_seed=5,
    )
    assert type(builder) is BiasSparkDatasetBuilder
    assert builder.categorical_features == ["a", "p", "s"]
    assert builder.prediction_name == "p" and builder.name == "people"
    assert builder.splits == (0.5, 0.25, 0.25) and builder.random_seed == 5
    assert builder.feature_data is people and builder.feature_names == ["a", "b", "s", "p"]


def test_bias_one_frame_without_a_prediction(people):
    builder = BiasSparkDatasetBuilder.from_spark_dataframe(people, protected_feature="s", cont_features=["b"])
    assert builder.prediction_name is None
    assert sorted(builder.categorical_features) == ["a", "p", "s"]


class Unbiased(BiasSparkDatasetBuilder):
    """Given a prediction name, its prediction setter hands back a plain simple builder."""

    def add_prediction_name(self, prediction_name):
        if prediction_name is None:
            return super().add_prediction_name(prediction_name)
        return SimpleSparkDatasetBuilder()


def test_a_subclass_gets_its_own_class_from_the_factories(people, parts):
    class Mine(BiasSparkDatasetBuilder):
        pass

    assert type(Mine.from_spark_dataframe(people, protected_feature="s")) is Mine
    assert type(Mine.from_split_spark_dataframes(*parts, protected_feature="s")) is Mine


@pytest.mark.parametrize("factory", ["from_spark_dataframe", "from_split_spark_dataframes"])
def test_problem_with_the_builder(people, factory):
    with pytest.raises(Exception) as raised:
        getattr(Unbiased, factory)(people, protected_feature="s", predicted_feature="p")
    assert type(raised.value) is Exception
    assert str(raised.value) == "Problem with the builder"


# ---------------------------------------------------- split-frames factory


def test_bias_split_frames_messages(session, parts, jobs):
    training, validation, testing = parts
    no_s = validation.drop("s")
    with jobs as counted:
        with pytest.raises(DatasetError, match=f"^{NO_PROTECTED}$"):
            BiasSparkDatasetBuilder.from_split_spark_dataframes(*parts)
        for given, where in [((no_s, validation, testing), "training"), ((training, no_s, testing), "validation"),
                             ((training, validation, no_s), "testing")]:
            with pytest.raises(DatasetError) as raised:
                BiasSparkDatasetBuilder.from_split_spark_dataframes(*given, protected_feature="s")
            assert str(raised.value) == f"Protected feature s not present in {where} dataframe."
        duplicated = session.createDataFrame([(1, 2, 3)], ["a", "a", "y"])
        with pytest.raises(DatasetError, match="^Protected feature s not present in training dataframe.$"):
            BiasSparkDatasetBuilder.from_split_spark_dataframes(duplicated, protected_feature="s")
    assert counted.count == 0


def test_bias_split_frames_missing_testing_frame_is_not_checked(parts):
    training, validation, _ = parts
    builder = BiasSparkDatasetBuilder.from_split_spark_dataframes(training, validation, protected_feature="s")
    assert builder.test_data.count() == 0 and builder.test_data.columns == training.columns


@pytest.mark.parametrize("retain, categorical", [(False, ["a"]), (True, ["s", "a"])])
def test_bias_split_frames_protected_in_the_callers_list(parts, retain, categorical):
    builder = BiasSparkDatasetBuilder.from_split_spark_dataframes(
        *parts, protected_feature="s", cat_features=["s", "a"], retain_protected_feature=retain
    )
    assert builder.categorical_features == categorical
    assert builder.retain_protected_feature is retain


def test_bias_split_frames_prediction(parts):
    builder = BiasSparkDatasetBuilder.from_split_spark_dataframes(
        *parts, predicted_feature="p", protected_feature="s", dataset_name="people"
    )
    assert type(builder) is BiasSparkDatasetBuilder
    assert builder.prediction_name == "p" and "p" in builder.feature_names
    # the simple factory does not know p as the prediction, so the guess keeps it
    assert builder.categorical_features == ["a", "p", "s"]
    assert builder.protected_name == "s" and builder.retain_protected_feature is False
    dataset = builder.build()
    assert dataset.name == "people" and dataset.prediction_name == "p" and dataset.number_of_samples == 80


# ------------------------------------------------------------ bias_params


def test_bias_params_without_arguments():
    params = BiasSparkDatasetBuilder.bias_params()
    assert type(params) is BiasParams
    assert vars(params) == dict(protected=None, privileged=None, unprivileged=None,
                                positive_outcome_label=None, negative_outcome_label=None)


def test_bias_params_from_arguments_and_configuration():
    params = BiasSparkDatasetBuilder.bias_params(protected="s", privileged=["m"], positive_outcome_label=1)
    assert (params.protected, params.privileged, params.unprivileged, params.positive_outcome_label) == ("s", ["m"], None, 1)
    with configured({"dataset": {"protected": "s", "unprivileged": ["f"]}, "protected": "top"}):
        from_config = BiasSparkDatasetBuilder.bias_params(privileged=["m"])
        assert (from_config.protected, from_config.privileged, from_config.unprivileged) == ("s", ["m"], ["f"])
        assert BiasSparkDatasetBuilder.bias_params(protected="mine").protected == "mine"


@pytest.mark.parametrize("given", [BiasParams(protected="x"), 0, []], ids=repr)
def test_bias_params_given_is_returned_itself(given):
    assert BiasSparkDatasetBuilder.bias_params(given, protected="s") is given
