#include "ui/address_intake.h"

#include <QClipboard>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLineEdit>
#include <QMimeData>
#include <QRegularExpression>
#include <QUrl>
#include <QWidget>

#include "config_manager/config_manager.h"
#include "downloader/quorlin_downloader.h"

namespace {

bool is_web_address(const QUrl& url) {
    return url.isValid() && !url.host().isEmpty() &&
           (url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http"));
}

// One line without inner blanks: a sentence that merely contains an address
// is not an address.
QUrl single_address(const QString& text) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty() || trimmed.contains(QRegularExpression(QStringLiteral("\\s")))) return {};
    return QUrl(trimmed, QUrl::StrictMode);
}

}  // namespace

AddressIntake::AddressIntake(QWidget* window, QLineEdit* url_entry)
    : QObject(window), window_(window), url_entry_(url_entry) {
    window_->setAcceptDrops(true);
    window_->installEventFilter(this);
    // The field's own drop would insert into what is there; a dropped address
    // replaces it as everywhere else on the window.
    url_entry_->installEventFilter(this);
}

QString AddressIntake::dropped_address(const QMimeData& data) {
    if (data.hasUrls()) {
        // Several files dragged from a browser: one line each.
        QStringList addresses;
        for (const QUrl& url : data.urls()) {
            if (is_web_address(url)) addresses << url.toString();
        }
        return addresses.join(QLatin1Char('\n'));
    }
    if (data.hasText()) {
        // A list of addresses keeps its lines, so a line that is no address
        // can be named by its number when the downloads start.
        const QString text = data.text().trimmed();
        for (const QString& word : text.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts)) {
            if (is_web_address(single_address(word))) return text;
        }
    }
    return {};
}

bool AddressIntake::is_hub_address(const QString& text) {
    const QUrl url = single_address(text);
    if (!is_web_address(url)) return false;
    const QString host = url.host().toLower();
    return host == QLatin1String(HUB_HOST) || host == QLatin1String(ConfigManager::DEFAULT_MIRROR_URL);
}

void AddressIntake::offer_clipboard() {
    if (!url_entry_->text().isEmpty()) return;
    const QString text = QGuiApplication::clipboard()->text().trimmed();
    if (text == last_offered_ || !is_hub_address(text)) return;
    last_offered_ = text;
    url_entry_->setText(text);
    url_entry_->selectAll();
    url_entry_->setFocus();
}

bool AddressIntake::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
        case QEvent::KeyPress:
            // Pasted lines stay lines (one address each), whatever the
            // line edit would do with their breaks.
            if (watched == url_entry_ && static_cast<QKeyEvent*>(event)->matches(QKeySequence::Paste)) {
                const QString text = QGuiApplication::clipboard()->text();
                if (on_address && on_address(text.trimmed())) return true;
                if (!text.contains(QLatin1Char('\n'))) return false;
                url_entry_->insert(text.trimmed());
                return true;
            }
            return false;
        case QEvent::DragEnter:
        case QEvent::DragMove: {
            auto* drag = static_cast<QDragMoveEvent*>(event);
            if (dropped_address(*drag->mimeData()).isEmpty()) return false;
            drag->acceptProposedAction();
            return true;
        }
        case QEvent::Drop: {
            auto* drop = static_cast<QDropEvent*>(event);
            const QString address = dropped_address(*drop->mimeData());
            if (address.isEmpty()) return false;
            drop->acceptProposedAction();
            if (on_address && on_address(address)) return true;
            url_entry_->setText(address);
            url_entry_->setFocus();
            window_->activateWindow();
            return true;
        }
        case QEvent::WindowActivate:
            if (watched == window_) offer_clipboard();
            return false;
        default:
            return false;
    }
}
