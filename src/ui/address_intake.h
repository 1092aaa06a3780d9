#pragma once

#include <QObject>
#include <QString>
#include <functional>

class QLineEdit;
class QMimeData;
class QWidget;

// Brings an address into 模型URL without typing: one dropped anywhere on the
// window, or one found on the clipboard when the window gains the focus
// (only into an empty field, only an address on the hub or the mirror, and
// each clipboard text only once). It never starts a download. UI thread only.
class AddressIntake : public QObject {
public:
    AddressIntake(QWidget* window, QLineEdit* url_entry);

    // The web address a drag carries (a URL or a text), or empty.
    static QString dropped_address(const QMimeData& data);
    // Whether `text` is a single address on the hub or the mirror host.
    static bool is_hub_address(const QString& text);

    void offer_clipboard();

    // Offered every address pasted into 模型URL or dropped on the window
    // first; true takes it (a model's page opens its files at once), false
    // leaves it to the field.
    std::function<bool(const QString&)> on_address;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* window_;
    QLineEdit* url_entry_;
    // Offered once: after the user empties the field, the same clipboard
    // text does not come back at the next focus.
    QString last_offered_;
};
