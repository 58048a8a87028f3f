// velmora.decoding.token_search: greedy, sampling and beam search over a
// next-token scorer, with repetition penalty, temperature, top-k and top-p.
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "native/native.hpp"

namespace py = pybind11;
using native::add;
using native::Args;
using native::bit_and;
using native::bit_or;
using native::compare;
using native::floordiv;
using native::item;
using native::Param;
using native::richcompare;
using native::setitem;
using native::slice;
using native::steal;
using native::truediv;

namespace {

native::Module mod;

struct State {
    py::object torch;
    py::object tensor_type;  // torch.Tensor
    py::object bool_, long_, float_, float64, float32;
    py::object neg_inf;  // float('-inf')
};
State* st;

constexpr double kNegInf = -std::numeric_limits<double>::infinity();

// ---- small helpers over the object protocol -------------------------------------------

py::object ellipsis() { return py::reinterpret_borrow<py::object>(Py_Ellipsis); }

// An integer-like value as a C integer (its __index__), raising as range() would.
long long as_index(py::handle v) {
    py::object i = steal(PyNumber_Index(v.ptr()));
    long long r = PyLong_AsLongLong(i.ptr());
    if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
    return r;
}

// The same, saturating instead of overflowing (loop bounds).
long long as_count(py::handle v) {
    py::object i = steal(PyNumber_Index(v.ptr()));
    int overflow = 0;
    long long r = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
    if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow > 0) return std::numeric_limits<long long>::max();
    if (overflow < 0) return std::numeric_limits<long long>::min();
    return r;
}

py::object torch_fn(PyObject* name) { return native::getattr(st->torch, name); }

py::object size(py::handle t, long long d) { return native::call_method(t, NATIVE_STR("size"), py::int_(d)); }
long long dim(py::handle t) { return as_index(native::call_method(t, NATIVE_STR("dim"))); }

// Checks shared by the three searches, in their order.
void check_prefix(py::handle x) {
    int r = PyObject_IsInstance(x.ptr(), st->tensor_type.ptr());
    if (r < 0) throw py::error_already_set();
    if (r == 0) {
        PyErr_SetString(PyExc_TypeError, "Input x must be a torch tensor");
        throw py::error_already_set();
    }
    if (dim(x) != 2) native::raise(PyExc_ValueError, "Input x must be 2-dimensional (batch_size, seq_len)");
}

void check_length(py::handle max_length, py::handle length) {
    if (compare(max_length, length, Py_LT))
        native::raise(PyExc_ValueError, "max_length must be >= input sequence length");
}

// Every search divides by the temperature: zero or less would give NaN scores.
// NaN itself passes, as sampling has always let it.
void check_temperature(double temperature) {
    if (!(temperature > 0) && !std::isnan(temperature)) native::raise(PyExc_ValueError, "temperature must be > 0");
}

py::object pad_id_of(py::handle tokenizer) {
    PyObject* v = PyObject_GetAttr(tokenizer.ptr(), NATIVE_STR("pad_id"));
    if (!v) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return py::int_(0);
    }
    return py::reinterpret_steal<py::object>(v);
}

bool is_floating(py::handle t) { return native::to_bool(native::call_method(t, NATIVE_STR("is_floating_point"))); }

// Logits divided by the temperature. Dividing floating logits by exactly 1.0
// changes no value, so that copy is skipped.
py::object scaled(py::object logits, double temperature, py::handle temperature_obj) {
    if (temperature == 1.0 && is_floating(logits)) return logits;
    return truediv(logits, temperature_obj);
}

template <class T>
const T* data_of(py::handle t) {
    void* p = PyLong_AsVoidPtr(native::call_method(t, NATIVE_STR("data_ptr")).ptr());
    if (!p && PyErr_Occurred()) throw py::error_already_set();
    return static_cast<const T*>(p);
}

// A tensor of a subclass (a scorer may return one) is read through its list
// form: its own methods decide what its data are, so no memory is read behind them.
void read_listed(py::handle top_scores, py::handle tokens, size_t n, std::vector<double>& scores,
                 std::vector<long long>& toks) {
    auto listed = [n](py::handle t) {
        py::object flat =
            native::call_method(native::call_method(t, NATIVE_STR("reshape"), py::int_(-1)), NATIVE_STR("tolist"));
        if (py::len(flat) != n) {
            PyErr_Format(PyExc_ValueError, "a beam step gave %zd values for %zu beams", py::len(flat), n);
            throw py::error_already_set();
        }
        return flat;
    };
    py::object s = listed(top_scores), k = listed(tokens);
    for (size_t i = 0; i < n; ++i) {
        scores[i] = native::to_double(native::item_at(s, static_cast<Py_ssize_t>(i)));
        toks[i] = as_index(native::item_at(k, static_cast<Py_ssize_t>(i)));
    }
}

// The scores and tokens that one beam step selected, on the host. CPU tensors
// are read where they are; others come over in one transfer.
void read_step(py::handle top_scores, py::handle tokens, size_t n, std::vector<double>& scores,
               std::vector<long long>& toks) {
    scores.resize(n);
    toks.resize(n);
    if (n == 0) return;
    if (!native::is_type(top_scores, st->tensor_type) || !native::is_type(tokens, st->tensor_type))
        return read_listed(top_scores, tokens, n, scores, toks);
    PyObject* is_cpu = NATIVE_STR("is_cpu");
    if (native::to_bool(native::getattr(top_scores, is_cpu)) && native::to_bool(native::getattr(tokens, is_cpu))) {
        py::object s = native::call_method(top_scores, NATIVE_STR("contiguous"));
        py::object dtype = native::getattr(s, NATIVE_STR("dtype"));
        if (dtype.is(st->float32)) {
            const float* p = data_of<float>(s);
            for (size_t i = 0; i < n; ++i) scores[i] = p[i];
        } else {
            if (!dtype.is(st->float64)) {
                s = native::call_method(s, NATIVE_STR("to"), st->float64);
                s = native::call_method(s, NATIVE_STR("contiguous"));
            }
            const double* p = data_of<double>(s);
            std::copy(p, p + n, scores.begin());
        }
        py::object t = native::call_method(tokens, NATIVE_STR("contiguous"));
        if (!native::getattr(t, NATIVE_STR("dtype")).is(st->long_)) {
            t = native::call_method(t, NATIVE_STR("to"), st->long_);
            t = native::call_method(t, NATIVE_STR("contiguous"));
        }
        const long long* q = data_of<long long>(t);
        std::copy(q, q + n, toks.begin());
        return;
    }
    auto as_doubles = [](py::handle t) {
        return native::call_method(native::call_method(t, NATIVE_STR("reshape"), py::int_(-1)), NATIVE_STR("to"),
                                   st->float64);
    };
    py::object packed =
        native::call(torch_fn(NATIVE_STR("cat")), py::make_tuple(as_doubles(top_scores), as_doubles(tokens)));
    packed = native::call_method(native::call_method(packed, NATIVE_STR("cpu")), NATIVE_STR("contiguous"));
    const double* p = data_of<double>(packed);
    std::copy(p, p + n, scores.begin());
    for (size_t i = 0; i < n; ++i) toks[i] = static_cast<long long>(p[n + i]);
}

py::object index_tensor(const std::vector<long long>& v, py::handle device) {
    return native::call(torch_fn(NATIVE_STR("tensor")), native::list_of(v), native::kw(NATIVE_STR("dtype"), st->long_),
                        native::kw(NATIVE_STR("device"), device));
}

// ---- SequenceGenerator ------------------------------------------------------------------

py::object __init__(const Args& a) {
    py::handle self = a[0];
    py::object max_length = native::to_int(a[3], "max_length");
    py::str device = native::expect<py::str>(a[4], "device");
    native::setattr(self, NATIVE_STR("score_fn"), a[1]);
    native::setattr(self, NATIVE_STR("tokenizer"), a[2]);
    native::setattr(self, NATIVE_STR("max_length"), max_length);
    native::setattr(self, NATIVE_STR("device"), device);
    return py::none();
}

py::object _apply_repeat_penalty(const Args& a) {
    py::object logits = py::reinterpret_borrow<py::object>(a[1]);
    py::handle sequences = a[2];
    const double penalty = native::to_double(a[3]);
    if (penalty == 1.0) return logits;
    long long rows = as_index(size(sequences, 0));
    if (dim(logits) != 2) rows *= as_index(size(sequences, 1));
    if (rows == 0) return logits;
    if (penalty == 0.0) {
        PyErr_SetString(PyExc_ZeroDivisionError, "float division");
        throw py::error_already_set();
    }
    // Every id present in a row, whatever its count, marks its logit once; the
    // others are divided by one, which leaves them exactly as they were.
    py::object present_ids = native::call_method(sequences, NATIVE_STR("to"), st->long_);
    py::object absent =
        native::call(torch_fn(NATIVE_STR("ones_like")), logits, native::kw(NATIVE_STR("dtype"), st->bool_));
    native::call_method(absent, NATIVE_STR("scatter_"), py::int_(-1), present_ids, py::bool_(false));
    py::object dtype = native::getattr(logits, NATIVE_STR("dtype"));
    py::object device = native::getattr(logits, NATIVE_STR("device"));
    auto filled = [&](double v) {
        return native::call(torch_fn(NATIVE_STR("tensor")), py::float_(v), native::kw(NATIVE_STR("dtype"), dtype),
                            native::kw(NATIVE_STR("device"), device));
    };
    py::object divisor = native::call(torch_fn(NATIVE_STR("where")), richcompare(logits, py::int_(0), Py_GT),
                                      filled(penalty), filled(1.0 / penalty));
    native::call_method(divisor, NATIVE_STR("masked_fill_"), absent, py::int_(1));
    native::call_method(logits, NATIVE_STR("div_"), divisor);
    return logits;
}

py::object _filter_logits(const Args& a) {
    const double temperature = native::to_double(a[2]);
    py::object top_k = native::to_int(a[3], "top_k");
    const double top_p = native::to_double(a[4]);
    py::object logits = truediv(a[1], py::float_(temperature));
    py::object neg_inf = st->neg_inf;
    py::object last = py::make_tuple(ellipsis(), slice(py::int_(-1), py::none()));
    if (compare(top_k, py::int_(0), Py_GT)) {
        py::object vocab = size(logits, -1);
        py::object k = compare(top_k, vocab, Py_LT) ? top_k : vocab;
        py::object top_values = native::unpack<2>(native::call(torch_fn(NATIVE_STR("topk")), logits, k))[0];
        py::object remove = richcompare(logits, item(top_values, last), Py_LT);
        native::call_method(logits, NATIVE_STR("masked_fill_"), remove, neg_inf);
    }
    if (top_p < 1.0) {
        py::object log_probs = native::call(torch_fn(NATIVE_STR("log_softmax")), logits, py::int_(-1));
        auto sorted = native::unpack<2>(native::call(torch_fn(NATIVE_STR("sort")), log_probs,
                                                     native::kw(NATIVE_STR("descending"), py::bool_(true))));
        py::object cumulative = native::call(torch_fn(NATIVE_STR("cumsum")),
                                             native::call(torch_fn(NATIVE_STR("exp")), sorted[0]), py::int_(-1));
        py::object remove = richcompare(cumulative, py::float_(top_p), Py_GT);
        // Shift right by one: a token goes once the tokens above it already exceed top_p.
        py::object shifted = native::call_method(
            item(remove, py::make_tuple(ellipsis(), slice(py::none(), py::int_(-1)))), NATIVE_STR("clone"));
        setitem(remove, py::make_tuple(ellipsis(), slice(py::int_(1), py::none())), shifted);
        setitem(remove, py::make_tuple(ellipsis(), py::int_(0)), py::int_(0));
        py::object in_vocab_order = native::call_method(remove, NATIVE_STR("scatter"), py::int_(-1), sorted[1], remove);
        native::call_method(logits, NATIVE_STR("masked_fill_"), in_vocab_order, neg_inf);
    }
    return logits;
}

enum class Pick { Greedy, Sample };

// Greedy search and sampling: one token per row and step until every row has
// ended or the length limit is reached.
py::object extend(py::handle self, py::object x, py::handle max_length, Pick pick, double temperature,
                  py::handle temperature_obj, py::handle penalty_obj, py::handle top_k, py::handle top_p_obj) {
    py::handle torch = st->torch;
    py::object tokenizer = native::getattr(self, NATIVE_STR("tokenizer"));
    py::object batch = size(x, 0);
    py::object device = native::getattr(x, NATIVE_STR("device"));
    py::object scores = native::call(torch_fn(NATIVE_STR("zeros")), batch, native::kw(NATIVE_STR("device"), device));
    py::object finished = native::call(torch_fn(NATIVE_STR("zeros")), batch, native::kw(NATIVE_STR("dtype"), st->bool_),
                                       native::kw(NATIVE_STR("device"), device));
    py::object pad_token = pad_id_of(tokenizer);
    const long long budget = as_count(steal(PyNumber_Subtract(max_length.ptr(), size(x, 1).ptr())));
    py::object pad_tensor;
    py::object last = py::int_(-1);
    for (long long step = 0; step < budget; ++step) {
        if (native::to_bool(native::call_method(finished, NATIVE_STR("all")))) break;
        py::object logits = native::call(native::getattr(self, NATIVE_STR("score_fn")), x);
        py::object log_probs, next_tokens, token_scores;
        if (pick == Pick::Greedy) {
            logits = native::call_method(self, NATIVE_STR("_apply_repeat_penalty"), logits, x, penalty_obj);
            logits = scaled(logits, temperature, temperature_obj);
            log_probs = native::call_method(torch, NATIVE_STR("log_softmax"), logits, last);
            auto best = native::unpack<2>(native::call_method(torch, NATIVE_STR("max"), log_probs, last));
            token_scores = best[0];
            next_tokens = best[1];
        } else {
            py::object filtered =
                native::call_method(self, NATIVE_STR("_filter_logits"), logits, temperature_obj, top_k, top_p_obj);
            log_probs = native::call_method(torch, NATIVE_STR("log_softmax"), filtered, last);
            py::object probs = native::call_method(torch, NATIVE_STR("exp"), log_probs);
            next_tokens = native::call_method(native::call_method(torch, NATIVE_STR("multinomial"), probs, py::int_(1)),
                                              NATIVE_STR("squeeze"), last);
            py::object column = native::call_method(next_tokens, NATIVE_STR("unsqueeze"), last);
            token_scores = native::call_method(log_probs, NATIVE_STR("gather"), py::int_(1), column);
            token_scores = native::call_method(token_scores, NATIVE_STR("squeeze"), last);
        }
        scores = native::call_method(torch, NATIVE_STR("where"), finished, scores, add(scores, token_scores));
        py::object is_eos = richcompare(next_tokens, native::getattr(tokenizer, NATIVE_STR("eos_id")), Py_EQ);
        if (!pad_tensor)
            pad_tensor =
                native::call_method(torch, NATIVE_STR("tensor"), pad_token, native::kw(NATIVE_STR("device"), device));
        next_tokens = native::call_method(torch, NATIVE_STR("where"), finished, pad_tensor, next_tokens);
        finished = bit_or(finished, is_eos);
        py::object column = native::call_method(next_tokens, NATIVE_STR("unsqueeze"), py::int_(1));
        x = native::call_method(torch, NATIVE_STR("cat"), py::make_tuple(x, column), py::int_(1));
    }
    return py::make_tuple(x, scores);
}

py::object generate_greedy(const Args& a) {
    py::handle self = a[0];
    const double temperature = native::to_double(a[2]);
    const double penalty = native::to_double(a[3]);
    py::object x = py::reinterpret_borrow<py::object>(a[1]);
    check_prefix(x);
    py::object max_length = native::getattr(self, NATIVE_STR("max_length"));
    check_length(max_length, size(x, 1));
    check_temperature(temperature);
    return extend(self, x, max_length, Pick::Greedy, temperature, py::float_(temperature), py::float_(penalty),
                  py::none(), py::none());
}

py::object generate_sample(const Args& a) {
    py::handle self = a[0];
    const double temperature = native::to_double(a[2]);
    py::object top_k = native::to_int(a[3], "top_k");
    const double top_p = native::to_double(a[4]);
    py::object x = py::reinterpret_borrow<py::object>(a[1]);
    check_prefix(x);
    py::object max_length = native::getattr(self, NATIVE_STR("max_length"));
    check_length(max_length, size(x, 1));
    check_temperature(temperature);
    if (compare(top_k, py::int_(0), Py_LT)) native::raise(PyExc_ValueError, "top_k must be >= 0");
    if (!(0 < top_p && top_p <= 1.0)) native::raise(PyExc_ValueError, "top_p must be > 0 and <= 1.0");
    return extend(self, x, max_length, Pick::Sample, temperature, py::float_(temperature), py::none(), top_k,
                  py::float_(top_p));
}

// A finished hypothesis, or a live one at the end: its score and where its
// tokens are (row `row` of a finished chunk, or of the live beams).
struct Hypothesis {
    double score;
    long long source;  // index into the finished chunks; -1 for the live beams
    long long row;
};

void sort_best_first(std::vector<Hypothesis>& v) {
    std::stable_sort(v.begin(), v.end(), [](const Hypothesis& p, const Hypothesis& q) { return p.score > q.score; });
}

py::object generate_beam(const Args& a) {
    py::handle self = a[0];
    py::object beam_width = native::to_int(a[2], "beam_width");
    const double temperature = native::to_double(a[3]);
    const double penalty = native::to_double(a[4]);
    py::object x = py::reinterpret_borrow<py::object>(a[1]);
    check_prefix(x);
    if (compare(beam_width, py::int_(1), Py_LT)) native::raise(PyExc_ValueError, "beam_width must be >= 1");
    py::object max_length = native::getattr(self, NATIVE_STR("max_length"));
    py::object batch = size(x, 0), length = size(x, 1);
    check_length(max_length, length);
    check_temperature(temperature);

    py::handle torch = st->torch;
    py::object tokenizer = native::getattr(self, NATIVE_STR("tokenizer"));
    py::object vocab = native::getattr(tokenizer, NATIVE_STR("num_classes"));
    py::object eos = native::getattr(tokenizer, NATIVE_STR("eos_id"));
    py::object pad = pad_id_of(tokenizer);
    py::object temperature_obj = py::float_(temperature), penalty_obj = py::float_(penalty);
    const long long B = as_index(batch), L = as_index(length), W = as_index(beam_width);
    const size_t n = static_cast<size_t>(B * W);
    py::object rows = py::int_(B * W);
    py::object device = native::getattr(x, NATIVE_STR("device"));
    const bool on_cpu = native::to_bool(native::getattr(x, NATIVE_STR("is_cpu")));
    py::object neg_inf = st->neg_inf;
    py::object last = py::int_(-1);

    // Row b * W + w of the flat (B * W, length) sequences holds beam w of batch row b.
    py::object current =
        native::call_method(native::call_method(native::call_method(x, NATIVE_STR("unsqueeze"), py::int_(1)),
                                                NATIVE_STR("repeat"), py::int_(1), beam_width, py::int_(1)),
                            NATIVE_STR("view"), rows, length);
    py::object current_scores = native::call_method(torch, NATIVE_STR("full"), py::make_tuple(batch, beam_width),
                                                    neg_inf, native::kw(NATIVE_STR("device"), device));
    native::call_method(native::call_method(current_scores, NATIVE_STR("select"), py::int_(1), py::int_(0)),
                        NATIVE_STR("fill_"), py::float_(0.0));
    // The same scores on the host: a beam is dead when its score is minus infinity.
    std::vector<double> host(n, kNegInf);
    for (long long b = 0; b < B; ++b) host[static_cast<size_t>(b * W)] = 0.0;
    std::vector<std::vector<Hypothesis>> finished(static_cast<size_t>(B));
    std::vector<py::object> chunks;  // copies of the hypotheses that finished at one step
    std::vector<long long> chunk_lengths;
    double eos_value = std::numeric_limits<double>::quiet_NaN();
    if (PyNumber_Check(eos.ptr())) {
        eos_value = PyFloat_AsDouble(eos.ptr());
        if (eos_value == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    }

    const long long budget = as_count(steal(PyNumber_Subtract(max_length.ptr(), length.ptr())));
    long long t = L;
    py::object offsets, vocab_obj, candidates_width;
    std::vector<double> top;
    std::vector<long long> tokens_host;
    std::vector<long long> eos_rows, dead_rows;
    for (long long step = 0; step < budget; ++step) {
        if (step == 0) {
            vocab_obj = py::int_(as_index(vocab));
            candidates_width = py::int_(W * as_index(vocab));
            offsets = native::call_method(
                native::call_method(
                    native::call_method(torch, NATIVE_STR("arange"), batch, native::kw(NATIVE_STR("device"), device)),
                    NATIVE_STR("unsqueeze"), py::int_(1)),
                NATIVE_STR("__mul__"), beam_width);
        }
        py::object logits = native::call(native::getattr(self, NATIVE_STR("score_fn")), current);
        logits = native::call_method(logits, NATIVE_STR("view"), batch, beam_width, vocab);
        py::object current3 = native::call_method(current, NATIVE_STR("view"), batch, beam_width, py::int_(t));
        logits = native::call_method(self, NATIVE_STR("_apply_repeat_penalty"), logits, current3, penalty_obj);
        logits = scaled(logits, temperature, temperature_obj);
        py::object log_probs = native::call_method(torch, NATIVE_STR("log_softmax"), logits, last);
        py::object previous = native::call_method(current_scores, NATIVE_STR("unsqueeze"), last);
        // The log-probabilities are a fresh tensor: the totals reuse it when no promotion is needed.
        PyObject* dtype = NATIVE_STR("dtype");
        py::object totals = native::getattr(log_probs, dtype).is(native::getattr(current_scores, dtype))
                                ? native::call_method(log_probs, NATIVE_STR("add_"), previous)
                                : add(previous, log_probs);
        // Every continuation of a dead beam is dead. On the CPU only those rows are
        // written; elsewhere a mask built on the device avoids a copy from the host.
        dead_rows.clear();
        for (size_t i = 0; i < n; ++i)
            if (host[i] == kNegInf) dead_rows.push_back(static_cast<long long>(i));
        if (!dead_rows.empty()) {
            if (on_cpu)
                native::call_method(native::call_method(totals, NATIVE_STR("view"), rows, vocab_obj),
                                    NATIVE_STR("index_fill_"), py::int_(0), index_tensor(dead_rows, device), neg_inf);
            else
                native::call_method(totals, NATIVE_STR("masked_fill_"), richcompare(previous, neg_inf, Py_EQ), neg_inf);
        }
        py::object flat_totals = native::call_method(totals, NATIVE_STR("view"), batch, candidates_width);
        auto best = native::unpack<2>(native::call_method(flat_totals, NATIVE_STR("topk"), beam_width, last));
        py::object top_scores = best[0], positions = best[1];
        py::object tokens = steal(PyNumber_Remainder(positions.ptr(), vocab_obj.ptr()));
        py::object parents =
            native::call_method(add(floordiv(positions, vocab_obj), offsets), NATIVE_STR("view"), last);
        py::object next = native::call_method(
            torch, NATIVE_STR("cat"),
            py::make_tuple(native::call_method(current, NATIVE_STR("index_select"), py::int_(0), parents),
                           native::call_method(tokens, NATIVE_STR("view"), rows, py::int_(1))),
            py::int_(1));
        ++t;

        // Finished-hypothesis bookkeeping on the host, from one read of the step's choices.
        read_step(top_scores, tokens, n, top, tokens_host);
        eos_rows.clear();
        for (size_t i = 0; i < n; ++i)
            if (static_cast<double>(tokens_host[i]) == eos_value) eos_rows.push_back(static_cast<long long>(i));
        py::object next_scores = top_scores;
        if (!eos_rows.empty()) {
            chunks.push_back(
                native::call_method(next, NATIVE_STR("index_select"), py::int_(0), index_tensor(eos_rows, device)));
            chunk_lengths.push_back(t);
            next_scores =
                native::call_method(top_scores, NATIVE_STR("masked_fill"), richcompare(tokens, eos, Py_EQ), neg_inf);
        }
        const long long chunk = static_cast<long long>(chunks.size()) - 1;
        size_t k = 0;
        for (long long b = 0; b < B; ++b) {
            auto& done = finished[static_cast<size_t>(b)];
            for (long long w = 0; w < W; ++w) {
                const size_t i = static_cast<size_t>(b * W + w);
                if (k < eos_rows.size() && eos_rows[k] == static_cast<long long>(i)) {
                    done.push_back({top[i], chunk, static_cast<long long>(k)});
                    host[i] = kNegInf;
                    ++k;
                } else {
                    host[i] = top[i];
                }
            }
            if (done.size() > static_cast<size_t>(W)) {
                sort_best_first(done);
                done.resize(static_cast<size_t>(W));
            }
        }
        current = next;
        current_scores = next_scores;

        // Stop once no row has a live beam and every row holds W finished hypotheses.
        bool go_on = false;
        for (long long b = 0; b < B && !go_on; ++b) {
            bool live = false, nan = false;
            for (long long w = 0; w < W; ++w) {
                const double s = host[static_cast<size_t>(b * W + w)];
                nan = nan || std::isnan(s);
                live = live || s > kNegInf;
            }
            if ((live && !nan) || finished[static_cast<size_t>(b)].size() < static_cast<size_t>(W)) go_on = true;
        }
        if (!go_on) break;
    }

    // Final assembly: per row the W best of the finished and the live hypotheses.
    py::object dtype = native::getattr(x, NATIVE_STR("dtype"));
    py::object final_sequences =
        native::call_method(torch, NATIVE_STR("zeros"), py::make_tuple(batch, beam_width, max_length),
                            native::kw(NATIVE_STR("dtype"), dtype), native::kw(NATIVE_STR("device"), device));
    const long long M = as_index(max_length);
    std::vector<double> final_scores(n, kNegInf);
    const size_t live_source = chunks.size();
    std::vector<long long> source_offset(chunks.size() + 1, -1);
    py::list sources;
    long long stacked = 0;
    std::vector<long long> picked, slots;
    std::vector<Hypothesis> candidates;
    for (long long b = 0; b < B; ++b) {
        candidates = finished[static_cast<size_t>(b)];
        for (long long w = 0; w < W; ++w) {
            const double s = host[static_cast<size_t>(b * W + w)];
            if (s != kNegInf) candidates.push_back({s, -1, b * W + w});
        }
        sort_best_first(candidates);
        const size_t keep = std::min(candidates.size(), static_cast<size_t>(W));
        for (size_t j = 0; j < keep; ++j) {
            const Hypothesis& h = candidates[j];
            const size_t src = h.source < 0 ? live_source : static_cast<size_t>(h.source);
            if (source_offset[src] < 0) {
                py::object tensor = src == live_source ? current : chunks[src];
                const long long len = src == live_source ? t : chunk_lengths[src];
                if (len < M) {
                    py::list pad_widths;
                    pad_widths.append(py::int_(0));
                    pad_widths.append(py::int_(M - len));
                    tensor = native::call_method(torch, NATIVE_STR("constant_pad_nd"), tensor, pad_widths, pad);
                }
                source_offset[src] = stacked;
                stacked += as_index(size(tensor, 0));
                sources.append(tensor);
            }
            final_scores[static_cast<size_t>(b * W) + j] = h.score;
            picked.push_back(source_offset[src] + h.row);
            slots.push_back(b * W + static_cast<long long>(j));
        }
    }
    if (!picked.empty()) {
        py::object stack = py::len(sources) == 1 ? py::object(sources[0])
                                                 : native::call_method(torch, NATIVE_STR("cat"), sources, py::int_(0));
        py::object chosen = native::call_method(
            native::call_method(stack, NATIVE_STR("index_select"), py::int_(0), index_tensor(picked, device)),
            NATIVE_STR("to"), dtype);
        native::call_method(native::call_method(final_sequences, NATIVE_STR("view"), rows, max_length),
                            NATIVE_STR("index_copy_"), py::int_(0), index_tensor(slots, device), chosen);
    }
    py::object scores = native::call_method(
        native::call_method(torch, NATIVE_STR("tensor"), native::list_of(final_scores),
                            native::kw(NATIVE_STR("dtype"), st->float_), native::kw(NATIVE_STR("device"), device)),
        NATIVE_STR("view"), batch, beam_width);
    return py::make_tuple(final_sequences, scores);
}

py::object post_process_sequence(const Args& a) {
    py::handle seq = a[0];
    const bool one_row = dim(seq) == 1;
    py::object eos = native::getattr(a[1], NATIVE_STR("eos_id"));
    py::handle torch = st->torch;
    if (one_row) {
        py::object positions = native::call_method(torch, NATIVE_STR("nonzero"), richcompare(seq, eos, Py_EQ));
        if (as_index(native::call_method(positions, NATIVE_STR("numel"))) == 0)
            return py::reinterpret_borrow<py::object>(seq);
        long long end = as_index(native::call_method(item(positions, py::int_(0)), NATIVE_STR("item"))) + 1;
        return item(seq, slice(py::none(), py::int_(end)));
    }
    py::object one = py::int_(1);
    py::object eos_mask = richcompare(seq, eos, Py_EQ);
    py::object running = native::call_method(native::call_method(eos_mask, NATIVE_STR("float")), NATIVE_STR("cumsum"),
                                             native::kw(NATIVE_STR("dim"), one));
    eos_mask = bit_and(richcompare(running, one, Py_EQ), eos_mask);
    py::object before_end = native::call_method(eos_mask, NATIVE_STR("cumsum"), native::kw(NATIVE_STR("dim"), one));
    py::object seq_mask = bit_or(richcompare(before_end, py::int_(0), Py_EQ), eos_mask);
    py::object counts = native::call_method(seq_mask, NATIVE_STR("sum"), native::kw(NATIVE_STR("dim"), one));
    py::list lengths = native::call_method(counts, NATIVE_STR("tolist"));
    py::object rows = native::call_method(seq, NATIVE_STR("unbind"), py::int_(0));
    py::list out;
    size_t i = 0;
    for (py::handle row : native::each(rows)) out.append(item(row, slice(py::none(), lengths[i++])));
    return out;
}

}  // namespace

PYBIND11_MODULE(token_search, m) {
    mod.init(m);
    py::object torch = py::module_::import("torch");
    py::object typing = py::module_::import("typing");
    m.attr("torch") = torch;
    m.attr("nn") = torch.attr("nn");
    for (const char* name : {"Tuple", "Optional", "List", "Callable"}) m.attr(name) = typing.attr(name);
    st = new State{torch,
                   torch.attr("Tensor"),
                   torch.attr("bool"),
                   torch.attr("long"),
                   torch.attr("float"),
                   torch.attr("float64"),
                   torch.attr("float32"),
                   py::float_(kNegInf)};

    // Settled once, when the class is created.
    py::str default_device(native::to_bool(torch.attr("cuda").attr("is_available")()) ? "cuda" : "cpu");

    auto flt = [](const char* name, double v) { return Param(name).annot("float").dflt(v); };
    native::ClassBuilder(mod, "SequenceGenerator", py::make_tuple(),
                         "Extends batches of token prefixes by greedy, sampling or beam search over a\n"
                         "next-token scorer.")
        .def("__init__",
             {"self", Param("score_fn").annot("Callable"), Param("tokenizer").annot("'Q7Tokenizer'"),
              Param("max_length").annot("int"), Param("device").annot("str").dflt(py::object(default_device))},
             __init__)
        .def("_apply_repeat_penalty", {"self", "logits", "sequences", flt("penalty", 1.0)}, _apply_repeat_penalty,
             "Divides the positive logits of the ids present in each row by `penalty` and multiplies the others\n"
             "by it, in place; returns `logits`.")
        .def("_filter_logits",
             {"self", "logits", flt("temperature", 1.0), Param("top_k").annot("int").dflt(0), flt("top_p", 1.0)},
             _filter_logits, "Returns new logits: divided by the temperature, then top-k and top-p filtered.")
        .def("generate_greedy", {"self", "x", flt("temperature", 1.0), flt("repeat_penalty", 1.0)}, generate_greedy,
             "Extends each row of x by its most probable token until it ends or max_length is reached;\n"
             "returns (sequences, scores).")
        .def("generate_beam",
             {"self", "x", Param("beam_width").annot("int"), flt("temperature", 1.0), flt("repeat_penalty", 1.0)},
             generate_beam,
             "Beam search; returns (sequences (batch, beam_width, max_length), scores (batch, beam_width)),\n"
             "best first.")
        .def("generate_sample",
             {"self", "x", flt("temperature", 1.0), Param("top_k").annot("int").dflt(0), flt("top_p", 1.0)},
             generate_sample,
             "Extends each row of x by tokens drawn from the filtered distribution; returns (sequences, scores).")
        .def_static("post_process_sequence", {"seq", Param("tokenizer").annot("'Q7Tokenizer'")}, post_process_sequence,
                    "Cuts sequences after their first end-of-sequence token: a tensor for one row, a list of\n"
                    "views for a batch.")
        .finish();
}
