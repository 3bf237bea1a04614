#include "frames.h"

#include <cmath>

namespace spark {

// Inner backticks are doubled before the outer pair is added; otherwise one inside the name would
// end the quoting early. Pass raw names only: quoting `a` again gives ```a```, which names a
// different column.
py::str quoted(py::handle name) {
    py::str text = py::str(name);
    return py::str("`") + py::str(text.attr("replace")("`", "``")) + py::str("`");
}

namespace detail {

// PyObject_RichCompare hands back the object the comparison produced, with no truth test, which a
// Spark column would refuse. The result is a new reference, so it is stolen; null means a Python
// exception is already set.
Col compare(const py::object &a, const py::object &b, int op) {
    PyObject *result = PyObject_RichCompare(a.ptr(), b.ptr(), op);
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<Col>(result);
}

Col number(PyObject *(*op)(PyObject *, PyObject *), const py::object &a, const py::object &b) {
    PyObject *result = op(a.ptr(), b.ptr());
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<Col>(result);
}

}  // namespace detail

Col operator~(const Col &a) {
    PyObject *result = PyNumber_Invert(a.ptr());
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<Col>(result);
}

// The lookup goes through the frame itself, so the column stays tied to it, which tells apart
// columns of the same name in a join.
Col Frame::operator[](py::handle name) const {
    PyObject *result = PyObject_GetItem(ptr(), quoted(name).ptr());
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<Col>(result);
}

Col Frame::operator[](const char *name) const { return (*this)[py::str(name)]; }

// Unlike Frame's operator[], this column belongs to no frame; Spark resolves it by name against
// whichever frame it is used on.
Col column(py::handle name) { return F("col")(quoted(name)); }

Col column(const char *name) { return column(py::str(name)); }

py::list columns(py::handle names) {
    py::list result;
    for (py::handle name : names) result.append(column(name));
    return result;
}

Function F(const char *name) { return Function(native::import("pyspark.sql.functions", name)); }

py::object DataFrame() { return native::import("pyspark.sql.dataframe", "DataFrame"); }

// collect brings every row of the query to the driver before the first is picked, so pass only
// queries with a tiny result.
py::object only_row(py::handle query) {
    py::list rows = query.attr("collect")();
    return rows.empty() ? py::object(py::none()) : py::object(rows[0]);
}

// None can also mean that the row exists but holds null, as avg gives over no rows.
py::object first_value(py::handle query) {
    py::object row = only_row(query);
    if (row.is_none()) return row;
    return native::item(row, 0);
}

py::object filtered(py::handle frame, py::handle condition) {
    if (native::equals(condition, py::str(""))) return py::reinterpret_borrow<py::object>(frame);
    return frame.attr("filter")(condition);
}

std::vector<DistinctValues> distinct_values(py::handle frame, const std::vector<Counted> &columns, Nulls nulls) {
    // One slot per data type (its JSON text tells types apart, a decimal's
    // precision and scale too), so that each value keeps its type.
    py::list slot_keys, slot_types;
    std::vector<size_t> slot_of;
    for (const Counted &c : columns) {
        py::object key = c.type.attr("json")();
        if (!native::contains(slot_keys, key)) {
            slot_keys.append(key);
            slot_types.append(c.type);
        }
        slot_of.push_back(py::cast<size_t>(slot_keys.attr("index")(key)));
    }
    size_t slots = py::len(slot_types);

    // Each slot is an array over all the columns: a column's values in its
    // own slot, a null of the slot's type in the others. Zipped, the arrays
    // give one entry per column, the column's position being the entry's.
    // Every engine call costs the driver about a millisecond, so each slot's
    // null is made once and the arrays hold nothing else made per column.
    Function lit = F("lit");
    std::vector<py::list> slot_values(slots);
    std::vector<py::object> slot_nulls;
    for (size_t j = 0; j < slots; ++j) slot_nulls.push_back(lit(py::none()).attr("cast")(slot_types[j]));
    for (size_t i = 0; i < columns.size(); ++i)
        for (size_t j = 0; j < slots; ++j) slot_values[j].append(j == slot_of[i] ? columns[i].values : slot_nulls[j]);
    py::list arrays, fields;
    py::str position("position");
    fields.append(column(position));
    for (size_t j = 0; j < slots; ++j) {
        py::str slot("s" + std::to_string(j));
        arrays.append(F("array")(*py::tuple(slot_values[j])).attr("alias")(slot));
        fields.append(column(slot));
    }
    Col entries = F("posexplode")(F("arrays_zip")(*py::tuple(arrays)));
    py::object exploded = frame.attr("select")(entries.attr("alias")(position, "entry"))
                              .attr("select")(column(position), F("col")("entry.*"));
    if (nulls == Nulls::skipped) {
        // An entry whose every slot is null is a null of its column.
        Col known;
        for (size_t j = 1; j < py::len(fields); ++j) {
            Col here(fields[j].attr("isNotNull")());
            known = known ? known | here : here;
        }
        exploded = exploded.attr("where")(known);
    }
    py::object per_value = exploded.attr("groupBy")(*py::tuple(fields)).attr("count")();
    py::object per_column = per_value.attr("groupBy")(column(position))
                                .attr("agg")(F("count")(lit(1)), F("sum")(column(py::str("count"))));

    std::vector<DistinctValues> counted(columns.size(), {py::int_(0), py::int_(0)});
    for (py::handle row : per_column.attr("collect")())
        counted[py::cast<size_t>(native::item(row, 0))] = {native::item(row, 1), native::item(row, 2)};
    return counted;
}

// Each type is instantiated with its defaults before typeName() is asked; the name carries no
// precision, so "decimal" stands for every DecimalType.
py::list type_names(std::initializer_list<const char *> types) {
    py::list names;
    for (const char *type : types) names.append(native::import("pyspark.sql.types", type)().attr("typeName")());
    return names;
}

py::list numeric_type_names() {
    return type_names({"ByteType", "ShortType", "IntegerType", "LongType", "FloatType", "DoubleType", "DecimalType"});
}

py::object nan() { return native::import("math", "nan"); }

namespace {

// The type of `value` as a reader finds it: "None", "int", "pandas.core.frame.DataFrame".
std::string type_text(py::handle value) {
    if (value.is_none()) return "None";
    py::handle type = py::type::handle_of(value);
    std::string module = native::str(type.attr("__module__"));
    std::string name = native::str(type.attr("__qualname__"));
    return module == "builtins" ? name : module + "." + name;
}

}  // namespace

void require_frame(py::handle value, const char *parameter, const std::string &function, Missing missing) {
    if (missing == Missing::allowed && value.is_none()) return;
    if (py::isinstance(value, native::import("pyspark.sql.dataframe", "DataFrame"))) return;
    std::string wanted = missing == Missing::allowed ? "a pyspark.sql.DataFrame or None" : "a pyspark.sql.DataFrame";
    native::raise(PyExc_TypeError, function + ": " + parameter + " must be " + wanted + ", not " + type_text(value));
}

py::object session_of(std::initializer_list<py::handle> frames, py::handle session_class) {
    for (py::handle frame : frames)
        if (!frame.is_none()) return frame.attr("sparkSession");
    return session_class.attr("getActiveSession")();
}

namespace {

// The value of a finite float or integer as a double.
std::optional<double> finite_double(py::handle number) {
    if (!PyFloat_Check(number.ptr()) && !PyLong_Check(number.ptr())) return std::nullopt;
    double value = PyFloat_AsDouble(number.ptr());
    if (value == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();  // an integer beyond the doubles
        return std::nullopt;
    }
    if (!std::isfinite(value)) return std::nullopt;
    return value;
}

}  // namespace

std::optional<double> double_distance(py::handle low, py::handle high) {
    std::optional<double> lo = finite_double(low), hi = finite_double(high);
    if (!lo || !hi) return std::nullopt;
    return *hi - *lo;
}

bool steps_overflow(py::handle low, py::handle high, double n) {
    std::optional<double> distance = double_distance(low, high);
    if (!distance || !(n > 0) || !std::isfinite(n)) return false;
    // The points move monotonically from low to the last one, which is the largest in size.
    double last = n * (*distance / n);
    return !std::isfinite(last) || !std::isfinite(PyFloat_AsDouble(low.ptr()) + last);
}

// With rows 7 and bins 3, [0] * 3 gives [0, 0, 0] and the result is [7, 0, 0]. With bins 0 the
// list is empty, and the size check avoids writing past its end.
py::list constant_counts(py::handle rows, py::handle bins) {
    py::list counts = py::list(py::list(py::make_tuple(0)) * bins);
    if (counts.size() > 0) counts[0] = rows;
    return counts;
}

py::list schema_fields(py::handle frame) {
    // The local keeps the schema alive until the list holds its own reference to the fields.
    py::object schema = frame.attr("schema");
    return py::list(schema.attr("fields"));
}

py::object first_field(py::handle frame) { return native::item(schema_fields(frame), 0); }

py::object arrow_table(py::handle frame) {
    if (py::hasattr(frame, "toArrow")) return frame.attr("toArrow")();
    py::object schema = native::import("pyspark.sql.pandas.types", "to_arrow_schema")(frame.attr("schema"));
    py::list batches(frame.attr("_collect_as_arrow")());
    // from_batches cannot infer a schema from an empty list, so that case builds the table from
    // the schema alone.
    if (batches.empty()) return schema.attr("empty_table")();
    return native::import("pyarrow", "Table").attr("from_batches")(batches).attr("cast")(schema);
}

bool is_connect(py::handle frame) {
    // Connect frames exist only once PySpark's Connect frame module is loaded;
    // looking it up in sys.modules keeps its client libraries unimported.
    py::object loaded = native::import("sys", "modules").attr("get")("pyspark.sql.connect.dataframe");
    // The None test must come first, since None has no DataFrame attribute to read.
    return !loaded.is_none() && py::isinstance(frame, loaded.attr("DataFrame"));
}

namespace {

using Rows = std::optional<py::int_>;

// The value of a JVM scala.Option; nothing when it is empty.
std::optional<py::object> option_value(py::handle option) {
    if (!py::bool_(option.attr("isDefined")())) return std::nullopt;
    return py::object(option.attr("get")());
}

// A JVM integer as an interpreter int: a long or a java.math.BigInteger comes
// across as one already, a scala.math.BigInt by its decimal digits.
py::int_ big_integer(py::handle value) {
    if (PyLong_Check(value.ptr())) return py::reinterpret_borrow<py::int_>(value);
    return py::int_(py::str(value.attr("toString")()));
}

Rows plan_rows(py::handle node);

Rows child_rows(py::handle node) { return plan_rows(node.attr("child")()); }

// The most rows of a node of an optimized logical plan, by the node's class
// name (the same on every supported engine line).
Rows plan_rows(py::handle node) {
    const std::string kind = native::str(node.attr("nodeName")());
    for (const char *step : {"Project", "Filter", "Sort", "Repartition", "RepartitionByExpression", "RebalancePartitions",
                             "SubqueryAlias", "LocalLimit"})
        if (kind == step) return child_rows(node);
    if (kind == "GlobalLimit") {
        // Its own bound is the limit's value (when that is a constant).
        Rows below = child_rows(node);
        std::optional<py::object> limit = option_value(node.attr("maxRows")());
        if (!limit) return below;
        py::int_ limited(*limit);
        return below && *below <= limited ? below : Rows(limited);
    }
    if (kind == "Sample") {
        if (py::bool_(node.attr("withReplacement")())) return std::nullopt;
        return child_rows(node);
    }
    if (kind == "Union") {
        py::object children = node.attr("children")();
        py::int_ sum(0);
        for (int64_t i = 0, n = children.attr("length")().cast<int64_t>(); i < n; ++i) {
            Rows rows = plan_rows(children.attr("apply")(i));
            if (!rows) return std::nullopt;
            sum = py::int_(sum + *rows);
        }
        return sum;
    }
    if (kind == "InMemoryRelation") {
        // Until every buffer is loaded its statistics are the cached plan's
        // estimates; once loaded they hold the rows counted while caching.
        // computeStats, not stats: a node keeps the statistics first asked of
        // it, which may date from before the cache was filled.
        if (!py::bool_(node.attr("cacheBuilder")().attr("isCachedColumnBuffersLoaded")())) return std::nullopt;
        std::optional<py::object> rows = option_value(node.attr("computeStats")().attr("rowCount")());
        if (!rows) return std::nullopt;
        return big_integer(*rows);
    }
    if (kind == "LocalRelation") return py::int_(node.attr("data")().attr("length")());
    if (kind == "Range") return big_integer(node.attr("numElements")());
    return std::nullopt;
}

}  // namespace

Rows row_bound(py::handle frame) {
    if (is_connect(frame)) return std::nullopt;
    try {
        return plan_rows(frame.attr("_jdf").attr("queryExecution")().attr("optimizedPlan")());
    } catch (py::error_already_set &e) {
        // A plan node whose method an engine release lacks or names otherwise:
        // the plan then tells nothing, and the caller counts.
        if (!e.matches(native::import("py4j.protocol", "Py4JError"))) throw;
        return std::nullopt;
    }
}

py::int_ row_count(py::handle frame) {
    if (is_connect(frame)) return frame.attr("count")();
    return frame.attr("_jdf").attr("queryExecution")().attr("toRdd")().attr("count")();
}

// Anything that is not a Connect frame passes, None included, so this does not replace
// require_frame.
void require_classic(py::handle frame, const std::string &member, const char *needs) {
    if (is_connect(frame))
        native::raise(PyExc_TypeError, member + " needs a classic Spark session (" + needs +
                                           "); the frame given belongs to a Spark Connect session");
}

}  // namespace spark
