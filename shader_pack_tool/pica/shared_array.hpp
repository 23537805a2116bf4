// Reference-counted copy-on-write arrays of a draw packet. Every payload has
// a 64-bit mutation identity that changes on every write access, taken from a
// process-wide counter per array type that starts at 1, so readers can cache
// what they derive from an array by identity instead of by content.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace Ko2vrNativeGame {

namespace pica_detail {

template <class Payload>
void ReleasePayload(Payload* p) {
  if (p != nullptr && p->reference_count.fetch_sub(1, std::memory_order_acq_rel) == 1) delete p;
}

template <class Payload>
Payload* RetainPayload(Payload* p) {
  if (p != nullptr) p->reference_count.fetch_add(1, std::memory_order_relaxed);
  return p;
}

}  // namespace pica_detail

// Always holds a payload; a new array is zeroed.
template <class T, std::size_t N>
class Ko2vrPicaSharedArray {
 public:
  struct Payload {
    std::atomic<std::int32_t> reference_count{1};
    std::uint64_t mutation_identity = 0;
    T data[N]{};
  };

  static std::uint64_t NextMutationIdentity() {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
  }

  Ko2vrPicaSharedArray() : p_(new Payload()) { p_->mutation_identity = NextMutationIdentity(); }
  Ko2vrPicaSharedArray(const Ko2vrPicaSharedArray& o) : p_(pica_detail::RetainPayload(o.p_)) {}
  Ko2vrPicaSharedArray& operator=(const Ko2vrPicaSharedArray& o) {
    Payload* keep = pica_detail::RetainPayload(o.p_);
    pica_detail::ReleasePayload(p_);
    p_ = keep;
    return *this;
  }
  ~Ko2vrPicaSharedArray() { pica_detail::ReleasePayload(p_); }

  const T* Data() const { return p_->data; }
  std::uint64_t MutationIdentity() const { return p_->mutation_identity; }
  const Payload* payload() const { return p_; }

  T* MutableData() {
    if (p_->reference_count.load(std::memory_order_acquire) == 1) {
      p_->mutation_identity = NextMutationIdentity();
      return p_->data;
    }
    auto* fresh = new Payload();
    fresh->mutation_identity = NextMutationIdentity();
    std::copy(p_->data, p_->data + N, fresh->data);
    pica_detail::ReleasePayload(p_);
    p_ = fresh;
    return p_->data;
  }

 private:
  Payload* p_;
};

// No payload means every element is zero; the first write makes one. The
// published marker belongs to the uniform states that upload the data: any
// write access clears it.
template <class T, std::size_t N>
class Ko2vrPicaZeroDefaultArray {
 public:
  struct Payload {
    std::atomic<std::int32_t> reference_count{1};
    std::uint8_t published = 0;
    std::uint64_t mutation_identity = 0;
    T data[N]{};
  };
  static inline const T kZero[N]{};

  static std::uint64_t NextMutationIdentity() {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
  }

  Ko2vrPicaZeroDefaultArray() = default;
  Ko2vrPicaZeroDefaultArray(const Ko2vrPicaZeroDefaultArray& o) : p_(pica_detail::RetainPayload(o.p_)) {}
  Ko2vrPicaZeroDefaultArray(Ko2vrPicaZeroDefaultArray&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ko2vrPicaZeroDefaultArray& operator=(Ko2vrPicaZeroDefaultArray o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ko2vrPicaZeroDefaultArray() { pica_detail::ReleasePayload(p_); }

  bool empty() const { return p_ == nullptr; }
  const T* Data() const { return p_ ? p_->data : kZero; }
  // 0 while there is no payload.
  std::uint64_t MutationIdentity() const { return p_ ? p_->mutation_identity : 0; }
  bool Published() const { return p_ != nullptr && p_->published != 0; }
  void MarkPublished() {
    if (p_) p_->published = 1;
  }

  T* MutableData() {
    if (p_ && p_->reference_count.load(std::memory_order_acquire) == 1) {
      p_->published = 0;
      p_->mutation_identity = NextMutationIdentity();
      return p_->data;
    }
    auto* fresh = new Payload();
    fresh->mutation_identity = NextMutationIdentity();
    if (p_) std::copy(p_->data, p_->data + N, fresh->data);
    pica_detail::ReleasePayload(p_);
    p_ = fresh;
    return p_->data;
  }

 private:
  Payload* p_ = nullptr;
};

}  // namespace Ko2vrNativeGame
