/*
 * Prepares one item per vault entry and serves the items to a view as a flat table. Data passes
 * through three stages: set_entries builds items_, order_items fills order_ with indices into it,
 * and filter copies to visible_ the indices that pass the tag and the query. A row number is a
 * position in visible_, so a row is read through visible_ into items_. Each stage depends on the
 * one before: a new sort repeats the last two, a new query or tag only the filter. Changes to
 * visible_ happen inside a model reset, after which row numbers held from before no longer count.
 */
#include "entry_model.h"

#include <QDateTime>
#include <QSize>

#include <algorithm>
#include <ctime>
#include <tuple>
#include <unordered_map>

#include "base/text.h"
#include "tarnu/tarnu.h"

namespace tarnu::gui {

QString entry_label(const Json& entry) {
  QString label = QString::fromStdString(json_str(entry, "service"));
  const std::string username = json_str(entry, "username");
  if (!username.empty()) label += QStringLiteral(" (") + QString::fromStdString(username) + ')';
  return label;
}

void EntryListModel::set_entries(std::vector<Json> entries, const Json& vault_default,
                                 const std::map<std::string, std::string>& unopened_from_agents) {
  beginResetModel();
  items_.clear();
  items_.reserve(entries.size());
  due_ = 0;
  // One clock reading for the whole list, so every row is judged at the same moment.
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  // Kept for password_age, which so counts from the moment the entries were taken and not from the
  // moment a row is painted.
  now_ = now;
  // Two entries may share a service and username (an import's keep_both
  // makes them): their rows carry the start of the id, as the command line
  // shows it, so the one selected is the one meant.
  const auto pair_key = [](const Json& e) { return json_str(e, "service") + '\0' + json_str(e, "username"); };
  // Counted in a pass of its own, because the first of two twins is reached before the second is
  // known, and the loop below moves each entry away. The NUL in the key keeps "ab" with "c" apart
  // from "a" with "bc".
  std::unordered_map<std::string, int> pairs;
  pairs.reserve(entries.size());
  for (const Json& e : entries) ++pairs[pair_key(e)];
  for (Json& e : entries) {
    Item item;
    item.text = entry_label(e);
    if (pairs[pair_key(e)] > 1)
      item.text += QStringLiteral("  \u00b7 id ") + QString::fromStdString(json_str(e, "id").substr(0, 8));
    if (json_truthy(json_member(e, "favourite"))) item.text = QStringLiteral("\u2605 ") + item.text;
    const std::string username = json_str(e, "username");
    item.username = QString::fromStdString(username);
    item.url = QString::fromStdString(json_str(e, "url"));
    item.service_key = unicode_lower(json_str(e, "service"));
    item.username_key = unicode_lower(username);
    item.url_key = unicode_lower(json_str(e, "url"));
    // A missing or non-integer time leaves 0, which stands for unknown: the Modified and Password
    // age cells then stay empty.
    if (const Json& u = json_member(e, "updated"); u.is_number_integer()) item.updated = u.get<int64_t>();
    if (const Json& p = json_member(e, "password_set_at"); p.is_number_integer())
      item.password_set_at = p.get<int64_t>();
    if (item.updated > 0)
      item.modified = QDateTime::fromSecsSinceEpoch(item.updated).toString(QStringLiteral("yyyy-MM-dd"));
    const std::string state = json_str(rotation_status(e, vault_default, now), "state");
    if (state == "overdue") {
      item.text += QStringLiteral("  \u26A0\uFE0F change overdue");
      ++due_;
    } else if (state == "due_soon") {
      item.text += QStringLiteral("  \u23F0 change due");
      ++due_;
    }
    // Taken after the star, id and rotation mark are in the text but before the agent mark, so
    // that mark_opened removes the agent mark alone.
    item.unmarked_text = item.text;
    if (!unopened_from_agents.empty()) {
      const auto from = unopened_from_agents.find(json_str(e, "id"));
      if (from != unopened_from_agents.end())
        item.text += QStringLiteral("  \U0001F916 new from agent ") + QString::fromStdString(from->second);
    }
    // A field that is missing or not a string still adds its NUL. For service "GitHub" and
    // username "me" the text begins "github", NUL, "me", NUL: "hub" matches, "bme" does not.
    for (const char* k : {"service", "username", "url", "notes"}) {
      auto it = e.find(k);
      if (it != e.end() && it->is_string()) item.haystack += unicode_lower(it->get_ref<const std::string&>());
      item.haystack += '\0';
    }
    if (auto it = e.find("tags"); it != e.end() && it->is_array())
      for (const Json& tag : *it)
        if (tag.is_string()) {
          const std::string& t = tag.get_ref<const std::string&>();
          item.haystack += unicode_lower(t);
          item.haystack += '\0';
          item.tags.push_back(t);
        }
    for (const std::string& t : item.tags) {
      if (!item.tags_text.isEmpty()) item.tags_text += QStringLiteral(", ");
      item.tags_text += QString::fromStdString(t);
    }
    item.tags_key = item.tags_text.toLower().toStdString();
    // Moved last, since the reads above need the entry whole; from here on it is reached through
    // item.entry.
    item.entry = std::move(e);
    items_.push_back(std::move(item));
  }
  // The filter walks order_, so the order must be rebuilt for the new items first; old indices
  // could point past the end of items_.
  order_items();
  filter();
  endResetModel();
}

// Has to stay a strict ordering, false for equal keys, as std::stable_sort requires. Service and
// username break each other's ties; the other columns leave ties to the stored order.
bool EntryListModel::sorts_before(const Item& a, const Item& b) const {
  switch (sort_column_) {
    case kService: return std::tie(a.service_key, a.username_key) < std::tie(b.service_key, b.username_key);
    case kUsername: return std::tie(a.username_key, a.service_key) < std::tie(b.username_key, b.service_key);
    case kUrl: return a.url_key < b.url_key;
    case kTags: return a.tags_key < b.tags_key;
    case kModified: return a.updated < b.updated;
    // By age: the password set most recently is the youngest.
    case kPasswordAge: return a.password_set_at > b.password_set_at;
    default: return false;
  }
}

void EntryListModel::order_items() {
  order_.resize(items_.size());
  for (std::size_t i = 0; i < order_.size(); ++i) order_[i] = static_cast<int>(i);
  if (sort_column_ < 0 || sort_column_ >= kColumns) return;
  // Stable, so equal keys keep the stored order (and a descending sort is
  // the ascending one read backwards only where keys differ).
  std::stable_sort(order_.begin(), order_.end(), [this](int x, int y) {
    const Item& a = items_[static_cast<std::size_t>(x)];
    const Item& b = items_[static_cast<std::size_t>(y)];
    // Descending swaps the arguments instead of negating the result, because a negated "less"
    // would be true for equal keys and break the ordering rule.
    return sort_order_ == Qt::AscendingOrder ? sorts_before(a, b) : sorts_before(b, a);
  });
}

void EntryListModel::sort(int column, Qt::SortOrder order) {
  // A reset makes the view drop its selection, so a repeated request for the same order must not
  // cause one.
  if (column == sort_column_ && order == sort_order_) return;
  beginResetModel();
  sort_column_ = column;
  sort_order_ = order;
  order_items();
  filter();
  endResetModel();
}

void EntryListModel::set_tag(const std::string& tag) {
  if (tag == tag_) return;
  beginResetModel();
  tag_ = tag;
  filter();
  endResetModel();
}

std::vector<std::string> EntryListModel::tags() const {
  std::vector<std::string> out;
  for (const Item& item : items_)
    for (const std::string& t : item.tags)
      if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
    return QString::fromStdString(a).compare(QString::fromStdString(b), Qt::CaseInsensitive) < 0;
  });
  return out;
}

void EntryListModel::set_query(const std::string& query) {
  std::string needle = unicode_lower(query);
  // Compared after lowercasing, so going from "Git" to "git" causes no reset.
  if (needle == needle_) return;
  beginResetModel();
  needle_ = std::move(needle);
  filter();
  endResetModel();
}

// The query, tag and sort order are left as they are and apply again to the next set_entries.
void EntryListModel::clear() {
  beginResetModel();
  items_.clear();
  order_.clear();
  visible_.clear();
  due_ = 0;
  endResetModel();
}

// Expects order_ to match items_, and a caller that has already begun a model reset. The tag must
// match one of the entry's tags exactly, case included, while the query is looked for anywhere in
// the lowercased text; an entry has to pass both.
void EntryListModel::filter() {
  visible_.clear();
  visible_.reserve(items_.size());
  // A NUL separates the fields; a query holding one cannot match anything.
  const bool impossible = needle_.find('\0') != std::string::npos;
  for (int i : order_) {
    const Item& item = items_[static_cast<std::size_t>(i)];
    if (!tag_.empty() && std::find(item.tags.begin(), item.tags.end(), tag_) == item.tags.end()) continue;
    if (needle_.empty() || (!impossible && item.haystack.find(needle_) != std::string::npos))
      visible_.push_back(i);
  }
}

// Rows have no children, so any valid parent has no columns, and likewise no rows in rowCount; a
// tree view would otherwise look for a level below.
int EntryListModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : kColumns; }

QVariant EntryListModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  switch (section) {
    case kService: return QStringLiteral("Service");
    case kUsername: return QStringLiteral("Username");
    case kUrl: return QStringLiteral("URL");
    case kTags: return QStringLiteral("Tags");
    case kModified: return QStringLiteral("Modified");
    case kPasswordAge: return QStringLiteral("Password age");
    default: return {};
  }
}

QString EntryListModel::password_age(const Item& item) const {
  if (item.password_set_at <= 0) return QString();
  // Whole days, rounded down: 129600 seconds (36 hours) divided by 86400 gives "1 day". A time
  // later than now_, as after a clock change, gives "0 days" and not a negative age.
  const int64_t days = std::max<int64_t>(0, (now_ - item.password_set_at) / 86400);
  return days == 1 ? QStringLiteral("1 day") : QString::number(days) + QStringLiteral(" days");
}

int EntryListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(visible_.size());
}

QVariant EntryListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= rowCount()) return {};
  const Item& item = items_[static_cast<std::size_t>(visible_[static_cast<std::size_t>(index.row())])];
  if (role == Qt::DisplayRole || role == Qt::ToolTipRole) {
    switch (index.column()) {
      case kService: return item.text;
      case kUsername: return item.username;
      case kUrl: return item.url;
      case kTags: return item.tags_text;
      case kModified: return item.modified;
      case kPasswordAge: return password_age(item);
      default: return {};
    }
  }
  // Only the height matters here, as the header sets the column widths. With a height of 0 the
  // empty answer below leaves the size to the view.
  if (role == Qt::SizeHintRole && row_height_ > 0) return QSize(1, row_height_);
  return {};
}

const Json& EntryListModel::entry(int row) const {
  // Both lookups are checked, so a row out of range throws std::out_of_range; a negative one
  // becomes a huge index and throws too. The reference outlives a sort or a query, which only
  // rearrange indices, but not the next set_entries or clear.
  return items_.at(static_cast<std::size_t>(visible_.at(static_cast<std::size_t>(row)))).entry;
}

bool EntryListModel::marked(int row) const {
  if (row < 0 || row >= rowCount()) return false;
  const Item& item = items_[static_cast<std::size_t>(visible_[static_cast<std::size_t>(row)])];
  return item.text != item.unmarked_text;
}

void EntryListModel::mark_opened(int row) {
  if (!marked(row)) return;
  Item& item = items_[static_cast<std::size_t>(visible_[static_cast<std::size_t>(row)])];
  // Only this item's text changes. A later set_entries puts the mark back if its map still names
  // the entry.
  item.text = item.unmarked_text;
  const QModelIndex at = index(row, 0);
  // One changed cell instead of a reset, so the selection stays on the row just opened.
  emit dataChanged(at, at, {Qt::DisplayRole, Qt::ToolTipRole});
}

int EntryListModel::row_of(const std::string& id) const {
  for (std::size_t row = 0; row < visible_.size(); ++row)
    if (json_str(items_[static_cast<std::size_t>(visible_[row])].entry, "id") == id)
      return static_cast<int>(row);
  return -1;
}

std::vector<Json> EntryListModel::visible_entries() const {
  std::vector<Json> out;
  out.reserve(visible_.size());
  for (int i : visible_) out.push_back(items_[static_cast<std::size_t>(i)].entry);
  return out;
}

}  // namespace tarnu::gui
