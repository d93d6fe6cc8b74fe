// What record tables need to know about a pointer to a member, and about optional members.
#pragma once

#include <optional>

namespace quarvel {

template <class>
struct member_pointer;
template <class C, class M>
struct member_pointer<M C::*> {
  using record = C;
  using member = M;
};

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

}  // namespace quarvel
