/*
 * Looks up one vault setting through the engine, giving a null Json when absent.
 */
#include "workspace.h"

#include "tarnu/tarnu.h"

namespace tarnu::gui {

Json vault_rotation_default(Tarnu& engine) {
  Json settings = engine.vault_settings();
  auto it = settings.find("default_rotate_days");
  return it == settings.end() ? Json() : *it;
}

}  // namespace tarnu::gui
