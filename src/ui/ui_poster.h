#pragma once

#include <QObject>
#include <functional>
#include <memory>
#include <mutex>

// The one way from a worker thread to the UI thread: closures queued to a
// context object and run there in the order posted. Once detached, posting
// does nothing, so workers that outlive the window never reach it.
class UiPoster {
public:
    explicit UiPoster(QObject* context) : context_(context) {}

    void post(std::function<void()> fn) {
        std::lock_guard lock(mutex_);
        if (context_) QMetaObject::invokeMethod(context_, std::move(fn), Qt::QueuedConnection);
    }

    void detach() {
        std::lock_guard lock(mutex_);
        context_ = nullptr;
    }

private:
    std::mutex mutex_;
    QObject* context_;
};
