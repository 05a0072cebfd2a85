/*
 * Builds the side panel that lists the numbered notes of one slice and lets a person pick, edit,
 * delete, export or add them. set_annotations() fills a map by id and a separate id order, and
 * list rows index that order, so the two are rebuilt together. Nothing is saved here: user actions
 * leave as signals, and the owner answers by handing over a fresh list. Changes made by code run
 * under a signal blocker or the _updating flag, so they do not come back as user actions. The
 * _refresh helpers derive button and detail states again from the stored data.
 */
#include "ui/annotation_panel.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTextCursor>
#include <algorithm>

#include "services/annotation_text.h"
#include "services/annotation_workflow.h"
#include "ui/panel_common.h"

namespace lumenfield {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

// Saving and the check for changes both go through this, so the text that is sent is the same text
// that was compared with the stored note.
QString normalized_note(const QString& text) {
    return q(normalize_annotation_note_text(Json(text.toStdString())));
}

}  // namespace

// Counts code points, not QString units, so a character that QString stores as two units still
// counts as one. A text within the limit is left untouched, which keeps its undo history.
void cut_plain_text_to(QPlainTextEdit* editor, int limit) {
    const QString text = editor->toPlainText();
    const QList<uint> code_points = text.toUcs4();
    if (code_points.size() <= limit) return;
    // setPlainText() moves the cursor to the start, so its place is taken first. With limit 5 and
    // the cursor at 7 in an 8-letter text, the place becomes 5, the end of the cut text.
    const int cursor = std::min(editor->textCursor().position(), limit);
    const QString cut = QString::fromUcs4(reinterpret_cast<const char32_t*>(code_points.constData()), limit);
    // Without the blocker setPlainText() would fire textChanged and run the edit handler again
    // from inside itself. Callers must therefore do their own follow-up after a cut.
    const QSignalBlocker block(editor);
    editor->setPlainText(cut);
    QTextCursor c = editor->textCursor();
    c.setPosition(std::min(cursor, static_cast<int>(cut.size())));
    editor->setTextCursor(c);
}

// Creates the widgets first, connects them next and sets the starting state last. set_note_limit()
// and _refresh_detail() write to the buttons, the badge and the editor, so they cannot run before
// those exist.
AnnotationPanel::AnnotationPanel(QWidget* parent, int note_limit) : QWidget(parent) {
    QVBoxLayout* layout = panel_common::panel_layout(this, QStringLiteral("annotationPanel"));
    setMinimumWidth(270);
    setMaximumWidth(390);
    layout->addWidget(panel_common::named_label(QStringLiteral("Annotations"),
                                                QStringLiteral("annotationPanelTitle"), this));

    auto* controls = new QWidget(this);
    controls->setObjectName(QStringLiteral("annotationControls"));
    auto* controls_layout = new QVBoxLayout(controls);
    controls_layout->setContentsMargins(10, 9, 10, 9);
    controls_layout->setSpacing(8);
    _context = panel_common::named_label(QStringLiteral("Open a slide to review annotations."),
                                         QStringLiteral("annotationContext"), controls);
    _context->setWordWrap(true);
    controls_layout->addWidget(_context);

    auto* add_row = new QHBoxLayout();
    _add_button = new QPushButton(QStringLiteral("Add note"), controls);
    _add_button->setObjectName(QStringLiteral("annotationPrimaryButton"));
    _add_button->setCheckable(true);
    _add_button->setCursor(Qt::PointingHandCursor);
    _add_button->setToolTip(QStringLiteral("Turn on annotation mode, then click the slide"));
    _count_badge = panel_common::named_label(QString(), QStringLiteral("annotationCountBadge"), controls);
    _count_badge->setAlignment(Qt::AlignCenter);
    add_row->addWidget(_add_button, 1);
    add_row->addWidget(_count_badge);
    controls_layout->addLayout(add_row);

    _hint = panel_common::named_label(QString::fromLatin1(DEFAULT_HINT), QStringLiteral("annotationModeHint"), controls);
    _hint->setWordWrap(true);
    controls_layout->addWidget(_hint);

    _list = new QListWidget(controls);
    _list->setObjectName(QStringLiteral("annotationList"));
    _list->setSelectionMode(QAbstractItemView::SingleSelection);
    // The list starts hidden and the empty label visible, the same state that
    // _set_unavailable(false) gives for an empty order.
    _list->hide();
    controls_layout->addWidget(_list, 1);
    _empty = panel_common::named_label(QStringLiteral("No annotations on this slice yet."),
                                       QStringLiteral("annotationEmptyState"), controls);
    _empty->setAlignment(Qt::AlignCenter);
    controls_layout->addWidget(_empty);

    // The failure text and Retry share one box, so _set_unavailable() shows or hides both with one
    // call.
    _failure_box = new QWidget(controls);
    _failure_box->setObjectName(QStringLiteral("annotationFailure"));
    auto* failure_layout = new QVBoxLayout(_failure_box);
    failure_layout->setContentsMargins(0, 0, 0, 0);
    failure_layout->setSpacing(6);
    _failure = panel_common::named_label(QString(), QStringLiteral("annotationFailureText"), _failure_box);
    _failure->setWordWrap(true);
    _retry_button = new QPushButton(QStringLiteral("Retry"), _failure_box);
    _retry_button->setObjectName(QStringLiteral("annotationRetryButton"));
    _retry_button->setCursor(Qt::PointingHandCursor);
    _retry_button->setToolTip(QStringLiteral("Load this slice's notes again"));
    failure_layout->addWidget(_failure);
    failure_layout->addWidget(_retry_button, 0, Qt::AlignLeft);
    _failure_box->hide();
    controls_layout->addWidget(_failure_box);

    _export_button = new QPushButton(QStringLiteral("Export…"), controls);
    _export_button->setToolTip(QStringLiteral("Save this slice's notes and saved selections as GeoJSON"));
    _export_button->setCursor(Qt::PointingHandCursor);
    controls_layout->addWidget(_export_button);
    layout->addWidget(controls, 1);

    auto* detail = new QWidget(this);
    detail->setObjectName(QStringLiteral("annotationDetail"));
    auto* detail_layout = new QVBoxLayout(detail);
    detail_layout->setContentsMargins(10, 10, 10, 10);
    detail_layout->setSpacing(8);
    _detail_title = panel_common::named_label(QString(), QStringLiteral("annotationDetailTitle"), detail);
    _detail_title->setWordWrap(true);
    _detail_meta = panel_common::named_label(QString(), QStringLiteral("annotationDetailMeta"), detail);
    _detail_meta->setWordWrap(true);
    _note_edit = new QPlainTextEdit(detail);
    _note_edit->setObjectName(QStringLiteral("annotationNoteEdit"));
    _note_edit->setPlaceholderText(QStringLiteral("Annotation note"));
    _note_edit->setMaximumHeight(120);
    auto* buttons = new QHBoxLayout();
    _save_button = new QPushButton(QStringLiteral("Save"), detail);
    _save_button->setObjectName(QStringLiteral("annotationSaveButton"));
    _delete_button = new QPushButton(QStringLiteral("Delete"), detail);
    _delete_button->setObjectName(QStringLiteral("annotationDeleteButton"));
    buttons->addWidget(_save_button);
    buttons->addWidget(_delete_button);
    detail_layout->addWidget(_detail_title);
    detail_layout->addWidget(_detail_meta);
    detail_layout->addWidget(_note_edit);
    detail_layout->addLayout(buttons);
    // Shares the hint line's object name, so a style rule written for that name applies to both
    // labels.
    _save_reason = panel_common::named_label(QString(), QStringLiteral("annotationModeHint"), detail);
    _save_reason->setWordWrap(true);
    _save_reason->hide();
    detail_layout->addWidget(_save_reason);
    layout->addWidget(detail);

    // set_annotation_mode() blocks this signal, so changes made through it do not come here. The
    // hint is set before the emit, so a receiver that refuses the mode can still replace it.
    connect(_add_button, &QPushButton::toggled, this, [this](bool on) {
        _hint->setText(on ? QString::fromLatin1(MODE_ON_HINT) : QString::fromLatin1(DEFAULT_HINT));
        emit add_mode_toggled(on);
    });
    connect(_list, &QListWidget::currentRowChanged, this, &AnnotationPanel::_on_current_row_changed);
    connect(_note_edit, &QPlainTextEdit::textChanged, this, &AnnotationPanel::_on_note_edited);
    // The emit alone changes neither the stored note nor the editor. The typed text stays until
    // the owner hands over a new list or another note is picked.
    connect(_save_button, &QPushButton::clicked, this, [this] {
        if (_selected_id.isEmpty()) return;
        emit edit_requested(_selected_id, normalized_note(_note_edit->toPlainText()));
    });
    connect(_delete_button, &QPushButton::clicked, this, [this] {
        if (!_selected_id.isEmpty()) emit delete_requested(_selected_id);
    });
    connect(_export_button, &QPushButton::clicked, this, &AnnotationPanel::export_requested);
    connect(_retry_button, &QPushButton::clicked, this, &AnnotationPanel::retry_requested);

    set_note_limit(note_limit);
    _refresh_detail();
}

// For example, 0 gives 50, -3 gives 1 and 20 stays 20. The button and badge are refreshed at once,
// because a lower limit can put the present notes at or over it.
void AnnotationPanel::set_note_limit(int limit) {
    _note_limit = limit == 0 ? DEFAULT_NOTE_LIMIT : std::max(1, limit);
    _refresh_add_button();
}

// Counts the kept map, not the list handed in, so entries without an id or with a repeated id use
// up no extra place. With a limit of 50, the 50th note already makes this true.
bool AnnotationPanel::at_limit() const {
    return _note_limit > 0 && static_cast<int>(_annotations.size()) >= _note_limit;
}

QString AnnotationPanel::limit_message() const {
    return QStringLiteral("This slide has reached the %1-note limit. Edit or delete an existing note.").arg(_note_limit);
}

// Indexes arrive counted from zero and are shown from one: t 0, z 4, c 1 reads T 1 | Z 5 | C 2.
void AnnotationPanel::set_context(const QString& display_name, int64_t t, int64_t z, int64_t c) {
    const QString name = display_name.isEmpty() ? QStringLiteral("Current slide") : display_name;
    _context->setText(QStringLiteral("%1\nT %2 | Z %3 | C %4").arg(name).arg(t + 1).arg(z + 1).arg(c + 1));
}

// Must run after a change to the notes, the limit, the permission or the unavailable flag. The
// tooltip names the first reason that holds: unknown list, then no permission, then the limit.
void AnnotationPanel::_refresh_add_button() {
    // While the list is unknown its count (and so the next marker number and the limit) is too.
    _add_button->setEnabled(_can_annotate && !at_limit() && !_unavailable);
    _add_button->setToolTip(_unavailable ? QStringLiteral("Notes can be added once this slice's notes have loaded")
                            : !_can_annotate ? (_reason.isEmpty() ? QStringLiteral("Annotations are available after you sign in.")
                                                                  : _reason)
                            : at_limit()     ? limit_message()
                                             : QStringLiteral("Turn on annotation mode, then click the slide"));
    _count_badge->setVisible(!_unavailable);
    _count_badge->setText(QStringLiteral("%1/%2").arg(_annotations.size()).arg(_note_limit));
    _export_button->setEnabled(!_unavailable);
    _export_button->setToolTip(_unavailable ? QStringLiteral("Nothing to export until this slice's notes have loaded")
                                            : QStringLiteral("Save this slice's notes and saved selections as GeoJSON"));
}

// Reads _order to choose between the list and the empty label, so the order must be filled or
// cleared before this call. While the list is unavailable both are hidden, since the empty label
// would claim that the slice has no notes.
void AnnotationPanel::_set_unavailable(bool unavailable) {
    _unavailable = unavailable;
    _failure_box->setVisible(unavailable);
    if (unavailable) {
        _list->hide();
        _empty->hide();
    } else {
        _list->setVisible(!_order.empty());
        _empty->setVisible(_order.empty());
    }
    _refresh_add_button();
}

void AnnotationPanel::set_list_unavailable(const QString& message) {
    _annotations.clear();
    _order.clear();
    _selected_id.clear();
    {
        const QSignalBlocker block(_list);
        _list->clear();
    }
    set_annotation_mode(false);
    _failure->setText(message);
    // Written after set_annotation_mode(false), which puts its own text in the hint line.
    _hint->setText(QStringLiteral("Annotations for this slice could not be loaded."));
    _set_unavailable(true);
    _refresh_detail();
}

// Losing permission or reaching the limit unchecks the button without a signal, so the caller has
// to turn off the viewer's matching mode itself.
void AnnotationPanel::set_can_annotate(bool can_annotate, const QString& reason) {
    _can_annotate = can_annotate;
    _reason = reason;
    _refresh_add_button();
    if (!can_annotate) {
        set_annotation_mode(false);
        _hint->setText(reason.isEmpty() ? QStringLiteral("Annotations are available after you sign in.") : reason);
    } else if (at_limit()) {
        set_annotation_mode(false);
        _hint->setText(limit_message());
    } else if (_add_button->isChecked()) {
        _hint->setText(QString::fromLatin1(MODE_ON_HINT));
    } else {
        _hint->setText(QString::fromLatin1(DEFAULT_HINT));
    }
}

// With the signal blocked, the owner can call this from its own toggled handler without a loop.
// With the mode off, no permission and room under the limit, the hint is left as it was, which
// keeps the reason written by set_can_annotate().
void AnnotationPanel::set_annotation_mode(bool enabled) {
    {
        const QSignalBlocker block(_add_button);
        _add_button->setChecked(enabled);
    }
    if (enabled) _hint->setText(QString::fromLatin1(MODE_ON_HINT));
    else if (at_limit()) _hint->setText(limit_message());
    else if (_can_annotate) _hint->setText(QString::fromLatin1(DEFAULT_HINT));
}

// Entries without an id are skipped, a repeated id keeps the last entry, and a value that is not
// an array counts as an empty list. A selected id that is not in the new list becomes no
// selection.
void AnnotationPanel::set_annotations(const Json& annotations, const QString& selected_id) {
    _annotations.clear();
    if (annotations.is_array())
        for (const Json& a : annotations) {
            const QString id = q(record_id(a));
            if (!id.isEmpty()) _annotations[id] = a;
        }
    // Sorting by marker number and then by id gives a fixed order even when numbers repeat: (2,
    // b), (1, z), (2, a) becomes z, a, b.
    std::vector<std::pair<std::pair<int64_t, std::string>, QString>> ordered;
    for (const auto& [id, a] : _annotations) ordered.push_back({{annotation_marker_number(a), id.toStdString()}, id});
    std::sort(ordered.begin(), ordered.end());
    _order.clear();
    const QString wanted = selected_id.trimmed();
    _selected_id = _annotations.count(wanted) ? wanted : QString();
    {
        // Filling the list and setting the row would otherwise emit annotation_selected as if a
        // person had picked a note. Rows and _order grow in the same loop, so row n is _order[n].
        const QSignalBlocker block(_list);
        _list->clear();
        for (const auto& entry : ordered) {
            const Json& a = _annotations[entry.second];
            auto* item = new QListWidgetItem(q(annotation_title(a)), _list);
            item->setData(Qt::UserRole, entry.second);
            item->setToolTip(q(annotation_tooltip(a)));
            _order.push_back(entry.second);
        }
        const auto at = std::find(_order.begin(), _order.end(), _selected_id);
        _list->setCurrentRow(at == _order.end() ? -1 : static_cast<int>(at - _order.begin()));
    }
    _set_unavailable(false);
    // A reload can bring the slice to its limit while the mode is on, so the mode is ended here as
    // well.
    if (at_limit() && _can_annotate) {
        set_annotation_mode(false);
        _hint->setText(limit_message());
    }
    _refresh_detail();
}

// An empty id clears the selection, while an unknown id is ignored and the present selection
// stays. Nothing is emitted, so the owner can call this while it handles annotation_selected.
void AnnotationPanel::select_annotation(const QString& annotation_id) {
    const QString id = annotation_id.trimmed();
    if (!id.isEmpty() && !_annotations.count(id)) return;
    _selected_id = id;
    {
        const QSignalBlocker block(_list);
        const auto at = std::find(_order.begin(), _order.end(), id);
        _list->setCurrentRow(id.isEmpty() || at == _order.end() ? -1 : static_cast<int>(at - _order.begin()));
    }
    _refresh_detail();
}

// Leaves a known, empty list and not an unknown one: the empty label and a count of 0 come back,
// and a failure message goes away.
void AnnotationPanel::clear() {
    _annotations.clear();
    _order.clear();
    _selected_id.clear();
    {
        const QSignalBlocker block(_list);
        _list->clear();
    }
    _set_unavailable(false);
    _refresh_detail();
}

void AnnotationPanel::set_status(const QString& message) {
    if (!message.isEmpty()) _hint->setText(message);
}

// Row -1 means no current row and keeps the last selection. The detail is refreshed before the
// emit, so listeners find the panel up to date.
void AnnotationPanel::_on_current_row_changed(int row) {
    if (row < 0 || row >= static_cast<int>(_order.size())) return;
    const QString id = _order[static_cast<std::size_t>(row)];
    if (id.isEmpty()) return;
    _selected_id = id;
    _refresh_detail();
    emit annotation_selected(id);
}

void AnnotationPanel::_refresh_detail() {
    const auto it = _annotations.find(_selected_id);
    // Covers the setPlainText() calls below, whose textChanged would otherwise be handled as
    // typing. The save button is refreshed after them, once the editor holds its final text.
    _updating = true;
    if (_selected_id.isEmpty() || it == _annotations.end()) {
        _detail_title->setText(QStringLiteral("Select an annotation"));
        _detail_meta->setText(QStringLiteral("Click a marker on the slide or choose a note from the list."));
        _note_edit->setPlainText(QString());
        _note_edit->setEnabled(false);
    } else {
        _detail_title->setText(q(annotation_title(it->second)));
        _detail_meta->setText(q(annotation_position_text(it->second)));
        const Json note = it->second.value("note_text", Json(""));
        _note_edit->setPlainText(note.is_string() ? q(note.get<std::string>()) : QString());
        _note_edit->setEnabled(true);
    }
    _updating = false;
    _refresh_save_button();
}

// Save needs a note that is not empty and differs from the stored one after both are normalized,
// so an edit that normalizes away leaves it disabled. Delete needs just a selection.
void AnnotationPanel::_refresh_save_button() {
    const auto it = _annotations.find(_selected_id);
    const bool selected = !_selected_id.isEmpty() && it != _annotations.end();
    bool changed = false;
    if (selected) {
        const QString typed = normalized_note(_note_edit->toPlainText());
        const QString stored = q(normalize_annotation_note_text(it->second.value("note_text", Json(""))));
        changed = !typed.isEmpty() && typed != stored;
    }
    _save_button->setEnabled(changed);
    _delete_button->setEnabled(selected);
    // A disabled Save says why when the reason is not plain to see.
    const bool empty = selected && normalized_note(_note_edit->toPlainText()).isEmpty();
    _save_reason->setText(empty ? QStringLiteral("Type a note to save it. Use Delete to remove the note.") : QString());
    _save_reason->setVisible(empty);
    _save_button->setToolTip(empty ? _save_reason->text() : QString());
}

void AnnotationPanel::_on_note_edited() {
    if (_updating) return;
    // The cut blocks the editor's signal, so no second textChanged arrives and the save button has
    // to be refreshed here.
    cut_plain_text_to(_note_edit, static_cast<int>(ANNOTATION_NOTE_LIMIT));
    _refresh_save_button();
}

}  // namespace lumenfield
