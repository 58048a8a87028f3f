// The shared layer of every extension module of the library.
//
//   access.hpp    checked reads of what Python code can reach: seq[i], mapping[key],
//                 `in`, loops, list building, the characters of a str; guard() and
//                 without_gil() around calls into the interpreter and blocking calls
//   host.hpp      host memory read in place: a buffer checked for its format and size
//   function.hpp  a function type: parameter binding, signatures, descriptors
//   classes.hpp   classes built as a `class` statement builds them; module functions
//   convert.hpp   argument conversion with the library's TypeError text; unpacking
//   call.hpp      fast calls on handles, module namespaces, warnings, `with`
//   imports.hpp   `from .sibling import names` for module initialisers; torchaudio
//   names.hpp     names as literals ("forward"_n), keywords ("dim"_kw = 1), None;
//                 once(), for objects made on first use
//   object.hpp    Obj: Python's operators, calls, items and slices in module code
//   ops.hpp       checked predicates on handles (isinstance, compare, truth)
//   text.hpp      report text: str() concatenation and f-string style formatting
#pragma once

#include "access.hpp"
#include "call.hpp"
#include "classes.hpp"
#include "convert.hpp"
#include "function.hpp"
#include "host.hpp"
#include "imports.hpp"
#include "object.hpp"
#include "ops.hpp"
#include "text.hpp"

// An error raised while a module initialises propagates as it is (an import
// statement in a Python module would do the same), not wrapped in
// ImportError("initialization failed").
#undef PYBIND11_CATCH_INIT_EXCEPTIONS
#define PYBIND11_CATCH_INIT_EXCEPTIONS                      \
    catch (pybind11::error_already_set & e) {               \
        e.restore();                                        \
    }                                                       \
    catch (const std::exception& e) {                       \
        ::pybind11::set_error(PyExc_ImportError, e.what()); \
    }
