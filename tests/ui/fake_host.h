#pragma once

#include <QPointer>
#include <QString>
#include <QStringList>
#include <deque>
#include <vector>

#include "ui/desktop_host.h"

// Answers the window's message boxes and launches from a script and
// records what was asked.
class FakeHost : public DesktopHost {
public:
    struct Box {
        QString kind;  // "information", "warning", "error", "question"
        QString title;
        QString text;
    };

    std::vector<Box> boxes;
    std::deque<bool> answers;      // for questions; "no" when empty
    std::deque<int> choices;       // for choose(); the last choice (cancel) when empty
    QString folder_to_choose;      // empty: the user cancels
    bool open_folder_works = true;
    std::vector<QStringList> launches;  // program first, then its arguments
    // Programs still running, oldest first; finish_launch answers for one.
    std::deque<std::pair<QPointer<QObject>, ProgramDone>> running;
    std::vector<QString> opened_folders;
    bool press_action = false;  // closes boxes with an extra button by that button
    QString clipboard;
    std::vector<std::pair<QString, QString>> notifications;  // title, body

    void information(QWidget*, const QString& title, const QString& text) override {
        boxes.push_back({"information", title, text});
    }
    void warning(QWidget*, const QString& title, const QString& text) override {
        boxes.push_back({"warning", title, text});
    }
    void error(QWidget*, const QString& title, const QString& text) override { boxes.push_back({"error", title, text}); }
    bool question(QWidget*, const QString& title, const QString& text) override {
        boxes.push_back({"question", title, text});
        if (answers.empty()) return false;
        const bool answer = answers.front();
        answers.pop_front();
        return answer;
    }
    int choose(QWidget*, const QString& title, const QString& text, const QStringList& buttons) override {
        boxes.push_back({"choose:" + buttons.join('/'), title, text});
        if (choices.empty()) return static_cast<int>(buttons.size()) - 1;
        const int choice = choices.front();
        choices.pop_front();
        return choice;
    }
    QString choose_folder(QWidget*, const QString& start) override {
        chooser_start = start;
        return folder_to_choose;
    }
    QString chooser_start;
    void run_program(QObject* context, const QString& program, const QStringList& arguments,
                     ProgramDone done) override {
        launches.push_back(QStringList{program} + arguments);
        running.emplace_back(context, std::move(done));
    }
    // The oldest running program ends; as with the real host, nothing is
    // reported once its context is gone.
    void finish_launch(bool ok, const QString& error = {}) {
        auto [context, done] = std::move(running.front());
        running.pop_front();
        if (context) done(ok, error);
    }
    void notify(QWidget*, const QString& title, const QString& body) override {
        notifications.push_back({title, body});
    }
    bool open_folder(const QString& folder, QString* error) override {
        opened_folders.push_back(folder);
        if (!open_folder_works && error) *error = QStringLiteral("no handler");
        return open_folder_works;
    }
    bool information_with_action(QWidget*, const QString& title, const QString& text, const QString& action) override {
        boxes.push_back({"information+" + action, title, text});
        return press_action;
    }
    void set_clipboard_text(const QString& text) override { clipboard = text; }
};
