// The annotation and selection panels and the two note dialogs: what is enabled, what they say,
// and what they hand back.
#include <QApplication>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QStyle>
#include <QStyleOptionButton>

#include "ui/annotation_panel.h"
#include "ui/modern_styles.h"
#include "ui/dialogs/annotation_dialogs.h"
#include "ui/selection_panel.h"
#include "ui_test_support.h"

namespace lumenfield {
namespace {

// Ids and marker numbers run upward from first, so notes(3) gives n1, n2 and n3 with markers 1 to
// 3. All share the position 2.5, 3.5, whose halves matter to the rounding checked in the detail
// test.
Json notes(int count, int first = 1) {
    Json list = Json::array();
    for (int i = first; i < first + count; ++i)
        list.push_back({{"id", "n" + std::to_string(i)}, {"marker_number", i}, {"x_px", 2.5}, {"y_px", 3.5},
                        {"note_text", "note " + std::to_string(i)}});
    return list;
}

// The steps build on each other: add mode has to be on before the list reaches 50, or its being
// switched off there could not be seen.
TEST(AnnotationPanel, TheLimitDisablesAddAndADeletionEnablesIt) {
    AnnotationPanel panel;
    QSignalSpy toggled(&panel, &AnnotationPanel::add_mode_toggled);
    panel.set_can_annotate(true, QString());
    panel.set_annotations(notes(3), QString());
    EXPECT_EQ(panel.count_badge()->text(), "3/50");
    panel.add_button()->click();
    EXPECT_TRUE(panel.add_button()->isChecked());
    EXPECT_EQ(toggled.count(), 1);

    // Add mode is still on from the click above, so reaching the limit must both disable the
    // button and uncheck it.
    panel.set_annotations(notes(50), QString());
    EXPECT_FALSE(panel.add_button()->isEnabled());
    EXPECT_FALSE(panel.add_button()->isChecked());
    EXPECT_EQ(toggled.count(), 1);  // switched off without a signal
    EXPECT_EQ(panel.hint_label()->text(), "This slide has reached the 50-note limit. Edit or delete an existing note.");
    // One note below the limit is enough to offer adding again.
    panel.set_annotations(notes(49), QString());
    EXPECT_TRUE(panel.add_button()->isEnabled());

    // The same 50 notes that blocked adding before now leave room, and the badge takes its second
    // number from the new limit.
    panel.set_note_limit(80);
    panel.set_annotations(notes(50), QString());
    EXPECT_TRUE(panel.add_button()->isEnabled());
    EXPECT_EQ(panel.count_badge()->text(), "50/80");
}

TEST(AnnotationPanel, ListDetailAndEditing) {
    AnnotationPanel panel;
    panel.set_can_annotate(true, QString());
    Json list = notes(2);
    // The padded id matches n1 from notes(2) once trimmed, so three entries make two rows. The
    // later entry supplies the label and the text.
    list.push_back({{"id", " n1 "}, {"marker_number", 1}, {"label", std::string(70, 'x')}, {"x_px", 2.5}, {"y_px", 3.5},
                    {"note_text", "kept"}});
    panel.set_annotations(list, QStringLiteral("n1"));
    ASSERT_EQ(panel.list()->count(), 2);  // the same id once, the later entry
    // The 70-character label is cut to 61 characters plus three dots, 64 in all, after the marker
    // prefix.
    EXPECT_EQ(panel.list()->item(0)->text(), QString("#1 ") + QString(61, 'x') + "...");
    // Halves round to the even neighbour: 2.5 becomes 2, while 3.5 becomes 4.
    EXPECT_EQ(panel.detail_meta()->text(), "x 2, y 4");
    EXPECT_EQ(panel.note_edit()->toPlainText(), "kept");
    EXPECT_FALSE(panel.save_button()->isEnabled());

    QSignalSpy edits(&panel, &AnnotationPanel::edit_requested);
    // This text differs from the stored "kept", yet a blank note cannot be saved.
    panel.note_edit()->setPlainText("   \n ");
    EXPECT_FALSE(panel.save_button()->isEnabled());
    // Surrounding spaces and the line break are trimmed before the text goes out as the signal's
    // second argument.
    panel.note_edit()->setPlainText(" changed\r\n");
    ASSERT_TRUE(panel.save_button()->isEnabled());
    panel.save_button()->click();
    ASSERT_EQ(edits.count(), 1);
    EXPECT_EQ(edits.at(0).at(1).toString(), "changed");

    QSignalSpy selected(&panel, &AnnotationPanel::annotation_selected);
    panel.list()->setCurrentRow(1);
    ASSERT_EQ(selected.count(), 1);
    EXPECT_EQ(selected.at(0).at(0).toString(), "n2");
    // An id that is not in the list leaves the current selection as it was.
    panel.select_annotation(QStringLiteral("unknown"));
    EXPECT_EQ(panel.selected_id(), "n2");
    // The editor itself cuts the text to 1200 characters; the surplus 100 are dropped.
    panel.note_edit()->setPlainText(QString(1300, 'a'));
    EXPECT_EQ(panel.note_edit()->toPlainText().size(), 1200);

    panel.set_can_annotate(false, QString());
    EXPECT_EQ(panel.hint_label()->text(), "Annotations are available after you sign in.");
    panel.clear();
    EXPECT_EQ(panel.detail_title()->text(), "Select an annotation");
    EXPECT_FALSE(panel.note_edit()->isEnabled());
}

TEST(AnnotationNoteDialog, ProjectsAndNotes) {
    // Project names are compared without regard to case, so "tumour" folds into the first entry
    // and its spelling is kept.
    AnnotationNoteDialog dialog(4, {"Tumour", "tumour", "Stroma"}, QString());
    EXPECT_EQ(dialog.project_combo()->itemText(0), "Tumour");
    EXPECT_EQ(dialog.project_combo()->count(), 4);  // two projects, the separator, "Add new project..."
    EXPECT_FALSE(dialog.save_button()->isEnabled());
    dialog.note_edit()->setPlainText("  ");
    EXPECT_FALSE(dialog.save_button()->isEnabled());
    dialog.note_edit()->setPlainText(" a note ");
    EXPECT_TRUE(dialog.save_button()->isEnabled());
    // The counter measures the trimmed note: " a note " has eight characters but counts as 6.
    EXPECT_EQ(dialog.counter_label()->text(), "6/1200");
    EXPECT_EQ(dialog.hint_label()->text(), "Existing project selected. 6/48");
    EXPECT_EQ(dialog.project_name(), "Tumour");

    // The entry for a new project is the last one, after the separator. The valid note typed above
    // stays, so Save is now held back only by the missing name.
    dialog.project_combo()->setCurrentIndex(dialog.project_combo()->count() - 1);
    EXPECT_TRUE(dialog.new_project_mode());
    EXPECT_FALSE(dialog.save_button()->isEnabled());
    EXPECT_EQ(dialog.hint_label()->text(), "Enter a unique project name. 0/48");
    dialog.new_project_edit()->setText("tumour");
    EXPECT_EQ(dialog.hint_label()->text(), "Project already exists. Select it from the dropdown.");
    EXPECT_FALSE(dialog.save_button()->isEnabled());
    // The slash, colon and final dot are removed, but the spaces on both sides of the slash stay,
    // which leaves two in a row.
    dialog.new_project_edit()->setText("Lab / study:1.");
    EXPECT_EQ(dialog.project_name(), "Lab  study1");
    EXPECT_TRUE(dialog.save_button()->isEnabled());
    EXPECT_EQ(dialog.note_text(), "a note");
}

TEST(SelectionPanel, CapabilitiesSavedListAndStatus) {
    SelectionPanel panel;
    EXPECT_EQ(panel.status_label()->text(), "Open a slide to select an area.");
    EXPECT_FALSE(panel.shape_button("ellipse")->isEnabled());
    panel.set_capabilities(true, false, true, true, QStringLiteral("Selection tools are unavailable."));
    QSignalSpy shapes(&panel, &SelectionPanel::shape_requested);
    panel.shape_button("ellipse")->click();
    ASSERT_EQ(shapes.count(), 1);
    EXPECT_EQ(panel.status_label()->text(), "Ellipse tool active");

    // Sizes lose their fraction, so 40.7 shows as 40; note coordinates are rounded instead.
    panel.update_selection(Json{{"shape", "ellipse"}, {"crop_width", 40.7}, {"crop_height", 20}});
    EXPECT_EQ(panel.status_label()->text(), "Ellipse selected\n40 x 20 px");
    EXPECT_TRUE(panel.save_button()->isEnabled());
    EXPECT_FALSE(panel.analyze_button()->isEnabled());  // no analyse capability
    EXPECT_TRUE(panel.annotate_button()->isEnabled());

    // The second entry has no label and an empty region, so its row falls back to its position in
    // the list and a zero size.
    const Json saved = {{{"id", "s1"}, {"label", "Ellipse 1"}, {"region", {{"shape", "ellipse"}, {"crop_width", 5}, {"crop_height", 6}}}},
                        {{"id", "s2"}, {"region", Json::object()}}};
    QSignalSpy reopen(&panel, &SelectionPanel::saved_selection_requested);
    panel.set_saved_selections(saved, QString());
    EXPECT_EQ(panel.saved_list()->item(0)->text(), "Ellipse 1\n5 x 6 px");
    EXPECT_EQ(panel.saved_list()->item(1)->text(), "Selection 2\n0 x 0 px");
    EXPECT_EQ(panel.saved_list()->item(0)->toolTip(), "Open ellipse selection");
    // Choosing a row asks for that selection to be reopened and ties the panel to its id, which
    // swaps Save for Delete.
    panel.saved_list()->setCurrentRow(0);
    ASSERT_EQ(reopen.count(), 1);
    EXPECT_FALSE(panel.save_button()->isEnabled());  // a reopened selection is not saved again
    EXPECT_TRUE(panel.delete_button()->isEnabled());
    QSignalSpy deletes(&panel, &SelectionPanel::delete_saved_requested);
    panel.delete_button()->click();
    ASSERT_EQ(deletes.count(), 1);
    EXPECT_EQ(deletes.at(0).at(0).toString(), "s1");
    // The region from update_selection is still present, so dropping the saved id makes it savable
    // again.
    panel.set_selected_saved_selection(QString());
    EXPECT_TRUE(panel.save_button()->isEnabled());

    // Losing the capabilities also ends the active shape tool.
    panel.set_capabilities(false, false, false, false, QStringLiteral("Open a slide to select an area."));
    EXPECT_EQ(panel.active_shape(), "");
    panel.update_selection(std::nullopt);
    EXPECT_EQ(panel.status_label()->text(), "Open a slide to select an area.");
}


// At the panel's narrowest, with the window's style sheet, every action button still has room for
// its whole text.
TEST(SelectionPanel, ActionTextsFitAtTheNarrowestWidth) {
    QWidget host;
    // Borders and padding from the style sheet take room from the text, so the widths are only
    // meaningful with it applied.
    host.setStyleSheet(get_modern_stylesheet());
    auto* layout = new QHBoxLayout(&host);
    // Without margins the panel gets the host's full width; otherwise it could not be measured at
    // exactly its minimum.
    layout->setContentsMargins(0, 0, 0, 0);
    auto* panel = new SelectionPanel(&host);
    layout->addWidget(panel);
    panel->set_capabilities(true, true, true, true);
    // A reopened saved selection: Delete is offered, with Analyze, Add Annotation and Clear.
    panel->set_saved_selections(Json::array({{{"id", "s1"}, {"label", "Rectangle 1"},
                                              {"region", {{"shape", "rectangle"}, {"crop_width", 10}, {"crop_height", 8}}}}}),
                                QStringLiteral("s1"));
    panel->update_selection(Json{{"shape", "rectangle"}, {"crop_width", 10}, {"crop_height", 8}});
    ASSERT_TRUE(panel->delete_button()->isEnabled());
    host.resize(panel->minimumWidth(), 900);
    host.show();
    // Showing and laying out must be finished before the widths below are read.
    QApplication::processEvents();
    ASSERT_EQ(panel->width(), 220);
    for (QPushButton* b : {panel->save_button(), panel->analyze_button(), panel->annotate_button(),
                           panel->delete_button(), panel->clear_button()}) {
        EXPECT_GE(b->width(), b->minimumSizeHint().width()) << b->text().toStdString();
        QStyleOptionButton option;
        option.initFrom(b);
        option.text = b->text();
        // The button's width includes its frame. This asks the style for the rectangle left inside
        // it, which the text must fit.
        const QRect text_room = b->style()->subElementRect(QStyle::SE_PushButtonContents, &option, b);
        EXPECT_GE(text_room.width(), b->fontMetrics().horizontalAdvance(b->text())) << b->text().toStdString();
    }
    test::save_screenshot(&host, "selection_panel_narrowest");
}

}  // namespace
}  // namespace lumenfield
