/*
 * Stores folder records as a tree with one node per key component. Each node is found through an
 * open-addressed table keyed by its parent's index and its name, and its name is appended to one
 * shared text arena. `make` walks or builds the path of a key, starting below the components it
 * shares with the previous key made. Removing a subtree unlinks and frees its nodes for reuse,
 * then drops parents left without records or children. It can rebuild the table or rewrite the
 * arena once enough of them is dead.
 */
#include "core/storage/index/directory_tree.hpp"

#include <algorithm>
#include <functional>
#include <stdexcept>

namespace quillvane_core::storage::index {
namespace {

// Calls fn(component) for each component of a key (see the header); stops early
// when fn answers false.
template <class Fn> void for_each_component(std::string_view key, Fn&& fn) {
  // Splits as follows: "/a/b" gives "/", "a", "b"; "a/b" gives "a", "b"; "/" gives only "/"; the
  // empty key gives nothing, so lookups of it stay at the root node. "a//b" gives an empty middle
  // component.
  std::string_view rest = key;
  if (!key.empty() && key.front() == '/') {
    if (!fn(key.substr(0, 1))) return;
    rest = key.substr(1);
    if (rest.empty()) return;
  } else if (key.empty()) {
    return;
  }
  for (;;) {
    const std::size_t slash = rest.find('/');
    if (!fn(rest.substr(0, slash))) return;
    if (slash == std::string_view::npos) return;
    rest = rest.substr(slash + 1);
  }
}

// The slot index keeps only the low bits of the hash (by mask), so the high bits are folded down
// before use.
std::uint64_t mix(std::uint64_t value) {
  value ^= value >> 33;
  value *= 0xff51afd7ed558ccdULL;
  value ^= value >> 33;
  return value;
}

} // namespace

// Node 0 is kRoot, parent of every first component; it is never put into the slot table and is
// never freed one by one.
DirectoryTree::DirectoryTree() {
  nodes_.emplace_back(); // the empty key
}

// Both the parent index and the name feed the hash, so one name under different parents lands in
// different slots.
std::size_t DirectoryTree::slot_hash(std::uint32_t parent, std::string_view name) const {
  return static_cast<std::size_t>(
      mix(std::hash<std::string_view>{}(name) ^ (static_cast<std::uint64_t>(parent) << 1)));
}

std::uint32_t DirectoryTree::child(std::uint32_t parent, std::string_view name) const {
  // The table size is always a power of two (16, then doubling), so the mask gives the slot.
  // add_child keeps it at most half full, so every probe reaches an empty slot and ends.
  if (slots_.empty()) return kNone;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = slot_hash(parent, name) & mask;; i = (i + 1) & mask) {
    const std::uint32_t node = slots_[i];
    if (node == kNone) return kNone;
    if (nodes_[node].parent == parent && name_of(node) == name) return node;
  }
}

// The caller has made sure a free slot exists; used_slots_ counts the filled ones for the growth
// check.
void DirectoryTree::insert_slot(std::uint32_t node) {
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = slot_hash(nodes_[node].parent, name_of(node)) & mask;
  while (slots_[i] != kNone)
    i = (i + 1) & mask;
  slots_[i] = node;
  ++used_slots_;
}

void DirectoryTree::grow_slots() {
  // Every entry is placed again because the mask changes with the size.
  std::vector<std::uint32_t> grown(slots_.empty() ? 16 : slots_.size() * 2, kNone);
  slots_.swap(grown);
  used_slots_ = 0;
  for (const std::uint32_t node : grown) {
    if (node != kNone) insert_slot(node);
  }
}

// Backward-shift deletion keeps every probe chain unbroken without tombstones.
void DirectoryTree::erase_slot(std::uint32_t node) {
  const std::size_t mask = slots_.size() - 1;
  // The node is found by probing from its home slot, as `child` would.
  std::size_t hole = slot_hash(nodes_[node].parent, name_of(node)) & mask;
  while (slots_[hole] != node)
    hole = (hole + 1) & mask;
  slots_[hole] = kNone;
  --used_slots_;
  // Example, size 16: hole 5, entry at 7 with home 6 stays, since 6 is in (5,7]; with home 4 it
  // moves into 5. Wrapping: hole 14, entry at 1 with home 15 stays.
  for (std::size_t i = (hole + 1) & mask; slots_[i] != kNone; i = (i + 1) & mask) {
    const std::uint32_t moved = slots_[i];
    const std::size_t home = slot_hash(nodes_[moved].parent, name_of(moved)) & mask;
    // The entry may fill the hole when its home is not cyclically in (hole, i].
    const bool stays = hole < i ? (home > hole && home <= i) : (home > hole || home <= i);
    if (stays) continue;
    slots_[hole] = moved;
    slots_[i] = kNone;
    hole = i;
  }
}

std::uint32_t DirectoryTree::add_child(std::uint32_t parent, std::string_view name) {
  // Names are found by 32-bit offsets: a larger arena fails instead of wrapping.
  if (names_.size() + name.size() > kNone) throw std::length_error("the directory tree is full");
  // Grows before inserting so the table never passes half full.
  if ((used_slots_ + 1) * 2 > slots_.size()) grow_slots();
  std::uint32_t node;
  // A reused index gets a fresh Node, which also clears its kFree flag.
  if (!free_.empty()) {
    node = free_.back();
    free_.pop_back();
    nodes_[node] = Node{};
  } else {
    // kNone marks "no node", so it can never be a node's index.
    if (nodes_.size() >= kNone - 1) throw std::length_error("the directory tree is full");
    node = static_cast<std::uint32_t>(nodes_.size());
    nodes_.emplace_back();
  }
  Node& made = nodes_[node];
  made.parent = parent;
  made.nameAt = static_cast<std::uint32_t>(names_.size());
  made.nameSize = static_cast<std::uint32_t>(name.size());
  names_.append(name);
  // The new child goes to the head of its parent's sibling list, so children are listed newest
  // first.
  made.nextSibling = nodes_[parent].firstChild;
  nodes_[parent].firstChild = node;
  insert_slot(node);
  return node;
}

std::uint32_t DirectoryTree::lookup(std::string_view key) const {
  // The root node answers for the empty key; a missing component yields kNone and stops the walk.
  std::uint32_t node = kRoot;
  for_each_component(key, [&](std::string_view name) {
    node = child(node, name);
    return node != kNone;
  });
  return node;
}

std::pair<std::uint32_t, bool> DirectoryTree::deepest_prefix(std::string_view key) const {
  // Example: with "/a" present but no "a/b" under it, "/a/b/c" answers the node of "/a" and false;
  // update_ancestors then starts there instead of at its parent.
  std::uint32_t node = kRoot;
  bool whole = true;
  for_each_component(key, [&](std::string_view name) {
    const std::uint32_t next = child(node, name);
    if (next == kNone) {
      whole = false;
      return false;
    }
    node = next;
    return true;
  });
  return {node, whole};
}

std::uint32_t DirectoryTree::make(std::string_view key) {
  // Keys are often stored in runs that share their leading components (a
  // walk's sibling folders): the walk down starts below the components this key
  // shares with the previous one, split exactly as for_each_component splits.
  const std::size_t common = static_cast<std::size_t>(
      std::mismatch(key.begin(), key.end(), made_key_.begin(), made_key_.end()).first -
      key.begin());
  // Whether the previous key began with "/", whose step is followed by no separator.
  const bool from_slash = !made_key_.empty() && made_key_.front() == '/';
  std::size_t kept = 0;
  // Keeps the previous steps that end inside the shared text and are followed in the new key by
  // "/" or its end. Example: previous "/a/bc", new "/a/bd", common 4: "/" (end 1) and "a" (end 3,
  // key[3] is "/") are kept, "bc" (end 5) is not, so kept is 2.
  for (; kept < made_path_.size(); ++kept) {
    const std::size_t end = made_path_[kept].end;
    if (end > common) break;
    if (kept == 0 && from_slash) continue; // "/" itself: shared when both begin with it
    if (end != key.size() && key[end] != '/') break;
  }
  made_path_.resize(kept);
  std::uint32_t node = kRoot;
  // Once a node has been made, nothing deeper can exist yet, so the lookup is skipped.
  bool made = false; // a node just made has no children to look for
  const auto step = [&](std::string_view name) {
    const std::uint32_t next = made ? kNone : child(node, name);
    made = next == kNone;
    node = made ? add_child(node, name) : next;
    // Offsets are taken from the component's position in `key`, so they stay valid for the copy
    // kept in made_key_.
    made_path_.push_back(
        MadeStep{static_cast<std::size_t>(name.data() + name.size() - key.data()), node});
    return true;
  };
  // Nothing shared: the whole key is walked from the root. In the example above, the walk resumes
  // at "/a" with the rest "bd".
  if (kept == 0) {
    for_each_component(key, step);
  } else {
    node = made_path_.back().node;
    const std::size_t end = made_path_.back().end;
    if (end < key.size()) {
      const bool after_slash = kept == 1 && from_slash; // no separator follows "/"
      std::string_view rest = key.substr(after_slash ? end : end + 1);
      for (;;) {
        const std::size_t slash = rest.find('/');
        step(rest.substr(0, slash));
        if (slash == std::string_view::npos) break;
        rest = rest.substr(slash + 1);
      }
    }
  }
  made_key_.assign(key);
  return node;
}

std::string DirectoryTree::key_of(std::uint32_t node) const {
  // Collects the path up to the root, then joins the names from the top. Example "/a/b": chain b,
  // a, "/"; no separator after "/", one before "b", giving "/a/b".
  std::vector<std::uint32_t> chain;
  for (std::uint32_t at = node; at != kRoot; at = nodes_[at].parent)
    chain.push_back(at);
  std::string key;
  for (std::size_t i = chain.size(); i-- > 0;) {
    const std::string_view name = name_of(chain[i]);
    // No separator after the leading "/", one between every later pair.
    const bool after_slash_root = i + 2 == chain.size() && name_of(chain.back()) == "/";
    if (i + 1 != chain.size() && !after_slash_root) key.push_back('/');
    key.append(name);
  }
  return key;
}

DirectoryIndexRecord DirectoryTree::record_of(std::uint32_t node) const {
  const Node& own = nodes_[node];
  DirectoryIndexRecord record{own.bytes, own.fileCount, own.skippedCount, own.scannedAtMs,
                              std::nullopt};
  // Only nodes flagged kHasFingerprint have an entry in the side table.
  if ((own.flags & kHasFingerprint) != 0) record.fingerprint = fingerprints_.at(node);
  return record;
}

void DirectoryTree::store(std::uint32_t node, const DirectoryIndexRecord& record) {
  Node& own = nodes_[node];
  if (record.fingerprint) {
    fingerprints_.insert_or_assign(node, *record.fingerprint);
    own.flags |= kHasFingerprint;
  } else if ((own.flags & kHasFingerprint) != 0) {
    fingerprints_.erase(node);
    own.flags &= static_cast<std::uint8_t>(~kHasFingerprint);
  }
  // The record count rises only when a node gains its first record; replacing one leaves it
  // unchanged.
  if (!has_record(node)) ++records_;
  own.flags |= kHasRecord;
  own.bytes = record.bytes;
  own.fileCount = record.fileCount;
  own.skippedCount = record.skippedCount;
  own.scannedAtMs = record.scannedAtMs;
}

std::uint32_t DirectoryTree::next_record(std::uint32_t from) const {
  // Skips freed nodes and nodes that only carry a path. Iteration therefore follows node index
  // order, which reuse of freed indices makes unrelated to key order.
  while (from < end_index() && !has_record(from))
    ++from;
  return from;
}

std::pair<DirectoryTree::const_iterator, bool>
DirectoryTree::emplace(std::string_view key, const DirectoryIndexRecord& record) {
  const std::uint32_t node = make(key);
  // The existing record is left untouched, but the path nodes of the key may still have been made.
  if (has_record(node)) return {const_iterator(this, node), false};
  store(node, record);
  return {const_iterator(this, node), true};
}

void DirectoryTree::assign(std::string_view key, const DirectoryIndexRecord& record) {
  store(make(key), record);
}

void DirectoryTree::assign_all(const DirectoryTree& other) {
  // This tree holds no record and no node beyond the root, so the copy replaces nothing.
  if (empty() && nodes_.size() == 1) {
    *this = other; // nothing to merge with: a copy, sized to fit
    return;
  }
  // Depth first through `other`, each of its nodes paired with this tree's.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> stack{{kRoot, kRoot}};
  while (!stack.empty()) {
    const auto [from, into] = stack.back();
    stack.pop_back();
    // The root pair is skipped here and its record copied once the walk ends.
    if (from != kRoot && other.has_record(from)) store(into, other.record_of(from));
    for (std::uint32_t c = other.nodes_[from].firstChild; c != kNone;
         c = other.nodes_[c].nextSibling) {
      const std::string_view name = other.name_of(c);
      const std::uint32_t found = child(into, name);
      // Nodes missing here are made even when `other` has no record for them, so they may stay
      // without records.
      stack.emplace_back(c, found != kNone ? found : add_child(into, name));
    }
  }
  if (other.has_record(kRoot)) store(kRoot, other.record_of(kRoot));
}

bool DirectoryTree::contains(std::string_view key) const {
  const std::uint32_t node = lookup(key);
  return node != kNone && has_record(node);
}

std::optional<DirectoryIndexRecord> DirectoryTree::get(std::string_view key) const {
  const std::uint32_t node = lookup(key);
  if (node == kNone || !has_record(node)) return std::nullopt;
  return record_of(node);
}

DirectoryIndexRecord DirectoryTree::at(std::string_view key) const {
  auto found = get(key);
  if (!found) throw std::out_of_range("no directory record for the key");
  return *found;
}

DirectoryTree::const_iterator DirectoryTree::find(std::string_view key) const {
  const std::uint32_t node = lookup(key);
  if (node == kNone || !has_record(node)) return end();
  return const_iterator(this, node);
}

void DirectoryTree::clear_fingerprints_under(std::string_view root) {
  const std::uint32_t top = lookup(root);
  if (top == kNone) return;
  std::vector<std::uint32_t> stack{top};
  // Records stay; only the side-table entries and flags of the subtree go.
  while (!stack.empty()) {
    const std::uint32_t node = stack.back();
    stack.pop_back();
    if ((nodes_[node].flags & kHasFingerprint) != 0) {
      fingerprints_.erase(node);
      nodes_[node].flags &= static_cast<std::uint8_t>(~kHasFingerprint);
    }
    for (std::uint32_t c = nodes_[node].firstChild; c != kNone; c = nodes_[c].nextSibling)
      stack.push_back(c);
  }
}

void DirectoryTree::unlink(std::uint32_t node) {
  // Siblings are singly linked, so a node that is not the first child is found by walking the
  // list.
  Node& parent = nodes_[nodes_[node].parent];
  if (parent.firstChild == node) {
    parent.firstChild = nodes_[node].nextSibling;
    return;
  }
  for (std::uint32_t c = parent.firstChild; c != kNone; c = nodes_[c].nextSibling) {
    if (nodes_[c].nextSibling == node) {
      nodes_[c].nextSibling = nodes_[node].nextSibling;
      return;
    }
  }
}

void DirectoryTree::release(std::uint32_t node, bool keep_slot) {
  Node& own = nodes_[node];
  if ((own.flags & kHasFingerprint) != 0) fingerprints_.erase(node);
  if (has_record(node)) --records_;
  if (!keep_slot) erase_slot(node);
  // Freed names stay in the arena and are only counted, until compact_names rewrites it.
  dead_name_bytes_ += own.nameSize;
  own = Node{};
  own.flags = kFree;
  free_.push_back(node);
  // The saved path of `make` may point at this node, which can come back as another component.
  forget_made_path(); // the node may come back under another key
}

// Removes folders left without a record and without children on the way up, so
// an erased tree leaves nothing of its parents' chain behind.
void DirectoryTree::prune_upwards(std::uint32_t node) {
  // Stops at the root, at a node with a record, or at one that still has other children.
  while (node != kRoot && !has_record(node) && nodes_[node].firstChild == kNone) {
    const std::uint32_t up = nodes_[node].parent;
    unlink(node);
    release(node);
    node = up;
  }
}

void DirectoryTree::erase_under(std::string_view root) {
  const std::uint32_t top = lookup(root);
  if (top == kNone) return;
  // The empty key reaches the root, so everything goes.
  if (top == kRoot) {
    clear();
    return;
  }
  const std::uint32_t up = nodes_[top].parent;
  // Unlinked first, so the parent's list no longer reaches the subtree while it is freed.
  unlink(top);
  std::vector<std::uint32_t> gone{top};
  std::size_t recorded = 0;
  // Indexing instead of iterators, because push_back into `gone` may reallocate it while it is
  // walked.
  for (std::size_t i = 0; i < gone.size(); ++i) {
    if (has_record(gone[i])) ++recorded;
    for (std::uint32_t c = nodes_[gone[i]].firstChild; c != kNone; c = nodes_[c].nextSibling)
      gone.push_back(c);
  }
  if (recorded == records_) {
    clear(); // every record goes
    return;
  }
  // A large part of the tree goes: the lookup table is rebuilt from what stays
  // rather than emptied slot by slot.
  const bool rebuild = gone.size() * 4 >= nodes_.size() - free_.size();
  for (const std::uint32_t node : gone)
    release(node, rebuild);
  if (rebuild) {
    std::fill(slots_.begin(), slots_.end(), kNone);
    used_slots_ = 0;
    // Starts at 1 because the root is never in the table.
    for (std::uint32_t node = 1; node < end_index(); ++node) {
      if ((nodes_[node].flags & kFree) == 0) insert_slot(node);
    }
  }
  prune_upwards(up);
  if (records_ == 0) {
    clear();
  } else if (dead_name_bytes_ > 4096 && dead_name_bytes_ * 2 > names_.size()) {
    compact_names();
  }
}

// Rewrites the name arena with the live names only.
void DirectoryTree::compact_names() {
  std::string kept;
  kept.reserve(names_.size() - dead_name_bytes_);
  for (Node& node : nodes_) {
    // Freed nodes are skipped; live ones keep their order and get new offsets.
    if ((node.flags & kFree) != 0) continue;
    const std::string_view name = std::string_view(names_).substr(node.nameAt, node.nameSize);
    node.nameAt = static_cast<std::uint32_t>(kept.size());
    kept.append(name);
  }
  names_ = std::move(kept);
  dead_name_bytes_ = 0;
}

// A fresh tree resets the nodes, table, arena, free list, fingerprints and the saved path
// together.
void DirectoryTree::clear() {
  *this = DirectoryTree();
}

} // namespace quillvane_core::storage::index
