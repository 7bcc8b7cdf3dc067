#pragma once
// The folder records of scanned trees, stored compactly: one node per key
// component, holding its parent's index, its name (each name stored once, in
// one arena shared by the whole tree) and the fixed-size totals; the content
// fingerprints, which only the directory walk gives, sit in a side table. A
// tree of many folders costs a few dozen bytes per folder instead of a whole
// path text, a hash node and a tree node per key.
//
// Keys are the texts of models.hpp. A key is split at its separators: an
// absolute key's first component is "/", every later one the text between two
// separators, so that joining the components again gives the same text for any
// key (also a key that is not in its comparable form). The parent of a node is
// therefore the record of `parent_key` of its key.
//
// The map-like part (emplace, at, find, iteration) yields keys and records by
// value; iteration visits every record once, in no particular order.
//
// Threading: none; the owner (the index cache, or the scan that builds a tree)
// serialises every call.
#include "core/storage/index/records.hpp"

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quillvane_core::storage::index {

class DirectoryTree {
public:
  using value_type = std::pair<std::string, DirectoryIndexRecord>;

  class const_iterator {
  public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = DirectoryTree::value_type;
    using difference_type = std::ptrdiff_t;
    using reference = value_type;
    struct Arrow {
      value_type value;
      const value_type* operator->() const { return &value; }
    };
    using pointer = Arrow;

    const_iterator() = default;
    value_type operator*() const { return {tree_->key_of(at_), tree_->record_of(at_)}; }
    Arrow operator->() const { return Arrow{**this}; }
    const_iterator& operator++() {
      at_ = tree_->next_record(at_ + 1);
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.at_ == b.at_;
    }

  private:
    friend class DirectoryTree;
    const_iterator(const DirectoryTree* tree, std::uint32_t at) : tree_(tree), at_(at) {}
    const DirectoryTree* tree_ = nullptr;
    std::uint32_t at_ = 0;
  };
  using iterator = const_iterator;

  DirectoryTree();

  // Inserts the record when the key has none; answers where it is and whether
  // it was inserted.
  std::pair<const_iterator, bool> emplace(std::string_view key, const DirectoryIndexRecord& record);
  // Inserts or replaces the record of a key.
  void assign(std::string_view key, const DirectoryIndexRecord& record);
  // Every record of `other`, inserted or replaced.
  void assign_all(const DirectoryTree& other);

  bool contains(std::string_view key) const;
  std::optional<DirectoryIndexRecord> get(std::string_view key) const;
  // The record of a key; std::out_of_range when there is none.
  DirectoryIndexRecord at(std::string_view key) const;
  const_iterator find(std::string_view key) const;
  const_iterator begin() const { return {this, next_record(0)}; }
  const_iterator end() const { return {this, end_index()}; }

  // Calls fn(record) on every record strictly above `key` (the records of its
  // parent keys), nearest first, and keeps what fn leaves in them.
  template <class Fn> void update_ancestors(std::string_view key, Fn&& fn) {
    const auto [deepest, whole] = deepest_prefix(key);
    for (std::uint32_t node = whole ? nodes_[deepest].parent : deepest;
         node != kNone && node != kRoot; node = nodes_[node].parent) {
      if (!has_record(node)) continue;
      DirectoryIndexRecord record = record_of(node);
      fn(record);
      store(node, record);
    }
  }
  // Drops the fingerprint of `root` and of every record below it.
  void clear_fingerprints_under(std::string_view root);
  // Removes the record of `root` and every record below it.
  void erase_under(std::string_view root);

  std::size_t size() const { return records_; }
  bool empty() const { return records_ == 0; }
  void clear();

private:
  static constexpr std::uint32_t kNone = 0xFFFF'FFFFu;
  static constexpr std::uint32_t kRoot = 0; // the empty key, parent of "/" and relative names
  static constexpr std::uint8_t kHasRecord = 1;
  static constexpr std::uint8_t kHasFingerprint = 2;
  static constexpr std::uint8_t kFree = 4;

  struct Node {
    std::uint32_t parent = kNone;
    std::uint32_t nameAt = 0;
    std::uint32_t nameSize = 0;
    std::uint32_t firstChild = kNone;
    std::uint32_t nextSibling = kNone;
    std::uint8_t flags = 0;
    std::uint64_t bytes = 0;
    std::uint64_t fileCount = 0;
    std::uint64_t skippedCount = 0;
    std::uint64_t scannedAtMs = 0;
  };

  std::string_view name_of(std::uint32_t node) const {
    return std::string_view(names_).substr(nodes_[node].nameAt, nodes_[node].nameSize);
  }
  bool has_record(std::uint32_t node) const { return (nodes_[node].flags & kHasRecord) != 0; }
  std::uint32_t end_index() const { return static_cast<std::uint32_t>(nodes_.size()); }
  std::uint32_t next_record(std::uint32_t from) const;
  std::string key_of(std::uint32_t node) const;
  DirectoryIndexRecord record_of(std::uint32_t node) const;
  void store(std::uint32_t node, const DirectoryIndexRecord& record);

  // The node of a key, or kNone.
  std::uint32_t lookup(std::string_view key) const;
  // The node of the longest prefix of a key's components that has one, and
  // whether that prefix is the whole key.
  std::pair<std::uint32_t, bool> deepest_prefix(std::string_view key) const;
  // The node of a key, made with its missing parents when absent.
  std::uint32_t make(std::string_view key);
  std::uint32_t child(std::uint32_t parent, std::string_view name) const;
  std::uint32_t add_child(std::uint32_t parent, std::string_view name);

  std::size_t slot_hash(std::uint32_t parent, std::string_view name) const;
  void grow_slots();
  void insert_slot(std::uint32_t node);
  void erase_slot(std::uint32_t node);
  void unlink(std::uint32_t node);
  // Frees a node; with keep_slot its lookup slot is left for a rebuild.
  void release(std::uint32_t node, bool keep_slot = false);
  void prune_upwards(std::uint32_t node);
  void compact_names();

  std::vector<Node> nodes_;
  std::vector<std::uint32_t> slots_; // open addressing by (parent, name), linear probing
  std::size_t used_slots_ = 0;
  std::string names_;
  std::size_t dead_name_bytes_ = 0;
  std::vector<std::uint32_t> free_;
  std::unordered_map<std::uint32_t, Digest> fingerprints_;
  std::size_t records_ = 0;
  // The last key made, and the node after each of its components with where
  // that component ends in the key (for `make`); emptied whenever a node goes.
  struct MadeStep {
    std::size_t end = 0;
    std::uint32_t node = kRoot;
  };
  std::string made_key_;
  std::vector<MadeStep> made_path_;
  void forget_made_path() {
    made_key_.clear();
    made_path_.clear();
  }
};

} // namespace quillvane_core::storage::index
