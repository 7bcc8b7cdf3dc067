/*
 * Builds and queries the scan plan. build_scan_plan turns each applicable rule's roots into
 * activations, sorts them shallowest first, refuses same-root same-priority ties, gathers them per
 * volume into tasks rooted at the first root containing them with a component trie per task,
 * interleaves the tasks by rule and fingerprints the plan. Rules without applicable roots are
 * listed as completed without I/O. The queries rank containing activations by depth, then
 * priority; only owner_of_entry and find_owning_rule consult matchers.
 */
#include "core/cleanup/rules/scan_plan.hpp"

#include "platform/support/blake3.hpp"
#include "platform/support/path_text.hpp"

#include <algorithm>
#include <set>

namespace quillvane_core::cleanup::rules {

namespace fs = std::filesystem;
using quillvane_platform::support::Blake3Hasher;
using quillvane_platform::support::digest_hex;
using quillvane_platform::support::normalized_path_key;
using quillvane_platform::support::path_components;
using quillvane_platform::support::path_starts_with;
using quillvane_platform::support::paths_equal;
using quillvane_platform::support::relative_components;
using MKind = DeclarativeMatcherSource::Kind;

namespace {

// Compared member by member: any non-system rule outranks any system rule, and only then does the
// higher matcher specificity win, e.g. {true, 1} > {false, 9}.
struct Priority {
  bool not_system = false;
  std::uint16_t specificity = 0;
  auto operator<=>(const Priority&) const = default;
};

Priority priority_of(const CatalogRule& rule) {
  return {rule.category != CleanupRuleCategory::System, matcher_specificity(rule.matcher)};
}

// With applicable null every rule is active. An inactive or rootless rule yields no activation and
// is recorded in completed when that is given; depth is the root's component count.
std::vector<RuleActivation> activations_of(const std::vector<CatalogRule>& rules,
                                           const std::vector<bool>* applicable,
                                           std::vector<std::size_t>* completed) {
  std::vector<RuleActivation> activations;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const bool active = applicable == nullptr || (*applicable)[i];
    if (active && !rules[i].roots.empty()) {
      for (const auto& root : rules[i].roots) {
        activations.push_back({root, i, path_components(root).size()});
      }
    } else if (completed != nullptr) {
      completed->push_back(i);
    }
  }
  return activations;
}

void sort_activations(std::vector<RuleActivation>& activations,
                      const std::vector<CatalogRule>& rules) {
  // Shallowest first, so build_scan_plan meets each outer root before the roots nested in it;
  // equal paths end up adjacent, ordered by rule id.
  std::stable_sort(activations.begin(), activations.end(), [&](const auto& a, const auto& b) {
    if (a.depth != b.depth) return a.depth < b.depth;
    const auto ka = normalized_path_key(a.path), kb = normalized_path_key(b.path);
    if (ka != kb) return ka < kb;
    return rules[a.rule_index].id < rules[b.rule_index].id;
  });
}

std::expected<void, std::string> find_conflict(const std::vector<RuleActivation>& activations,
                                               const std::vector<CatalogRule>& rules) {
  // Activations clash only at the same path with equal rule priority, so a rule listing one root
  // twice clashes with itself; unequal priorities at one path are left for the owner queries to
  // rank.
  for (std::size_t i = 0; i < activations.size(); ++i) {
    for (std::size_t j = i + 1; j < activations.size(); ++j) {
      const auto& a = activations[i];
      const auto& b = activations[j];
      if (a.depth != b.depth || !paths_equal(a.path, b.path)) continue;
      if (priority_of(rules[a.rule_index]) != priority_of(rules[b.rule_index])) continue;
      return std::unexpected("scan plan ownership conflict: " + rules[a.rule_index].id + " and " +
                             rules[b.rule_index].id + " use the same root and priority");
    }
  }
  return {};
}

fs::path volume_of(const fs::path& path, const std::vector<fs::path>& volume_roots) {
  std::optional<std::size_t> best;
  std::size_t best_count = 0;
  for (std::size_t i = 0; i < volume_roots.size(); ++i) {
    if (!path_starts_with(volume_roots[i], path)) continue;
    const std::size_t count = path_components(volume_roots[i]).size();
    // Keeps the deepest containing volume root, a later one winning an equal-depth tie; roots "/"
    // and "/Volumes/X" give "/Volumes/X" for "/Volumes/X/cache".
    if (!best || count >= best_count) {
      best = i;
      best_count = count;
    }
  }
  if (best) return volume_roots[*best];
  const auto components = path_components(path);
  if (components.empty()) return path;
  // With no containing volume root the path's first component serves as the volume, an empty one
  // meaning "/".
  return components.front().empty() ? fs::path("/") : fs::path(components.front());
}

std::expected<void, std::string> add_activation(RootTask& task, RuleActivation activation) {
  auto relative = relative_components(task.root, activation.path);
  if (!relative) return std::unexpected("scan plan contains a rule boundary outside its task root");
  ActivationNode* node = &task.index;
  for (const auto& component : *relative)
    node = &node->children[component];
  auto& indices = node->rule_indices;
  // Node indices stay sorted and unique, yet the activation is still appended, so a task may hold
  // several activations of one rule.
  auto at = std::lower_bound(indices.begin(), indices.end(), activation.rule_index);
  if (at == indices.end() || *at != activation.rule_index)
    indices.insert(at, activation.rule_index);
  task.activations.push_back(std::move(activation));
  return {};
}

std::vector<RootTask> order_tasks(std::vector<RootTask> tasks) {
  std::map<std::size_t, std::vector<RootTask>> groups;
  for (auto& task : tasks) {
    std::size_t key = task.activations.front().rule_index;
    for (const auto& a : task.activations)
      key = std::min(key, a.rule_index);
    groups[key].push_back(std::move(task));
  }
  std::size_t rounds = 0;
  for (auto& [key, group] : groups) {
    std::stable_sort(group.begin(), group.end(), [](const RootTask& a, const RootTask& b) {
      return normalized_path_key(a.root) < normalized_path_key(b.root);
    });
    rounds = std::max(rounds, group.size());
  }
  std::vector<RootTask> ordered;
  // Round-robin over the groups in key order: groups {0: [A, B, C], 2: [D]} give A, D, B, C.
  for (std::size_t round = 0; round < rounds; ++round) {
    for (auto& [key, group] : groups) {
      if (round < group.size()) ordered.push_back(std::move(group[round]));
    }
  }
  return ordered;
}

// The length prefix keeps field boundaries, so "ab" then "c" hashes differently from "a" then
// "bc".
void hash_text(Blake3Hasher& hasher, std::string_view text) {
  hasher.update_u64_le(text.size());
  hasher.update(text);
}

void hash_matcher(Blake3Hasher& h, const EntryMatcher& m) {
  auto values = [&](std::string_view word) {
    hash_text(h, word);
    h.update_u64_le(m.values.size());
    for (const auto& v : m.values)
      hash_text(h, v);
  };
  auto items = [&](std::string_view word) {
    hash_text(h, word);
    h.update_u64_le(m.items.size());
    for (const auto& item : m.items)
      hash_matcher(h, item);
  };
  switch (m.kind) {
  case MKind::All: hash_text(h, "all"); break;
  case MKind::NameEquals: values("name-equals"); break;
  case MKind::NameGlob: values("name-glob"); break;
  case MKind::ExtensionIn: values("extension-in"); break;
  case MKind::PathSegmentIn: values("path-segment-in"); break;
  case MKind::OlderThan: hash_text(h, "older-than-days"), h.update_u64_le(m.days); break;
  case MKind::LargerThan: hash_text(h, "larger-than-bytes"), h.update_u64_le(m.bytes); break;
  case MKind::SmallerThan: hash_text(h, "smaller-than-bytes"), h.update_u64_le(m.bytes); break;
  case MKind::MaxDepth: hash_text(h, "max-depth"), h.update_u64_le(m.depth); break;
  case MKind::AllOf: items("all-of"); break;
  case MKind::AnyOf: items("any-of"); break;
  case MKind::Not:
    hash_text(h, "not");
    if (m.item) hash_matcher(h, *m.item);
    break;
  }
}

// Covers every rule in index order with its completion status, then every task in plan order, so
// reordering rules or tasks changes the id; paths enter by their normalised key, not their raw
// text.
std::string plan_digest(const ScanPlan& plan) {
  Blake3Hasher h;
  hash_text(h, kScanPlanDomain);
  const std::set<std::size_t> completed(plan.completed_without_io.begin(),
                                        plan.completed_without_io.end());
  for (std::size_t i = 0; i < plan.rules.size(); ++i) {
    const CatalogRule& rule = plan.rules[i];
    hash_text(h, "compiled-rule");
    hash_text(h, rule.id);
    h.update_u32_le(rule.rule_version);
    hash_text(h, kBuildPlatformWord);
    hash_text(h, category_word(rule.category));
    hash_text(h, rule.execution_kind == ExecutionKind::DeleteWholeRoot
                     ? "delete-whole-root"
                     : "delete-matching-contents");
    h.update_u8(rule.requires_app_close ? 1 : 0);
    hash_matcher(h, rule.matcher);
    h.update_u64_le(rule.roots.size());
    for (const auto& root : rule.roots)
      hash_text(h, normalized_path_key(root));
    hash_text(h, completed.contains(i) ? "completed-without-io" : "requires-io");
  }
  for (const auto& task : plan.root_tasks) {
    hash_text(h, "root-task");
    hash_text(h, normalized_path_key(task.volume));
    hash_text(h, normalized_path_key(task.root));
    for (const auto& a : task.activations) {
      hash_text(h, "rule-activation");
      hash_text(h, plan.rules[a.rule_index].id);
      hash_text(h, normalized_path_key(a.path));
    }
  }
  return digest_hex(h.finalize());
}

// The rule indices on the way from the task root to `path`, then the task's
// activations of those rules, in activation order.
std::vector<const RuleActivation*> candidates(const RootTask& task, const fs::path& path) {
  std::vector<const RuleActivation*> out;
  auto relative = relative_components(task.root, path);
  if (!relative) return out;
  // Gathers the rules at the task root and at each node along the path, stopping at the first
  // missing node: with activations /a and /a/b/c, path /a/b/x collects only the rules of /a.
  std::vector<std::size_t> indices = task.index.rule_indices;
  const ActivationNode* node = &task.index;
  for (const auto& component : *relative) {
    auto child = node->children.find(component);
    if (child == node->children.end()) break;
    node = &child->second;
    indices.insert(indices.end(), node->rule_indices.begin(), node->rule_indices.end());
  }
  std::sort(indices.begin(), indices.end());
  indices.erase(std::unique(indices.begin(), indices.end()), indices.end());
  // Only boundaries that contain the path: another root of the same rule
  // elsewhere in the task never becomes the entry's owner or source.
  for (const auto& activation : task.activations) {
    if (std::binary_search(indices.begin(), indices.end(), activation.rule_index) &&
        path_starts_with(activation.path, path)) {
      out.push_back(&activation);
    }
  }
  return out;
}

} // namespace

std::expected<ScanPlan, std::string> build_scan_plan(std::vector<CatalogRule> rules,
                                                     const std::vector<bool>& applicable,
                                                     const std::vector<fs::path>& volume_roots) {
  if (rules.size() != applicable.size()) {
    return std::unexpected("scan plan rule count does not match applicability results");
  }
  ScanPlan plan;
  auto activations = activations_of(rules, &applicable, &plan.completed_without_io);
  sort_activations(activations, rules);
  if (auto conflict = find_conflict(activations, rules); !conflict)
    return std::unexpected(conflict.error());
  std::vector<RootTask> tasks;
  for (auto& activation : activations) {
    // A task takes the activation only on the same volume and when its root contains the path;
    // since activations come shallowest first, each tree's first activation becomes its root. With
    // volume roots "/" and "/Volumes/X", an activation "/Volumes/X/cache" does not join a task
    // rooted at "/Volumes" and gets its own task.
    fs::path volume = volume_of(activation.path, volume_roots);
    auto task = std::find_if(tasks.begin(), tasks.end(), [&](const RootTask& t) {
      return paths_equal(t.volume, volume) && path_starts_with(t.root, activation.path);
    });
    if (task == tasks.end()) {
      tasks.push_back(RootTask{activation.path, volume, {}, {}});
      task = std::prev(tasks.end());
    }
    if (auto added = add_activation(*task, std::move(activation)); !added) {
      return std::unexpected(added.error());
    }
  }
  // The digest comes last because it reads the moved rules, the completed list and the ordered
  // tasks.
  plan.rules = std::move(rules);
  plan.root_tasks = order_tasks(std::move(tasks));
  plan.plan_id = plan_digest(plan);
  return plan;
}

std::vector<fs::path> io_root_paths(const ScanPlan& plan) {
  const std::set<std::size_t> completed(plan.completed_without_io.begin(),
                                        plan.completed_without_io.end());
  std::vector<fs::path> paths;
  for (std::size_t i = 0; i < plan.rules.size(); ++i) {
    if (completed.contains(i)) continue;
    paths.insert(paths.end(), plan.rules[i].roots.begin(), plan.rules[i].roots.end());
  }
  return paths;
}

std::expected<void, std::string>
check_catalog_ownership_conflicts(const std::vector<CatalogRule>& rules) {
  // Without applicability every rule counts as active; find_conflict checks all pairs, so no sort
  // is needed.
  return find_conflict(activations_of(rules, nullptr, nullptr), rules);
}

// Only the first task containing path is examined: the rule needs an activation exactly at path,
// and no other rule may have one at or below it. Rules rooted at /a and /a/b mean the first does
// not own /a whole.
bool rule_owns_whole_root(const ScanPlan& plan, std::size_t rule_index, const fs::path& path) {
  auto task = std::find_if(plan.root_tasks.begin(), plan.root_tasks.end(),
                           [&](const RootTask& t) { return path_starts_with(t.root, path); });
  if (task == plan.root_tasks.end()) return false;
  bool found = false;
  for (const auto& a : task->activations) {
    if (a.rule_index == rule_index && paths_equal(a.path, path)) found = true;
    if (a.rule_index != rule_index && path_starts_with(path, a.path)) return false;
  }
  return found;
}

bool needs_traversal(const RootTask& task, const fs::path& directory,
                     const std::vector<CatalogRule>& rules) {
  // A directory is entered if an activation lies strictly below it, or if it is at or inside an
  // activation whose matcher has no depth limit or one above its depth: with limit 2 under /a
  // alone, /a/x is entered and /a/x/y is not.
  for (const auto& a : task.activations) {
    if (path_starts_with(directory, a.path) && !paths_equal(directory, a.path)) return true;
    if (auto relative = relative_components(a.path, directory)) {
      const auto limit = matcher_depth_limit(rules[a.rule_index].matcher);
      if (!limit || relative->size() < *limit) return true;
    }
  }
  return false;
}

const RuleActivation* owner_of_entry(const RootTask& task, const fs::path& entry,
                                     const EntryFacts& facts,
                                     const std::vector<CatalogRule>& rules) {
  if (task.activations.size() == 1) {
    const auto& only = task.activations.front();
    if (!path_starts_with(only.path, entry)) return nullptr;
    return matcher_accepts(only.path, entry, facts, rules[only.rule_index].matcher) ? &only
                                                                                    : nullptr;
  }
  const auto all = candidates(task, entry);
  // Acceptance is kept per rule, so a rule accepting at one of its candidates lets all its
  // candidates compete.
  std::set<std::size_t> accepting;
  for (const auto* c : all) {
    if (matcher_accepts(c->path, entry, facts, rules[c->rule_index].matcher))
      accepting.insert(c->rule_index);
  }
  const RuleActivation* best = nullptr;
  // The deepest accepting activation wins, then the higher priority, the first found keeping a
  // full tie; a deeper rule that rejects the entry leaves it to an outer one, e.g. /a accepting
  // and /a/b rejecting give the rule of /a.
  for (const auto* c : all) {
    if (!accepting.contains(c->rule_index)) continue;
    if (best == nullptr) {
      best = c;
      continue;
    }
    if (c->depth != best->depth) {
      if (c->depth > best->depth) best = c;
      continue;
    }
    if (priority_of(rules[c->rule_index]) > priority_of(rules[best->rule_index])) best = c;
  }
  return best;
}

const RuleActivation* positional_owner(const RootTask& task, const fs::path& path,
                                       const std::vector<CatalogRule>& rules) {
  // Matchers are ignored: depth, then priority, with >= handing a full tie to the later candidate.
  const RuleActivation* best = nullptr;
  for (const auto* c : candidates(task, path)) {
    if (best == nullptr) {
      best = c;
      continue;
    }
    const auto key = [&](const RuleActivation* a) {
      return std::make_pair(a->depth, priority_of(rules[a->rule_index]));
    };
    if (key(c) >= key(best)) best = c;
  }
  return best;
}

std::optional<std::size_t> find_owning_rule(const ScanPlan& plan, const fs::path& entry,
                                            const EntryFacts& facts) {
  // Only the first task in plan order containing the entry is asked; a null owner there gives
  // nullopt without trying later tasks.
  for (const auto& task : plan.root_tasks) {
    if (!path_starts_with(task.root, entry)) continue;
    const auto* owner = owner_of_entry(task, entry, facts, plan.rules);
    if (!owner) return std::nullopt;
    return owner->rule_index;
  }
  return std::nullopt;
}

} // namespace quillvane_core::cleanup::rules
