// velmora.data.loader_check: a ruled console report on the first batch of a
// speech or language-model data loader.
#include <string>
#include <utility>

#include "native/native.hpp"

namespace py = pybind11;
using native::Args;

namespace {

native::Module mod;

constexpr const char* kHeavy = "==================================================";
constexpr const char* kLight = "--------------------------------------------------";

void line(const std::string& text) { native::print(py::str(text)); }

std::string text_of(py::handle value) {
    PyObject* s = PyObject_Str(value.ptr());
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

void row(const char* label, const std::string& value) {
    std::string text(label);
    text.resize(25, ' ');
    line(text + ": " + value);
}

// hasattr(obj, name): only an AttributeError means "no".
bool has(py::handle obj, PyObject* name) {
    PyObject* v = PyObject_GetAttr(obj.ptr(), name);
    if (v) {
        Py_DECREF(v);
        return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return false;
}

// A shape as [d0, d1, ...].
std::string shape_text(py::handle tensor) {
    py::object shape = native::getattr(tensor, NATIVE_STR("shape"));
    std::string out = "[";
    bool first = true;
    for (py::handle size : shape) {
        PyObject* index = PyNumber_Index(size.ptr());
        if (!index) throw py::error_already_set();
        out += (first ? "" : ", ") + text_of(py::reinterpret_steal<py::object>(index));
        first = false;
    }
    return out + "]";
}

void print_shapes(py::handle feats, py::handle shifted, py::handle golden, py::handle feat_lengths,
                  py::handle transcript_lengths) {
    const std::pair<const char*, py::handle> rows[] = {{"Feature Shape", feats},
                                                       {"Shifted Transcript Shape", shifted},
                                                       {"Golden Transcript Shape", golden},
                                                       {"Feature Lengths Shape", feat_lengths},
                                                       {"Transcript Lengths Shape", transcript_lengths}};
    for (const auto& [label, value] : rows)
        if (!value.is_none()) row(label, shape_text(value));
}

py::object loader_check(const Args& a) {
    py::handle dataloader = a[0];
    line(kHeavy);
    line("             Dataloader Verification              ");
    line(kHeavy);
    py::object dataset = native::getattr(dataloader, NATIVE_STR("dataset"));
    row("Dataloader Partition", text_of(native::getattr(dataset, NATIVE_STR("partition"))));
    line(kLight);
    const Py_ssize_t batches = PyObject_Length(dataloader.ptr());
    if (batches < 0) throw py::error_already_set();
    row("Number of Batches", std::to_string(batches));
    row("Batch Size", text_of(native::getattr(dataloader, NATIVE_STR("batch_size"))));
    line(kLight);
    std::string checking = "Checking shapes of the data...";
    checking.resize(50, ' ');
    line(checking + "\n");

    py::object max_feat_len, max_text_len;
    py::object it = py::reinterpret_steal<py::object>(PyObject_GetIter(dataloader.ptr()));
    if (!it) throw py::error_already_set();
    for (int counter = 0;; ++counter) {
        py::object batch = py::reinterpret_steal<py::object>(PyIter_Next(it.ptr()));
        if (!batch) {
            if (PyErr_Occurred()) throw py::error_already_set();
            break;
        }
        if (counter > 0) break;
        if (has(dataset, NATIVE_STR("feat_max_len"))) {
            auto [feats, shifted, golden, feat_lengths, transcript_lengths] = native::unpack<5>(batch);
            print_shapes(feats, shifted, golden, feat_lengths, transcript_lengths);
            max_feat_len = native::getattr(dataset, NATIVE_STR("feat_max_len"));
            max_text_len = native::getattr(dataset, NATIVE_STR("text_max_len"));
        } else if (has(dataset, NATIVE_STR("text_max_len"))) {
            auto [shifted, golden, lengths] = native::unpack<3>(batch);
            print_shapes(Py_None, shifted, golden, Py_None, lengths);
            max_text_len = native::getattr(dataset, NATIVE_STR("text_max_len"));
        }
    }
    it = py::object();  // the loader's iteration ends here

    line(kLight);
    if (max_feat_len) row("Max Feature Length", text_of(max_feat_len));
    if (max_text_len) row("Max Transcript Length", text_of(max_text_len));
    if (has(dataset, NATIVE_STR("get_avg_chars_per_token"))) {
        py::object avg = native::call_method(dataset, NATIVE_STR("get_avg_chars_per_token"));
        PyObject* formatted = PyObject_Format(avg.ptr(), py::str(".2f").ptr());
        if (!formatted) throw py::error_already_set();
        row("Avg. Chars per Token", text_of(py::reinterpret_steal<py::object>(formatted)));
    }
    line(kHeavy);
    return py::none();
}

}  // namespace

PYBIND11_MODULE(loader_check, m) {
    mod.init(m);
    native::def(mod, "loader_check", {"dataloader"}, loader_check,
                "Prints a report on a speech or language-model data loader: partition, number of\n"
                "batches, batch size, the shapes of the first batch, the dataset's longest feature\n"
                "and transcript lengths and its average number of characters per token.");
}
