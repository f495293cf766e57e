// SampleRing: a single-producer single-consumer ring of interleaved float samples.
//
// The producer is a playback's feeder thread (and, before that thread starts, the audio thread
// filling the first chunk); the consumer is the sound system's callback. Neither side blocks,
// locks or allocates: the storage is allocated once, up front, and the two positions are atomic
// counters that only grow. The release store of a position publishes the samples before it.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstring>
#include <memory>

namespace velmora::audio {

class SampleRing {
 public:
  // Room for at least `min_capacity` samples (rounded up to a power of two).
  explicit SampleRing(std::size_t min_capacity)
      : capacity_(std::bit_ceil(std::max<std::size_t>(min_capacity, 2))), data_(std::make_unique<float[]>(capacity_)) {}

  SampleRing(const SampleRing&) = delete;
  SampleRing& operator=(const SampleRing&) = delete;

  std::size_t capacity() const { return capacity_; }

  // Samples waiting to be consumed. Either side may ask; the answer can be out of date by the
  // other side's latest move.
  std::size_t size() const { return write_.load(std::memory_order_acquire) - read_.load(std::memory_order_acquire); }
  bool empty() const { return size() == 0; }

  // Producer only.
  std::size_t free_space() const { return capacity_ - size(); }

  // Producer only: copies as many of `count` samples as fit and returns how many.
  std::size_t push(const float* samples, std::size_t count) {
    const std::size_t write = write_.load(std::memory_order_relaxed);
    const std::size_t read = read_.load(std::memory_order_acquire);
    count = std::min(count, capacity_ - (write - read));
    copy_in(write, samples, count);
    write_.store(write + count, std::memory_order_release);
    return count;
  }

  // Consumer only: moves up to `count` samples to `out` and returns how many.
  std::size_t pop(float* out, std::size_t count) {
    const std::size_t read = read_.load(std::memory_order_relaxed);
    const std::size_t write = write_.load(std::memory_order_acquire);
    count = std::min(count, write - read);
    copy_out(read, out, count);
    read_.store(read + count, std::memory_order_release);
    return count;
  }

 private:
  void copy_in(std::size_t at, const float* from, std::size_t count) {
    const std::size_t start = at & (capacity_ - 1);
    const std::size_t first = std::min(count, capacity_ - start);
    std::memcpy(data_.get() + start, from, first * sizeof(float));
    std::memcpy(data_.get(), from + first, (count - first) * sizeof(float));
  }
  void copy_out(std::size_t at, float* to, std::size_t count) const {
    const std::size_t start = at & (capacity_ - 1);
    const std::size_t first = std::min(count, capacity_ - start);
    std::memcpy(to, data_.get() + start, first * sizeof(float));
    std::memcpy(to + first, data_.get(), (count - first) * sizeof(float));
  }

  // Constant after construction.
  const std::size_t capacity_;
  const std::unique_ptr<float[]> data_;
  // Positions in samples since the start; each is written by one side only. Kept on separate
  // cache lines so that the two sides do not slow each other down.
  alignas(64) std::atomic<std::size_t> write_{0};  // written by the producer
  alignas(64) std::atomic<std::size_t> read_{0};   // written by the consumer
};

}  // namespace velmora::audio
