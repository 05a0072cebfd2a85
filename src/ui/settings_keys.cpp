/*
 * Keeps the table of known preference keys and reads and writes them through QSettings. Reads look
 * up the key's entry to find its default, and writes look it up to decide whether to sync at once.
 * A key without an entry still works: it has no default and is synced on each write.
 */
#include "ui/settings_keys.h"

#include <QFileInfo>

#include "ui/app_info.h"

namespace lumenfield {

const std::vector<SettingSpec>& setting_specs() {
    using namespace settings_keys;
    // Built once, on first use, and not changed afterwards, so the pointers from find_setting_spec
    // stay valid until the program exits.
    static const std::vector<SettingSpec> specs = {
        {RECENT_FILES, QStringList(), true},
        {LAST_DIRECTORY, QString(""), true},
        {LAST_SHARE_DIRECTORY, QString(""), true},
        {LAST_REMOTE_URL, QString(""), true},
        {AI_ANALYSIS_LANGUAGE, QString("English"), true},
        {SUPPORT_NAME, QString(""), true},
        {SUPPORT_EMAIL, QString(""), true},
        {ANNOTATION_PROJECT_NAME, QString(""), true},
        {ANNOTATION_PROJECT_NAMES_JSON, QString(""), true},
        {UPDATES_AUTO_CHECK, true, false},
        {UPDATES_LAST_CHECKED_AT, QString(""), false},
        {UPDATES_SKIPPED_VERSION, QVariant(), true},
        {UPDATES_PENDING_INSTALL_VERSION, QString(""), true},
        {UPDATES_PENDING_INSTALL_MANDATORY, false, true},
        {UPDATES_PENDING_INSTALL_STARTED_AT, QVariant(), true},
        {UPDATES_MANDATORY_FIRST_SEEN_PREFIX, QString(""), false},
    };
    return specs;
}

const SettingSpec* find_setting_spec(const QString& key) {
    const QString prefix = QString::fromLatin1(settings_keys::UPDATES_MANDATORY_FIRST_SEEN_PREFIX);
    // Keys that carry a version share one entry: "updates/mandatory_first_seen/2.4.0" is looked up
    // as the bare prefix. Only the lookup is shortened; values are stored under the full key, so
    // each version keeps its own.
    const QString lookup = key.startsWith(prefix) ? prefix : key;
    for (const SettingSpec& spec : setting_specs()) {
        if (spec.key == lookup) return &spec;
    }
    return nullptr;
}

std::unique_ptr<QSettings> open_settings_store() {
    return std::make_unique<QSettings>(QString::fromLatin1(APP_NAME), QString::fromLatin1(APP_NAME));
}

QVariant read_setting(const QSettings& store, const QString& key) {
    const SettingSpec* spec = find_setting_spec(key);
    // With no entry and no stored value the result is an invalid QVariant, which the text and flag
    // readers turn into "" and false.
    return store.value(key, spec != nullptr ? spec->default_value : QVariant());
}

QString read_setting_text(const QSettings& store, const QString& key) {
    return read_setting(store, key).toString();
}

bool read_setting_flag(const QSettings& store, const QString& key) {
    // Text formats return a stored flag as a string; toBool reads "false", "0" and "" as false.
    return read_setting(store, key).toBool();
}

QStringList read_setting_list(const QSettings& store, const QString& key) {
    const QVariant value = read_setting(store, key);
    // A one-entry list comes back from text formats as plain text.
    return value.isValid() ? value.toStringList() : QStringList();
}

QString last_directory_start(const QSettings& store) {
    const QString last = read_setting_text(store, QString::fromLatin1(settings_keys::LAST_DIRECTORY));
    // The folder may have been removed or unmounted since it was stored, so it is checked at each
    // call.
    return !last.isEmpty() && QFileInfo(last).isDir() ? last : QString();
}

void write_setting(QSettings& store, const QString& key, const QVariant& value) {
    store.setValue(key, value);
    const SettingSpec* spec = find_setting_spec(key);
    if (spec == nullptr || spec->sync_on_write) store.sync();
}

}  // namespace lumenfield
