#include "platform/contracts/types.hpp"

namespace quillvane_platform::contracts {

std::string_view storage_kind_word(StorageKind kind) {
  switch (kind) {
  case StorageKind::solid_state: return "solid_state";
  case StorageKind::rotational: return "rotational";
  case StorageKind::removable: return "removable";
  case StorageKind::network: return "network";
  case StorageKind::unknown: return "unknown";
  }
  return "unknown";
}

std::string_view change_validation_status_word(ChangeValidationStatus status) {
  switch (status) {
  case ChangeValidationStatus::pending: return "pending";
  case ChangeValidationStatus::clean: return "clean";
  case ChangeValidationStatus::changed: return "changed";
  case ChangeValidationStatus::history_unavailable: return "history_unavailable";
  }
  return "history_unavailable";
}

} // namespace quillvane_platform::contracts
