#pragma once
// The floating support drawer over the viewer area. Created hidden; the form arrives with
// support requests.
#include <QString>
#include <QWidget>
#include <utility>

#include "core/metadata.h"

namespace lumenfield {

class SupportPanel : public QWidget {
    Q_OBJECT
public:
    explicit SupportPanel(QWidget* parent = nullptr);
    void set_contact_profile(const QString& name, const QString& email);
    std::pair<QString, QString> contact_profile() const { return {_name, _email}; }
    bool is_submitting() const { return false; }

signals:
    void close_requested();
    void request_submitted(const lumenfield::OrderedJson& answer);

private:
    QString _name;
    QString _email;
};

}  // namespace lumenfield
