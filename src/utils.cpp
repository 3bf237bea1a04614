// spark.utils: row hash, column-type guess, numeric histograms and the
// prediction calculation.
#include <cmath>
#include <optional>
#include <vector>

#include "frames.h"
#include "modules.h"

namespace spark {
namespace {

native::Namespace M("spark.utils");

using native::arg;

// ------------------------------------------------------------------ row hash

// The signed 64-bit value that a wrapping 64-bit sum of the same terms gives:
// `total` reduced modulo 2^64 into [-2^63, 2^63).
py::object wrap_to_int64(py::object total) {
    // x & (2^64 - 1) is x modulo 2^64 for every interpreter integer, negative ones too.
    py::object half = py::int_(1) << py::int_(63), low_bits = (py::int_(1) << py::int_(64)) - py::int_(1);
    return ((total + half) & low_bits) - half;
}

py::object hash_df(py::object df) {
    require_frame(df, "df", "hash_df");
    py::list columns = df.attr("columns");
    // Without columns there is nothing to hash; an empty frame still hashes to 0.
    if (columns.empty() && !(df.attr("count")() > py::int_(0))) return py::int_(0);

    // The per-row hashes are summed exactly as wide decimals, so the sum never
    // overflows (the engine's ANSI mode refuses a 64-bit overflow); the total is
    // then wrapped to the value of a 64-bit sum. The sum is null only without rows.
    py::object wide = M["DecimalType"](38, 0);
    py::object hashed = M["xxhash64"](*spark::columns(columns)).attr("cast")(wide).attr("alias")("hash");
    py::object total = first_value(df.attr("select")(hashed).attr("select")(M["spark_sum"]("hash")));
    if (total.is_none()) return py::int_(0);
    return wrap_to_int64(native::builtin("int")(total));
}

// -------------------------------------------------------- column-type guess

py::object guess_cont_cat_col(py::object data) {
    require_frame(data, "data", "guess_cont_cat_col");
    py::object columns = data.attr("columns");
    py::list categorical;
    py::list spark_numeric_types = numeric_type_names();
    py::list spark_float_types = type_names({"FloatType", "DoubleType"});

    // The integral and decimal columns are told by their share of distinct values.
    Frame frame(data);
    py::list counted_names;
    std::vector<Counted> counted;
    for (py::handle field : schema_fields(data)) {
        py::object name = field.attr("name"), type = field.attr("dataType");
        py::object type_name = type.attr("typeName")();
        if (!native::contains(spark_numeric_types, type_name)) {
            categorical.append(name);
        } else if (!native::contains(spark_float_types, type_name)) {
            counted_names.append(name);
            counted.push_back({frame[name], type});
        }
    }

    if (!counted.empty()) {
        // One query gives every column's distinct values, a null counting as
        // one value, and with them the row count.
        std::vector<DistinctValues> distinct = distinct_values(data, counted, Nulls::counted);
        py::object rows = distinct.front().rows;
        // Without rows no column is categorical by its share of distinct values.
        if (rows > py::int_(0)) {
            py::object threshold = py::float_(0.001);
            for (size_t i = 0; i < counted.size(); ++i)
                if (distinct[i].count / rows < threshold) categorical.append(counted_names[i]);
        }
    }

    py::list continuous;
    for (py::handle name : columns)
        if (!native::contains(categorical, name)) continuous.append(name);
    py::object sorted = native::builtin("sorted"), set = native::builtin("set");
    return py::make_tuple(sorted(set(categorical)), sorted(set(continuous)));
}

// -------------------------------------------------------- numeric histograms

// edges[i] = min_val + i * step for i = 0 ... bins, step = (max_val - min_val)
// / bins, in the interpreter's arithmetic. Where that passes the largest
// double (the distance itself, or the last edges by rounding), each edge is
// the same point written as min_val * (1 - i / bins) + max_val * (i / bins),
// whose terms never pass the bounds: finite, ascending, from min_val to
// max_val.
py::list edges(py::object min_val, py::object max_val, py::object bins) {
    py::list result;
    if (steps_overflow(min_val, max_val, bins.cast<double>())) {
        double lo = min_val.cast<double>(), hi = max_val.cast<double>(), n = bins.cast<double>();
        for (py::handle i : native::builtin("range")(bins + py::int_(1))) {
            double share = i.cast<double>() / n;
            result.append(py::float_(lo * (1.0 - share) + hi * share));
        }
        return result;
    }
    py::object step = (max_val - min_val) / bins;
    for (py::handle i : native::builtin("range")(bins + py::int_(1)))
        result.append(min_val + py::reinterpret_borrow<py::object>(i) * step);
    return result;
}

// The number of rows of `df` in each bucket 1 ... `size`, in ascending order;
// rows of any other bucket or of none are not counted. Up to 64 buckets one
// global aggregate counts them: the engine's numeric histogram keeps a bin per
// distinct bucket number while there are no more numbers than bins, and joins
// only bins of equal numbers when it merges partial histograms, so its counts
// are exact (a merged bin's number may be off by rounding, never by 1/2). More
// buckets make its bins slow to keep; a grouped count serves them, one row per
// bucket that occurs. Either way the empty buckets count 0.
py::list bucket_counts(py::object df, py::object bucket, py::object size) {
    size_t buckets = py::len(native::builtin("range")(size));
    py::list counts(buckets);
    for (size_t i = 0; i < buckets; ++i) counts[i] = py::int_(0);
    auto add = [&](py::handle number, py::handle count) {
        long long k = std::llround(number.cast<double>());
        if (k >= 1 && static_cast<size_t>(k) <= buckets) counts[k - 1] = py::object(counts[k - 1]) + native::builtin("int")(count);
    };
    if (buckets >= 1 && buckets <= 64) {
        py::object numbers = bucket.attr("cast")("double");
        Col histogram = F("histogram_numeric")(numbers, M["lit"](buckets + 2));
        py::object bins = first_value(df.attr("select")(histogram));
        if (!bins.is_none())
            for (py::handle bin : bins) add(native::item(bin, 0), native::item(bin, 1));
        return counts;
    }
    py::object counted = df.attr("select")(bucket.attr("alias")("bucket")).attr("groupBy")("bucket").attr("count")();
    for (py::handle row : counted.attr("where")(column("bucket").attr("between")(1, size)).attr("collect")())
        counts[native::item(row, 0).cast<size_t>() - 1] = native::item(row, 1);
    return counts;
}

// A literal of the number; a NumPy scalar (as edges made by NumPy are) is
// written as the interpreter number of the same value, which the engine takes
// in one call instead of a cast and an alias around it.
py::object literal(py::object number) {
    if (py::isinstance(number, native::import("numpy", "generic"))) number = number.attr("item")();
    return M["lit"](number);
}

py::object width_bucket(py::object value, py::object min_val, py::object max_val, py::object bins) {
    return M["width_bucket"](value, literal(min_val), literal(max_val), literal(bins));
}

// The power of two by which values and bounds are scaled where the engine's
// bucket arithmetic would pass the largest double: with it bins * (value -
// min_val) stays finite for any two finite bounds and any bin count the engine
// takes (below 2^63).
constexpr double wide_range_scale = 0x1p-66;

// The bucket of each value among `bins` equal-width buckets from min_val to
// max_val, as the engine's width_bucket numbers them: for min_val < max_val,
// bucket k holds min_val + (k - 1) * w <= value < min_val + k * w, w = (max_val
// - min_val) / bins; 0 below the range, bins + 1 at or above its end, null for
// a null or NaN value or bounds that give no buckets. width_bucket forms bins *
// (value - min_val) before it divides by the width, which overflows for a range
// near the largest double (or a great many bins). The buckets inside such a
// range come from the same arithmetic on the values and bounds scaled by a
// power of two: it leaves every difference, product and quotient as it was,
// but for numbers below 2^-956, which the other bound's size absorbs all the
// same. width_bucket on the values themselves still tells those outside the
// range, by their comparisons with the bounds.
Col bucket_of(py::object value, py::object min_val, py::object max_val, py::object bins) {
    Col bucket(width_bucket(value, min_val, max_val, bins));
    std::optional<double> distance = double_distance(min_val, max_val);
    if (!distance || std::isfinite(bins.cast<double>() * std::fabs(*distance))) return bucket;

    py::float_ scale(wide_range_scale);
    py::float_ low(min_val.cast<double>() * wide_range_scale), high(max_val.cast<double>() * wide_range_scale);
    py::object inside = width_bucket(value * scale, low, high, bins);
    Col outside(bucket.attr("isin")(0, bins + py::int_(1)));
    return Col(F("when")(outside, bucket).attr("otherwise")(inside));
}

// A histogram has one bin at least: no fewer edges than two.
void require_bins(py::handle bins) {
    if (py::reinterpret_borrow<py::object>(bins) < py::int_(1)) native::value_error("bins must be at least 1");
}

py::object computeNumericHistogram(py::object df, py::object value_col, py::object bins) {
    require_frame(df, "df", "computeNumericHistogram");
    require_bins(bins);
    Col value = column(value_col);
    py::object row = only_row(df.attr("select")(M["spark_min"](value), M["spark_max"](value), M["count"](value)));
    py::object min_val = native::item(row, 0), max_val = native::item(row, 1);
    py::list bin_edges = edges(min_val, max_val, bins);

    py::list counts;
    if (min_val.equal(max_val)) {
        // The engine gives no bucket when the bounds are equal: every value
        // equals the minimum and belongs to the first bucket.
        counts = constant_counts(native::item(row, 2), bins);
    } else {
        counts = bucket_counts(df, bucket_of(value, min_val, max_val, bins), bins + py::int_(1));
        // Bucket bins + 1 holds the rows equal to the maximum: they join the last bin.
        if (counts.size() > 1) {
            py::object at_maximum = counts.attr("pop")();
            py::object last_bin = counts[counts.size() - 1];
            counts[counts.size() - 1] = last_bin + at_maximum;
        }
    }
    return py::make_tuple(bin_edges, counts);
}

py::object computeNumericHistogram2(py::object df, py::object value_col, py::object max_val, py::object min_val,
                                    py::object bins) {
    require_frame(df, "df", "computeNumericHistogram2");
    require_bins(bins);
    py::list bin_edges = edges(min_val, max_val, bins);
    Col value = column(value_col);
    // A value equal to the upper bound belongs to the last bin, or to the
    // first when the bounds are equal, as a constant column's values do in
    // the numeric histogram; values below the lower bound or above the upper
    // one are not counted. Every value of an ascending range is in bins 1 ...
    // bins: the bucket arithmetic may round a value just below the upper
    // bound up to the bucket past the end (in a range narrow against the
    // size of its bounds), where it would be lost. Bounds that are not finite
    // give no bins, so then nothing is counted (a NaN bound would otherwise
    // take the NaN values, which the engine finds equal to it).
    py::object bucket = bucket_of(value, min_val, max_val, bins);
    py::object isfinite = native::import("math", "isfinite");
    if (native::truthy(isfinite(min_val)) && native::truthy(isfinite(max_val))) {
        if (min_val < max_val) {
            Col in_range = value.attr("between")(literal(min_val), literal(max_val));
            bucket = M["when"](in_range, F("least")(bucket, literal(bins))).attr("otherwise")(bucket);
        } else {
            py::object upper_bin = native::equals(min_val, max_val) ? py::object(py::int_(1)) : bins;
            Col at_upper_bound = value == literal(max_val);
            bucket = M["when"](at_upper_bound, literal(upper_bin)).attr("otherwise")(bucket);
        }
    }
    py::list counts = bucket_counts(df, bucket, bins);
    return py::make_tuple(bin_edges, counts);
}

// ---------------------------------------------------------------- predictions

// The body of the vectorised prediction function: it holds the broadcast
// model and the feature names, and pickles by reference to its class with
// these two values, so the engine's Python workers rebuild it by importing
// the package.
struct PandasPredictor {
    py::object clf_model;
    py::object feature_cols;

    py::object operator()(const py::args &cols) const {
        py::object pd = M["pd"];
        py::object X = pd.attr("concat")(cols, py::arg("axis") = 1);
        X.attr("columns") = feature_cols;
        py::object predicted = pd.attr("Series")(clf_model.attr("value").attr("predict")(X));
        // A model fitted on text labels predicts text: its numbers ("0",
        // "1.5") go on as numbers, which every PySpark line turns into the
        // doubles of the result (PySpark 3.5 takes no text for them).
        if (native::equals(predicted.attr("dtype").attr("kind"), py::str("O"))) predicted = pd.attr("to_numeric")(predicted);
        return predicted;
    }
};

constexpr const char *predictor_name = "_PredictPandasUdf";

// The class is registered with pybind11 once per process; a load retried
// after a failure binds the same class in the new module.
py::object predictor_class(py::module_ &m) {
    static PyObject *made = nullptr;
    if (made) {
        m.attr(predictor_name) = py::handle(made);
        return py::reinterpret_borrow<py::object>(made);
    }

    // What the engine inspects before it accepts the function: (*cols), no annotations.
    py::object Parameter = native::import("inspect", "Parameter");
    py::object signature =
        native::import("inspect", "Signature")(py::make_tuple(Parameter("cols", Parameter.attr("VAR_POSITIONAL"))));
    // On the class itself inspect.signature still finds the constructor.
    py::object signature_attr =
        native::import("types", "DynamicClassAttribute")(py::cpp_function([signature](py::handle) { return signature; }));

    py::class_<PandasPredictor> cls(m, predictor_name, "Predictions of a broadcast model for one batch of feature columns.");
    made = cls.inc_ref().ptr();
    py::options text_signatures;
    text_signatures.disable_function_signatures();
    cls.def(py::init<py::object, py::object>(), py::arg("clf_model"), py::arg("feature_cols"),
            "__init__(self, clf_model, feature_cols)\n--\n\n")
        .def("__call__", [](const PandasPredictor &self, py::args cols) { return self(cols); })
        .def("__reduce__",
             [](py::object self) {
                 const auto &p = self.cast<const PandasPredictor &>();
                 return py::make_tuple(py::type::of(self), py::make_tuple(p.clf_model, p.feature_cols));
             })
        .def("__getattr__",
             [](py::object self, const std::string &name) -> py::object {
                 if (name == "__name__") return py::str("predict_pandas_udf");
                 if (name == "__qualname__") return py::str("predictions_from_sklearn.<locals>.predict_pandas_udf");
                 throw py::attribute_error("'" + std::string(predictor_name) + "' object has no attribute '" + name + "'");
             })
        .def_readonly("clf_model", &PandasPredictor::clf_model)
        .def_readonly("feature_cols", &PandasPredictor::feature_cols);
    cls.attr("__signature__") = signature_attr;
    return cls;
}

// The predictions (doubles) as values of the label's type, by the engine's
// cast; for a text label a whole number within the 64-bit integers is cast
// through the integer, so that the model's 1 reads "1", as such a label holds
// it, not "1.0".
Col as_label(Col prediction, py::handle label_type) {
    Col cast(prediction.attr("cast")(label_type));
    if (!py::isinstance(label_type, M["StringType"])) return cast;
    py::float_ bound(0x1p63);
    Col whole = (prediction >= py::float_(-0x1p63)) & (prediction < bound) & (prediction == F("rint")(prediction));
    Col integer_text(prediction.attr("cast")("bigint").attr("cast")(label_type));
    return Col(F("when")(whole, integer_text).attr("otherwise")(cast));
}

py::object predictions_from_sklearn(py::object model, py::object df, py::object feature_cols, py::object prediction_label,
                                    py::object target_label, py::object exclude_labels) {
    require_frame(df, "df", "predictions_from_sklearn");
    if (py::type::of(model).equal(M["SparkPrecalculatedModel"]))
        return py::make_tuple(model.attr("predict")(df), model.attr("prediction_label"));

    require_classic(df, "predictions_from_sklearn", "SparkContext.broadcast of the model");
    if (prediction_label.is_none()) prediction_label = py::str("predictions");
    if (exclude_labels.is_none()) exclude_labels = py::list();
    if (feature_cols.is_none()) {
        py::list names;
        for (py::handle field : schema_fields(df)) {
            py::object name = field.attr("name");
            if (name.not_equal(target_label) && !native::contains(exclude_labels, name)) names.append(name);
        }
        feature_cols = names;
    }

    py::object clf_model = df.attr("sparkSession").attr("sparkContext").attr("broadcast")(model);
    py::object body = M[predictor_name](clf_model, feature_cols);
    py::object predict_pandas_udf = M["pandas_udf"]("double")(body);
    df = df.attr("withColumn")(prediction_label, predict_pandas_udf(*columns(feature_cols)));
    if (!target_label.is_none()) {
        py::object label_datatype = df.attr("schema")[target_label].attr("dataType");
        df = df.attr("withColumn")(prediction_label, as_label(column(prediction_label), label_datatype));
    }
    return py::make_tuple(df, prediction_label);
}

}  // namespace

void init_utils(py::module_ &m) {
    M.attach(m);
    native::imports(m, {
        {"pandas", native::as("pd")},
        {"typing", {"List", "Optional", "Tuple"}},
        {"tovaq.calculation_handlers", {"proxy_calculation_for_type"}},
        {"pyspark.sql.dataframe", {{"DataFrame", "SparkDataFrame"}}},
        {"pyspark.sql.functions",
         {"col", "count", "count_distinct", "lit", "nvl", "pandas_udf", "when", "width_bucket", "xxhash64",
          {"max", "spark_max"}, {"min", "spark_min"}, {"sum", "spark_sum"}}},
        {"pyspark.sql.types",
         {"ByteType", "ShortType", "IntegerType", "LongType", "FloatType", "DoubleType", "DecimalType", "StringType"}},
        {"spark.model", {"SparkPrecalculatedModel"}},
    });
    predictor_class(m);

    py::object str = native::builtin("str"), integer = native::builtin("int"), real = native::builtin("float");
    py::object frame = m.attr("SparkDataFrame"), List = m.attr("List"), Optional = m.attr("Optional");
    py::object Tuple = m.attr("Tuple");
    native::def(m, {"hash_df", {arg("df").ann(frame)}, nullptr, integer}, hash_df);
    native::def(m, {"guess_cont_cat_col", {arg("data").ann(frame)}, nullptr, Tuple[py::make_tuple(List[str], List[str])]},
                guess_cont_cat_col);
    py::object histogram = Tuple[py::make_tuple(List[real], List[integer])];
    native::def(m,
                {"computeNumericHistogram", {arg("df").ann(frame), arg("value_col").ann(str), arg("bins").ann(integer)},
                 nullptr, histogram},
                computeNumericHistogram);
    native::def(m,
                {"computeNumericHistogram2",
                 {arg("df").ann(frame), arg("value_col").ann(str), arg("max_val").ann(real), arg("min_val").ann(real),
                  arg("bins").ann(integer)},
                 nullptr,
                 histogram},
                computeNumericHistogram2);

    py::object optional_names = Optional[List[str]], optional_name = Optional[str];
    calculation(m, "predictions",
                {"predictions_from_sklearn",
                 {arg("model"), arg("df").ann(frame), arg("feature_cols").ann(optional_names) = nullptr,
                  arg("prediction_label").ann(optional_name) = nullptr, arg("target_label").ann(optional_name) = nullptr,
                  arg("exclude_labels").ann(optional_names) = nullptr}},
                predictions_from_sklearn);
}

}  // namespace spark
