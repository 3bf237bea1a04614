// Small helpers for Spark frames shared by the package's modules.
#pragma once

#include <string>

#include "native/native.h"

namespace spark {

// The name written so that the engine reads it as one column name, whatever
// it holds (dots, spaces, backticks): `a.b` -> "`a.b`", "a`b" -> "`a``b`".
py::str quoted(py::handle name);

// pyspark.sql.functions.col of the quoted name.
py::object column(py::handle name);

// The fields of the frame's schema, in a list of their own. A Spark Connect
// frame makes a new schema object each time it is asked for one, so nothing
// may hold on to a part of `frame.schema` without holding the schema.
py::list schema_fields(py::handle frame);

// The frame's rows as one pyarrow Table. This is the one place that knows the
// PySpark lines apart: `DataFrame.toArrow` where the frame has it (PySpark 4,
// classic and Connect); otherwise the same Arrow record batches through the
// collect that PySpark 3.5's own Arrow conversion runs, made into a table of
// the frame's Arrow schema (also when no row comes back).
py::object arrow_table(py::handle frame);

// Whether the frame belongs to a Spark Connect session.
bool is_connect(py::handle frame);

// Refuses a frame of a Spark Connect session, before any job runs, for a
// member whose steps need the classic session's API: TypeError
// "<member> needs a classic Spark session (<needs>); ...".
void require_classic(py::handle frame, const std::string &member, const char *needs);

}  // namespace spark
