// Reading .npy files without NumPy's Python-level loader: the header is parsed
// here and the data read straight into the memory of a new array.
//
// A file is opened once, without blocking: one that cannot be opened raises
// OSError as open() does, and one that is not a regular file (a FIFO, a
// device, a directory) is refused with ValueError naming it.
//
// Only the plain cases are read here: a header that is a literal dict of
// 'descr', 'fortran_order' and 'shape' in the form NumPy writes it, format
// versions 1 to 3, and elements that are booleans, integers, floats, complex
// numbers or UCS-4 text in either byte order. Every other file (another header
// form, structured elements, a short file) is declined: the caller hands the
// same open file to np.load (File::python_file), which gives its own result.
// What is taken is what np.load accepts. A header of Python objects ('|O') is
// parsed too; their pickle is read by npy_pickle.hpp, never by np.load.
//
// Opening and reading run without the GIL, as np.load's do. A module that
// reads .npy files calls native::npy::init() in its initialiser.
#pragma once

#include <fcntl.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "access.hpp"
#include "call.hpp"
#include "text.hpp"

namespace native {
namespace npy {
namespace py = pybind11;

struct Header {
    char kind = 0;         // 'b' (bool), 'i', 'u', 'f', 'c', 'U' (UCS-4 text) or 'O' (Python objects)
    size_t itemsize = 0;   // bytes per element
    size_t unit = 1;       // bytes per value whose order is swapped (a complex number has two)
    bool swapped = false;  // stored in the other byte order than this machine's
    bool fortran = false;
    std::vector<Py_ssize_t> shape;
    size_t count = 1;  // elements
    size_t nbytes = 0;  // bytes of data (of Python objects: one per element, the least their pickle takes)
};

// ValueError("<kind> file '<path>'" + parts...): a file refused.
template <class... A>
[[noreturn]] void refuse(const char* kind, py::handle path, const A&... parts) {
    py::object shown = steal(guard(PyObject_Repr, path.ptr()));
    raise(PyExc_ValueError, str_cat(kind, " file ", shown, parts...));
}

// Headers longer than this are refused by np.load; they are declined here.
constexpr size_t max_header_size = 10000;
// NumPy 1 allows arrays of up to 32 dimensions (NumPy 2: 64); more are declined.
constexpr size_t max_dims = 32;

namespace detail {

constexpr bool host_little = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

// A strict reader of the header text: a Python dict literal as NumPy writes it.
class HeaderParser {
public:
    HeaderParser(const char* text, size_t len) : p_(text), end_(text + len) {}

    bool parse(Header& h) {
        bool seen_descr = false, seen_order = false, seen_shape = false;
        space();
        if (!take('{')) return false;
        space();
        while (!at('}')) {
            std::string key;
            if (!quoted(key)) return false;
            space();
            if (!take(':')) return false;
            space();
            if (key == "descr" && !seen_descr) {
                std::string descr;
                if (!quoted(descr) || !parse_descr(descr, h)) return false;
                seen_descr = true;
            } else if (key == "fortran_order" && !seen_order) {
                if (word("True"))
                    h.fortran = true;
                else if (word("False"))
                    h.fortran = false;
                else
                    return false;
                seen_order = true;
            } else if (key == "shape" && !seen_shape) {
                if (!shape(h.shape)) return false;
                seen_shape = true;
            } else {
                return false;
            }
            space();
            if (!take(',')) break;
            space();
        }
        if (!take('}')) return false;
        space();
        take('\n');  // np.save's end of the header
        return p_ == end_ && seen_descr && seen_order && seen_shape;
    }

    // '<f4', '>i8', '|b1', '<U40': a byte order, a kind and a size.
    static bool parse_descr(const std::string& d, Header& h) {
        if (d == "|O") {  // Python objects: NumPy counts 8 bytes for each
            h.kind = 'O';
            h.itemsize = 8;
            return true;
        }
        if (d.size() < 3) return false;
        const char order = d[0], kind = d[1];
        if (order != '<' && order != '>' && order != '|' && order != '=') return false;
        size_t size = 0;
        if (!digits(d.c_str() + 2, d.c_str() + d.size(), size)) return false;
        switch (kind) {
            case 'b':
                if (size != 1) return false;
                break;
            case 'i':
            case 'u':
                if (size != 1 && size != 2 && size != 4 && size != 8) return false;
                break;
            case 'f':
                if (size != 2 && size != 4 && size != 8) return false;
                break;
            case 'c':
                if (size != 8 && size != 16) return false;
                break;
            case 'U':
                if (size == 0 || size > INT_MAX / 4) return false;  // NumPy's limit: an itemsize that fits an int
                size *= 4;
                break;
            default:
                return false;
        }
        h.kind = kind;
        h.itemsize = size;
        h.unit = kind == 'c' ? size / 2 : kind == 'U' ? 4 : size;
        h.swapped = h.unit > 1 && ((order == '<' && !host_little) || (order == '>' && host_little));
        return true;
    }

private:
    // Unsigned decimal as a Python literal writes it: no sign, no leading zero, no underscore.
    static bool digits(const char* s, const char* e, size_t& out) {
        if (s == e || (*s == '0' && e - s > 1)) return false;
        size_t v = 0;
        for (; s != e; ++s) {
            if (*s < '0' || *s > '9') return false;
            if (v > (SIZE_MAX - 9) / 10) return false;
            v = v * 10 + static_cast<size_t>(*s - '0');
        }
        out = v;
        return true;
    }

    bool at(char c) const { return p_ != end_ && *p_ == c; }
    bool take(char c) {
        if (!at(c)) return false;
        ++p_;
        return true;
    }
    // Blanks within a line only: np.load parses the header as Python source, where a line break
    // followed by blanks is an indentation error.
    void space() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\t')) ++p_;
    }
    bool word(const char* w) {
        const size_t n = std::strlen(w);
        if (static_cast<size_t>(end_ - p_) < n || std::memcmp(p_, w, n) != 0) return false;
        const char* after = p_ + n;
        if (after != end_ && (std::isalnum(static_cast<unsigned char>(*after)) || *after == '_')) return false;
        p_ = after;
        return true;
    }
    // A quoted string of plain printable characters (no escapes, no prefix).
    bool quoted(std::string& out) {
        if (!at('\'') && !at('"')) return false;
        const char q = *p_++;
        const char* start = p_;
        while (p_ != end_ && *p_ != q) {
            const unsigned char c = static_cast<unsigned char>(*p_);
            if (c < 0x20 || c > 0x7e || c == '\\') return false;
            ++p_;
        }
        if (p_ == end_) return false;
        out.assign(start, p_);
        ++p_;
        return true;
    }
    bool number(Py_ssize_t& out) {
        const char* start = p_;
        while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        size_t v = 0;
        if (!digits(start, p_, v) || v > static_cast<size_t>(PY_SSIZE_T_MAX)) return false;
        out = static_cast<Py_ssize_t>(v);
        return true;
    }
    // (), (n,), (n, m), (n, m,) ...: a tuple, so one element needs its comma.
    bool shape(std::vector<Py_ssize_t>& dims) {
        dims.clear();
        if (!take('(')) return false;
        space();
        bool comma = false;
        while (!at(')')) {
            Py_ssize_t n = 0;
            if (!number(n)) return false;
            dims.push_back(n);
            space();
            comma = take(',');
            if (!comma) break;
            space();
        }
        if (!take(')')) return false;
        return dims.size() != 1 || comma;
    }

    const char* p_;
    const char* end_;
};

// Reads up to n bytes from `offset` on; fewer only at the end of the file. -1 on a read error.
inline ssize_t read_full(int fd, char* dst, size_t n, size_t offset) {
    size_t got = 0;
    while (got < n) {
        const ssize_t r = ::pread(fd, dst + got, n - got, static_cast<off_t>(offset + got));
        if (r == 0) break;
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        got += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

template <class T>
void swap_each(char* data, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        T v;
        std::memcpy(&v, data + i * sizeof(T), sizeof(T));
        if constexpr (sizeof(T) == 2)
            v = __builtin_bswap16(v);
        else if constexpr (sizeof(T) == 4)
            v = __builtin_bswap32(v);
        else
            v = __builtin_bswap64(v);
        std::memcpy(data + i * sizeof(T), &v, sizeof(T));
    }
}

// Turns values of `unit` bytes stored in the other byte order into this machine's.
inline void to_native(char* data, size_t nbytes, size_t unit) {
    if (unit == 2) swap_each<uint16_t>(data, nbytes / 2);
    if (unit == 4) swap_each<uint32_t>(data, nbytes / 4);
    if (unit == 8) swap_each<uint64_t>(data, nbytes / 8);
}

}  // namespace detail

// Parses the text of a .npy header; false when it is not a plain case.
inline bool parse_header(const char* text, size_t len, Header& h) {
    if (!detail::HeaderParser(text, len).parse(h) || h.shape.size() > max_dims) return false;
    // NumPy refuses a shape whose nonzero dimensions overflow its sizes even when one is zero.
    size_t count = 1, extent = h.itemsize;
    for (Py_ssize_t n : h.shape) {
        count *= static_cast<size_t>(n);
        if (n != 0 && __builtin_mul_overflow(extent, static_cast<size_t>(n), &extent)) return false;
    }
    if (extent > static_cast<size_t>(PY_SSIZE_T_MAX)) return false;
    h.count = count;
    h.nbytes = h.kind == 'O' ? count : count * h.itemsize;
    return true;
}

namespace detail {
inline py::object* io_open = nullptr;  // io.open, resolved by init()
}

// An open .npy file whose header has been read.
class File {
public:
    File() = default;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File() {
        if (fd_ >= 0) ::close(fd_);
    }

    // Opens `path` (str, bytes or path-like) without blocking and parses its
    // header. Raises what open() raises when the file cannot be opened, and
    // ValueError "<kind> file '<path>' is not a regular file" for anything
    // else than a regular file. False when the header is not a plain case: the
    // file is then read through python_file().
    bool open(py::handle path, const char* kind) {
        PyObject* encoded = nullptr;
        if (!PyUnicode_FSConverter(path.ptr(), &encoded)) throw py::error_already_set();
        py::object owned = py::reinterpret_steal<py::object>(encoded);
        const char* name = PyBytes_AsString(encoded);
        if (!name) throw py::error_already_set();
        buffer_.resize(12 + max_header_size);
        int error = 0;
        const Start start = without_gil([&]() noexcept { return read_start(name, error); });
        if (start == Start::failed) {
            errno = error;
            PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
            throw py::error_already_set();
        }
        if (start == Start::irregular) refuse(kind, path, " is not a regular file");
        if (start == Start::other) return false;
        if (!parse_header(buffer_.data() + data_start_ - header_len_, header_len_, header_)) return false;
        // A file too short for its declared data is declined before anything is allocated for it.
        return file_size_ >= data_start_ && file_size_ - data_start_ >= header_.nbytes;
    }

    const Header& header() const { return header_; }

    // Reads the header().nbytes bytes of data into dst, in this machine's byte
    // order. False when the file ends early or a read fails.
    bool read(void* dst) {
        const size_t n = header_.nbytes;
        if (!read_data(static_cast<char*>(dst), n)) return false;
        if (header_.swapped) detail::to_native(static_cast<char*>(dst), n, header_.unit);
        return true;
    }

    // The bytes after the header, as many as the file had when it was opened
    // (fewer if it has shrunk since).
    std::string rest() {
        std::string out(file_size_ >= data_start_ ? file_size_ - data_start_ : 0, '\0');
        const size_t buffered = std::min(out.size(), data_have_ - data_start_);
        if (buffered) std::memcpy(out.data(), buffer_.data() + data_start_, buffered);
        const ssize_t got = without_gil([&]() noexcept {
            return detail::read_full(fd_, out.data() + buffered, out.size() - buffered, data_start_ + buffered);
        });
        if (got < 0) {
            PyErr_SetFromErrno(PyExc_OSError);
            throw py::error_already_set();
        }
        out.resize(buffered + static_cast<size_t>(got));
        return out;
    }

    // A binary file object over the same open file (not the path, which can
    // name another file by now), at its start; it leaves the descriptor open.
    py::object python_file() {
        if (!detail::io_open) throw std::logic_error("native::npy::init() was not called at the module's import");
        if (::lseek(fd_, 0, SEEK_SET) < 0) {
            PyErr_SetFromErrno(PyExc_OSError);
            throw py::error_already_set();
        }
        return (*detail::io_open)(fd_, "rb", py::arg("closefd") = false);
    }

private:
    enum class Start { read, other, irregular, failed };

    bool read_data(char* out, size_t n) {
        const size_t buffered = std::min(n, data_have_ - data_start_);
        if (buffered) std::memcpy(out, buffer_.data() + data_start_, buffered);
        if (buffered == n) return true;
        return without_gil([&]() noexcept {
            const ssize_t got = detail::read_full(fd_, out + buffered, n - buffered, data_start_ + buffered);
            return got >= 0 && static_cast<size_t>(got) == n - buffered;
        });
    }

    // Opens the file without blocking (a FIFO without a writer would block
    // open()), checks that it is a regular file and reads its start up to the
    // end of the header into buffer_ (the first kilobyte at least: all of a
    // small file's data). Runs without the GIL.
    Start read_start(const char* name, int& error) noexcept {
        do fd_ = ::open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        while (fd_ < 0 && errno == EINTR);
        if (fd_ < 0) {
            error = errno;
            return Start::failed;
        }
        struct stat info;
        if (::fstat(fd_, &info) != 0) {
            error = errno;
            return Start::failed;
        }
        if (!S_ISREG(info.st_mode)) return Start::irregular;
        const int flags = ::fcntl(fd_, F_GETFL);
        if (flags < 0 || ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) < 0) {
            error = errno;
            return Start::failed;
        }
        file_size_ = static_cast<unsigned long long>(info.st_size);
        const ssize_t got = detail::read_full(fd_, buffer_.data(), 1024, 0);
        if (got < 12 || std::memcmp(buffer_.data(), "\x93NUMPY", 6) != 0) return Start::other;
        const unsigned char major = static_cast<unsigned char>(buffer_[6]), minor = buffer_[7];
        if (major < 1 || major > 3 || minor != 0) return Start::other;
        const unsigned char* len_bytes = reinterpret_cast<const unsigned char*>(buffer_.data()) + 8;
        size_t header_len = len_bytes[0] | (len_bytes[1] << 8);
        size_t start = 10;
        if (major > 1) {
            header_len |= (static_cast<size_t>(len_bytes[2]) << 16) | (static_cast<size_t>(len_bytes[3]) << 24);
            start = 12;
        }
        if (header_len > max_header_size) return Start::other;
        const size_t end = start + header_len;
        size_t have = static_cast<size_t>(got);
        if (end > have) {
            if (have < 1024) return Start::other;  // the file ends inside its header
            const ssize_t more = detail::read_full(fd_, buffer_.data() + have, end - have, have);
            if (more < 0 || have + static_cast<size_t>(more) < end) return Start::other;
            have = end;
        }
        header_len_ = header_len;
        data_start_ = end;
        data_have_ = have;
        return Start::read;
    }

    int fd_ = -1;
    Header header_;
    std::string buffer_;
    size_t header_len_ = 0;
    size_t data_start_ = 0;  // where the data begins in buffer_ (and in the file)
    size_t data_have_ = 0;   // bytes of the file in buffer_
    unsigned long long file_size_ = 0;
};

namespace detail {
// The dtypes of the numeric kinds by (kind, itemsize), made by init().
inline std::map<std::pair<char, size_t>, py::dtype>* numeric_dtypes = nullptr;

// np.dtype('=<kind><size>')
inline py::dtype dtype_of(char kind, size_t size) {
    std::string text = "=";
    text += kind;
    text += std::to_string(size);
    return py::dtype::from_args(py::str(text));
}
}  // namespace detail

// Resolves, when a module that reads .npy files is imported, what the reader
// would otherwise resolve on first use: pybind11's table of NumPy functions
// (whose lock takes the GIL back outside the layer's guard), the dtypes and io.open.
inline void init() {
    if (detail::numeric_dtypes) return;
    detail::io_open = new py::object(py::module_::import("io").attr("open"));  // module state: never freed
    auto* table = new std::map<std::pair<char, size_t>, py::dtype>();  // module state: never freed
    const std::pair<char, std::vector<size_t>> kinds[] = {
        {'b', {1}}, {'i', {1, 2, 4, 8}}, {'u', {1, 2, 4, 8}}, {'f', {2, 4, 8}}, {'c', {8, 16}}};
    for (const auto& [kind, sizes] : kinds)
        for (size_t size : sizes)
            table->emplace(std::make_pair(kind, size), detail::dtype_of(kind, size));
    detail::numeric_dtypes = table;
}

// The dtype of a header's elements in this machine's byte order.
inline py::dtype native_dtype(const Header& h) {
    if (!detail::numeric_dtypes) throw std::logic_error("native::npy::init() was not called at the module's import");
    if (h.kind == 'U') return detail::dtype_of('U', h.itemsize / 4);
    return detail::numeric_dtypes->at({h.kind, h.itemsize});
}

// Loads a plain .npy file into a new array in this machine's byte order, in
// the file's memory order. A null object when the file is left to np.load.
inline py::object load(File& file) {
    const Header& h = file.header();
    if (h.kind == 'O') return py::object();
    std::vector<Py_ssize_t> strides(h.shape.size());
    Py_ssize_t step = static_cast<Py_ssize_t>(h.itemsize);
    for (size_t k = 0; k < h.shape.size(); ++k) {
        const size_t axis = h.fortran ? k : h.shape.size() - 1 - k;
        strides[axis] = step;
        step *= h.shape[axis];
    }
    py::array array(native_dtype(h), h.shape, strides);
    if (!file.read(array.mutable_data())) return py::object();
    return array;
}

// The same for a path, the file opened as File::open does.
inline py::object load(py::handle path, const char* kind) {
    File file;
    return file.open(path, kind) ? load(file) : py::object();
}

// The text of a .npy file of UCS-4 strings with at most one dimension: its
// elements joined, each without trailing null characters (what
// ''.join(np.load(path).tolist()) gives). A null object when the file is not
// such a file, or holds a value that is no character.
inline py::object load_joined_text(File& file) {
    const Header& h = file.header();
    if (h.kind != 'U' || h.shape.size() > 1) return py::object();
    std::vector<Py_UCS4> chars(h.nbytes / 4);
    if (!file.read(chars.data())) return py::object();
    const size_t width = h.itemsize / 4;
    size_t kept = 0;
    for (size_t i = 0; i < h.count; ++i) {
        const Py_UCS4* element = chars.data() + i * width;
        size_t n = width;
        while (n > 0 && element[n - 1] == 0) --n;
        for (size_t k = 0; k < n; ++k) {
            if (element[k] > 0x10FFFF) return py::object();
            chars[kept++] = element[k];
        }
    }
    PyObject* text = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, chars.data(), static_cast<Py_ssize_t>(kept));
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(text);
}

inline py::object load_joined_text(py::handle path, const char* kind) {
    File file;
    return file.open(path, kind) ? load_joined_text(file) : py::object();
}

}  // namespace npy
}  // namespace native
