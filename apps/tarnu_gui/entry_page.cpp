// The entry page's widgets, top to bottom. What they show and read is in
// entry_form.cpp.
#include "entry_page.h"

#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QComboBox>
#include <QHeaderView>
#include <QMenu>
#include <QTreeView>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "brand/brand.h"
#include "entry_model.h"
#include "fonts.h"
#include "qt_strings.h"
#include "workspace.h"

namespace tarnu::gui {

namespace {

// Needs a key for each name in FORM_FIELDS: build_fields reads it with at(), which throws for a
// missing one.
const std::map<std::string, const char*> kCaptions = {
    {"service", "SERVICE NAME"}, {"username", "USERNAME"}, {"password", "PASSWORD"},
    {"url", "URL"},              {"notes", "NOTES"},       {"totp_secret", "TOTP SECRET"}};

void add_caption(const QString& text, QWidget* page, QVBoxLayout* layout) {
  // The page is the parent and so deletes the label; the layout only places it. The other widgets
  // built here follow the same rule.
  auto* label = new QLabel(text, page);
  label->setFont(arial(8, true));
  label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  layout->addWidget(label);
}

// The small buttons beside the search box and the fields: reached with Tab,
// never grabbing the focus from the field they serve on a click.
QPushButton* side_button(const QString& text, const char* name, const QString& tip, QWidget* page) {
  auto* b = new QPushButton(text, page);
  b->setObjectName(QString::fromLatin1(name));
  b->setToolTip(tip);
  b->setFocusPolicy(Qt::TabFocus);
  b->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  return b;
}

}  // namespace

// Each builder appends to the same layout, so the order of the calls is the order on the screen.
// It is also the order in which the widgets are created, which Qt takes as the default Tab order.
EntryPage::EntryPage(Workspace& workspace, QWidget* parent) : QWidget(parent), ws_(workspace) {
  setObjectName(QStringLiteral("main_page"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(14, 14, 14, 14);
  // No spacing of its own: the builders add each gap themselves, which keeps a caption close to
  // its field.
  layout->setSpacing(0);
  build_search_row(layout);
  build_list(layout);
  build_fields(layout);
  build_totp_row(layout);
  build_password_buttons(layout);
  build_action_buttons(layout);
  build_footer(layout);
}

void EntryPage::build_search_row(QVBoxLayout* layout) {
  add_caption(QStringLiteral("SEARCH"), this, layout);
  auto* row = new QHBoxLayout();
  row->setSpacing(4);
  search_ = new QLineEdit(this);
  search_->setObjectName("search");
  search_->setFont(arial(11));
  search_->setPlaceholderText(QStringLiteral("Ctrl+F"));
  // The filter sees Escape, Down and Enter before the box handles them, which is how those keys
  // can act on the list.
  search_->installEventFilter(this);
  // Only a change of the text filters; Shift, arrows or Ctrl+A change nothing.
  connect(search_, &QLineEdit::textChanged, this, [this] { apply_search(); });
  row->addWidget(search_, 1);
  tag_filter_ = new QComboBox(this);
  tag_filter_->setObjectName("tag_filter");
  tag_filter_->setToolTip(QStringLiteral("Show only the entries with this tag"));
  tag_filter_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  tag_filter_->addItem(QStringLiteral("All tags"));
  // activated fires only for a choice made by the user, unlike currentIndexChanged, so refilling
  // the tags from code does not start a search.
  connect(tag_filter_, &QComboBox::activated, this, [this] { apply_search(); });
  row->addWidget(tag_filter_);
  QPushButton* new_button = side_button(QStringLiteral("\u271A New entry"), "new_entry",
                                        QStringLiteral("Empty the form for a new entry (Ctrl+N)"), this);
  connect(new_button, &QPushButton::clicked, this, [this] { new_entry(); });
  row->addWidget(new_button);
  layout->addLayout(row);
  layout->addSpacing(4);
}

void EntryPage::build_list(QVBoxLayout* layout) {
  list_ = new QTreeView(this);
  list_->setObjectName("entries");
  list_->setFont(arial(10));
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->setSelectionBehavior(QAbstractItemView::SelectRows);
  list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  list_->setRootIsDecorated(false);
  list_->setItemsExpandable(false);
  // Lets the view measure one row and use that height for all of them, which matters with long
  // lists. It holds because the model answers the same height for each row.
  list_->setUniformRowHeights(true);
  list_->setAllColumnsShowFocus(true);
  list_->setTextElideMode(Qt::ElideRight);
  // Measured after setFont, since the height follows the list's own font. A font 15 pixels high
  // gives rows of 19.
  const int row = QFontMetrics(list_->font()).height() + 4;
  // Made after the view, so the view goes first when the page is destroyed.
  model_ = new EntryListModel(this);
  model_->set_row_height(row);
  // Must come before the header and selection set-up below: the header has no sections to size
  // until there is a model, and setModel gives the view a new selection model.
  list_->setModel(model_);
  // A click on a heading sorts by it (again: the other way, a third time:
  // the stored order again); the stored order at first.
  QHeaderView* header = list_->header();
  header->setSortIndicatorClearable(true);
  // Set before sorting is turned on, because setSortingEnabled sorts at once by the indicator.
  // Column -1 ascending is also what the model starts with, so that first call to sort returns
  // without work.
  header->setSortIndicator(-1, Qt::AscendingOrder);
  // A tree view stretches its last column by default; here the service column takes the spare
  // width instead, and the others start at 80 pixels and can be dragged.
  header->setStretchLastSection(false);
  header->setSectionResizeMode(QHeaderView::Interactive);
  header->setSectionResizeMode(EntryListModel::kService, QHeaderView::Stretch);
  header->setMinimumSectionSize(40);
  list_->setSortingEnabled(true);
  for (int c = EntryListModel::kUsername; c < EntryListModel::kColumns; ++c) list_->setColumnWidth(c, 80);
  list_->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(list_, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
    const QModelIndex index = list_->indexAt(at);
    if (!ws_.ready() || !index.isValid()) return;
    // Selecting another row runs select() before this call returns, so the check on the next line
    // already sees its outcome.
    list_->setCurrentIndex(index);
    // When the form still holds a different entry, for instance because typed changes were kept,
    // the menu would act on a row other than the entry shown, so none opens. With no entry in the
    // form the menu does open.
    if (shown_entry_ && json_str(*shown_entry_, "id") != json_str(model_->entry(index.row()), "id")) return;
    QMenu menu(this);
    // Read from the model each time the menu opens, so the wording follows the entry's present
    // state.
    const bool favourite = json_truthy(json_member(model_->entry(index.row()), "favourite"));
    QAction* star = menu.addAction(favourite ? QStringLiteral("Remove from favourites")
                                             : QStringLiteral("Add to favourites"));
    QAction* tags = menu.addAction(QStringLiteral("Edit tags\u2026"));
    // The position is in the viewport's coordinates, which leave out the header, so the viewport
    // has to map it. exec waits for the choice and returns null when the menu is dismissed, which
    // equals neither action.
    QAction* chosen = menu.exec(list_->viewport()->mapToGlobal(at));
    if (chosen == star) emit favourite_toggle_requested(index.row());
    if (chosen == tags) emit tags_edit_requested(index.row());
  });
  // At least four whole rows, so the window fits a 768-pixel laptop screen;
  // the list takes whatever height the window adds (eight rows and more at
  // the window's first size).
  list_->setMinimumHeight(row * 4 + 2 * list_->frameWidth());
  list_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  // Connected after setModel, since a connection to the earlier selection model would never hear
  // of a selection in this list.
  connect(list_->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] { select(); });
  connect(list_, &QTreeView::doubleClicked, this, [this](const QModelIndex& index) {
    if (!ws_.ready() || !index.isValid()) return;
    // Selected before the signal goes out, so that select() has run for the row by the time a
    // receiver asks for its password.
    list_->setCurrentIndex(index);
    emit row_double_clicked(index.row());
  });
  layout->addWidget(list_, 1);
  layout->addSpacing(2);

  due_label_ = new QLabel(this);
  due_label_->setObjectName("due_count");
  due_label_->setFont(arial(9, true));
  layout->addWidget(due_label_);
  layout->addSpacing(4);
}

void EntryPage::build_fields(QVBoxLayout* layout) {
  for (const std::string& name : FORM_FIELDS) {
    add_caption(QString::fromLatin1(kCaptions.at(name)), this, layout);
    auto* field = new QLineEdit(this);
    field->setObjectName(qs("field_" + name));
    field->setFont(arial(11));
    // Both secrets start hidden, in step with masked_, which starts true; the two must agree or
    // the Show button would say the wrong thing.
    if (name == "password" || name == "totp_secret") field->setEchoMode(QLineEdit::Password);
    // Enter saves, as in any form.
    connect(field, &QLineEdit::returnPressed, this, &EntryPage::save_clicked);
    // Keyed by the plain field name, without the "field_" prefix of the object name; field() looks
    // it up with at() and throws for an unknown name.
    fields_[name] = field;
    QPushButton* side = side_button_for(name);
    // Tab goes from field to field; the button keeps its shortcut.
    if (side != nullptr) side->setFocusPolicy(Qt::NoFocus);
    if (side == nullptr) {
      layout->addWidget(field);
    } else {
      auto* row = new QHBoxLayout();
      row->setSpacing(4);
      row->addWidget(field, 1);
      // The button holds a single symbol, so its width is taken from its height: a hint 24 pixels
      // high gives a button 38 wide.
      side->setFixedWidth(side->sizeHint().height() + 14);
      row->addWidget(side);
      layout->addLayout(row);
    }
    layout->addSpacing(4);
  }
}

// The username's copy button and the address's open button; nullptr for the
// fields without one.
QPushButton* EntryPage::side_button_for(const std::string& field_name) {
  // The button comes back with its click connected but in no layout; the caller has to place it,
  // or it would lie over the page's top left corner.
  if (field_name == "username") {
    QPushButton* b = side_button(QStringLiteral("\U0001F4CB"), "copy_username",
                                 QStringLiteral("Copy the username (Ctrl+B)"), this);
    connect(b, &QPushButton::clicked, this, &EntryPage::copy_username_clicked);
    return b;
  }
  if (field_name == "url") {
    QPushButton* b = side_button(QStringLiteral("\u2197"), "open_url",
                                 QStringLiteral("Open the address in the browser (copy it: Ctrl+U)"), this);
    connect(b, &QPushButton::clicked, this, &EntryPage::open_url_clicked);
    return b;
  }
  return nullptr;
}

void EntryPage::build_totp_row(QVBoxLayout* layout) {
  auto* row = new QHBoxLayout();
  row->setSpacing(4);
  totp_label_ = new QLabel(this);
  totp_label_->setObjectName("totp_code");
  totp_label_->setFont(arial(10, true));
  row->addWidget(totp_label_, 1);
  totp_copy_ = side_button(QStringLiteral("\U0001F4CB Code"), "copy_totp",
                           QStringLiteral("Copy the current one-time code (Ctrl+T)"), this);
  // Overrides the Tab focus that side_button gives, so Tab passes this button by as it does those
  // beside the fields.
  totp_copy_->setFocusPolicy(Qt::NoFocus);
  connect(totp_copy_, &QPushButton::clicked, this, &EntryPage::copy_totp_clicked);
  row->addWidget(totp_copy_);
  layout->addLayout(row);
  // The row keeps its height when there is no code, so the form does not jump
  // (or the window grow) as entries with and without TOTP are selected.
  QSizePolicy keep = totp_copy_->sizePolicy();
  keep.setRetainSizeWhenHidden(true);
  // sizePolicy() returns a copy, so the change takes effect only once it is set back on the
  // button.
  totp_copy_->setSizePolicy(keep);
  totp_copy_->setVisible(false);
  totp_timer_ = new QTimer(this);
  // Only the interval is set here; the timer does not run until it is started. Each tick calls
  // update_totp, so the line is renewed once a second.
  totp_timer_->setInterval(1000);
  connect(totp_timer_, &QTimer::timeout, this, [this] { update_totp(); });

  layout->addSpacing(2);
  rotation_label_ = new QLabel(this);
  rotation_label_->setObjectName("rotation");
  rotation_label_->setFont(arial(9));
  layout->addWidget(rotation_label_);
}

void EntryPage::build_password_buttons(QVBoxLayout* layout) {
  layout->addSpacing(4);
  auto* pair = new QHBoxLayout();
  pair->setSpacing(2);
  // masked_ has its initial value before the constructor's body runs, so the text is right from
  // the start. This button is kept as a member because its text changes with the masking, while
  // Copy stays the same and needs no pointer.
  show_button_ = new QPushButton(show_button_text(), this);
  show_button_->setObjectName("show_hide");
  auto* copy = new QPushButton(QStringLiteral("\U0001F4CB Copy"), this);
  copy->setObjectName("copy");
  copy->setToolTip(QStringLiteral("Copy the password (Ctrl+C)"));
  pair->addWidget(show_button_, 1);
  pair->addWidget(copy, 1);
  layout->addLayout(pair);
  layout->addSpacing(4);
  // Showing and hiding concerns the page alone and is done here; copying is passed on as a signal.
  connect(show_button_, &QPushButton::clicked, this, [this] { toggle_show(); });
  connect(copy, &QPushButton::clicked, this, &EntryPage::copy_password_clicked);

  layout->addSpacing(3);
  auto* line = new QFrame(this);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  layout->addWidget(line);
  layout->addSpacing(3);
}

void EntryPage::build_action_buttons(QVBoxLayout* layout) {
  struct Action {
    const char* text;
    const char* name;
    // Points to one of the page's signals, so a click is sent on without a slot for each button.
    void (EntryPage::*clicked)();
  };
  // The doubled ampersand shows as a single one; alone it would vanish and make the next character
  // a keyboard shortcut.
  const Action actions[] = {{"SAVE MY PASSWORD", "save", &EntryPage::save_clicked},
                            {"GENERATE && SAVE", "generate", &EntryPage::generate_clicked},
                            {"MARK AS CHANGED TODAY", "mark_changed", &EntryPage::mark_changed_clicked},
                            {"DELETE ENTRY", "delete", &EntryPage::delete_clicked}};
  // Two by two: four full-width rows would push the status bar off a
  // 768-pixel screen.
  auto* grid = new QGridLayout();
  grid->setSpacing(4);
  int i = 0;
  for (const Action& a : actions) {
    auto* button = new QPushButton(QString::fromLatin1(a.text), this);
    button->setObjectName(QString::fromLatin1(a.name));
    connect(button, &QPushButton::clicked, this, a.clicked);
    // Filled row by row: the third action has i = 2, which gives row 1, column 0. A fifth would
    // start a third row.
    grid->addWidget(button, i / 2, i % 2);
    ++i;
  }
  layout->addSpacing(2);
  layout->addLayout(grid);
  layout->addSpacing(2);
}

void EntryPage::build_footer(QVBoxLayout* layout) {
  layout->addSpacing(4);
  const auto& b = brand::brand();
  // Name and domain are read from the brand data, so the footer follows it without a change here.
  auto* footer = new QLabel(qs("Secured by " + b.PRODUCT_NAME + " | " + b.DOMAIN), this);
  footer->setObjectName("footer");
  footer->setFont(arial(8));
  layout->addWidget(footer);
  layout->addSpacing(2);
}

}  // namespace tarnu::gui
