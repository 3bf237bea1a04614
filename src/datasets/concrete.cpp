// The checksums, prediction caches and members shared by the simple and the bias dataset.
#include "datasets/concrete.h"

namespace spark {
namespace {

using native::arg;
using native::Call;

// `frame` itself for the empty condition, else its rows that satisfy the condition.
py::object rows_where(py::object frame, py::object condition) {
    if (condition.equal(py::str(""))) return frame;
    return frame.attr("filter")(condition);
}

py::tuple of(py::handle first, py::handle second) { return py::make_tuple(first, second); }

// ------------------------------------------------------------ checksums

const char *const SPLITS[][2] = {
    {"training_data", "_training_data"},
    {"validation_data", "_validation_data"},
    {"testing_data", "_testing_data"},
};

// The low 64 bits of a row hash as 16 lower-case hexadecimal digits.
py::object checksum_text(py::object value) {
    py::object low_bits = value & py::int_(18446744073709551615ULL);
    return native::builtin("format")(low_bits, "016x");
}

// ------------------------------------------------------- prediction caches

// A bias cache keeps a memo of get_data per cache, made anew whenever the
// cache is set, so a frame set later is never answered by an earlier memo.
// `select` is the function the memo wraps, made with the cache class.
py::object new_get_data_memo(const ConcreteDataset &kind, py::handle select, py::object frame) {
    py::object memo = kind.module["lru_cache"](py::arg("maxsize") = 128);
    return memo(native::import("functools", "partial")(select, frame));
}

std::vector<arg> cache_parameters(const ConcreteDataset &kind, py::handle frame_type) {
    py::object str = native::builtin("str");
    std::vector<arg> params = {arg("self"), arg("df").ann(frame_type), arg("target_label").ann(str)};
    if (kind.bias) params.push_back(arg("protected_label").ann(str));
    params.push_back(arg("predicted_label").ann(str));
    return params;
}

}  // namespace

arg segment_arg(py::handle segments) {
    arg segment = arg("dataset_segment").ann(segments);
    segment.default_value = segments.attr("ALL");
    return segment;
}

void fill_checksums(py::handle self, py::handle is_algorithmic, py::handle hash_df) {
    self.attr("_checksum") = py::dict();
    bool algorithmic = native::truthy(is_algorithmic);
    py::object overall = py::int_(0);
    py::list frames;
    for (const auto &split : SPLITS) frames.append(self.attr(split[1]));
    for (size_t i = 0; i < 3; ++i) {
        py::object value = algorithmic ? py::object(py::int_(0)) : hash_df(frames[i]);
        overall = overall + value;
        self.attr("checksum")[py::str(SPLITS[i][0])] = checksum_text(value);
    }
    self.attr("_overall_checksum") = checksum_text(overall);
}

py::object prediction_cache_class(const ConcreteDataset &kind) {
    const native::Namespace &M = kind.module;
    py::object frame_type = M["DataFrame"], str = native::builtin("str");
    py::object frame_or_name = M["Union"][of(frame_type, str)];
    std::vector<arg> with_condition = {arg("self"), arg("condition").ann(str) = ""};
    std::vector<arg> labels = cache_parameters(kind, frame_type);

    native::ClassBuilder cls(M.module(), kind.cache_class, py::make_tuple(M["PredictionCache"][of(frame_type, frame_type)]));
    cls.method({"__init__", labels}, [](const Call &c) {
        const auto &values = c.values();
        py::tuple args(values.size() - 1);
        for (size_t i = 1; i < values.size(); ++i) args[i - 1] = values[i];
        c.self().attr("set_cache")(*args);
        return py::none();
    });
    cls.method({"get_data", with_condition, nullptr, frame_type}, [&kind](const Call &c) {
        py::object self = c.self();
        if (kind.bias) return py::object(self.attr("_get_data_memo")(c["condition"]));
        return rows_where(self.attr("_cache"), c["condition"]);
    });
    cls.method({"get_target", with_condition, nullptr, frame_or_name},
               [](const Call &c) { return py::object(c.self().attr("_target_label")); });
    cls.method({"get_protected", with_condition, nullptr, M["Optional"][frame_or_name]},
               [&kind](const Call &c) {
                   if (!kind.bias) return py::object(py::none());
                   return py::object(c.self().attr("_protected_label"));
               });
    cls.method({"get_predicted", with_condition, nullptr, frame_or_name},
               [](const Call &c) { return py::object(c.self().attr("_predicted_label")); });
    // The function of the bias cache's get_data memo, made when the module loads.
    py::object select;
    if (kind.bias)
        select = native::function(M.module(), {"rows_where", {arg("frame"), arg("condition")}},
                                  [](py::object frame, py::object condition) { return rows_where(frame, condition); });
    cls.method({"set_cache", labels}, [&kind, select](const Call &c) {
        py::object self = c.self();
        self.attr("_cache") = c["df"].attr("cache")();
        self.attr("_target_label") = c["target_label"];
        if (kind.bias) self.attr("_protected_label") = c["protected_label"];
        self.attr("_predicted_label") = c["predicted_label"];
        if (kind.bias) self.attr("_get_data_memo") = new_get_data_memo(kind, select, self.attr("_cache"));
        return py::none();
    });
    return cls.build();
}

// ------------------------------------------------------------ dataset members

void add_compare_feature(native::ClassBuilder &cls, const ConcreteDataset &kind) {
    const native::Namespace &M = kind.module;
    py::object other_type = M["AbstractDataset"][of(M["DataFrame"], M["DataFrame"])];
    cls.method({"compare_feature", {arg("self"), arg("other_dataset").ann(other_type), arg("afeature").ann(native::builtin("str"))}},
               [&kind](const Call &c) {
                   py::object self = c.self(), other = c["other_dataset"], afeature = c["afeature"];
                   py::object count = self.attr("number_of_samples");
                   if (count.not_equal(other.attr("number_of_samples"))) return py::object(py::bool_(false));
                   py::object mine, theirs;
                   if (kind.bias && afeature.equal(self.attr("protected_name"))) {
                       if (!py::isinstance(other, kind.module["BiasDataset"])) return py::object(py::bool_(false));
                       mine = self.attr("protected");
                       theirs = other.attr("protected");
                   } else if (afeature.not_equal(self.attr("target_name"))) {
                       mine = self.attr("feature")(afeature);
                       theirs = other.attr("feature")(afeature);
                   } else {
                       mine = self.attr("target");
                       theirs = other.attr("target");
                   }
                   // Equal counts: the columns are equal multisets when nothing of this
                   // one is left over, which one row of the difference settles.
                   return py::object(py::bool_(native::truthy(mine.attr("exceptAll")(theirs).attr("isEmpty")())));
               });
}

namespace {

// The feature names of the dataset that `filter` derives: the source's
// feature names, then its prediction column and (bias) its protected column
// when they are not among them, so that the derived dataset keeps every
// column of the source's frames.
py::list derived_feature_names(const ConcreteDataset &kind, py::handle self) {
    py::list names = native::builtin("list")(self.attr("all_feature_names"));
    py::object prediction_name = self.attr("prediction_name");
    if (!prediction_name.is_none() && !names.contains(prediction_name)) names.append(prediction_name);
    if (kind.bias) {
        py::object protected_name = self.attr("protected_name");
        if (!names.contains(protected_name)) names.append(protected_name);
    }
    return names;
}

py::object filter_dataset(const ConcreteDataset &kind, const Call &c) {
    py::object self = c.self(), condition = c["condition"], segment = c["dataset_segment"];
    py::object segments = kind.module["DatasetSegment"];
    py::object all = segments.attr("ALL");
    const char *splits[][3] = {{"training_data", "_training_data", "TRAINING"},
                               {"validation_data", "_validation_data", "VALIDATION"},
                               {"testing_data", "_testing_data", "TESTING"}};
    py::dict kwargs;
    for (auto &split : splits) {
        bool chosen = segment.equal(all) || segment.equal(segments.attr(split[2]));
        kwargs[split[0]] = chosen ? py::object(self.attr(split[1]).attr("filter")(condition)) : py::object(py::none());
    }
    kwargs["feature_names"] = derived_feature_names(kind, self);
    kwargs["categorical_features"] = self.attr("categorical_features");
    kwargs["continuous_features"] = self.attr("continuous_features");
    kwargs["date_features"] = self.attr("date_feature_names");
    kwargs["id_features"] = self.attr("id_feature_names");
    kwargs["history"] = self.attr("history");
    if (kind.bias) kwargs["protected_name"] = self.attr("protected_name");
    kwargs["target_name"] = self.attr("target_name");
    kwargs["prediction_name"] = self.attr("prediction_name");
    py::object str = native::builtin("str");
    kwargs["name"] = str(self.attr("name")) + py::str("|") + str(condition);
    kwargs["target_categorical"] = self.attr("target_categorical");
    if (kind.bias) kwargs["retain_protected_feature"] = self.attr("_retain_protected_feature");
    kwargs["is_algorithmic"] = py::bool_(true);
    return kind.module[kind.dataset_class](**kwargs);
}

}  // namespace

void add_filter(native::ClassBuilder &cls, const ConcreteDataset &kind) {
    const native::Namespace &M = kind.module;
    py::object segments = M["DatasetSegment"];
    cls.method({"filter", {arg("self"), arg("condition").ann(native::builtin("str")), segment_arg(segments)}, nullptr,
                py::str(kind.dataset_class)},
               [&kind](const Call &c) { return filter_dataset(kind, c); });
}

void add_prediction_caching(native::ClassBuilder &cls, const ConcreteDataset &kind) {
    const native::Namespace &M = kind.module;
    py::object str = native::builtin("str");
    cls.method({"cache_predictions",
                {arg("self"), arg("predictions").ann(M["DataFrame"]), arg("prediction_name").ann(str),
                 arg("condition").ann(str)},
                nullptr,
                py::none()},
               [&kind](const Call &c) {
                   py::object self = c.self(), predictions = c["predictions"], condition = c["condition"];
                   py::object frame = condition.not_equal(py::str("")) ? predictions.attr("filter")(condition) : predictions;
                   py::list args;
                   args.append(frame);
                   args.append(self.attr("target_name"));
                   if (kind.bias) args.append(self.attr("protected_name"));
                   args.append(c["prediction_name"]);
                   py::object cache = self.attr("_prediction_cache");
                   if (cache.is_none()) {
                       self.attr("_prediction_cache") = kind.module[kind.cache_class](*args);
                   } else {
                       cache.attr("set_cache")(*args);
                   }
                   return py::none();
               });
    cls.method({"get_predictions_cache", {arg("self")}, nullptr, M["Optional"][M[kind.cache_class]]},
               [](const Call &c) { return py::object(c.self().attr("_prediction_cache")); });
}

void add_concrete_members(native::ClassBuilder &cls, const ConcreteDataset &kind) {
    add_compare_feature(cls, kind);
    add_filter(cls, kind);
    add_prediction_caching(cls, kind);
}

}  // namespace spark
