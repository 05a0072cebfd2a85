/*
 * Asks for the text and project of a new annotation, and asks for confirmation before one is
 * deleted. In the note dialog, edits and project changes lead to _refresh, which recomputes the
 * hint, the counter and whether saving is allowed. It judges the normalised values that note_text
 * and project_name hand to the caller, not the raw fields. The entry for a new project is
 * recognised by its item data and stays last in the combo, which restore_draft relies on. Neither
 * dialog saves or deletes anything itself; the caller acts on the result.
 */
#include "ui/dialogs/annotation_dialogs.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "services/annotation_text.h"
#include "ui/annotation_panel.h"
#include "ui/modern_styles.h"

namespace lumenfield {

namespace {

// This pair converts between Qt strings and the UTF-8 std::string that the annotation text
// functions work with.
std::string s(const QString& text) { return text.toStdString(); }
QString q(const std::string& text) { return QString::fromStdString(text); }

// The chevron beside the project choice, painted so it follows the enabled state.
class ChevronButton : public QToolButton {
public:
    using QToolButton::QToolButton;

protected:
    void paintEvent(QPaintEvent* event) override {
        // The base class paints first, so the chevron lies on top of the button's own background.
        QToolButton::paintEvent(event);
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPen pen(QColor(isEnabled() ? "#cbd5e1" : "#64748b"), 2);
        pen.setCapStyle(Qt::RoundCap);
        pen.setJoinStyle(Qt::RoundJoin);
        p.setPen(pen);
        // For the 28 by 28 button the centre is (14, 14), so the line runs from (8, 11) down to
        // (14, 17) and up to (20, 11). QRectF is used because QRect rounds its centre to whole
        // pixels, here (13, 13).
        const QPointF c = QRectF(rect()).center();
        p.drawPolyline(QPolygonF({c + QPointF(-6, -3), c + QPointF(0, 3), c + QPointF(6, -3)}));
    }
};

// QString::size counts UTF-16 units, so an emoji outside the basic plane would count as two; here
// it counts as one.
int code_points(const QString& text) { return static_cast<int>(text.toUcs4().size()); }

}  // namespace

// The hex escape ends at the "n", which is not a hex digit. A marker text starting with a digit or
// a letter from a to f would be swallowed into the escape.
const QString AnnotationNoteDialog::NEW_PROJECT_MARKER = QStringLiteral("\x01new-project");

// Builds the form from top to bottom and connects the signals only at the end, so that filling the
// combo does not call handlers whose widgets do not exist yet.
AnnotationNoteDialog::AnnotationNoteDialog(int64_t marker_number, const QStringList& project_names,
                                           const QString& default_project_name, QWidget* parent)
    : QDialog(parent) {
    setWindowTitle(QStringLiteral("New Annotation"));
    setMinimumSize(500, 420);
    setStyleSheet(get_dialog_stylesheet(this));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(18, 16, 18, 16);
    layout->setSpacing(12);
    auto* heading = new QLabel(QStringLiteral("Add note #%1").arg(marker_number), this);
    heading->setObjectName(QStringLiteral("annotationDialogTitle"));
    auto* helper = new QLabel(QStringLiteral("This note will be attached to the marker you placed on the slide. "
                                             "Select a project, or choose Add new project."),
                              this);
    helper->setObjectName(QStringLiteral("annotationDialogHelper"));
    helper->setWordWrap(true);
    layout->addWidget(heading);
    layout->addWidget(helper);

    // The default project goes in ahead of the others, and the combo starts on the first entry of
    // the resulting list.
    std::vector<Json> candidates{Json(s(default_project_name))};
    for (const QString& name : project_names) candidates.push_back(Json(s(name)));
    for (const std::string& name : unique_annotation_project_names(candidates)) _projects << q(name);

    auto* project_row = new QHBoxLayout();
    _combo = new QComboBox(this);
    _combo->setObjectName(QStringLiteral("annotationDialogProject"));
    _combo->setEditable(false);
    _combo->setMaxVisibleItems(8);
    // The name is stored as item data too, because the code reads the choice from the data, not
    // from the label.
    for (const QString& name : _projects) _combo->addItem(name, name);
    if (!_projects.isEmpty()) _combo->insertSeparator(_combo->count());
    // Has to remain the last item. With two projects the indexes are 0 and 1, the separator is 2
    // and this is 3; with no projects this is item 0, and the dialog opens asking for a new name.
    _combo->addItem(QStringLiteral("Add new project..."), NEW_PROJECT_MARKER);
    _combo->setCurrentIndex(0);
    auto* arrow = new ChevronButton(this);
    arrow->setObjectName(QStringLiteral("annotationDialogProjectArrow"));
    arrow->setToolTip(QStringLiteral("Show projects"));
    arrow->setCursor(Qt::PointingHandCursor);
    arrow->setFixedSize(28, 28);
    project_row->addWidget(_combo, 1);
    project_row->addWidget(arrow);
    layout->addLayout(project_row);

    _new_project = new QLineEdit(this);
    _new_project->setObjectName(QStringLiteral("annotationDialogNewProject"));
    _new_project->setMaxLength(static_cast<int>(ANNOTATION_PROJECT_NAME_LIMIT));
    _new_project->setPlaceholderText(QStringLiteral("New project name"));
    _new_project->setClearButtonEnabled(true);
    layout->addWidget(_new_project);

    _hint = new QLabel(this);
    _hint->setObjectName(QStringLiteral("annotationDialogFieldHint"));
    layout->addWidget(_hint);
    _note = new QPlainTextEdit(this);
    _note->setObjectName(QStringLiteral("annotationDialogNote"));
    _note->setPlaceholderText(QStringLiteral("Type the annotation note"));
    layout->addWidget(_note, 1);
    _counter = new QLabel(this);
    _counter->setObjectName(QStringLiteral("annotationDialogFieldHint"));
    _counter->setAlignment(Qt::AlignRight);
    layout->addWidget(_counter);
    _error = new QLabel(this);
    _error->setObjectName(QStringLiteral("annotationDialogError"));
    _error->setWordWrap(true);
    _error->setStyleSheet(QStringLiteral("color: #f87171;"));
    _error->hide();
    layout->addWidget(_error);

    auto* buttons = new QHBoxLayout();
    // Why "Save note" is disabled, beside it.
    _save_reason = new QLabel(this);
    _save_reason->setObjectName(QStringLiteral("annotationDialogFieldHint"));
    buttons->addWidget(_save_reason);
    buttons->addStretch(1);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
    cancel->setObjectName(QStringLiteral("annotationDialogSecondaryButton"));
    _save = new QPushButton(QStringLiteral("Save note"), this);
    _save->setObjectName(QStringLiteral("annotationDialogPrimaryButton"));
    _save->setDefault(true);
    buttons->addWidget(cancel);
    buttons->addWidget(_save);
    layout->addLayout(buttons);

    connect(arrow, &QToolButton::clicked, _combo, &QComboBox::showPopup);
    connect(_combo, &QComboBox::currentIndexChanged, this, &AnnotationNoteDialog::_on_project_changed);
    connect(_new_project, &QLineEdit::textChanged, this, &AnnotationNoteDialog::_refresh);
    connect(_note, &QPlainTextEdit::textChanged, this, [this] {
        // Cuts before refreshing, so the counter and the save state describe the text that
        // remains.
        cut_plain_text_to(_note, static_cast<int>(ANNOTATION_NOTE_LIMIT));
        _refresh();
    });
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(_save, &QPushButton::clicked, this, [this] {
        if (_save->isEnabled()) accept();
    });
    // The connections came after the combo was filled, so the first state has to be set by hand.
    _new_project->setVisible(new_project_mode());
    _refresh();
}

// Compares the data, so a real project whose name reads like the label is not mistaken for this
// entry.
bool AnnotationNoteDialog::new_project_mode() const {
    return _combo->currentData().toString() == NEW_PROJECT_MARKER;
}

QString AnnotationNoteDialog::note_text() const {
    return q(normalize_annotation_note_text(Json(s(_note->toPlainText()))));
}

// A typed new name is returned normalised but not matched against the list; save_blocked_reason
// stops a clash. For a picked project the comparison ignores case and returns the spelling in the
// list.
QString AnnotationNoteDialog::project_name() const {
    if (new_project_mode()) return q(normalize_annotation_project_name(Json(s(_new_project->text()))));
    const std::string chosen = normalize_annotation_project_name(Json(s(_combo->currentData().toString())));
    for (const QString& listed : _projects)
        if (case_fold(s(listed)) == case_fold(chosen)) return listed;
    return q(chosen);
}

// Shows the name field only for a new project and moves the focus to the field the user needs
// next.
void AnnotationNoteDialog::_on_project_changed() {
    const bool creating = new_project_mode();
    _new_project->setVisible(creating);
    if (creating) _new_project->setFocus();
    else _note->setFocus();
    _refresh();
}

// Brings the hint, counter and save button into line with the fields. It changes none of the
// inputs, so it can be called at any time once the widgets exist.
void AnnotationNoteDialog::_refresh() {
    const QString typed = q(normalize_annotation_project_name(Json(s(_new_project->text()))));
    bool duplicate = false;
    if (new_project_mode()) {
        // With "Lung" listed, typing "lung" counts as a duplicate: the hint points to the dropdown
        // and saving is blocked.
        for (const QString& listed : _projects)
            if (!typed.isEmpty() && case_fold(s(listed)) == case_fold(s(typed))) duplicate = true;
        if (typed.isEmpty()) _hint->setText(QStringLiteral("Enter a unique project name. %1/48").arg(code_points(typed)));
        else if (duplicate) _hint->setText(QStringLiteral("Project already exists. Select it from the dropdown."));
        else _hint->setText(QStringLiteral("New project will be added. %1/48").arg(code_points(typed)));
    } else {
        _hint->setText(QStringLiteral("Existing project selected. %1/48").arg(code_points(project_name())));
    }
    // Counts the normalised note, so the number can differ from what is visible in the editor. The
    // 1200 is written out here, apart from ANNOTATION_NOTE_LIMIT, so a new limit means changing
    // both.
    _counter->setText(QStringLiteral("%1/1200").arg(code_points(note_text())));
    // One answer drives the label, the enabled state and the tooltip, so they cannot disagree.
    const QString blocked = save_blocked_reason();
    _save_reason->setText(blocked);
    _save->setEnabled(blocked.isEmpty());
    _save->setToolTip(blocked);
}

// Returns the first obstacle in a fixed order: project, clash of names, then note. With both a new
// name and the note missing, the user is told about the project first.
QString AnnotationNoteDialog::save_blocked_reason() const {
    if (project_name().isEmpty()) return QStringLiteral("Choose or name a project to save.");
    if (new_project_mode()) {
        const QString typed = project_name();
        for (const QString& listed : _projects)
            if (case_fold(s(listed)) == case_fold(s(typed))) return QStringLiteral("Pick the existing project to save.");
    }
    if (note_text().isEmpty()) return QStringLiteral("Type a note to save.");
    return {};
}

// Selects the project if it is listed in any case, otherwise switches to the new-project entry and
// fills in the name. With "Lung" and "Liver" listed, "lung" selects item 0, while "Heart" selects
// item 3 and goes into the name field. An empty project leaves the current choice as it is.
void AnnotationNoteDialog::restore_draft(const QString& note, const QString& project, const QString& error) {
    const std::string wanted = case_fold(s(project));
    int index = -1;
    for (int i = 0; i < _combo->count(); ++i)
        if (_combo->itemData(i).toString() != NEW_PROJECT_MARKER && !project.isEmpty() &&
            case_fold(s(_combo->itemData(i).toString())) == wanted)
            index = i;
    if (index >= 0) {
        _combo->setCurrentIndex(index);
    } else if (!project.isEmpty()) {
        // The last item is "Add new project..."; selecting it also shows the name field through
        // _on_project_changed.
        _combo->setCurrentIndex(_combo->count() - 1);
        _new_project->setText(project);
    }
    _note->setPlainText(note);
    _error->setText(error);
    _error->setVisible(!error.isEmpty());
    // Needed because setting a value that is already there may emit no change signal.
    _refresh();
}

// Goes to the project name first when a new project still lacks one, since saving is blocked
// without it.
void AnnotationNoteDialog::focus_note() {
    if (new_project_mode() && project_name().isEmpty()) _new_project->setFocus();
    else _note->setFocus();
}

// A yes-or-no question: accepted means delete, rejected means keep.
AnnotationDeleteDialog::AnnotationDeleteDialog(const QString& title, QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("Delete Annotation"));
    setMinimumWidth(380);
    setStyleSheet(get_dialog_stylesheet(this));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(18, 16, 18, 16);
    layout->setSpacing(12);
    auto* heading = new QLabel(QStringLiteral("Delete this annotation?"), this);
    heading->setObjectName(QStringLiteral("annotationDialogTitle"));
    auto* body = new QLabel(title + QStringLiteral("\n\nThis removes the note from the current slide."), this);
    body->setObjectName(QStringLiteral("annotationDialogHelper"));
    body->setWordWrap(true);
    layout->addWidget(heading);
    layout->addWidget(body);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    // Created before Delete, which puts Cancel first in the tab order. No default button is set
    // here, so swapping the two could change what Enter does.
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
    cancel->setObjectName(QStringLiteral("annotationDialogSecondaryButton"));
    _delete = new QPushButton(QStringLiteral("Delete"), this);
    _delete->setObjectName(QStringLiteral("annotationDialogDangerButton"));
    buttons->addWidget(cancel);
    buttons->addWidget(_delete);
    layout->addLayout(buttons);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(_delete, &QPushButton::clicked, this, &QDialog::accept);
}

}  // namespace lumenfield
