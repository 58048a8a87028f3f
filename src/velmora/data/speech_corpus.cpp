// velmora.data.speech_corpus: one partition of a speech corpus held in memory,
// served as normalised utterances and collated into padded, augmented batches.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "native/native.hpp"
#include "native/npy.hpp"
#include "native/npy_pickle.hpp"

namespace py = pybind11;
using namespace native::literals;
using native::None;
using native::Obj;
using native::Param;
using native::sl;
using native::str_cat;
using native::tup;

namespace {

native::Module mod;

struct State {
    Obj npy_format;       // numpy.lib.format
    Obj object_dtype;     // numpy.dtype(object)
    Obj int_type, range;  // builtins
};
State* st;

// ValueError("<kind> file '<path>'" + parts...)
template <class... A>
[[noreturn]] void refuse(const char* kind, Obj path, const A&... parts) {
    native::npy::refuse(kind, path, parts...);
}

// Names the file in a note on a Python error raised by body() (unless its
// message names it already), then lets the error go on unchanged.
template <class F>
auto noting(const char* what, Obj path, F&& body) -> decltype(body()) {
    try {
        return body();
    } catch (py::error_already_set& e) {
        bool named = false;
        try {
            named = native::str(e.value()).contains(native::repr(path));
        } catch (py::error_already_set&) {
        }
        if (!named) native::add_note(e, str_cat("while ", what, " ", native::repr(path)));
        throw;
    }
}

// ---------------------------------------------------------------- file lists

// Full paths of the ".npy" entries of `directory`, in name order.
Obj npy_files(Obj directory) {
    Obj os = mod.global("os"_n);
    Obj names = os.call("listdir"_n, directory);
    py::list kept, paths;
    for (Obj name : names)
        if (name.call("endswith"_n, ".npy")) kept.append(name);
    Obj(kept).call("sort"_n);
    Obj join = os.attr("path"_n).attr("join"_n);
    for (Obj name : kept) paths.append(join(directory, name));
    return paths;
}

// ----------------------------------------------------------- transcript files
//
// A transcript saved as an object array is NumPy's pickle of it, which is never
// run: the file-reading layer parses it and gives the strings only when it is
// exactly NumPy's pickle of an array of strings of the header's shape and
// order. The array is then built here from those strings.

constexpr const char* only_text = "; only NumPy arrays of text strings are loaded";

// np.array(elements, dtype=object).reshape(shape)
Obj object_array(Obj elements, Obj shape) {
    Obj array = mod.global("np"_n).call("array"_n, elements, "dtype"_kw = st->object_dtype);
    return array.call("reshape"_n, shape);
}

Obj shape_of(const native::npy::Header& h) {
    py::tuple shape(h.shape.size());
    for (size_t i = 0; i < h.shape.size(); ++i) shape[i] = py::int_(h.shape[i]);
    return shape;
}

// np.load without pickles, from the file already opened (never its path again),
// for a file that must hold one array: np.load opens a zip file as an archive
// of arrays (.npz), which is closed and refused.
Obj np_load(const char* kind, Obj path, native::npy::File& file) {
    Obj np = mod.global("np"_n);
    Obj loaded = native::with(file.python_file(), [&](Obj fp) -> py::object {
        return np.call("load"_n, fp, "allow_pickle"_kw = false);
    });
    if (native::isinstance(loaded, np.attr("ndarray"_n))) return loaded;
    Obj close = loaded.attr_or("close"_n, None);
    if (!close.is_none()) close();
    refuse(kind, path, " is an archive of arrays (.npz), not one NumPy array");
}

// A transcript of Python objects whose header the layer does not parse: the
// header is read by NumPy's header reader, the pickle by the layer. None when
// the file's header is no readable .npy header of Python objects.
Obj load_object_array(Obj path, native::npy::File& file) {
    return native::with(file.python_file(), [&](Obj fp) -> py::object {
        const Obj& format = st->npy_format;
        Obj header;
        try {
            Obj version = format.call("read_magic"_n, fp);
            if (version == tup(1, 0))
                header = format.call("read_array_header_1_0"_n, fp);
            else if (version == tup(2, 0))
                header = format.call("read_array_header_2_0"_n, fp);
            else
                return py::none();
            if (!header[2].attr("hasobject"_n)) return py::none();
        } catch (py::error_already_set&) {
            return py::none();  // not a readable .npy header: the caller reports its own error
        }
        auto [shape, fortran, dtype] = native::unpack<3>(header);
        if (!native::is_type(dtype, py::type::handle_of(st->object_dtype)) || dtype != st->object_dtype)
            refuse("Transcript", path, " holds an array of dtype ", native::repr(dtype), only_text);
        py::bytes data = fp.call("read"_n);
        const std::string_view bytes = data;
        Obj elements = native::npy::pickled_strings("Transcript", path, shape, static_cast<bool>(fortran),
                                                    bytes.data(), bytes.size());
        return object_array(elements, shape);
    });
}

// Transcripts that the layer does not read go through np.load without pickled
// objects; those of Python objects through the layer's pickle parser.
Obj load_transcript(Obj path, native::npy::File& file) {
    try {
        return np_load("Transcript", path, file);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        Obj array = load_object_array(path, file);
        if (array.is_none()) throw;
        return array;
    }
}

// The transcript text: the elements of the file's array joined. A plain file of
// text elements is read by the layer; any other goes through NumPy.
Obj transcript_text(Obj path) {
    native::npy::File file;
    Obj array;
    if (file.open(path, "Transcript")) {
        const native::npy::Header& h = file.header();
        if (h.kind == 'O') {
            const std::string data = file.rest();
            Obj elements = native::npy::pickled_strings("Transcript", path, h, data.data(), data.size());
            array = object_array(elements, shape_of(h));
        } else if (py::object text = native::npy::load_joined_text(file)) {
            return text;
        } else {
            array = native::npy::load(file);
        }
    }
    if (!array.ptr()) array = load_transcript(path, file);
    if (array.attr("dtype"_n).attr("kind"_n) == "U" && array.attr("nbytes"_n) != 0) {
        // NumPy turns a value past U+10FFFF into a str whose characters are no code points.
        Obj np = mod.global("np"_n);
        Obj native_order = np.call("ascontiguousarray"_n, array,
                                   "dtype"_kw = array.attr("dtype"_n).call("newbyteorder"_n, "="));
        Obj largest = native_order.call("view"_n, np.attr("uint32"_n)).call("max"_n);
        if (largest > 0x10FFFF)
            refuse("Transcript", path, " holds a value that is no character (", largest, ")");
    }
    return Obj(""_n).call("join"_n, array.call("tolist"_n));
}

// ------------------------------------------------------------------ features

// A plain file is read by the layer, any other through np.load; either way the
// array comes in this machine's byte order (tensors cannot be built from another).
Obj load_features(Obj path, Obj num_feats) {
    native::npy::File file;
    Obj array = file.open(path, "Feature") ? Obj(native::npy::load(file)) : Obj();
    if (!array.ptr()) {
        array = np_load("Feature", path, file);
        Obj dtype = array.attr("dtype"_n);
        if (!dtype.attr("isnative"_n)) array = array.call("astype"_n, dtype.call("newbyteorder"_n, "="));
    }
    Obj ndim = array.attr("ndim"_n);
    if (ndim != 2) refuse("Feature", path, " must hold a two-dimensional array, not ", ndim, " dimensions");
    if (!native::obj("biuf").contains(array.attr("dtype"_n).attr("kind"_n)))
        refuse("Feature", path, " must hold a numeric array, not ", array.attr("dtype"_n));
    Obj rows = array.attr("shape"_n)[0];
    if (rows < num_feats) refuse("Feature", path, " has ", rows, " feature rows, fewer than num_feats=", num_feats);
    return array[tup(sl(None, num_feats), sl())];
}

// ------------------------------------------------------------- finite values

// Refuses a feature matrix holding NaN or infinity, naming the first such value.
[[noreturn]] void non_finite(Obj path, Obj matrix) {
    Obj np = mod.global("np"_n);
    Obj bad = np.call("logical_not"_n, np.call("isfinite"_n, matrix));
    auto [row, frame] = native::unpack<2>(np.call("argwhere"_n, bad)[0]);
    Obj value = matrix[tup(row, frame)];
    refuse("Feature", path, " holds a non-finite value (", value, ") at feature row ", row, ", frame ", frame);
}

// One pass over float32 rows: an absolute value's bits reach those of infinity
// only for infinity and NaN.
bool finite_rows(const char* data, Py_ssize_t rows, Py_ssize_t frames, Py_ssize_t row_step, Py_ssize_t step) {
    for (Py_ssize_t k = 0; k < rows; ++k) {
        const char* row = data + k * row_step;
        uint32_t worst = 0;
        if (step == static_cast<Py_ssize_t>(sizeof(float))) {
            for (Py_ssize_t j = 0; j < frames; ++j) {
                uint32_t bits;
                std::memcpy(&bits, row + j * sizeof(float), sizeof bits);
                worst = std::max(worst, bits & 0x7fffffffu);
            }
        } else {
            for (Py_ssize_t j = 0; j < frames; ++j) {
                uint32_t bits;
                std::memcpy(&bits, row + j * step, sizeof bits);
                worst = std::max(worst, bits & 0x7fffffffu);
            }
        }
        if (worst >= 0x7f800000u) return false;
    }
    return true;
}

// A NaN or infinite feature is never valid input: it would turn the global
// statistics, and so every normalised utterance, into NaN.
void check_finite(Obj path, Obj matrix) {
    if (matrix.attr("dtype"_n).attr("kind"_n) != "f") return;  // integers and booleans are always finite
    native::HostArray<float> rows(matrix);
    bool finite;
    if (rows && rows.ndim() == 2)
        finite = finite_rows(rows.bytes(), rows.shape(0), rows.shape(1), rows.stride(0), rows.stride(1));
    else
        finite = static_cast<bool>(mod.global("np"_n).call("isfinite"_n, matrix).call("all"_n));
    if (!finite) non_finite(path, matrix);
}

// ---------------------------------------------------------------- statistics

struct Running {
    long long count = 0;
    std::vector<double> mean, m2;  // per feature row: running mean and sum of squared deviations
};

// Adds the frames of one utterance to the running statistics in one update:
// each row's sums of deviations from a shift (the running mean) give the
// utterance's own mean and squared deviations, which are merged into the
// running ones (Chan's update), all in 64-bit floats. One pass over the rows in
// C++: measured several times faster than the same update in tensor operations,
// whose cost per utterance was close to that of reading the file. A row whose
// sum of squares is not finite holds NaN or infinity: the finite check of the
// features costs nothing here.
void update_stats(Running& r, Obj path, Obj matrix) {
    Obj array = matrix;
    std::optional<native::HostArray<float>> view;
    view.emplace(array);
    auto c_float_rows = [&] { return view->ndim() == 2 && view->c_contiguous(); };
    if (!c_float_rows()) {
        Obj np = mod.global("np"_n);
        array = np.call("ascontiguousarray"_n, matrix, "dtype"_kw = np.attr("float32"_n));
        view.emplace(array);
        if (!c_float_rows()) throw py::type_error("ascontiguousarray did not give a C-ordered 2-D float32 array");
    }
    const Py_ssize_t rows = view->shape(0), frames = view->shape(1);
    if (rows != static_cast<Py_ssize_t>(r.mean.size()))
        native::raise(PyExc_ValueError, str_cat("Expected ", std::to_string(r.mean.size()),
                                                " feature rows for the statistics, got ", std::to_string(rows)));
    if (frames == 0) return;
    const float* data = view->values(rows * frames);
    const double t = static_cast<double>(frames);
    const double n = static_cast<double>(r.count + frames);
    const double weight = static_cast<double>(r.count) * t / n;
    for (Py_ssize_t k = 0; k < rows; ++k) {
        const float* x = data + k * frames;
        const double shift = r.count > 0 ? r.mean[k] : static_cast<double>(x[0]);
        double s[4] = {0, 0, 0, 0}, q[4] = {0, 0, 0, 0};
        Py_ssize_t j = 0;
        for (; j + 4 <= frames; j += 4)
            for (int u = 0; u < 4; ++u) {
                const double d = x[j + u] - shift;
                s[u] += d;
                q[u] += d * d;
            }
        for (; j < frames; ++j) {
            const double d = x[j] - shift;
            s[0] += d;
            q[0] += d * d;
        }
        const double sum = (s[0] + s[1]) + (s[2] + s[3]);
        const double squares = (q[0] + q[1]) + (q[2] + q[3]);
        if (!std::isfinite(squares)) non_finite(path, array);
        const double offset = sum / t;  // utterance mean minus the shift
        const double m2_b = squares - sum * offset;
        const double delta = shift + offset - r.mean[k];
        r.mean[k] += delta * t / n;
        r.m2[k] += m2_b + delta * delta * weight;
    }
    r.count += frames;
}

Obj float64_tensor(const std::vector<double>& values) {
    Obj torch = mod.global("torch"_n);
    return torch.call("tensor"_n, native::list_of(values), "dtype"_kw = torch.attr("float64"_n));
}

// ------------------------------------------------------------------- methods

void __init__(Obj self, Obj partition, Obj config_arg, Obj tokenizer, Obj isTrainPartition, Obj global_stats_arg) {
    Obj config = native::expect<py::dict>(config_arg, "config");
    Obj global_stats = native::expect_optional<py::tuple>(global_stats_arg, "global_stats");
    const bool is_train = static_cast<bool>(isTrainPartition);

    // What was given, and the tokenizer's special ids.
    self.set_attr("config"_n, config);
    self.set_attr("partition"_n, partition);
    self.set_attr("isTrainPartition"_n, is_train);
    self.set_attr("tokenizer"_n, tokenizer);
    Obj eos = tokenizer.attr("eos_id"_n), sos = tokenizer.attr("sos_id"_n), pad = tokenizer.attr("pad_id"_n);
    self.set_attr("eos_token"_n, eos);
    self.set_attr("sos_token"_n, sos);
    self.set_attr("pad_token"_n, pad);

    // Feature files, cut to the subset.
    Obj join = mod.global("os"_n).attr("path"_n).attr("join"_n);
    Obj root = config["root"];
    Obj fbank_dir = join(root, partition, "fbank");
    self.set_attr("fbank_dir"_n, fbank_dir);
    Obj fbank_files = npy_files(fbank_dir);
    self.set_attr("fbank_files"_n, fbank_files);

    Obj subset_size = config.call("get"_n, "subset_size", config.call("get"_n, "subset", -1));
    const bool subsetting = static_cast<bool>(subset_size > 0);
    Obj subset_count;
    if (subsetting) {
        const Obj& int_ = st->int_type;
        subset_count = subset_size <= 1.0 ? int_(native::len(fbank_files) * subset_size) : int_(subset_size);
        fbank_files = fbank_files[sl(None, subset_count)];
        self.set_attr("fbank_files"_n, fbank_files);
    }
    const Py_ssize_t length = native::len(fbank_files);
    self.set_attr("length"_n, length);

    // Transcript files, paired with the features by position.
    const bool has_text = static_cast<bool>(partition != "test-clean"_n);
    Obj text_files;
    if (has_text) {
        Obj text_dir = join(root, partition, "text");
        self.set_attr("text_dir"_n, text_dir);
        text_files = npy_files(text_dir);
        if (subsetting) text_files = text_files[sl(None, subset_count)];
        self.set_attr("text_files"_n, text_files);
        if (native::len(fbank_files) != native::len(text_files))
            throw py::value_error("Number of feature and transcript files must match");
    }

    // Empty stores.
    py::list feats, shifted_rows, golden_rows;
    self.set_attr("feats"_n, feats);
    self.set_attr("transcripts_shifted"_n, shifted_rows);
    self.set_attr("transcripts_golden"_n, golden_rows);
    self.set_attr("total_chars"_n, 0);
    self.set_attr("total_tokens"_n, 0);
    self.set_attr("feat_max_len"_n, 0);
    self.set_attr("text_max_len"_n, 0);

    // Statistics mode.
    const bool global_mode = static_cast<bool>(config["norm"] == "global_mvn"_n);
    const bool compute_stats = global_mode && global_stats.is_none();
    Running running;
    Obj torch = mod.global("torch"_n);
    if (compute_stats) {
        if (!is_train)
            throw py::value_error("global_stats must be provided for non-training partitions when using global_mvn");
        const long long num_feats = native::to_long(config["num_feats"], "num_feats");
        if (num_feats < 0) throw py::value_error("num_feats must not be negative");
        running.mean.assign(static_cast<size_t>(num_feats), 0.0);
        running.m2.assign(static_cast<size_t>(num_feats), 0.0);
    }

    // Load every utterance.
    native::print(native::obj("Loading data for {} partition...").call("format"_n, partition));
    Py_ssize_t feat_max_len = 0, text_max_len = 0, total_chars = 0, total_tokens = 0;
    Obj bar = mod.global("tqdm"_n)(st->range(length));
    Obj sos_list = native::list_of(sos), eos_list = native::list_of(eos);
    for (Obj index : bar) {
        Obj num_feats = config["num_feats"];
        Obj path = fbank_files[index];
        Obj matrix = noting("reading feature file", path, [&] { return load_features(path, num_feats); });
        feats.append(matrix);
        feat_max_len = std::max<Py_ssize_t>(feat_max_len, matrix.attr("shape"_n)[1].to_long());
        if (compute_stats)
            update_stats(running, path, matrix);
        else
            check_finite(path, matrix);

        if (has_text) {
            Obj text_path = text_files[index];
            Obj text = noting("reading transcript file", text_path, [&] { return transcript_text(text_path); });
            total_chars += native::len(text);
            Obj tokens =
                noting("encoding the text of transcript file", text_path, [&] { return tokenizer.call("encode"_n, text); });
            const Py_ssize_t n_tokens = native::len(tokens);
            total_tokens += n_tokens;
            text_max_len = std::max(text_max_len, n_tokens + 1);
            shifted_rows.append(native::concat(sos_list, tokens));
            golden_rows.append(native::concat(tokens, eos_list));
        }
    }
    self.set_attr("total_chars"_n, total_chars);
    self.set_attr("total_tokens"_n, total_tokens);
    self.set_attr("feat_max_len"_n, feat_max_len);
    self.set_attr("text_max_len"_n, text_max_len);

    // Average and alignment.
    Obj avg = total_tokens > 0 ? native::obj(static_cast<double>(total_chars) / total_tokens) : native::obj(0);
    self.set_attr("avg_chars_per_token"_n, avg);
    if (has_text && (native::len(feats) != native::len(shifted_rows) || native::len(feats) != native::len(golden_rows)))
        throw py::value_error("Features and transcripts are misaligned");

    // Global statistics.
    if (global_mode) {
        Obj global_mean, global_std;
        if (compute_stats) {
            if (running.count < 2)
                native::raise(PyExc_ValueError,
                              str_cat("Global statistics need at least two feature frames, but the partition has ",
                                      std::to_string(running.count)));
            Obj variance = float64_tensor(running.m2) / (running.count - 1);
            global_std = torch.call("sqrt"_n, variance + 1e-8).call("float"_n);
            global_mean = float64_tensor(running.mean).call("float"_n);
        } else {
            auto [mean, stdev] = native::unpack<2>(global_stats);
            global_mean = mean;
            global_std = stdev;
        }
        self.set_attr("global_mean"_n, global_mean);
        self.set_attr("global_std"_n, global_std);
    }

    // SpecAugment transforms, independent masks per example.
    Obj tat = mod.global("tat"_n);
    Obj time_width = config["specaug_conf"]["time_mask_width_range"];
    self.set_attr("time_mask"_n, tat.attr("TimeMasking"_n)("time_mask_param"_kw = time_width, "iid_masks"_kw = true));
    Obj freq_width = config["specaug_conf"]["freq_mask_width_range"];
    self.set_attr("freq_mask"_n,
                  tat.attr("FrequencyMasking"_n)("freq_mask_param"_kw = freq_width, "iid_masks"_kw = true));
}

Obj get_avg_chars_per_token(Obj self) { return self.attr("avg_chars_per_token"_n); }

Obj __len__(Obj self) { return self.attr("length"_n); }

Obj __getitem__(Obj self, Obj idx) {
    Obj torch = mod.global("torch"_n);
    Obj features = torch.attr("FloatTensor"_n)(self.attr("feats"_n)[idx]);

    Obj norm = self.attr("config"_n)["norm"];
    if (norm == "global_mvn"_n) {
        Obj mean = self.attr("global_mean"_n), stdev = self.attr("global_std"_n);
        if (mean.is_none() || stdev.is_none())
            native::raise(PyExc_AssertionError, "Global mean and std must be computed before normalization");
        Obj m = mean.call("unsqueeze"_n, 1), s = stdev.call("unsqueeze"_n, 1);
        Obj centred = features - m;
        features = centred / (s + 1e-8);
    } else if (norm == "cepstral"_n) {
        Obj m = features.call("mean"_n, "dim"_kw = 1, "keepdim"_kw = true);
        Obj s = features.call("std"_n, "dim"_kw = 1, "keepdim"_kw = true);
        Obj centred = features - m;
        features = centred / (s + 1e-8);
    }  // "none", and any other value, leaves the features as they are

    Obj shifted = None, golden = None;
    if (self.attr("partition"_n) != "test-clean"_n) {
        Obj long_tensor = torch.attr("LongTensor"_n);
        shifted = long_tensor(self.attr("transcripts_shifted"_n)[idx]);
        golden = long_tensor(self.attr("transcripts_golden"_n)[idx]);
    }
    return tup(features, shifted, golden);
}

// Applies `transform` to x `count` times in a row; count is read as range() reads it.
Obj repeat(Obj transform, Obj x, Obj count) {
    const Py_ssize_t n = native::len(st->range(count));
    for (Py_ssize_t i = 0; i < n; ++i) x = transform(x);
    return x;
}

Obj collate_fn(Obj self, Obj batch) {
    Obj torch = mod.global("torch"_n);
    Obj pad_sequence = mod.global("pad_sequence"_n);
    Obj long_tensor = torch.attr("LongTensor"_n);

    // Features, frames first, padded with zeros.
    py::list frames_first, frame_counts;
    for (Obj it : batch) {
        Obj f = it[0].attr("T"_n);
        frame_counts.append(f.attr("shape"_n)[0]);
        frames_first.append(f);
    }
    Obj feat_lengths = long_tensor(frame_counts);
    Obj feats = pad_sequence(frames_first, "batch_first"_kw = true, "padding_value"_kw = 0.0);

    // Targets, padded with the padding id.
    Obj targets_shifted = None, targets_golden = None, transcript_lengths = None;
    if (self.attr("partition"_n) != "test-clean"_n) {
        py::list shifted, golden, lengths;
        for (Obj it : batch) shifted.append(it[1]);
        for (Obj it : batch) golden.append(it[2]);
        for (Obj s : shifted) lengths.append(native::len(s));
        transcript_lengths = long_tensor(lengths);
        Obj pad = self.attr("pad_token"_n);
        targets_shifted = pad_sequence(shifted, "batch_first"_kw = true, "padding_value"_kw = pad);
        targets_golden = pad_sequence(golden, "batch_first"_kw = true, "padding_value"_kw = pad);
    }

    // SpecAugment on the training partition. The transforms get a (B, 1, F, T)
    // batch, the form in which every torchaudio release draws one mask per utterance.
    Obj config = self.attr("config"_n);
    if (config["specaug"] && self.attr("isTrainPartition"_n)) {
        Obj order = tup(0, 2, 1);
        Obj x = feats.call("permute"_n, order).call("unsqueeze"_n, 1);
        Obj conf = config["specaug_conf"];
        if (conf["apply_freq_mask"]) {
            Obj count = conf["num_freq_mask"];
            x = repeat(self.attr("freq_mask"_n), x, count);
        }
        if (conf["apply_time_mask"]) {
            Obj count = conf["num_time_mask"];
            x = repeat(self.attr("time_mask"_n), x, count);
        }
        feats = x.call("squeeze"_n, 1).call("permute"_n, order).call("contiguous"_n);
    }
    return tup(feats, targets_shifted, targets_golden, feat_lengths, transcript_lengths);
}

}  // namespace

PYBIND11_MODULE(speech_corpus, m) {
    mod.init(m);
    native::npy::init();
    Obj typing = native::import("typing");
    mod.set("Literal", typing.attr("Literal"_n));
    mod.set("Tuple", typing.attr("Tuple"_n));
    mod.set("Optional", typing.attr("Optional"_n));
    mod.set("os", native::import("os"));
    Obj np = native::import("numpy");
    mod.set("np", np);
    mod.set("tqdm", native::import("tqdm").attr("tqdm"_n));
    Obj torch = native::import("torch");
    mod.set("torch", torch);
    Obj dataset = native::import("torch.utils.data").attr("Dataset"_n);
    mod.set("Dataset", dataset);
    mod.set("pad_sequence", native::import("torch.nn.utils.rnn").attr("pad_sequence"_n));
    mod.set("tat", native::import_torchaudio("torchaudio.transforms"));
    Obj tokenizer_cls = native::import("velmora.data.tokenizer").attr("Q7Tokenizer"_n);
    mod.set("Q7Tokenizer", tokenizer_cls);

    Obj builtins = native::import("builtins");
    st = new State(native::import("numpy.lib.format"), np.attr("dtype"_n)(builtins.attr("object"_n)),
                   builtins.attr("int"_n), builtins.attr("range"_n));

    Obj tensor = torch.attr("Tensor"_n);
    Obj Optional = typing.attr("Optional"_n), Tuple = typing.attr("Tuple"_n);
    Obj opt_tensor = Optional[tensor];
    Obj partition_t = typing.attr("Literal"_n)[tup("train-clean-100", "dev-clean", "test-clean")];
    Obj stats_t = Optional[Tuple[tup(tensor, tensor)]];
    Obj item_t = Tuple[tup(tensor, opt_tensor, opt_tensor)];
    Obj batch_t = Tuple[tup(tensor, opt_tensor, opt_tensor, tensor, opt_tensor)];

    native::ClassBuilder(mod, "ASRDataset", py::make_tuple(dataset),
                         "One partition of a speech corpus, loaded into memory.\n\n"
                         "Items are (features (F, T), shifted targets, golden targets); `collate_fn`\n"
                         "pads them into (feats, targets_shifted, targets_golden, feat_lengths,\n"
                         "transcript_lengths) and applies SpecAugment on a training partition.")
        .def("__init__",
             {"self", Param("partition").annot(partition_t), Param("config").annot(builtins.attr("dict"_n)),
              Param("tokenizer").annot(tokenizer_cls), Param("isTrainPartition").annot(builtins.attr("bool"_n)),
              Param("global_stats").none().annot(stats_t)},
             __init__)
        .def("get_avg_chars_per_token", {"self"}, get_avg_chars_per_token,
             native::Doc("Characters per token over the partition's transcripts, or 0 without tokens.",
                         builtins.attr("float"_n)))
        .def("__len__", {"self"}, __len__, native::Doc("Number of utterances.", builtins.attr("int"_n)))
        .def("__getitem__", {"self", "idx"}, __getitem__,
             native::Doc("One utterance, normalised as the data section's `norm` says.", item_t))
        .def("collate_fn", {"self", "batch"}, collate_fn,
             native::Doc("Pads a list of items into one batch, with SpecAugment when it is switched on.", batch_t))
        .finish();
}
