#include "ui/opengl_check.h"

#include <QByteArray>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QSaveFile>
#include <QStandardPaths>
#include <QStringList>

#include "ui/app_info.h"

namespace lumenfield {

namespace {

constexpr int64_t NO_VERDICT_LIFETIME_SECONDS = 7 * 24 * 3600;

QString verdict_file() {
    const QString root = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    if (root.isEmpty()) return QString();
    return root + QStringLiteral("/lumenfield/opengl-check.json");
}

// Qt platforms that never have OpenGL.
bool platform_without_opengl() {
    const QString platform = QGuiApplication::platformName();
    return platform == QLatin1String("offscreen") || platform == QLatin1String("minimal");
}

}  // namespace

// A platform without OpenGL (offscreen, some remote sessions) would give a viewport that never
// paints, so a context must actually come up before the OpenGL viewport is used. A software
// rasteriser, or a texture limit below the largest pixmap, counts as no OpenGL: measured under
// llvmpipe, a 12000-pixel pixmap zooms at under 1 frame per second there against about 80 with
// the raster viewport.
bool opengl_widgets_usable(int max_display_size) {
    if (platform_without_opengl()) return false;
    QOpenGLContext context;
    if (!context.create()) return false;
    QOffscreenSurface surface;
    surface.setFormat(context.format());
    surface.create();
    if (!surface.isValid()) return false;
    if (!context.makeCurrent(&surface)) return false;
    QOpenGLFunctions* gl = context.functions();
    const auto* renderer_text = reinterpret_cast<const char*>(gl->glGetString(GL_RENDERER));
    const QString renderer = QString::fromLatin1(renderer_text != nullptr ? renderer_text : "").toLower();
    GLint max_texture = 0;
    gl->glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_texture);
    context.doneCurrent();
    for (const char* software : {"llvmpipe", "softpipe", "swrast", "swiftshader", "software rasterizer",
                                 "gdi generic", "microsoft basic render"}) {
        if (renderer.contains(QLatin1String(software))) return false;
    }
    return max_texture >= max_display_size;
}

bool opengl_viewport_wanted(int max_display_size) {
    if (platform_without_opengl()) return false;
    const QString file = verdict_file();
    auto probe = [max_display_size] { return opengl_widgets_usable(max_display_size); };
    if (file.isEmpty()) return probe();
    return opengl_check_detail::remembered_verdict(file, opengl_check_detail::setup_key(max_display_size),
                                                   QDateTime::currentSecsSinceEpoch(), probe);
}

namespace opengl_check_detail {

QString setup_key(int max_display_size) {
    QStringList parts{QGuiApplication::platformName(), QString::fromLatin1(qVersion()),
                      QString::fromLatin1(APP_VERSION), QString::number(max_display_size)};
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_XCB_GL_INTEGRATION", "QT_OPENGL",
                             "QT_QPA_PLATFORM", "LIBGL_ALWAYS_SOFTWARE", "GALLIUM_DRIVER",
                             "MESA_LOADER_DRIVER_OVERRIDE", "__GLX_VENDOR_LIBRARY_NAME", "LD_LIBRARY_PATH"}) {
        parts << QString::fromLocal8Bit(qgetenv(name));
    }
    return parts.join(QLatin1Char('|'));
}

bool remembered_verdict(const QString& file, const QString& key, int64_t now_seconds,
                        const std::function<bool()>& probe) {
    bool stored_yes = false;
    QFile stored(file);
    if (stored.open(QIODevice::ReadOnly)) {
        const QJsonObject record = QJsonDocument::fromJson(stored.read(64 * 1024)).object();
        const auto checked_at = static_cast<int64_t>(record.value(QStringLiteral("checked_at")).toDouble(-1));
        const QJsonValue stored_usable = record.value(QStringLiteral("usable"));
        if (record.value(QStringLiteral("key")).toString() == key) {
            if (stored_usable == QJsonValue(false) && checked_at >= 0 && checked_at <= now_seconds &&
                now_seconds - checked_at < NO_VERDICT_LIFETIME_SECONDS) {
                return false;
            }
            stored_yes = stored_usable == QJsonValue(true);
        }
    }
    const bool usable = probe();
    // A "yes" carries no expiry, so one that stands needs no rewrite on every start.
    if (usable && stored_yes) return true;
    // Remembering is only a speed-up: a folder or file that cannot be written changes nothing.
    if (QDir().mkpath(QFileInfo(file).absolutePath())) {
        QSaveFile out(file);
        if (out.open(QIODevice::WriteOnly)) {
            const QJsonObject record{{QStringLiteral("key"), key},
                                     {QStringLiteral("usable"), usable},
                                     {QStringLiteral("checked_at"), static_cast<double>(now_seconds)}};
            out.write(QJsonDocument(record).toJson(QJsonDocument::Compact));
            out.commit();
        }
    }
    return usable;
}

}  // namespace opengl_check_detail

}  // namespace lumenfield
