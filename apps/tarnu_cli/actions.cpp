// The handler registry over kActions, and the steps that depend on options.

#include <array>

#include "cli.h"

namespace tarnu::cli {

namespace {

struct Slot {
  Handler handler;
  int registrations = 0;
};

// One slot per action word. Filled while static objects are constructed, so
// it is a function-local static that exists before the first registration.
std::array<Slot, kActions.size()>& slots() {
  static std::array<Slot, kActions.size()> s;
  return s;
}

}  // namespace

Step unlocked_when_forced(const Options& o, Step usual) {
  return o.force || o.merge ? Step::Unlocked : usual;
}

Step engine_only_without_service(const Options& o, Step usual) {
  return o.service ? usual : Step::EngineOnly;
}

Step step_for(const ActionSpec& action, const Options& o) {
  return action.choose ? action.choose(o, action.step) : action.step;
}

const ActionSpec* find_action_spec(std::string_view word) {
  for (const ActionSpec& a : kActions)
    if (a.word == word) return &a;
  return nullptr;
}

void register_handler(std::size_t index, Handler handler) {
  Slot& slot = slots()[index];
  slot.handler = std::move(handler);
  ++slot.registrations;
}

const Handler* find_handler(const ActionSpec& action) {
  const Slot& slot = slots()[static_cast<std::size_t>(&action - kActions.data())];
  return slot.handler ? &slot.handler : nullptr;
}

std::optional<std::string> registry_fault() {
  // Two files registering the same word would leave the choice to link order.
  for (std::size_t i = 0; i < kActions.size(); ++i)
    if (slots()[i].registrations > 1)
      return "more than one handler is registered for the " + std::string(kActions[i].word) +
             " action.";
  return std::nullopt;
}

}  // namespace tarnu::cli
