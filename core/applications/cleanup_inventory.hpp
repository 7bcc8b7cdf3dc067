#pragma once
// The catalog as the cleanup engine's source of machine facts: what is
// installed (the application catalog's lookup sets) and what runs (the
// process snapshot). Installed once at start-up; until then the engine works
// with its own empty, incomplete inventory.
//
// Threading: the source's functions run on the engine's threads; each call
// captures afresh through the catalog (which answers from its cache while
// the inventory revision holds).
#include "core/applications/catalog.hpp"
#include "core/cleanup/applicability.hpp"

namespace quillvane_core::applications {

// Makes the catalog the engine's source.
void install_catalog_inventory_source();

} // namespace quillvane_core::applications
