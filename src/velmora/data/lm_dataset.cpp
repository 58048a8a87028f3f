// velmora.data.lm_dataset: one partition of a text corpus for language
// modelling, held in memory as token rows, collated into padded batches and
// sampled for generation prompts.
//
// A partition is the UTF-8 file <root>/<partition>.txt; every non-blank line,
// stripped of surrounding white space, is one sequence.
#include <algorithm>
#include <string>
#include <vector>

#include "native/native.hpp"

namespace py = pybind11;
using namespace native::literals;
using native::Obj;
using native::Param;
using native::str_cat;
using native::tup;

namespace {

// Module handle through which the functions reach os, open, torch and pad_sequence when they run.
native::Module mod;

// Objects built once at import and shared by all datasets.
struct State {
    Obj list;  // builtins.list
};
State* st;

// Adds "while reading line <n> of <path>" to a Python error raised by body().
template <class F>
auto noting_line(Py_ssize_t line, Obj path, F&& body) -> decltype(body()) {
    // Only Python exceptions get the note. The same exception is rethrown, so its type and
    // traceback stay as they were.
    try {
        return body();
    } catch (py::error_already_set& e) {
        // The note names the line counted by the caller and the repr of the file's path.
        native::add_note(e, str_cat("while reading line ", std::to_string(line), " of ", native::repr(path)));
        throw;
    }
}

// Items, lengths, prompts and originals are all built here as LongTensors, from a list of ids or
// from a list of equal-length id lists.
Obj long_tensor(Obj values) { return mod.global("torch"_n).attr("LongTensor"_n)(values); }

// Reads the whole partition at construction. partition must be a str and config a dict holding
// root, or the subscript raises KeyError. The tokenizer's start, end and padding ids are stored on
// the instance.
void __init__(Obj self, Obj partition_arg, Obj config_arg, Obj tokenizer) {
    Obj partition = native::expect<py::str>(partition_arg, "partition");
    Obj config = native::expect<py::dict>(config_arg, "config");

    self.set_attr("config"_n, config);
    self.set_attr("partition"_n, partition);
    self.set_attr("tokenizer"_n, tokenizer);
    Obj sos = tokenizer.attr("sos_id"_n), eos = tokenizer.attr("eos_id"_n);
    self.set_attr("sos_token"_n, sos);
    self.set_attr("eos_token"_n, eos);
    self.set_attr("pad_token"_n, tokenizer.attr("pad_id"_n));

    Obj text_file = mod.global("os"_n).attr("path"_n).call("join"_n, config["root"], partition + ".txt");
    self.set_attr("text_file"_n, text_file);

    Obj file = mod.global("open"_n)(text_file, "r", "encoding"_kw = "utf-8");
    // The with block closes the file even when read fails, for example on bytes that are not valid
    // UTF-8.
    Obj content = native::with(file, [](Obj f) -> py::object { return f.call("read"_n); });

    py::list shifted_rows, golden_rows;
    long long total_chars = 0, total_tokens = 0;
    Py_ssize_t text_max_len = 0, line_number = 0;
    Obj sos_list = native::list_of(sos);
    // line_number counts every line that splitlines yields, blank ones included, so a note points
    // at the right line. splitlines also breaks at separators other than newline, and those count
    // as lines too.
    for (Obj raw : content.call("splitlines"_n)) {
        ++line_number;
        Obj text = raw.call("strip"_n);
        const Py_ssize_t chars = native::len(text);
        // Lines that are empty after strip are skipped and add to no total.
        if (chars == 0) continue;
        Obj ids = noting_line(line_number, text_file, [&] { return tokenizer.call("encode"_n, text); });
        py::list tokens(ids);  // a list as it is, any other iterable copied into one
        const Py_ssize_t n = native::len(tokens);
        // For tokens [5, 9, 2] the shifted row is [sos, 5, 9, 2] and the golden row is [5, 9, 2,
        // eos]. Both have n + 1 entries, which is why text_max_len takes n + 1.
        shifted_rows.append(native::concat(sos_list, tokens));
        py::list golden = native::concat(native::list_of(), tokens);  // the items, whatever list type holds them
        golden.append(eos);
        golden_rows.append(golden);
        // chars counts the stripped line, so white space trimmed from the ends stays out of the
        // average.
        total_chars += chars;
        total_tokens += n;
        text_max_len = std::max(text_max_len, n + 1);
    }
    // An empty file, or one with only blank lines, raises ValueError instead of producing an empty
    // dataset.
    if (native::len(shifted_rows) == 0)
        native::raise(PyExc_ValueError, str_cat("Text file ", native::repr(text_file), " holds no text"));
    self.set_attr("transcripts_shifted"_n, shifted_rows);
    self.set_attr("transcripts_golden"_n, golden_rows);
    self.set_attr("length"_n, native::len(shifted_rows));
    self.set_attr("total_chars"_n, total_chars);
    self.set_attr("total_tokens"_n, total_tokens);
    self.set_attr("text_max_len"_n, text_max_len);
    // For example, 120 characters over 40 tokens gives 3.0. When every line encodes to no tokens
    // the average is 0.0 rather than a division by zero.
    Obj average = total_tokens > 0 ? native::obj(total_chars) / total_tokens : native::obj(0.0);
    self.set_attr("avg_chars_per_token"_n, average);
}

Obj get_avg_chars_per_token(Obj self) { return self.attr("avg_chars_per_token"_n); }

Obj __len__(Obj self) { return self.attr("length"_n); }

// Indexes both Python lists, so a negative idx counts from the end and one out of range raises
// IndexError. Both tensors are 1-D with the same length.
Obj __getitem__(Obj self, Obj idx) {
    Obj shifted = self.attr("transcripts_shifted"_n)[idx];
    Obj golden = self.attr("transcripts_golden"_n)[idx];
    Obj shifted_ids = long_tensor(shifted), golden_ids = long_tensor(golden);
    return tup(shifted_ids, golden_ids);
}

// Each item must unpack to two sequences; lengths records the shifted length, start id included.
// Items of lengths 4 and 2 give two (2, 4) tensors, the second row ending in two padding ids, and
// lengths [4, 2].
Obj collate_fn(Obj self, Obj batch) {
    py::list shifted, golden, lengths;
    for (Obj it : batch) {
        auto [s, g] = native::unpack<2>(it);
        shifted.append(s);
        golden.append(g);
        lengths.append(native::len(s));
    }
    Obj pad_sequence = mod.global("pad_sequence"_n);
    Obj pad = self.attr("pad_token"_n);
    Obj targets_shifted = pad_sequence(shifted, "batch_first"_kw = true, "padding_value"_kw = pad);
    Obj targets_golden = pad_sequence(golden, "batch_first"_kw = true, "padding_value"_kw = pad);
    return tup(targets_shifted, targets_golden, long_tensor(lengths));
}

// Validates before drawing: both counts must be at least 1, and a given seed is converted to int
// first.
Obj sample_prompts(Obj self, Obj num_samples, Obj prompt_length, Obj seed) {
    const long long samples = native::to_long(num_samples, "num_samples");
    const long long prompt_len = native::to_long(prompt_length, "prompt_length");
    if (!seed.is_none()) seed = native::to_int(seed, "seed");
    if (samples < 1) throw py::value_error("num_samples must be >= 1");
    if (prompt_len < 1) throw py::value_error("prompt_length must be >= 1");

    // Rows that go on for at least one token of text after the prompt.
    Obj rows = self.attr("transcripts_shifted"_n);
    // Each shifted row starts with the start id, so the prompt includes it. With prompt_length 3,
    // [sos, 5, 9, 2] qualifies and gives the prompt [sos, 5, 9] and the original [sos, 5, 9, 2,
    // eos]; [sos, 5, 9] does not qualify.
    std::vector<Py_ssize_t> candidates;
    const Py_ssize_t count = native::len(rows);
    for (Py_ssize_t i = 0; i < count; ++i)
        if (native::len(rows[i]) > prompt_len) candidates.push_back(i);
    if (candidates.empty())
        native::raise(PyExc_ValueError,
                      str_cat("No sequence of partition ", native::repr(self.attr("partition"_n)),
                              " is longer than prompt_length=", std::to_string(prompt_len), " tokens"));

    // A seeded draw uses its own generator: repeatable, and the global one is left alone.
    Obj torch = mod.global("torch"_n), order;
    // The permutation runs over candidate positions, not over all rows. Taking its first entries
    // draws distinct rows, and asking for more samples than there are candidates returns all of
    // them in random order.
    const Py_ssize_t n = static_cast<Py_ssize_t>(candidates.size());
    if (seed.is_none()) {
        order = torch.call("randperm"_n, n);
    } else {
        Obj generator = torch.attr("Generator"_n)();
        generator.call("manual_seed"_n, seed);
        order = torch.call("randperm"_n, n, "generator"_kw = generator);
    }
    Obj picks = order.call("tolist"_n);
    const long long taken = std::min<long long>(samples, n);

    Obj eos = self.attr("eos_token"_n), head = native::sl(native::None, prompt_len);
    py::list prompt_rows, originals;
    for (long long j = 0; j < taken; ++j) {
        int overflow = 0;  // an index past any size: IndexError below, as a list raises
        // Each pick comes from randperm(n), so it lies in [0, n) and maps through candidates to a
        // row index.
        const long long pick = Obj(native::item_at(picks, static_cast<Py_ssize_t>(j))).to_index(&overflow);
        py::list row = rows[candidates[native::index_in(candidates.size(), pick)]];
        // Each slice holds exactly prompt_len ids because every candidate is longer, so the
        // prompts stack into one (taken, prompt_len) tensor.
        prompt_rows.append(row[head]);
        py::list full = st->list(row);  // a copy: the row stays as it is
        full.append(eos);
        // The originals differ in length, so they stay a list of 1-D tensors.
        originals.append(long_tensor(full));
    }
    return tup(long_tensor(prompt_rows), originals);
}

}  // namespace

// Imports land in the module globals read through mod. The typing names and tensor types only
// build the annotations attached below.
PYBIND11_MODULE(lm_dataset, m) {
    mod.init(m);
    Obj typing = native::import("typing");
    Obj List = typing.attr("List"_n), Optional = typing.attr("Optional"_n), Tuple = typing.attr("Tuple"_n);
    mod.set("List", List);
    mod.set("Optional", Optional);
    mod.set("Tuple", Tuple);
    mod.set("os", native::import("os"));
    Obj torch = native::import("torch");
    mod.set("torch", torch);
    Obj dataset = native::import("torch.utils.data").attr("Dataset"_n);
    mod.set("Dataset", dataset);
    mod.set("pad_sequence", native::import("torch.nn.utils.rnn").attr("pad_sequence"_n));
    native::import_from(mod, ".tokenizer", {"Q7Tokenizer"});
    Obj tokenizer_cls = mod.global("Q7Tokenizer"_n);

    Obj builtins = native::import("builtins"), int_t = builtins.attr("int"_n), tensor = torch.attr("Tensor"_n);
    st = new State{builtins.attr("list"_n)};
    Obj item_t = Tuple[tup(tensor, tensor)], batch_t = Tuple[tup(tensor, tensor, tensor)];
    Obj prompts_t = Tuple[tup(tensor, List[tensor])];

    // The class derives from torch.utils.data.Dataset, imported above.
    native::ClassBuilder(mod, "LMDataset", py::make_tuple(dataset),
                         "One partition of a text corpus for language modelling, loaded into memory.\n\n"
                         "The partition is the UTF-8 file <root>/<partition>.txt, `root` being the key of the\n"
                         "data section; every non-blank line is one sequence. Items are (shifted targets, golden\n"
                         "targets): the start id then the tokens, and the tokens then the end id. `collate_fn`\n"
                         "pads them into (targets_shifted, targets_golden, lengths).")
        .def("__init__",
             {"self", Param("partition").annot(builtins.attr("str"_n)), Param("config").annot(builtins.attr("dict"_n)),
              Param("tokenizer").annot(tokenizer_cls)},
             __init__)
        .def("get_avg_chars_per_token", {"self"}, get_avg_chars_per_token,
             native::Doc("Characters per token over the partition's text.", builtins.attr("float"_n)))
        .def("__len__", {"self"}, __len__, native::Doc("Number of sequences.", int_t))
        .def("__getitem__", {"self", "idx"}, __getitem__,
             native::Doc("One sequence as (shifted targets, golden targets).", item_t))
        .def("collate_fn", {"self", "batch"}, collate_fn,
             native::Doc("Pads a list of items with the padding id into (targets_shifted, targets_golden,\n"
                         "lengths), lengths counting the tokens of each row.",
                         batch_t))
        .def("sample_prompts",
             {"self", Param("num_samples").dflt(10).annot(int_t), Param("prompt_length").dflt(10).annot(int_t),
              Param("seed").none().annot(Optional[int_t])},
             sample_prompts,
             native::Doc("Draws up to `num_samples` distinct sequences that go on after `prompt_length` tokens\n"
                         "(fewer when the partition has fewer). Returns (prompts (n, prompt_length), originals):\n"
                         "each original is its sequence in full, start id first and end id last, beginning with\n"
                         "its prompt. The same seed draws the same sequences; no seed draws from the global\n"
                         "random generator.",
                         prompts_t))
        .finish();
}
