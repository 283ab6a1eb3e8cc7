// A value that a move leaves at its empty state, so that a class owning
// something through it can default its move constructor and still tell, in
// its destructor, that a moved-from object owns nothing (ccache's Fd and
// leveldb's handles follow the same rule by hand).
//
// Thread safety: a value; one owner at a time.
#pragma once

#include <memory>
#include <utility>

namespace tandrel::platform {

template <class T, T kEmpty = T{}>
class ResetOnMove {
 public:
  ResetOnMove() = default;
  ResetOnMove(T value) : value_(value) {}  // stands for a T
  ResetOnMove(ResetOnMove&& other) noexcept : value_(std::exchange(other.value_, kEmpty)) {}
  ResetOnMove& operator=(ResetOnMove&& other) noexcept {
    value_ = std::exchange(other.value_, kEmpty);
    return *this;
  }
  ResetOnMove(const ResetOnMove&) = delete;
  ResetOnMove& operator=(const ResetOnMove&) = delete;

  operator T() const { return value_; }
  T operator->() const { return value_; }

 private:
  T value_ = kEmpty;
};

// The move assignment of a class that owns something: what self owns is let
// go as its destructor lets it go, then other's is taken by the (defaulted)
// move constructor. T must be final, with no const or reference members.
template <class T>
T& assign_by_move(T& self, T&& other) noexcept {
  static_assert(std::is_nothrow_move_constructible_v<T> && std::is_nothrow_destructible_v<T>);
  if (&self != &other) {
    std::destroy_at(&self);
    std::construct_at(&self, std::move(other));
  }
  return self;
}

}  // namespace tandrel::platform
