// velmora.model.position_code: the fixed sinusoidal position table.
#include "native/native.hpp"

namespace py = pybind11;
using namespace native::literals;
using native::None;
using native::Obj;
using native::Param;
using native::sl;
using native::tup;

namespace {

native::Module mod;

struct State {
    Obj torch;
    Obj math;
    Obj module_init;  // torch.nn.Module.__init__
};
// Created once in the initialiser and kept for the module's lifetime; every method of
// PositionalEncoding reads torch and math through it.
State* st;

void __init__(Obj self, Obj d_model, Obj max_len) {
    // Module.__init__ must run first, because register_buffer in create_pe_table needs the
    // dictionaries that torch's Module sets up.
    st->module_init(self);
    self.call("create_pe_table"_n, d_model, max_len);
}

void create_pe_table(Obj self, Obj d_model, Obj max_len) {
    const Obj& torch = st->torch;
    // An odd width only prints a warning; the table is still built, and the cosine columns below
    // are trimmed to fit.
    if (d_model % 2 != 0)
        native::print(native::str_cat("Warning: d_model=", d_model, " is odd. Positional Encoding assumes d_model is even."));
    Obj position = torch.call("arange"_n, max_len).call("unsqueeze"_n, 1);
    // The frequencies are 10000^(-2i/d_model) for the even indices 2i. For d_model=4, arange gives
    // [0, 2] and div_term is [1, 0.01].
    Obj div_term = torch.call("exp"_n, torch.call("arange"_n, 0, d_model, 2).call("float"_n) *
                                           -(st->math.call("log"_n, 10000.0) / d_model));
    // A (max_len, 1) column times (d_model+1)//2 frequencies broadcasts to a (max_len,
    // ceil(d_model/2)) grid of angles, one column per frequency.
    Obj pe_argument = position * div_term;
    Obj pe = torch.call("zeros"_n, max_len, d_model);
    pe.set_item(tup(sl(), sl(0, None, 2)), torch.call("sin"_n, pe_argument));
    // An odd width has one odd column fewer than there are frequencies: the last cosine is dropped.
    Obj odd = tup(sl(), sl(1, None, 2));
    // Example d_model=5: three frequencies fill the even columns 0, 2 and 4, and the two odd
    // columns 1 and 3 take the first two cosine columns.
    Obj odd_count = pe[odd].call("size"_n, 1);
    pe.set_item(odd, torch.call("cos"_n, pe_argument)[tup(sl(), sl(None, odd_count))]);
    pe = pe.call("unsqueeze"_n, 0).call("to"_n, torch.attr("float"_n));
    // As a buffer, pe follows the module through .to() and state_dict but receives no gradient.
    self.call("register_buffer"_n, "pe"_n, pe);
}

Obj forward(Obj self, Obj x) {
    Obj pe = self.attr("pe"_n);
    Obj seq_len = x.call("size"_n, 1), max_len = pe.call("size"_n, 1);
    if (seq_len > max_len)
        throw py::value_error(native::str_cat("Sequence length ", seq_len, " exceeds the maximum length ", max_len));
    // pe is (1, max_len, d_model) and broadcasts over the batch, so x must be batch-first (batch,
    // seq_len, d_model).
    return x + pe[tup(sl(), sl(None, seq_len))];
}

}  // namespace

PYBIND11_MODULE(position_code, m) {
    mod.init(m);
    Obj torch = native::import("torch"), nn = torch.attr("nn"_n), math = native::import("math");
    mod.set("torch", torch);
    mod.set("nn", nn);
    mod.set("math", math);
    st = new State{torch, math, nn.attr("Module"_n).attr("__init__"_n)};

    Obj tensor = torch.attr("Tensor"_n);
    native::ClassBuilder(mod, "PositionalEncoding", py::make_tuple(nn.attr("Module"_n)),
                         "Fixed sinusoidal position codes added to batch-first sequences.")
        .def("__init__", {"self", "d_model", "max_len"}, __init__)
        .def("create_pe_table", {"self", "d_model", "max_len"}, create_pe_table,
             "Builds the (1, max_len, d_model) table and registers it as the buffer 'pe'.")
        .def("forward", {"self", Param("x").annot(tensor)}, forward,
             native::Doc("Adds the first x.size(1) rows of the table to x.", tensor))
        .finish();
}
