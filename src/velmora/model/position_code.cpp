// velmora.model.position_code: the fixed sinusoidal position table.
#include "native/native.hpp"

namespace py = pybind11;
using native::Args;
using native::Param;
using native::slice;

namespace {

native::Module mod;

struct State {
    py::object torch;
    py::object math;
    py::object module_init;  // torch.nn.Module.__init__
};
State* st;

py::object __init__(const Args& a) {
    native::call(st->module_init, a[0]);
    native::call_method(a[0], NATIVE_STR("create_pe_table"), a[1], a[2]);
    return py::none();
}

py::object create_pe_table(const Args& a) {
    py::handle self = a[0], d_model = a[1], max_len = a[2];
    py::handle torch = st->torch;
    if (native::compare(native::mod(d_model, py::int_(2)), py::int_(0), Py_NE)) {
        native::print(
            py::str("Warning: d_model={} is odd. Positional Encoding assumes d_model is even.").format(d_model));
    }
    py::object position = native::call_method(native::call_method(torch, NATIVE_STR("arange"), max_len),
                                              NATIVE_STR("unsqueeze"), py::int_(1));
    double log10000 = native::to_double(native::call_method(st->math, NATIVE_STR("log"), py::float_(10000.0)));
    py::object scale = native::neg(native::truediv(py::float_(log10000), d_model));
    py::object columns = native::call_method(
        native::call_method(torch, NATIVE_STR("arange"), py::int_(0), d_model, py::int_(2)), NATIVE_STR("float"));
    py::object div_term = native::call_method(torch, NATIVE_STR("exp"), columns * scale);
    py::object pe_argument = position * div_term;
    py::object pe = native::call_method(torch, NATIVE_STR("zeros"), max_len, d_model);
    py::object all = slice(Py_None, Py_None, Py_None);
    pe[py::make_tuple(all, slice(py::int_(0), Py_None, py::int_(2)))] =
        native::call_method(torch, NATIVE_STR("sin"), pe_argument);
    // An odd width has one odd column fewer than there are frequencies: the last cosine is dropped.
    py::object odd = slice(py::int_(1), Py_None, py::int_(2));
    py::object odd_count = native::call_method(pe[py::make_tuple(all, odd)], NATIVE_STR("size"), py::int_(1));
    pe[py::make_tuple(all, odd)] = native::call_method(
        torch, NATIVE_STR("cos"), pe_argument)[py::make_tuple(all, slice(Py_None, odd_count, Py_None))];
    pe = native::call_method(native::call_method(pe, NATIVE_STR("unsqueeze"), py::int_(0)), NATIVE_STR("to"),
                             native::getattr(torch, NATIVE_STR("float")));
    native::call_method(self, NATIVE_STR("register_buffer"), py::str("pe"), pe);
    return py::none();
}

py::object forward(const Args& a) {
    py::handle self = a[0], x = a[1];
    py::object seq_len = native::call_method(x, NATIVE_STR("size"), py::int_(1));
    py::object pe = native::getattr(self, NATIVE_STR("pe"));
    py::object max_len = native::call_method(pe, NATIVE_STR("size"), py::int_(1));
    if (native::compare(seq_len, max_len, Py_GT)) {
        throw py::value_error(py::str("Sequence length {} exceeds the maximum length {}").format(seq_len, max_len));
    }
    py::object rows = pe[py::make_tuple(slice(Py_None, Py_None, Py_None), slice(Py_None, seq_len, Py_None))];
    return native::add(x, rows);
}

}  // namespace

PYBIND11_MODULE(position_code, m) {
    mod.init(m);
    py::object torch = py::module_::import("torch");
    py::object nn = torch.attr("nn");
    m.attr("torch") = torch;
    m.attr("nn") = nn;
    m.attr("math") = py::module_::import("math");
    st = new State{torch, m.attr("math"), nn.attr("Module").attr("__init__")};

    py::object tensor = torch.attr("Tensor");
    native::ClassBuilder(mod, "PositionalEncoding", py::make_tuple(nn.attr("Module")),
                         "Fixed sinusoidal position codes added to batch-first sequences.")
        .def("__init__", {"self", "d_model", "max_len"}, __init__)
        .def("create_pe_table", {"self", "d_model", "max_len"}, create_pe_table,
             "Builds the (1, max_len, d_model) table and registers it as the buffer 'pe'.")
        .def("forward", {"self", Param("x").annot(tensor)}, forward,
             native::Doc("Adds the first x.size(1) rows of the table to x.", tensor))
        .finish();
}
