// velmora.model.masks: boolean attention masks, True where attention must ignore.
#include <utility>

#include "native/native.hpp"

namespace py = pybind11;
using namespace native::literals;
using native::Obj;
using native::Param;

namespace {

// Handle of the extension module; the initialiser binds it before PadMask and CausalMask are
// registered on it.
native::Module mod;

struct State {
    Obj torch;
};
// Created once in the initialiser and kept for the module's lifetime; both mask functions read
// torch through it, so they cannot run before it is set.
State* st;

// Time length (dimension 1) and device of a batch-first input.
std::pair<Obj, Obj> time_and_device(Obj padded_input) {
    // The rank is checked first, so a 1-D input raises this ValueError instead of failing inside
    // size(1).
    Obj ndim = padded_input.call("dim"_n);
    if (ndim < 2)
        throw py::value_error(
            native::str_cat("padded_input must have a batch and a time dimension, got ", ndim, " dimension(s)"));
    Obj time = padded_input.call("size"_n, 1);
    return {time, padded_input.attr("device"_n)};
}

Obj PadMask(Obj padded_input, Obj input_lengths) {
    auto [time, device] = time_and_device(padded_input);
    // Example: time 4 and input_lengths [2, 4] give rows [F, F, T, T] and [F, F, F, F]. A length
    // at or above the time size leaves its row all False. Lengths are moved to the input's device
    // so the comparison does not mix devices.
    Obj positions = st->torch.call("arange"_n, time, "device"_kw = device);
    Obj lengths = st->torch.call("as_tensor"_n, input_lengths, "device"_kw = device);
    // (1, T) >= (B, 1): integer and float lengths compare alike.
    return positions.call("unsqueeze"_n, 0).call("ge"_n, lengths.call("unsqueeze"_n, 1));
}

Obj CausalMask(Obj padded_input) {
    auto [time, device] = time_and_device(padded_input);
    // Example for time 3: rows [F, T, T], [F, F, T], [F, F, F]. The diagonal stays False, so every
    // query can at least see its own position.
    Obj positions = st->torch.call("arange"_n, time, "device"_kw = device);
    // Key j is hidden from query i when j > i.
    return positions.call("unsqueeze"_n, 0).call("gt"_n, positions.call("unsqueeze"_n, 1));
}

}  // namespace

PYBIND11_MODULE(masks, m) {
    mod.init(m);
    Obj torch = native::import("torch");
    mod.set("torch", torch);
    st = new State{torch};
    Obj tensor = torch.attr("Tensor"_n);

    native::def(mod, "PadMask", {Param("padded_input").annot(tensor), "input_lengths"}, PadMask,
                native::Doc("Key-padding mask (batch, time): True at positions at or beyond each row's length.\n\n"
                            "padded_input is batch-first, (batch, time) or (batch, time, features); the mask is "
                            "on its device. input_lengths may hold integers or floats.",
                            tensor));
    native::def(mod, "CausalMask", {Param("padded_input").annot(tensor)}, CausalMask,
                native::Doc("Attention mask (time, time): True where a key lies after its query.", tensor));
}
