// Copy-on-write paged arrays of a draw packet: the PICA register file (768
// words in 24 pages of 32) and the vertex float uniforms (96 vectors in 24
// pages of 4). A page nobody wrote points at one static zero page, so an empty
// packet costs nothing; written pages live in one 64-byte-aligned block of 25
// slots (slot 0 stays zero), shared between copies until one of them writes.
// Pooled blocks hand out slots append-only, so writers of a shared pooled
// block never disturb the pages other holders see.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace Ko2vrNativeGame {

inline constexpr std::size_t kPicaPageCount = 24;

template <class T, std::size_t P>
class Ko2vrPicaPagePool;

template <class T, std::size_t P>
struct Ko2vrPicaPageBlock {
  std::atomic<std::int32_t> reference_count{1};
  std::atomic<std::uint32_t> next_free_slot{1};
  T* slots = nullptr;
  std::uint64_t page_identity_token = 0;
  std::uint32_t capacity = 0;
  std::uint8_t pooled = 0;
  Ko2vrPicaPagePool<T, P>* pool = nullptr;
  std::weak_ptr<Ko2vrPicaPagePool<T, P>> pool_reference;

  static constexpr std::size_t kAlign = 64;
  static constexpr std::size_t kSlotsAt = (sizeof(Ko2vrPicaPageBlock) + kAlign - 1) / kAlign * kAlign;

  // Slot 0 zero-filled; the other slots are zeroed when handed out.
  static Ko2vrPicaPageBlock* Create(std::uint32_t capacity) {
    void* raw = ::operator new(kSlotsAt + std::size_t{capacity} * P * sizeof(T), std::align_val_t{kAlign});
    auto* b = new (raw) Ko2vrPicaPageBlock();
    b->slots = reinterpret_cast<T*>(static_cast<unsigned char*>(raw) + kSlotsAt);
    b->capacity = capacity;
    std::memset(static_cast<void*>(b->slots), 0, P * sizeof(T));
    return b;
  }
  static void Destroy(Ko2vrPicaPageBlock* b) {
    b->~Ko2vrPicaPageBlock();
    ::operator delete(static_cast<void*>(b), std::align_val_t{kAlign});
  }

  T* Slot(std::uint32_t s) { return slots + std::size_t{s} * P; }
};

// Keeps up to 16 released blocks for reuse. Blocks hold the pool weakly, so
// a block released after its pool ended is simply freed.
template <class T, std::size_t P>
class Ko2vrPicaPagePool : public std::enable_shared_from_this<Ko2vrPicaPagePool<T, P>> {
 public:
  using Block = Ko2vrPicaPageBlock<T, P>;
  static constexpr std::size_t kMaxFree = 16;

  static std::shared_ptr<Ko2vrPicaPagePool> Create() {
    return std::shared_ptr<Ko2vrPicaPagePool>(new Ko2vrPicaPagePool());
  }
  ~Ko2vrPicaPagePool() {
    for (Block* b : free_) Block::Destroy(b);
  }

  // A pooled block with one reference and only slot 0 in use, from the free
  // list when it has one.
  Block* TakeBlock(std::uint64_t page_identity_token) {
    Block* b = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        b = free_.back();
        free_.pop_back();
      }
    }
    if (b == nullptr) {
      b = Block::Create(kPicaPageCount + 1);
      b->pooled = 1;
      b->pool = this;
      b->pool_reference = this->weak_from_this();
    }
    b->reference_count.store(1, std::memory_order_relaxed);
    b->next_free_slot.store(1, std::memory_order_relaxed);
    b->page_identity_token = page_identity_token;
    return b;
  }

  std::size_t FreeCount() {
    std::lock_guard lock(mutex_);
    return free_.size();
  }

  // For a block whose reference count reached zero.
  static void Release(Block* block) {
    if (block->pooled) {
      if (auto pool = block->pool_reference.lock()) {
        std::lock_guard lock(pool->mutex_);
        if (pool->free_.size() < kMaxFree) {
          pool->free_.push_back(block);
          return;
        }
      }
    }
    block->pool_reference.reset();
    Block::Destroy(block);
  }

 private:
  Ko2vrPicaPagePool() = default;
  std::mutex mutex_;
  std::vector<Block*> free_;
};

template <class T, std::size_t P>
inline void ReleasePageBlock(Ko2vrPicaPageBlock<T, P>* block) {
  if (block != nullptr && block->reference_count.fetch_sub(1, std::memory_order_acq_rel) == 1)
    Ko2vrPicaPagePool<T, P>::Release(block);
}

template <class T, std::size_t N, std::size_t P>
class Ko2vrPicaPagedArray {
  static_assert(N == P * kPicaPageCount, "paged arrays have 24 pages");
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  using Block = Ko2vrPicaPageBlock<T, P>;
  static constexpr std::size_t kPageSize = P;
  static constexpr std::size_t kCount = N;
  alignas(64) static inline const std::array<T, P> kZeroPage{};

  Ko2vrPicaPagedArray() = default;
  Ko2vrPicaPagedArray(const Ko2vrPicaPagedArray& o)
      : page_base_(o.page_base_), block_(o.block_), page_index_(o.page_index_) {
    if (block_) block_->reference_count.fetch_add(1, std::memory_order_relaxed);
  }
  Ko2vrPicaPagedArray(Ko2vrPicaPagedArray&& o) noexcept
      : page_base_(o.page_base_), block_(o.block_), page_index_(o.page_index_) {
    o.page_base_ = kZeroPage.data();
    o.block_ = nullptr;
    o.page_index_ = {};
  }
  Ko2vrPicaPagedArray& operator=(Ko2vrPicaPagedArray o) noexcept {
    std::swap(page_base_, o.page_base_);
    std::swap(block_, o.block_);
    std::swap(page_index_, o.page_index_);
    return *this;
  }
  ~Ko2vrPicaPagedArray() { ReleasePageBlock(block_); }

  const T& Get(std::size_t e) const {
    if (e >= N) platform::die("paged array read out of range: " + std::to_string(e));
    return page_base_[std::size_t{page_index_[e / P]} * P + e % P];
  }
  void Set(std::size_t e, const T& value) {
    if (e >= N) platform::die("paged array write out of range: " + std::to_string(e));
    WritablePage(e / P)[e % P] = value;
  }

  // The page's P elements for writing; copies the block first when others
  // still see it.
  T* WritablePage(std::size_t p) {
    if (p >= kPicaPageCount) platform::die("paged array page out of range: " + std::to_string(p));
    if (block_ && !block_->pooled && block_->reference_count.load(std::memory_order_acquire) == 1) {
      if (page_index_[p] == 0) page_index_[p] = TakeZeroedSlot(*block_);
      return block_->Slot(page_index_[p]);
    }
    if (block_ && block_->pooled) {
      std::uint32_t s = block_->next_free_slot.load(std::memory_order_relaxed);
      while (s < block_->capacity &&
             !block_->next_free_slot.compare_exchange_weak(s, s + 1, std::memory_order_acq_rel)) {
      }
      if (s < block_->capacity) {
        std::memcpy(static_cast<void*>(block_->Slot(s)), page_base_ + std::size_t{page_index_[p]} * P,
                    P * sizeof(T));
        page_index_[p] = static_cast<std::uint16_t>(s);
        return block_->Slot(s);
      }
    }
    Block* fresh = Block::Create(kPicaPageCount + 1);
    std::array<std::uint16_t, kPicaPageCount> index{};
    for (std::size_t q = 0; q < kPicaPageCount; ++q) {
      if (page_index_[q] == 0) continue;
      index[q] = TakeSlot(*fresh);
      std::memcpy(static_cast<void*>(fresh->Slot(index[q])), page_base_ + std::size_t{page_index_[q]} * P,
                  P * sizeof(T));
    }
    if (index[p] == 0) index[p] = TakeZeroedSlot(*fresh);
    page_base_ = fresh->slots;
    ReleasePageBlock(block_);
    block_ = fresh;
    page_index_ = index;
    return block_->Slot(page_index_[p]);
  }

  // Attaches a block taken from a pool (one reference handed over); the
  // current contents are copied into it page by page on later writes.
  void AdoptPooledBlock(Block* block) {
    if (!block->pooled) platform::die("AdoptPooledBlock needs a pooled block");
    std::array<T, N> contents;
    for (std::size_t e = 0; e < N; ++e) contents[e] = Get(e);
    ReleasePageBlock(block_);
    block_ = block;
    page_base_ = block->slots;
    page_index_ = {};
    for (std::size_t e = 0; e < N; ++e)
      if (std::memcmp(&contents[e], &kZeroPage[0], sizeof(T)) != 0) Set(e, contents[e]);
  }

  const T* page_base() const { return page_base_; }
  const std::array<std::uint16_t, kPicaPageCount>& page_index() const { return page_index_; }
  const Block* block() const { return block_; }

 private:
  static std::uint16_t TakeSlot(Block& b) {
    const std::uint32_t s = b.next_free_slot.fetch_add(1, std::memory_order_relaxed);
    if (s >= b.capacity) platform::die("paged array block has no free slot");
    return static_cast<std::uint16_t>(s);
  }
  static std::uint16_t TakeZeroedSlot(Block& b) {
    const std::uint16_t s = TakeSlot(b);
    std::memset(static_cast<void*>(b.Slot(s)), 0, P * sizeof(T));
    return s;
  }

  const T* page_base_ = kZeroPage.data();
  Block* block_ = nullptr;
  std::array<std::uint16_t, kPicaPageCount> page_index_{};
};

using Ko2vrPicaRegisterArray = Ko2vrPicaPagedArray<std::uint32_t, 768, 32>;
using Ko2vrPicaFloatUniformArray = Ko2vrPicaPagedArray<std::array<float, 4>, 96, 4>;

}  // namespace Ko2vrNativeGame
