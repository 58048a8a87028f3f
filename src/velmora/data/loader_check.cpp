// velmora.data.loader_check: a ruled console report on the first batch of a
// speech or language-model data loader.
#include <optional>
#include <string>
#include <utility>

#include "native/native.hpp"

namespace py = pybind11;
using namespace native::literals;
using native::None;
using native::Obj;

namespace {

native::Module mod;

struct State {
    Obj index;  // operator.index
    Obj comma;  // ", "
};
// Set once at module import and read by shape_text, so the helpers below run only after the module
// has been initialised.
State* st;

constexpr const char* kHeavy = "==================================================";
constexpr const char* kLight = "--------------------------------------------------";

// print(a + str(b) + ...)
template <class... A>
void line(const A&... parts) {
    native::print(native::str_cat(parts...));
}

std::string padded(const char* text, size_t width) {
    std::string out(text);
    // resize pads with spaces up to width or cuts a longer text down to it; for example, the
    // 24-character "Transcript Lengths Shape" gets one trailing space so every colon lines up at
    // column 26.
    out.resize(width, ' ');
    return out;
}

// f"{label:<25}: {value}"
template <class V>
void row(const char* label, const V& value) {
    line(padded(label, 25), ": ", value);
}

// A shape as [d0, d1, ...].
Obj shape_text(Obj tensor) {
    py::list dims;
    // Each dimension is turned into a plain integer by operator.index before str, so a shape (4,
    // 80, 1200) prints as "[4, 80, 1200]".
    for (Obj size : tensor.attr("shape"_n)) dims.append(native::str(st->index(size)));
    return native::str_cat("[", st->comma.call("join"_n, dims), "]");
}

void print_shapes(Obj feats, Obj shifted, Obj golden, Obj feat_lengths, Obj transcript_lengths) {
    const std::pair<const char*, Obj> rows[] = {{"Feature Shape", feats},
                                                {"Shifted Transcript Shape", shifted},
                                                {"Golden Transcript Shape", golden},
                                                {"Feature Lengths Shape", feat_lengths},
                                                {"Transcript Lengths Shape", transcript_lengths}};
    // A None entry gets no row, which lets a language-model batch report only its transcript
    // shapes.
    for (const auto& [label, value] : rows)
        if (!value.is_none()) row(label, shape_text(value));
}

void loader_check(Obj dataloader) {
    line(kHeavy);
    line("             Dataloader Verification              ");
    line(kHeavy);
    Obj dataset = dataloader.attr("dataset"_n);
    row("Dataloader Partition", dataset.attr("partition"_n));
    line(kLight);
    row("Number of Batches", std::to_string(native::len(dataloader)));
    row("Batch Size", dataloader.attr("batch_size"_n));
    line(kLight);
    line(padded("Checking shapes of the data...", 50), "\n");

    // These stay empty when the loader yields no batch or the dataset has neither length
    // attribute, and then their rows are left out.
    std::optional<Obj> max_feat_len, max_text_len;
    int counter = 0;
    for (Obj batch : dataloader) {  // the loader's iteration ends with this loop
        // The second batch is fetched before this break, so only the first batch is reported.
        if (counter++ > 0) break;
        // The dataset's attributes pick the batch layout: feat_max_len means a five-part speech
        // batch, and text_max_len alone means a three-part text batch with no features.
        if (dataset.has_attr("feat_max_len"_n)) {
            auto [feats, shifted, golden, feat_lengths, transcript_lengths] = native::unpack<5>(batch);
            print_shapes(feats, shifted, golden, feat_lengths, transcript_lengths);
            max_feat_len = dataset.attr("feat_max_len"_n);
            max_text_len = dataset.attr("text_max_len"_n);
        } else if (dataset.has_attr("text_max_len"_n)) {
            auto [shifted, golden, lengths] = native::unpack<3>(batch);
            print_shapes(None, shifted, golden, None, lengths);
            max_text_len = dataset.attr("text_max_len"_n);
        }
    }

    line(kLight);
    if (max_feat_len) row("Max Feature Length", *max_feat_len);
    if (max_text_len) row("Max Transcript Length", *max_text_len);
    if (dataset.has_attr("get_avg_chars_per_token"_n))
        row("Avg. Chars per Token", native::format(dataset.call("get_avg_chars_per_token"_n), ".2f"));
    line(kHeavy);
}

}  // namespace

PYBIND11_MODULE(loader_check, m) {
    mod.init(m);
    Obj op = native::import("operator");
    // The state is allocated once per import and never freed, so the cached objects stay alive for
    // the life of the process.
    st = new State{op.attr("index"_n), native::obj(", ")};
    native::def(mod, "loader_check", {"dataloader"}, loader_check,
                "Prints a report on a speech or language-model data loader: partition, number of\n"
                "batches, batch size, the shapes of the first batch, the dataset's longest feature\n"
                "and transcript lengths and its average number of characters per token.");
}
