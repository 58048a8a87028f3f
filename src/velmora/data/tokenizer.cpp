// velmora.data.tokenizer: a character-level tokenizer.
//
// Ids 0, 1 and 2 are the padding (also the CTC blank), start and end tokens;
// the characters of the character set follow in the order given.
#include "native/native.hpp"

namespace py = pybind11;
using native::Args;
using native::Param;

namespace {

native::Module mod;

constexpr const char* kDefaultCharset = "abcdefghijklmnopqrstuvwxyz0123456789 '";
constexpr const char* kSpecials[] = {"<pad>", "<sos>", "<eos>"};
constexpr Py_ssize_t kNumSpecials = 3;

py::object __init__(const Args& a) {
    py::handle self = a[0];
    py::str charset = native::expect<py::str>(a[1], "charset");
    native::Chars chars(charset);
    const Py_ssize_t n = chars.size();
    if (n == 0) throw py::value_error("charset must hold at least one character");

    py::dict vocab;
    py::tuple tokens(kNumSpecials + n);
    for (Py_ssize_t i = 0; i < kNumSpecials; ++i) {
        py::str token(kSpecials[i]);
        vocab[token] = py::int_(i);
        tokens[i] = token;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object ch = chars.at(i);
        if (native::contains(vocab, ch)) {
            PyErr_Format(PyExc_ValueError, "charset holds the character %R more than once", ch.ptr());
            throw py::error_already_set();
        }
        vocab[ch] = py::int_(kNumSpecials + i);
        tokens[kNumSpecials + i] = ch;
    }
    native::setattr(self, NATIVE_STR("charset"), charset);
    native::setattr(self, NATIVE_STR("vocab"), vocab);
    native::setattr(self, NATIVE_STR("pad_id"), py::int_(0));
    native::setattr(self, NATIVE_STR("sos_id"), py::int_(1));
    native::setattr(self, NATIVE_STR("eos_id"), py::int_(2));
    native::setattr(self, NATIVE_STR("num_classes"), py::int_(kNumSpecials + n));
    native::setattr(self, NATIVE_STR("_tokens"), tokens);
    return py::none();
}

py::object encode(const Args& a) {
    native::Chars text(native::expect<py::str>(a[1], "text"));
    py::object vocab = native::getattr(a[0], NATIVE_STR("vocab"));
    return native::list_of(text.size(), [&](Py_ssize_t i) {
        py::object ch = text.at(i);
        py::object id = native::lookup(vocab, ch);
        if (!id) {
            PyErr_Format(PyExc_ValueError, "Character %R is not in the tokenizer's character set", ch.ptr());
            throw py::error_already_set();
        }
        return id;
    });
}

py::object decode(const Args& a) {
    py::object ids = py::reinterpret_borrow<py::object>(a[1]);
    // Tensors and arrays are read through their list form.
    if (!PyList_CheckExact(ids.ptr()) && !PyTuple_CheckExact(ids.ptr()) &&
        PyObject_HasAttr(ids.ptr(), NATIVE_STR("tolist")))
        ids = native::call_method(ids, NATIVE_STR("tolist"));
    const bool skip = native::to_bool(a[2]);
    py::object tokens = native::getattr(a[0], NATIVE_STR("_tokens"));
    const Py_ssize_t vocab_size = static_cast<Py_ssize_t>(py::len(tokens));
    py::list parts;
    for (py::handle item : native::each(ids)) {
        PyObject* index = PyNumber_Index(item.ptr());
        if (!index) throw py::error_already_set();
        const Py_ssize_t id = PyLong_AsSsize_t(index);
        Py_DECREF(index);
        if (id == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            PyErr_Format(PyExc_ValueError, "Token id %R is out of range for a vocabulary of %zd", item.ptr(),
                         vocab_size);
            throw py::error_already_set();
        }
        if (id < 0 || id >= vocab_size) {
            PyErr_Format(PyExc_ValueError, "Token id %zd is out of range for a vocabulary of %zd", id, vocab_size);
            throw py::error_already_set();
        }
        if (skip && id < kNumSpecials) continue;
        parts.append(native::item_at(tokens, id));
    }
    PyObject* r = PyUnicode_Join(py::str("").ptr(), parts.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

}  // namespace

PYBIND11_MODULE(tokenizer, m) {
    mod.init(m);
    py::module_ builtins = py::module_::import("builtins");
    py::object str_t = builtins.attr("str"), bool_t = builtins.attr("bool"), list_t = builtins.attr("list");

    native::ClassBuilder(mod, "Q7Tokenizer", py::make_tuple(),
                         "Character-level tokenizer.\n\n"
                         "Ids: 0 padding (also the CTC blank), 1 start, 2 end, then one id per character\n"
                         "of `charset`, in its order. `num_classes` is the vocabulary size.")
        .def("__init__", {"self", Param("charset").dflt(py::object(py::str(kDefaultCharset))).annot(str_t)}, __init__)
        .def("encode", {"self", Param("text").annot(str_t)}, encode,
             native::Doc("Token ids of the characters of `text`; a character outside the set raises ValueError.",
                         list_t))
        .def("decode", {"self", "ids", Param("skip_special_tokens").dflt(false).annot(bool_t)}, decode,
             native::Doc("Text of a sequence of token ids (a list, tensor or array). Special tokens are written\n"
                         "as <pad>, <sos> and <eos>, or left out when `skip_special_tokens` is true.",
                         str_t))
        .finish();
}
