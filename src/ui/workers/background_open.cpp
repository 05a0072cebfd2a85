#include "ui/workers/background_open.h"

#include <QEventLoop>
#include <QMetaObject>
#include <QProgressDialog>
#include <algorithm>
#include <exception>
#include <mutex>
#include <thread>

namespace lumenfield {

namespace {

// What the worker and the waiting window share. The worker posts to `receiver` only while
// `listening` holds, under the lock; the window lets go of both under the same lock.
struct OpenState {
    std::mutex mutex;
    bool listening = true;
    bool abandoned = false;  // cancelled: the result is the worker's to drop
    QObject* receiver = nullptr;
    std::function<void(int, std::string)> on_report;  // runs on the window's thread
    std::function<void()> on_done;

    void post(std::function<void()> step) {
        std::lock_guard lock(mutex);
        if (!listening || receiver == nullptr) return;
        QMetaObject::invokeMethod(receiver, std::move(step), Qt::QueuedConnection);
    }
};

}  // namespace

std::optional<OpenedImage> open_in_background(const std::string& path, const ViewSize& view, QProgressDialog& progress,
                                              const OpenProgressText& text) {
    return open_in_background(
        [path, view](const ProgressCallback& report) {
            auto loader = std::make_unique<ImageLoader>(path);
            loader->load(report);
            loader->set_view_size(view);
            loader->get_dimensions();
            ShownPlane shown = read_shown_plane(*loader);
            return OpenedImage{std::move(loader), std::move(shown.plane), std::move(shown.damaged)};
        },
        progress, text);
}

std::optional<OpenedImage> open_in_background(OpenStep open, QProgressDialog& progress, const OpenProgressText& text) {
    auto state = std::make_shared<OpenState>();
    auto result = std::make_shared<OpenedImage>();
    auto error = std::make_shared<std::exception_ptr>();
    QObject receiver;
    QEventLoop loop;
    bool done = false;
    state->receiver = &receiver;

    std::thread([state, result, error, open = std::move(open)] {
        try {
            *result = open([&](int percent, const std::string& message) {
                state->post([state, percent, message] {
                    if (state->on_report) state->on_report(percent, message);
                });
            });
        } catch (...) {
            *error = std::current_exception();
        }
        state->post([state] {
            if (state->on_done) state->on_done();
        });
        // After a Cancel nobody takes the result: it is closed here, on the thread that made it.
        std::unique_lock lock(state->mutex);
        if (state->abandoned) {
            lock.unlock();
            result->loader.reset();
        }
    }).detach();

    state->on_report = [&](int percent, const std::string& message) {
        progress.setValue(std::min(percent, 75));
        progress.setLabelText(text(message));
    };
    state->on_done = [&] {
        done = true;
        loop.quit();
    };
    const QMetaObject::Connection cancel = QObject::connect(&progress, &QProgressDialog::canceled, &loop, &QEventLoop::quit);
    loop.exec();
    QObject::disconnect(cancel);
    {
        std::lock_guard lock(state->mutex);
        state->listening = false;
        state->receiver = nullptr;
        state->abandoned = !done;
    }
    if (!done) return std::nullopt;
    if (*error) std::rethrow_exception(*error);
    return OpenedImage{std::move(result->loader), std::move(result->first_plane), std::move(result->damaged)};
}

}  // namespace lumenfield
