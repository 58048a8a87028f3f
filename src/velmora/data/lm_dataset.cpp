// velmora.data.lm_dataset: one partition of a text corpus for language
// modelling, held in memory as token rows, collated into padded batches and
// sampled for generation prompts.
//
// A partition is the UTF-8 file <root>/<partition>.txt; every non-blank line,
// stripped of surrounding white space, is one sequence.
#include <algorithm>
#include <vector>

#include "native/native.hpp"

namespace py = pybind11;
using native::Args;
using native::compare;
using native::item;
using native::kw;
using native::Param;
using native::steal;

namespace {

native::Module mod;

py::object G(PyObject* name) { return mod.global(name); }
// Adds "while reading line <n> of <path>" to a Python error raised by body().
template <class F>
auto noting_line(Py_ssize_t line, py::handle path, F&& body) -> decltype(body()) {
    try {
        return body();
    } catch (py::error_already_set& e) {
        native::add_note(e, py::str("while reading line {} of {!r}").format(line, path));
        throw;
    }
}

py::object long_tensor(py::handle values) {
    return native::call(native::getattr(G(NATIVE_STR("torch")), NATIVE_STR("LongTensor")), values);
}

py::object __init__(const Args& a) {
    py::handle self = a[0], tokenizer = a[3];
    py::str partition = native::expect<py::str>(a[1], "partition");
    py::dict config = native::expect<py::dict>(a[2], "config");

    native::setattr(self, NATIVE_STR("config"), config);
    native::setattr(self, NATIVE_STR("partition"), partition);
    native::setattr(self, NATIVE_STR("tokenizer"), tokenizer);
    py::object sos = native::getattr(tokenizer, NATIVE_STR("sos_id"));
    py::object eos = native::getattr(tokenizer, NATIVE_STR("eos_id"));
    native::setattr(self, NATIVE_STR("sos_token"), sos);
    native::setattr(self, NATIVE_STR("eos_token"), eos);
    native::setattr(self, NATIVE_STR("pad_token"), native::getattr(tokenizer, NATIVE_STR("pad_id")));

    py::object os_path = native::getattr(G(NATIVE_STR("os")), NATIVE_STR("path"));
    py::object text_file =
        native::call_method(os_path, NATIVE_STR("join"), item(config, "root"), native::str_cat(partition, ".txt"));
    native::setattr(self, NATIVE_STR("text_file"), text_file);

    py::object content = native::with(
        native::call(G(NATIVE_STR("open")), text_file, py::str("r"), kw(NATIVE_STR("encoding"), py::str("utf-8"))),
        [&](py::object f) { return native::call_method(f, NATIVE_STR("read")); });
    py::object lines = native::call_method(content, NATIVE_STR("splitlines"));

    py::list shifted_rows, golden_rows;
    long long total_chars = 0, total_tokens = 0;
    Py_ssize_t text_max_len = 0, line_number = 0;
    for (py::handle raw : lines) {
        ++line_number;
        py::object text = native::call_method(raw, NATIVE_STR("strip"));
        const Py_ssize_t chars = static_cast<Py_ssize_t>(py::len(text));
        if (chars == 0) continue;
        py::object ids = noting_line(line_number, text_file,
                                     [&] { return native::call_method(tokenizer, NATIVE_STR("encode"), text); });
        py::list tokens = py::list(ids);
        const Py_ssize_t n = static_cast<Py_ssize_t>(py::len(tokens));
        py::list shifted(0), golden(0);
        shifted.append(sos);
        for (py::handle t : tokens) shifted.append(t);
        for (py::handle t : tokens) golden.append(t);
        golden.append(eos);
        shifted_rows.append(shifted);
        golden_rows.append(golden);
        total_chars += chars;
        total_tokens += n;
        if (n + 1 > text_max_len) text_max_len = n + 1;
    }
    if (py::len(shifted_rows) == 0) {
        PyErr_Format(PyExc_ValueError, "Text file %R holds no text", text_file.ptr());
        throw py::error_already_set();
    }
    native::setattr(self, NATIVE_STR("transcripts_shifted"), shifted_rows);
    native::setattr(self, NATIVE_STR("transcripts_golden"), golden_rows);
    native::setattr(self, NATIVE_STR("length"), py::int_(py::len(shifted_rows)));
    native::setattr(self, NATIVE_STR("total_chars"), py::int_(total_chars));
    native::setattr(self, NATIVE_STR("total_tokens"), py::int_(total_tokens));
    native::setattr(self, NATIVE_STR("text_max_len"), py::int_(text_max_len));
    py::object average = total_tokens > 0
                             ? steal(PyNumber_TrueDivide(py::int_(total_chars).ptr(), py::int_(total_tokens).ptr()))
                             : py::object(py::float_(0.0));
    native::setattr(self, NATIVE_STR("avg_chars_per_token"), average);
    return py::none();
}

py::object get_avg_chars_per_token(const Args& a) { return native::getattr(a[0], NATIVE_STR("avg_chars_per_token")); }

py::object __len__(const Args& a) { return native::getattr(a[0], NATIVE_STR("length")); }

py::object __getitem__(const Args& a) {
    py::handle self = a[0], idx = a[1];
    py::object shifted = item(native::getattr(self, NATIVE_STR("transcripts_shifted")), idx);
    py::object golden = item(native::getattr(self, NATIVE_STR("transcripts_golden")), idx);
    return py::make_tuple(long_tensor(shifted), long_tensor(golden));
}

py::object collate_fn(const Args& a) {
    py::handle self = a[0], batch = a[1];
    py::list shifted, golden, lengths;
    for (py::handle it : batch) {
        auto [s, g] = native::unpack<2>(it);
        shifted.append(s);
        golden.append(g);
        lengths.append(py::int_(py::len(s)));
    }
    py::object pad_sequence = G(NATIVE_STR("pad_sequence"));
    py::object pad = native::getattr(self, NATIVE_STR("pad_token"));
    py::object targets_shifted = native::call(pad_sequence, shifted, kw(NATIVE_STR("batch_first"), Py_True),
                                              kw(NATIVE_STR("padding_value"), pad));
    py::object targets_golden = native::call(pad_sequence, golden, kw(NATIVE_STR("batch_first"), Py_True),
                                             kw(NATIVE_STR("padding_value"), pad));
    return py::make_tuple(targets_shifted, targets_golden, long_tensor(lengths));
}

py::object sample_prompts(const Args& a) {
    py::handle self = a[0];
    const long long num_samples = native::to_long(a[1], "num_samples");
    const long long prompt_length = native::to_long(a[2], "prompt_length");
    py::object seed = a.is_none(3) ? py::none() : py::object(native::to_int(a[3], "seed"));
    if (num_samples < 1) throw py::value_error("num_samples must be >= 1");
    if (prompt_length < 1) throw py::value_error("prompt_length must be >= 1");

    // Rows that go on for at least one token of text after the prompt.
    py::object rows = native::getattr(self, NATIVE_STR("transcripts_shifted"));
    std::vector<Py_ssize_t> candidates;
    const Py_ssize_t count = py::len(rows);
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (static_cast<long long>(py::len(item(rows, py::int_(i)))) > prompt_length) candidates.push_back(i);
    }
    if (candidates.empty()) {
        PyErr_Format(PyExc_ValueError, "No sequence of partition %R is longer than prompt_length=%lld tokens",
                     native::getattr(self, NATIVE_STR("partition")).ptr(), prompt_length);
        throw py::error_already_set();
    }

    // A seeded draw uses its own generator: repeatable, and the global one is left alone.
    py::object torch = G(NATIVE_STR("torch"));
    py::object order;
    py::object n = py::int_(static_cast<Py_ssize_t>(candidates.size()));
    if (seed.is_none()) {
        order = native::call_method(torch, NATIVE_STR("randperm"), n);
    } else {
        py::object generator = native::call(native::getattr(torch, NATIVE_STR("Generator")));
        native::call_method(generator, NATIVE_STR("manual_seed"), seed);
        order = native::call_method(torch, NATIVE_STR("randperm"), n, kw(NATIVE_STR("generator"), generator));
    }
    py::list picks = native::call_method(order, NATIVE_STR("tolist"));
    const long long taken = std::min<long long>(num_samples, static_cast<long long>(candidates.size()));

    py::object eos = native::getattr(self, NATIVE_STR("eos_token"));
    py::object head = native::slice(py::handle(), py::int_(prompt_length));
    py::list prompt_rows, originals;
    for (long long j = 0; j < taken; ++j) {
        Py_ssize_t pick = py::cast<Py_ssize_t>(picks[static_cast<size_t>(j)]);
        py::list row = item(rows, py::int_(candidates[static_cast<size_t>(pick)]));
        prompt_rows.append(item(row, head));
        py::list full = native::steal(PySequence_List(row.ptr()));  // a copy: the row stays as it is
        full.append(eos);
        originals.append(long_tensor(full));
    }
    return py::make_tuple(long_tensor(prompt_rows), originals);
}

}  // namespace

PYBIND11_MODULE(lm_dataset, m) {
    mod.init(m);
    py::module_ typing = py::module_::import("typing");
    for (const char* name : {"List", "Optional", "Tuple"}) m.attr(name) = typing.attr(name);
    m.attr("os") = py::module_::import("os");
    py::module_ torch = py::module_::import("torch");
    m.attr("torch") = torch;
    py::object dataset = py::module_::import("torch.utils.data").attr("Dataset");
    m.attr("Dataset") = dataset;
    m.attr("pad_sequence") = py::module_::import("torch.nn.utils.rnn").attr("pad_sequence");
    native::import_from(mod, ".tokenizer", {"Q7Tokenizer"});
    py::object tokenizer_cls = m.attr("Q7Tokenizer");

    py::module_ builtins = py::module_::import("builtins");
    py::object int_t = builtins.attr("int");
    py::object tensor = torch.attr("Tensor");
    py::object Tuple = typing.attr("Tuple");
    py::object item_t = Tuple[py::make_tuple(tensor, tensor)];
    py::object batch_t = Tuple[py::make_tuple(tensor, tensor, tensor)];
    py::object prompts_t = Tuple[py::make_tuple(tensor, typing.attr("List")[tensor])];

    native::ClassBuilder(mod, "LMDataset", py::make_tuple(dataset),
                         "One partition of a text corpus for language modelling, loaded into memory.\n\n"
                         "The partition is the UTF-8 file <root>/<partition>.txt, `root` being the key of the\n"
                         "data section; every non-blank line is one sequence. Items are (shifted targets, golden\n"
                         "targets): the start id then the tokens, and the tokens then the end id. `collate_fn`\n"
                         "pads them into (targets_shifted, targets_golden, lengths).")
        .def("__init__",
             {"self", Param("partition").annot(builtins.attr("str")), Param("config").annot(builtins.attr("dict")),
              Param("tokenizer").annot(tokenizer_cls)},
             __init__)
        .def("get_avg_chars_per_token", {"self"}, get_avg_chars_per_token,
             native::Doc("Characters per token over the partition's text.", builtins.attr("float")))
        .def("__len__", {"self"}, __len__, native::Doc("Number of sequences.", int_t))
        .def("__getitem__", {"self", "idx"}, __getitem__,
             native::Doc("One sequence as (shifted targets, golden targets).", item_t))
        .def("collate_fn", {"self", "batch"}, collate_fn,
             native::Doc("Pads a list of items with the padding id into (targets_shifted, targets_golden,\n"
                         "lengths), lengths counting the tokens of each row.",
                         batch_t))
        .def("sample_prompts",
             {"self", Param("num_samples").dflt(10).annot(int_t), Param("prompt_length").dflt(10).annot(int_t),
              Param("seed").none().annot(typing.attr("Optional")[int_t])},
             sample_prompts,
             native::Doc("Draws up to `num_samples` distinct sequences that go on after `prompt_length` tokens\n"
                         "(fewer when the partition has fewer). Returns (prompts (n, prompt_length), originals):\n"
                         "each original is its sequence in full, start id first and end id last, beginning with\n"
                         "its prompt. The same seed draws the same sequences; no seed draws from the global\n"
                         "random generator.",
                         prompts_t))
        .finish();
}
