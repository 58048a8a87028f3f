// Steps shared by the training epochs of the speech and language-model trainers.
#pragma once

#include "native/native.hpp"

namespace trainers {
namespace py = pybind11;
using native::kw;

// training.gradient_accumulation_steps, read afresh at every use.
inline py::object accumulation_steps(py::handle self) {
    return native::item(native::item(native::getattr(self, NATIVE_STR("config")), "training"),
                        "gradient_accumulation_steps");
}

// scaler.step(optimizer); scheduler.step() unless it is a plateau scheduler
// (the training loop steps that one with the validation metric); scaler.update(); zero_grad().
inline void optimizer_step(py::handle self, py::handle torch) {
    py::object scaler = native::getattr(self, NATIVE_STR("scaler"));
    native::call_method(scaler, NATIVE_STR("step"), native::getattr(self, NATIVE_STR("optimizer")));
    py::object scheduler = native::getattr(self, NATIVE_STR("scheduler"));
    py::object plateau =
        native::getattr(native::getattr(native::getattr(torch, NATIVE_STR("optim")), NATIVE_STR("lr_scheduler")),
                        NATIVE_STR("ReduceLROnPlateau"));
    if (!native::isinstance(scheduler, plateau)) native::call_method(scheduler, NATIVE_STR("step"));
    native::call_method(scaler, NATIVE_STR("update"));
    native::call_method(native::getattr(self, NATIVE_STR("optimizer")), NATIVE_STR("zero_grad"));
}

// After batch `index` (counted from 0): an optimizer step when it completes a
// group of gradient_accumulation_steps batches.
inline void step_if_group_complete(py::handle self, py::handle torch, long long index) {
    if (native::equals(native::mod(py::int_(index + 1), accumulation_steps(self)), py::int_(0)))
        optimizer_step(self, torch);
}

// At the end of an epoch: one more step for a trailing incomplete group.
inline void step_trailing_group(py::handle self, py::handle torch, py::handle dataloader) {
    if (!native::equals(native::mod(py::int_(py::len(dataloader)), accumulation_steps(self)), py::int_(0)))
        optimizer_step(self, torch);
}

// The progress bar's accumulation position of batch `index`: "(index % k) + 1/k".
inline py::str acc_step(py::handle self, long long index) {
    py::object k = accumulation_steps(self);
    return native::str_cat(native::add(native::mod(py::int_(index), k), py::int_(1)), "/", k);
}

// The epoch progress bar: tqdm(total=..., dynamic_ncols=True, leave=False, position=0, desc=...).
inline py::object progress_bar(py::handle tqdm, py::handle total, py::handle desc) {
    return native::call(tqdm, kw(NATIVE_STR("total"), total), kw(NATIVE_STR("dynamic_ncols"), Py_True),
                        kw(NATIVE_STR("leave"), Py_False), kw(NATIVE_STR("position"), py::int_(0)),
                        kw(NATIVE_STR("desc"), desc));
}

// torch.exp(torch.tensor(value)): a 0-dimensional tensor of the default floating type.
inline py::object exp_tensor(py::handle torch, py::handle value) {
    return native::call_method(torch, NATIVE_STR("exp"), native::call_method(torch, NATIVE_STR("tensor"), value));
}

}  // namespace trainers
