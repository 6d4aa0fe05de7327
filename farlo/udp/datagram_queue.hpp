#pragma once
// Datagrams handed from the loop that receives them to the loop that sends them on. The receiving
// side puts datagrams into a load of its own and publishes the load in one step per batch; the
// sending side takes everything published in one step. Loads are swapped, never freed, so a queue
// in use allocates nothing. A full queue refuses datagrams; the receiving side can then ask to be
// told when the sending side has taken its load, and wait for that.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace farlo {

template <class Target>
class DatagramQueue {
 public:
  // A datagram for `target`, or the order to close it (or, with no target, the consumer's own end).
  struct Item {
    std::shared_ptr<Target> target;
    bool close = false;
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
  };

  struct Load {
    std::vector<Item> items;
    std::vector<std::uint8_t> bytes;

    const std::uint8_t* Data(const Item& item) const { return bytes.data() + item.offset; }
    void Clear() {
      items.clear();
      bytes.clear();
    }
    void Append(Load& other) {
      const auto base = static_cast<std::uint32_t>(bytes.size());
      bytes.insert(bytes.end(), other.bytes.begin(), other.bytes.end());
      for (auto& item : other.items) {
        item.offset += base;
        items.push_back(std::move(item));
      }
      other.Clear();
    }
  };

  DatagramQueue(std::size_t maxDatagrams, std::size_t maxBytes) : maxDatagrams_(maxDatagrams), maxBytes_(maxBytes) {}

  // Producer side, one thread. False, with nothing queued, while the queue is full.
  bool Put(std::shared_ptr<Target> target, const std::uint8_t* data, std::size_t length) {
    if (staged_.items.size() + publishedDatagrams_.load(std::memory_order_relaxed) >= maxDatagrams_ ||
        staged_.bytes.size() + publishedBytes_.load(std::memory_order_relaxed) + length > maxBytes_) {
      return false;
    }
    Item item{std::move(target), false, static_cast<std::uint32_t>(staged_.bytes.size()),
              static_cast<std::uint32_t>(length)};
    staged_.bytes.insert(staged_.bytes.end(), data, data + length);
    staged_.items.push_back(std::move(item));
    return true;
  }

  // Never refused: an order to close must not be lost to a full queue.
  void PutClose(std::shared_ptr<Target> target) { staged_.items.push_back(Item{std::move(target), true, 0, 0}); }

  // Makes what was put visible to the consumer. True when the consumer has to be woken to Take;
  // it is then not woken again until a Take has found nothing.
  bool Publish() {
    if (staged_.items.empty()) return false;
    std::lock_guard lock(mutex_);
    if (published_.items.empty()) {
      std::swap(published_, staged_);
    } else {
      published_.Append(staged_);
    }
    publishedDatagrams_.store(published_.items.size(), std::memory_order_relaxed);
    publishedBytes_.store(published_.bytes.size(), std::memory_order_relaxed);
    return !std::exchange(awake_, true);
  }

  // Producer side, after a Put was refused and what was put is published. False when the consumer
  // has already taken the load, so that there is room again; otherwise the Take that takes it
  // says that the producer waits for that room.
  bool AskForRoom() {
    std::lock_guard lock(mutex_);
    if (published_.items.empty()) return false;
    roomAsked_ = true;
    return true;
  }

  // Consumer side, one thread. Replaces `load` with what was published; false when there was
  // nothing, and the next Publish wakes the consumer again. `producerWaits`: the producer asked
  // for the room that this Take made, and must be told.
  bool Take(Load& load, bool& producerWaits) {
    load.Clear();
    std::lock_guard lock(mutex_);
    producerWaits = std::exchange(roomAsked_, false);
    if (published_.items.empty()) {
      awake_ = false;
      return false;
    }
    std::swap(published_, load);
    publishedDatagrams_.store(0, std::memory_order_relaxed);
    publishedBytes_.store(0, std::memory_order_relaxed);
    return true;
  }

 private:
  const std::size_t maxDatagrams_;
  const std::size_t maxBytes_;
  Load staged_;  // the producer's own
  std::mutex mutex_;
  Load published_;
  bool awake_ = false;
  bool roomAsked_ = false;
  std::atomic<std::size_t> publishedDatagrams_{0};
  std::atomic<std::size_t> publishedBytes_{0};
};

}  // namespace farlo
