// The entry list behind the main window's list view. Everything a row needs
// (its text, its rotation mark, the lowercased text a search looks in) is
// worked out once when the vault's entries change; a keystroke in the search
// box then only picks which of the prepared rows are visible, so typing stays
// quick with tens of thousands of entries.
#pragma once

#include <QAbstractListModel>
#include <QString>

#include <cstdint>
#include <string>
#include <vector>

#include "json/json.h"

namespace tarnu::gui {

// "github (me)", or just "github" when the username is empty: how the window
// names one entry in rows, questions and the status bar.
QString entry_label(const Json& entry);

class EntryListModel final : public QAbstractListModel {
  Q_OBJECT
 public:
  using QAbstractListModel::QAbstractListModel;

  // Takes the vault's entries (in stored order) and prepares every row under
  // the vault's default rotation period. The current query stays applied.
  void set_entries(std::vector<Json> entries, const Json& vault_default);
  // Shows the entries that the engine's search would return for `query` (a
  // case-insensitive substring of service, username, URL, notes or a tag);
  // the empty query shows all. No work when the query did not change.
  void set_query(const std::string& query);
  // Forgets every entry (the locked window holds none).
  void clear();
  // Height of one row in pixels (0: the view's own).
  void set_row_height(int pixels) { row_height_ = pixels; }

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;

  // The entry shown in a visible row.
  const Json& entry(int row) const;
  // The visible row of the entry with this id; -1 when it is not visible.
  int row_of(const std::string& id) const;
  // The visible entries, in list order.
  std::vector<Json> visible_entries() const;
  // Entries of the whole vault (not only the visible ones) due soon or overdue.
  int64_t due_count() const { return due_; }

 private:
  struct Item {
    Json entry;
    QString text;
    // Lowercased service, username, URL, notes and tags, each ended by a NUL so
    // that a match never spans two of them.
    std::string haystack;
  };
  void filter();

  std::vector<Item> items_;
  std::vector<int> visible_;
  std::string needle_;  // lowercased query
  int64_t due_ = 0;
  int row_height_ = 0;
};

}  // namespace tarnu::gui
