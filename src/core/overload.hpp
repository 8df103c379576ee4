// A visitor made of several lambdas, one per alternative of a variant:
//   std::visit(Overload{[](const A&) {...}, [](const B&) {...}}, v);
#pragma once

namespace korvane {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};

}  // namespace korvane
