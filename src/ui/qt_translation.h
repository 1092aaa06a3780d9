#pragma once

class QCoreApplication;
class QTranslator;

// Installs Qt's own Simplified Chinese texts (standard buttons, the folder
// chooser, the entries' context menus) from Qt's translations folder. The
// window is Chinese whatever the system locale says, so this does not look
// at the locale. Returns the installed translator, owned by `app`, or null
// when the translation is not installed.
QTranslator* install_qt_translation(QCoreApplication& app);
