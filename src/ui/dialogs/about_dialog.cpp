/*
 * Builds the About window from top to bottom: title, version, descriptions, an optional box of
 * links and the OK button. The text is fixed except for the version and the addresses, which come
 * from app_info. Each label carries an object name that the dialog's stylesheet selects on, so
 * names and style rules must change together.
 */
#include "ui/dialogs/about_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/app_info.h"
#include "ui/modern_styles.h"

namespace lumenfield {

namespace {

// The label belongs to `parent`, so callers may ignore the returned pointer unless they need
// further settings, as the links box does. Long texts need `wrap`, since the dialog's width is
// capped.
QLabel* add_label(QVBoxLayout* layout, const QString& text, const QString& object_name, QWidget* parent,
                  bool wrap = false) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(object_name);
    label->setWordWrap(wrap);
    layout->addWidget(label);
    return label;
}

}  // namespace

// Each line is left out when its address is empty, and with both missing the result is an empty
// string, which tells the constructor to omit the box.
QString AboutDialog::links_html(const QString& website, const QString& support_email, const QString& accent) {
    const QString link_style = QStringLiteral("color:%1; text-decoration:none;").arg(accent);
    QStringList lines;
    if (!website.isEmpty()) {
        // Escaping keeps quotes and ampersands in an address from breaking the HTML. The three
        // values go into one arg() call, which substitutes in a single pass; chained calls could
        // mistake a percent escape such as "%20" inside the address for a place marker.
        lines << QStringLiteral("Website: <a href=\"%1\" style=\"%2\">%3</a>")
                     .arg(website.toHtmlEscaped(), link_style, website.toHtmlEscaped());
    }
    if (!support_email.isEmpty()) {
        lines << QStringLiteral("Support: <a href=\"mailto:%1\" style=\"%2\">%3</a>")
                     .arg(support_email.toHtmlEscaped(), link_style, support_email.toHtmlEscaped());
    }
    return lines.join(QStringLiteral("<br>"));
}

AboutDialog::AboutDialog(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("About Lumenfield"));
    setModal(true);
    setMinimumWidth(460);
    setMaximumWidth(540);
    const QMap<QString, QString> colors = get_dialog_colors();
    // The dialog's own rules follow the shared ones, so they win where both match with equal
    // weight. arg() applies only to the appended text, so percent signs in the shared stylesheet
    // are left alone.
    setStyleSheet(get_dialog_stylesheet() + QStringLiteral(R"(
QLabel#aboutTitle { font-size: 20pt; font-weight: 700; color: %1; }
QLabel#aboutSubtitle { font-size: 12pt; color: %2; }
QLabel#aboutVersion { font-size: 11pt; font-weight: 600; color: %2; }
QLabel#aboutBody { font-size: 12pt; color: %1; }
QLabel#aboutSection { font-size: 13pt; font-weight: 700; color: %1; }
QLabel#aboutList { font-size: 11.5pt; color: %2; }
QLabel#aboutLinks {
    background-color: %3; border: 1px solid %4; border-radius: 12px; padding: 12px 14px;
    font-size: 11.5pt; color: %1;
}
)")
                                                                    .arg(colors.value("text"), colors.value("text_muted"),
                                                                         colors.value("surface_alt"), colors.value("border")));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(22, 20, 22, 18);
    layout->setSpacing(12);

    add_label(layout, QString::fromLatin1(APP_NAME), QStringLiteral("aboutTitle"), this);
    add_label(layout, QStringLiteral("Desktop microscopy image viewer"), QStringLiteral("aboutSubtitle"), this);
    add_label(layout, QStringLiteral("Version %1").arg(QString::fromLatin1(APP_VERSION)),
              QStringLiteral("aboutVersion"), this);
    add_label(layout,
              QStringLiteral("Lumenfield is a desktop app for opening large microscopy images quickly, navigating "
                             "them smoothly, and reviewing metadata without the usual format friction. It is built "
                             "for research, pathology, and imaging workflows that need fast local viewing."),
              QStringLiteral("aboutBody"), this, true);
    layout->addSpacing(4);  // the sections' top margin
    add_label(layout, QStringLiteral("Supported Formats"), QStringLiteral("aboutSection"), this);
    add_label(layout, QStringLiteral("SVS, CZI, ND2, DICOM, and TIFF"), QStringLiteral("aboutList"), this);
    layout->addSpacing(4);
    add_label(layout, QStringLiteral("What It Does"), QStringLiteral("aboutSection"), this);
    add_label(layout,
              QStringLiteral("Multi-resolution viewing, pan and zoom navigation, folder browsing, metadata "
                             "inspection, TIFF export, and adaptive rendering tuned to the current machine."),
              QStringLiteral("aboutList"), this, true);

    // The accent colour is written into the HTML because links inside rich text do not follow the
    // label's stylesheet colour.
    const QString links =
        links_html(app_info::website_url(), app_info::support_email(), colors.value("accent"));
    if (!links.isEmpty()) {
        QLabel* box = add_label(layout, links, QStringLiteral("aboutLinks"), this, true);
        // Set explicitly, so that showing the text as HTML does not depend on Qt's automatic
        // detection.
        box->setTextFormat(Qt::RichText);
        box->setTextInteractionFlags(Qt::TextBrowserInteraction);
        // Without this a click would only emit linkActivated, which nothing here is connected to.
        box->setOpenExternalLinks(true);
    }

    auto* buttons = new QHBoxLayout();
    // The stretch takes the free width and pushes the button to the right edge.
    buttons->addStretch(1);
    auto* ok = new QPushButton(QStringLiteral("OK"), this);
    ok->setObjectName(QStringLiteral("aboutOkButton"));
    ok->setFixedWidth(110);
    // As the default button, OK also answers the Enter key.
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    buttons->addWidget(ok);
    layout->addLayout(buttons);
    // Comes last, since a fit to the contents can only count widgets already in the layout.
    fit_dialog_to_contents(this);
}

}  // namespace lumenfield
