// Construction shared by the encoder and decoder layer modules: the same
// parameters, converted in the same order, and the same sublayers.
#pragma once

#include <vector>

#include "native/native.hpp"

namespace layers {
namespace py = pybind11;

struct Sizes {
    py::int_ d_model, num_heads, d_ff;
    py::float_ dropout;
};

// (self, d_model: int, num_heads: int, d_ff: int, dropout: float = 0.1)
inline std::vector<native::Param> init_params() {
    py::object builtins = py::module_::import("builtins");
    py::object int_type = builtins.attr("int");
    return {"self", native::Param("d_model").annot(int_type), native::Param("num_heads").annot(int_type),
            native::Param("d_ff").annot(int_type), native::Param("dropout").dflt(0.1).annot(builtins.attr("float"))};
}

// Converts d_model, num_heads, d_ff and dropout in that order, then runs the
// module initialiser: a bad argument fails before anything is built.
inline Sizes begin_init(const native::Args& a, py::handle module_init) {
    Sizes s{native::to_int(a[1], "d_model"), native::to_int(a[2], "num_heads"), native::to_int(a[3], "d_ff"),
            py::float_(0.0)};
    s.dropout = native::to_float(a[4]);
    native::call(module_init, a[0]);
    return s;
}

// self.<attribute> = <class_name>(d_model, num_heads, dropout), the class read from the module namespace.
inline void add_attention(const native::Module& mod, py::handle self, PyObject* attribute, PyObject* class_name,
                          const Sizes& s) {
    native::setattr(self, attribute, native::call(mod.global(class_name), s.d_model, s.num_heads, s.dropout));
}

// self.ffn = FeedForwardLayer(d_model, d_ff, dropout)
inline void add_ffn(const native::Module& mod, py::handle self, const Sizes& s) {
    native::setattr(self, NATIVE_STR("ffn"),
                    native::call(mod.global(NATIVE_STR("FeedForwardLayer")), s.d_model, s.d_ff, s.dropout));
}

}  // namespace layers
