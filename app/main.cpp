// corvantis-admin: the Corvantis user administration tool.
//
//   corvantis-admin [--settings <file>] [--screenshot <directory>]
//
// --settings names the connection settings file (else $CORVANTIS_SETTINGS, else the user's
// configuration directory); see the README for its layout. --screenshot shows the window, saves
// its "Edit" and "Browse" pages as edit-page.png and browse-page.png in the directory and ends
// (scripts/screenshot runs it under Xvfb).
#include <QApplication>
#include <QDir>
#include <QStringList>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "app/main_window.h"
#include "app/message_boxes.h"
#include "app/settings_store.h"
#include "ui/page_control.h"

namespace {

QString OptionValue(const QStringList& arguments, const QString& name) {
  const qsizetype at = arguments.indexOf(name);
  return at >= 0 && at + 1 < arguments.size() ? arguments.at(at + 1) : QString();
}

// Saves both pages of the shown window into `directory`; false when a file could not be written.
bool SaveScreenshots(corvantis::TFormUserMaintenance& window, const QString& directory) {
  QDir().mkpath(directory);
  bool ok = true;
  const char* names[] = {"edit-page.png", "browse-page.png"};
  for (int page = 0; page < 2; ++page) {
    window.PageControl1().SetActivePageIndex(page);
    QApplication::processEvents();
    const QString path = QDir(directory).filePath(QString::fromLatin1(names[page]));
    if (!window.grab().save(path)) {
      std::fprintf(stderr, "corvantis-admin: cannot write %s\n", path.toLocal8Bit().constData());
      ok = false;
    }
  }
  window.PageControl1().SetActivePageIndex(0);
  return ok;
}

}  // namespace

int main(int argc, char* argv[]) {
  // --help needs no display: answered before the application connects to one.
  bool help = false;
  for (int i = 1; i < argc; ++i) {
    help |= std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0;
  }
  if (help) {
    std::printf(
        "usage: corvantis-admin [--settings FILE] [--screenshot DIRECTORY]\n"
        "  Edits the staff records of Staff.dat in the Corvantis database.\n"
        "  --settings FILE         the connection settings (else $CORVANTIS_SETTINGS, else\n"
        "                          the user's configuration directory); see the README.\n"
        "  --screenshot DIRECTORY  saves the Edit and Browse pages as PNG files and ends.\n");
    return EXIT_SUCCESS;
  }
  QApplication app(argc, argv);
  QApplication::setApplicationName(QString::fromLatin1(corvantis::kApplicationTitle));

  const QStringList arguments = QApplication::arguments();
  QString settings_path = OptionValue(arguments, QStringLiteral("--settings"));
  if (settings_path.isEmpty()) settings_path = corvantis::TIniSettingsStore::DefaultLocation();
  const QString screenshot_directory = OptionValue(arguments, QStringLiteral("--screenshot"));

  corvantis::TIniSettingsStore settings(settings_path);
  corvantis::TQtMessageBoxes messages(nullptr);
  std::unique_ptr<corvantis::TFormUserMaintenance> window;
  try {
    window = std::make_unique<corvantis::TFormUserMaintenance>(settings, messages);
  } catch (const std::exception& error) {
    // The application's standard error display: the opening failed, nothing to show.
    messages.ShowError(error.what());
    return EXIT_FAILURE;
  }
  window->show();
  if (!screenshot_directory.isEmpty()) {
    int result = EXIT_FAILURE;
    QTimer::singleShot(500, window.get(), [&] {
      result = SaveScreenshots(*window, screenshot_directory) ? EXIT_SUCCESS : EXIT_FAILURE;
      app.quit();
    });
    app.exec();
    return result;
  }
  return app.exec();
}
