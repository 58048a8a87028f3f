// Host memory read in place, after checking what was actually handed over.
//
// A tensor's or an array's own methods can answer anything (a subclass, a
// TorchFunctionMode): its dtype, its size and its data pointer are not to be
// trusted. What is read here is the buffer that the object read exports
// (a NumPy array's, ...), and only when that buffer's format is exactly the
// C++ type's, in the machine's byte order; its shape, strides and element
// count are the exporter's own. Anything else gives an empty view, and the
// caller reads the object as Python code would.
//
//   HostArray<float> a(obj)        obj's buffer, when it holds float32 values
//   a.values(n)                    the n values of a C-contiguous buffer, or null
//   tensor_values<T>(tensor)       a CPU tensor's values, through its NumPy array
#pragma once

#include <pybind11/pybind11.h>

#include <bit>
#include <cstdint>
#include <type_traits>

#include "access.hpp"
#include "call.hpp"
#include "names.hpp"

namespace native {
namespace py = pybind11;

namespace detail {
// Whether a buffer format (struct module syntax) is one value of T in native byte order.
template <class T>
bool format_is(const char* format) {
    if (!format) format = "B";
    const char order = *format;
    if (order == '@' || order == '=' || (order == '<' && std::endian::native == std::endian::little) ||
        ((order == '>' || order == '!') && std::endian::native == std::endian::big))
        ++format;
    if (format[0] == '\0' || format[1] != '\0') return false;
    const char c = format[0];
    if constexpr (std::is_same_v<T, float>) return c == 'f';
    if constexpr (std::is_same_v<T, double>) return c == 'd';
    if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, long long>)
        return c == 'q' || (c == 'l' && sizeof(long) == 8);
    return false;
}
}  // namespace detail

template <class T>
class HostArray {
    static_assert(std::is_arithmetic_v<T>);

public:
    HostArray() = default;
    // Views obj's buffer; empty when obj exports none or one of another format.
    explicit HostArray(py::handle obj) {
        if (!obj || !PyObject_CheckBuffer(obj.ptr())) return;
        if (guard(PyObject_GetBuffer, obj.ptr(), &view_, PyBUF_RECORDS_RO) < 0) throw py::error_already_set();
        held_ = true;
        ok_ = view_.itemsize == static_cast<Py_ssize_t>(sizeof(T)) && detail::format_is<T>(view_.format) &&
              view_.ndim >= 0;
    }
    HostArray(const HostArray&) = delete;
    HostArray& operator=(const HostArray&) = delete;
    ~HostArray() {
        if (held_) PyBuffer_Release(&view_);
    }

    explicit operator bool() const { return ok_; }
    int ndim() const { return ok_ ? view_.ndim : 0; }
    Py_ssize_t shape(int axis) const { return view_.shape ? view_.shape[axis] : view_.len / view_.itemsize; }
    // In bytes; may be negative.
    Py_ssize_t stride(int axis) const { return view_.strides ? view_.strides[axis] : view_.itemsize; }
    Py_ssize_t size() const { return ok_ ? view_.len / view_.itemsize : 0; }
    bool c_contiguous() const { return ok_ && PyBuffer_IsContiguous(&view_, 'C'); }
    // The first element (the exporter's buf: strides count from it).
    const char* bytes() const { return ok_ ? static_cast<const char*>(view_.buf) : nullptr; }
    // The values, when the buffer is C-contiguous and holds exactly n of them; otherwise null.
    const T* values(Py_ssize_t n) const {
        return c_contiguous() && size() == n ? static_cast<const T*>(view_.buf) : nullptr;
    }

private:
    Py_buffer view_{};
    bool held_ = false, ok_ = false;
};

// The values of a CPU tensor, through the NumPy array that shares its memory
// (tensor.detach().numpy()), as that array's buffer holds them: empty unless
// they are values of T.
template <class T>
HostArray<T> tensor_values(py::handle tensor) {
    py::object detached = call_method(tensor, Name<"detach">::get());
    py::object array = call_method(detached, Name<"numpy">::get());
    return HostArray<T>(array);
}

}  // namespace native
