/*
 * Turns cleanup enums into their output words and computes a fingerprint of a cleanup selection.
 * Each enum value indexes a fixed word table, and an out-of-range value yields an empty view
 * instead of reading past the table. fingerprint_cleanup_selection feeds the plan id, the mode,
 * the rule ids, the project roots and the source selections into SHA-256 through OpenSSL. Each
 * list is sorted first, so one selection given in any order produces the same hex digest.
 */
#include "core/cleanup/models.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <openssl/evp.h>

namespace quillvane_core::cleanup {

namespace {

template <std::size_t N>
std::string_view word_at(const std::array<std::string_view, N>& words, std::size_t index) {
  return index < N ? words[index] : std::string_view();
}

constexpr std::array<std::string_view, 9> kCategoryWords = {"system",
                                                            "browser",
                                                            "application",
                                                            "development",
                                                            "project",
                                                            "xcode",
                                                            "applicationOptimization",
                                                            "ai",
                                                            "container"};
// One entry longer than the category table, with userCache at index 1; group_of_category depends
// on this layout.
constexpr std::array<std::string_view, 10> kGroupWords = {
    "system",      "userCache", "browser", "application",
    "development", "project",   "xcode",   "applicationOptimization",
    "ai",          "container"};
constexpr std::array<std::string_view, 6> kStatusWords = {
    "found", "clean", "notApplicable", "requiresClose", "reviewOnly", "limited"};
constexpr std::array<std::string_view, 2> kBlockWords = {"requiresClose", "incompleteMeasurement"};
constexpr std::array<std::string_view, 3> kStageWords = {"validating", "cleaning", "finalizing"};

class Sha256 {
public:
  Sha256() : context_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr);
  }
  // One text as its length (8 bytes, little-endian) followed by its bytes.
  void piece(std::string_view text) {
    // The length prefix keeps piece boundaries unambiguous: "ab" then "c" hashes differently from
    // "a" then "bc".
    std::array<unsigned char, 8> length{};
    std::uint64_t size = text.size();
    for (auto& byte : length) {
      byte = static_cast<unsigned char>(size & 0xFF);
      size >>= 8;
    }
    EVP_DigestUpdate(context_.get(), length.data(), length.size());
    EVP_DigestUpdate(context_.get(), text.data(), text.size());
  }
  // Finalizes the digest without re-initializing the context, so hex is called once per Sha256
  // object.
  std::string hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    EVP_DigestFinal_ex(context_.get(), digest.data(), &size);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < size; ++i) {
      // High nibble first, so the byte 0x3a becomes "3a".
      out.push_back(kDigits[digest[i] >> 4]);
      out.push_back(kDigits[digest[i] & 0x0F]);
    }
    return out;
  }

private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context_;
};

std::vector<std::string> sorted(std::vector<std::string> texts) {
  std::sort(texts.begin(), texts.end());
  return texts;
}

} // namespace

std::string_view category_word(CleanupRuleCategory v) {
  return word_at(kCategoryWords, static_cast<std::size_t>(v));
}
std::string_view group_word(CleanupRuleGroup v) {
  return word_at(kGroupWords, static_cast<std::size_t>(v));
}
std::string_view status_word(CleanupRuleStatus v) {
  return word_at(kStatusWords, static_cast<std::size_t>(v));
}
std::string_view block_reason_word(CleanupSourceBlockReason v) {
  return word_at(kBlockWords, static_cast<std::size_t>(v));
}
std::string_view execution_stage_word(CleanupExecutionStage v) {
  return word_at(kStageWords, static_cast<std::size_t>(v));
}

CleanupRuleGroup group_of_category(CleanupRuleCategory category) {
  // Every category has the group of its own word; userCache comes from no category.
  const auto index = static_cast<std::uint8_t>(category);
  // Index 0 stays 0, and every later category shifts up by one past userCache: browser 1 becomes
  // group 2, and container 8 becomes group 9.
  return static_cast<CleanupRuleGroup>(index == 0 ? 0 : index + 1);
}

CleanupActionResult cancelled_rule_action(std::string rule_id, CleanupActionKind kind,
                                          std::uint64_t bytes_expected) {
  CleanupActionResult result;
  result.ruleId = std::move(rule_id);
  result.actionKind = kind;
  result.status = CleanupActionStatus::Blocked;
  result.reasonCode = CleanupReasonCode::Cancelled;
  result.bytesExpected = bytes_expected;
  // The cancelled rule counts as one failed item.
  result.failedItemCount = 1;
  return result;
}

// Pieces go in a fixed order. An empty list adds nothing, yet the mode word still separates a dry
// run from an apply on the same plan.
std::string fingerprint_cleanup_selection(std::string_view plan_id, const CleanupRequest& request) {
  Sha256 hash;
  hash.piece(plan_id);
  hash.piece(request.dryRun ? "dry-run" : "apply");
  for (const auto& id : sorted(request.ruleIds))
    hash.piece(id);
  for (const auto& root : sorted(request.projectRoots))
    hash.piece(root);
  // The request's selections are copied before sorting. stable_sort keeps entries with the same
  // rule id in request order, so their order still changes the digest.
  auto selections = request.sourceSelections;
  std::stable_sort(selections.begin(), selections.end(),
                   [](const auto& a, const auto& b) { return a.ruleId < b.ruleId; });
  for (const auto& selection : selections) {
    hash.piece(selection.ruleId);
    hash.piece(selection.mode == CleanupSourceSelectionMode::Include ? "include" : "exclude");
    for (const auto& path : sorted(selection.paths))
      hash.piece(path);
  }
  return hash.hex();
}

} // namespace quillvane_core::cleanup
