#pragma once
// The Windows side of the uninstall inspection. Before an application is
// planned, and again before it is uninstalled, its catalog entry is inspected:
// it must be in a ready state, carry an uninstaller, and that uninstaller's
// registration must still be present; the one native-installer component is
// then described with a snapshot fingerprint. A plan records the fingerprint;
// a later inspection that yields another one shows that the registration
// changed.
//
// Threading: the fingerprint is pure; the inspection reads the registration
// (changes nothing) on the caller's thread.
#include "core/applications/uninstall/models.hpp"
#include "platform/contracts/uninstall_types.hpp"

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace quillvane_core::applications::uninstall {

// 64 lowercase hexadecimal characters.
std::string native_snapshot_fingerprint(std::string_view application_id,
                                        const NativeUninstallRequest& request);

// "unsupported", "requires_elevation", ... as log lines and messages write them.
std::string_view
native_failure_word(quillvane_platform::contracts::NativeUninstallFailureKind kind);

using RegistrationQuery = std::function<quillvane_platform::contracts::NativeResult<
    quillvane_platform::contracts::NativeRegistrationState>(const NativeUninstallRequest&)>;

// The platform's query of the registration a request describes.
RegistrationQuery platform_registration_query();

// The inspection of one entry against the catalog revision it comes from, or
// the message of the refusal. `started`: the caller's instant, for the
// inspection's elapsed time. Without a query, the platform's.
std::expected<ApplicationUninstallInspection, std::string>
inspect_uninstall_candidate(const ApplicationUninstallCatalogEntry& entry,
                            std::string_view catalog_revision,
                            std::chrono::steady_clock::time_point started);
std::expected<ApplicationUninstallInspection, std::string> inspect_uninstall_candidate(
    const ApplicationUninstallCatalogEntry& entry, std::string_view catalog_revision,
    std::chrono::steady_clock::time_point started, const RegistrationQuery& query);

} // namespace quillvane_core::applications::uninstall
