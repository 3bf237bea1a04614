"""The precalculated-prediction model: construction, labels, subclassing and the joins of predict."""
import re
import uuid
from collections import Counter

import pytest

from spark.model import SparkPrecalculatedModel

UUID1_LABEL = re.compile(r"^(?P<name>.+)_(?P<uuid>[0-9a-f]{8}-[0-9a-f]{4}-1[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12})$")


@pytest.fixture(scope="module")
def stored(session):
    """Precalculated predictions `p` for the features (a, b): an exact duplicate row,
    two conflicting predictions for a = 3, and a null key."""
    rows = [
        (1, "x", 0.1),
        (1, "x", 0.1),
        (2, "y", 0.2),
        (3, "z", 0.3),
        (3, "z", 0.9),
        (None, "n", 0.5),
    ]
    return session.createDataFrame(rows, "a int, b string, p double")


def rows(frame):
    return Counter(tuple(row) for row in frame.collect())


def test_constructor_sets_plain_attributes_and_persists_the_frame(session, stored):
    model = SparkPrecalculatedModel(stored, "p", model_label="mine")
    default_level = session.range(1).persist().storageLevel

    assert model.features is stored
    assert model.features.is_cached
    assert model.features.storageLevel == default_level
    assert model.prediction_label == "p"
    assert model.model_fitted is model
    assert model.model_label == "mine"
    assert SparkPrecalculatedModel.NAME == "SparkPrecalculated"


def test_host_base_without_running_its_constructor(stored):
    from tovaq.model import BaseModel

    assert SparkPrecalculatedModel.__bases__ == (BaseModel,)
    # The stand-in's BaseModel.__init__ raises: constructing proves it never runs.
    assert isinstance(SparkPrecalculatedModel(stored, "p"), BaseModel)


def test_default_labels_are_the_name_and_a_new_time_based_uuid(stored):
    first = SparkPrecalculatedModel(stored, "p").model_label
    second = SparkPrecalculatedModel(stored, "p", None).model_label

    assert first != second
    for label in (first, second):
        match = UUID1_LABEL.match(label)
        assert match, label
        assert match["name"] == "SparkPrecalculated"
        assert uuid.UUID(match["uuid"]).version == 1


def test_an_empty_label_is_kept(stored):
    assert SparkPrecalculatedModel(stored, "p", "").model_label == ""


def test_subclass_name_in_default_label_and_error(stored):
    class Mine(SparkPrecalculatedModel):
        NAME = "Mine"

        def __init__(self, features, prediction_label):
            super().__init__(features, prediction_label)
            self.extra = True

    model = Mine(stored, "p")

    assert UUID1_LABEL.match(model.model_label)["name"] == "Mine"
    assert model.extra and model.model_fitted is model
    with pytest.raises(ValueError) as raised:
        model.predict([1, 2])
    assert str(raised.value) == "Mine can only predict on a spark dataframe"


@pytest.mark.parametrize("x", [None, "frame", [("x", 1)]])
def test_predict_refuses_anything_but_a_spark_frame(stored, x):
    with pytest.raises(ValueError) as raised:
        SparkPrecalculatedModel(stored, "p").predict(x)
    assert str(raised.value) == "SparkPrecalculated can only predict on a spark dataframe"


def test_predict_refuses_a_pandas_frame(stored):
    import pandas as pd

    with pytest.raises(ValueError, match="^SparkPrecalculated can only predict on a spark dataframe$"):
        SparkPrecalculatedModel(stored, "p").predict(pd.DataFrame({"a": [1]}))


def test_predict_joins_on_the_shared_columns(session, stored):
    x = session.createDataFrame(
        [("x", 1, "e1"), ("y", 2, "e2"), ("z", 3, "e3"), ("w", 4, "e4"), ("n", None, "e5")],
        "b string, a int, extra string",
    )
    predicted = SparkPrecalculatedModel(stored, "p").predict(x)

    assert predicted.columns == ["b", "a", "extra", "p"]
    assert rows(predicted) == Counter(
        {
            ("x", 1, "e1", 0.1): 1,  # the duplicate stored row does not multiply it
            ("y", 2, "e2", 0.2): 1,
            ("z", 3, "e3", 0.3): 1,  # two conflicting stored rows: the row occurs twice
            ("z", 3, "e3", 0.9): 1,
            ("w", 4, "e4", None): 1,  # no stored row matches
            ("n", None, "e5", None): 1,  # a null key matches nothing
        }
    )


def test_predict_drops_stored_columns_that_x_lacks(session, stored):
    x = session.createDataFrame([(2,), (9,)], "a int")
    predicted = SparkPrecalculatedModel(stored.filter("b != 'z'"), "p").predict(x)

    assert predicted.columns == ["a", "p"]
    assert rows(predicted) == Counter({(2, 0.2): 1, (9, None): 1})


def test_prediction_column_in_x_is_a_join_column_and_listed_twice(session):
    stored = session.createDataFrame([(1, "x", 0.1), (1, "q", 0.1), (2, "y", 0.2)], "a int, b string, p double")
    x = session.createDataFrame([(1, 0.1), (2, 7.0)], "a int, p double")
    predicted = SparkPrecalculatedModel(stored, "p").predict(x)

    assert predicted.columns == ["a", "p", "p"]
    # (1, 0.1) agrees with two distinct stored rows; (2, 7.0) with none.
    assert rows(predicted) == Counter({(1, 0.1, 0.1): 2, (2, 7.0, 7.0): 1})


def test_predict_with_dotted_and_backticked_names(session):
    stored = session.createDataFrame([(1, "u", 0.5), (2, "v", 0.7)], "`a.b` int, `c``d` string, `p.q` double")
    x = session.createDataFrame([("v", 2), ("u", 3)], "`c``d` string, `a.b` int")
    predicted = SparkPrecalculatedModel(stored, "p.q").predict(x)

    assert predicted.columns == ["c`d", "a.b", "p.q"]
    assert rows(predicted) == Counter({("v", 2, 0.7): 1, ("u", 3, None): 1})


def test_predict_is_lazy_and_engine_errors_pass(session, stored, jobs):
    x = session.createDataFrame([(1,)], "a int")
    model = SparkPrecalculatedModel(stored, "missing")
    from pyspark.errors import AnalysisException

    with jobs as counted, pytest.raises(AnalysisException):
        model.predict(x)
    assert counted.count == 0


def test_fit_does_nothing(stored):
    model = SparkPrecalculatedModel(stored, "p", "label")
    before = dict(vars(model))

    assert model.fit(object(), [1, 2]) is None
    assert vars(model) == before


@pytest.mark.quiet
def test_no_console_output(session, stored):
    x = session.createDataFrame([(1, "x")], "a int, b string")
    model = SparkPrecalculatedModel(stored, "p")
    model.predict(x).collect()
    model.fit(None, None)
