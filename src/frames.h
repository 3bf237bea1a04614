// Small helpers for Spark frames shared by the package's modules.
#pragma once

#include <initializer_list>
#include <string>

#include "native/native.h"

namespace spark {

// The name written so that the engine reads it as one column name, whatever
// it holds (dots, spaces, backticks): `a.b` -> "`a.b`", "a`b" -> "`a``b`".
py::str quoted(py::handle name);

// pyspark.sql.functions.col of the quoted name.
py::object column(py::handle name);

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

// The counts of the numeric histogram of a column whose values all equal one
// another, where the engine has no bucket to give: every one of its `rows` in
// the first of the `bins` buckets, the other buckets empty.
py::list constant_counts(py::handle rows, py::handle bins);

}  // namespace spark
