// Steps shared by the training epochs of the speech and language-model trainers.
#pragma once

#include "native/native.hpp"

namespace trainers {
using namespace native::literals;
using native::Obj;

// training.gradient_accumulation_steps, read afresh at every use.
inline Obj accumulation_steps(const Obj& self) {
    return self.attr("config"_n)["training"_n]["gradient_accumulation_steps"_n];
}

// isinstance(scheduler, torch.optim.lr_scheduler.ReduceLROnPlateau): the training
// loop steps such a scheduler with the validation metric, once per epoch.
inline bool is_plateau(const Obj& torch, const Obj& scheduler) {
    return native::isinstance(scheduler, torch.attr("optim"_n).attr("lr_scheduler"_n).attr("ReduceLROnPlateau"_n));
}

// scaler.step(optimizer); scheduler.step() unless it is a plateau scheduler;
// scaler.update(); optimizer.zero_grad().
inline void optimizer_step(const Obj& self, const Obj& torch) {
    Obj scaler = self.attr("scaler"_n);
    scaler.call("step"_n, self.attr("optimizer"_n));
    Obj scheduler = self.attr("scheduler"_n);
    if (!is_plateau(torch, scheduler)) scheduler.call("step"_n);
    scaler.call("update"_n);
    self.attr("optimizer"_n).call("zero_grad"_n);
}

// After batch `index` (counted from 0): an optimizer step when it completes a
// group of gradient_accumulation_steps batches.
inline void step_if_group_complete(const Obj& self, const Obj& torch, long long index) {
    if (native::obj(index + 1) % accumulation_steps(self) == 0) optimizer_step(self, torch);
}

// At the end of an epoch: one more step for a trailing incomplete group.
inline void step_trailing_group(const Obj& self, const Obj& torch, const Obj& dataloader) {
    if (!(native::obj(native::len(dataloader)) % accumulation_steps(self) == 0)) optimizer_step(self, torch);
}

// The progress bar's accumulation position of batch `index`: "(index % k) + 1/k".
inline Obj acc_step(const Obj& self, long long index) {
    Obj k = accumulation_steps(self);
    return native::str_cat(native::obj(index) % k + 1, "/", k);
}

// The epoch progress bar: tqdm(total=..., dynamic_ncols=True, leave=False, position=0, desc=...).
template <native::Pythonic T, native::Pythonic D>
Obj progress_bar(const Obj& tqdm, const T& total, const D& desc) {
    return tqdm("total"_kw = total, "dynamic_ncols"_kw = true, "leave"_kw = false, "position"_kw = 0, "desc"_kw = desc);
}

// torch.exp(torch.tensor(value)): a 0-dimensional tensor of the default floating type.
inline Obj exp_tensor(const Obj& torch, const Obj& value) { return torch.call("exp"_n, torch.call("tensor"_n, value)); }

}  // namespace trainers
