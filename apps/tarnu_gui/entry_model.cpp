#include "entry_model.h"

#include <QSize>

#include <ctime>

#include "base/text.h"
#include "tarnu/tarnu.h"

namespace tarnu::gui {

QString entry_label(const Json& entry) {
  QString label = QString::fromStdString(json_str(entry, "service"));
  const std::string username = json_str(entry, "username");
  if (!username.empty()) label += QStringLiteral(" (") + QString::fromStdString(username) + ')';
  return label;
}

void EntryListModel::set_entries(std::vector<Json> entries, const Json& vault_default) {
  beginResetModel();
  items_.clear();
  items_.reserve(entries.size());
  due_ = 0;
  // One clock reading for the whole list, so every row is judged at the same moment.
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  for (Json& e : entries) {
    Item item;
    item.text = entry_label(e);
    const std::string state = json_str(rotation_status(e, vault_default, now), "state");
    if (state == "overdue") {
      item.text += QStringLiteral("  \u26A0\uFE0F change overdue");
      ++due_;
    } else if (state == "due_soon") {
      item.text += QStringLiteral("  \u23F0 change due");
      ++due_;
    }
    for (const char* k : {"service", "username", "url", "notes"}) {
      auto it = e.find(k);
      if (it != e.end() && it->is_string()) item.haystack += unicode_lower(it->get_ref<const std::string&>());
      item.haystack += '\0';
    }
    if (auto it = e.find("tags"); it != e.end() && it->is_array())
      for (const Json& tag : *it)
        if (tag.is_string()) {
          item.haystack += unicode_lower(tag.get_ref<const std::string&>());
          item.haystack += '\0';
        }
    item.entry = std::move(e);
    items_.push_back(std::move(item));
  }
  filter();
  endResetModel();
}

void EntryListModel::set_query(const std::string& query) {
  std::string needle = unicode_lower(query);
  if (needle == needle_) return;
  beginResetModel();
  needle_ = std::move(needle);
  filter();
  endResetModel();
}

void EntryListModel::clear() {
  beginResetModel();
  items_.clear();
  visible_.clear();
  due_ = 0;
  endResetModel();
}

void EntryListModel::filter() {
  visible_.clear();
  visible_.reserve(items_.size());
  // A NUL separates the fields; a query holding one cannot match anything.
  const bool impossible = needle_.find('\0') != std::string::npos;
  for (std::size_t i = 0; i < items_.size(); ++i)
    if (needle_.empty() || (!impossible && items_[i].haystack.find(needle_) != std::string::npos))
      visible_.push_back(static_cast<int>(i));
}

int EntryListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(visible_.size());
}

QVariant EntryListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= rowCount()) return {};
  if (role == Qt::DisplayRole || role == Qt::ToolTipRole)
    return items_[static_cast<std::size_t>(visible_[static_cast<std::size_t>(index.row())])].text;
  if (role == Qt::SizeHintRole && row_height_ > 0) return QSize(1, row_height_);
  return {};
}

const Json& EntryListModel::entry(int row) const {
  return items_.at(static_cast<std::size_t>(visible_.at(static_cast<std::size_t>(row)))).entry;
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
