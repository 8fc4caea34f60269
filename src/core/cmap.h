#pragma once
// A map from text keys to values, split into 32 shards that each have their own
// reader/writer lock. The shard is chosen by the 32-bit FNV-1 hash of the key's bytes.
// Iteration works on a snapshot, so no lock is held while the caller handles a pair.
#include <array>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace core::cmap {

constexpr uint32_t kShardCount = 32;

inline uint32_t fnv32(const std::string& key) {
  uint32_t hash = 2166136261u;
  for (unsigned char c : key) {
    hash *= 16777619u;
    hash ^= c;
  }
  return hash;
}

template <typename V>
struct Tuple {
  std::string Key;
  V Val;
};

template <typename V>
class ConcurrentMap {
 public:
  struct ConcurrentMapShared {
    std::unordered_map<std::string, V> items;
    mutable std::shared_mutex mu;
  };

  ConcurrentMapShared& shardFor(const std::string& key) { return shards_[fnv32(key) % kShardCount]; }

  void Set(const std::string& key, V value) {
    auto& s = shardFor(key);
    std::unique_lock<std::shared_mutex> lk(s.mu);
    s.items[key] = std::move(value);
  }

  std::pair<V, bool> Get(const std::string& key) const {
    auto& s = shards_[fnv32(key) % kShardCount];
    std::shared_lock<std::shared_mutex> lk(s.mu);
    auto it = s.items.find(key);
    if (it == s.items.end()) return {V{}, false};
    return {it->second, true};
  }

  // Stores make() under key unless a value is there already; returns the stored value.
  // Atomic per key.
  template <typename Make>
  V GetOrCreate(const std::string& key, Make make) {
    auto& s = shardFor(key);
    std::unique_lock<std::shared_mutex> lk(s.mu);
    auto it = s.items.find(key);
    if (it != s.items.end()) return it->second;
    V v = make();
    s.items.emplace(key, v);
    return v;
  }

  // A snapshot of every pair: each shard is copied under its own read lock, then the
  // copies are merged; no lock is held while the caller handles a pair. Order is
  // unspecified. (Copying the shards one after the other is as fast as copying them on
  // 32 threads for maps of this size, and it starts no threads on every call.)
  std::vector<Tuple<V>> Iter() const {
    std::vector<Tuple<V>> out;
    for (uint32_t i = 0; i < kShardCount; ++i) {
      std::shared_lock<std::shared_mutex> lk(shards_[i].mu);
      for (const auto& [k, v] : shards_[i].items) out.push_back({k, v});
    }
    return out;
  }

  size_t Count() const {
    size_t n = 0;
    for (const auto& s : shards_) {
      std::shared_lock<std::shared_mutex> lk(s.mu);
      n += s.items.size();
    }
    return n;
  }

 private:
  mutable std::array<ConcurrentMapShared, kShardCount> shards_;
};

}  // namespace core::cmap
