// What a row's menu changes besides the form: the entry's favourite mark and
// its tags. Each is saved at once, like every other change.
#pragma once

namespace tarnu::gui {

class EntryPage;
struct Workspace;

class ListActions {
 public:
  ListActions(Workspace& workspace, EntryPage& page) : ws_(workspace), page_(page) {}

  void toggle_favourite(int row);
  // Asks for the tags, separated by commas; Cancel changes nothing.
  void edit_tags(int row);

 private:
  Workspace& ws_;
  EntryPage& page_;
};

}  // namespace tarnu::gui
