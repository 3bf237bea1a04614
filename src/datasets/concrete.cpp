// The checksums, prediction caches and members shared by the simple and the bias dataset.
#include "datasets/concrete.h"

#include "datasets/splits.h"
#include "frames.h"

namespace spark {
namespace {

using native::arg;
using native::Call;

// A Python subscript with two arguments, X[a, b], passes the single tuple (a, b), so generic types
// such as Union are subscripted from C++ with this pair.
py::tuple of(py::handle first, py::handle second) { return py::make_tuple(first, second); }

// ------------------------------------------------------------ checksums

// The low 64 bits of a row hash as 16 lower-case hexadecimal digits.
py::object checksum_text(py::object value) {
    // The mask is 2^64 - 1. Python integers have no fixed width and `&` treats a negative one as
    // two's complement, so -1 becomes ffffffffffffffff and a sum of 2^64 + 5 becomes 5. Without it
    // a negative hash would be written with a minus sign and a large sum with more than 16 digits.
    py::object low_bits = value & py::int_(18446744073709551615ULL);
    return native::builtin("format")(low_bits, "016x");
}

// ------------------------------------------------------- prediction caches

// A bias cache keeps a memo of get_data per cache, made anew whenever the
// cache is set, so a frame set later is never answered by an earlier memo.
// `select` is the function the memo wraps, made with the cache class.
py::object new_get_data_memo(const ConcreteDataset &dataset, py::handle select, py::object frame) {
    // The memo holds the results of up to 128 conditions and then drops the least recently used
    // one.
    py::object memo = dataset.module["lru_cache"](py::arg("maxsize") = 128);
    // With the frame bound by partial, the memo is called with the condition alone, so the
    // condition is its whole key and must be hashable, while the frame is never hashed.
    return memo(native::import("functools", "partial")(select, frame));
}

// One list serves both __init__ and set_cache, which lets __init__ forward its arguments by
// position. The order must also match the lambdas that receive them and the arguments that
// cache_predictions builds: protected_label stands between the target and predicted labels, and
// only for bias.
std::vector<arg> cache_parameters(const ConcreteDataset &dataset, py::handle frame_type) {
    py::object str = native::builtin("str");
    std::vector<arg> params = {arg("self"), arg("df").ann(frame_type), arg("target_label").ann(str)};
    if (dataset.bias) params.push_back(arg("protected_label").ann(str));
    params.push_back(arg("predicted_label").ann(str));
    return params;
}

// set_cache: the frame cached and the labels kept; `protected_label` is null
// for the simple cache, which has none.
void set_cache(const ConcreteDataset &dataset, py::handle select, py::object self, py::object df,
               py::object target_label, py::object protected_label, py::object predicted_label) {
    self.attr("_cache") = df.attr("cache")();
    self.attr("_target_label") = target_label;
    if (dataset.bias) self.attr("_protected_label") = protected_label;
    self.attr("_predicted_label") = predicted_label;
    // This has to follow the assignment of `_cache`, because the memo binds the frame it finds
    // there; made earlier, it would answer from the previous frame.
    if (dataset.bias) self.attr("_get_data_memo") = new_get_data_memo(dataset, select, self.attr("_cache"));
}

}  // namespace

arg segment_arg(py::handle segments) {
    arg segment = arg("dataset_segment").ann(segments);
    segment.default_value = segments.attr("ALL");
    return segment;
}

void fill_checksums(py::handle self, py::handle is_algorithmic, py::handle hash_df) {
    // The dictionary must be in place before the loop, which writes its entries through
    // `checksum`.
    self.attr("_checksum") = py::dict();
    bool algorithmic = native::truthy(is_algorithmic);
    py::object overall = py::int_(0);
    py::list frames;
    for (const Split &split : SPLITS) frames.append(self.attr(split.state));
    for (size_t i = 0; i < std::size(SPLITS); ++i) {
        // In the algorithmic case hash_df is not called at all, and each text becomes sixteen
        // zeros.
        py::object value = algorithmic ? py::object(py::int_(0)) : hash_df(frames[i]);
        // The sum takes the full hashes and is reduced once at the end, which gives the same
        // result as adding the reduced values modulo 2^64. Hashes of -1, 2 and 3 add up to 4, so
        // the overall text ends in 4 after fifteen zeros. Being a sum, it does not change when two
        // splits swap their contents.
        overall = overall + value;
        self.attr("checksum")[py::str(SPLITS[i].key)] = checksum_text(value);
    }
    self.attr("_overall_checksum") = checksum_text(overall);
}

// The methods capture `dataset` by reference, so the ConcreteDataset passed here must outlive the
// class that is built and its instances.
py::object prediction_cache_class(const ConcreteDataset &dataset) {
    const native::Namespace &M = dataset.module;
    py::object frame_type = M["DataFrame"], str = native::builtin("str");
    py::object frame_or_name = M["Union"][of(frame_type, str)];
    std::vector<arg> with_condition = {arg("self"), arg("condition").ann(str) = ""};
    std::vector<arg> labels = cache_parameters(dataset, frame_type);

    native::ClassBuilder cls(M.module(), dataset.cache_class, py::make_tuple(M["PredictionCache"][of(frame_type, frame_type)]));
    // __init__ hands its arguments to set_cache as they came.
    cls.method({"__init__", labels}, [](const Call &c) {
        const auto &values = c.values();
        py::tuple args(values.size() - 1);
        // Position 0 is self, which the bound set_cache supplies again. For bias, five values thus
        // become four arguments. Calling through the attribute lets a subclass's set_cache take
        // effect during construction.
        for (size_t i = 1; i < values.size(); ++i) args[i - 1] = values[i];
        c.self().attr("set_cache")(*args);
    });
    cls.method({"get_data", with_condition, nullptr, frame_type}, [&dataset](py::object self, py::object condition) {
        // For bias, a condition still held in the memo returns the very frame made for it before;
        // the simple cache filters anew at each call.
        if (dataset.bias) return py::object(self.attr("_get_data_memo")(condition));
        return filtered(self.attr("_cache"), condition);
    });
    // The condition is accepted but ignored here and in the two getters below: labels do not
    // depend on which rows are chosen.
    cls.method({"get_target", with_condition, nullptr, frame_or_name},
               [](py::object self, py::object) { return py::object(self.attr("_target_label")); });
    cls.method({"get_protected", with_condition, nullptr, M["Optional"][frame_or_name]},
               [&dataset](py::object self, py::object) {
                   if (!dataset.bias) return py::object(py::none());
                   return py::object(self.attr("_protected_label"));
               });
    cls.method({"get_predicted", with_condition, nullptr, frame_or_name},
               [](py::object self, py::object) { return py::object(self.attr("_predicted_label")); });
    // The two versions of set_cache differ in their number of parameters, five with self for bias
    // and four for simple, and each lambda has to match the list from cache_parameters.
    if (dataset.bias) {
        // The function of the get_data memo, made when the module loads.
        py::object select = native::function(M.module(), {"rows_where", {arg("frame"), arg("condition")}},
                                             [](py::object frame, py::object condition) { return filtered(frame, condition); });
        cls.method({"set_cache", labels}, [&dataset, select](py::object self, py::object df, py::object target_label,
                                                             py::object protected_label, py::object predicted_label) {
            set_cache(dataset, select, self, df, target_label, protected_label, predicted_label);
        });
    } else {
        cls.method({"set_cache", labels},
                   [&dataset](py::object self, py::object df, py::object target_label, py::object predicted_label) {
                       // The null function and null protected label are placeholders that
                       // set_cache reads only when `bias` is set.
                       set_cache(dataset, py::handle(), self, df, target_label, py::object(), predicted_label);
                   });
    }
    return cls.build();
}

// ------------------------------------------------------------ dataset members

void add_compare_feature(native::ClassBuilder &cls, const ConcreteDataset &dataset) {
    const native::Namespace &M = dataset.module;
    py::object other_type = M["AbstractDataset"][of(M["DataFrame"], M["DataFrame"])];
    cls.method({"compare_feature", {arg("self"), arg("other_dataset").ann(other_type), arg("afeature").ann(native::builtin("str"))}},
               [&dataset](py::object self, py::object other, py::object afeature) {
                   py::object count = self.attr("number_of_samples");
                   // exceptAll below looks in one direction only, so the counts must agree first.
                   // With {1} here and {1, 1} in the other dataset nothing would be left over,
                   // although the columns differ.
                   if (count.not_equal(other.attr("number_of_samples"))) return false;
                   py::object mine, theirs;
                   // The name is matched against this dataset only; the other one contributes its
                   // own protected column, whatever that is called. A dataset that is not a
                   // BiasDataset compares as different.
                   if (dataset.bias && afeature.equal(self.attr("protected_name"))) {
                       if (!py::isinstance(other, dataset.module["BiasDataset"])) return false;
                       mine = self.attr("protected");
                       theirs = other.attr("protected");
                   } else if (afeature.not_equal(self.attr("target_name"))) {
                       mine = self.attr("feature")(afeature);
                       theirs = other.attr("feature")(afeature);
                   } else {
                       // Here too the other dataset's target is taken by role, so the two targets
                       // may have different names.
                       mine = self.attr("target");
                       theirs = other.attr("target");
                   }
                   // Equal counts: the columns are equal multisets when nothing of this
                   // one is left over, which one row of the difference settles.
                   return native::truthy(mine.attr("exceptAll")(theirs).attr("isEmpty")());
               });
}

namespace {

// The feature names of the dataset that `filter` derives: the original's
// feature names, then its prediction column and (bias) its protected column
// when they are not among them, so that the derived dataset keeps every
// column of the original's frames.
py::list derived_feature_names(const ConcreteDataset &dataset, py::handle self) {
    // list() makes a new list, so the appends below leave the original dataset's names untouched.
    py::list names = native::builtin("list")(self.attr("all_feature_names"));
    py::object prediction_name = self.attr("prediction_name");
    // Features [a, b] with prediction p and protected column b give [a, b, p]: p is added, b is
    // not repeated.
    if (!prediction_name.is_none() && !names.contains(prediction_name)) names.append(prediction_name);
    if (dataset.bias) {
        py::object protected_name = self.attr("protected_name");
        if (!names.contains(protected_name)) names.append(protected_name);
    }
    return names;
}

py::object filter_dataset(const ConcreteDataset &dataset, py::object self, py::object condition, py::object segment) {
    py::object segments = dataset.module["DatasetSegment"];
    py::object all = segments.attr("ALL");
    py::dict kwargs;
    for (const Split &split : SPLITS) {
        bool chosen = segment.equal(all) || segment.equal(segments.attr(split.segment));
        // A split outside the requested segment is passed as None rather than unfiltered, so the
        // derived dataset receives only the rows asked for.
        kwargs[split.key] = chosen ? py::object(self.attr(split.state).attr("filter")(condition)) : py::object(py::none());
    }
    kwargs["feature_names"] = derived_feature_names(dataset, self);
    kwargs["categorical_features"] = self.attr("categorical_features");
    kwargs["continuous_features"] = self.attr("continuous_features");
    kwargs["date_features"] = self.attr("date_feature_names");
    kwargs["id_features"] = self.attr("id_feature_names");
    kwargs["history"] = self.attr("history");
    if (dataset.bias) kwargs["protected_name"] = self.attr("protected_name");
    kwargs["target_name"] = self.attr("target_name");
    kwargs["prediction_name"] = self.attr("prediction_name");
    py::object str = native::builtin("str");
    // Filtering a dataset named "sales" by "age > 30" gives the name "sales|age > 30".
    kwargs["name"] = str(self.attr("name")) + py::str("|") + str(condition);
    kwargs["target_categorical"] = self.attr("target_categorical");
    if (dataset.bias) kwargs["retain_protected_feature"] = self.attr("_retain_protected_feature");
    // Set whatever the original's own flag was; fill_checksums, given true, writes zero checksums
    // instead of hashing the rows.
    kwargs["is_algorithmic"] = py::bool_(true);
    // The class is looked up by its name in the module at call time, so filtering an instance of a
    // subclass still yields the class named there.
    return dataset.module[dataset.dataset_class](**kwargs);
}

}  // namespace

void add_filter(native::ClassBuilder &cls, const ConcreteDataset &dataset) {
    const native::Namespace &M = dataset.module;
    py::object segments = M["DatasetSegment"];
    // The return annotation is the class name as text, so registering this method does not require
    // the dataset class to be bound yet.
    cls.method({"filter", {arg("self"), arg("condition").ann(native::builtin("str")), segment_arg(segments)}, nullptr,
                py::str(dataset.dataset_class)},
               [&dataset](py::object self, py::object condition, py::object segment) {
                   return filter_dataset(dataset, self, condition, segment);
               });
}

void add_prediction_caching(native::ClassBuilder &cls, const ConcreteDataset &dataset) {
    const native::Namespace &M = dataset.module;
    py::object str = native::builtin("str");
    cls.method({"cache_predictions",
                {arg("self"), arg("predictions").ann(M["DataFrame"]), arg("prediction_name").ann(str),
                 arg("condition").ann(str)},
                nullptr,
                py::none()},
               [&dataset](py::object self, py::object predictions, py::object prediction_name, py::object condition) {
                   py::list args;
                   // The condition narrows the frame before it is cached, so a later get_data
                   // condition applies on top of it and cannot bring back rows excluded here.
                   args.append(filtered(predictions, condition));
                   args.append(self.attr("target_name"));
                   if (dataset.bias) args.append(self.attr("protected_name"));
                   args.append(prediction_name);
                   py::object cache = self.attr("_prediction_cache");
                   // The first call creates the cache and later calls refill the same object, so
                   // whoever already holds it sees the new predictions. `_prediction_cache` must
                   // exist, as None, before the first call.
                   if (cache.is_none()) {
                       self.attr("_prediction_cache") = dataset.module[dataset.cache_class](*args);
                   } else {
                       cache.attr("set_cache")(*args);
                   }
               });
    // The cache class is looked up for the annotation while the members are being registered, so
    // it must be bound in the module before this runs.
    cls.method({"get_predictions_cache", {arg("self")}, nullptr, M["Optional"][M[dataset.cache_class]]},
               [](py::object self) { return py::object(self.attr("_prediction_cache")); });
}

void add_concrete_members(native::ClassBuilder &cls, const ConcreteDataset &dataset) {
    add_compare_feature(cls, dataset);
    add_filter(cls, dataset);
    add_prediction_caching(cls, dataset);
}

}  // namespace spark
