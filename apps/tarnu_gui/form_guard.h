// Typed changes are never dropped without asking: before another row, a new
// entry, the lock or the end of the program replaces a form that differs from
// the entry it shows, the user chooses Save, Discard or Cancel.
#pragma once

namespace tarnu::gui {

class EntryChanges;
class EntryPage;
struct Workspace;

class FormGuard {
 public:
  FormGuard(Workspace& workspace, EntryPage& page, EntryChanges& changes)
      : ws_(workspace), page_(page), changes_(changes) {}

  // True when the form may go: it holds nothing unsaved, or the user saved it
  // (and the save went through) or discarded it. False on Cancel, on a box
  // closed without an answer, and when the save did not happen.
  bool settle();

 private:
  Workspace& ws_;
  EntryPage& page_;
  EntryChanges& changes_;
};

}  // namespace tarnu::gui
