"""Frames whose schema is a new object at each look-up, as a Spark Connect
frame's is: the members that read a frame's schema fields hold the schema
while they read them, and give what they give on the frame itself."""
import copy

import pytest
from sklearn.linear_model import LinearRegression

from spark.utils import guess_cont_cat_col, predictions_from_sklearn


def fresh_schema(frame):
    """The frame, as an instance of a subclass whose `schema` is a deep copy at each look-up."""

    class FreshSchema(type(frame)):
        @property
        def schema(self):
            return copy.deepcopy(super().schema)

    fresh = FreshSchema(frame._jdf, frame.sparkSession)
    assert fresh.schema is not fresh.schema
    return fresh


@pytest.fixture
def frame(session):
    rows = [(i, float(i % 9) / 2, "abc"[i % 3], i % 4, float(i % 5)) for i in range(60)]
    return session.createDataFrame(rows, "id long, x double, c string, k int, y double")


def test_column_type_guess(frame):
    assert guess_cont_cat_col(fresh_schema(frame)) == guess_cont_cat_col(frame)


def test_predictions_with_the_feature_columns_taken_from_the_schema(frame):
    pandas = frame.toPandas()
    model = LinearRegression().fit(pandas[["id", "x", "k"]], pandas["y"])
    expected, label = predictions_from_sklearn(model, frame.drop("c"), target_label="y")
    found, found_label = predictions_from_sklearn(model, fresh_schema(frame.drop("c")), target_label="y")
    assert found_label == label
    assert sorted(found.collect()) == sorted(expected.collect())
