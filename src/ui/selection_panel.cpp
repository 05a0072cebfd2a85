/*
 * Builds a side panel for drawing regions on a slide, listing the saved ones and acting on the
 * current one. The panel only reports what the person wants: clicks become signals, and the owner
 * answers through the setters. Changes to the member state are followed by _refresh, which derives
 * the button states, the checked tool and the status line from it; only the sync line is set
 * directly. Picking a row in the list emits saved_selection_requested, so code that rebuilds the
 * list or moves its current row must block the list's signals first.
 */
#include "ui/selection_panel.h"

#include <QListWidget>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QSignalBlocker>

#include <cmath>

#include "services/annotation_workflow.h"
#include "ui/panel_common.h"

namespace lumenfield {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

// Draws the outline in code on a 32 x 24 canvas, the same size as the icon size set on the tool
// buttons. A name other than ellipse or polygon gets the rectangle.
QIcon tool_icon(const QString& shape) {
    QPixmap pixmap(32, 24);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor("#334155"), 2));
    p.setBrush(Qt::NoBrush);
    if (shape == QLatin1String("ellipse")) p.drawEllipse(QRect(4, 4, 24, 16));
    else if (shape == QLatin1String("polygon"))
        p.drawPolygon(QPolygon({QPoint(5, 17), QPoint(10, 5), QPoint(24, 4), QPoint(28, 15), QPoint(17, 20)}));
    else p.drawRect(QRect(4, 4, 24, 16));
    return QIcon(pixmap);
}

// Reads a pixel count for display. A missing key, a value that is not a number or a region that is
// not an object gives 0, so callers need no checks of their own.
int64_t whole(const Json& region, const char* key) {
    if (!region.is_object() || !region.contains(key) || !region[key].is_number()) return 0;
    const double v = region[key].get<double>();  // from the service: range-checked before the cast
    // Casting a double outside the int64_t range is undefined behaviour, and the range ends near
    // 9.22e18. So 512.9 becomes 512, while 1e300, infinity and NaN become 0.
    return std::isfinite(v) && std::abs(v) < 9.2e18 ? static_cast<int64_t>(v) : 0;
}

QPushButton* action_button(const QString& text, const QString& name, const QString& tip, QWidget* parent) {
    auto* b = new QPushButton(text, parent);
    b->setObjectName(name);
    if (!tip.isEmpty()) b->setToolTip(tip);
    b->setCursor(Qt::PointingHandCursor);
    return b;
}

}  // namespace

SelectionPanel::SelectionPanel(QWidget* parent) : QWidget(parent) {
    QVBoxLayout* layout = panel_common::panel_layout(this, QStringLiteral("selectionPanel"));
    setMinimumWidth(220);
    setMaximumWidth(320);
    layout->addWidget(panel_common::named_label(QStringLiteral("Selection Tools"),
                                                QStringLiteral("selectionPanelTitle"), this));
    auto* tools = new QWidget(this);
    tools->setObjectName(QStringLiteral("selectionToolsContainer"));
    auto* tools_layout = new QVBoxLayout(tools);
    tools_layout->setContentsMargins(12, 12, 12, 12);
    tools_layout->setSpacing(8);
    tools_layout->addWidget(panel_common::named_label(QStringLiteral("Shape"), QStringLiteral("selectionSectionLabel"), tools));
    // Only the first entry spells out std::pair: the element type is deduced from it, and the
    // other braces convert to that type. The first string is the key used in signals and
    // comparisons, the second is what the person reads.
    for (const auto& [shape, label] : {std::pair{"rectangle", "Rectangle"}, {"ellipse", "Ellipse"}, {"polygon", "Polygon"}}) {
        auto* b = new QPushButton(QString::fromLatin1(label), tools);
        b->setObjectName(QStringLiteral("selectionShapeButton"));
        b->setCheckable(true);
        b->setCursor(Qt::PointingHandCursor);
        b->setIcon(tool_icon(QString::fromLatin1(shape)));
        b->setIconSize(QSize(32, 24));
        b->setMinimumHeight(48);
        b->setToolTip(QStringLiteral("Select a %1 area on the slide").arg(QString::fromLatin1(label).toLower()));
        const QString s = QString::fromLatin1(shape);
        // The key is captured by value because s ends with this loop pass, long before a click
        // arrives.
        connect(b, &QPushButton::clicked, this, [this, s] { _on_tool_clicked(s); });
        _tools.push_back({s, b});
        tools_layout->addWidget(b);
    }
    _status = panel_common::named_label(QString::fromLatin1(NO_IMAGE_REASON), QStringLiteral("selectionStatusLabel"), tools);
    _status->setWordWrap(true);
    tools_layout->addWidget(_status);
    tools_layout->addWidget(
        panel_common::named_label(QStringLiteral("Saved on this slice"), QStringLiteral("selectionSectionLabel"), tools));
    _saved_list = new QListWidget(tools);
    _saved_list->setObjectName(QStringLiteral("selectionSavedList"));
    _saved_list->setMinimumHeight(112);
    _saved_list->setSpacing(2);
    tools_layout->addWidget(_saved_list);
    _sync = panel_common::named_label(QStringLiteral("Sign in to sync saved selections."),
                                      QStringLiteral("selectionSyncLabel"), tools);
    _sync->setWordWrap(true);
    tools_layout->addWidget(_sync);
    layout->addWidget(tools);

    auto* actions = new QWidget(this);
    actions->setObjectName(QStringLiteral("selectionActionsContainer"));
    auto* actions_layout = new QVBoxLayout(actions);
    actions_layout->setContentsMargins(12, 12, 12, 12);
    actions_layout->setSpacing(8);
    _save = action_button(QStringLiteral("Save Selection"), QStringLiteral("selectionSaveButton"),
                          QStringLiteral("Save this selection to your Lumenfield account"), actions);
    _analyze = action_button(QStringLiteral("Analyze with AI"), QStringLiteral("selectionAnalyzeButton"),
                             QStringLiteral("Send only the selected area to AI Analysis"), actions);
    _annotate = action_button(QStringLiteral("Add Annotation"), QStringLiteral("selectionAnnotateButton"),
                              QStringLiteral("Attach an annotation to the selected area"), actions);
    _delete = action_button(QStringLiteral("Delete Saved Selection"), QStringLiteral("selectionDeleteButton"),
                            QStringLiteral("Delete the selected saved region"), actions);
    _clear = action_button(QStringLiteral("Clear Selection"), QStringLiteral("selectionClearButton"), QString(), actions);
    for (QPushButton* b : {_save, _analyze, _annotate, _delete, _clear}) actions_layout->addWidget(b);
    // The stretch takes the spare height, so the buttons stay together at the top of their
    // container.
    actions_layout->addStretch(1);
    layout->addWidget(actions, 1);

    connect(_save, &QPushButton::clicked, this, &SelectionPanel::save_requested);
    connect(_analyze, &QPushButton::clicked, this, &SelectionPanel::analyze_requested);
    connect(_annotate, &QPushButton::clicked, this, &SelectionPanel::annotate_requested);
    // The signal carries the id of the saved selection, so this click needs a lambda and is
    // dropped when no saved row is selected.
    connect(_delete, &QPushButton::clicked, this, [this] {
        if (!_selected_id.isEmpty()) emit delete_saved_requested(_selected_id);
    });
    // Listeners hear of the request first; the panel then drops its own copy, so the buttons and
    // the status line change even if nobody calls update_selection back.
    connect(_clear, &QPushButton::clicked, this, [this] {
        emit clear_requested();
        _selection.reset();
        _refresh();
    });
    connect(_saved_list, &QListWidget::currentRowChanged, this, &SelectionPanel::_on_saved_row_changed);
    // Has to come after the widgets are created, since _refresh uses their pointers unchecked. It
    // puts the panel in its starting state, with the tools and actions disabled.
    _refresh();
}

// Gives nullptr for a shape that has no button.
QPushButton* SelectionPanel::shape_button(const QString& shape) const {
    for (const auto& [s, b] : _tools)
        if (s == shape) return b;
    return nullptr;
}

// Stores what the window currently allows. The flags are independent of one another, and _refresh
// combines them with the selection to decide which buttons are enabled.
void SelectionPanel::set_capabilities(bool can_select, bool can_analyze, bool can_annotate, bool can_save,
                                      const QString& unavailable_reason) {
    _can_select = can_select;
    _can_analyze = can_analyze;
    _can_annotate = can_annotate;
    _can_save = can_save;
    // An empty reason keeps the previous text, which starts as NO_IMAGE_REASON.
    if (!unavailable_reason.isEmpty()) _reason = unavailable_reason;
    // Without permission to select, no tool may stay checked. The shape is dropped without a
    // signal, as the caller made the change.
    if (!can_select) _active_shape.clear();
    _refresh();
}

void SelectionPanel::set_active_shape(const QString& shape) {
    const bool known = shape == QLatin1String("rectangle") || shape == QLatin1String("ellipse") ||
                       shape == QLatin1String("polygon");
    _active_shape = known ? shape : QString();
    _refresh();
}

// Replaces the whole list. Entries that are not objects are left out of _saved before the rows are
// built, so row i of the widget matches _saved[i]. An input that is not an array empties the list.
void SelectionPanel::set_saved_selections(const Json& selections, const QString& selected_id) {
    _saved = Json::array();
    if (selections.is_array())
        for (const Json& s : selections)
            if (s.is_object()) _saved.push_back(s);
    _selected_id.clear();
    {
        // Clearing the list and setting the current row would otherwise run _on_saved_row_changed
        // and emit saved_selection_requested as if the person had clicked. The inner scope lifts
        // the block before _refresh runs.
        const QSignalBlocker block(_saved_list);
        _saved_list->clear();
        int n = 0, current = -1;
        for (const Json& s : _saved) {
            ++n;
            const Json region = s.value("region", Json::object());
            std::string shape = s.contains("shape") && s["shape"].is_string() ? s["shape"].get<std::string>() : "";
            // The shape may sit on the record itself or inside its region; the record's own value
            // wins, and "Selection" stands in when neither has one.
            if (shape.empty() && region.is_object() && region.contains("shape") && region["shape"].is_string())
                shape = region["shape"].get<std::string>();
            if (shape.empty()) shape = "Selection";
            const QString cap = q(capitalized_shape(shape));
            QString label = s.contains("label") && s["label"].is_string() ? q(s["label"].get<std::string>()) : QString();
            // Records without a label are numbered by position, counting labelled ones too: an
            // unlabelled third record gets its shape name followed by 3.
            if (label.isEmpty()) label = cap + QStringLiteral(" %1").arg(n);
            auto* item = new QListWidgetItem(
                QStringLiteral("%1\n%2 x %3 px").arg(label).arg(whole(region, "crop_width")).arg(whole(region, "crop_height")),
                _saved_list);
            const QString id = q(record_id(s));
            // The id travels with the row, so the click handler and set_selected_saved_selection
            // can match rows without going back to the JSON.
            item->setData(Qt::UserRole, id);
            item->setToolTip(QStringLiteral("Open %1 selection").arg(cap.toLower()));
            // _selected_id is set only when a row really has that id. An unknown or blank id
            // leaves it empty, which keeps Delete disabled. If ids repeat, the last matching row
            // is selected.
            if (!selected_id.trimmed().isEmpty() && id == selected_id.trimmed()) {
                _selected_id = id;
                current = n - 1;
            }
        }
        // With no match this passes -1, which means no current row.
        _saved_list->setCurrentRow(current);
    }
    _refresh();
}

// Moves the highlight to match a choice made elsewhere, without emitting
// saved_selection_requested. The old choice is cleared first, so an empty or unknown id ends with
// nothing selected; if ids repeat, the first match is taken.
void SelectionPanel::set_selected_saved_selection(const QString& selection_id) {
    const QString id = selection_id.trimmed();
    const QSignalBlocker block(_saved_list);
    _selected_id.clear();
    _saved_list->setCurrentRow(-1);
    _saved_list->clearSelection();
    for (int row = 0; row < _saved_list->count() && !id.isEmpty(); ++row)
        if (_saved_list->item(row)->data(Qt::UserRole).toString() == id) {
            _saved_list->setCurrentRow(row);
            _selected_id = id;
            break;
        }
    _refresh();
}

void SelectionPanel::set_sync_status(const QString& text) { _sync->setText(text); }

void SelectionPanel::update_selection(const std::optional<Json>& region) {
    // A value that is not a JSON object counts as no selection, so _refresh can look up keys in
    // _selection without testing its type.
    _selection = region && region->is_object() ? region : std::nullopt;
    _refresh();
}

void SelectionPanel::_on_tool_clicked(const QString& shape) {
    if (!_can_select) {
        // A click on a checkable button has already flipped its check mark; refreshing puts it
        // back.
        _refresh();
        return;
    }
    // The shape is stored before the signal goes out, so a listener that asks active_shape() gets
    // the new tool, and one that calls set_active_shape has the last word.
    _active_shape = shape;
    _refresh();
    emit shape_requested(shape);
}

void SelectionPanel::_on_saved_row_changed(int row) {
    // Qt reports row -1 when the list loses its current row; that clears the id, and no request is
    // emitted.
    _selected_id = row >= 0 && row < _saved_list->count() ? _saved_list->item(row)->data(Qt::UserRole).toString()
                                                           : QString();
    _refresh();
    if (!_selected_id.isEmpty()) emit saved_selection_requested(_selected_id);
}

// The one place where the button states and the status text are worked out. It reads the members
// and emits none of the panel's signals, so it can be called after any change.
void SelectionPanel::_refresh() {
    for (const auto& [shape, b] : _tools) {
        b->setEnabled(_can_select);
        const QSignalBlocker block(b);
        // Checks follow _active_shape and not the click. Clicking the active tool again unchecks
        // it in Qt, and this line checks it once more. The blocker keeps toggled() quiet
        // meanwhile.
        b->setChecked(shape == _active_shape);
    }
    _saved_list->setEnabled(_can_select);
    const bool has = _selection.has_value();
    _analyze->setEnabled(has && _can_analyze);
    _annotate->setEnabled(has && _can_annotate);
    // Save needs a current region and no saved row selected, so picking a saved selection turns it
    // off.
    _save->setEnabled(has && _can_save && _selected_id.isEmpty());
    // Delete works on the saved row, so it needs no current region, but it shares the save
    // permission.
    _delete->setEnabled(!_selected_id.isEmpty() && _can_save);
    _clear->setEnabled(has && _can_select);
    // The order sets the priority: a region's size comes first, then the reason why selecting is
    // unavailable, then the active tool, then the idle text.
    if (has) {
        const Json& r = *_selection;
        std::string shape = r.contains("shape") && r["shape"].is_string() ? r["shape"].get<std::string>() : "";
        const QString name = shape.empty() ? QStringLiteral("Area") : q(capitalized_shape(shape));
        // A region without a shape, 640 wide and 480 high, reads "Area selected" with "640 x 480
        // px" on the second line.
        QString text = QStringLiteral("%1 selected\n%2 x %3 px").arg(name).arg(whole(r, "crop_width")).arg(whole(r, "crop_height"));
        // Area and perimeter, in um when the image is calibrated.
        if (auto m = r.find("measurements"); m != r.end() && m->is_object())
            text += QStringLiteral("\nArea %1 \u00B7 perimeter %2")
                        .arg(q(m->value("area_text", std::string())), q(m->value("perimeter_text", std::string())));
        _status->setText(text);
    } else if (!_can_select) {
        _status->setText(_reason);
    } else if (!_active_shape.isEmpty()) {
        _status->setText(QStringLiteral("%1 tool active").arg(q(capitalized_shape(_active_shape.toStdString()))));
    } else {
        _status->setText(QStringLiteral("No area selected"));
    }
}

}  // namespace lumenfield
