// Small helpers for Spark frames shared by the package's modules.
#pragma once

#include "native/native.h"

namespace spark {

// The name written so that the engine reads it as one column name, whatever
// it holds (dots, spaces, backticks): `a.b` -> "`a.b`", "a`b" -> "`a``b`".
py::str quoted(py::handle name);

// pyspark.sql.functions.col of the quoted name.
py::object column(py::handle name);

}  // namespace spark
