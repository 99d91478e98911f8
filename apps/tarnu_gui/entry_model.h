// The entry list behind the main window's list. Everything a row needs (its
// texts, its rotation mark, the lowercased text a search looks in, its sort
// keys) is worked out once when the vault's entries change, and the sorted
// order once when the sort changes; a keystroke in the search box then only
// picks which of the prepared rows are visible, in that order, so typing
// stays quick with tens of thousands of entries.
#pragma once

#include <QAbstractTableModel>
#include <QString>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "json/json.h"

namespace tarnu::gui {

// "github (me)", or just "github" when the username is empty: how the window
// names one entry in rows, questions and the status bar.
QString entry_label(const Json& entry);

class EntryListModel final : public QAbstractTableModel {
  Q_OBJECT
 public:
  using QAbstractTableModel::QAbstractTableModel;

  // The columns; the first names the entry as the rows always have (with
  // its favourite star and rotation mark).
  enum Column { kService, kUsername, kUrl, kTags, kModified, kPasswordAge, kColumns };

  // Takes the vault's entries (in stored order) and prepares every row under
  // the vault's default rotation period. The current query stays applied.
  // Entries in `unopened_from_agents` (entry id to the agent id that wrote
  // it) are marked as an agent's until mark_opened.
  void set_entries(std::vector<Json> entries, const Json& vault_default,
                   const std::map<std::string, std::string>& unopened_from_agents = {});
  // Shows the entries that the engine's search would return for `query` (a
  // case-insensitive substring of service, username, URL, notes or a tag);
  // the empty query shows all. No work when the query did not change.
  void set_query(const std::string& query);
  // Shows only entries holding this tag (empty: all).
  void set_tag(const std::string& tag);
  // Every tag of the vault's entries, sorted without regard to case.
  std::vector<std::string> tags() const;
  // Forgets every entry (the locked window holds none).
  void clear();
  // Height of one row in pixels (0: the view's own).
  void set_row_height(int pixels) { row_height_ = pixels; }

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
  // A column below 0 is the stored order.
  void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;

  // The entry shown in a visible row.
  const Json& entry(int row) const;
  // Whether a visible row carries the agent mark, and taking it off.
  bool marked(int row) const;
  void mark_opened(int row);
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
    // The row's text without the agent mark, for when the mark goes.
    QString unmarked_text;
    QString username, url, tags_text, modified;
    // Lowercased service, username, URL, notes and tags, each ended by a NUL so
    // that a match never spans two of them.
    std::string haystack;
    std::string service_key, username_key, url_key, tags_key;  // lowercased
    std::vector<std::string> tags;
    int64_t updated = 0, password_set_at = 0;
  };
  void filter();
  void order_items();
  bool sorts_before(const Item& a, const Item& b) const;
  QString password_age(const Item& item) const;

  std::vector<Item> items_;
  std::vector<int> order_;    // every item, in the sort order
  std::vector<int> visible_;  // the items the query and tag let through, in order
  std::string needle_;  // lowercased query
  std::string tag_;
  int sort_column_ = -1;
  Qt::SortOrder sort_order_ = Qt::AscendingOrder;
  int64_t now_ = 0;  // when the entries were taken, for the password ages
  int64_t due_ = 0;
  int row_height_ = 0;
};

}  // namespace tarnu::gui
