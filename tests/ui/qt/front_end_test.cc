// The window front end over a real Coordinator on loopback addresses of its own (kWindow* rows):
// start-up without a display, "Call for slaves..." and the Exit buttons against a scripted
// slave socket, and requests through the New Request dialog up to their preview windows.
#include <httplib.h>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "platform/socket.h"
#include "ui/http/http_front_end.h"
#include "ui/qt/new_request_dialog.h"
#include "ui/qt/window_front_end.h"
#include "ui_testkit.h"
#include "wire/protocol.h"

namespace dryx::uitest {
namespace {

// Upper bound in milliseconds shared by socket receives, polled window checks and the child's
// start and exit. A passing run rarely gets near it, because the waits end as soon as their
// condition holds.
constexpr int kWaitMs = 20000;
// First argument that makes this same test binary act as the program under test; main compares
// argv[1] with it before anything from Qt is created.
constexpr const char* kRunFrontEndChild = "--run-front-end";

// The parse result is dropped, so callers must pass well-formed dotted text; a bad address is not
// reported here.
uint32_t Address(const char* dotted) {
  uint32_t a = 0;
  (void)ParseDottedAddress(dotted, a);
  return a;
}

// A slave's UDP socket on its own loopback address, answered by the test.
class ScriptedSlave {
 public:
  // A constructor cannot return the failure, so a failed bind only leaves the socket null. Check
  // ok() before any other call, since both methods dereference the socket.
  explicit ScriptedSlave(const char* address) : address_(Address(address)) {
    UdpOptions options;
    options.bind = true;
    options.local = {address_, kSlaveUdpPort};
    int error = 0;
    socket_ = PosixNet().OpenUdp(options, error);
  }
  [[nodiscard]] bool ok() const { return socket_ != nullptr; }
  // The next Datagram's type, or 0 when none came within the bound.
  uint32_t ReceiveType() {
    Datagram d;
    // The test thread waits here without running the Qt event loop, so the expected datagram has
    // to leave without further help from window events.
    const ReceiveFromResult r = socket_->ReceiveFrom(d.bytes, kWaitMs);
    // Timeout, socket error and a datagram of the wrong size all collapse into 0. Comparing the
    // result with an expected nonzero type therefore fails in each of these cases.
    if (r.error != 0 || r.bytes != kDatagramSize) return 0;
    return d.type();
  }
  // The hello leaves from the socket bound to the slave's own address, which is how the
  // coordinator's list can show that address. The power travels in the datagram's argument: 150
  // here appears as "power = 150" in the slave list.
  void SayHello(uint32_t coordinator, uint32_t power) {
    Datagram hello = MakeDatagram(kSlaveHello);
    hello.set_argument(power);
    (void)socket_->SendTo(hello.bytes, {coordinator, kCoordinatorUdpPort});
  }

 private:
  uint32_t address_;
  std::unique_ptr<DatagramSocket> socket_;
};

// Only a pointer to the log is stored, so console must outlive whatever uses the options. Normal
// and error lines share it, which lets a test search one text for both.
CoordinatorOptions LoopbackOptions(const char* bind, const char* broadcast, Log& console) {
  CoordinatorOptions options;
  options.bind_address = Address(bind);
  options.broadcast_address = Address(broadcast);
  options.log = &console;
  options.errors = &console;
  return options;
}

}  // namespace

// Qt Test runs the private slots, feeding each from its _data slot where there is one. A failed
// QVERIFY or QCOMPARE returns from the slot at once, so cleanup is left to the destructors of
// locals wherever possible.
class FrontEndTest : public QObject {
  Q_OBJECT

 private slots:
  void displayIsFoundFromTheEnvironment_data() {
    QTest::addColumn<QByteArray>("display");
    QTest::addColumn<QByteArray>("wayland");
    QTest::addColumn<QByteArray>("platform");
    QTest::addColumn<bool>("configured");
    QTest::newRow("nothing") << QByteArray() << QByteArray() << QByteArray() << false;
    QTest::newRow("all empty") << QByteArray("") << QByteArray("") << QByteArray("") << false;
    QTest::newRow("X") << QByteArray(":0") << QByteArray() << QByteArray() << true;
    QTest::newRow("Wayland") << QByteArray() << QByteArray("wayland-0") << QByteArray() << true;
    QTest::newRow("offscreen") << QByteArray() << QByteArray() << QByteArray("offscreen") << true;
  }
  void displayIsFoundFromTheEnvironment() {
    QFETCH(QByteArray, display);
    QFETCH(QByteArray, wayland);
    QFETCH(QByteArray, platform);
    QFETCH(bool, configured);
    // Keeps an unset variable apart from an empty one: a null QByteArray becomes nullptr, while
    // QByteArray("") becomes a pointer to an empty string. The pointers stay valid because they
    // refer to the fetched locals.
    auto value = [](const QByteArray& v) { return v.isNull() ? nullptr : v.constData(); };
    QCOMPARE(DisplayConfigured(value(display), value(wayland), value(platform)), configured);
  }

  void localXDisplayMustAnswer() {
    // An X server's socket, in the abstract namespace as X servers also listen there.
    const std::string name = "/tmp/.X11-unix/X4711";
    const int server = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    QVERIFY(server >= 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address was zero-initialised, so sun_path[0] stays 0, which is what marks a Linux
    // abstract name. The name proper therefore starts at byte 1.
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    // In the abstract namespace every byte counted by the length belongs to the name. The length
    // is the offset of sun_path plus 1 plus 20 characters; passing sizeof(address) would bind a
    // different name padded with zeros.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    const bool listening =
        bind(server, reinterpret_cast<sockaddr*>(&address), length) == 0 && listen(server, 4) == 0;
    // Closed before the check below, because a failing QVERIFY returns and would leak the
    // descriptor.
    if (!listening) close(server);
    QVERIFY(listening);
    QVERIFY(XDisplayReachable(":4711"));
    QVERIFY(XDisplayReachable(":4711.0"));
    QVERIFY(XDisplayReachable("unix:4711"));
    // An abstract name vanishes with its last descriptor and leaves no file to unlink, so the same
    // display must stop answering right away.
    close(server);
    QVERIFY(!XDisplayReachable(":4711"));
    QVERIFY(!XDisplayReachable(""));
    QVERIFY(XDisplayReachable("otherhost:0"));  // not probed
  }

  void withoutDisplayTellsHowToUseTheConsole_data() {
    QTest::addColumn<QByteArray>("display");
    QTest::newRow("none named") << QByteArray();
    QTest::newRow("an X display that does not answer") << QByteArray(":4712");
  }
  void withoutDisplayTellsHowToUseTheConsole() {
    QFETCH(QByteArray, display);
    std::vector<std::string> set;
    // The null row adds nothing, so DISPLAY stays unset in the child; the other row names a
    // display that has no server.
    if (!display.isNull()) set.push_back("DISPLAY=" + display.toStdString());
    // Runs this executable again as the front end. The display variables are removed first,
    // because the test run itself may have a desktop or the offscreen platform in its environment.
    const ChildRun child = RunChild(
        {.args = {QCoreApplication::applicationFilePath().toStdString(), kRunFrontEndChild},
         .unset_env = {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"},
         .set_env = set},
        "", std::chrono::seconds(60));
    QVERIFY(child.exit_code.has_value());
    QCOMPARE(*child.exit_code, 2);
    QVERIFY2(child.errors.find("dryx-coordinator --console") != std::string::npos,
             child.errors.c_str());
    // The advice belongs on the error stream alone; standard output must stay empty.
    QCOMPARE(QString::fromStdString(child.output), QString());
  }

  void stopSignalShutsDownCleanly_data() {
    QTest::addColumn<int>("signo");
    QTest::newRow("SIGINT") << int{SIGINT};
    QTest::newRow("SIGTERM") << int{SIGTERM};
  }
  void stopSignalShutsDownCleanly() {
    QFETCH(int, signo);
    std::string error;
    // Start waits for the ready text, so the signal is sent only once the coordinator has reported
    // its listening port. Merging the streams puts every line checked below into one output.
    auto child = testing::ChildProcess::Start(
        {.args = {QCoreApplication::applicationFilePath().toStdString(), kRunFrontEndChild},
         .merge_errors = true,
         .set_env = {"QT_QPA_PLATFORM=offscreen"},
         .ready_text = "UDP port 14896.",
         .ready_timeout = std::chrono::milliseconds(kWaitMs)},
        error);
    QVERIFY2(child != nullptr, error.c_str());
    child->Signal(signo);
    const std::optional<int> code = child->WaitForExit(std::chrono::milliseconds(kWaitMs));
    QVERIFY(code.has_value());
    QVERIFY(!child->EndedBySignal());  // it ended itself
    // The shell's convention for a signal, here returned by the process itself: SIGINT is 2 and
    // gives 130, SIGTERM is 15 and gives 143.
    QCOMPARE(*code, 128 + signo);
    const std::string out = child->output();
    QVERIFY2(out.find("Signal " + std::to_string(signo) + ": stopping the coordinator") !=
                 std::string::npos,
             out.c_str());
    QVERIFY2(out.find("Stopped.\n") != std::string::npos, out.c_str());
  }

  // The listening port taken (another coordinator on the address): the start fails, the
  // coordinator's line says why, and the message box shows that line.
  void startThatFailsShowsWhyInAMessageBox() {
    const std::string coordinator = testing::DottedAt(testing::Site::kWindowAnnounce, 3);
    UdpOptions taken;
    taken.bind = true;
    taken.local = {Address(coordinator.c_str()), kCoordinatorUdpPort};
    int error = 0;
    // Holds the coordinator's address and port until the test returns, so the bind inside Start()
    // finds them in use.
    const std::unique_ptr<DatagramSocket> rival = PosixNet().OpenUdp(taken, error);
    QVERIFY(rival != nullptr);
    CaptureLog console;
    CoordinatorOptions options = LoopbackOptions(coordinator.c_str(), coordinator.c_str(), console);
    const std::string line =
        "Cannot listen on " + coordinator + ", UDP port 14896: Address already in use.";
    QString shown;
    QString caption;
    {
      WindowFrontEnd front_end(options);
      QVERIFY(!front_end.Start());
      QVERIFY(!front_end.panel().isVisible());
      QCOMPARE(front_end.start_failure(), QString::fromStdString(line));
      QVERIFY(console.HasLine(line));
      QVERIFY(!console.HasLineContaining("Listening on"));
      // The box is modal: it is read and closed from the event loop it runs.
      QTimer closer;
      closer.setInterval(10);
      // ShowStartFailure does not return until the box is closed, so this timer does the reading
      // and closing from inside the box's event loop. Ticks before the box is up find no active
      // QMessageBox and just wait for the next one. The timer stops before answering, so the box
      // is answered once, and the texts are copied while it still exists.
      QObject::connect(&closer, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr) return;
        closer.stop();
        shown = box->text();
        caption = box->windowTitle();
        Answer(*box, QMessageBox::Ok);
      });
      // Has to run before the modal call, since no later statement is reached while the box is
      // open.
      closer.start();
      ShowStartFailure(front_end.start_failure());
    }
    // Compared out here because a failing QCOMPARE inside the lambda would return only from the
    // lambda.
    QCOMPARE(shown, QString::fromStdString(line));
    QCOMPARE(caption, QStringLiteral("dRyx: the coordinator could not start"));
  }

  void callForSlavesListsTheSlaveThatAnswersAndExitTellsIt() {
    const std::string coordinator = testing::DottedAt(testing::Site::kWindowAnnounce, 1);
    const std::string slave_address = testing::DottedAt(testing::Site::kWindowAnnounce, 2);
    ScriptedSlave slave(slave_address.c_str());
    QVERIFY(slave.ok());
    CaptureLog console;
    // The slave's address serves as the broadcast address, so a call for slaves reaches just the
    // scripted socket.
    WindowFrontEnd front_end(LoopbackOptions(coordinator.c_str(), slave_address.c_str(), console));
    // A count rather than a flag, so a second exit callback would fail the test too.
    int exits = 0;
    front_end.SetOnExit([&exits] { ++exits; });
    QVERIFY(front_end.Start());
    ControlPanel& panel = front_end.panel();
    QVERIFY(panel.isVisible());

    QTest::mouseClick(panel.call_button(), Qt::LeftButton);
    QCOMPARE(slave.ReceiveType(), uint32_t{kCallSlaves});
    slave.SayHello(Address(coordinator.c_str()), 150);
    // The hello arrives asynchronously; this macro keeps processing events while it polls the
    // list.
    QTRY_COMPARE_WITH_TIMEOUT(
        Lines(*panel.list(ListId::kSlaves)),
        QStringList{QString::fromStdString(slave_address + ", power = 150 [IDLE]")}, kWaitMs);
    // Refreshed by hand, so the status check depends on no timer.
    panel.RefreshStatus();
    QVERIFY(panel.status_line()->text().startsWith(QStringLiteral("Slaves: 1 ")));

    QTest::mouseClick(panel.exit_kill_button(), Qt::LeftButton);
    QCOMPARE(slave.ReceiveType(), uint32_t{kQuitAndKill});
    // Checked without polling: the exit callback must have run, and the panel must be hidden, by
    // the time the click has been handled.
    QCOMPARE(exits, 1);
    QVERIFY(!panel.isVisible());
    QCOMPARE(front_end.coordinator().SlaveCount(), 0);
  }

  void requestWithoutSlavesWaitsPendingInItsWindow() {
    QTemporaryDir dir;
    const QString scene = dir.filePath("scene.ryx");
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the dialog uses it.
    std::ofstream(scene.toStdString()) << "camera {}\n";
    CaptureLog console;
    WindowFrontEnd front_end(
        LoopbackOptions(testing::DottedAt(testing::Site::kWindowPending, 0).c_str(),
                        testing::DottedAt(testing::Site::kWindowPending, 1).c_str(), console));
    QVERIFY(front_end.Start());
    ControlPanel& panel = front_end.panel();

    QTest::mouseClick(panel.new_request_button(), Qt::LeftButton);
    NewRequestDialog* dialog = panel.new_request_dialog();
    QVERIFY(dialog != nullptr);
    // Replaces the file chooser with a fixed answer, so the click on the add button needs no user.
    dialog->SetFilePicker([scene](QWidget*) { return scene; });
    QTest::mouseClick(dialog->add_file_button(), Qt::LeftButton);
    QCOMPARE(dialog->files_list()->count(), 1);
    dialog->width_edit()->setText("64");
    dialog->height_edit()->setText("48");
    QTest::mouseClick(dialog->ok_button(), Qt::LeftButton);
    // From here on the panel no longer has a dialog, so the local dialog pointer must not be used
    // again.
    QTRY_VERIFY_WITH_TIMEOUT(panel.new_request_dialog() == nullptr, kWaitMs);
    QVERIFY(panel.new_request_button()->isEnabled());

    QTRY_VERIFY_WITH_TIMEOUT(front_end.previews().window(1) != nullptr, kWaitMs);
    PreviewWindow* preview = front_end.previews().window(1);
    QCOMPARE(preview->windowTitle(), QStringLiteral("Request 1 (64x48)"));
    QCOMPARE(preview->view()->size(), QSize(64, 48));
    QTRY_COMPARE_WITH_TIMEOUT(Lines(*panel.list(ListId::kRequests)),
                              QStringList{"Request 1 (64x48) [PENDING]"}, kWaitMs);
    // Corners are inclusive: a 64x48 image ends at pixel (63,47), so this single job covers the
    // whole picture. With no slave to take it, it stays pending.
    QTRY_COMPARE_WITH_TIMEOUT(Lines(*panel.list(ListId::kJobs)),
                              QStringList{"Job 1 (0,0)->(63,47) of Request 1 [PENDING]"}, kWaitMs);
    // The dialog's lines around the file's line; the scheduler prints its own in between.
    const std::string printed = console.text();
    const size_t open = printed.find("New Request Dialog open...\n");
    const size_t selected =
        printed.find("Selected file: " + scene.toStdString() + " (scene.ryx)\n");
    const size_t closed = printed.find("New Request Dialog closed.\n");
    // A missing line gives npos, the largest size_t. If open or selected is missing, its "less
    // than" test fails; a missing closed would pass as the largest value, hence its separate
    // check.
    QVERIFY2(open < selected && selected < closed && closed != std::string::npos, printed.c_str());
    QVERIFY(preview->close());
    QVERIFY(front_end.previews().window(1) == nullptr);
  }

  // --http beside the windows: a request submitted through the web side opens its preview
  // window, the web side sees it, and it stops with the windows.
  void aWebSubmitOpensItsPreviewBesideTheWindows() {
    CaptureLog console;
    const std::string address = testing::DottedAt(testing::Site::kHttpWindows, 1);
    HttpSettings settings;
    settings.listen = {address, 8080};
    settings.token = "windows-and-web-token";
    // Declared before the front end, which receives a pointer to it, so it is destroyed after the
    // front end.
    HttpFrontEnd web(settings);
    WindowFrontEnd front_end(
        LoopbackOptions(address.c_str(), testing::DottedAt(testing::Site::kHttpWindows, 2).c_str(),
                        console),
        &web);
    QVERIFY(front_end.Start());
    QVERIFY2(
        console.text().find("Web view: http://" + address + ":8080/?token=") != std::string::npos,
        console.text().c_str());
    httplib::Client client("http://" + address + ":8080");
    client.set_bearer_token_auth(settings.token.c_str());
    const httplib::MultipartFormDataItems form{{"width", "64", "", ""},
                                               {"height", "48", "", ""},
                                               {"files", "camera {}\n", "scene.ryx", ""}};
    // This call blocks the test thread, so the reply has to come from another thread, without the
    // Qt event loop running here.
    const httplib::Result submitted = client.Post("/api/v1/requests", form);
    // A Result is false when no response arrived at all; it must be tested before it is
    // dereferenced for the status.
    QVERIFY(submitted);
    QCOMPARE(submitted->status, 201);
    // The reply can come before the window exists, since the window is created on the Qt side;
    // polling lets those events run.
    QTRY_VERIFY_WITH_TIMEOUT(front_end.previews().window(1) != nullptr, kWaitMs);
    QCOMPARE(front_end.previews().window(1)->windowTitle(), QStringLiteral("Request 1 (64x48)"));
    QTRY_COMPARE_WITH_TIMEOUT(Lines(*front_end.panel().list(ListId::kRequests)),
                              QStringList{"Request 1 (64x48) [PENDING]"}, kWaitMs);
    const httplib::Result view = client.Get("/api/v1/requests/1");
    QVERIFY(view);
    QVERIFY2(view->body.find("\"state\":\"PENDING\"") != std::string::npos, view->body.c_str());
    front_end.Shutdown();
    // Requires that no response comes back at all. An HTTP error status would still make the
    // Result true and fail this check.
    QVERIFY(!client.Get("/api/v1/farm"));
  }
};

// The child of withoutDisplayTellsHowToUseTheConsole and stopSignalShutsDownCleanly: the
// program's window front end.
int RunFrontEnd(int argc, char** argv) {
  CoordinatorOptions options;
  options.bind_address = testing::At(testing::Site::kWindowOptions, 0);
  options.broadcast_address = testing::At(testing::Site::kWindowOptions, 1);
  return RunWindowFrontEnd(options, argc, argv);
}

}  // namespace dryx::uitest

int main(int argc, char** argv) {
  // Must come before the QApplication below: the child may have no display, and constructing a
  // QApplication would then abort before the front end could print its advice and return 2.
  if (argc > 1 && std::strcmp(argv[1], dryx::uitest::kRunFrontEndChild) == 0) {
    return dryx::uitest::RunFrontEnd(argc, argv);
  }
  QApplication app(argc, argv);
  dryx::uitest::FrontEndTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "front_end_test.moc"
