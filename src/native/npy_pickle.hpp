// The pickle that np.save writes for an array of Python objects, read by a
// parser of our own: nothing of it is ever run, and no unpickler sees it.
//
// It takes exactly what NumPy's pickle of an object array of str is under
// pickle protocols 0 to 5, and refuses everything else:
//
//   _reconstruct(ndarray, (0,), b'b')                 the array, then BUILD with
//   (1, shape, dtype, is_fortran, [str, ...])         its state, where
//   dtype = dtype('O8', False, True)                  BUILD with
//           (3, '|', None, None, None, -1, -1, 63)
//
// _reconstruct from numpy._core.multiarray (NumPy 2) or numpy.core.multiarray
// (NumPy 1); b'b' as _codecs.encode('b', 'latin1') under protocols 0 to 2. The
// shape and order are the header's, and the list holds as many str as the
// shape does. Each opcode is one of those that the protocol given by PROTO
// (0 or 1 without it) writes for such a pickle. Memo puts are numbered in
// sequence and come right after what they store; gets fetch earlier puts of
// strings only (a list, a tuple or an object is never fetched, so the element
// list cannot change after it was given to the array); STOP comes last, with
// the array alone on the stack, and nothing follows it.
//
// Memory is a small multiple of the pickle's size (one value per opcode at
// most) and time is linear in it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "npy.hpp"

namespace native {
namespace npy {

namespace pickle_detail {

enum class Kind : uint8_t { none, boolean, integer, text, bytes, name, tuple, list, dtype, array };
enum Name : uint8_t { reconstruct, ndarray, dtype_name, encode };

// A value of the pickle, as this parser builds it.
struct Value {
    Kind kind = Kind::none;
    bool done = false;   // a dtype or array given its state; a text escaped (protocol 0); bytes b'b'
    uint32_t count = 0;  // items of a tuple
    int64_t number = 0;  // an integer or a bool; the index of a text, a list (of a built array: its elements'),
                         // a tuple's first item; a name
};

// A string of the pickle: where its bytes are.
struct Text {
    size_t offset, size;
    bool escaped;  // raw-unicode-escape (protocol 0), else UTF-8
};

// Most items a tuple has in NumPy's pickle: a shape of NumPy's most dimensions.
constexpr size_t max_tuple = 64;

struct Refusal {
    std::string reason;
    bool unreadable;  // the bytes are no pickle at all (cut short, a bad number)
};

class Parser {
public:
    Parser(const char* data, size_t size, const Header& header) : p_(data), size_(size), header_(header) {}

    // Parses the whole pickle: false, with the reason, when it is refused.
    bool parse(Refusal& refusal) noexcept {
        try {
            run();
            return true;
        } catch (Refusal& r) {
            refusal = std::move(r);
        } catch (std::exception&) {  // no memory for its values
            refusal = {"it needs more memory than there is", false};
        }
        return false;
    }

    // After parse(): the texts, and the elements (strings: their number is the index of a text) in C order.
    const std::vector<Text>& texts() const { return texts_; }
    const std::vector<Value>& elements() const { return lists_.at(static_cast<size_t>(stack_.at(0).number)); }

private:
    [[noreturn]] void unlike(std::string what) const { throw Refusal{std::move(what), false}; }
    [[noreturn]] void unreadable(const std::string& what) const {
        throw Refusal{what + " at byte " + std::to_string(op_at_), true};
    }

    // ------------------------------------------------------------ bytes

    // n bytes from here on, within the current frame.
    const char* take(size_t n) {
        const size_t end = frame_end_ ? frame_end_ : size_;
        if (n > end - pos_) {
            if (frame_end_ && n <= size_ - pos_) unreadable("an opcode runs past the end of its frame");
            unreadable("it ends inside an opcode");
        }
        const char* at = p_ + pos_;
        pos_ += n;
        return at;
    }
    uint64_t little(size_t n) {
        const unsigned char* b = reinterpret_cast<const unsigned char*>(take(n));
        uint64_t v = 0;
        for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(b[i]) << (8 * i);
        return v;
    }
    // A line's bytes, without its '\n'.
    std::pair<const char*, size_t> line() {
        const size_t end = frame_end_ ? frame_end_ : size_;
        const void* nl = std::memchr(p_ + pos_, '\n', end - pos_);
        if (!nl) unreadable("a line of text does not end");
        const char* start = p_ + pos_;
        const size_t n = static_cast<const char*>(nl) - start;
        pos_ += n + 1;
        return {start, n};
    }
    // A decimal as repr() writes an int: an optional '-', no leading zero, no blank.
    int64_t decimal(const char* s, size_t n) {
        const bool negative = n > 0 && s[0] == '-';
        if (negative) ++s, --n;
        if (n == 0 || n > 19 || (s[0] == '0' && n > 1)) unreadable("a malformed number");
        uint64_t v = 0;
        for (size_t i = 0; i < n; ++i) {
            if (s[i] < '0' || s[i] > '9') unreadable("a malformed number");
            v = v * 10 + static_cast<uint64_t>(s[i] - '0');
        }
        if (v > static_cast<uint64_t>(INT64_MAX)) unlike("an integer beyond 64 bits");
        if (negative && v == 0) unreadable("a malformed number");
        return negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
    }
    uint64_t index_line() {
        auto [s, n] = line();
        const int64_t v = decimal(s, n);
        if (v < 0) unlike("a negative memo index");
        return static_cast<uint64_t>(v);
    }

    // ------------------------------------------------------------ the stack

    void push(Value v, bool storable) {
        stack_.push_back(v);
        storable_ = storable;
    }
    Value pop() {
        if (stack_.size() <= (marks_.empty() ? 0 : marks_.back())) unlike("an opcode finds no value to take");
        Value v = stack_.back();
        stack_.pop_back();
        return v;
    }
    Value& top() {
        if (stack_.size() <= (marks_.empty() ? 0 : marks_.back())) unlike("an opcode finds no value to take");
        return stack_.back();
    }
    // The values above the last mark, which is removed.
    size_t pop_mark() {
        if (marks_.empty()) unlike("an opcode finds no mark");
        const size_t start = marks_.back();
        marks_.pop_back();
        return start;
    }
    void push_tuple(size_t start) {
        const size_t n = stack_.size() - start;
        if (n > max_tuple) unlike("a tuple of " + std::to_string(n) + " items");
        Value t{Kind::tuple, false, static_cast<uint32_t>(n), static_cast<int64_t>(items_.size())};
        items_.insert(items_.end(), stack_.begin() + static_cast<std::ptrdiff_t>(start), stack_.end());
        stack_.resize(start);
        push(t, n > 0);  // the empty tuple is never memoized
    }
    void push_text(size_t offset, size_t size, bool escaped) {
        texts_.push_back({offset, size, escaped});
        push({Kind::text, escaped, 0, static_cast<int64_t>(texts_.size() - 1)}, true);
    }
    void push_list() {
        lists_.emplace_back();
        push({Kind::list, false, 0, static_cast<int64_t>(lists_.size() - 1)}, true);
    }
    void append(Value list, Value item) {
        if (list.kind != Kind::list) unlike("items are appended to what is not a list");
        lists_[static_cast<size_t>(list.number)].push_back(item);
    }
    static const char* type_name(const Value& v) {
        switch (v.kind) {
            case Kind::none: return "NoneType";
            case Kind::boolean: return "bool";
            case Kind::integer: return "int";
            case Kind::bytes: return "bytes";
            case Kind::tuple: return "tuple";
            case Kind::list: return "list";
            case Kind::dtype: return "numpy.dtype";
            case Kind::array: return "numpy.ndarray";
            default: return "type";
        }
    }
    void put(uint64_t index) {
        if (index != memo_.size())
            unlike("memo index " + std::to_string(index) + " is put where " + std::to_string(memo_.size()) +
                   " comes next");
        if (!storable_) unlike("a memo put does not follow what it stores");
        memo_.push_back(top());
        storable_ = false;
    }
    void get(uint64_t index) {
        if (index >= memo_.size()) unlike("memo index " + std::to_string(index) + " is got before it is put");
        if (memo_[index].kind != Kind::text) unlike("a memo get fetches what is not a string");
        push(memo_[index], false);
    }

    // ------------------------------------------------------------ values

    const Value& item(const Value& tuple, size_t i) const { return items_[static_cast<size_t>(tuple.number) + i]; }
    bool is_text(const Value& v, const char* s) const {
        if (v.kind != Kind::text) return false;
        const Text& t = texts_[static_cast<size_t>(v.number)];
        return t.size == std::strlen(s) && std::memcmp(p_ + t.offset, s, t.size) == 0;
    }
    static bool is_int(const Value& v, int64_t n) { return v.kind == Kind::integer && v.number == n; }
    static bool is_bool(const Value& v, bool b) { return v.kind == Kind::boolean && v.number == b; }

    // module.name: one of the names of NumPy's pickle.
    Value global(const char* module, size_t module_size, const char* name, size_t name_size) {
        const std::string m(module, module_size), n(name, name_size);
        Value v{Kind::name, false, 0, 0};
        if ((m == "numpy._core.multiarray" || m == "numpy.core.multiarray") && n == "_reconstruct")
            v.number = reconstruct;
        else if (m == "numpy" && n == "ndarray")
            v.number = ndarray;
        else if (m == "numpy" && n == "dtype")
            v.number = dtype_name;
        else if (m == "_codecs" && n == "encode")
            v.number = encode;
        else
            throw Refusal{"reference to '" + m + "." + n + "'", false};
        return v;
    }

    // REDUCE: a call of one of the names, with exactly NumPy's arguments.
    void reduce() {
        const Value args = pop(), callable = pop();
        if (callable.kind != Kind::name || args.kind != Kind::tuple)
            unlike("a call of what is not one of NumPy's names");
        const auto n = args.count;
        if (callable.number == encode && n == 2 && is_text(item(args, 0), "b") && is_text(item(args, 1), "latin1"))
            return push({Kind::bytes, true, 0, 0}, true);
        if (callable.number == dtype_name && n == 3 && is_text(item(args, 0), "O8") &&
            is_bool(item(args, 1), false) && is_bool(item(args, 2), true))
            return push({Kind::dtype, false, 0, 0}, true);
        if (callable.number == reconstruct && n == 3) {
            const Value &cls = item(args, 0), &shape = item(args, 1), &kind = item(args, 2);
            if (cls.kind == Kind::name && cls.number == ndarray && shape.kind == Kind::tuple && shape.count == 1 &&
                is_int(item(shape, 0), 0) && kind.kind == Kind::bytes && kind.done)
                return push({Kind::array, false, 0, 0}, true);
        }
        if (callable.number == reconstruct) unlike("the array is rebuilt from other arguments");
        unlike(callable.number == dtype_name ? "the array's dtype is not NumPy's object dtype"
                                             : "a call NumPy's pickle does not make");
    }

    // BUILD: the dtype's state, then the array's.
    void build() {
        const Value state = pop();
        Value& target = top();
        if (target.kind == Kind::dtype && !target.done) {
            static const int64_t ints[] = {-1, -1, 63};
            bool same = state.kind == Kind::tuple && state.count == 8 && is_int(item(state, 0), 3) &&
                        is_text(item(state, 1), "|");
            for (size_t i = 2; same && i < 5; ++i) same = item(state, i).kind == Kind::none;
            for (size_t i = 5; same && i < 8; ++i) same = is_int(item(state, i), ints[i - 5]);
            if (!same) unlike("the array's dtype is not NumPy's object dtype");
            target.done = true;
            storable_ = false;
            return;
        }
        if (target.kind != Kind::array || target.done) unlike("a state is given to what takes none");
        if (state.kind != Kind::tuple || state.count != 5 || !is_int(item(state, 0), 1))
            unlike("the array's state is not a tuple of version 1");
        const Value& shape = item(state, 1);
        bool same_shape = shape.kind == Kind::tuple && shape.count == header_.shape.size();
        for (size_t i = 0; same_shape && i < shape.count; ++i)
            same_shape = is_int(item(shape, i), static_cast<int64_t>(header_.shape[i]));
        if (!same_shape) throw Refusal{"shape", false};
        const Value &dtype = item(state, 2), &order = item(state, 3), &list = item(state, 4);
        if (dtype.kind != Kind::dtype || !dtype.done) unlike("the array's dtype is not NumPy's object dtype");
        if (!is_bool(order, header_.fortran)) unlike("the array's memory order is not the header's");
        if (list.kind != Kind::list) unlike("the array's elements are not a list");
        const std::vector<Value>& elements = lists_[static_cast<size_t>(list.number)];
        if (elements.size() != header_.count) throw Refusal{"count " + std::to_string(elements.size()), false};
        for (const Value& e : elements)
            if (e.kind != Kind::text) throw Refusal{std::string("object of type '") + type_name(e) + "'", false};
        target.number = list.number;
        target.done = true;
        storable_ = false;
    }

    // Whether NumPy's pickle holds opcode `op` under `protocol` (0 and 1 cannot be told apart: 1).
    static bool written(unsigned char op, int protocol) {
        static constexpr const char* protocol_1 = "(.ILNVcRbtlapgJKMX)]eqrhj";
        static constexpr const char* protocol_2 = "(.NJKM\x8a\x88\x89XcRbt\x85\x86\x87)]eaqrhj";
        static constexpr const char* protocol_3 = "(.NJKM\x8a\x88\x89XcRbt\x85\x86\x87)]eaqrhjC";
        static constexpr const char* protocol_4 = "(.NJKMC\x8a\x88\x89X\x8c\x8d\x93\x94\x95Rbt\x85\x86\x87)]eahj";
        const char* ops = protocol == 1 ? protocol_1 : protocol == 2 ? protocol_2 : protocol == 3 ? protocol_3 : protocol_4;
        return op != 0 && std::strchr(ops, static_cast<char>(op)) != nullptr;
    }

    void run() {
        int protocol = 1;
        if (size_ > 0 && static_cast<unsigned char>(p_[0]) == 0x80) {
            pos_ = 1;
            protocol = static_cast<unsigned char>(*take(1));
            if (protocol < 2 || protocol > 5) unlike("pickle protocol " + std::to_string(protocol));
        }
        for (;;) {
            if (frame_end_ && pos_ == frame_end_) frame_end_ = 0;
            op_at_ = pos_;
            if (pos_ == size_) unreadable("it ends before its STOP");
            const unsigned char op = static_cast<unsigned char>(*take(1));
            if (!written(op, protocol)) {
                char shown[8];
                std::snprintf(shown, sizeof shown, "\\x%02x", op);
                const std::string name = op >= 0x20 && op < 0x7f && op != '\\' && op != '\''
                                             ? std::string(1, static_cast<char>(op))
                                             : std::string(shown);
                unlike("opcode b'" + name + "' at byte " + std::to_string(op_at_) + " is not one that protocol " +
                       std::to_string(protocol) + " of NumPy's pickle holds");
            }
            switch (op) {
                case '(':
                    marks_.push_back(stack_.size());
                    storable_ = false;
                    break;
                case '.': {
                    if (!marks_.empty() || stack_.size() != 1 || stack_[0].kind != Kind::array)
                        unlike("its object is not an array NumPy rebuilds");
                    if (!stack_[0].done) unlike("the array is given no state");
                    if (pos_ != size_) unlike("bytes follow its STOP");
                    return;
                }
                case 'N': push({Kind::none, false, 0, 0}, false); break;
                case 0x88: push({Kind::boolean, false, 0, 1}, false); break;
                case 0x89: push({Kind::boolean, false, 0, 0}, false); break;
                case 'I': {
                    auto [s, n] = line();
                    if (n == 2 && s[0] == '0' && (s[1] == '0' || s[1] == '1'))
                        push({Kind::boolean, false, 0, s[1] == '1'}, false);
                    else
                        push({Kind::integer, false, 0, decimal(s, n)}, false);
                    break;
                }
                case 'L': {
                    auto [s, n] = line();
                    if (n == 0 || s[n - 1] != 'L') unreadable("a malformed number");
                    push({Kind::integer, false, 0, decimal(s, n - 1)}, false);
                    break;
                }
                case 'J': push({Kind::integer, false, 0, static_cast<int32_t>(little(4))}, false); break;
                case 'K': push({Kind::integer, false, 0, static_cast<int64_t>(little(1))}, false); break;
                case 'M': push({Kind::integer, false, 0, static_cast<int64_t>(little(2))}, false); break;
                case 0x8a: {  // written for the dimensions past 32 bits of a shape: never negative
                    const size_t n = static_cast<size_t>(little(1));
                    if (n > 8) unlike("an integer beyond 64 bits");
                    const uint64_t v = little(n);
                    if (n > 0 && (v >> (8 * n - 1)) & 1) unlike("a negative long integer");
                    push({Kind::integer, false, 0, static_cast<int64_t>(v)}, false);
                    break;
                }
                case 'V': {
                    auto [s, n] = line();
                    push_text(static_cast<size_t>(s - p_), n, true);
                    break;
                }
                case 'X': case 0x8c: case 0x8d: {
                    const size_t width = op == 'X' ? 4 : op == 0x8c ? 1 : 8;
                    const uint64_t n = little(width);
                    if (n > size_ - pos_) unreadable("a string runs past the end of the file");
                    const char* s = take(static_cast<size_t>(n));
                    push_text(static_cast<size_t>(s - p_), static_cast<size_t>(n), false);
                    break;
                }
                case 'C': {
                    const size_t n = static_cast<size_t>(little(1));
                    const char* s = take(n);
                    push({Kind::bytes, n == 1 && s[0] == 'b', 0, 0}, true);
                    break;
                }
                case 'c': {
                    auto [m, mn] = line();
                    auto [n, nn] = line();
                    push(global(m, mn, n, nn), true);
                    break;
                }
                case 0x93: {
                    const Value name = pop(), module = pop();
                    if (name.kind != Kind::text || module.kind != Kind::text || name.done || module.done)
                        unlike("a global is named by what is not a string");
                    const Text &n = texts_[static_cast<size_t>(name.number)],
                               &m = texts_[static_cast<size_t>(module.number)];
                    push(global(p_ + m.offset, m.size, p_ + n.offset, n.size), true);
                    break;
                }
                case 'R': reduce(); break;
                case 'b': build(); break;
                case ')': push({Kind::tuple, false, 0, static_cast<int64_t>(items_.size())}, false); break;
                case 't': push_tuple(pop_mark()); break;
                case 0x85: case 0x86: case 0x87: {
                    const size_t n = op - 0x84u;
                    const size_t floor = marks_.empty() ? 0 : marks_.back();
                    if (stack_.size() - floor < n) unlike("an opcode finds no value to take");
                    push_tuple(stack_.size() - n);
                    break;
                }
                case 'l':
                    if (pop_mark() != stack_.size()) unlike("a list is made with items");
                    push_list();
                    break;
                case ']': push_list(); break;
                case 'a': {
                    const Value v = pop();
                    append(top(), v);
                    storable_ = false;
                    break;
                }
                case 'e': {
                    const size_t start = pop_mark();
                    if (start <= (marks_.empty() ? 0 : marks_.back())) unlike("items are appended to nothing");
                    const Value list = stack_[start - 1];
                    for (size_t i = start; i < stack_.size(); ++i) append(list, stack_[i]);
                    stack_.resize(start);
                    storable_ = false;
                    break;
                }
                case 'p': put(index_line()); break;
                case 'q': put(little(1)); break;
                case 'r': put(little(4)); break;
                case 0x94: put(memo_.size()); break;
                case 'g': get(index_line()); break;
                case 'h': get(little(1)); break;
                case 'j': get(little(4)); break;
                case 0x95: {
                    if (frame_end_) unreadable("a frame begins inside another");
                    const uint64_t n = little(8);
                    if (n > size_ - pos_) unreadable("a frame runs past the end of the file");
                    frame_end_ = pos_ + static_cast<size_t>(n);
                    break;
                }
            }
        }
    }

    const char* p_;
    size_t size_;
    const Header& header_;
    size_t pos_ = 0, op_at_ = 0, frame_end_ = 0;
    bool storable_ = false;  // the top of the stack was just made: a memo put may store it
    std::vector<Value> stack_, memo_, items_;
    std::vector<size_t> marks_;
    std::vector<Text> texts_;
    std::vector<std::vector<Value>> lists_;
};

}  // namespace pickle_detail

// The shape of a header as "(2,)", "(2, 3)" or "()", as Python shows a tuple.
inline std::string shape_text(const std::vector<Py_ssize_t>& shape) {
    std::string s = "(";
    for (size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
    return s + (shape.size() == 1 ? ",)" : ")");
}

// The elements, in C order, of the object array whose pickle `data` holds, for
// a header of Python objects. Raises ValueError "<kind> file '<path>' ..." when
// the pickle is not NumPy's pickle of an array of str of the header's shape
// and order.
inline py::list pickled_strings(const char* kind, py::handle path, const Header& header, const char* data,
                                size_t size) {
    static constexpr const char* only_text = "; only NumPy arrays of text strings are loaded";
    if (header.count > size)
        refuse(kind, path, " declares an array of shape ", shape_text(header.shape), ", more than its ",
               std::to_string(size), " bytes of data can hold");
    pickle_detail::Parser parser(data, size, header);
    pickle_detail::Refusal refusal;
    if (!without_gil([&]() noexcept { return parser.parse(refusal); })) {
        const std::string& r = refusal.reason;
        if (r.rfind("reference to ", 0) == 0) refuse(kind, path, " holds a pickled ", r, only_text);
        if (r.rfind("object of type ", 0) == 0) refuse(kind, path, " holds an ", r, "; only text strings are loaded");
        if (r == "shape")
            refuse(kind, path, " pickles an array of another shape than the ", shape_text(header.shape),
                   " of its header");
        if (r.rfind("count ", 0) == 0)
            refuse(kind, path, " declares an array of shape ", shape_text(header.shape), " but holds ", r.substr(6),
                   " elements");
        if (refusal.unreadable) refuse(kind, path, " holds a pickle that cannot be read: ", r, only_text);
        refuse(kind, path, " does not hold NumPy's pickle of an array of text strings: ", r);
    }
    const auto& texts = parser.texts();
    const auto& elements = parser.elements();
    std::vector<py::object> made(texts.size());  // each string made once, however often the array holds it
    py::list out(static_cast<Py_ssize_t>(elements.size()));
    for (size_t i = 0; i < elements.size(); ++i) {
        const size_t text = static_cast<size_t>(elements[i].number);
        py::object& s = made[text];
        if (!s) {
            const pickle_detail::Text& t = texts[text];
            PyObject* r = t.escaped
                              ? PyUnicode_DecodeRawUnicodeEscape(data + t.offset, static_cast<Py_ssize_t>(t.size), nullptr)
                              : PyUnicode_DecodeUTF8(data + t.offset, static_cast<Py_ssize_t>(t.size), "surrogatepass");
            if (!r) {
                if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) throw py::error_already_set();
                PyErr_Clear();
                refuse(kind, path, " holds a pickle that cannot be read: the string at byte ", std::to_string(t.offset),
                       " is not in its encoding", only_text);
            }
            s = py::reinterpret_steal<py::object>(r);
        }
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), s.inc_ref().ptr());  // our own new list
    }
    return out;
}

// The same for a header of Python objects parsed elsewhere (by NumPy): its
// shape (a tuple of ints) and order are checked first.
inline py::list pickled_strings(const char* kind, py::handle path, py::handle shape, bool fortran,
                                const char* data, size_t size) {
    Header header;
    header.kind = 'O';
    header.fortran = fortran;
    bool valid = PyTuple_CheckExact(shape.ptr()) &&
                 PyTuple_GET_SIZE(shape.ptr()) <= static_cast<Py_ssize_t>(pickle_detail::max_tuple);
    bool overflow = false;
    size_t count = 1, extent = 8;  // the bytes NumPy would allocate for the array
    for (Py_ssize_t i = 0; valid && i < PyTuple_GET_SIZE(shape.ptr()); ++i) {
        PyObject* dim = PyTuple_GET_ITEM(shape.ptr(), i);  // an exact tuple's item, i in range
        if (!PyLong_CheckExact(dim)) {
            valid = false;
            break;
        }
        int big = 0;
        const long long n = PyLong_AsLongLongAndOverflow(dim, &big);
        if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (big < 0 || n < 0) {
            valid = false;
            break;
        }
        if (big > 0 || n > PY_SSIZE_T_MAX) {
            overflow = true;
            continue;
        }
        header.shape.push_back(static_cast<Py_ssize_t>(n));
        if (__builtin_mul_overflow(count, static_cast<size_t>(n), &count) ||
            (n && __builtin_mul_overflow(extent, static_cast<size_t>(n), &extent)))
            overflow = true;
    }
    if (!valid) refuse(kind, path, " declares an invalid array shape ", steal(guard(PyObject_Repr, shape.ptr())));
    if (overflow || count > size || extent > static_cast<size_t>(PY_SSIZE_T_MAX))
        refuse(kind, path, " declares an array of shape ", steal(guard(PyObject_Repr, shape.ptr())),
               ", more than its ", std::to_string(size), " bytes of data can hold");
    header.count = count;
    return pickled_strings(kind, path, header, data, size);
}

}  // namespace npy
}  // namespace native
