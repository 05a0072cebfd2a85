#pragma once
// The window's persistent preferences: one QSettings store (organisation and application
// "Lumenfield") and the keys it holds, with their defaults.
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <memory>
#include <vector>

namespace lumenfield {

namespace settings_keys {

inline constexpr const char* RECENT_FILES = "recent_files";
inline constexpr const char* LAST_DIRECTORY = "last_directory";
inline constexpr const char* LAST_SHARE_DIRECTORY = "last_share_directory";
inline constexpr const char* LAST_REMOTE_URL = "last_remote_url";
inline constexpr const char* AI_ANALYSIS_LANGUAGE = "ai_analysis_language";
inline constexpr const char* SUPPORT_NAME = "support_name";
inline constexpr const char* SUPPORT_EMAIL = "support_email";
inline constexpr const char* ANNOTATION_PROJECT_NAME = "annotation_project_name";
inline constexpr const char* ANNOTATION_PROJECT_NAMES_JSON = "annotation_project_names_json";
inline constexpr const char* UPDATES_AUTO_CHECK = "updates/auto_check";
inline constexpr const char* UPDATES_LAST_CHECKED_AT = "updates/last_checked_at";
inline constexpr const char* UPDATES_SKIPPED_VERSION = "updates/skipped_version";
inline constexpr const char* UPDATES_PENDING_INSTALL_VERSION = "updates/pending_install_version";
inline constexpr const char* UPDATES_PENDING_INSTALL_MANDATORY = "updates/pending_install_mandatory";
inline constexpr const char* UPDATES_PENDING_INSTALL_STARTED_AT = "updates/pending_install_started_at";
// Followed by a version: when a mandatory update of that version was first seen.
inline constexpr const char* UPDATES_MANDATORY_FIRST_SEEN_PREFIX = "updates/mandatory_first_seen/";
// Left behind by old versions; removed at every start-up and never read.
inline constexpr const char* OPENAI_API_KEY = "openai_api_key";
// The window's place and size, its splitter, and which side panels the person wants shown.
inline constexpr const char* WINDOW_GEOMETRY = "window/geometry";
inline constexpr const char* WINDOW_SPLITTER = "window/splitter";
inline constexpr const char* WINDOW_PANEL_PREFIX = "window/panels/";

}  // namespace settings_keys

struct SettingSpec {
    QString key;
    QVariant default_value;  // invalid: the key has no default (absent stays absent)
    bool sync_on_write;      // false: Qt writes it back on its own
};

// Every fixed key with its default, in the order the window documents them. The per-version
// "updates/mandatory_first_seen/..." keys share the entry of UPDATES_MANDATORY_FIRST_SEEN_PREFIX.
const std::vector<SettingSpec>& setting_specs();
const SettingSpec* find_setting_spec(const QString& key);

// The store: organisation and application "Lumenfield".
std::unique_ptr<QSettings> open_settings_store();

// The stored value, or the key's default when absent.
QVariant read_setting(const QSettings& store, const QString& key);
QString read_setting_text(const QSettings& store, const QString& key);
bool read_setting_flag(const QSettings& store, const QString& key);
QStringList read_setting_list(const QSettings& store, const QString& key);
// Where the open dialogs start: the stored "last_directory" when that folder still exists, else "".
QString last_directory_start(const QSettings& store);
// setValue, then sync at once unless the key is one Qt may write back later.
void write_setting(QSettings& store, const QString& key, const QVariant& value);

}  // namespace lumenfield
