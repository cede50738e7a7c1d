#include "host/app.h"

#include "app_info.h"
#include "base/panic.h"
#include "base/quit_signals.h"
#include "files/picked.h"
#include "host/assets.h"
#include "host/bridge.h"
#include "host/full_screen.h"
#include "host/icon.h"
#include "host/plugins.h"
#include "host/quit.h"
#include "host/restart.h"
#include "host/scheme.h"
#include "host/window.h"
#include "lib.h"
#include "profile/directory.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QFileDialog>
#include <QPointer>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <QUrl>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>

#include <QSocketNotifier>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>

// The page scripts of the bridge are resources of the host library: a
// static library's resources are linked in only when named (outside any
// namespace, as Qt requires).
static void load_bridge_resources() { Q_INIT_RESOURCE(bridge); }

namespace host {

std::optional<std::string> DesktopApp::app_data_dir() const {
    QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (base.isEmpty()) return std::nullopt;
    return (base + "/" + QString::fromUtf8(app_info::kIdentifier)).toStdString();
}

std::optional<std::string> DesktopApp::resource_dir() const {
    QDir exe(QCoreApplication::applicationDirPath());
    if (exe.path().isEmpty()) return std::nullopt;
    // Installed under a prefix, the resources sit in ../share/tarnwick.
    QDir installed(exe.filePath("../share/tarnwick"));
    if (installed.exists()) return installed.canonicalPath().toStdString();
    return exe.path().toStdString();
}

// The dialog runs on the main thread; the waiting task gets the answer
// through a promise with room for one value.
std::optional<std::vector<std::string>> DesktopApp::pick_files(bool multiple) {
    auto promise = std::make_shared<std::promise<std::optional<std::vector<std::string>>>>();
    auto future = promise->get_future();
    post_to_main([promise, multiple] {
        QStringList chosen;
        if (multiple) chosen = QFileDialog::getOpenFileNames(nullptr);
        else if (QString one = QFileDialog::getOpenFileName(nullptr); !one.isEmpty()) chosen << one;
        if (chosen.isEmpty()) return promise->set_value(std::nullopt);
        std::vector<std::string> out;
        for (const QString& p : chosen) out.push_back(p.toStdString());
        promise->set_value(std::move(out));
    });
    return future.get();
}

std::optional<std::string> DesktopApp::pick_directory() {
    auto promise = std::make_shared<std::promise<std::optional<std::string>>>();
    auto future = promise->get_future();
    post_to_main([promise] {
        QString dir = QFileDialog::getExistingDirectory(nullptr);
        promise->set_value(dir.isEmpty() ? std::nullopt : std::optional<std::string>(dir.toStdString()));
    });
    return future.get();
}

Result<void> DesktopApp::notify(const std::string& title, const std::string& body) {
    return plugins::notify(title, body);
}

// The desktop's opener for a folder (xdg-open on Linux): its file manager.
Result<void> DesktopApp::open_folder(const std::string& dir) {
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(dir))))
        return fail("the desktop could not open the folder");
    return {};
}

void DesktopApp::spawn(std::function<void()> task) {
    QThreadPool::globalInstance()->start([task = std::move(task)] {
        panic::set_thread_name(kCommandWorker);
        task();
    });
}

void DesktopApp::post_to_main(std::function<void()> fn) {
    QMetaObject::invokeMethod(qApp, std::move(fn), Qt::QueuedConnection);
}

namespace {

// Adds `feature` to the --disable-features list of `flags` (Chromium reads
// only the last such switch, so a list already given is extended).
void disable_chromium_feature(std::string& flags, const std::string& feature) {
    const std::string key = "--disable-features=";
    const auto at = flags.rfind(key);
    if (at == std::string::npos) {
        flags += " " + key + feature;
        return;
    }
    const auto end = flags.find(' ', at);
    flags.insert(end == std::string::npos ? flags.size() : end, "," + feature);
}

// Peer links announce their host candidates as addresses, not as random
// ".local" names: resolving those takes multicast DNS on the local network,
// which would tell every machine there that this one is linking to a peer.
// Chromium refuses to run as root with its sandbox on; a normal user keeps it.
void prepare_chromium_flags() {
    std::string flags = std::getenv("QTWEBENGINE_CHROMIUM_FLAGS") ? std::getenv("QTWEBENGINE_CHROMIUM_FLAGS") : "";
    disable_chromium_feature(flags, "WebRtcHideLocalIpsWithMdns");
    if (::geteuid() == 0 && flags.find("--no-sandbox") == std::string::npos) flags += " --no-sandbox";
    ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", flags.c_str(), 1);
}

QString invocation_key() {
    quint32 words[8];
    QRandomGenerator::system()->fillRange(words);
    return QByteArray(reinterpret_cast<const char*>(words), sizeof words).toHex();
}

// SIGTERM and SIGINT end the event loop normally, so the exit handler runs.
void quit_on_signals(QCoreApplication& qapp) {
    const int fd = quit_signals::install();
    if (fd < 0) return;
    auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, &qapp);
    QObject::connect(notifier, &QSocketNotifier::activated, &qapp, [&qapp, fd] {
        quit_signals::consume(fd);
        qapp.quit();
    });
}

// What the page is asked before the program quits: to close its peer links
// and its node connection, which its function does and nothing else. A page
// without the function (still loading, locked) has nothing open.
const QString kLeaveNetwork = QStringLiteral(
    "typeof window.__tarnwickLeaveNetwork === 'function' && window.__tarnwickLeaveNetwork(); true");
constexpr std::chrono::milliseconds kLeaveNetworkLimit{500};

QWebEngineScript make_script(const QString& name, const QString& source, quint32 world) {
    QWebEngineScript s;
    s.setName(name);
    s.setSourceCode(source);
    s.setInjectionPoint(QWebEngineScript::DocumentCreation);
    s.setWorldId(world);
    s.setRunsOnSubFrames(false);
    return s;
}

// Web data (local storage and the rest) lives inside the profile directory,
// so two profiles never share a device id.
QWebEngineProfile* make_profile(DesktopApp& app, QObject* parent) {
    const std::string dir = profile::data_dir(app);
    if (!profile::create_private_dir(dir)) return new QWebEngineProfile(parent);  // the setup hook reports it
    auto* profile = new QWebEngineProfile(QStringLiteral("tarnwick"), parent);
    QString web = QDir(QString::fromStdString(dir)).absoluteFilePath("webview");
    profile->setPersistentStoragePath(web);
    // The assets are embedded, and the page's few web requests keep nothing
    // worth a disk cache: the cache is in memory. Turning it off instead
    // clears the disk cache at each start, and once that clearing ends the
    // engine replaces the profile's network context, which leaves a page
    // that loaded meanwhile with loaders bound to the one let go: every
    // fetch of that window fails ("Failed to fetch") for its whole life.
    profile->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
    profile->installUrlSchemeHandler(kScheme, new AssetSchemeHandler(profile));
    return profile;
}

// For the end-to-end tests: what each context menu offered, one line on
// standard error.
void report_context_menu(const std::vector<MenuEntry>& entries) {
    Json list = Json::array();
    for (const MenuEntry& e : entries) list.push_back({{"label", action_label(e.action)}, {"enabled", e.enabled}});
    std::fprintf(stderr, "[window] context menu: %s\n", list.dump().c_str());
    std::fflush(stderr);
}

int run_event_loop(int argc, char** argv, const UpdaterSettings& updater,
                   const std::shared_ptr<plugins::RestartRequest>& restart_request) {
    panic::install_process_handlers(qEnvironmentVariable("TARNWICK_TEST_HOOKS") == QLatin1String("1"));
    load_bridge_resources();
    prepare_chromium_flags();
    register_app_scheme();

    QApplication qapp(argc, argv);
    QApplication::setApplicationName(app_info::kName);
    QApplication::setApplicationVersion(app_info::kVersion);
    // The window and its dialogs carry the icon; the desktop entry
    // (tarnwick.desktop) names the same icon and this window's class.
    QApplication::setWindowIcon(app_icon());
    QApplication::setDesktopFileName(app_info::kName);
    quit_on_signals(qapp);
    auto* quit_after_page = new QuitAfterPage(qapp, kLeaveNetworkLimit);

    AppContext context = build_context_on_thread(updater);
    DesktopApp app(std::move(context));
    core::register_initial_states(app.states());
    // The plugins' own state: an update installs over the directory of the
    // running program.
    const QFileInfo exe(QCoreApplication::applicationFilePath());
    app.states().manage(std::make_shared<Updater>(
        updater, app_info::kVersion, InstallTarget{exe.absolutePath().toStdString(), exe.fileName().toStdString()}));
    app.states().manage(restart_request);
    // Async commands block their worker while they wait (on a dialog, on a
    // slow site), so the pool is larger than the core count: a pick must
    // never queue behind link previews.
    QThreadPool::globalInstance()->setMaxThreadCount(std::max(16, QThread::idealThreadCount()));

    MainWindow* window = nullptr;
    Bridge* bridge = nullptr;
    QWebEngineProfile* profile = nullptr;

    QObject::connect(&qapp, &QCoreApplication::aboutToQuit, [&app] { core::on_exit(app.states()); });

    // The ready event: create the window, then run the setup hook, both on
    // the main thread, so no command is handled before the hook returns.
    // The window starts loading and shows before the hook: the web engine
    // starts its page's process meanwhile, and the page's first requests (its
    // assets, its first command) are answered once the hook has returned.
    QTimer::singleShot(0, &qapp, [&] {
        profile = make_profile(app, &qapp);
        auto picked = app.states().try_get<PickedPaths>();
        const bool test_hooks = qEnvironmentVariable("TARNWICK_TEST_HOOKS") == QLatin1String("1");
        auto on_drag = [&bridge, picked](const DragEvent& ev) {
            if (ev.type == "drop") register_dropped_paths(*picked, ev.paths);
            if (!bridge) return;
            Json payload = {{"type", ev.type}, {"paths", ev.paths}, {"position", {{"x", ev.x}, {"y", ev.y}}}};
            bridge->emit_event("drag-drop", payload);
        };
        const AssetEntry* shell = assets::find("/index.html");
        const std::string shell_html = shell ? assets::decode(*shell).value_or("") : "";
        window = new MainWindow(profile, policy_frame_sources(shell_html), on_drag,
                                test_hooks ? report_context_menu : nullptr);
        window->setAttribute(Qt::WA_DeleteOnClose);
        window->setWindowTitle(QString::fromStdString(app.context().window.title));
        window->resize(int(app.context().window.width), int(app.context().window.height));

        const QString key = invocation_key();
        bridge = new Bridge(app, window->app_page(), key);
        auto* channel = new QWebChannel(window->app_page());
        channel->registerObject(QStringLiteral("bridge"), bridge);
        window->app_page()->setWebChannel(channel, QWebEngineScript::ApplicationWorld);
        auto* scripts = &window->app_page()->scripts();
        scripts->insert(make_script("tarnwick-ipc", Bridge::main_world_script(key, test_hooks), QWebEngineScript::MainWorld));
        scripts->insert(make_script("qwebchannel", Bridge::channel_script(),
                                    QWebEngineScript::ApplicationWorld));
        scripts->insert(make_script("tarnwick-relay", Bridge::relay_script(), QWebEngineScript::ApplicationWorld));

        quit_after_page->hold_for(window, [page = QPointer<QWebEnginePage>(window->app_page())](std::function<void()> done) {
            if (!page) return done();
            page->runJavaScript(kLeaveNetwork, QWebEngineScript::MainWorld, [done](const QVariant&) { done(); });
        });
        window->load(start_url());
        window->show();
        if (auto r = core::setup_hook(app, app.states()); !r) {
            std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n", r.error().c_str());
            std::fflush(stderr);
            std::_Exit(1);
        }
    });

    return qapp.exec();
}

}  // namespace

int run(int argc, char** argv, const UpdaterSettings& updater) {
    const restart::Invocation invocation = restart::capture(argc, argv, environ);
    auto restart_request = std::make_shared<plugins::RestartRequest>();
    const int status = run_event_loop(argc, argv, updater, restart_request);
    if (!restart_request->requested) return status;
    const std::string why = restart::exec(invocation);
    std::fprintf(stderr, "[updater] %s\n", why.c_str());
    return 1;
}

}  // namespace host
