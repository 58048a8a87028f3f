// Construction shared by the encoder and decoder layer modules: the same
// parameters, converted in the same order, and the same sublayers.
#pragma once

#include <vector>

#include "native/native.hpp"

namespace layers {
using namespace native::literals;
using native::Obj;

// (self, d_model: int, num_heads: int, d_ff: int, dropout: float = 0.1)
inline std::vector<native::Param> init_params() {
    Obj builtins = native::import("builtins"), int_type = builtins.attr("int"_n);
    return {"self", native::Param("d_model").annot(int_type), native::Param("num_heads").annot(int_type),
            native::Param("d_ff").annot(int_type), native::Param("dropout").dflt(0.1).annot(builtins.attr("float"_n))};
}

// The converted sizes of one layer.
struct Sizes {
    Obj d_model, num_heads, d_ff, dropout;
};

// Converts d_model, num_heads, d_ff and dropout in that order, then runs the
// module initialiser: a bad argument fails before anything is built.
inline Sizes begin_init(const Obj& module_init, Obj self, Obj d_model, Obj num_heads, Obj d_ff, Obj dropout) {
    Sizes s{native::to_int(d_model, "d_model"), native::to_int(num_heads, "num_heads"), native::to_int(d_ff, "d_ff"),
            native::to_float(dropout)};
    module_init(self);
    return s;
}

// self.<attribute> = <cls>(d_model, num_heads, dropout), the class read from the module namespace.
template <native::Lit A, native::Lit C>
void add_attention(const native::Module& mod, Obj self, native::Name<A> attribute, native::Name<C> cls,
                   const Sizes& s) {
    self.set_attr(attribute, mod.global(cls)(s.d_model, s.num_heads, s.dropout));
}

// self.ffn = FeedForwardLayer(d_model, d_ff, dropout)
inline void add_ffn(const native::Module& mod, Obj self, const Sizes& s) {
    self.set_attr("ffn"_n, mod.global("FeedForwardLayer"_n)(s.d_model, s.d_ff, s.dropout));
}

}  // namespace layers
