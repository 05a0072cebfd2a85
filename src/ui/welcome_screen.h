#pragma once
// The page that fills the viewer area while no image is open: a greeting that varies by time of
// day and at random, and the three ways in (file, link, folder).
#include <QString>
#include <QWidget>
#include <vector>
#include <utility>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace lumenfield {

class WelcomeScreen : public QWidget {
    Q_OBJECT
public:
    static constexpr int MAX_NAME_LENGTH = 32;

    explicit WelcomeScreen(QWidget* parent = nullptr);

    // Cleans and stores the name ("" greets anonymously), then refreshes the greeting.
    void set_user_name(const QString& name);
    QString user_name() const { return _user_name; }
    // Draws a new title and subtitle.
    void refresh_greeting();

    // Turns one of the three ways in on or off (a way whose feature is absent stays off).
    void set_open_file_enabled(bool enabled);
    void set_open_url_enabled(bool enabled, const QString& tooltip = QString());
    void set_open_folder_enabled(bool enabled, const QString& tooltip = QString());

    // "@" becomes a space, white space collapses, the ends lose . , ; : ( ) [ ] { } < > and the
    // result is cut to 32 characters.
    static QString clean_user_name(const QString& name);
    // "morning" (5-11), "afternoon" (12-16), "evening" (17-21), "night" otherwise.
    static QString time_of_day_word(int hour);
    // Title and prompt; `choice` (0-3) picks one of the four greetings when there is a name.
    static std::pair<QString, QString> greeting(const QString& name, int hour, int choice);
    static QString subtitle_for(const QString& prompt);

    // The recent files (newest first), the first MAX_RECENT_SHOWN as buttons under the ways in.
    static constexpr int MAX_RECENT_SHOWN = 5;
    void set_recent_files(const QStringList& paths);
    const std::vector<QPushButton*>& recent_buttons() const { return _recent_buttons; }

signals:
    void open_file_clicked();
    void open_url_clicked();
    void open_folder_clicked();
    void recent_file_clicked(const QString& path);

protected:
    void showEvent(QShowEvent* event) override;

private:
    QString _user_name;
    QLabel* _title_label = nullptr;
    QLabel* _subtitle_label = nullptr;
    QPushButton* _open_file_button = nullptr;
    QPushButton* _open_url_button = nullptr;
    QPushButton* _open_folder_button = nullptr;
    QWidget* _recent_box = nullptr;
    QVBoxLayout* _recent_layout = nullptr;
    std::vector<QPushButton*> _recent_buttons;
};

}  // namespace lumenfield
