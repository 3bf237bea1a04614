// The three splits of a dataset, in their fixed order, and the names that
// each goes by in the datasets and in the builders.
#pragma once

namespace spark {

struct Split {
    const char *segment;          // its member of the host's DatasetSegment: "TRAINING"
    const char *key;              // the dataset constructor's keyword and the checksum's key: "training_data"
    const char *state;            // the dataset's attribute holding its frame: "_training_data"
    const char *builder_state;    // the builder's attribute holding its frame: "training_data", "test_data"
    const char *factory_keyword;  // the split-frames factories' keyword: "training"
};

inline constexpr Split SPLITS[] = {
    {"TRAINING", "training_data", "_training_data", "training_data", "training"},
    {"VALIDATION", "validation_data", "_validation_data", "validation_data", "validation"},
    {"TESTING", "testing_data", "_testing_data", "test_data", "testing"},
};

}  // namespace spark
