// velmora.model.acoustic_frontend: the speech front end. Two time-reduction
// stages (strided convolutions; bidirectional LSTMs with max-pooling over
// packed sequences) and SpeechEmbedding, which runs one or both of them.
#include "native/native.hpp"

namespace py = pybind11;
using namespace native::literals;
using native::floordiv;
using native::list_of;
using native::None;
using native::Obj;
using native::Param;
using native::tup;

namespace {

// Module handle shared by every function below. mod.global looks names up in the module namespace
// when it is called, so pack_padded_sequence, get_inputs, summary and the class names are resolved
// at call time. Those names only exist once PYBIND11_MODULE has run.
native::Module mod;

// Python objects fetched once at import and read by the methods, so no method imports anything
// itself.
struct State {
    Obj torch;
    Obj nn;
    Obj module_init;  // torch.nn.Module.__init__
    Obj long_dtype;   // torch.long
    // builtins.int; closest_factors calls it to truncate a float square root.
    Obj int_type;
};
// Allocated with new in PYBIND11_MODULE and never freed; it is null until the module has been
// imported.
State* st;

// ---- small helpers ---------------------------------------------------------

void check_positive(std::initializer_list<Obj> values) {
    // Each value is compared to 0 with Python's >, so any zero or negative value raises
    // ValueError, including one found after earlier values passed.
    for (const Obj& v : values)
        if (!(v > 0)) throw py::value_error("All dimension values must be positive");
}

void check_dropout(const Obj& rate) {
    // p must lie in [0, 1): 0.0 passes and 1.0 raises. NaN also raises, because both comparisons
    // are false.
    double p = rate.to_double();
    if (!(0.0 <= p && p < 1.0)) throw py::value_error("Dropout rate must be between 0 and 1");
}

// Swaps dims 1 and 2, turning (B, T, C) into (B, C, T). MaxPool1d pools the last dim, so this
// makes it pool over time.
Obj transpose12(const Obj& x) { return x.call("transpose"_n, 1, 2); }

// ---- closest_factors, shared by the three classes -------------------------

// The factor pair of n nearest its square root, larger first.
Obj closest_factors([[maybe_unused]] Obj self, Obj n) {
    // Starts at int(sqrt(n)) and steps down to the first divisor. For n=6, sqrt is about 2.449, so
    // factor is 2, 6 % 2 == 0 and the result is (3, 2). For a prime such as 7 the loop falls to 1,
    // giving (7, 1). For positive n the loop ends by factor 1 at the latest.
    Obj factor = st->int_type(native::pow(n, 0.5));
    while (n % factor != 0) factor = factor - 1;
    Obj other = floordiv(n, factor);
    // Orders the pair; for a perfect square such as 4 both are 2.
    Obj larger = other > factor ? other : factor;
    Obj smaller = other < factor ? other : factor;
    return tup(larger, smaller);
}

// ---- StackedBLSTMEmbedding ------------------------------------------------

Obj pool_params(const Obj& stride) {
    // Kernel equals stride, so windows do not overlap. With padding 0 and dilation 1 the length
    // formula reduces to floor(L / s), e.g. 1000 with s=3 gives 333. The same dict builds the
    // MaxPool1d and feeds calculate_pool_output_length, so the layer and the length arithmetic
    // stay in step.
    return native::dict_of("kernel_size"_kw = stride, "stride"_kw = stride, "padding"_kw = 0, "dilation"_kw = 1);
}

// Arguments are converted first. Then Module.__init__ runs before any set_attr, since torch needs
// it before submodules are assigned. Validation comes after that.
void blstm_init(Obj self, Obj input_dim, Obj hidden_dim, Obj output_dim, Obj time_reduction, Obj dropout) {
    input_dim = native::to_int(input_dim, "input_dim");
    hidden_dim = native::to_int(hidden_dim, "hidden_dim");
    output_dim = native::to_int(output_dim, "output_dim");
    time_reduction = native::to_int(time_reduction, "time_reduction");
    dropout = native::to_float(dropout);
    st->module_init(self);
    check_positive({input_dim, hidden_dim, output_dim, time_reduction});
    check_dropout(dropout);

    // Splits the total reduction into two pooling strides through self, e.g. 6 gives stride1=3 and
    // stride2=2.
    auto [stride1, stride2] = native::unpack<2>(self.call("closest_factors"_n, time_reduction));
    self.set_attr("stride1"_n, stride1);
    self.set_attr("stride2"_n, stride2);
    // The params dicts are built from the stored attributes, so they match the strides forward
    // will use.
    self.set_attr("pool1_params"_n, pool_params(self.attr("stride1"_n)));
    self.set_attr("pool2_params"_n, pool_params(self.attr("stride2"_n)));

    const Obj& nn = st->nn;
    // Each LSTM direction gets hidden_dim // 2 units. The forward and backward outputs are
    // concatenated, e.g. 256 becomes 128 + 128.
    Obj half = floordiv(hidden_dim, 2);
    auto lstm = [&](const Obj& in) {
        return nn.attr("LSTM"_n)(in, half, "num_layers"_kw = 1, "batch_first"_kw = true, "bidirectional"_kw = true);
    };
    self.set_attr("blstm1"_n, lstm(input_dim));
    // blstm2 takes hidden_dim features because pooling keeps the feature width of blstm1's output.
    self.set_attr("blstm2"_n, lstm(hidden_dim));
    Obj max_pool = nn.attr("MaxPool1d"_n);
    // Positional tuple is empty; the params dict is passed as keywords, giving
    // MaxPool1d(kernel_size=s, stride=s, padding=0, dilation=1).
    self.set_attr("pool1"_n, native::apply(max_pool, tup(), self.attr("pool1_params"_n)));
    self.set_attr("pool2"_n, native::apply(max_pool, tup(), self.attr("pool2_params"_n)));
    self.set_attr("linear_embed"_n, nn.attr("Linear"_n)(hidden_dim, output_dim));
    self.set_attr("dropout"_n, nn.attr("Dropout"_n)(dropout));
}

// floor((L + 2p - d(k - 1) - 1) / s) + 1, as int64.
Obj calculate_pool_output_length([[maybe_unused]] Obj self, Obj L_in, Obj pool_params) {
    // pool_params must be a dict; L_in may be a tensor, in which case the arithmetic below is
    // elementwise.
    native::expect<py::dict>(pool_params, "pool_params");
    // Worked example, L_in=1000 with kernel = stride = 3: 1000 + 0 - 1*2 - 1 = 997, then 997 // 3
    // = 332, plus 1 gives 333.
    Obj num = L_in + 2 * pool_params["padding"_n];
    Obj dilation = pool_params["dilation"_n];
    num = num - dilation * (pool_params["kernel_size"_n] - 1);
    num = num - 1;
    Obj out = floordiv(num, pool_params["stride"_n]) + 1;
    // Cast to torch.long, whatever dtype the input lengths had.
    return out.call("to"_n, st->long_dtype);
}

// Same two steps forward takes, without running a layer. Strides (3, 2) give 1000, then 333, then
// 166.
Obj blstm_calculate_downsampled_length(Obj self, Obj lengths) {
    lengths = self.call("calculate_pool_output_length"_n, lengths, self.attr("pool1_params"_n));
    return self.call("calculate_pool_output_length"_n, lengths, self.attr("pool2_params"_n));
}

// Packs (x, lengths), runs one BLSTM and pads back to x's own time length.
Obj run_packed(const Obj& x, const Obj& lengths, const Obj& lstm) {
    // pack_padded_sequence needs the lengths on the CPU. enforce_sorted=False lets rows come in
    // any length order.
    Obj packed = mod.global("pack_padded_sequence"_n)(x, lengths.call("cpu"_n), "batch_first"_kw = true,
                                                      "enforce_sorted"_kw = false);
    // The LSTM's final (h, c) state is discarded.
    [[maybe_unused]] auto [out, state] = native::unpack<2>(lstm(packed));
    // Padding back to x.size(1), not to the longest row, keeps the time dim fixed. That way
    // pooling and calculate_pool_output_length agree even when every row is shorter than T.
    Obj total_length = x.call("size"_n, 1);
    [[maybe_unused]] auto [padded, padded_lengths] = native::unpack<2>(
        mod.global("pad_packed_sequence"_n)(out, "batch_first"_kw = true, "total_length"_kw = total_length));
    return padded;
}

// (B, T, C) goes to (B, C, T), is pooled over time, and comes back as (B, T', C).
Obj pool_time(const Obj& x, const Obj& pool) { return transpose12(pool(transpose12(x))); }

// Lengths are recomputed after each pooling and before the next packing. The second LSTM must be
// packed with pooled lengths; the original lengths would exceed the pooled time dim.
Obj blstm_forward(Obj self, Obj x, Obj x_len) {
    x = run_packed(x, x_len, self.attr("blstm1"_n));
    x = pool_time(x, self.attr("pool1"_n));
    x_len = self.call("calculate_pool_output_length"_n, x_len, self.attr("pool1_params"_n));
    x = run_packed(x, x_len, self.attr("blstm2"_n));
    x = pool_time(x, self.attr("pool2"_n));
    x_len = self.call("calculate_pool_output_length"_n, x_len, self.attr("pool2_params"_n));
    // Projection and dropout run on every frame, padded ones included.
    x = self.attr("linear_embed"_n)(x);
    x = self.attr("dropout"_n)(x);
    return tup(x, x_len);
}

// ---- Conv2DSubsampling ----------------------------------------------------

void conv_init(Obj self, Obj input_dim, Obj output_dim, Obj dropout, Obj time_reduction, Obj kernel_size) {
    // Unlike blstm_init, these values are converted but not checked for positivity or range.
    input_dim = native::to_int(input_dim, "input_dim");
    output_dim = native::to_int(output_dim, "output_dim");
    dropout = native::to_float(dropout);
    time_reduction = native::to_int(time_reduction, "time_reduction");
    kernel_size = native::to_int(kernel_size, "kernel_size");
    st->module_init(self);
    // Stored because calculate_downsampled_length reads kernel_size from self, both here and in
    // forward.
    self.set_attr("kernel_size"_n, kernel_size);
    // time_reduction=2 gives strides (2, 1); 6 gives (3, 2).
    auto [stride1, stride2] = native::unpack<2>(self.call("closest_factors"_n, time_reduction));
    self.set_attr("time_stride1"_n, stride1);
    self.set_attr("time_stride2"_n, stride2);

    const Obj& nn = st->nn;
    Obj conv2d = nn.attr("Conv2d"_n), gelu = nn.attr("GELU"_n);
    // The stride is (s, 1): time is strided and frequency keeps stride 1. There is one input
    // channel because forward adds a channel dim.
    Obj first = conv2d(1, output_dim, kernel_size, "stride"_kw = tup(stride1, 1));
    Obj first_act = gelu();
    Obj second = conv2d(output_dim, output_dim, kernel_size, "stride"_kw = tup(stride2, 1));
    Obj second_act = gelu();
    self.set_attr("conv"_n, nn.attr("Sequential"_n)(first, first_act, second, second_act));

    // Frequency width after both convolutions, using the length formula with strides 1 and 1. For
    // input_dim 80 and kernel 3 this is 78, then 76, so Linear gets 76 * 256 inputs for output_dim
    // 256.
    Obj columns = self.call("calculate_downsampled_length"_n, input_dim, 1, 1);
    self.set_attr("linear_out"_n, nn.attr("Linear"_n)(columns * output_dim, output_dim));
    self.set_attr("dropout"_n, nn.attr("Dropout"_n)(dropout));
}

Obj conv_forward(Obj self, Obj x, Obj x_len) {
    // (B, T, F) becomes (B, 1, T, F) for Conv2d.
    x = x.call("unsqueeze"_n, 1);
    x = self.attr("conv"_n)(x);
    // After self.conv, x is (B, output_dim channels, T2 frames, F2 columns).
    auto [batch, channels, frames, columns] = native::unpack<4>(x.call("size"_n));
    // Transposing gives (B, T2, C, F2). contiguous is needed because view cannot reshape the
    // transposed layout. Each frame is then flattened to C * F2 features, the width linear_out was
    // built for.
    x = transpose12(x).call("contiguous"_n).call("view"_n, batch, frames, channels * columns);
    x = self.attr("linear_out"_n)(x);
    x = self.attr("dropout"_n)(x);
    // With T=1000, kernel 3 and strides (2, 1): (1000 - 3) // 2 + 1 = 499, then (499 - 3) // 1 + 1
    // = 497.
    Obj lengths =
        self.call("calculate_downsampled_length"_n, x_len, self.attr("time_stride1"_n), self.attr("time_stride2"_n));
    return tup(x, lengths);
}

// The output length of an unpadded convolution with kernel_size, applied twice.
Obj conv_calculate_downsampled_length(Obj self, Obj lengths, Obj stride1, Obj stride2) {
    // lengths can be a Python int (the width at init) or a tensor, since only arithmetic is used.
    stride1 = native::to_int(stride1, "stride1");
    stride2 = native::to_int(stride2, "stride2");
    for (const Obj& stride : {stride1, stride2}) {
        Obj k = self.attr("kernel_size"_n);
        // (lengths - (k - 1) - 1) // stride + 1, with the constant part summed first:
        // one tensor operation fewer per stride.
        lengths = floordiv(lengths - ((k - 1) + 1), stride) + 1;
    }
    // Not clamped: a row shorter than the kernel yields 0 or a negative length.
    return lengths;
}

// ---- SpeechEmbedding ------------------------------------------------------

void speech_init(Obj self, Obj input_dim, Obj output_dim, Obj time_reduction, Obj reduction_method, Obj dropout) {
    input_dim = native::to_int(input_dim, "input_dim");
    output_dim = native::to_int(output_dim, "output_dim");
    time_reduction = native::to_int(time_reduction, "time_reduction");
    dropout = native::to_float(dropout);
    // reduction_method must be a str; anything other than the three names raises ValueError after
    // the numeric checks.
    native::expect<py::str>(reduction_method, "reduction_method");
    st->module_init(self);
    check_positive({input_dim, output_dim, time_reduction});
    check_dropout(dropout);
    const bool conv = static_cast<bool>(reduction_method == "conv");
    const bool lstm = static_cast<bool>(reduction_method == "lstm");
    const bool both = static_cast<bool>(reduction_method == "both");
    if (!conv && !lstm && !both) throw py::value_error("reduction_method must be 'conv', 'lstm', or 'both'");
    self.set_attr("embedding_dim"_n, output_dim);
    self.set_attr("reduction_method"_n, reduction_method);

    // The stage that is not built keeps 1, which is never passed on.
    Obj lstm_part = native::obj(1), conv_part = native::obj(1);
    if (conv) {
        conv_part = time_reduction;
    } else if (lstm) {
        lstm_part = time_reduction;
    } else {
        // In 'both', the larger factor goes to the BLSTM and the smaller to the convolution. For
        // 6, the BLSTM gets 3 and the convolution gets 2.
        auto [larger, smaller] = native::unpack<2>(self.call("closest_factors"_n, time_reduction));
        lstm_part = larger;
        conv_part = smaller;
    }
    // Both attributes exist as None before either stage is built. forward and
    // calculate_downsampled_length test them for None.
    self.set_attr("cnn"_n, None);
    self.set_attr("blstm"_n, None);
    // Conv2DSubsampling is looked up by name at construction and uses its default kernel_size of
    // 3.
    if (conv || both)
        self.set_attr("cnn"_n,
                      mod.global("Conv2DSubsampling"_n)(input_dim, self.attr("embedding_dim"_n), "dropout"_kw = dropout,
                                                        "time_reduction"_kw = conv_part));
    if (lstm || both) {
        Obj embedding_dim = self.attr("embedding_dim"_n);
        // Depends on cnn having been set just above. After the convolution, frames have
        // embedding_dim features; otherwise they have the raw input_dim.
        Obj lstm_in = self.attr("cnn"_n).is_none() ? input_dim : embedding_dim;
        self.set_attr("blstm"_n,
                      mod.global("StackedBLSTMEmbedding"_n)("input_dim"_kw = lstm_in, "hidden_dim"_kw = embedding_dim,
                                                            "output_dim"_kw = embedding_dim,
                                                            "time_reduction"_kw = lstm_part, "dropout"_kw = dropout));
    }
}

// x, x_len = stage(x, x_len), unless the stage is None.
void run_stage(const Obj& stage, Obj& x, Obj& x_len) {
    // A missing stage leaves x and x_len untouched.
    if (stage.is_none()) return;
    auto [out, out_len] = native::unpack<2>(stage(x, x_len));
    x = out;
    x_len = out_len;
}

Obj speech_forward(Obj self, Obj x, Obj x_len) {
    // Convolution runs before the BLSTM, matching the lstm_in choice made in speech_init.
    run_stage(self.attr("cnn"_n), x, x_len);
    run_stage(self.attr("blstm"_n), x, x_len);
    return tup(x, x_len);
}

// Mirrors forward's order. For 'both', time_reduction 6 and T=1000: conv strides (2, 1) give 497.
// BLSTM strides (3, 1) give floor(497 / 3) = 165, and the stride-1 pool keeps 165.
Obj speech_calculate_downsampled_length(Obj self, Obj lengths) {
    Obj cnn = self.attr("cnn"_n);
    if (!cnn.is_none())
        lengths =
            cnn.call("calculate_downsampled_length"_n, lengths, cnn.attr("time_stride1"_n), cnn.attr("time_stride2"_n));
    Obj blstm = self.attr("blstm"_n);
    if (!blstm.is_none()) lengths = blstm.call("calculate_downsampled_length"_n, lengths);
    return lengths;
}

// ---- demonstrations -------------------------------------------------------

Obj get_inputs(Obj input_dim, Obj max_length, Obj batch_size) {
    input_dim = native::to_int(input_dim, "input_dim");
    max_length = native::to_int(max_length, "max_length");
    batch_size = native::to_int(batch_size, "batch_size");
    // A batch of random normal features, (batch_size, max_length, input_dim).
    Obj input_data = st->torch.call("randn"_n, batch_size, max_length, input_dim);
    // torch.ones gives floats, so the lengths are float tensors, each equal to max_length: every
    // row is full length.
    Obj input_lengths = st->torch.call("ones"_n, batch_size) * max_length;
    return tup(input_data, input_lengths);
}

void demonstrate(Obj time_reduction, const char* method) {
    time_reduction = native::to_int(time_reduction, "time_reduction");
    // 10 sequences of 1000 frames with 80 features each.
    auto [input_data, input_lengths] = native::unpack<2>(mod.global("get_inputs"_n)(80, 1000, 10));
    Obj model = mod.global("SpeechEmbedding"_n)(80, 256, "time_reduction"_kw = time_reduction,
                                                "reduction_method"_kw = method, "dropout"_kw = 0.1);
    // torchinfo's summary receives the data and lengths as a list, and passes them to forward.
    mod.global("summary"_n)(model, "input_data"_kw = list_of(input_data, input_lengths));
    [[maybe_unused]] auto [x, lengths] = native::unpack<2>(model(input_data, input_lengths));
    // With the default time_reduction 2 and 'lstm', the strides are (2, 1), so each printed length
    // is 500.
    native::print(lengths);
}

}  // namespace

PYBIND11_MODULE(acoustic_frontend, m) {
    m.doc() = "The speech front end: convolutional subsampling, stacked BLSTM embedding and SpeechEmbedding.";
    // mod.init must come before mod.set, which writes into this module's namespace.
    mod.init(m);
    Obj torch = native::import("torch"), nn = torch.attr("nn"_n), rnn = native::import("torch.nn.utils.rnn");
    mod.set("torch", torch);
    mod.set("nn", nn);
    mod.set("pack_padded_sequence", rnn.attr("pack_padded_sequence"_n));
    mod.set("pad_packed_sequence", rnn.attr("pad_packed_sequence"_n));
    mod.set("summary", native::import("torchinfo").attr("summary"_n));
    Obj builtins = native::import("builtins");
    Obj Int = builtins.attr("int"_n), Float = builtins.attr("float"_n), Str = builtins.attr("str"_n),
        Dict = builtins.attr("dict"_n), Tensor = torch.attr("Tensor"_n), module_base = nn.attr("Module"_n);
    // Built only after torch is imported. Every method reads st, so none can run before this line.
    st = new State{torch, nn, module_base.attr("__init__"_n), torch.attr("long"_n), Int};

    // Each class subclasses torch.nn.Module. closest_factors is defined on each one because their
    // initialisers call it through self.
    native::ClassBuilder(mod, "StackedBLSTMEmbedding", py::make_tuple(module_base),
                         "Two bidirectional LSTMs over packed sequences, each followed by max-pooling over time,\n"
                         "then a linear projection and dropout; returns the frames and their reduced lengths.")
        .def("__init__",
             {"self", Param("input_dim").annot(Int), Param("hidden_dim").annot(Int), Param("output_dim").annot(Int),
              Param("time_reduction").annot(Int).dflt(2), Param("dropout").annot(Float).dflt(0.1)},
             blstm_init)
        .def("closest_factors", {"self", "n"}, closest_factors,
             "Returns (larger, smaller): the factor pair of n nearest its square root.")
        .def("calculate_pool_output_length", {"self", Param("L_in").annot(Tensor), Param("pool_params").annot(Dict)},
             calculate_pool_output_length,
             native::Doc("Lengths after one pooling with the given parameters, as int64.", Tensor))
        .def("calculate_downsampled_length", {"self", Param("lengths").annot(Tensor)},
             blstm_calculate_downsampled_length,
             native::Doc("Lengths after both poolings, without running the network.", Tensor))
        .def("forward", {"self", "x", "x_len"}, blstm_forward,
             "(B, T, input_dim) frames and their lengths -> (B, T2, output_dim) frames and int64 lengths.\n\n"
             "x_len is not checked: a row shorter than stride1 frames, or longer than T, fails in PyTorch's\n"
             "packing with its own error; a row shorter than stride1 * stride2 frames gets length 0.")
        .finish();

    native::ClassBuilder(mod, "Conv2DSubsampling", py::make_tuple(module_base),
                         "Two strided, unpadded 2-D convolutions with GELU over (time, frequency), then a\n"
                         "linear projection of each frame and dropout; returns the frames and their lengths.")
        .def("__init__",
             {"self", Param("input_dim").annot(Int), Param("output_dim").annot(Int),
              Param("dropout").annot(Float).dflt(0.0), Param("time_reduction").annot(Int).dflt(2),
              Param("kernel_size").annot(Int).dflt(3)},
             conv_init)
        .def("forward", {"self", "x", "x_len"}, conv_forward,
             "(B, T, input_dim) frames and their lengths -> (B, T2, output_dim) frames and lengths.\n\n"
             "x_len is not checked; the lengths are computed, not clamped: rows shorter than\n"
             "(kernel_size - 1) * s1 + kernel_size frames (2 * s1 + 3 for kernel 3, s1 = time_stride1) get 0\n"
             "or below. A batch that short, or frames of a width other than input_dim, fail with PyTorch's\n"
             "own error.")
        .def("calculate_downsampled_length",
             {"self", Param("lengths").annot(Tensor), Param("stride1").annot(Int), Param("stride2").annot(Int)},
             conv_calculate_downsampled_length,
             "Lengths after both convolutions with the given time strides, not clamped: rows shorter than\n"
             "2 * stride1 + 3 frames (kernel 3) get 0 or below.")
        .def("closest_factors", {"self", "n"}, closest_factors,
             "Returns (larger, smaller): the factor pair of n nearest its square root.")
        .finish();

    native::ClassBuilder(mod, "SpeechEmbedding", py::make_tuple(module_base),
                         "The speech front end: reduces time by about time_reduction with convolutions ('conv'),\n"
                         "BLSTMs ('lstm') or both in sequence ('both'), and projects frames to output_dim.")
        .def("__init__",
             {"self", Param("input_dim").annot(Int), Param("output_dim").annot(Int),
              Param("time_reduction").annot(Int).dflt(6), Param("reduction_method").annot(Str).dflt("lstm"),
              Param("dropout").annot(Float).dflt(0.0)},
             speech_init)
        .def("forward", {"self", "x", "x_len"}, speech_forward,
             "(B, T, input_dim) frames and their lengths -> (B, T', output_dim) frames and reduced lengths.\n\n"
             "Nothing is checked here: the lengths are the stages' own (0 or below for rows too short for\n"
             "the convolutions), and PyTorch's errors (a width other than input_dim, a batch or a row too\n"
             "short for a stage) propagate.")
        .def("calculate_downsampled_length", {"self", Param("lengths").annot(Tensor)},
             speech_calculate_downsampled_length,
             native::Doc("The lengths forward would return, without running any layer.", Tensor))
        .def("closest_factors", {"self", "n"}, closest_factors,
             "Returns (larger, smaller): the factor pair of n nearest its square root.")
        .finish();

    // Registered in the module namespace because demonstrate reaches it through mod.global.
    native::def(mod, "get_inputs",
                {Param("input_dim").annot(Int), Param("max_length").annot(Int), Param("batch_size").annot(Int)},
                get_inputs, "Random features (batch_size, max_length, input_dim) and full-length float lengths.");
    // Each demonstration differs only in reduction_method; time_reduction defaults to 2.
    native::def(
        mod, "test_acoustic_frontend_lstm", {Param("time_reduction").annot(Int).dflt(2)},
        [](Obj time_reduction) { demonstrate(time_reduction, "lstm"); },
        "Summarises and runs a SpeechEmbedding with BLSTM reduction; prints the output lengths.");
    native::def(
        mod, "test_acoustic_frontend_conv", {Param("time_reduction").annot(Int).dflt(2)},
        [](Obj time_reduction) { demonstrate(time_reduction, "conv"); },
        "Summarises and runs a SpeechEmbedding with convolutional reduction; prints the output lengths.");
    native::def(
        mod, "test_acoustic_frontend_both", {Param("time_reduction").annot(Int).dflt(2)},
        [](Obj time_reduction) { demonstrate(time_reduction, "both"); },
        "Summarises and runs a SpeechEmbedding with convolution then BLSTM; prints the output lengths.");
}
