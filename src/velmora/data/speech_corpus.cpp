// velmora.data.speech_corpus: one partition of a speech corpus held in memory,
// served as normalised utterances and collated into padded, augmented batches.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "native/native.hpp"
#include "native/npy.hpp"

namespace py = pybind11;
using native::Args;
using native::compare;
using native::equals;
using native::item;
using native::kw;
using native::Param;
using native::steal;

namespace {

native::Module mod;

struct State {
    py::object npy_format;        // numpy.lib.format
    py::object open;              // io.open
    py::object unpickler;         // _TranscriptUnpickler
    py::object transcript_array;  // _TranscriptArray, the unpickler's numpy.ndarray
    py::object reconstruct;       // numpy's array reconstructor
    py::object ndarray;
    py::object ndarray_setstate;
    py::object dtype;
    py::str test_clean;
    py::str global_mvn;
    py::str cepstral;
    py::str empty;
};
State* st;

py::object G(PyObject* name) { return mod.global(name); }

Py_ssize_t length_of(py::handle obj) { return static_cast<Py_ssize_t>(py::len(obj)); }

py::object slice_to(py::handle stop) { return steal(PySlice_New(nullptr, stop.ptr(), nullptr)); }

// Names the file in a note on a Python error raised by body() (unless its
// message names it already), then lets the error go on unchanged.
template <class F>
auto noting(const char* what, py::handle path, F&& body) -> decltype(body()) {
    try {
        return body();
    } catch (py::error_already_set& e) {
        PyObject* text = PyObject_Str(e.value().ptr());
        PyObject* quoted = PyObject_Repr(path.ptr());
        const int named = text && quoted ? PySequence_Contains(text, quoted) : 0;
        Py_XDECREF(text);
        Py_XDECREF(quoted);
        PyErr_Clear();
        if (named != 1) {
            native::add_note(e, py::str("while reading {} {!r}").format(what, path));
        }
        throw;
    }
}

// ---------------------------------------------------------------- file lists

// Full paths of the ".npy" entries of `directory`, in name order.
py::list npy_files(py::handle directory) {
    py::object names = native::call_method(G(NATIVE_STR("os")), NATIVE_STR("listdir"), directory);
    py::list kept;
    py::str suffix(".npy");
    for (py::handle name : names) {
        if (native::to_bool(native::call_method(name, NATIVE_STR("endswith"), suffix))) kept.append(name);
    }
    if (PyList_Sort(kept.ptr()) < 0) throw py::error_already_set();
    py::object join = native::getattr(native::getattr(G(NATIVE_STR("os")), NATIVE_STR("path")), NATIVE_STR("join"));
    py::list paths;
    for (py::handle name : kept) paths.append(native::call(join, directory, name));
    return paths;
}

py::object first(py::handle files, py::handle count) { return item(files, slice_to(count)); }

// ----------------------------------------------------------- transcript files

[[noreturn]] void too_large(py::handle path, py::handle shape, long long data_bytes) {
    PyErr_Format(PyExc_ValueError,
                 "Transcript file %R declares an array of shape %R, more than its %lld bytes of data can hold",
                 path.ptr(), shape.ptr(), data_bytes);
    throw py::error_already_set();
}

// Checks an array shape and dtype that a transcript's pickle declares against
// the bytes of data the file holds, before NumPy allocates anything for them:
// every element of an object array takes at least one byte of the pickle, and
// no other array can be larger than its data. Returns the number of elements,
// or -1 when a dimension is negative (NumPy refuses that itself).
long long check_declared(py::handle source, py::handle shape, py::handle dtype) {
    auto [path, limit] = native::unpack<2>(source);
    const long long data_bytes = native::to_long(limit, "limit");
    if (!PyTuple_Check(shape.ptr())) {
        PyErr_Format(PyExc_ValueError, "Transcript file %R declares an array shape that is not a tuple: %R",
                     path.ptr(), shape.ptr());
        throw py::error_already_set();
    }
    long long count = 1;
    bool overflow = false;
    for (py::handle dim : shape) {
        if (!PyLong_Check(dim.ptr())) {
            PyErr_Format(PyExc_ValueError, "Transcript file %R declares an array shape that is not all integers: %R",
                         path.ptr(), shape.ptr());
            throw py::error_already_set();
        }
        int over = 0;
        const long long n = PyLong_AsLongLongAndOverflow(dim.ptr(), &over);
        if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (over < 0 || n < 0) return -1;
        if (over > 0 || __builtin_mul_overflow(count, n, &count)) overflow = true;
    }
    const long long itemsize = native::to_long(native::getattr(dtype, NATIVE_STR("itemsize")), "itemsize");
    long long nbytes = 0, bound = 0;
    if (overflow || __builtin_mul_overflow(count, itemsize, &nbytes) ||
        __builtin_mul_overflow(data_bytes, 8LL, &bound) || nbytes > bound)
        too_large(path, shape, data_bytes);
    return count;
}

// The array type of the transcript unpickler: NumPy's array, whose pickled
// state is checked before NumPy reads it.
py::object transcript_array_new(const Args& a) {
    PyErr_Format(PyExc_TypeError, "a transcript file cannot create arrays, only restore pickled ones (got %R)",
                 a[1].ptr());
    throw py::error_already_set();
}

py::object transcript_array_setstate(const Args& a) {
    py::handle self = a[0], state = a[1];
    // NumPy reads (version, shape, dtype, is_fortran, data) or (shape, dtype, is_fortran, data) and
    // refuses any other state itself before allocating.
    if (PyTuple_Check(state.ptr()) && (py::len(state) == 4 || py::len(state) == 5)) {
        const Py_ssize_t first = py::len(state) - 4;
        py::object shape = item(state, py::int_(first)), dtype = item(state, py::int_(first + 1));
        py::object data = item(state, py::int_(first + 3));
        if (native::isinstance(dtype, st->dtype)) {
            py::object source = native::getattr(self, NATIVE_STR("_source"));
            const long long count = check_declared(source, shape, dtype);
            if (native::to_bool(native::getattr(dtype, NATIVE_STR("hasobject")))) {
                py::object path = item(source, py::int_(0));
                if (!equals(native::getattr(dtype, NATIVE_STR("char")), "O")) {
                    PyErr_Format(PyExc_ValueError,
                                 "Transcript file %R holds an array of dtype %R; only NumPy arrays of text strings "
                                 "are loaded",
                                 path.ptr(), dtype.ptr());
                    throw py::error_already_set();
                }
                // NumPy fills an object array from the list and leaves the elements it lacks uninitialised.
                if (PyList_Check(data.ptr()) && count >= 0 && static_cast<long long>(py::len(data)) < count) {
                    PyErr_Format(PyExc_ValueError,
                                 "Transcript file %R declares an array of shape %R but holds only %zd of its elements",
                                 path.ptr(), shape.ptr(), static_cast<Py_ssize_t>(py::len(data)));
                    throw py::error_already_set();
                }
            }
        }
    }
    return native::call(st->ndarray_setstate, self, state);
}

// find_class of the transcript unpickler: NumPy's array reconstruction only.
py::object find_class(const Args& a) {
    py::handle self = a[0], module = a[1], name = a[2];
    py::str mod_name = native::expect<py::str>(module, "module");
    py::str obj_name = native::expect<py::str>(name, "name");
    const std::string m = mod_name, n = obj_name;
    if ((m == "numpy._core.multiarray" || m == "numpy.core.multiarray") && n == "_reconstruct")
        return native::getattr(self, NATIVE_STR("_reconstruct"));
    if (m == "numpy" && n == "ndarray") return st->transcript_array;
    if (m == "numpy" && n == "dtype") return st->dtype;
    py::object path = native::getattr(self, NATIVE_STR("path"));
    PyErr_Format(PyExc_ValueError,
                 "Transcript file %R holds a pickled reference to '%U.%U'; only NumPy arrays of text strings "
                 "are loaded",
                 path.ptr(), mod_name.ptr(), obj_name.ptr());
    throw py::error_already_set();
}

// NumPy's array reconstructor, for the unpickler's own array type and a checked size.
py::object reconstruct(const Args& a) {
    py::handle self = a[0], subtype = a[1], shape = a[2];
    if (!subtype.is(st->transcript_array)) {
        PyErr_Format(PyExc_ValueError, "Transcript file %R rebuilds an array of type %R; only NumPy arrays are loaded",
                     native::getattr(self, NATIVE_STR("path")).ptr(), subtype.ptr());
        throw py::error_already_set();
    }
    py::object dtype = native::call(st->dtype, a[3]);
    py::object source =
        py::make_tuple(native::getattr(self, NATIVE_STR("path")), native::getattr(self, NATIVE_STR("limit")));
    check_declared(source, shape, dtype);
    py::object array = native::call(st->reconstruct, subtype, shape, dtype);
    native::setattr(array, NATIVE_STR("_source"), source);
    return array;
}

// A transcript stored as an object array, read through the restricted unpickler.
// Returns None when the file is not an object-array .npy file.
py::object load_object_array(py::handle path) {
    return native::with(native::call(st->open, path, py::str("rb")), [&](py::object fp) -> py::object {
        py::object dtype;
        try {
            py::object version = native::call_method(st->npy_format, NATIVE_STR("read_magic"), fp);
            const char* reader = nullptr;
            if (equals(version, py::make_tuple(1, 0)))
                reader = "read_array_header_1_0";
            else if (equals(version, py::make_tuple(2, 0)))
                reader = "read_array_header_2_0";
            if (!reader) return py::none();
            py::object header = st->npy_format.attr(reader)(fp);
            dtype = item(header, py::int_(2));
            if (!native::to_bool(native::getattr(dtype, NATIVE_STR("hasobject")))) return py::none();
        } catch (py::error_already_set&) {
            return py::none();  // not a readable .npy header: the caller reports its own error
        }
        // The bytes after the header: all that the pickle can build arrays from.
        py::object fileno = native::call_method(fp, NATIVE_STR("fileno"));
        py::object size = native::getattr(native::call_method(G(NATIVE_STR("os")), NATIVE_STR("fstat"), fileno),
                                          NATIVE_STR("st_size"));
        py::object unpickler = native::call(st->unpickler, fp);
        native::setattr(unpickler, NATIVE_STR("path"), path);
        native::setattr(unpickler, NATIVE_STR("limit"), native::sub(size, native::call_method(fp, NATIVE_STR("tell"))));
        py::object array = native::call_method(unpickler, NATIVE_STR("load"));
        if (!PyObject_TypeCheck(array.ptr(), reinterpret_cast<PyTypeObject*>(st->ndarray.ptr()))) {
            PyErr_Format(PyExc_ValueError, "Transcript file %R does not hold a NumPy array", path.ptr());
            throw py::error_already_set();
        }
        py::object elements =
            native::call_method(native::call_method(array, NATIVE_STR("ravel")), NATIVE_STR("tolist"));
        for (py::handle e : elements) {
            if (!PyUnicode_CheckExact(e.ptr())) {
                PyErr_Format(PyExc_ValueError,
                             "Transcript file %R holds an object of type '%.200s'; only text strings are loaded",
                             path.ptr(), Py_TYPE(e.ptr())->tp_name);
                throw py::error_already_set();
            }
        }
        return array;
    });
}

// Transcripts are read without pickled objects; object arrays of plain strings
// go through the restricted unpickler instead.
py::object load_transcript(py::handle path) {
    try {
        return native::call_method(G(NATIVE_STR("np")), NATIVE_STR("load"), path,
                                   kw(NATIVE_STR("allow_pickle"), Py_False));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        py::object array = load_object_array(path);
        if (array.is_none()) throw;
        return array;
    }
}

// The transcript text: the elements of the file's array joined. A plain file of
// text elements is read here; any other goes through NumPy.
py::object transcript_text(py::handle path) {
    py::object text = native::npy::load_joined_text(path);
    if (text) return text;
    py::object chars = native::call_method(load_transcript(path), NATIVE_STR("tolist"));
    return steal(PyUnicode_Join(st->empty.ptr(), chars.ptr()));
}

// ------------------------------------------------------------------ features

// A plain file is read here, any other through np.load; either way the array
// comes in this machine's byte order (tensors cannot be built from another).
py::object load_features(py::handle path, py::handle num_feats) {
    py::object array = native::npy::load(path);
    if (!array) {
        array = native::call_method(G(NATIVE_STR("np")), NATIVE_STR("load"), path);
        py::object dtype = native::getattr(array, NATIVE_STR("dtype"));
        if (!native::to_bool(native::getattr(dtype, NATIVE_STR("isnative"))))
            array = native::call_method(array, NATIVE_STR("astype"),
                                        native::call_method(dtype, NATIVE_STR("newbyteorder"), py::str("=")));
    }
    py::object ndim = native::getattr(array, NATIVE_STR("ndim"));
    if (!equals(ndim, py::int_(2))) {
        PyErr_Format(PyExc_ValueError, "Feature file %R must hold a two-dimensional array, not %S dimensions",
                     path.ptr(), ndim.ptr());
        throw py::error_already_set();
    }
    py::object kind = native::getattr(native::getattr(array, NATIVE_STR("dtype")), NATIVE_STR("kind"));
    if (!native::contains(py::str("biuf"), kind)) {
        PyErr_Format(PyExc_ValueError, "Feature file %R must hold a numeric array, not %S", path.ptr(),
                     native::getattr(array, NATIVE_STR("dtype")).ptr());
        throw py::error_already_set();
    }
    py::object rows = item(native::getattr(array, NATIVE_STR("shape")), py::int_(0));
    if (compare(rows, num_feats, Py_LT)) {
        PyErr_Format(PyExc_ValueError, "Feature file %R has %S feature rows, fewer than num_feats=%S", path.ptr(),
                     rows.ptr(), num_feats.ptr());
        throw py::error_already_set();
    }
    return item(array, py::make_tuple(slice_to(num_feats), slice_to(Py_None)));
}

// ------------------------------------------------------------- finite values

// Refuses a feature matrix holding NaN or infinity, naming the first such value.
[[noreturn]] void non_finite(py::handle path, py::handle matrix) {
    py::object np = G(NATIVE_STR("np"));
    py::object bad = native::call_method(np, NATIVE_STR("logical_not"),
                                         native::call_method(np, NATIVE_STR("isfinite"), matrix));
    auto [row, frame] = native::unpack<2>(item(native::call_method(np, NATIVE_STR("argwhere"), bad), py::int_(0)));
    py::object value = item(matrix, py::make_tuple(row, frame));
    PyErr_Format(PyExc_ValueError, "Feature file %R holds a non-finite value (%S) at feature row %S, frame %S",
                 path.ptr(), value.ptr(), row.ptr(), frame.ptr());
    throw py::error_already_set();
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
void check_finite(py::handle path, py::handle matrix) {
    py::object kind = native::getattr(native::getattr(matrix, NATIVE_STR("dtype")), NATIVE_STR("kind"));
    if (!equals(kind, "f")) return;  // integers and booleans are always finite
    py::buffer_info info = py::reinterpret_borrow<py::buffer>(matrix).request();
    bool finite;
    if (info.format == py::format_descriptor<float>::format() && info.ndim == 2) {
        finite = finite_rows(static_cast<const char*>(info.ptr), info.shape[0], info.shape[1], info.strides[0],
                             info.strides[1]);
    } else {
        py::object np = G(NATIVE_STR("np"));
        finite = native::to_bool(
            native::call_method(native::call_method(np, NATIVE_STR("isfinite"), matrix), NATIVE_STR("all")));
    }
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
void update_stats(Running& r, py::handle path, py::handle matrix) {
    py::object array = py::reinterpret_borrow<py::object>(matrix);
    py::buffer_info info;
    if (PyObject_CheckBuffer(array.ptr())) {
        info = py::reinterpret_borrow<py::buffer>(array).request();
    }
    auto c_float_rows = [&] {
        return info.ptr && info.format == py::format_descriptor<float>::format() && info.ndim == 2 &&
               info.strides[1] == static_cast<Py_ssize_t>(sizeof(float)) &&
               info.strides[0] == info.shape[1] * static_cast<Py_ssize_t>(sizeof(float));
    };
    if (!c_float_rows()) {
        py::object np = G(NATIVE_STR("np"));
        array = native::call_method(np, NATIVE_STR("ascontiguousarray"), matrix,
                                    kw(NATIVE_STR("dtype"), native::getattr(np, NATIVE_STR("float32"))));
        info = py::reinterpret_borrow<py::buffer>(array).request();
        if (!c_float_rows()) throw py::type_error("ascontiguousarray did not give a C-ordered 2-D float32 array");
    }
    const Py_ssize_t rows = info.shape[0], frames = info.shape[1];
    if (rows != static_cast<Py_ssize_t>(r.mean.size())) {
        PyErr_Format(PyExc_ValueError, "Expected %zd feature rows for the statistics, got %zd", r.mean.size(), rows);
        throw py::error_already_set();
    }
    if (frames == 0) return;
    const float* data = static_cast<const float*>(info.ptr);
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

py::object float64_tensor(const std::vector<double>& values) {
    py::object torch = G(NATIVE_STR("torch"));
    return native::call_method(torch, NATIVE_STR("tensor"), native::list_of(values),
                               kw(NATIVE_STR("dtype"), native::getattr(torch, NATIVE_STR("float64"))));
}

// ------------------------------------------------------------------- methods

py::object __init__(const Args& a) {
    py::handle self = a[0], partition = a[1], tokenizer = a[3], global_stats_arg = a[5];
    py::dict config = native::expect<py::dict>(a[2], "config");
    py::object global_stats = native::expect_optional<py::tuple>(global_stats_arg, "global_stats");
    const bool is_train = native::to_bool(a[4]);

    // What was given, and the tokenizer's special ids.
    native::setattr(self, NATIVE_STR("config"), config);
    native::setattr(self, NATIVE_STR("partition"), partition);
    native::setattr(self, NATIVE_STR("isTrainPartition"), py::bool_(is_train));
    native::setattr(self, NATIVE_STR("tokenizer"), tokenizer);
    py::object eos = native::getattr(tokenizer, NATIVE_STR("eos_id"));
    py::object sos = native::getattr(tokenizer, NATIVE_STR("sos_id"));
    py::object pad = native::getattr(tokenizer, NATIVE_STR("pad_id"));
    native::setattr(self, NATIVE_STR("eos_token"), eos);
    native::setattr(self, NATIVE_STR("sos_token"), sos);
    native::setattr(self, NATIVE_STR("pad_token"), pad);

    // Feature files, cut to the subset.
    py::object join = native::getattr(native::getattr(G(NATIVE_STR("os")), NATIVE_STR("path")), NATIVE_STR("join"));
    py::object root = item(config, "root");
    py::object fbank_dir = native::call(join, root, partition, py::str("fbank"));
    native::setattr(self, NATIVE_STR("fbank_dir"), fbank_dir);
    py::object fbank_files = npy_files(fbank_dir);
    native::setattr(self, NATIVE_STR("fbank_files"), fbank_files);

    py::object subset_size =
        native::call_method(config, NATIVE_STR("get"), py::str("subset_size"),
                            native::call_method(config, NATIVE_STR("get"), py::str("subset"), py::int_(-1)));
    const bool subsetting = compare(subset_size, py::int_(0), Py_GT);
    py::object subset_count;
    if (subsetting) {
        if (compare(subset_size, py::float_(1.0), Py_LE)) {
            py::object product = steal(PyNumber_Multiply(py::int_(length_of(fbank_files)).ptr(), subset_size.ptr()));
            subset_count = steal(PyNumber_Long(product.ptr()));
        } else {
            subset_count = steal(PyNumber_Long(subset_size.ptr()));
        }
        fbank_files = first(fbank_files, subset_count);
        native::setattr(self, NATIVE_STR("fbank_files"), fbank_files);
    }
    const Py_ssize_t length = length_of(fbank_files);
    native::setattr(self, NATIVE_STR("length"), py::int_(length));

    // Transcript files, paired with the features by position.
    const bool has_text = !equals(partition, st->test_clean);
    py::object text_files;
    if (has_text) {
        py::object text_dir = native::call(join, root, partition, py::str("text"));
        native::setattr(self, NATIVE_STR("text_dir"), text_dir);
        text_files = npy_files(text_dir);
        if (subsetting) text_files = first(text_files, subset_count);
        native::setattr(self, NATIVE_STR("text_files"), text_files);
        if (length_of(fbank_files) != length_of(text_files))
            throw py::value_error("Number of feature and transcript files must match");
    }

    // Empty stores.
    py::list feats, shifted_rows, golden_rows;
    native::setattr(self, NATIVE_STR("feats"), feats);
    native::setattr(self, NATIVE_STR("transcripts_shifted"), shifted_rows);
    native::setattr(self, NATIVE_STR("transcripts_golden"), golden_rows);
    native::setattr(self, NATIVE_STR("total_chars"), py::int_(0));
    native::setattr(self, NATIVE_STR("total_tokens"), py::int_(0));
    native::setattr(self, NATIVE_STR("feat_max_len"), py::int_(0));
    native::setattr(self, NATIVE_STR("text_max_len"), py::int_(0));

    // Statistics mode.
    py::object norm = item(config, "norm");
    const bool global_mode = equals(norm, st->global_mvn);
    const bool compute_stats = global_mode && global_stats.is_none();
    Running running;
    py::object torch = G(NATIVE_STR("torch"));
    if (compute_stats) {
        if (!is_train)
            throw py::value_error("global_stats must be provided for non-training partitions when using global_mvn");
        const long long num_feats = native::to_long(item(config, "num_feats"), "num_feats");
        if (num_feats < 0) throw py::value_error("num_feats must not be negative");
        running.mean.assign(static_cast<size_t>(num_feats), 0.0);
        running.m2.assign(static_cast<size_t>(num_feats), 0.0);
    }

    // Load every utterance.
    native::print(py::str("Loading data for {} partition...").format(partition));
    Py_ssize_t feat_max_len = 0, text_max_len = 0, total_chars = 0, total_tokens = 0;
    py::object bar = native::call(
        G(NATIVE_STR("tqdm")), steal(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyRange_Type), "n", length)));
    py::object sos_list = py::list(1), eos_list = py::list(1);
    PyList_SetItem(sos_list.ptr(), 0, sos.inc_ref().ptr());
    PyList_SetItem(eos_list.ptr(), 0, eos.inc_ref().ptr());
    for (py::handle index : bar) {
        py::object num_feats = item(config, "num_feats");
        py::object path = item(fbank_files, index);
        py::object matrix = noting("feature file", path, [&] { return load_features(path, num_feats); });
        feats.append(matrix);
        Py_ssize_t frames = PyLong_AsSsize_t(item(native::getattr(matrix, NATIVE_STR("shape")), py::int_(1)).ptr());
        if (frames == -1 && PyErr_Occurred()) throw py::error_already_set();
        feat_max_len = std::max(feat_max_len, frames);
        if (compute_stats)
            update_stats(running, path, matrix);
        else
            check_finite(path, matrix);

        if (has_text) {
            py::object text_path = item(text_files, index);
            py::object text = noting("transcript file", text_path, [&] { return transcript_text(text_path); });
            total_chars += length_of(text);
            py::object tokens = native::call_method(tokenizer, NATIVE_STR("encode"), text);
            const Py_ssize_t n_tokens = length_of(tokens);
            total_tokens += n_tokens;
            text_max_len = std::max(text_max_len, n_tokens + 1);
            shifted_rows.append(steal(PySequence_Concat(sos_list.ptr(), tokens.ptr())));
            golden_rows.append(steal(PySequence_Concat(tokens.ptr(), eos_list.ptr())));
        }
    }
    native::setattr(self, NATIVE_STR("total_chars"), py::int_(total_chars));
    native::setattr(self, NATIVE_STR("total_tokens"), py::int_(total_tokens));
    native::setattr(self, NATIVE_STR("feat_max_len"), py::int_(feat_max_len));
    native::setattr(self, NATIVE_STR("text_max_len"), py::int_(text_max_len));

    // Average and alignment.
    py::object avg = total_tokens > 0 ? py::object(py::float_(static_cast<double>(total_chars) / total_tokens))
                                      : py::object(py::int_(0));
    native::setattr(self, NATIVE_STR("avg_chars_per_token"), avg);
    if (has_text && (length_of(feats) != length_of(shifted_rows) || length_of(feats) != length_of(golden_rows)))
        throw py::value_error("Features and transcripts are misaligned");

    // Global statistics.
    if (global_mode) {
        py::object global_mean, global_std;
        if (compute_stats) {
            if (running.count < 2) {
                PyErr_Format(PyExc_ValueError,
                             "Global statistics need at least two feature frames, but the partition has %lld",
                             running.count);
                throw py::error_already_set();
            }
            py::object variance =
                steal(PyNumber_TrueDivide(float64_tensor(running.m2).ptr(), py::int_(running.count - 1).ptr()));
            py::object shifted_var = steal(PyNumber_Add(variance.ptr(), py::float_(1e-8).ptr()));
            global_std =
                native::call_method(native::call_method(torch, NATIVE_STR("sqrt"), shifted_var), NATIVE_STR("float"));
            global_mean = native::call_method(float64_tensor(running.mean), NATIVE_STR("float"));
        } else {
            auto [m, s] = native::unpack<2>(global_stats);
            global_mean = m;
            global_std = s;
        }
        native::setattr(self, NATIVE_STR("global_mean"), global_mean);
        native::setattr(self, NATIVE_STR("global_std"), global_std);
    }

    // SpecAugment transforms, independent masks per example.
    py::object tat = G(NATIVE_STR("tat"));
    py::object time_width = item(item(config, "specaug_conf"), "time_mask_width_range");
    native::setattr(self, NATIVE_STR("time_mask"),
                    native::call(native::getattr(tat, NATIVE_STR("TimeMasking")),
                                 kw(NATIVE_STR("time_mask_param"), time_width), kw(NATIVE_STR("iid_masks"), Py_True)));
    py::object freq_width = item(item(config, "specaug_conf"), "freq_mask_width_range");
    native::setattr(self, NATIVE_STR("freq_mask"),
                    native::call(native::getattr(tat, NATIVE_STR("FrequencyMasking")),
                                 kw(NATIVE_STR("freq_mask_param"), freq_width), kw(NATIVE_STR("iid_masks"), Py_True)));
    return py::none();
}

py::object get_avg_chars_per_token(const Args& a) { return native::getattr(a[0], NATIVE_STR("avg_chars_per_token")); }

py::object __len__(const Args& a) { return native::getattr(a[0], NATIVE_STR("length")); }

py::object __getitem__(const Args& a) {
    py::handle self = a[0], idx = a[1];
    py::object torch = G(NATIVE_STR("torch"));
    py::object features = native::call(native::getattr(torch, NATIVE_STR("FloatTensor")),
                                       item(native::getattr(self, NATIVE_STR("feats")), idx));

    py::object norm = item(native::getattr(self, NATIVE_STR("config")), "norm");
    py::object eps = py::float_(1e-8);
    py::object one = py::int_(1);
    if (equals(norm, st->global_mvn)) {
        py::object mean = native::getattr(self, NATIVE_STR("global_mean"));
        py::object std = native::getattr(self, NATIVE_STR("global_std"));
        if (mean.is_none() || std.is_none()) {
            PyErr_SetString(PyExc_AssertionError, "Global mean and std must be computed before normalization");
            throw py::error_already_set();
        }
        py::object m = native::call_method(mean, NATIVE_STR("unsqueeze"), one);
        py::object s = native::call_method(std, NATIVE_STR("unsqueeze"), one);
        py::object centred = steal(PyNumber_Subtract(features.ptr(), m.ptr()));
        py::object scale = steal(PyNumber_Add(s.ptr(), eps.ptr()));
        features = steal(PyNumber_TrueDivide(centred.ptr(), scale.ptr()));
    } else if (equals(norm, st->cepstral)) {
        py::object m = native::call_method(features, NATIVE_STR("mean"), kw(NATIVE_STR("dim"), one),
                                           kw(NATIVE_STR("keepdim"), Py_True));
        py::object s = native::call_method(features, NATIVE_STR("std"), kw(NATIVE_STR("dim"), one),
                                           kw(NATIVE_STR("keepdim"), Py_True));
        py::object centred = steal(PyNumber_Subtract(features.ptr(), m.ptr()));
        py::object scale = steal(PyNumber_Add(s.ptr(), eps.ptr()));
        features = steal(PyNumber_TrueDivide(centred.ptr(), scale.ptr()));
    }  // "none", and any other value, leaves the features as they are

    py::object shifted = py::none(), golden = py::none();
    if (!equals(native::getattr(self, NATIVE_STR("partition")), st->test_clean)) {
        py::object long_tensor = native::getattr(torch, NATIVE_STR("LongTensor"));
        shifted = native::call(long_tensor, item(native::getattr(self, NATIVE_STR("transcripts_shifted")), idx));
        golden = native::call(long_tensor, item(native::getattr(self, NATIVE_STR("transcripts_golden")), idx));
    }
    return py::make_tuple(features, shifted, golden);
}

// Applies `transform` to x `count` times in a row; count is read as range() reads it.
py::object repeat(py::handle transform, py::object x, py::handle count) {
    py::object n_obj = steal(PyNumber_Index(count.ptr()));
    long long n = PyLong_AsLongLong(n_obj.ptr());
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    for (long long i = 0; i < n; ++i) x = native::call(transform, x);
    return x;
}

py::object collate_fn(const Args& a) {
    py::handle self = a[0], batch = a[1];
    py::object torch = G(NATIVE_STR("torch"));
    py::object pad_sequence = G(NATIVE_STR("pad_sequence"));
    py::object long_tensor = native::getattr(torch, NATIVE_STR("LongTensor"));
    py::object zero = py::int_(0);

    // Features, frames first, padded with zeros.
    py::list frames_first, frame_counts;
    for (py::handle it : batch) {
        py::object f = native::getattr(item(it, zero), NATIVE_STR("T"));
        frame_counts.append(item(native::getattr(f, NATIVE_STR("shape")), zero));
        frames_first.append(f);
    }
    py::object feat_lengths = native::call(long_tensor, frame_counts);
    py::object feats = native::call(pad_sequence, frames_first, kw(NATIVE_STR("batch_first"), Py_True),
                                    kw(NATIVE_STR("padding_value"), py::float_(0.0)));

    // Targets, padded with the padding id.
    py::object targets_shifted = py::none(), targets_golden = py::none(), transcript_lengths = py::none();
    if (!equals(native::getattr(self, NATIVE_STR("partition")), st->test_clean)) {
        py::list shifted, golden, lengths;
        py::object one = py::int_(1), two = py::int_(2);
        for (py::handle it : batch) shifted.append(item(it, one));
        for (py::handle it : batch) golden.append(item(it, two));
        for (py::handle s : shifted) lengths.append(py::int_(length_of(s)));
        transcript_lengths = native::call(long_tensor, lengths);
        py::object pad = native::getattr(self, NATIVE_STR("pad_token"));
        targets_shifted = native::call(pad_sequence, shifted, kw(NATIVE_STR("batch_first"), Py_True),
                                       kw(NATIVE_STR("padding_value"), pad));
        targets_golden = native::call(pad_sequence, golden, kw(NATIVE_STR("batch_first"), Py_True),
                                      kw(NATIVE_STR("padding_value"), pad));
    }

    // SpecAugment on the training partition. The transforms get a (B, 1, F, T)
    // batch, the form in which every torchaudio release draws one mask per utterance.
    py::object config = native::getattr(self, NATIVE_STR("config"));
    if (native::to_bool(item(config, "specaug")) &&
        native::to_bool(native::getattr(self, NATIVE_STR("isTrainPartition")))) {
        py::object order = py::make_tuple(0, 2, 1);
        py::object x = native::call_method(native::call_method(feats, NATIVE_STR("permute"), order),
                                           NATIVE_STR("unsqueeze"), py::int_(1));
        py::object conf = item(config, "specaug_conf");
        if (native::to_bool(item(conf, "apply_freq_mask")))
            x = repeat(native::getattr(self, NATIVE_STR("freq_mask")), x, item(conf, "num_freq_mask"));
        if (native::to_bool(item(conf, "apply_time_mask")))
            x = repeat(native::getattr(self, NATIVE_STR("time_mask")), x, item(conf, "num_time_mask"));
        feats = native::call_method(native::call_method(native::call_method(x, NATIVE_STR("squeeze"), py::int_(1)),
                                                        NATIVE_STR("permute"), order),
                                    NATIVE_STR("contiguous"));
    }
    return py::make_tuple(feats, targets_shifted, targets_golden, feat_lengths, transcript_lengths);
}

}  // namespace

PYBIND11_MODULE(speech_corpus, m) {
    mod.init(m);
    py::module_ typing = py::module_::import("typing");
    m.attr("Literal") = typing.attr("Literal");
    m.attr("Tuple") = typing.attr("Tuple");
    m.attr("Optional") = typing.attr("Optional");
    m.attr("os") = py::module_::import("os");
    py::module_ np = py::module_::import("numpy");
    m.attr("np") = np;
    m.attr("tqdm") = py::module_::import("tqdm").attr("tqdm");
    py::module_ torch = py::module_::import("torch");
    m.attr("torch") = torch;
    py::object dataset = py::module_::import("torch.utils.data").attr("Dataset");
    m.attr("Dataset") = dataset;
    m.attr("pad_sequence") = py::module_::import("torch.nn.utils.rnn").attr("pad_sequence");
    m.attr("tat") = py::module_::import("torchaudio.transforms");
    py::object tokenizer_cls = py::module_::import("velmora.data.tokenizer").attr("Q7Tokenizer");
    m.attr("Q7Tokenizer") = tokenizer_cls;

    py::object multiarray;
    try {
        multiarray = py::module_::import("numpy._core.multiarray");
    } catch (py::error_already_set&) {
        multiarray = py::module_::import("numpy.core.multiarray");
    }
    st = new State{py::module_::import("numpy.lib.format"),
                   py::module_::import("io").attr("open"),
                   py::none(),
                   py::none(),
                   multiarray.attr("_reconstruct"),
                   np.attr("ndarray"),
                   np.attr("ndarray").attr("__setstate__"),
                   np.attr("dtype"),
                   py::str("test-clean"),
                   py::str("global_mvn"),
                   py::str("cepstral"),
                   py::str("")};

    st->unpickler = native::ClassBuilder(mod, "_TranscriptUnpickler",
                                         py::make_tuple(py::module_::import("pickle").attr("Unpickler")),
                                         "Unpickler that admits NumPy arrays and plain strings only.")
                        .def("find_class", {"self", "module", "name"}, find_class)
                        .def("_reconstruct", {"self", "subtype", "shape", "dtype"}, reconstruct)
                        .finish();
    st->transcript_array =
        native::ClassBuilder(mod, "_TranscriptArray", py::make_tuple(np.attr("ndarray")),
                             "NumPy array restored from a transcript file, its pickled size checked first.")
            .def_static("__new__", {"cls", native::star("args"), native::starstar("kwargs")}, transcript_array_new)
            .def("__setstate__", {"self", "state"}, transcript_array_setstate)
            .finish();

    py::module_ builtins = py::module_::import("builtins");
    py::object tensor = torch.attr("Tensor");
    py::object opt_tensor = typing.attr("Optional")[tensor];
    py::object partition_t = typing.attr("Literal")[py::make_tuple("train-clean-100", "dev-clean", "test-clean")];
    py::object stats_t = typing.attr("Optional")[typing.attr("Tuple")[py::make_tuple(tensor, tensor)]];
    py::object item_t = typing.attr("Tuple")[py::make_tuple(tensor, opt_tensor, opt_tensor)];
    py::object batch_t = typing.attr("Tuple")[py::make_tuple(tensor, opt_tensor, opt_tensor, tensor, opt_tensor)];

    native::ClassBuilder(mod, "ASRDataset", py::make_tuple(dataset),
                         "One partition of a speech corpus, loaded into memory.\n\n"
                         "Items are (features (F, T), shifted targets, golden targets); `collate_fn`\n"
                         "pads them into (feats, targets_shifted, targets_golden, feat_lengths,\n"
                         "transcript_lengths) and applies SpecAugment on a training partition.")
        .def("__init__",
             {"self", Param("partition").annot(partition_t), Param("config").annot(builtins.attr("dict")),
              Param("tokenizer").annot(tokenizer_cls), Param("isTrainPartition").annot(builtins.attr("bool")),
              Param("global_stats").none().annot(stats_t)},
             __init__)
        .def("get_avg_chars_per_token", {"self"}, get_avg_chars_per_token,
             native::Doc("Characters per token over the partition's transcripts, or 0 without tokens.",
                         builtins.attr("float")))
        .def("__len__", {"self"}, __len__, native::Doc("Number of utterances.", builtins.attr("int")))
        .def("__getitem__", {"self", "idx"}, __getitem__,
             native::Doc("One utterance, normalised as the data section's `norm` says.", item_t))
        .def("collate_fn", {"self", "batch"}, collate_fn,
             native::Doc("Pads a list of items into one batch, with SpecAugment when it is switched on.", batch_t))
        .finish();
}
