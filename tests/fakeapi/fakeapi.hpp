// Runs tests/fakeapi/fakeapi.py as a child process of a C++ test.
//
//   FakeAPIProcess api(script, fixtures);   // waits until it serves
//   api.host         "127.0.0.1:PORT"
//   api.ca           its CA certificate (export as SSL_CERT_FILE)
//   api.proxyPort    its CONNECT proxy (tunnels any host:port to loopback)
//   api.URL("/x")    "https://127.0.0.1:PORT/x"      (HTTP/1.1)
//   api.h2Port       the same over HTTP/2 through nginx (0 without nginx)
//   api.H2URL("/x")  "https://127.0.0.1:H2PORT/x"
//   api.Requests()   request targets received so far, in arrival order
//   TrustOnly(api)   this process's HTTPS clients trust its CA, no proxy
//
// The destructor stops it (SIGTERM to its own pid) and reaps it.
#pragma once

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

class FakeAPIProcess {
public:
    FakeAPIProcess(const std::string& script, const std::string& fixtures) {
        char dir[] = "/tmp/fakeapi-test-XXXXXX";
        if (!mkdtemp(dir)) throw std::runtime_error("mkdtemp failed");
        workdir_ = dir;
        logPath_ = workdir_ + "/requests.log";
        int fds[2];
        if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        std::vector<std::string> args = {"/usr/bin/python3", script, "--port", "0",
                                         "--fixtures", fixtures, "--dir", workdir_,
                                         "--log", logPath_};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(fds[1]);
        if (rc != 0) throw std::runtime_error("cannot start fakeapi.py");
        std::string line;
        pollfd p{fds[0], POLLIN, 0};
        while (line.find('\n') == std::string::npos) {
            if (poll(&p, 1, 30000) <= 0) break;
            char buf[512];
            ssize_t n = read(fds[0], buf, sizeof buf);
            if (n <= 0) break;
            line.append(buf, n);
        }
        close(fds[0]);
        auto sp = line.find(' ');
        if (sp == std::string::npos) throw std::runtime_error("fakeapi.py did not start: " + line);
        port = std::stoi(line.substr(0, sp));
        line = line.substr(sp + 1, line.find('\n') - sp - 1);
        std::istringstream fields(line);
        fields >> ca >> proxyPort >> h2Port;
        host = "127.0.0.1:" + std::to_string(port);
    }

    ~FakeAPIProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int st;
            waitpid(pid_, &st, 0);
        }
        std::string cmd = "rm -rf '" + workdir_ + "'";
        (void)!std::system(cmd.c_str());
    }

    FakeAPIProcess(const FakeAPIProcess&) = delete;
    FakeAPIProcess& operator=(const FakeAPIProcess&) = delete;

    std::string URL(const std::string& target) const { return "https://" + host + target; }
    std::string H2URL(const std::string& target) const {
        return "https://127.0.0.1:" + std::to_string(h2Port) + target;
    }

    std::vector<std::string> Requests() const {
        std::vector<std::string> out;
        std::ifstream in(logPath_);
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }

    int port = 0;
    int proxyPort = 0;
    int h2Port = 0;
    std::string host;
    std::string ca;

private:
    pid_t pid_ = -1;
    std::string workdir_;
    std::string logPath_;
};

// Points the HTTPS clients of this process at `api`: its CA is the one trust
// anchor (SSL_CERT_FILE; no SSL_CERT_DIR) and no proxy variable is set, so a
// proxy of the machine running the tests cannot take the requests elsewhere.
inline void TrustOnly(const FakeAPIProcess& api) {
    setenv("SSL_CERT_FILE", api.ca.c_str(), 1);
    for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY",
                          "no_proxy", "ALL_PROXY", "all_proxy", "SSL_CERT_DIR"})
        unsetenv(v);
}
