// velmora.decoding.token_search: greedy, sampling and beam search over a
// next-token scorer, with repetition penalty, temperature, top-k and top-p.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "native/native.hpp"

namespace py = pybind11;
using namespace native::literals;
using native::floordiv;
using native::None;
using native::Obj;
using native::Param;
using native::sl;
using native::tup;

namespace {

// Defines SequenceGenerator, which extends batches of token-id prompts step by step using a
// caller-supplied scorer. Each search first runs the shared checks on its arguments. Greedy search
// and sampling then share one loop, while beam search runs its own, keeping the sequences in
// device tensors and a host copy of the beam scores that drives the bookkeeping of finished
// hypotheses. Every step reads score_fn afresh and checks the shape of what it returns. It reaches
// the repetition penalty and the top-k/top-p filter through attribute lookup on self, so
// Python-level overrides of those methods take effect. The torch objects in State are fetched once
// at import.
native::Module mod;

// Filled once by the module init; dtypes are compared against these objects by identity.
struct State {
    Obj torch;
    Obj tensor;  // torch.Tensor
    Obj bool_, long_, float_, float64, float32;
    Obj neg_inf;  // float('-inf')
};
State* st;

// The host-side mark of a dead beam, tested with exact equality.
constexpr double kNegInf = -std::numeric_limits<double>::infinity();

// ---- helpers ----------------------------------------------------------------------------

// A loop bound: operator.index(v), clamped to the range of long long.
long long as_count(Obj v) {
    int overflow = 0;
    return v.to_index(&overflow);
}

// Checks shared by the three searches, in their order.
void check_prefix(Obj x) {
    // isinstance accepts Tensor subclasses, and dim() must be exactly 2.
    if (!native::isinstance(x, st->tensor)) native::raise(PyExc_TypeError, "Input x must be a torch tensor");
    if (x.call("dim"_n).to_index() != 2)
        native::raise(PyExc_ValueError, "Input x must be 2-dimensional (batch_size, seq_len)");
}

void check_length(Obj max_length, Obj length) {
    // The comparison runs on the Python objects, so a max_length equal to the prompt length passes
    // and gives a search of no steps.
    if (max_length < length) native::raise(PyExc_ValueError, "max_length must be >= input sequence length");
}

// Every search divides by the temperature: zero or less would give NaN scores.
// NaN itself passes, as sampling has always let it.
void check_temperature(double temperature) {
    // Zero, negatives and minus infinity raise; positive infinity passes.
    if (!(temperature > 0) && !std::isnan(temperature)) native::raise(PyExc_ValueError, "temperature must be > 0");
}

// The scorer gives one row of logits per row it was given, the vocabulary along
// the last dimension (a 1-D result is one row); beam search also knows the
// vocabulary size (`width`, negative when unknown). A result that broadcast
// into rows it never scored would pass for a search of every row, so it is
// refused here. Only the shape is read; a result that is no tensor fails, as
// before, in the operations that use it.
void check_logits(Obj logits, long long rows, long long width) {
    if (!native::isinstance(logits, st->tensor)) return;
    Obj shape = logits.attr("shape"_n);
    const Py_ssize_t n = native::len(shape);
    // got multiplies every dimension but the last, and an overflow fails the check; last keeps the
    // final dimension. Shape (2, 3, 41) gives 6 rows of 41. For (41,) the loop only sets last, so
    // it counts as one row. A 0-d tensor fails because n is 0.
    long long got = 1, last = -1;
    bool ok = n > 0;
    for (Py_ssize_t i = 0; ok && i < n; ++i) {
        const long long d = as_count(native::item_at(shape, i));
        if (i + 1 < n)
            ok = !__builtin_mul_overflow(got, d, &got);
        else
            last = d;
    }
    // Greedy search and sampling pass a width of -1, so only the row count is compared for them.
    if (ok && got == rows && (width < 0 || last == width)) return;
    native::raise(PyExc_ValueError,
                  native::str_cat("score_fn returned logits of shape ", native::repr(py::tuple(py::list(shape))), " for ", std::to_string(rows),
                                  rows == 1 ? " row" : " rows", "; expected (", std::to_string(rows), ", ",
                                  width < 0 ? std::string("V") : std::to_string(width), ")"));
}

// Logits divided by the temperature. Dividing floating logits by exactly 1.0
// changes no value, so that copy is skipped.
Obj scaled(Obj logits, double temperature, Obj temperature_obj) {
    // Integer logits are always divided, which gives a floating result. The object returned here
    // may be the caller's own tensor.
    if (temperature == 1.0 && logits.call("is_floating_point"_n)) return logits;
    return logits / temperature_obj;
}

// A tensor of a subclass (a scorer may return one) is read through its list
// form: its own methods decide what its data are, so no memory is read behind them.
void read_listed(Obj top_scores, Obj tokens, size_t n, std::vector<double>& scores, std::vector<long long>& toks) {
    auto listed = [n](Obj t) {
        // Flattening lets scores of shape (batch, width) be read in the same flat order as the
        // beams.
        Obj flat = t.call("reshape"_n, -1).call("tolist"_n);
        const Py_ssize_t got = native::len(flat);
        if (static_cast<size_t>(got) != n)
            native::raise(PyExc_ValueError, native::str_cat("a beam step gave ", std::to_string(got), " values for ",
                                                            std::to_string(n), " beams"));
        return flat;
    };
    Obj s = listed(top_scores), k = listed(tokens);
    for (size_t i = 0; i < n; ++i) {
        const auto at = static_cast<Py_ssize_t>(i);
        scores[i] = native::to_double(native::item_at(s, at));
        // Token ids read this way go through operator.index, so a float-valued id raises.
        toks[i] = Obj(native::item_at(k, at)).to_index();
    }
}

// Copies the n values of a CPU tensor of T into out, when its memory holds
// exactly that (what a TorchFunctionMode hands back may not); false otherwise.
template <class T, class Out>
bool copy_host(Obj t, size_t n, Out* out) {
    native::HostArray<T> a = native::tensor_values<T>(t);
    const T* p = a.values(static_cast<Py_ssize_t>(n));
    if (p) std::copy(p, p + n, out);
    return p != nullptr;
}

// The scores and tokens that one beam step selected, on the host. CPU tensors
// are read where they are; others come over in one transfer. What does not
// hold the values it should is read as Python reads it.
void read_step(Obj top_scores, Obj tokens, size_t n, std::vector<double>& scores, std::vector<long long>& toks) {
    scores.resize(n);
    toks.resize(n);
    // With no beams there is nothing to read; the vectors are still sized to n first.
    if (n == 0) return;
    if (!native::is_type(top_scores, st->tensor) || !native::is_type(tokens, st->tensor))
        return read_listed(top_scores, tokens, n, scores, toks);
    bool read;
    if (top_scores.attr("is_cpu"_n) && tokens.attr("is_cpu"_n)) {
        Obj dtype = top_scores.attr("dtype"_n);
        // float32 scores are widened element by element while they are copied into the double
        // vector. Other dtypes are first converted to float64 by torch.
        if (dtype.is(st->float32)) {
            read = copy_host<float>(top_scores, n, scores.data());
        } else {
            Obj s = dtype.is(st->float64) ? top_scores : top_scores.call("to"_n, st->float64);
            read = copy_host<double>(s, n, scores.data());
        }
        Obj t = tokens.attr("dtype"_n).is(st->long_) ? tokens : tokens.call("to"_n, st->long_);
        // Once the scores have failed to read, the token copy is skipped and both are read again
        // below.
        read = read && copy_host<long long>(t, n, toks.data());
    } else {
        // Both tensors become flat float64 and are concatenated, so a single .cpu() call moves
        // them. The first n values are scores and the next n are token ids.
        auto as_doubles = [](Obj t) { return t.call("reshape"_n, -1).call("to"_n, st->float64); };
        Obj s = as_doubles(top_scores), k = as_doubles(tokens);
        Obj packed = st->torch.call("cat"_n, tup(s, k)).call("cpu"_n);
        native::HostArray<double> a = native::tensor_values<double>(packed);
        const double* p = a.values(static_cast<Py_ssize_t>(2 * n));
        read = p != nullptr;
        if (read) {
            std::copy(p, p + n, scores.begin());
            for (size_t i = 0; i < n && read; ++i) {
                const double v = p[n + i];
                // Magnitudes from 2^63 up, and NaN, fail this test. That keeps the cast defined
                // and sends the step to the list path.
                read = std::fabs(v) < 0x1p63;  // a token id, as a long long
                if (read) toks[i] = static_cast<long long>(v);
            }
        }
    }
    // The list path rereads both arrays, overwriting anything copied before the failure.
    if (!read) read_listed(top_scores, tokens, n, scores, toks);
}

Obj index_tensor(const std::vector<long long>& v, Obj device) {
    // Builds an int64 index tensor on the given device from host ids; it serves index_fill_,
    // index_select and index_copy_.
    return st->torch.call("tensor"_n, native::list_of(v), "dtype"_kw = st->long_, "device"_kw = device);
}

// ---- SequenceGenerator ------------------------------------------------------------------

void __init__(Obj self, Obj score_fn, Obj tokenizer, Obj max_length, Obj device) {
    // Converted as int() converts, so 7.9 becomes 7, and a value int() rejects raises here.
    max_length = native::to_int(max_length, "max_length");
    // device is only checked to be a str and then stored; the searches never read it.
    native::expect<py::str>(device, "device");
    self.set_attr("score_fn"_n, score_fn);
    self.set_attr("tokenizer"_n, tokenizer);
    self.set_attr("max_length"_n, max_length);
    self.set_attr("device"_n, device);
}

Obj _apply_repeat_penalty(Obj /*self*/, Obj logits, Obj sequences, Obj penalty) {
    const double p = penalty.to_double();
    // A penalty of exactly 1.0 returns the input unchanged without building any tensor.
    if (p == 1.0) return logits;
    // The row count is used only to spot an empty input. For 2-D logits it is the batch size.
    // Otherwise, as in beam search with (B, W, V) logits and (B, W, t) sequences, it is B times W.
    long long rows = sequences.call("size"_n, 0).to_index();
    if (logits.call("dim"_n).to_index() != 2) rows *= sequences.call("size"_n, 1).to_index();
    if (rows == 0) return logits;
    // This is checked only after the empty case, so a zero penalty on an empty batch returns the
    // logits untouched. Otherwise it raises the same error as 1.0 / 0.0 does in Python.
    if (p == 0.0) native::raise(PyExc_ZeroDivisionError, "float division");
    // Every id present in a row, whatever its count, marks its logit once; the
    // others are divided by one, which leaves them exactly as they were.
    const Obj& torch = st->torch;
    Obj present_ids = sequences.call("to"_n, st->long_);
    Obj absent = torch.call("ones_like"_n, logits, "dtype"_kw = st->bool_);
    // absent starts all true, and scatter_ clears the cell of every id in the row along the
    // vocabulary dimension, so sequences must share the leading shape of logits. Repeated ids
    // clear the same cell.
    absent.call("scatter_"_n, -1, present_ids, false);
    Obj dtype = logits.attr("dtype"_n), device = logits.attr("device"_n);
    // The divisors are 0-d tensors of the logits' dtype and device, so where keeps that dtype.
    auto filled = [&](double v) { return torch.call("tensor"_n, v, "dtype"_kw = dtype, "device"_kw = device); };
    Obj positive = logits > 0;
    Obj above = filled(p), below = filled(1.0 / p);
    // With penalty 2, a present logit of 4 becomes 4 / 2 = 2, and one of -4 becomes -4 / 0.5 = -8.
    // A zero logit stays zero.
    Obj divisor = torch.call("where"_n, positive, above, below);
    divisor.call("masked_fill_"_n, absent, 1);
    // This works in place: the tensor the scorer returned is changed and also returned.
    logits.call("div_"_n, divisor);
    return logits;
}

Obj _filter_logits(Obj /*self*/, Obj logits, Obj temperature, Obj top_k, Obj top_p) {
    const double temp = temperature.to_double();
    top_k = native::to_int(top_k, "top_k");
    const double p = top_p.to_double();
    const Obj& torch = st->torch;
    // The division makes a new tensor, so the masked_fill_ calls below leave the caller's logits
    // as they were.
    logits = logits / temp;
    if (top_k > 0) {
        Obj vocab = logits.call("size"_n, -1);
        // k is clamped to the vocabulary size: with top_k 50 over 41 classes, every class stays.
        Obj k = top_k < vocab ? top_k : vocab;
        Obj top_values = native::unpack<2>(torch.call("topk"_n, logits, k))[0];
        // The threshold is the kth largest value of each row. Values tied with it all survive, so
        // more than k may remain.
        Obj remove = logits < top_values[tup(py::ellipsis(), sl(-1, None))];
        logits.call("masked_fill_"_n, remove, st->neg_inf);
    }
    // A top_p of exactly 1.0 skips the nucleus filter.
    if (p < 1.0) {
        Obj log_probs = torch.call("log_softmax"_n, logits, -1);
        auto [sorted, order] = native::unpack<2>(torch.call("sort"_n, log_probs, "descending"_kw = true));
        Obj cumulative = torch.call("cumsum"_n, torch.call("exp"_n, sorted), -1);
        // Sorted probabilities 0.5, 0.3, 0.2 with top_p 0.7 give cumulative sums 0.5, 0.8, 1.0, so
        // remove is F, T, T. After the shift it is F, F, T, and the first two tokens are kept.
        // Position 0 is always kept, so at least one token survives.
        Obj remove = cumulative > p;
        // Shift right by one: a token goes once the tokens above it already exceed top_p.
        Obj shifted = remove[tup(py::ellipsis(), sl(None, -1))].call("clone"_n);
        remove.set_item(tup(py::ellipsis(), sl(1, None)), shifted);
        remove.set_item(tup(py::ellipsis(), 0), 0);
        // order maps each sorted position to its vocabulary index, so scattering the mask through
        // it puts each flag back on its own token.
        Obj in_vocab_order = remove.call("scatter"_n, -1, order, remove);
        logits.call("masked_fill_"_n, in_vocab_order, st->neg_inf);
    }
    return logits;
}

enum class Pick { Greedy, Sample };

// Greedy search and sampling: one token per row and step until every row has
// ended or the length limit is reached.
Obj extend(Obj self, Obj x, Obj max_length, Pick pick, double temperature, Obj temperature_obj, Obj penalty, Obj top_k,
           Obj top_p) {
    const Obj& torch = st->torch;
    Obj tokenizer = self.attr("tokenizer"_n);
    Obj batch = x.call("size"_n, 0);
    Obj device = x.attr("device"_n);
    // Scores use torch's default floating dtype and accumulate only while a row is unfinished.
    Obj scores = torch.call("zeros"_n, batch, "device"_kw = device);
    Obj finished = torch.call("zeros"_n, batch, "dtype"_kw = st->bool_, "device"_kw = device);
    Obj pad_token = tokenizer.attr_or("pad_id"_n, 0);
    // The search runs at most max_length minus the prompt length steps; the callers have checked
    // that this is not negative.
    const long long budget = as_count(max_length - x.call("size"_n, 1));
    const long long rows = batch.to_index();
    Obj pad_tensor;
    for (long long step = 0; step < budget; ++step) {
        // torch's all() is true for an empty tensor, so a batch of zero rows runs no step and is
        // returned as given.
        if (finished.call("all"_n)) break;
        // score_fn is read at every step, so a replacement between calls takes effect.
        Obj logits = self.attr("score_fn"_n)(x);
        check_logits(logits, rows, -1);
        Obj log_probs, next_tokens, token_scores;
        if (pick == Pick::Greedy) {
            // Calling through self reaches a subclass's override of the penalty.
            logits = self.call("_apply_repeat_penalty"_n, logits, x, penalty);
            logits = scaled(logits, temperature, temperature_obj);
            log_probs = torch.call("log_softmax"_n, logits, -1);
            // max over the last dimension gives each row's best log-probability and its index.
            auto [best, index] = native::unpack<2>(torch.call("max"_n, log_probs, -1));
            token_scores = best;
            next_tokens = index;
        } else {
            // Sampling applies no repetition penalty. Filtering builds new logits, so the scorer's
            // tensor is left untouched.
            Obj filtered = self.call("_filter_logits"_n, logits, temperature_obj, top_k, top_p);
            log_probs = torch.call("log_softmax"_n, filtered, -1);
            Obj probs = torch.call("exp"_n, log_probs);
            next_tokens = torch.call("multinomial"_n, probs, 1).call("squeeze"_n, -1);
            token_scores = log_probs.call("gather"_n, 1, next_tokens.call("unsqueeze"_n, -1)).call("squeeze"_n, -1);
        }
        // A row adds the score of every token up to and including eos, because finished is updated
        // only after this line.
        scores = torch.call("where"_n, finished, scores, scores + token_scores);
        Obj is_eos = next_tokens == tokenizer.attr("eos_id"_n);
        if (step == 0) pad_tensor = torch.call("tensor"_n, pad_token, "device"_kw = device);
        // Rows that ended at an earlier step receive pad_id in place of the chosen token, whatever
        // it was.
        next_tokens = torch.call("where"_n, finished, pad_tensor, next_tokens);
        finished = finished | is_eos;
        // x grows by one column per step, so the result has L plus the number of steps run as its
        // column count.
        x = torch.call("cat"_n, tup(x, next_tokens.call("unsqueeze"_n, 1)), 1);
    }
    return tup(x, scores);
}

Obj generate_greedy(Obj self, Obj x, Obj temperature, Obj repeat_penalty) {
    const double temp = temperature.to_double();
    const double penalty = repeat_penalty.to_double();
    check_prefix(x);
    Obj max_length = self.attr("max_length"_n);
    check_length(max_length, x.call("size"_n, 1));
    check_temperature(temp);
    // The values passed on are rebuilt from the converted doubles, so any real number reaches the
    // tensors as a Python float. Greedy search passes no top_k or top_p.
    return extend(self, x, max_length, Pick::Greedy, temp, native::obj(temp), native::obj(penalty), None, None);
}

Obj generate_sample(Obj self, Obj x, Obj temperature, Obj top_k, Obj top_p) {
    const double temp = temperature.to_double();
    top_k = native::to_int(top_k, "top_k");
    const double p = top_p.to_double();
    check_prefix(x);
    Obj max_length = self.attr("max_length"_n);
    check_length(max_length, x.call("size"_n, 1));
    check_temperature(temp);
    // A top_k of 0 means no top-k filtering.
    if (top_k < 0) native::raise(PyExc_ValueError, "top_k must be >= 0");
    // A NaN top_p fails this test, because every comparison with NaN is false.
    if (!(0 < p && p <= 1.0)) native::raise(PyExc_ValueError, "top_p must be > 0 and <= 1.0");
    return extend(self, x, max_length, Pick::Sample, temp, native::obj(temp), None, top_k, native::obj(p));
}

// A finished hypothesis, or a live one at the end: its score and where its
// tokens are (row `row` of a finished chunk, or of the live beams).
struct Hypothesis {
    double score;
    long long source;  // index into the finished chunks; -1 for the live beams
    long long row;
};

// stable_sort keeps equal scores in insertion order. Earlier finished hypotheses come before later
// ones, and in the final assembly finished ones come before live beams.
void sort_best_first(std::vector<Hypothesis>& v) {
    std::stable_sort(v.begin(), v.end(), [](const Hypothesis& p, const Hypothesis& q) { return p.score > q.score; });
}

Obj generate_beam(Obj self, Obj x, Obj beam_width, Obj temperature, Obj repeat_penalty) {
    beam_width = native::to_int(beam_width, "beam_width");
    const double temp = temperature.to_double();
    const double penalty = repeat_penalty.to_double();
    check_prefix(x);
    if (beam_width < 1) native::raise(PyExc_ValueError, "beam_width must be >= 1");
    Obj max_length = self.attr("max_length"_n);
    Obj batch = x.call("size"_n, 0), length = x.call("size"_n, 1);
    check_length(max_length, length);
    check_temperature(temp);

    const Obj& torch = st->torch;
    const Obj& neg_inf = st->neg_inf;
    Obj tokenizer = self.attr("tokenizer"_n);
    Obj vocab = tokenizer.attr("num_classes"_n);
    Obj eos = tokenizer.attr("eos_id"_n);
    Obj pad = tokenizer.attr_or("pad_id"_n, 0);
    Obj temperature_obj = native::obj(temp), penalty_obj = native::obj(penalty);
    // B times W is the number of flat beam rows and must fit in a long long.
    const long long B = batch.to_index(), L = length.to_index(), W = beam_width.to_index();
    long long beams;
    if (B < 0 || __builtin_mul_overflow(B, W, &beams))
        native::raise(PyExc_OverflowError, "batch size times beam_width does not fit in an index");
    const size_t n = static_cast<size_t>(beams);
    Obj rows = native::obj(beams);
    Obj device = x.attr("device"_n);
    const bool on_cpu = static_cast<bool>(x.attr("is_cpu"_n));

    // Row b * W + w of the flat (B * W, length) sequences holds beam w of batch row b.
    Obj current = x.call("unsqueeze"_n, 1).call("repeat"_n, 1, beam_width, 1).call("view"_n, rows, length);
    Obj current_scores = torch.call("full"_n, tup(batch, beam_width), neg_inf, "device"_kw = device);
    // Only beam 0 of each row starts at 0, and the others start at minus infinity. The first step
    // therefore draws its W candidates from one copy of the prompt rather than W identical ones.
    // With W = 3 a row starts as 0, -inf, -inf.
    current_scores.call("select"_n, 1, 0).call("fill_"_n, 0.0);
    // The same scores on the host: a beam is dead when its score is minus infinity.
    std::vector<double> host(n, kNegInf);
    for (long long b = 0; b < B; ++b) host[static_cast<size_t>(b * W)] = 0.0;
    std::vector<std::vector<Hypothesis>> finished(static_cast<size_t>(B));
    std::vector<Obj> chunks;  // copies of the hypotheses that finished at one step
    std::vector<long long> chunk_lengths;
    // A non-numeric eos_id gives NaN, which equals no token id, so no beam is ever recorded as
    // finished.
    const double eos_value = native::is_number(eos) ? eos.to_double() : std::numeric_limits<double>::quiet_NaN();

    const long long budget = as_count(max_length - length);
    // t is the current column count of the sequences, starting at the prompt length.
    long long t = L;
    Obj offsets, vocab_obj, candidates_width;
    long long vocab_size = 0;
    std::vector<double> top;
    std::vector<long long> tokens_host;
    std::vector<long long> eos_rows, dead_rows;
    for (long long step = 0; step < budget; ++step) {
        // num_classes is read at the first step only, so a search with no steps never needs it.
        // offsets holds b * W for each batch row, with shape (B, 1).
        if (step == 0) {
            vocab_size = vocab.to_index();
            vocab_obj = native::obj(vocab_size);
            candidates_width = native::obj(W * vocab_size);
            offsets = torch.call("arange"_n, batch, "device"_kw = device)
                          .call("unsqueeze"_n, 1)
                          .call("__mul__"_n, beam_width);
        }
        Obj logits = self.attr("score_fn"_n)(current);
        check_logits(logits, beams, vocab_size);
        // The flat logits become (B, W, V) and the sequences (B, W, t), so the penalty sees
        // matching shapes and topk can later choose across all beams of a batch row.
        logits = logits.call("view"_n, batch, beam_width, vocab);
        Obj current3 = current.call("view"_n, batch, beam_width, t);
        logits = self.call("_apply_repeat_penalty"_n, logits, current3, penalty_obj);
        logits = scaled(logits, temp, temperature_obj);
        Obj log_probs = torch.call("log_softmax"_n, logits, -1);
        Obj previous = current_scores.call("unsqueeze"_n, -1);
        // The log-probabilities are a fresh tensor: the totals reuse it when no promotion is needed.
        Obj totals = log_probs.attr("dtype"_n).is(current_scores.attr("dtype"_n)) ? log_probs.call("add_"_n, previous)
                                                                                  : previous + log_probs;
        // Every continuation of a dead beam is dead. On the CPU only those rows are
        // written; elsewhere a mask built on the device avoids a copy from the host.
        dead_rows.clear();
        for (size_t i = 0; i < n; ++i)
            if (host[i] == kNegInf) dead_rows.push_back(static_cast<long long>(i));
        // Adding minus infinity gives NaN where a log-probability is NaN or plus infinity. Dead
        // rows are therefore set to minus infinity again rather than left to the addition.
        if (!dead_rows.empty()) {
            if (on_cpu)
                totals.call("view"_n, rows, vocab_obj)
                    .call("index_fill_"_n, 0, index_tensor(dead_rows, device), neg_inf);
            else
                totals.call("masked_fill_"_n, previous == neg_inf, neg_inf);
        }
        Obj flat_totals = totals.call("view"_n, batch, candidates_width);
        // topk over (B, W * V) chooses W candidates per batch row from all of its beams together.
        auto [top_scores, positions] = native::unpack<2>(flat_totals.call("topk"_n, beam_width, -1));
        Obj tokens = positions % vocab_obj;
        // A flat position p is beam p // V with token p % V, and adding b * W gives the flat
        // parent row. With V = 41, W = 3 and batch row 1, position 85 is beam 2 with token 3, so
        // the parent row is 5.
        Obj parents = (floordiv(positions, vocab_obj) + offsets).call("view"_n, -1);
        Obj kept = current.call("index_select"_n, 0, parents);
        Obj next = torch.call("cat"_n, tup(kept, tokens.call("view"_n, rows, 1)), 1);
        ++t;

        // Finished-hypothesis bookkeeping on the host, from one read of the step's choices.
        read_step(top_scores, tokens, n, top, tokens_host);
        eos_rows.clear();
        for (size_t i = 0; i < n; ++i)
            if (static_cast<double>(tokens_host[i]) == eos_value) eos_rows.push_back(static_cast<long long>(i));
        Obj next_scores = top_scores;
        if (!eos_rows.empty()) {
            // Beams that chose eos are copied, eos included, into a new chunk. t, the chunk's
            // column count, is kept alongside it.
            chunks.push_back(next.call("index_select"_n, 0, index_tensor(eos_rows, device)));
            chunk_lengths.push_back(t);
            // On the device those beams score minus infinity, so they are not extended; the host
            // mirror is set to match below.
            next_scores = top_scores.call("masked_fill"_n, tokens == eos, neg_inf);
        }
        // This index is valid only when this step pushed a chunk, which is the only case in which
        // it is used.
        const long long chunk = static_cast<long long>(chunks.size()) - 1;
        size_t k = 0;
        for (long long b = 0; b < B; ++b) {
            auto& done = finished[static_cast<size_t>(b)];
            for (long long w = 0; w < W; ++w) {
                const size_t i = static_cast<size_t>(b * W + w);
                // eos_rows and i both ascend, so k tracks both the next ended beam and its row in
                // the chunk.
                if (k < eos_rows.size() && eos_rows[k] == static_cast<long long>(i)) {
                    // The recorded score includes the eos token's log-probability.
                    done.push_back({top[i], chunk, static_cast<long long>(k)});
                    host[i] = kNegInf;
                    ++k;
                } else {
                    host[i] = top[i];
                }
            }
            // Only the W best are kept: with W = 2 and three finished, the lowest is dropped, and
            // among equal scores the later one goes.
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
            // A row keeps the search going while it has fewer than W finished hypotheses, or while
            // it has a live beam and no NaN score among its beams. With W = 2, a row holding two
            // finished hypotheses and one live beam keeps going; once its beams are all dead, it
            // no longer holds the search open.
            if ((live && !nan) || finished[static_cast<size_t>(b)].size() < static_cast<size_t>(W)) go_on = true;
        }
        if (!go_on) break;
    }

    // Final assembly: per row the W best of the finished and the live hypotheses.
    Obj dtype = x.attr("dtype"_n);
    // Slots that no hypothesis fills stay all zero.
    Obj final_sequences =
        torch.call("zeros"_n, tup(batch, beam_width, max_length), "dtype"_kw = dtype, "device"_kw = device);
    const long long M = max_length.to_index();
    // The scores of unfilled slots stay minus infinity.
    std::vector<double> final_scores(n, kNegInf);
    const size_t live_source = chunks.size();
    // Index chunks.size() stands for the live beams. source_offset stays -1 until that source is
    // appended to sources. After that it is the row at which the source starts in the
    // concatenation, so offset plus row selects a hypothesis.
    std::vector<long long> source_offset(chunks.size() + 1, -1);
    py::list sources;
    long long stacked = 0;
    std::vector<long long> picked, slots;
    std::vector<Hypothesis> candidates;
    for (long long b = 0; b < B; ++b) {
        candidates = finished[static_cast<size_t>(b)];
        for (long long w = 0; w < W; ++w) {
            const double s = host[static_cast<size_t>(b * W + w)];
            // Live beams with a score above minus infinity join the candidates, pointing at their
            // flat row in current.
            if (s != kNegInf) candidates.push_back({s, -1, b * W + w});
        }
        sort_best_first(candidates);
        // Fewer than W candidates leaves the remaining slots of the row unfilled.
        const size_t keep = std::min(candidates.size(), static_cast<size_t>(W));
        for (size_t j = 0; j < keep; ++j) {
            const Hypothesis& h = candidates[j];
            const size_t src = h.source < 0 ? live_source : static_cast<size_t>(h.source);
            if (source_offset[src] < 0) {
                Obj tensor = src == live_source ? current : chunks[src];
                const long long len = src == live_source ? t : chunk_lengths[src];
                // Pads the columns on the right with pad_id up to max_length; the pair (0, M -
                // len) pads only the end of the last dimension. A chunk of length 7 with
                // max_length 10 gains 3 pad columns.
                if (len < M) tensor = torch.call("constant_pad_nd"_n, tensor, native::list_of(0, M - len), pad);
                source_offset[src] = stacked;
                // Each source is padded and appended once, however many hypotheses use it.
                stacked += tensor.call("size"_n, 0).to_index();
                sources.append(tensor);
            }
            final_scores[static_cast<size_t>(b * W) + j] = h.score;
            picked.push_back(source_offset[src] + h.row);
            slots.push_back(b * W + static_cast<long long>(j));
        }
    }
    if (!picked.empty()) {
        Obj stack = native::len(sources) == 1 ? Obj(sources[0]) : torch.call("cat"_n, sources, 0);
        // The chosen rows are cast back to x's dtype and copied into slot b * W + j of the flat (B
        // * W, M) view.
        Obj chosen = stack.call("index_select"_n, 0, index_tensor(picked, device)).call("to"_n, dtype);
        final_sequences.call("view"_n, rows, max_length).call("index_copy_"_n, 0, index_tensor(slots, device), chosen);
    }
    // float_ is torch.float, so the scores are float32 even though the host computed them in
    // double.
    Obj scores = torch.call("tensor"_n, native::list_of(final_scores), "dtype"_kw = st->float_, "device"_kw = device)
                     .call("view"_n, batch, beam_width);
    return tup(final_sequences, scores);
}

Obj post_process_sequence(Obj seq, Obj tokenizer) {
    const bool one_row = seq.call("dim"_n).to_index() == 1;
    Obj eos = tokenizer.attr("eos_id"_n);
    const Obj& torch = st->torch;
    if (one_row) {
        // nonzero lists each eos position, and the cut keeps the first one. A row without eos is
        // returned as it is.
        Obj positions = torch.call("nonzero"_n, seq == eos);
        if (positions.call("numel"_n).to_index() == 0) return seq;
        const long long end = positions[0].call("item"_n).to_index() + 1;
        return seq[sl(None, end)];
    }
    Obj eos_mask = seq == eos;
    // Per row, running counts the eos tokens seen so far. Keeping the cells where it equals 1 and
    // the token is eos marks only the first eos. before_end is zero up to that eos, so seq_mask
    // covers it and everything before it. For the row 5, 2, 7, 2 with eos 2, the first-eos mask is
    // 0, 1, 0, 0, before_end is 0, 1, 1, 1 and seq_mask is 1, 1, 0, 0, so the kept length is 2.
    Obj running = eos_mask.call("float"_n).call("cumsum"_n, "dim"_kw = 1);
    eos_mask = (running == 1) & eos_mask;
    Obj before_end = eos_mask.call("cumsum"_n, "dim"_kw = 1);
    Obj seq_mask = (before_end == 0) | eos_mask;
    Obj counts = seq_mask.call("sum"_n, "dim"_kw = 1);
    py::list lengths = counts.call("tolist"_n);
    Obj rows = seq.call("unbind"_n, 0);
    py::list out;
    Py_ssize_t i = 0;
    // Each row is sliced to its own length, so the rows of a batch may differ in length. A row
    // without eos keeps all its tokens.
    for (Obj row : rows) out.append(row[sl(None, native::item_at(lengths, i++))]);
    return out;
}

}  // namespace

PYBIND11_MODULE(token_search, m) {
    mod.init(m);
    Obj torch = native::import("torch"), typing = native::import("typing");
    // Module attributes for the names that the string annotations below use.
    mod.set("torch", torch);
    mod.set("nn", torch.attr("nn"_n));
    for (const char* name : {"Tuple", "Optional", "List", "Callable"}) mod.set(name, typing.attr(py::str(name)));
    st = new State{torch,
                   torch.attr("Tensor"_n),
                   torch.attr("bool"_n),
                   torch.attr("long"_n),
                   torch.attr("float"_n),
                   torch.attr("float64"_n),
                   torch.attr("float32"_n),
                   native::obj(kNegInf)};

    // Settled once, when the class is created.
    const char* default_device = torch.attr("cuda"_n).call("is_available"_n) ? "cuda" : "cpu";

    // Float parameters share the "float" annotation and take a default.
    auto flt = [](const char* name, double v) { return Param(name).annot("float").dflt(v); };
    native::ClassBuilder(mod, "SequenceGenerator", py::make_tuple(),
                         "Extends batches of token prefixes by greedy, sampling or beam search over a\n"
                         "next-token scorer.\n\n"
                         "score_fn is read at every step, so it may be assigned after construction and\n"
                         "replaced between calls. It is called with one positional argument, the token ids\n"
                         "so far: an int64 tensor (rows, current length) on the device of the prompts. It\n"
                         "returns unnormalised next-token logits (rows, vocabulary) in the same row order;\n"
                         "beam search needs exactly the tokenizer's num_classes columns, and the repetition\n"
                         "penalty may change the returned tensor in place. Each search checks the rows of every\n"
                         "result (the dimensions before the last; a 1-D result is one row) and, in beam search,\n"
                         "its width, and raises ValueError for another shape. The rows are the batch rows for\n"
                         "generate_greedy and generate_sample, and batch rows times beam width for\n"
                         "generate_beam: row b * beam_width + w holds beam w of batch row b. A scorer over\n"
                         "an encoder-decoder model repeats each utterance's encoder output and padding\n"
                         "mask for its beams:\n\n"
                         "    enc, mask = enc.repeat_interleave(W, dim=0), mask.repeat_interleave(W, dim=0)\n"
                         "    generator.score_fn = lambda prefixes: model.score(prefixes, enc, mask)\n\n"
                         "An exception the scorer raises propagates unchanged; no partial result is returned.")
        .def("__init__",
             {"self", Param("score_fn").annot("Callable"), Param("tokenizer").annot("'Q7Tokenizer'"),
              Param("max_length").annot("int"), Param("device").annot("str").dflt(default_device)},
             __init__,
             "score_fn: the next-token scorer (see the class); None until one is assigned.\n"
             "tokenizer: any object with eos_id, pad_id (0 without one) and, for beam search, num_classes.\n"
             "max_length: the length a sequence may reach, the prompt included: a prompt of L tokens gets\n"
             "at most max_length - L new ones, and a longer prompt is refused (ValueError). Any number is\n"
             "taken, as int() takes it.\n"
             "device: a str, only stored: the searches work on the device of their x and create nothing on\n"
             "this one. The default is 'cuda' when CUDA was available when this module was imported, else\n"
             "'cpu'.\n\n"
             "x, the first argument of every search: the prompts, a 2-D tensor of token ids (batch, prompt\n"
             "length), int64 as the trainers give it; the scorer receives it and its extensions. Besides x\n"
             "the searches take (float parameters any real number, int parameters any number, truncated as\n"
             "int() does):\n"
             "    generate_greedy(x, temperature: float = 1.0, repeat_penalty: float = 1.0)\n"
             "    generate_sample(x, temperature: float = 1.0, top_k: int = 0, top_p: float = 1.0)\n"
             "    generate_beam(x, beam_width: int, temperature: float = 1.0, repeat_penalty: float = 1.0)")
        .def("_apply_repeat_penalty", {"self", "logits", "sequences", flt("penalty", 1.0)}, _apply_repeat_penalty,
             "Divides the positive logits of the ids present in each row by `penalty` and multiplies the others\n"
             "by it, in place; returns `logits`.")
        .def("_filter_logits",
             {"self", "logits", flt("temperature", 1.0), Param("top_k").annot("int").dflt(0), flt("top_p", 1.0)},
             _filter_logits, "Returns new logits: divided by the temperature, then top-k and top-p filtered.")
        .def("generate_greedy", {"self", "x", flt("temperature", 1.0), flt("repeat_penalty", 1.0)}, generate_greedy,
             "Extends each row of x by its most probable token until every row has ended or max_length is\n"
             "reached; returns (sequences, scores). score_fn receives the batch's rows, (batch, length).\n\n"
             "sequences: (batch, L + n), x followed by the n columns of the steps run (n = max_length - L\n"
             "unless every row ended sooner). A row ends at the tokenizer's eos_id; the columns after it\n"
             "hold its pad_id (0 without one). scores: (batch,) float32, per row the sum over its new\n"
             "tokens, eos_id included, of log_softmax(logits / temperature), the logits after the\n"
             "repetition penalty; no length normalisation.")
        .def("generate_beam",
             {"self", "x", Param("beam_width").annot("int"), flt("temperature", 1.0), flt("repeat_penalty", 1.0)},
             generate_beam,
             "Beam search; returns (sequences (batch, beam_width, max_length), scores (batch, beam_width)),\n"
             "best first.\n\n"
             "Each slot holds the row of x, a hypothesis' tokens up to and including eos_id (or up to\n"
             "max_length), then the tokenizer's pad_id (0 without one); a slot that no hypothesis filled\n"
             "is all 0 with score -inf. A score (float32) is the sum over the hypothesis' new tokens, eos_id\n"
             "included, of log_softmax(logits / temperature), the logits after the repetition penalty;\n"
             "no length normalisation.\n\n"
             "Every step calls score_fn once with the prefixes of all beams, (batch * beam_width, length),\n"
             "row b * beam_width + w holding beam w of batch row b (dead beams included; at the first\n"
             "step every beam of a row is its prompt); it must return logits\n"
             "(batch * beam_width, num_classes) in that row order.")
        .def("generate_sample",
             {"self", "x", flt("temperature", 1.0), Param("top_k").annot("int").dflt(0), flt("top_p", 1.0)},
             generate_sample,
             "Extends each row of x by tokens drawn from the filtered distribution; returns (sequences, scores).\n"
             "score_fn receives the batch's rows, (batch, length).\n\n"
             "sequences: as generate_greedy's, (batch, L + n), pad_id after each row's eos_id. scores:\n"
             "(batch,) float32, per row the sum over its new tokens, eos_id included, of the log-probability\n"
             "each was drawn with: log_softmax of logits / temperature after top-k and top-p filtering.")
        .def_static("post_process_sequence", {"seq", Param("tokenizer").annot("'Q7Tokenizer'")}, post_process_sequence,
                    "Cuts sequences after their first end-of-sequence token: a tensor for one row, a list of\n"
                    "views for a batch.")
        .finish();
}
