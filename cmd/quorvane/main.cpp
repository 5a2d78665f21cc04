// The process entry: raises the open-file limit, sets the HTTP client's time
// limit, names the configuration, has the application assembled, serves on a
// thread of its own and waits on the main thread for SIGINT, SIGTERM or SIGABRT, upon which
// it shuts the server down gracefully (10 s deadline) and ends. A server that
// cannot listen (the port is taken) ends the process with a fatal line. A failure that
// reaches std::terminate writes one fatal line and ends with status 1, and the
// process's own abort() is not taken for a stop request: neither may read as
// a clean stop.
// SIGHUP, taken from the first line of main on, asks for a reload of the site
// (config.toml, templates, catalogue; done after start-up, off the main
// thread). The shutdown tells systemd STOPPING=1, turns /readyz to 503 and
// closes the operator's listener after the site's port.
#include "admin/notify.hpp"
#include "http/server.hpp"
#include "httpclient/client.hpp"
#include "internal/infrastructure/Config.hpp"
#include "internal/infrastructure/app/Setup.hpp"
#include "log/log.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <memory>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace {

// The signal queue: room for one termination signal. The handler only writes
// to a pipe, and only for the first signal; every later one is dropped, so it
// is never taken and neither ends the process nor starts a second shutdown.
std::atomic<bool> g_signalQueued{false};
int g_signalPipe[2] = {-1, -1};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void OnTerminationSignal(int signo, siginfo_t* info, void*) {
    int saved = errno;
    if (signo == SIGABRT && info && info->si_pid == ::getpid()) {
        // abort() in this process (a failed assertion, a corrupted heap): let
        // the signal's default action end the process once abort() raises it
        // again, with no shutdown lines.
        ::signal(SIGABRT, SIG_DFL);
        errno = saved;
        return;
    }
    if (!g_signalQueued.exchange(true)) {
        unsigned char b = static_cast<unsigned char>(signo);
        ssize_t n = ::write(g_signalPipe[1], &b, 1);
        (void)n;
    }
    errno = saved;
}

// SIGHUP asks for a reload. Until the watcher has made the queue, the
// handler only notes that one was asked for (so that the signal never takes
// its default action, and start-up holds no descriptor more); from then on
// each SIGHUP writes its own byte to the queue (a full pipe drops it: one
// reload serves every request already waiting).
std::atomic<bool> g_reloadAskedEarly{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void OnEarlyReloadSignal(int) { g_reloadAskedEarly.store(true); }

extern "C" void OnReloadSignal(int) {
    int saved = errno;
    unsigned char b = static_cast<unsigned char>(SIGHUP);
    ssize_t n = ::write(g_signalPipe[1], &b, 1);
    (void)n;
    errno = saved;
}

void HandleReloadSignal(void (*handler)(int)) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGHUP, &sa, nullptr);
    sigset_t hup;
    sigemptyset(&hup);
    sigaddset(&hup, SIGHUP);
    ::pthread_sigmask(SIG_UNBLOCK, &hup, nullptr);
}

// Raises the soft open-file limit to the hard one, as Go's runtime does at
// start. Each visitor's connection takes a descriptor, and so does each API
// request on the wire against an HTTP/1.x host, where the HTTPS client opens
// a connection per request up to half the limit it finds when first used: a
// soft limit of 1024 would cap both well below what the machine allows. It
// runs first in main, before either reads the limit. A limit that cannot be
// raised stays as it is: the server then runs within it.
void RaiseOpenFileLimit() {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max) return;
    rl.rlim_cur = rl.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &rl);
}

// Lets main wait a moment for the serving thread's last line (bounded).
std::mutex g_servingMu;
std::condition_variable g_servingCv;
bool g_servingDone = false;

void ListenAndServeTask(std::shared_ptr<httpserver::Server> server) {
    std::string err = server->ListenAndServe();
    // A server that cannot listen ends the process: staying up, serving
    // nothing, would report a failure as success to whoever started it.
    if (!err.empty()) qvlog::Fatal(err);
    qvlog::Print("Gracefully closing server..");
    std::lock_guard lk(g_servingMu);
    g_servingDone = true;
    g_servingCv.notify_all();
}

void TerminationSignalWatcher(httpserver::Server& server, quorvane::app::ApplicationServer& app) {
    // Subscribe: until now the three signals kept their default actions.
    if (::pipe2(g_signalPipe, O_CLOEXEC) != 0)
        qvlog::Fatal(std::string("signal queue: ") + std::strerror(errno));
    ::fcntl(g_signalPipe[1], F_SETFL, O_NONBLOCK);
    // SIGHUP into the queue; one asked for before is done now (one that
    // arrives between the two steps may give one reload more, never fewer).
    HandleReloadSignal(OnReloadSignal);
    if (g_reloadAskedEarly.exchange(false)) app.Ops->RequestReload();
    struct sigaction sa {};
    sa.sa_sigaction = OnTerminationSignal;
    sa.sa_flags = SA_RESTART | SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGABRT}) sigaddset(&sa.sa_mask, s);
    for (int s : {SIGINT, SIGTERM, SIGABRT}) ::sigaction(s, &sa, nullptr);
    // A mask inherited from whoever started the process may block them;
    // unblocked on this thread, they reach the handler here.
    ::pthread_sigmask(SIG_UNBLOCK, &sa.sa_mask, nullptr);

    // Take one termination signal; which one makes no difference. Each
    // SIGHUP before it asks for a reload.
    for (;;) {
        unsigned char b;
        if (::read(g_signalPipe[0], &b, 1) != 1) {
            if (errno != EINTR) qvlog::Fatal(std::string("signal queue: ") + std::strerror(errno));
            continue;
        }
        if (b != SIGHUP) break;
        app.Ops->RequestReload();
    }

    qvlog::Print("Shutting down server, because of received signal..");
    admin::Notify("STOPPING=1");
    app.Ops->SetShuttingDown();
    app.Ops->Stop();
    std::string err = server.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    if (!err.empty()) qvlog::Fatal("Server forced to shutdown:" + err);
    // The operator's listener answered /readyz with 503 through the drain.
    if (app.Admin) app.Admin->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(1));
    qvlog::Print("Server exiting..");
}

}  // namespace

int main() {
    RaiseOpenFileLimit();
    // A write to a closed log or socket fails with EPIPE in every thread.
    ::signal(SIGPIPE, SIG_IGN);
    qvlog::StartWriters();
    qvlog::FatalOnTerminate();
    HandleReloadSignal(OnEarlyReloadSignal);
    httpclient::SetOverallTimeout(std::chrono::seconds(30));
    quorvane::infrastructure::ConfigSetup("config.toml", "./");
    std::shared_ptr<quorvane::app::ApplicationServer> app;
    // A start that fails ends here, with what was built still held: the
    // fatal line ends the process without tearing it down.
    if (std::string err = quorvane::app::NewApplicationServer(app); !err.empty()) qvlog::Fatal(err);
    std::shared_ptr<httpserver::Server> server = app->State.HTTPServer;

    app->StartOperations();
    std::thread(ListenAndServeTask, server).detach();
    TerminationSignalWatcher(*server, *app);

    // The serving thread ends right after the shutdown; give its closing line
    // a moment so it is not lost, but never wait on it for long.
    {
        std::unique_lock lk(g_servingMu);
        g_servingCv.wait_for(lk, std::chrono::seconds(1), [] { return g_servingDone; });
    }
    // The log's queued lines reach their streams first; tearing the server
    // and the libraries down while other threads may still run would only
    // risk a crash or a hang on the way out.
    qvlog::Exit(0);
}
