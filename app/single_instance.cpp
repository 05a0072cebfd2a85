#include "single_instance.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QPointer>
#include <QTimer>
#include <sys/stat.h>
#include <unistd.h>

namespace lumenfield {

namespace {

const QByteArray ACK = "ok\n";

// The user's runtime folder when the session has one (private to the user by definition).
QString runtime_folder() {
    const QString dir = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!dir.isEmpty() && QFileInfo(dir).isDir()) return dir;
    return QString();
}

// True when nothing is at `path` or it belongs to this user: a socket another user put in a
// shared folder must not receive our file names.
bool ours_or_absent(const QString& path) {
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return true;
    return st.st_uid == ::getuid();
}

bool send_files(const QString& path, const QStringList& files) {
    if (!ours_or_absent(path)) return false;
    QLocalSocket socket;
    socket.connectToServer(path);
    if (!socket.waitForConnected(1000)) return false;
    QJsonObject message;
    message.insert(QStringLiteral("files"), QJsonArray::fromStringList(files));
    socket.write(QJsonDocument(message).toJson(QJsonDocument::Compact) + '\n');
    if (!socket.waitForBytesWritten(SingleInstance::HAND_OFF_TIMEOUT_MS)) return false;
    QByteArray reply;
    while (!reply.contains('\n')) {
        if (!socket.waitForReadyRead(SingleInstance::HAND_OFF_TIMEOUT_MS)) return false;
        reply += socket.readAll();
        if (reply.size() > ACK.size()) break;
    }
    return reply == ACK;
}

}  // namespace

SingleInstance::SingleInstance(QObject* parent) : QObject(parent) {}

SingleInstance::~SingleInstance() {
    if (_server) _server->close();  // removes the socket file
}

QString SingleInstance::socket_path() {
    const QString runtime = runtime_folder();
    if (!runtime.isEmpty()) return runtime + QStringLiteral("/lumenfield.socket");
    return QDir::tempPath() + QStringLiteral("/lumenfield-%1.socket").arg(::getuid());
}

bool SingleInstance::hand_off_or_listen(const QStringList& files) {
    const QString path = socket_path();
    // Two launches at once: the second waits while the first connects or starts listening.
    QLockFile lock(path + QStringLiteral(".lock"));
    lock.setStaleLockTime(0);
    const bool locked = lock.tryLock(HAND_OFF_TIMEOUT_MS);
    if (send_files(path, files)) return true;
    if (!ours_or_absent(path)) return false;  // someone else's file: run without the hand-off
    _server = std::make_unique<QLocalServer>();
    _server->setSocketOptions(QLocalServer::UserAccessOption);
    QLocalServer::removeServer(path);  // left by a program that ended without closing it
    if (!_server->listen(path)) {
        _server.reset();
        return false;
    }
    if (locked) lock.unlock();
    return false;
}

void SingleInstance::accept_hand_offs() {
    if (!_server) return;
    connect(_server.get(), &QLocalServer::newConnection, this, &SingleInstance::_accept);
    _accept();
}

void SingleInstance::_accept() {
    while (QLocalSocket* socket = _server->nextPendingConnection()) {
        QPointer<QLocalSocket> guard(socket);
        auto buffer = std::make_shared<QByteArray>();
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        // A peer that never finishes its message is dropped.
        QTimer::singleShot(HAND_OFF_TIMEOUT_MS, socket, [guard] {
            if (guard) guard->abort();
        });
        connect(socket, &QLocalSocket::readyRead, this, [this, socket, buffer] {
            *buffer += socket->readAll();
            if (buffer->size() > MAX_MESSAGE_BYTES) {
                socket->abort();
                return;
            }
            const qsizetype end = buffer->indexOf('\n');
            if (end < 0) return;
            const QJsonDocument doc = QJsonDocument::fromJson(buffer->left(end));
            if (!doc.isObject()) {
                socket->abort();
                return;
            }
            QStringList files;
            for (const QJsonValue& v : doc.object().value(QStringLiteral("files")).toArray())
                if (v.isString() && !v.toString().isEmpty()) files << v.toString();
            socket->write(ACK);
            socket->flush();
            socket->disconnectFromServer();
            emit files_received(files);
        });
    }
}

}  // namespace lumenfield
