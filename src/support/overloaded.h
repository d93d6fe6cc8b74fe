// A std::visit visitor made of lambdas, one for each alternative.
#pragma once

namespace quarvel {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// clang 16 does not deduce aggregate template arguments by itself.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace quarvel
