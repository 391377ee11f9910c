/*
 * Drives the main window's deferred start-up against a throw-away directory tree, with one table
 * row per settings file. Each run writes Corvantis.ini from the row with $DATA, $OTHER and
 * $MISSING expanded. It can also add STAFF.DAT or point TMPDIR at a missing directory, then calls
 * Startup once. It then compares the recorded message boxes, the termination flag and the session
 * and database settings with the row. Expected paths go through Expand and then Engine, because
 * the database reports them with backslashes. A second test checks the window built without
 * running start-up.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <cstdlib>
#include <fstream>
#include <ostream>

#include "app/main_window.h"
#include "app/message_boxes.h"
#include "app/settings_store.h"
#include "engine/base/engine_error.h"
#include "tests/app/form_test_util.h"

namespace corvantis {
namespace {

using TKind = TRecordedMessageBoxes::TKind;

// Every test calls this before building widgets, so the shared QApplication exists first.
QApplication& Application() { return FormApplication(); }

// The window with its start-up run by the test, recording the termination request.
class TestableForm : public TFormUserMaintenance {
 public:
  // TDeferStartup keeps the constructor from running start-up, so each test can write its settings
  // first and then call Startup itself.
  TestableForm(TSettingsStore& settings, TMessageBoxes& messages)
      : TFormUserMaintenance(settings, messages, TDeferStartup{}) {
    // A no-op, so a row that expects termination keeps running to its checks instead of ending the
    // test process; TerminateRequested() still reports the request.
    request_terminate_ = [] {};
  }
  using TFormUserMaintenance::Startup;
};

// One start-up scenario: the settings it writes, the files it prepares and everything the window
// should show and set afterwards.
struct StartupCase {
  const char* name;
  const char* ini;    // "$DATA" stands for the data directory, "$MISSING" for none
  bool create_staff;  // STAFF.DAT (upper case) in the data directory
  bool missing_temp;  // TMPDIR names a directory that does not exist
  std::vector<std::pair<TKind, std::string>> messages;  // "$DIR" = the stored directory
  // Expected TerminateRequested(); SettingsValid() must be its opposite.
  bool terminate;
  // Selects the remote checks (session type, server address, buffer sizes) instead of the local
  // ones (connected and active).
  bool remote;
  const char* directory;  // expected Directory; "$DATA" / "$OTHER" as in the ini
  // Read only for remote rows: true expects rtInternet, false expects rtLAN.
  bool internet;
};

// A row prints as its name: the test listing shows it, and CTest's test names carry it.
void PrintTo(const StartupCase& c, std::ostream* os) { *os << c.name; }

class StartupTest : public ::testing::TestWithParam<StartupCase> {
 protected:
  // Each test gets a fresh root holding data/ and other/, so files written by one row never reach
  // another.
  void SetUp() override {
    Application();
    char tmpl[] = "/tmp/corvantis-startup-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    data_ = root_ + "/data";
    other_ = root_ + "/other";
    ASSERT_EQ(::mkdir(data_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(other_.c_str(), 0755), 0);
    // The mixed-case Staff.dat lets rows whose alias points at $OTHER pass the staff check without
    // create_staff, as AliasOnlyUnderCorvanTis expects.
    std::ofstream(other_ + "/Staff.dat") << "x";
    // TMPDIR is saved here because a missing_temp row overwrites it, and TearDown must put back
    // exactly what was there, including its absence.
    const char* tmpdir = std::getenv("TMPDIR");
    saved_tmpdir_ = tmpdir ? tmpdir : "";
    had_tmpdir_ = tmpdir != nullptr;
  }
  void TearDown() override {
    if (had_tmpdir_) {
      ::setenv("TMPDIR", saved_tmpdir_.c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    std::system(("rm -rf '" + root_ + "'").c_str());
  }

  // Each search restarts at position 0, so a replacement must never contain its own token, or the
  // loop would not end.
  std::string Expand(std::string text) const {
    auto replace = [&](const std::string& from, const std::string& to) {
      for (std::size_t at; (at = text.find(from)) != std::string::npos;)
        text.replace(at, from.size(), to);
    };
    replace("$MISSING", root_ + "/missing");
    replace("$DATA", data_);
    replace("$OTHER", other_);
    return text;
  }
  // Turns the path into the engine's form, for example /tmp/corvantis-startup-ab12cd/data becomes
  // \tmp\corvantis-startup-ab12cd\data.
  static std::string Engine(std::string path) {
    for (char& c : path) {
      if (c == '/') c = '\\';
    }
    return path;
  }

  std::string root_, data_, other_, saved_tmpdir_;
  bool had_tmpdir_ = false;
};

TEST_P(StartupTest, Runs) {
  const StartupCase& c = GetParam();
  const std::string ini_path = root_ + "/Corvantis.ini";
  // The ini sits in root_, beside data/ and other/, so no alias can point at the directory that
  // holds the settings.
  std::ofstream(ini_path) << Expand(c.ini);
  if (c.create_staff) std::ofstream(data_ + "/STAFF.DAT") << "x";
  if (c.missing_temp) ::setenv("TMPDIR", (root_ + "/notemp").c_str(), 1);

  TIniSettingsStore settings(QString::fromStdString(ini_path));
  TRecordedMessageBoxes messages;
  TestableForm form(settings, messages);
  // Stays 0 when Startup throws nothing; local rows require exactly that.
  std::uint16_t error = 0;
  try {
    form.Startup();
  } catch (const tabula::ETabulaEngineError& e) {
    error = e.ErrorCode();
  }

  // An empty expectation stays empty, and a literal such as C:\Corvantis\Data has no slash and
  // passes through unchanged.
  const std::string directory = Engine(Expand(c.directory));
  std::vector<std::pair<TKind, std::string>> expected;
  for (const auto& [kind, text] : c.messages) {
    std::string t = text;
    // 4 is the length of "$DIR".
    for (std::size_t at; (at = t.find("$DIR")) != std::string::npos;) t.replace(at, 4, directory);
    // "$TEMP" (5 characters) becomes the missing temp directory in engine form, with its trailing
    // backslash.
    for (std::size_t at; (at = t.find("$TEMP")) != std::string::npos;) {
      t.replace(at, 5, Engine(root_ + "/notemp/"));
    }
    expected.emplace_back(kind, t);
  }
  std::vector<std::pair<TKind, std::string>> shown;
  for (const auto& entry : messages.entries) shown.emplace_back(entry.kind, entry.text);
  // The whole sequence is compared, so an extra, missing or reordered box fails the row.
  EXPECT_EQ(shown, expected);
  EXPECT_EQ(form.TerminateRequested(), c.terminate);
  EXPECT_EQ(form.SettingsValid(), !c.terminate);

  tabula::TTabulaSession& session = form.TabulaSession1();
  tabula::TTabulaDatabase& database = form.TabulaDatabase1();
  EXPECT_EQ(database.Directory(), directory);
  EXPECT_EQ(database.SessionName(), "TabulaSession1");
  // Remote rows expect the undoubled sizes, 16384 and 8192, half of the 32768 and 16384 that local
  // rows get.
  if (c.remote) {
    EXPECT_EQ(session.SessionType(), tabula::stRemote);
    EXPECT_EQ(error, tabula::TABULA_REMOTECONNECT) << "the server client is not built yet";
    EXPECT_EQ(session.RemoteUser(), "kervaldo");
    EXPECT_EQ(session.RemotePassword(), "kervaldo");
    EXPECT_EQ(session.RemoteType(), c.internet ? tabula::rtInternet : tabula::rtLAN);
    EXPECT_EQ(session.RemoteAddress(), "10.9.8.7");
    EXPECT_EQ(session.DataBufferSize(), 16384);
    EXPECT_EQ(session.BlobBufferCount(), 8192);
    EXPECT_EQ(database.RemoteDatabase(), "Corvantis");
  } else {
    EXPECT_EQ(error, 0);
    EXPECT_EQ(session.SessionType(), tabula::stLocal);
    EXPECT_TRUE(database.Connected());
    EXPECT_TRUE(session.Active());
  }
  // A handler that failed skipped the rest of its body, the doubling among it.
  bool handler_failed = false;
  for (const auto& entry : messages.entries) handler_failed |= entry.kind == TKind::kMessage;
  // Remote rows and rows with a failed handler are left out, because neither reaches the doubling.
  if (!c.remote && !handler_failed) {
    EXPECT_EQ(session.DataBufferSize(), 32768);
    EXPECT_EQ(session.DataBufferCount(), 16384);
    EXPECT_EQ(session.IndexBufferSize(), 32768);
    EXPECT_EQ(session.BlobBufferSize(), 65536);
    EXPECT_EQ(session.BlobBufferCount(), 16384);
    EXPECT_EQ(session.DataSession()->DataBufferSize(), 32768);
  }
  // The private directory keeps the missing path that was given, rather than falling back to
  // another one.
  if (c.missing_temp) {
    EXPECT_EQ(session.PrivateDir(), Engine(root_ + "/notemp/"));
  }
}

// The four texts are compared character for character, line-break characters included.
const char* kB =
    "The Corvantis database:\r\n$DIR\r\ndoes not appear to be valid. "
    "Corvantis will now terminate...";
const char* kC =
    "The Corvantis database:\r\n$DIR\r\ndoes not appear to be pointing to "
    "Corvantis data. Corvantis will now terminate...";
const char* kA =
    "The Corvantis database has not been defined. The application can not "
    "continue. Corvantis will now terminate...";
const char* kD =
    "The Windows Temp directory on this machine\n\r($TEMP)\n\r does not exist. "
    "Corvantis will run but most likely not function properly!";

// Fields in order: name, ini, create_staff, missing_temp, messages, terminate, remote, directory,
// internet. For example, only an exact "C" selects remote mode, while "c" and " C" stay local.
// Only "Internet" gives rtInternet. The preferred alias key differs by mode.
INSTANTIATE_TEST_SUITE_P(
    Settings, StartupTest,
    ::testing::Values(
        StartupCase{"LocalWithAlias",
                    "[Alias]\nCorvantis=$DATA\n",
                    true,
                    false,
                    {},
                    false,
                    false,
                    "$DATA",
                    false},
        StartupCase{"LowercaseCIsLocal",
                    "[Mode]\nCorvantis=c\n[Alias]\nCorvantis=$DATA\n",
                    true,
                    false,
                    {},
                    false,
                    false,
                    "$DATA",
                    false},
        StartupCase{"CWithBlankIsLocal",
                    "[Mode]\nCorvantis=\" C\"\n[Alias]\nCorvantis=$DATA\n",
                    true,
                    false,
                    {},
                    false,
                    false,
                    "$DATA",
                    false},
        StartupCase{"AliasOnlyUnderCorvanTis",
                    "[Alias]\nCorvan%20Tis=$OTHER\n",
                    false,
                    false,
                    {},
                    false,
                    false,
                    "$OTHER",
                    false},
        StartupCase{"LocalPrefersCorvantis",
                    "[Alias]\nCorvantis=$DATA\nCorvan%20Tis=$OTHER\n",
                    true,
                    false,
                    {},
                    false,
                    false,
                    "$DATA",
                    false},
        StartupCase{"MissingDirectoryIsB",
                    "[Alias]\nCorvantis=$MISSING\n",
                    false,
                    false,
                    {{TKind::kError, kB}},
                    true,
                    false,
                    "$MISSING",
                    false},
        StartupCase{"MissingStaffIsC",
                    "[Alias]\nCorvantis=$DATA\n",
                    false,
                    false,
                    {{TKind::kError, kC}},
                    true,
                    false,
                    "$DATA",
                    false},
        StartupCase{"NoAliasIsA", "", false, false, {{TKind::kError, kA}}, true, false, "", false},
        StartupCase{"MissingTempIsDAndGoesOn",
                    "[Alias]\nCorvantis=$DATA\n",
                    true,
                    true,
                    {{TKind::kError, kD}},
                    false,
                    false,
                    "$DATA",
                    false},
        StartupCase{"WrongTypeIsShownAndSwallowed",
                    "[Mode]\nCorvantis=a, b\n",
                    false,
                    false,
                    {{TKind::kMessage, "Invalid data type for 'Corvantis'"},
                     {TKind::kMessage, "Invalid data type for 'Corvantis'"}},
                    false,
                    false,
                    "C:\\Corvantis\\Data",
                    false},
        StartupCase{"RemotePrefersCorvanTis",
                    "[Mode]\nCorvantis=C\n[Server IP]\nCorvantis=10.9.8.7\n[Connection]\n"
                    "Corvantis=Internet\n[Alias]\nCorvantis=$DATA\nCorvan%20Tis=$OTHER\n",
                    false,
                    false,
                    {},
                    false,
                    true,
                    "$OTHER",
                    true},
        StartupCase{"RemoteLowercaseInternetIsLan",
                    "[Mode]\nCorvantis=C\n[Server IP]\nCorvantis=10.9.8.7\n[Connection]\n"
                    "Corvantis=internet\n[Alias]\nCorvantis=$MISSING\n",
                    false,
                    false,
                    {},
                    false,
                    true,
                    "$MISSING",
                    false},
        StartupCase{"RemoteWithoutAliasIsA",
                    "[Mode]\nCorvantis=C\n[Server IP]\nCorvantis=10.9.8.7\n",
                    false,
                    false,
                    {{TKind::kError, kA}},
                    true,
                    true,
                    "",
                    false}),
    [](const ::testing::TestParamInfo<StartupCase>& info) { return std::string(info.param.name); });

// Builds the window without calling Startup and checks the state it has before any start-up.
TEST(StartupWindowTest, TitleAndCaption) {
  Application();
  // The path does not exist; the settings are never read here, because start-up is deferred.
  TIniSettingsStore settings(QStringLiteral("/nonexistent/Corvantis.ini"));
  TRecordedMessageBoxes messages;
  TestableForm form(settings, messages);
  EXPECT_EQ(form.windowTitle().toStdString(), kMainWindowCaption);
  EXPECT_FALSE(form.TabulaDatabase1().Connected()) << "nothing opens before loading ends";
}

}  // namespace
}  // namespace corvantis
