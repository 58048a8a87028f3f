// velmora.model.acoustic_frontend: the speech front end. Two time-reduction
// stages (strided convolutions; bidirectional LSTMs with max-pooling over
// packed sequences) and SpeechEmbedding, which runs one or both of them.
#include "native/native.hpp"

namespace py = pybind11;
using native::add;
using native::Args;
using native::compare;
using native::floordiv;
using native::item;
using native::mul;
using native::Param;
using native::steal;
using native::sub;

namespace {

native::Module mod;

struct State {
    py::object torch;
    py::object nn;
    py::object module_init;  // torch.nn.Module.__init__
    py::object long_dtype;   // torch.long
    py::object int_type, float_type, str_type, dict_type, tensor_type;
};
State* st;

// ---- small helpers over the number protocol -------------------------------

py::object small_int(long v) { return steal(PyLong_FromLong(v)); }

void check_positive(std::initializer_list<py::handle> values) {
    py::object zero = small_int(0);
    for (py::handle v : values)
        if (!compare(v, zero, Py_GT)) throw py::value_error("All dimension values must be positive");
}

void check_dropout(const py::float_& rate) {
    double p = native::to_double(rate);
    if (!(0.0 <= p && p < 1.0)) throw py::value_error("Dropout rate must be between 0 and 1");
}

py::object transpose12(py::handle x) {
    static PyObject* one = small_int(1).release().ptr();
    static PyObject* two = small_int(2).release().ptr();
    return native::call_method(x, NATIVE_STR("transpose"), one, two);
}

// ---- closest_factors, shared by the three classes -------------------------

// The factor pair of n nearest its square root, larger first.
py::object closest_factors(const Args& a) {
    py::handle n = a[1];
    py::object root = steal(PyNumber_Power(n.ptr(), py::float_(0.5).ptr(), Py_None));
    py::object factor = steal(PyNumber_Long(root.ptr()));
    py::object zero = small_int(0), one = small_int(1);
    while (compare(steal(PyNumber_Remainder(n.ptr(), factor.ptr())), zero, Py_NE)) factor = sub(factor, one);
    py::object other = floordiv(n, factor);
    py::object larger = compare(other, factor, Py_GT) ? other : factor;
    py::object smaller = compare(other, factor, Py_LT) ? other : factor;
    return py::make_tuple(larger, smaller);
}

// ---- StackedBLSTMEmbedding ------------------------------------------------

py::object pool_params(py::handle stride) {
    py::dict d;
    d["kernel_size"] = stride;
    d["stride"] = stride;
    d["padding"] = small_int(0);
    d["dilation"] = small_int(1);
    return std::move(d);
}

py::object blstm_init(const Args& a) {
    py::handle self = a[0];
    py::int_ input_dim = native::to_int(a[1], "input_dim");
    py::int_ hidden_dim = native::to_int(a[2], "hidden_dim");
    py::int_ output_dim = native::to_int(a[3], "output_dim");
    py::int_ time_reduction = native::to_int(a[4], "time_reduction");
    py::float_ dropout = native::to_float(a[5]);
    native::call(st->module_init, self);
    check_positive({input_dim, hidden_dim, output_dim, time_reduction});
    check_dropout(dropout);

    auto strides = native::unpack<2>(native::call_method(self, NATIVE_STR("closest_factors"), time_reduction));
    native::setattr(self, NATIVE_STR("stride1"), strides[0]);
    native::setattr(self, NATIVE_STR("stride2"), strides[1]);
    native::setattr(self, NATIVE_STR("pool1_params"), pool_params(native::getattr(self, NATIVE_STR("stride1"))));
    native::setattr(self, NATIVE_STR("pool2_params"), pool_params(native::getattr(self, NATIVE_STR("stride2"))));

    py::handle nn = st->nn;
    py::object half = floordiv(hidden_dim, small_int(2));
    auto lstm = [&](py::handle in) {
        return native::call(
            native::getattr(nn, NATIVE_STR("LSTM")), in, half, native::kw(NATIVE_STR("num_layers"), small_int(1)),
            native::kw(NATIVE_STR("batch_first"), Py_True), native::kw(NATIVE_STR("bidirectional"), Py_True));
    };
    native::setattr(self, NATIVE_STR("blstm1"), lstm(input_dim));
    native::setattr(self, NATIVE_STR("blstm2"), lstm(hidden_dim));
    py::object max_pool = native::getattr(nn, NATIVE_STR("MaxPool1d"));
    native::setattr(self, NATIVE_STR("pool1"), max_pool(**native::getattr(self, NATIVE_STR("pool1_params"))));
    native::setattr(self, NATIVE_STR("pool2"), max_pool(**native::getattr(self, NATIVE_STR("pool2_params"))));
    native::setattr(self, NATIVE_STR("linear_embed"),
                    native::call(native::getattr(nn, NATIVE_STR("Linear")), hidden_dim, output_dim));
    native::setattr(self, NATIVE_STR("dropout"), native::call(native::getattr(nn, NATIVE_STR("Dropout")), dropout));
    return py::none();
}

// floor((L + 2p - d(k - 1) - 1) / s) + 1, as int64.
py::object calculate_pool_output_length(const Args& a) {
    py::handle L_in = a[1];
    py::dict params = native::expect<py::dict>(a[2], "pool_params");
    static PyObject* two = small_int(2).release().ptr();
    static PyObject* one = small_int(1).release().ptr();
    py::object num = add(L_in, mul(two, item(params, NATIVE_STR("padding"))));
    py::object dilation = item(params, NATIVE_STR("dilation"));
    num = sub(num, mul(dilation, sub(item(params, NATIVE_STR("kernel_size")), one)));
    num = sub(num, one);
    py::object out = add(floordiv(num, item(params, NATIVE_STR("stride"))), one);
    return native::call_method(out, NATIVE_STR("to"), st->long_dtype);
}

py::object blstm_calculate_downsampled_length(const Args& a) {
    py::handle self = a[0];
    py::object lengths = native::call_method(self, NATIVE_STR("calculate_pool_output_length"), a[1],
                                             native::getattr(self, NATIVE_STR("pool1_params")));
    return native::call_method(self, NATIVE_STR("calculate_pool_output_length"), lengths,
                               native::getattr(self, NATIVE_STR("pool2_params")));
}

// Packs (x, lengths), runs one BLSTM and pads back to x's own time length.
py::object run_packed(py::handle x, py::handle lengths, py::handle lstm) {
    static PyObject* one = small_int(1).release().ptr();
    py::object packed = native::call(
        mod.global(NATIVE_STR("pack_padded_sequence")), x, native::call_method(lengths, NATIVE_STR("cpu")),
        native::kw(NATIVE_STR("batch_first"), Py_True), native::kw(NATIVE_STR("enforce_sorted"), Py_False));
    auto out = native::unpack<2>(native::call(lstm, packed));
    auto padded = native::unpack<2>(native::call(
        mod.global(NATIVE_STR("pad_packed_sequence")), out[0], native::kw(NATIVE_STR("batch_first"), Py_True),
        native::kw(NATIVE_STR("total_length"), native::call_method(x, NATIVE_STR("size"), one))));
    return padded[0];
}

py::object pool_time(py::handle x, py::handle pool) { return transpose12(native::call(pool, transpose12(x))); }

py::object blstm_forward(const Args& a) {
    py::handle self = a[0];
    py::object x = py::reinterpret_borrow<py::object>(a[1]);
    py::object x_len = py::reinterpret_borrow<py::object>(a[2]);
    x = run_packed(x, x_len, native::getattr(self, NATIVE_STR("blstm1")));
    x = pool_time(x, native::getattr(self, NATIVE_STR("pool1")));
    x_len = native::call_method(self, NATIVE_STR("calculate_pool_output_length"), x_len,
                                native::getattr(self, NATIVE_STR("pool1_params")));
    x = run_packed(x, x_len, native::getattr(self, NATIVE_STR("blstm2")));
    x = pool_time(x, native::getattr(self, NATIVE_STR("pool2")));
    x_len = native::call_method(self, NATIVE_STR("calculate_pool_output_length"), x_len,
                                native::getattr(self, NATIVE_STR("pool2_params")));
    x = native::call(native::getattr(self, NATIVE_STR("linear_embed")), x);
    x = native::call(native::getattr(self, NATIVE_STR("dropout")), x);
    return py::make_tuple(x, x_len);
}

// ---- Conv2DSubsampling ----------------------------------------------------

py::object conv_init(const Args& a) {
    py::handle self = a[0];
    py::int_ input_dim = native::to_int(a[1], "input_dim");
    py::int_ output_dim = native::to_int(a[2], "output_dim");
    py::float_ dropout = native::to_float(a[3]);
    py::int_ time_reduction = native::to_int(a[4], "time_reduction");
    py::int_ kernel_size = native::to_int(a[5], "kernel_size");
    native::call(st->module_init, self);
    native::setattr(self, NATIVE_STR("kernel_size"), kernel_size);
    auto strides = native::unpack<2>(native::call_method(self, NATIVE_STR("closest_factors"), time_reduction));
    native::setattr(self, NATIVE_STR("time_stride1"), strides[0]);
    native::setattr(self, NATIVE_STR("time_stride2"), strides[1]);

    py::handle nn = st->nn;
    py::object conv2d = native::getattr(nn, NATIVE_STR("Conv2d"));
    py::object gelu = native::getattr(nn, NATIVE_STR("GELU"));
    py::object one = small_int(1);
    py::object first = native::call(conv2d, one, output_dim, kernel_size,
                                    native::kw(NATIVE_STR("stride"), py::make_tuple(strides[0], one)));
    py::object first_act = native::call(gelu);
    py::object second = native::call(conv2d, output_dim, output_dim, kernel_size,
                                     native::kw(NATIVE_STR("stride"), py::make_tuple(strides[1], one)));
    py::object second_act = native::call(gelu);
    native::setattr(self, NATIVE_STR("conv"),
                    native::call(native::getattr(nn, NATIVE_STR("Sequential")), first, first_act, second, second_act));

    py::object columns = native::call_method(self, NATIVE_STR("calculate_downsampled_length"), input_dim, one, one);
    py::object linear_in_dim = mul(columns, output_dim);
    native::setattr(self, NATIVE_STR("linear_out"),
                    native::call(native::getattr(nn, NATIVE_STR("Linear")), linear_in_dim, output_dim));
    native::setattr(self, NATIVE_STR("dropout"), native::call(native::getattr(nn, NATIVE_STR("Dropout")), dropout));
    return py::none();
}

py::object conv_forward(const Args& a) {
    py::handle self = a[0], x_len = a[2];
    static PyObject* one = small_int(1).release().ptr();
    py::object x = native::call_method(a[1], NATIVE_STR("unsqueeze"), one);
    x = native::call(native::getattr(self, NATIVE_STR("conv")), x);
    auto size = native::unpack<4>(native::call_method(x, NATIVE_STR("size")));  // (B, M, T2, F')
    x = native::call_method(native::call_method(transpose12(x), NATIVE_STR("contiguous")), NATIVE_STR("view"), size[0],
                            size[2], mul(size[1], size[3]));
    x = native::call(native::getattr(self, NATIVE_STR("linear_out")), x);
    x = native::call(native::getattr(self, NATIVE_STR("dropout")), x);
    py::object lengths = native::call_method(self, NATIVE_STR("calculate_downsampled_length"), x_len,
                                             native::getattr(self, NATIVE_STR("time_stride1")),
                                             native::getattr(self, NATIVE_STR("time_stride2")));
    return py::make_tuple(x, lengths);
}

// The output length of an unpadded convolution with kernel_size, applied twice.
py::object conv_calculate_downsampled_length(const Args& a) {
    py::handle self = a[0];
    py::int_ stride1 = native::to_int(a[2], "stride1");
    py::int_ stride2 = native::to_int(a[3], "stride2");
    py::object one = small_int(1);
    py::object lengths = py::reinterpret_borrow<py::object>(a[1]);
    for (py::handle stride : {stride1, stride2}) {
        // (lengths - (k - 1) - 1) // stride + 1, with the constant part summed first:
        // one tensor operation fewer per stride.
        py::object k = native::getattr(self, NATIVE_STR("kernel_size"));
        lengths = add(floordiv(sub(lengths, add(sub(k, one), one)), stride), one);
    }
    return lengths;
}

// ---- SpeechEmbedding ------------------------------------------------------

py::object speech_init(const Args& a) {
    py::handle self = a[0];
    py::int_ input_dim = native::to_int(a[1], "input_dim");
    py::int_ output_dim = native::to_int(a[2], "output_dim");
    py::int_ time_reduction = native::to_int(a[3], "time_reduction");
    py::float_ dropout = native::to_float(a[5]);
    py::str method = native::expect<py::str>(a[4], "reduction_method");
    native::call(st->module_init, self);
    check_positive({input_dim, output_dim, time_reduction});
    check_dropout(dropout);
    const bool conv = native::equals(method, "conv");
    const bool lstm = native::equals(method, "lstm");
    const bool both = native::equals(method, "both");
    if (!conv && !lstm && !both) throw py::value_error("reduction_method must be 'conv', 'lstm', or 'both'");
    native::setattr(self, NATIVE_STR("embedding_dim"), output_dim);
    native::setattr(self, NATIVE_STR("reduction_method"), method);

    py::object lstm_part = small_int(1), conv_part = small_int(1);
    if (conv) {
        conv_part = time_reduction;
    } else if (lstm) {
        lstm_part = time_reduction;
    } else {
        auto parts = native::unpack<2>(native::call_method(self, NATIVE_STR("closest_factors"), time_reduction));
        lstm_part = parts[0];
        conv_part = parts[1];
    }
    native::setattr(self, NATIVE_STR("cnn"), py::none());
    native::setattr(self, NATIVE_STR("blstm"), py::none());
    if (conv || both) {
        native::setattr(
            self, NATIVE_STR("cnn"),
            native::call(mod.global(NATIVE_STR("Conv2DSubsampling")), input_dim,
                         native::getattr(self, NATIVE_STR("embedding_dim")), native::kw(NATIVE_STR("dropout"), dropout),
                         native::kw(NATIVE_STR("time_reduction"), conv_part)));
    }
    if (lstm || both) {
        py::object embedding_dim = native::getattr(self, NATIVE_STR("embedding_dim"));
        py::object lstm_in = native::getattr(self, NATIVE_STR("cnn")).is_none() ? py::object(input_dim) : embedding_dim;
        native::setattr(
            self, NATIVE_STR("blstm"),
            native::call(mod.global(NATIVE_STR("StackedBLSTMEmbedding")), native::kw(NATIVE_STR("input_dim"), lstm_in),
                         native::kw(NATIVE_STR("hidden_dim"), embedding_dim),
                         native::kw(NATIVE_STR("output_dim"), embedding_dim),
                         native::kw(NATIVE_STR("time_reduction"), lstm_part),
                         native::kw(NATIVE_STR("dropout"), dropout)));
    }
    return py::none();
}

py::object speech_forward(const Args& a) {
    py::handle self = a[0];
    py::object x = py::reinterpret_borrow<py::object>(a[1]);
    py::object x_len = py::reinterpret_borrow<py::object>(a[2]);
    for (PyObject* name : {NATIVE_STR("cnn"), NATIVE_STR("blstm")}) {
        py::object stage = native::getattr(self, name);
        if (stage.is_none()) continue;
        auto out = native::unpack<2>(native::call(stage, x, x_len));
        x = out[0];
        x_len = out[1];
    }
    return py::make_tuple(x, x_len);
}

py::object speech_calculate_downsampled_length(const Args& a) {
    py::handle self = a[0];
    py::object lengths = py::reinterpret_borrow<py::object>(a[1]);
    py::object cnn = native::getattr(self, NATIVE_STR("cnn"));
    if (!cnn.is_none()) {
        lengths = native::call_method(cnn, NATIVE_STR("calculate_downsampled_length"), lengths,
                                      native::getattr(cnn, NATIVE_STR("time_stride1")),
                                      native::getattr(cnn, NATIVE_STR("time_stride2")));
    }
    py::object blstm = native::getattr(self, NATIVE_STR("blstm"));
    if (!blstm.is_none()) lengths = native::call_method(blstm, NATIVE_STR("calculate_downsampled_length"), lengths);
    return lengths;
}

// ---- demonstrations -------------------------------------------------------

py::object get_inputs(const Args& a) {
    py::int_ input_dim = native::to_int(a[0], "input_dim");
    py::int_ max_length = native::to_int(a[1], "max_length");
    py::int_ batch_size = native::to_int(a[2], "batch_size");
    py::handle torch = st->torch;
    py::object input_data = native::call_method(torch, NATIVE_STR("randn"), batch_size, max_length, input_dim);
    py::object input_lengths = mul(native::call_method(torch, NATIVE_STR("ones"), batch_size), max_length);
    return py::make_tuple(input_data, input_lengths);
}

py::object demonstrate(const Args& a, const char* method) {
    py::int_ time_reduction = native::to_int(a[0], "time_reduction");
    auto inputs = native::unpack<2>(
        native::call(mod.global(NATIVE_STR("get_inputs")), small_int(80), small_int(1000), small_int(10)));
    py::object model = native::call(mod.global(NATIVE_STR("SpeechEmbedding")), small_int(80), small_int(256),
                                    native::kw(NATIVE_STR("time_reduction"), time_reduction),
                                    native::kw(NATIVE_STR("reduction_method"), py::str(method)),
                                    native::kw(NATIVE_STR("dropout"), py::float_(0.1)));
    py::list input_data;
    input_data.append(inputs[0]);
    input_data.append(inputs[1]);
    native::call(mod.global(NATIVE_STR("summary")), model, native::kw(NATIVE_STR("input_data"), input_data));
    auto out = native::unpack<2>(native::call(model, inputs[0], inputs[1]));
    native::print(out[1]);
    return py::none();
}

}  // namespace

PYBIND11_MODULE(acoustic_frontend, m) {
    m.doc() = "The speech front end: convolutional subsampling, stacked BLSTM embedding and SpeechEmbedding.";
    mod.init(m);
    py::object torch = py::module_::import("torch");
    py::object nn = torch.attr("nn");
    py::object rnn = py::module_::import("torch.nn.utils.rnn");
    m.attr("torch") = torch;
    m.attr("nn") = nn;
    m.attr("pack_padded_sequence") = rnn.attr("pack_padded_sequence");
    m.attr("pad_packed_sequence") = rnn.attr("pad_packed_sequence");
    m.attr("summary") = py::module_::import("torchinfo").attr("summary");
    py::object builtins = py::module_::import("builtins");
    st = new State{torch,
                   nn,
                   nn.attr("Module").attr("__init__"),
                   torch.attr("long"),
                   builtins.attr("int"),
                   builtins.attr("float"),
                   builtins.attr("str"),
                   builtins.attr("dict"),
                   torch.attr("Tensor")};
    py::object Int = st->int_type, Float = st->float_type, Str = st->str_type, Dict = st->dict_type,
               Tensor = st->tensor_type;
    py::object module_base = nn.attr("Module");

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
             "(B, T, input_dim) frames and their lengths -> (B, T2, output_dim) frames and int64 lengths.")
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
             "(B, T, input_dim) frames and their lengths -> (B, T2, output_dim) frames and lengths.")
        .def("calculate_downsampled_length",
             {"self", Param("lengths").annot(Tensor), Param("stride1").annot(Int), Param("stride2").annot(Int)},
             conv_calculate_downsampled_length, "Lengths after both convolutions with the given time strides.")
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
             "(B, T, input_dim) frames and their lengths -> (B, T', output_dim) frames and reduced lengths.")
        .def("calculate_downsampled_length", {"self", Param("lengths").annot(Tensor)},
             speech_calculate_downsampled_length,
             native::Doc("The lengths forward would return, without running any layer.", Tensor))
        .def("closest_factors", {"self", "n"}, closest_factors,
             "Returns (larger, smaller): the factor pair of n nearest its square root.")
        .finish();

    native::def(mod, "get_inputs",
                {Param("input_dim").annot(Int), Param("max_length").annot(Int), Param("batch_size").annot(Int)},
                get_inputs, "Random features (batch_size, max_length, input_dim) and full-length float lengths.");
    native::def(
        mod, "test_acoustic_frontend_lstm", {Param("time_reduction").annot(Int).dflt(2)},
        [](const Args& a) { return demonstrate(a, "lstm"); },
        "Summarises and runs a SpeechEmbedding with BLSTM reduction; prints the output lengths.");
    native::def(
        mod, "test_acoustic_frontend_conv", {Param("time_reduction").annot(Int).dflt(2)},
        [](const Args& a) { return demonstrate(a, "conv"); },
        "Summarises and runs a SpeechEmbedding with convolutional reduction; prints the output lengths.");
    native::def(
        mod, "test_acoustic_frontend_both", {Param("time_reduction").annot(Int).dflt(2)},
        [](const Args& a) { return demonstrate(a, "both"); },
        "Summarises and runs a SpeechEmbedding with convolution then BLSTM; prints the output lengths.");
}
