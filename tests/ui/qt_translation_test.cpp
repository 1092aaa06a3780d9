/*
 * Installs the translation on the running application, then reads the texts of a message box's
 * buttons and of a line edit's context menu. The translator has to be in place before these
 * widgets are built, and is taken out again at the end.
 */
#include <QApplication>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTranslator>
#include <gtest/gtest.h>
#include <memory>

#include "ui/qt_translation.h"

namespace {

// Qt's own texts: the buttons of every message box and the entries' menu.
TEST(QtTranslation, StandardTextsAreChinese) {
    QTranslator* translator = install_qt_translation(*qApp);
    ASSERT_NE(translator, nullptr) << "qtbase_zh_CN.qm is missing (package qt6-translations-l10n)";

    QMessageBox box;
    box.setStandardButtons(QMessageBox::Ok | QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
    EXPECT_EQ(box.button(QMessageBox::Ok)->text().toStdString(), "确定");
    EXPECT_EQ(box.button(QMessageBox::Yes)->text().toStdString(), "是(&Y)");
    EXPECT_EQ(box.button(QMessageBox::No)->text().toStdString(), "否(&N)");
    EXPECT_EQ(box.button(QMessageBox::Cancel)->text().toStdString(), "取消");

    QLineEdit entry;
    // The caller owns the menu this returns, hence the unique_ptr.
    std::unique_ptr<QMenu> menu(entry.createStandardContextMenu());
    ASSERT_FALSE(menu->actions().isEmpty());
    // Either spelling of "undo" passes, and just the start is compared because a mnemonic or
    // shortcut may follow.
    EXPECT_TRUE(menu->actions().first()->text().startsWith(QStringLiteral("撤消")) ||
                menu->actions().first()->text().startsWith(QStringLiteral("撤销")))
        << menu->actions().first()->text().toStdString();

    QCoreApplication::removeTranslator(translator);
    delete translator;
}

}  // namespace
