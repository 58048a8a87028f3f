// velmora.model.masks: boolean attention masks, True where attention must ignore.
#include "native/native.hpp"

namespace py = pybind11;
using native::Args;

namespace {

native::Module mod;

struct State {
    py::object torch;
};
State* st;

// Time length (dimension 1) and device of a batch-first input.
std::pair<py::object, py::object> time_and_device(py::handle padded_input) {
    py::object ndim = native::call_method(padded_input, NATIVE_STR("dim"));
    if (native::compare(ndim, py::int_(2), Py_LT)) {
        throw py::value_error(
            py::str("padded_input must have a batch and a time dimension, got {} dimension(s)").format(ndim));
    }
    return {native::call_method(padded_input, NATIVE_STR("size"), py::int_(1)),
            native::getattr(padded_input, NATIVE_STR("device"))};
}

py::object PadMask(const Args& a) {
    py::handle padded_input = a[0], input_lengths = a[1];
    auto [time, device] = time_and_device(padded_input);
    py::object positions =
        native::call_method(st->torch, NATIVE_STR("arange"), time, native::kw(NATIVE_STR("device"), device));
    py::object lengths = native::call_method(st->torch, NATIVE_STR("as_tensor"), input_lengths,
                                             native::kw(NATIVE_STR("device"), device));
    // (1, T) >= (B, 1): integer and float lengths compare alike.
    return native::call_method(native::call_method(positions, NATIVE_STR("unsqueeze"), py::int_(0)), NATIVE_STR("ge"),
                               native::call_method(lengths, NATIVE_STR("unsqueeze"), py::int_(1)));
}

py::object CausalMask(const Args& a) {
    auto [time, device] = time_and_device(a[0]);
    py::object positions =
        native::call_method(st->torch, NATIVE_STR("arange"), time, native::kw(NATIVE_STR("device"), device));
    // Key j is hidden from query i when j > i.
    return native::call_method(native::call_method(positions, NATIVE_STR("unsqueeze"), py::int_(0)), NATIVE_STR("gt"),
                               native::call_method(positions, NATIVE_STR("unsqueeze"), py::int_(1)));
}

}  // namespace

PYBIND11_MODULE(masks, m) {
    mod.init(m);
    py::object torch = py::module_::import("torch");
    m.attr("torch") = torch;
    st = new State{torch};
    py::object tensor = torch.attr("Tensor");

    native::def(mod, "PadMask", {native::Param("padded_input").annot(tensor), "input_lengths"}, PadMask,
                native::Doc("Key-padding mask (batch, time): True at positions at or beyond each row's length.\n\n"
                            "padded_input is batch-first, (batch, time) or (batch, time, features); the mask is "
                            "on its device. input_lengths may hold integers or floats.",
                            tensor));
    native::def(mod, "CausalMask", {native::Param("padded_input").annot(tensor)}, CausalMask,
                native::Doc("Attention mask (time, time): True where a key lies after its query.", tensor));
}
