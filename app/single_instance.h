#pragma once
// One running program per user. A second launch hands its files to the running program over a
// local socket and ends; the running program opens them in its window. The socket lives in the
// user's runtime folder ($XDG_RUNTIME_DIR), else in the temporary folder under a name with the
// user id, and only the same user can connect to it.
#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QStringList>
#include <memory>

namespace lumenfield {

class SingleInstance : public QObject {
    Q_OBJECT
public:
    // Most bytes one hand-off message may carry (a few thousand paths).
    static constexpr qint64 MAX_MESSAGE_BYTES = 1 << 20;
    // How long a second launch waits for the running program to take its files before it starts
    // a window of its own.
    static constexpr int HAND_OFF_TIMEOUT_MS = 10000;

    explicit SingleInstance(QObject* parent = nullptr);
    ~SingleInstance() override;

    // Hands `files` (absolute paths; empty: only bring the window forward) to a running program
    // and returns true when it took them. Otherwise this process becomes the running program:
    // it listens for later launches and returns false.
    bool hand_off_or_listen(const QStringList& files);

    // Starts taking hand-offs; launches that came before wait in the socket's queue until then.
    void accept_hand_offs();

    // Where the two meet.
    static QString socket_path();

signals:
    // Files a later launch handed over (possibly none), on the main thread.
    void files_received(const QStringList& files);

private:
    void _accept();
    std::unique_ptr<QLocalServer> _server;
};

}  // namespace lumenfield
