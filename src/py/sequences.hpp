// Collections passed from Python: any iterable of numbers, a sequence of
// instances of one bound class, and float lists handed back. One place, so
// every class refuses a text, a non-sequence or a wrong item with the same
// words.
#pragma once

#include <nanobind/nanobind.h>

#include <span>
#include <vector>

#include "py/args.hpp"

namespace korvane::py {

namespace nb = nanobind;

// Every item of an iterable converted as float() does. A non-iterable or a
// non-numeric item raises the interpreter's own TypeError.
std::vector<double> floats_from(nb::handle iterable);

// The items of a sequence argument. A str is a sequence of characters but
// never what a caller means: it is refused with "Can't extract `str` to `Vec`";
// anything that is no sequence with "'{}' object cannot be converted to
// 'Sequence'".
std::vector<nb::object> sequence_items(nb::handle seq);

// The items of a sequence argument, each of which must be an instance of the
// bound class T ("'{}' object is not an instance of '{}'" otherwise), copied.
template <class T>
std::vector<T> instances_from(nb::handle seq) {
  std::vector<T> out;
  for (const nb::object& item : sequence_items(seq)) {
    if (!nb::isinstance<T>(item)) raise_not_instance(item, nb::type<T>());
    out.push_back(nb::cast<const T&>(item));
  }
  return out;
}

// A new list of Python floats.
nb::list float_list(std::span<const float> values);
nb::list float_list(std::span<const double> values);

}  // namespace korvane::py
