#pragma once
// The About dialog: the product, its version, what it reads and does, and where to find the
// website and support. Built afresh on every opening in the current light or dark palette.
#include <QDialog>

namespace lumenfield {

class AboutDialog : public QDialog {
    Q_OBJECT
public:
    explicit AboutDialog(QWidget* parent = nullptr);

    // The rich text of the links box; empty when the deployment names neither website nor support.
    static QString links_html(const QString& website, const QString& support_email, const QString& accent);
};

}  // namespace lumenfield
