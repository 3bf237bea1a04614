// The Spark vocabulary that every module uses: quoted column names, columns
// and column lists, PySpark's functions by name, column expressions written
// with C++ operators, frames whose columns are reached by name, the first
// value of a one-row query, filtering by a condition, numeric type names,
// NaN, calculations registered with the host, and what a frame's plan tells
// of its rows without a job.
//
//     Frame data;  ...
//     rate(data, data[pred] == data[label]);               // Column == Column
//     F("when")(~F("isnan")(value), value);                 // ~ on a Column
//     first_value(data.attr("select")(F("avg")(column(name))));
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "native/native.h"

namespace spark {

// The name written so that the engine reads it as one column name, whatever
// it holds (dots, spaces, backticks): `a.b` -> "`a.b`", "a`b" -> "`a``b`".
py::str quoted(py::handle name);

namespace detail {
inline bool any_object(PyObject *) { return true; }
}  // namespace detail

// A column expression (or any object used as one). Its operators build
// expressions through the interpreter's operators, as `a == b`, `~a` and
// `a & b` do in Python: never a C++ bool.
class Col : public py::object {
public:
    PYBIND11_OBJECT_DEFAULT(Col, py::object, detail::any_object)
    using wraps_any_object = void;
};

namespace detail {

template <typename T>
py::object operand(const T &value) {
    if constexpr (std::is_base_of_v<py::handle, T>)
        return py::reinterpret_borrow<py::object>(value);
    else if constexpr (std::is_convertible_v<const T &, py::object>)
        return py::object(value);
    else
        return py::cast(value);
}

Col compare(const py::object &a, const py::object &b, int op);
Col number(PyObject *(*op)(PyObject *, PyObject *), const py::object &a, const py::object &b);

template <typename L, typename R>
concept HasCol = std::is_same_v<std::remove_cvref_t<L>, Col> || std::is_same_v<std::remove_cvref_t<R>, Col>;

}  // namespace detail

template <typename L, typename R> requires detail::HasCol<L, R>
Col operator==(const L &a, const R &b) { return detail::compare(detail::operand(a), detail::operand(b), Py_EQ); }
template <typename L, typename R> requires detail::HasCol<L, R>
Col operator!=(const L &a, const R &b) { return detail::compare(detail::operand(a), detail::operand(b), Py_NE); }
template <typename L, typename R> requires detail::HasCol<L, R>
Col operator<(const L &a, const R &b) { return detail::compare(detail::operand(a), detail::operand(b), Py_LT); }
template <typename L, typename R> requires detail::HasCol<L, R>
Col operator<=(const L &a, const R &b) { return detail::compare(detail::operand(a), detail::operand(b), Py_LE); }
template <typename L, typename R> requires detail::HasCol<L, R>
Col operator>(const L &a, const R &b) { return detail::compare(detail::operand(a), detail::operand(b), Py_GT); }
template <typename L, typename R> requires detail::HasCol<L, R>
Col operator>=(const L &a, const R &b) { return detail::compare(detail::operand(a), detail::operand(b), Py_GE); }
template <typename L, typename R> requires detail::HasCol<L, R>
Col operator&(const L &a, const R &b) { return detail::number(PyNumber_And, detail::operand(a), detail::operand(b)); }
template <typename L, typename R> requires detail::HasCol<L, R>
Col operator|(const L &a, const R &b) { return detail::number(PyNumber_Or, detail::operand(a), detail::operand(b)); }
Col operator~(const Col &a);

// A frame (or any object used as one) whose columns are reached by name:
// frame[name] is frame[quoted(name)], the frame's own column of that name.
class Frame : public py::object {
public:
    PYBIND11_OBJECT_DEFAULT(Frame, py::object, detail::any_object)
    using wraps_any_object = void;

    Col operator[](py::handle name) const;
    Col operator[](const char *name) const;
};

// pyspark.sql.functions.col of the quoted name.
Col column(py::handle name);
Col column(const char *name);

// The quoted columns of `names`, in order.
py::list columns(py::handle names);

// One of PySpark's functions, imported once: F("avg")(column(name)). Its
// results are columns.
class Function {
public:
    explicit Function(py::object f) : f_(std::move(f)) {}
    template <typename... A>
    Col operator()(A &&...args) const {
        return Col(f_(std::forward<A>(args)...));
    }
    const py::object &object() const { return f_; }

private:
    py::object f_;
};
Function F(const char *name);

// pyspark.sql.dataframe.DataFrame.
py::object DataFrame();

// The one row of a one-row query (an aggregate over all rows), by collect: a
// limit over the aggregate, as first() puts, costs more than its one row.
py::object only_row(py::handle query);

// The first value of a one-row query; None when the query gives no row.
py::object first_value(py::handle query);

// The frame itself for the empty condition (condition == ""), else its rows
// that satisfy the condition, a Spark SQL expression.
py::object filtered(py::handle frame, py::handle condition);

// Whether a column's nulls are one of its values when its distinct values are
// counted: skipped, as count(DISTINCT ...) and dropna skip them, or counted as
// one value more, as distinct() counts them.
enum class Nulls { skipped, counted };

// What one column of a frame holds: how many distinct values, and in how many
// rows (every row when nulls are counted; else the rows where it is not null).
struct DistinctValues {
    py::object count, rows;
};

// One column to count: its values (a column expression) and their data type.
struct Counted {
    py::object values, type;
};

// The distinct values of each of several columns of one frame, in one query
// whose plan does not widen with the columns: every row gives one entry per
// column (the column's position and its value, in the slot of its data type),
// the distinct entries are counted with their rows, then summed per position.
// Several count(DISTINCT ...) in one aggregate instead copy every row once per
// column, and the engine plans and runs that expansion column by column. The
// values are best the frame's own columns (frame[name]), which cost the
// driver less to make than col(name). A frame without rows gives 0 and 0 for
// every column.
std::vector<DistinctValues> distinct_values(py::handle frame, const std::vector<Counted> &columns, Nulls nulls);

// The typeName()s of the engine's numeric types (Byte, Short, Integer, Long,
// Float, Double, Decimal), as a new list; and of any types named.
py::list numeric_type_names();
py::list type_names(std::initializer_list<const char *> types);

// math.nan.
py::object nan();

// A calculation registered with the host for Spark frames: `def` of the
// function in `m`, decorated by the module's own binding of the host's
// proxy_calculation_for_type(calculation, DataFrame).
template <typename F>
py::object calculation(py::module_ &m, const char *calculation, const native::Spec &spec, F &&f) {
    py::object decorator = m.attr("proxy_calculation_for_type")(calculation, DataFrame());
    return native::def(m, spec, std::forward<F>(f), decorator);
}

// Whether a frame parameter takes None for a frame that is not there.
enum class Missing { refused, allowed };

// Refuses, with a TypeError, a value that is not a Spark frame (an instance
// of pyspark.sql.DataFrame or of a subclass, such as a Spark Connect frame):
//     "spark_accuracy: data must be a pyspark.sql.DataFrame, not pandas.core.frame.DataFrame"
// With Missing::allowed None passes too, and the message says "... or None".
// Called by every entry that takes a frame, before any other work.
void require_frame(py::handle value, const char *parameter, const std::string &function,
                   Missing missing = Missing::refused);

// The session to make new frames in: that of the first of `frames` that is
// not None, else `session_class.getActiveSession()`, the session active on
// this thread (None when there is none). The frames' own session also serves
// a thread on which no session is active.
py::object session_of(std::initializer_list<py::handle> frames, py::handle session_class);

// The distance high - low of two bounds that are finite floats or integers,
// in doubles: infinite for a range wider than the largest double. Nothing for
// any other bounds (None, NaN, an infinity, a decimal), whose arithmetic is
// the interpreter's.
std::optional<double> double_distance(py::handle low, py::handle high);

// Whether the points low + i * ((high - low) / n), 0 <= i <= n, of two such
// bounds pass the largest double in the interpreter's float arithmetic: the
// distance itself does, or the last point rounds past it. False for other
// bounds and for n that is not a positive number.
bool steps_overflow(py::handle low, py::handle high, double n);

// The counts of the numeric histogram of a column whose values all equal one
// another, where the engine has no bucket to give: every one of its `rows` in
// the first of the `bins` buckets, the other buckets empty.
py::list constant_counts(py::handle rows, py::handle bins);

// The fields of the frame's schema, in a list of their own. A Spark Connect
// frame makes a new schema object each time it is asked for one, so nothing
// may hold on to a part of `frame.schema` without holding the schema.
py::list schema_fields(py::handle frame);

// The first field of the frame's schema.
py::object first_field(py::handle frame);

// The frame's rows as one pyarrow Table. This is the one place that knows the
// PySpark lines apart: `DataFrame.toArrow` where the frame has it (PySpark 4,
// classic and Connect); otherwise the same Arrow record batches through the
// collect that PySpark 3.5's own Arrow conversion runs, made into a table of
// the frame's Arrow schema (also when no row comes back).
py::object arrow_table(py::handle frame);

// Whether the frame belongs to a Spark Connect session.
bool is_connect(py::handle frame);

// The most rows the frame can give, as its plan tells without running a job:
// its optimized logical plan, through the frame's JVM plan handle, walked down
// through steps that never add rows (projection, filter, sampling without
// replacement, limit, sort, repartition, alias; a union sums its inputs) to
// leaves that know their rows exactly: a cached relation whose buffers are
// all loaded (the rows counted as they were cached), a local relation (its
// rows) or a range (its elements). A filter or a limit on the way makes the
// count an upper bound. Nothing for any other plan, among them scans of files
// and catalog tables (whose statistics may be stale or estimated), joins,
// aggregates, a cache not yet filled, sampling with replacement (which can
// repeat rows) and a Spark Connect frame, which has no plan handle.
std::optional<py::int_> row_bound(py::handle frame);

// The frame's rows, counted by one job over the frame's own physical plan (the
// rows of its query execution), without an aggregate's shuffle: the stages
// that plan runs on the way (shuffles, broadcasts) are then done for the
// frame's next action, which reuses them. A Spark Connect frame, which has no
// plan handle, is counted by its count().
py::int_ row_count(py::handle frame);

// Refuses a frame of a Spark Connect session, before any job runs, for a
// member whose steps need the classic session's API: TypeError
// "<member> needs a classic Spark session (<needs>); ...".
void require_classic(py::handle frame, const std::string &member, const char *needs);

}  // namespace spark
