/*
 * Builds the start page and keeps its greeting, entry buttons and recent-file list current. The
 * constructor creates the widgets once, and later calls only change texts, enabled states or the
 * recent buttons. A greeting passes from the cleaned name, the current hour and a random choice
 * through the static text helpers into the two labels. It is drawn again after construction, after
 * a name change and whenever the application shows the page. Clicks leave as signals, so opening a
 * file is up to whoever connects to them.
 */
#include "ui/welcome_screen.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QShowEvent>
#include <QTime>
#include <QVBoxLayout>

#include "core/file_handler.h"

namespace lumenfield {

namespace {

// The selectors match object names, so a name set in the code below must stay equal to its
// selector here or the widget loses its look. The single %1 is filled with a font family by the
// constructor.
const QString STYLE = QStringLiteral(R"(
QWidget#welcomeScreen { background-color: #12141a; }
QLabel#welcomeTitle {
    background: transparent; color: #e2e8f0; font-size: 34px; font-weight: bold;
}
QLabel#welcomeSubtitle { background: transparent; color: #94a3b8; font-size: 20px; }
QLabel#welcomeInstructions {
    background: transparent; color: #4a5568; font-size: 12pt; font-family: "%1";
}
QPushButton#welcomeOpenFileButton, QPushButton#welcomeOpenUrlButton,
QPushButton#welcomeOpenFolderButton {
    min-width: 150px; min-height: 48px; border-radius: 7px; font-size: 15pt; font-weight: 600;
    padding: 10px 26px;
}
QPushButton#welcomeOpenFileButton { background-color: #2563eb; color: #ffffff; border: none; }
QPushButton#welcomeOpenFileButton:hover { background-color: #1d4ed8; }
QPushButton#welcomeOpenFileButton:pressed { background-color: #1e40af; }
QPushButton#welcomeOpenUrlButton { background-color: #0f766e; color: #ffffff; border: none; }
QPushButton#welcomeOpenUrlButton:hover { background-color: #0d9488; }
QPushButton#welcomeOpenUrlButton:pressed { background-color: #115e59; }
QPushButton#welcomeOpenFolderButton {
    background-color: #2d3140; color: #e2e8f0; border: 1px solid #3d4455;
}
QPushButton#welcomeOpenFolderButton:hover { background-color: #363d52; border: 1px solid #5a6478; }
QPushButton#welcomeOpenFolderButton:pressed { background-color: #272b38; }
QPushButton#welcomeOpenFileButton:disabled, QPushButton#welcomeOpenUrlButton:disabled,
QPushButton#welcomeOpenFolderButton:disabled {
    background-color: #1e2230; color: #4a5568; border: 1px solid #2a2f3d;
}
)");

// The parent owns the button. The object name is what ties it to its colours in STYLE, since the
// three buttons share one class.
QPushButton* make_button(const QString& text, const QString& object_name, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setObjectName(object_name);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

}  // namespace

WelcomeScreen::WelcomeScreen(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("welcomeScreen"));
    // A plain QWidget subclass does not paint a style sheet background by itself. Without this
    // attribute the dark page colour would not be drawn.
    setAttribute(Qt::WA_StyledBackground, true);
    // The system's general font family replaces %1, so the instructions follow the desktop font
    // while their size stays fixed by the style sheet.
    setStyleSheet(STYLE.arg(QFontDatabase::systemFont(QFontDatabase::GeneralFont).family()));

    // Stretches above and below centre the content vertically; the labels keep the full width so
    // word wrapping has room (a centred layout would shrink them to their narrow size hints).
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(16);
    layout->setContentsMargins(40, 40, 40, 40);
    layout->addStretch(1);

    _title_label = new QLabel(this);
    _title_label->setObjectName(QStringLiteral("welcomeTitle"));
    _title_label->setAlignment(Qt::AlignCenter);
    _title_label->setWordWrap(true);
    layout->addWidget(_title_label);

    _subtitle_label = new QLabel(this);
    _subtitle_label->setObjectName(QStringLiteral("welcomeSubtitle"));
    _subtitle_label->setAlignment(Qt::AlignCenter);
    _subtitle_label->setWordWrap(true);
    layout->addWidget(_subtitle_label);

    layout->addSpacing(24);
    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(12);
    buttons->setAlignment(Qt::AlignCenter);
    _open_file_button = make_button(QStringLiteral("Open File"), QStringLiteral("welcomeOpenFileButton"), this);
    _open_url_button = make_button(QStringLiteral("Open from Link"), QStringLiteral("welcomeOpenUrlButton"), this);
    _open_folder_button = make_button(QStringLiteral("Open Folder"), QStringLiteral("welcomeOpenFolderButton"), this);
    buttons->addWidget(_open_file_button);
    buttons->addWidget(_open_url_button);
    buttons->addWidget(_open_folder_button);
    layout->addLayout(buttons);
    // Signal is connected to signal, so a click is passed straight on with no slot between. The
    // checked flag of clicked is dropped because the receiving signals take no argument.
    connect(_open_file_button, &QPushButton::clicked, this, &WelcomeScreen::open_file_clicked);
    connect(_open_url_button, &QPushButton::clicked, this, &WelcomeScreen::open_url_clicked);
    connect(_open_folder_button, &QPushButton::clicked, this, &WelcomeScreen::open_folder_clicked);

    layout->addSpacing(24);
    QStringList formats;
    // The list comes from the file handler, so the formats named on the page follow what it
    // reports, in the order it gives them.
    for (const std::string& ext : get_supported_extensions()) formats << QString::fromStdString(ext);
    auto* instructions = new QLabel(
        QStringLiteral("Drag in a file, choose a folder, or paste a public slide link.\n"
                       "Supported formats: %1")
            .arg(formats.join(QStringLiteral(", "))),
        this);
    instructions->setObjectName(QStringLiteral("welcomeInstructions"));
    instructions->setAlignment(Qt::AlignCenter);
    layout->addWidget(instructions);

    // The files opened last, one click away.
    layout->addSpacing(18);
    _recent_box = new QWidget(this);
    _recent_box->setObjectName(QStringLiteral("welcomeRecentFiles"));
    _recent_layout = new QVBoxLayout(_recent_box);
    _recent_layout->setContentsMargins(0, 0, 0, 0);
    _recent_layout->setSpacing(2);
    _recent_layout->setAlignment(Qt::AlignHCenter);
    auto* recent_title = new QLabel(QStringLiteral("Recent files"), _recent_box);
    recent_title->setObjectName(QStringLiteral("welcomeRecentTitle"));
    recent_title->setAlignment(Qt::AlignCenter);
    _recent_layout->addWidget(recent_title);
    // The box stays hidden until set_recent_files supplies at least one path, so the heading never
    // stands above an empty list.
    _recent_box->hide();
    layout->addWidget(_recent_box);
    layout->addStretch(1);

    // Both labels exist by now, so the page has text before its first show. The name is still
    // empty here, which selects the anonymous greeting.
    refresh_greeting();
}

// Replaces the whole list on every call. The order of the paths is kept and duplicates are not
// merged, so with seven paths the first five get buttons and the last two are ignored.
void WelcomeScreen::set_recent_files(const QStringList& paths) {
    // Deletion waits for the event loop because a click on one of these buttons may lead back here
    // while its signal is still being delivered. Clearing the vector at once keeps
    // recent_buttons() from handing out buttons that are about to go.
    for (QPushButton* old : _recent_buttons) old->deleteLater();
    _recent_buttons.clear();
    for (const QString& path : paths.mid(0, MAX_RECENT_SHOWN)) {
        const QFileInfo info(path);
        auto* button = new QPushButton(info.fileName(), _recent_box);
        button->setObjectName(QStringLiteral("welcomeRecentFile"));
        button->setFlat(true);
        button->setCursor(Qt::PointingHandCursor);
        button->setToolTip(path);
        // The path is captured by value because the button outlives this loop. The button text
        // holds only the file name, so two files with equal names in different folders are told
        // apart by the tooltip and this captured path.
        connect(button, &QPushButton::clicked, this, [this, path] { emit recent_file_clicked(path); });
        _recent_layout->addWidget(button, 0, Qt::AlignHCenter);
        _recent_buttons.push_back(button);
    }
    // An empty list hides the heading together with the buttons.
    _recent_box->setVisible(!_recent_buttons.empty());
}

// The cleaned form is what gets stored, so user_name() may differ from the text passed in. A name
// that cleans to nothing brings back the anonymous greeting.
void WelcomeScreen::set_user_name(const QString& name) {
    _user_name = clean_user_name(name);
    refresh_greeting();
}

void WelcomeScreen::refresh_greeting() {
    if (_title_label == nullptr || _subtitle_label == nullptr) return;
    // bounded(4) yields 0 to 3, one value for each case in greeting(). The same value can come up
    // twice running, so a refresh may leave the text unchanged.
    const int choice = static_cast<int>(QRandomGenerator::global()->bounded(4));
    const auto [title, prompt] = greeting(_user_name, QTime::currentTime().hour(), choice);
    _title_label->setText(title);
    _subtitle_label->setText(subtitle_for(prompt));
}

void WelcomeScreen::set_open_file_enabled(bool enabled) { _open_file_button->setEnabled(enabled); }

// The tooltip is replaced on every call. Leaving the argument out clears an earlier text, so a
// reason shown while the button was off does not linger once it is on.
void WelcomeScreen::set_open_url_enabled(bool enabled, const QString& tooltip) {
    _open_url_button->setEnabled(enabled);
    _open_url_button->setToolTip(tooltip);
}

void WelcomeScreen::set_open_folder_enabled(bool enabled, const QString& tooltip) {
    _open_folder_button->setEnabled(enabled);
    _open_folder_button->setToolTip(tooltip);
}

QString WelcomeScreen::clean_user_name(const QString& name) {
    QString text = name;
    // A space in place of "@" keeps the two halves of an address-like name apart, and simplified()
    // then trims the ends and collapses runs. For example "<lab@site>." becomes "<lab site>." here
    // and "lab site" after the edge trimming below.
    text.replace(QLatin1Char('@'), QLatin1Char(' '));
    text = text.simplified();
    if (text.isEmpty()) return QString();
    static const QString edge_chars = QStringLiteral(".,;:()[]{}<>");
    // The two indexes move inward over edge characters only, so punctuation inside the name
    // survives. For "..." start reaches 3 and meets end, which gives an empty name.
    qsizetype start = 0;
    qsizetype end = text.size();
    while (start < end && edge_chars.contains(text.at(start))) ++start;
    while (end > start && edge_chars.contains(text.at(end - 1))) --end;
    text = text.mid(start, end - start);
    // Cut by code points so a character outside the basic plane is never split in two.
    const QList<uint> points = text.toUcs4();
    // Length is counted in code points, not UTF-16 units. Twenty emoji of one code point each take
    // 40 units but count as 20, so they are kept whole, while 40 plain letters are cut to 32.
    if (points.size() > MAX_NAME_LENGTH) {
        text = QString::fromUcs4(reinterpret_cast<const char32_t*>(points.constData()), MAX_NAME_LENGTH);
    }
    return text;
}

// Both ends of each range are included. Hours 22 to 23 and 0 to 4 fall through to "night", as does
// a value outside the clock.
QString WelcomeScreen::time_of_day_word(int hour) {
    if (hour >= 5 && hour <= 11) return QStringLiteral("morning");
    if (hour >= 12 && hour <= 16) return QStringLiteral("afternoon");
    if (hour >= 17 && hour <= 21) return QStringLiteral("evening");
    return QStringLiteral("night");
}

// Depends only on its arguments, with the clock and the random draw left to refresh_greeting(), so
// a given input always produces the same pair. Without a name, hour and choice have no effect.
std::pair<QString, QString> WelcomeScreen::greeting(const QString& name, int hour, int choice) {
    if (name.isEmpty()) {
        return {QStringLiteral("Open a microscopy slide"),
                QStringLiteral("Choose a file, folder, or shared link to begin.")};
    }
    const QString word = time_of_day_word(hour);
    // The remainder of a negative number is negative in C++, so 4 is added and the remainder taken
    // again. A choice of -1 gives -1, then 3, then 3, and a choice of 5 gives 1.
    switch (((choice % 4) + 4) % 4) {
        case 0:
            // Both values go into one arg() call, which fills the places in a single pass. A name
            // that itself contains "%1" is therefore shown as typed.
            return {QStringLiteral("Good %1, %2").arg(word, name),
                    QStringLiteral("What are you about to explore today?")};
        case 1:
            return {QStringLiteral("Hi, %1").arg(name),
                    QStringLiteral("What would you like to inspect this %1?").arg(word)};
        case 2:
            return {QStringLiteral("Ready when you are, %1").arg(name),
                    QStringLiteral("Open a slide, folder, or shared link to begin.")};
        default:
            return {QStringLiteral("Welcome back, %1").arg(name),
                    QStringLiteral("Choose a microscopy file and pick up the thread.")};
    }
}

// Adds the fixed product line below whichever prompt was picked, separated by a line break within
// the same label.
QString WelcomeScreen::subtitle_for(const QString& prompt) {
    return prompt +
           QStringLiteral("\nA focused microscopy viewer for SVS, CZI, ND2, DICOM, and TIFF files");
}

void WelcomeScreen::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Spontaneous show events come from the window system, for instance when a minimized window is
    // restored. Skipping them keeps the greeting steady until the application itself shows the
    // page again.
    if (!event->spontaneous()) refresh_greeting();
}

}  // namespace lumenfield
