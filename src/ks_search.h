// The two-sample Kolmogorov-Smirnov test on samples of numbers: D and the
// sizes of the two samples without the windows of the sorted plan.
//
// D is the largest |F1(v) - F2(v)| over the values v of both samples, where
// F(v) = (values of the sample <= v) / n, one double division as cume_dist
// makes it (0 for a sample without values). Large samples of numbers are not
// sorted: their values are counted per bucket of log10 |value| in one grouped
// aggregate of both samples tagged by side. Buckets follow each other in value
// order, so the running counts give F1 and F2 exactly at the largest value of
// each bucket and bound them inside it; only the buckets whose bound exceeds
// the largest distance found are looked into, by finer buckets and in the end
// by a count per distinct value. The result is the double that the sorted plan
// gives, from a few small aggregates instead of windows over all values.
// Small samples keep the sorted plan (with `get_cdf`): one pass over a few
// thousand values costs no more than the buckets.
//
// Samples whose values take no more than the module's `_KS_DRIVER_BYTES` (8
// bytes a value, both samples together) are not searched at all: their values
// are fetched once through Arrow, a sample at a time, sorted here and merged,
// D being the largest distance of the two fractions at each value of either
// sample, formed as above. Integers against floating-point numbers are
// compared as doubles, as the engine compares them in the sorted plan.
//
// The route: a sample has no more values than rows, so when the rows of both
// fit, so do their values. Where the plans of both samples bound their rows
// (`row_bound`: cached, local and range frames and the steps over them that
// never add rows), that takes no job; the rows of a sample whose plan tells
// nothing are counted by one job over its own plan (`row_count`), whose
// shuffles and broadcasts the fetch of its values then reuses. When the rows
// do not fit, one aggregate counts both samples' values, and that count
// decides. Either way the route is the one the count of the values gives, and
// nothing more comes into the driver than it allows.
#pragma once

#include <optional>

#include "native/native.h"

namespace spark::search {

// D and the sizes of the two samples.
struct Statistic {
    py::object ks_stat, n1, n2;
};

// What the search takes from the module that runs it, each looked up when it
// is needed: D by the module's sorted plan (cumulative fractions through
// `get_cdf`), for samples that the buckets do not settle; and the most bytes
// of values (8 a value, both samples together) fetched into the driver.
struct Module {
    py::object (*sorted_statistic)(py::handle df1, py::handle df2, py::handle var1, py::handle var2);
    py::object (*driver_bytes)();
};

// The test's figures for samples of numbers: from their values in the driver
// when these fit there, otherwise from the buckets; nothing, with nothing
// run, for samples of other types.
std::optional<Statistic> of_numbers(py::handle df1, py::handle df2, py::handle var1, py::handle var2,
                                    const Module &module);

}  // namespace spark::search
