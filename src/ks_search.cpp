// The KS test's search for D on samples of numbers: the driver route and the
// bucketed search (see ks_search.h).
#include "ks_search.h"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include "frames.h"

namespace spark::search {
namespace {


constexpr double decades = 330.0;        // log10 |value| + decades > 0 for every double but 0
constexpr double per_decade = 16000.0;   // first-level buckets per decade of |value|
constexpr int max_depth = 38;            // finest bucket: 2^-38 of a first-level one
constexpr int max_levels = 4;            // bucket levels before the values are fetched
constexpr int64_t small_samples = 5000;  // up to this many values the sorted plan runs
constexpr int64_t value_rows = 50000;    // most values of candidates fetched
constexpr int64_t rows_per_bucket = 16;  // aim of a finer level
constexpr int64_t map_bytes = 1 << 18;   // largest membership map, in bytes

// A run of consecutive buckets of one level, in value order: the first and
// last bucket key, the values' counts per side, the smallest and largest value.
template <typename T>
struct Group {
    int64_t first_key, last_key;
    int64_t n1, n2;
    T lo, hi;
    int depth;
    bool single() const { return lo == hi; }
};

// The number types that the buckets and the driver serve; samples of other
// types keep the sorted plan. Integers against floating-point numbers are
// compared as doubles, as the engine compares them.
enum class NumberType { other, integral, fractional };

NumberType number_type_of(py::handle data_type) {
    std::string type = py::str(data_type.attr("typeName")());
    if (type == "byte" || type == "short" || type == "integer" || type == "long") return NumberType::integral;
    if (type == "float" || type == "double") return NumberType::fractional;
    return NumberType::other;
}

// The type of the frame's column `name`: its first field's when that is the
// column, otherwise as the engine resolves the name.
py::object type_of(py::handle frame, py::handle name) {
    py::object field = first_field(frame);
    if (!native::equals(field.attr("name"), name)) field = first_field(frame.attr("select")(column(name)));
    return field.attr("dataType");
}

NumberType common_type(py::handle df1, py::handle df2, py::handle var1, py::handle var2) {
    NumberType first = number_type_of(type_of(df1, var1)), second = number_type_of(type_of(df2, var2));
    if (first == NumberType::other || second == NumberType::other) return NumberType::other;
    return first == second ? first : NumberType::fractional;
}

// Both samples' values, `value` and `side` (0 for the first sample, 1 for the
// second), missing values dropped, and the bucket expressions over them.
struct Samples {
    py::object rows;
    py::object y;

    // The bucket at `depth`: floor(y 2^depth). y grows with the value, so the
    // buckets follow each other in value order, and a bucket at depth d + k
    // lies inside the one at depth d that its key shifted right by k gives.
    Col key(int depth) const { return F("floor")(depth == 0 ? y : y * py::float_(std::ldexp(1.0, depth))); }
};

// y = sign(value) (log10 |value| + decades) per_decade, 0 for 0, with the
// constants above; |value| beyond 1e330 (infinity) is held at the top.
py::object bucket_scale() {
    Function lit = F("lit");
    py::object value = column("value").attr("cast")("double");
    Col magnitude = F("least")(F("nvl")(F("log10")(F("abs")(value)), lit(-decades)), lit(decades));
    return F("signum")(value) * ((magnitude + lit(decades)) * lit(per_decade));
}

Samples samples(py::handle df1, py::handle df2, py::handle var1, py::handle var2) {
    Function lit = F("lit");
    py::object first = df1.attr("select")(column(var1).attr("alias")("value"), lit(0).attr("alias")("side"));
    py::object second = df2.attr("select")(column(var2), lit(1));
    Samples both;
    both.rows = first.attr("union")(second).attr("na").attr("drop")();
    both.y = bucket_scale();
    return both;
}

// The buckets at `depth` that hold candidates, as a map of one byte per
// |key| >> shift from base on, between two unmarked bytes. A bucket and its
// mirror image share a byte, as do the buckets of one byte of a coarsened
// map: the map lets through all the candidates' rows and some more.
struct Membership {
    int depth = 0;
    int shift = 0;
    int64_t base = 0;
    std::string bytes;
};

Col member(const Samples &both, const Membership &m) {
    Function lit = F("lit");
    Col index = F("abs")(both.key(m.depth));
    if (m.shift > 0) index = F("shiftright")(index, m.shift);
    py::object position = F("least")(F("greatest")(index - py::int_(m.base - 2), lit(1)),
                                      lit(static_cast<int64_t>(m.bytes.size())))
                              .attr("cast")("int");
    // Column.substr takes column positions on every PySpark line (the
    // function substring only from PySpark 4 on).
    Col flag(lit(py::bytes(m.bytes)).attr("substr")(position, lit(1)));
    return flag == lit(py::bytes("\x01", 1));
}

// The map of the candidate groups' buckets, at the depth of the coarsest.
template <typename T>
Membership membership(const std::vector<Group<T>> &groups, const std::vector<size_t> &candidates) {
    Membership m;
    m.depth = groups[candidates.front()].depth;
    for (size_t i : candidates) m.depth = std::min(m.depth, groups[i].depth);
    const int depth = m.depth;
    std::vector<std::pair<int64_t, int64_t>> ranges;  // of |key| at `depth`
    for (size_t i : candidates) {
        const Group<T> &g = groups[i];
        int64_t first = g.first_key >> (g.depth - depth), last = g.last_key >> (g.depth - depth);
        if (last < 0)
            ranges.push_back({-last, -first});
        else if (first >= 0)
            ranges.push_back({first, last});
        else
            ranges.push_back({0, std::max(-first, last)});
    }
    int64_t low = ranges.front().first, high = ranges.front().second;
    for (auto [a, b] : ranges) low = std::min(low, a), high = std::max(high, b);
    while ((high >> m.shift) - (low >> m.shift) + 1 > map_bytes) ++m.shift;
    m.base = low >> m.shift;
    m.bytes.assign(static_cast<size_t>((high >> m.shift) - m.base + 3), '\0');
    for (auto [a, b] : ranges)
        std::fill(m.bytes.begin() + ((a >> m.shift) - m.base + 1), m.bytes.begin() + ((b >> m.shift) - m.base + 2), '\x01');
    return m;
}

template <typename T>
std::vector<T> column_of(py::handle table, int index) {
    using Array = py::array_t<T, py::array::c_style | py::array::forcecast>;
    Array array(table.attr("column")(index).attr("to_numpy")());
    auto view = array.template unchecked<1>();
    std::vector<T> values(static_cast<size_t>(view.shape(0)));
    for (size_t i = 0; i < values.size(); ++i) values[i] = view(static_cast<py::ssize_t>(i));
    return values;
}

// The positions of `keys` in ascending order of the keys.
template <typename K>
std::vector<size_t> ascending(const std::vector<K> &keys) {
    std::vector<size_t> order(keys.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return keys[a] < keys[b]; });
    return order;
}

// One level: the buckets at `depth` of the marked rows (of all rows without
// a map), with their counts and smallest and largest value, in key order;
// runs of buckets are joined wherever their values overlap, so that the
// groups follow each other in value order.
template <typename T>
std::vector<Group<T>> bucket_groups(const Samples &both, int depth, const Membership *within) {
    py::object rows = within ? both.rows.attr("where")(member(both, *within)) : both.rows;
    // Per bucket: all values, the second sample's (the sum of the sides), the smallest and the largest.
    py::object totals = rows.attr("groupBy")(both.key(depth))
                            .attr("agg")(F("count")("side"), F("sum")("side"), F("min")("value"), F("max")("value"));
    py::object table = arrow_table(totals);

    std::vector<int64_t> keys = column_of<int64_t>(table, 0);
    std::vector<int64_t> all = column_of<int64_t>(table, 1), second = column_of<int64_t>(table, 2);
    std::vector<T> lo = column_of<T>(table, 3), hi = column_of<T>(table, 4);

    std::vector<Group<T>> groups;
    for (size_t i : ascending(keys)) {
        Group<T> g{keys[i], keys[i], all[i] - second[i], second[i], lo[i], hi[i], depth};
        while (!groups.empty() && !(groups.back().hi < g.lo)) {
            const Group<T> &before = groups.back();
            g = {before.first_key, g.last_key, before.n1 + g.n1, before.n2 + g.n2,
                 std::min(before.lo, g.lo), std::max(before.hi, g.hi), depth};
            groups.pop_back();
        }
        groups.push_back(g);
    }
    return groups;
}

// The marked values themselves, counted per distinct value and side here:
// groups of one value each, in value order.
template <typename T>
std::vector<Group<T>> value_groups(const Samples &both, const Membership &within) {
    py::object table = arrow_table(both.rows.attr("where")(member(both, within)));
    std::vector<T> values = column_of<T>(table, 0);
    std::vector<int64_t> sides = column_of<int64_t>(table, 1);
    std::vector<Group<T>> groups;
    for (size_t i : ascending(values)) {
        if (groups.empty() || groups.back().hi < values[i]) groups.push_back({0, 0, 0, 0, values[i], values[i], max_depth});
        (sides[i] ? groups.back().n2 : groups.back().n1) += 1;
    }
    return groups;
}

double fraction(int64_t count, int64_t total) {
    return total == 0 ? 0.0 : static_cast<double>(count) / static_cast<double>(total);
}

// The largest distance at the end of a group, and the groups inside which a
// larger one may lie.
struct Walk {
    double statistic = 0.0;
    std::vector<size_t> candidates;
    int64_t candidate_rows = 0;
};

template <typename T>
Walk walk(const std::vector<Group<T>> &groups, int64_t n1, int64_t n2) {
    Walk w;
    std::vector<double> bound(groups.size());
    int64_t p1 = 0, p2 = 0;
    for (size_t i = 0; i < groups.size(); ++i) {
        int64_t q1 = p1, q2 = p2;
        p1 += groups[i].n1, p2 += groups[i].n2;
        w.statistic = std::max(w.statistic, std::abs(fraction(p1, n1) - fraction(p2, n2)));
        // Inside the group F1 lies between its values at q1 and p1 and F2
        // between q2 and p2; rounding keeps the distance within the corners'.
        bound[i] = std::max(std::abs(fraction(p1, n1) - fraction(q2, n2)), std::abs(fraction(q1, n1) - fraction(p2, n2)));
    }
    for (size_t i = 0; i < groups.size(); ++i)
        if (bound[i] > w.statistic && !groups[i].single()) {
            w.candidates.push_back(i);
            w.candidate_rows += groups[i].n1 + groups[i].n2;
        }
    return w;
}

// Puts the finer groups in place of the candidates that hold them; finer
// groups outside every candidate (a coarsened map lets some through) are
// dropped. False when the finer groups do not account for the candidates.
template <typename T>
bool refine(std::vector<Group<T>> &groups, const std::vector<size_t> &candidates, const std::vector<Group<T>> &finer) {
    std::vector<Group<T>> result;
    size_t next = 0, j = 0;
    for (size_t i = 0; i < groups.size(); ++i) {
        if (next == candidates.size() || candidates[next] != i) {
            result.push_back(groups[i]);
            continue;
        }
        ++next;
        const Group<T> &g = groups[i];
        int64_t n1 = 0, n2 = 0;
        while (j < finer.size() && finer[j].hi < g.lo) ++j;
        for (; j < finer.size() && !(g.hi < finer[j].lo); ++j) {
            if (finer[j].lo < g.lo || g.hi < finer[j].hi) return false;
            result.push_back(finer[j]);
            n1 += finer[j].n1, n2 += finer[j].n2;
        }
        if (n1 != g.n1 || n2 != g.n2) return false;
    }
    groups = std::move(result);
    return true;
}

// A depth finer than every candidate's that should split the candidates into
// buckets of about rows_per_bucket values.
template <typename T>
int finer_depth(const std::vector<Group<T>> &groups, const std::vector<size_t> &candidates) {
    auto y = [](double v) { return std::min(std::log10(std::abs(v)), decades) * per_decade; };
    int wanted = 0;
    for (size_t i : candidates) wanted = std::max(wanted, groups[i].depth + 1);
    for (size_t i : candidates) {
        const Group<T> &g = groups[i];
        double lo = static_cast<double>(g.lo), hi = static_cast<double>(g.hi);
        double span = (lo > 0 || hi < 0) ? std::abs(y(hi) - y(lo)) : 1.0;
        double per_unit = double(g.n1 + g.n2) / double(rows_per_bucket) / std::max(span, std::ldexp(1.0, -max_depth));
        wanted = std::max(wanted, static_cast<int>(std::ceil(std::log2(std::max(per_unit, 1.0)))));
    }
    return std::min(wanted, max_depth + 1);
}

// D from the first-level groups; nullopt when the buckets cannot settle it
// within their levels, or when the counts do not add up.
template <typename T>
std::optional<double> settle(const Samples &both, std::vector<Group<T>> groups, int64_t n1, int64_t n2) {
    for (int level = 1;; ++level) {
        Walk w = walk(groups, n1, n2);
        if (w.candidates.empty()) return w.statistic;
        Membership within = membership(groups, w.candidates);
        std::vector<Group<T>> finer;
        if (w.candidate_rows <= value_rows) {
            finer = value_groups<T>(both, within);
        } else {
            int depth = finer_depth(groups, w.candidates);
            if (level == max_levels || depth > max_depth) return std::nullopt;
            finer = bucket_groups<T>(both, depth, &within);
        }
        if (!refine(groups, w.candidates, finer)) return std::nullopt;
    }
}

// The number of values of both samples together, from one aggregate.
int64_t values_of_both(py::handle df1, py::handle df2, py::handle var1, py::handle var2) {
    py::object first = df1.attr("select")(column(var1).attr("alias")("value"));
    py::object both = first.attr("union")(df2.attr("select")(column(var2))).attr("na").attr("drop")();
    return first_value(both.attr("select")(F("count")(F("lit")(1)))).cast<int64_t>();
}

// Whether `values` values of both samples together are fetched into the driver.
bool fit_in_driver(const py::int_ &values, const Module &module) {
    py::object bound = module.driver_bytes();
    return py::int_(8) * values <= bound;
}

// Whether both samples' values fit in the driver by their rows, of which a
// sample has at least as many as values: the rows that the plans of their
// queries bound without a job (row_bound), else the rows counted by running
// the query's own plan (row_count), whose stages the fetch then reuses. When
// the rows do not fit, the values are counted: the route is the one that
// count gives.
bool fit_by_rows(py::handle query1, py::handle query2, const Module &module) {
    std::optional<py::int_> rows1 = row_bound(query1), rows2 = row_bound(query2);
    // Rows that do not fit by themselves need no count of the others'.
    for (const std::optional<py::int_> &known : {rows1, rows2})
        if (known && !fit_in_driver(*known, module)) return false;
    if (!rows1) {
        rows1 = row_count(query1);
        if (!fit_in_driver(*rows1, module)) return false;
    }
    if (!rows2) rows2 = row_count(query2);
    return fit_in_driver(py::int_(*rows1 + *rows2), module);
}

// The elements of an Arrow array as a NumPy array of T, copied only when
// Arrow's layout or type is not already that.
template <typename T>
py::array_t<T, py::array::c_style | py::array::forcecast> as_array(py::handle array) {
    return py::array_t<T, py::array::c_style | py::array::forcecast>(
        array.attr("to_numpy")(**native::kw({{"zero_copy_only", py::bool_(false)}})));
}

// The query of one sample's values: the frame itself when it is that one
// column, so that the engine runs the plan it has made for it, otherwise that
// column alone.
py::object values_query(py::handle sample, py::handle variable) {
    py::list fields = schema_fields(sample);
    bool alone = fields.size() == 1 && native::equals(native::item(fields, 0).attr("name"), variable);
    return alone ? py::reinterpret_borrow<py::object>(sample) : sample.attr("select")(column(variable));
}

// One sample's values as T, nulls and NaN dropped here, fetched through Arrow
// in one collect of its values query. The collected batches are let go on
// return.
template <typename T>
std::vector<T> fetched(py::handle query) {
    py::object table = arrow_table(query);
    std::vector<T> values;
    values.reserve(static_cast<size_t>(py::len(table)));
    py::object chunks = table.attr("column")(0).attr("chunks");
    for (py::handle chunk : chunks) {
        bool nulls = py::object(chunk.attr("null_count")) > py::int_(0);
        py::object present = nulls ? chunk.attr("drop_null")() : py::reinterpret_borrow<py::object>(chunk);
        auto elements = as_array<T>(present);
        const T *v = elements.data();
        for (py::ssize_t i = 0, n = elements.size(); i < n; ++i)
            if (v[i] == v[i]) values.push_back(v[i]);  // NaN is no value
    }
    return values;
}

// Sorts the values in place with NumPy's sort, which lets go of the
// interpreter lock while it runs.
template <typename T>
void sort(std::vector<T> &values) {
    if (values.size() < 2) return;
    py::capsule unowned(values.data(), [](void *) {});
    py::array_t<T>(static_cast<py::ssize_t>(values.size()), values.data(), unowned).attr("sort")();
}

// D of two sorted samples, one of them possibly empty: at each value of either
// sample the counts of the values at or below it, each divided once by its
// sample's size.
template <typename T>
double merged(const std::vector<T> &first, const std::vector<T> &second) {
    const size_t n1 = first.size(), n2 = second.size();
    double statistic = 0.0;
    size_t i = 0, j = 0;
    while (i < n1 || j < n2) {
        const T value = (j == n2 || (i < n1 && first[i] < second[j])) ? first[i] : second[j];
        while (i < n1 && !(value < first[i])) ++i;
        while (j < n2 && !(value < second[j])) ++j;
        statistic = std::max(statistic, std::abs(fraction(static_cast<int64_t>(i), static_cast<int64_t>(n1)) -
                                                 fraction(static_cast<int64_t>(j), static_cast<int64_t>(n2))));
    }
    return statistic;
}

// D and the sizes from the values themselves; D is None when neither sample
// holds a value, as in the sorted plan.
template <typename T>
Statistic in_driver(py::handle query1, py::handle query2) {
    std::vector<T> first = fetched<T>(query1);
    sort(first);
    std::vector<T> second = fetched<T>(query2);
    sort(second);
    double statistic;
    {
        py::gil_scoped_release unlocked;
        statistic = merged(first, second);
    }
    py::object ks_stat = first.empty() && second.empty() ? py::object(py::none()) : py::object(py::float_(statistic));
    return {ks_stat, py::int_(first.size()), py::int_(second.size())};
}

// The sizes from the first level; D from the buckets for large samples,
// otherwise (and whenever the buckets cannot settle it) from the sorted plan.
template <typename T>
Statistic searched(const Samples &both, py::handle df1, py::handle df2, py::handle var1, py::handle var2,
                   const Module &module) {
    std::vector<Group<T>> groups = bucket_groups<T>(both, 0, nullptr);
    int64_t n1 = 0, n2 = 0;
    for (const Group<T> &g : groups) n1 += g.n1, n2 += g.n2;
    std::optional<double> found;
    if (n1 + n2 > small_samples) found = settle<T>(both, std::move(groups), n1, n2);
    py::object ks_stat = found ? py::object(py::float_(*found)) : module.sorted_statistic(df1, df2, var1, var2);
    return {ks_stat, py::int_(n1), py::int_(n2)};
}

}  // namespace

std::optional<Statistic> of_numbers(py::handle df1, py::handle df2, py::handle var1, py::handle var2,
                                    const Module &module) {
    NumberType type = common_type(df1, df2, var1, var2);
    if (type == NumberType::other) return std::nullopt;
    bool integral = type == NumberType::integral;
    py::object query1 = values_query(df1, var1), query2 = values_query(df2, var2);
    if (!fit_by_rows(query1, query2, module)) {
        int64_t values = values_of_both(df1, df2, var1, var2);
        if (values == 0) return Statistic{py::none(), py::int_(0), py::int_(0)};
        if (!fit_in_driver(py::int_(values), module)) {
            Samples both = samples(df1, df2, var1, var2);
            return integral ? searched<int64_t>(both, df1, df2, var1, var2, module)
                            : searched<double>(both, df1, df2, var1, var2, module);
        }
    }
    return integral ? in_driver<int64_t>(query1, query2) : in_driver<double>(query1, query2);
}

}  // namespace spark::search
