// velmora.data.tokenizer: a character-level tokenizer.
//
// Ids 0, 1 and 2 are the padding (also the CTC blank), start and end tokens;
// the characters of the character set follow in the order given.
#include <string>

#include "native/native.hpp"

namespace py = pybind11;
using namespace native::literals;
using native::Obj;
using native::Param;
using native::str_cat;

namespace {

// Defines a Python class, Q7Tokenizer, that maps text to integer ids one character at a time and
// back again. Construction builds a dict from token to id, with the three special names first and
// then each character of the charset. It also builds a tuple of the same keys, so that an id
// indexes its token directly. encode looks each character up in the dict and decode indexes the
// tuple, so both depend on the vocab and _tokens attributes that construction sets. The module's
// init fills the shared State once, and decode reads it.
native::Module mod;

struct State {
    Obj list, tuple;  // the builtin types
    Obj empty;        // ""
};
// Allocated once when the module is imported and never freed. decode tests against the builtin
// list and tuple types by identity and joins with the stored empty string.
State* st;

constexpr const char* kDefaultCharset = "abcdefghijklmnopqrstuvwxyz0123456789 '";
constexpr const char* kSpecials[] = {"<pad>", "<sos>", "<eos>"};
constexpr long long kNumSpecials = 3;

void __init__(Obj self, Obj charset) {
    native::Chars chars(native::expect<py::str>(charset, "charset"));
    const Py_ssize_t n = chars.size();
    // An empty charset is refused, so every vocabulary holds at least four ids.
    if (n == 0) throw py::value_error("charset must hold at least one character");
    Obj vocab = native::dict_of();
    // The specials go in first, so they take ids 0 to 2, and the duplicate test below also sees
    // them.
    for (long long i = 0; i < kNumSpecials; ++i) vocab.set_item(kSpecials[i], i);
    for (Py_ssize_t i = 0; i < n; ++i) {
        Obj ch = chars.at(i);
        if (vocab.contains(ch))
            native::raise(PyExc_ValueError,
                          str_cat("charset holds the character ", native::repr(ch), " more than once"));
        // Character i of the charset gets id 3 + i. With the default charset, 'a' is 3, the
        // apostrophe is 40 and num_classes is 41.
        vocab.set_item(ch, kNumSpecials + i);
    }
    self.set_attr("charset"_n, charset);
    self.set_attr("vocab"_n, vocab);
    self.set_attr("pad_id"_n, 0);
    self.set_attr("sos_id"_n, 1);
    self.set_attr("eos_id"_n, 2);
    self.set_attr("num_classes"_n, kNumSpecials + n);
    // A dict keeps insertion order and ids were handed out in that order, so _tokens[id] is the
    // token with that id.
    self.set_attr("_tokens"_n, py::tuple(vocab));  // the keys, in id order
}

Obj encode(Obj self, Obj text) {
    native::Chars chars(native::expect<py::str>(text, "text"));
    Obj vocab = self.attr("vocab"_n);
    // One id per character, in order; an empty text gives an empty list. The first unknown
    // character aborts the whole call.
    return native::list_of(chars.size(), [&](Py_ssize_t i) {
        Obj ch = chars.at(i);
        py::object id = native::lookup(vocab, ch);
        if (!id)  // missing
            native::raise(PyExc_ValueError,
                          str_cat("Character ", native::repr(ch), " is not in the tokenizer's character set"));
        return id;
    });
}

Obj decode(Obj self, Obj ids, Obj skip_special_tokens) {
    // Tensors and arrays are read through their list form.
    if (!native::is_type(ids, st->list) && !native::is_type(ids, st->tuple) && ids.has_attr("tolist"_n))
        ids = ids.call("tolist"_n);
    const bool skip = native::to_bool(skip_special_tokens);
    Obj tokens = self.attr("_tokens"_n);
    const Py_ssize_t vocab_size = native::len(tokens);
    py::list parts;
    // Each item goes through operator.index, so floats are refused while integer-like scalars are
    // taken.
    for (Obj item : ids) {
        int overflow = 0;
        const long long id = item.to_index(&overflow);
        // Negative ids are refused rather than counted from the end. An id past the last, such as
        // 41 with the default charset, also raises, and the message names 41 and the vocabulary
        // size.
        if (overflow || id < 0 || id >= vocab_size)
            native::raise(PyExc_ValueError,
                          str_cat("Token id ", overflow ? native::repr(item) : native::obj(id),
                                  " is out of range for a vocabulary of ", std::to_string(vocab_size)));
        // Skipping drops ids 0 to 2 only; without it they appear as <pad>, <sos> and <eos>.
        if (skip && id < kNumSpecials) continue;
        parts.append(native::item_at(tokens, id));
    }
    // An empty ids sequence yields the empty string.
    return st->empty.call("join"_n, parts);
}

}  // namespace

PYBIND11_MODULE(tokenizer, m) {
    mod.init(m);
    Obj builtins = native::import("builtins");
    Obj str_t = builtins.attr("str"_n), bool_t = builtins.attr("bool"_n), list_t = builtins.attr("list"_n);
    st = new State{list_t, builtins.attr("tuple"_n), native::obj("")};

    native::ClassBuilder(mod, "Q7Tokenizer", py::make_tuple(),
                         "Character-level tokenizer.\n\n"
                         "Ids: 0 padding (also the CTC blank), 1 start, 2 end, then one id per character\n"
                         "of `charset`, in its order. `num_classes` is the vocabulary size.")
        .def("__init__", {"self", Param("charset").dflt(kDefaultCharset).annot(str_t)}, __init__)
        .def("encode", {"self", Param("text").annot(str_t)}, encode,
             native::Doc("Token ids of the characters of `text`; a character outside the set raises ValueError.",
                         list_t))
        .def("decode", {"self", "ids", Param("skip_special_tokens").dflt(false).annot(bool_t)}, decode,
             native::Doc("Text of a sequence of token ids (a list, tensor or array). Special tokens are written\n"
                         "as <pad>, <sos> and <eos>, or left out when `skip_special_tokens` is true.",
                         str_t))
        .finish();
}
