/*
 * Gives each storage kind and each change-validation status its fixed word, one switch per
 * enumeration.
 */
#include "platform/contracts/types.hpp"

namespace quillvane_platform::contracts {

std::string_view storage_kind_word(StorageKind kind) {
  switch (kind) {
  case StorageKind::SolidState: return "solid_state";
  case StorageKind::Rotational: return "rotational";
  case StorageKind::Removable: return "removable";
  case StorageKind::Network: return "network";
  case StorageKind::Unknown: return "unknown";
  }
  // A value outside the enumerators answers "unknown", the word of StorageKind::Unknown.
  return "unknown";
}

std::string_view change_validation_status_word(ChangeValidationStatus status) {
  switch (status) {
  case ChangeValidationStatus::Pending: return "pending";
  case ChangeValidationStatus::Clean: return "clean";
  case ChangeValidationStatus::Changed: return "changed";
  case ChangeValidationStatus::HistoryUnavailable: return "history_unavailable";
  }
  // An unnamed status answers the HistoryUnavailable word.
  return "history_unavailable";
}

} // namespace quillvane_platform::contracts
