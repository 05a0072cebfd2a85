#pragma once
// The progress dialog of a worker (export, download): it stays up until the worker has reported
// back. Cancel, Escape and the close button only emit canceled(), which asks the worker to stop;
// a plain QProgressDialog would hide itself while the worker is still running.
#include <QCloseEvent>
#include <QProgressDialog>

namespace lumenfield {

class WorkerProgressDialog : public QProgressDialog {
public:
    explicit WorkerProgressDialog(QWidget* parent) : QProgressDialog(parent) {
        // Qt connects these by name, so only a by-name disconnect finds the connection.
        disconnect(this, SIGNAL(canceled()), this, SLOT(cancel()));
    }

protected:
    void reject() override { emit canceled(); }
    void closeEvent(QCloseEvent* event) override {
        event->ignore();
        emit canceled();
    }
};

}  // namespace lumenfield
