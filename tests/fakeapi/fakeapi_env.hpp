// One fake API for a whole gtest binary, started before its first test and
// stopped after its last:
//
//   FakeAPIProcess* api = nullptr;
//   [[maybe_unused]] auto* env = AddFakeAPIEnvironment(&api, [](FakeAPIProcess& a) {
//       ...                      // the suite's own set-up; ASSERT_* may be used
//   });
//
// Before the suite's set-up, the open-file limit is raised to its hard limit,
// this process's HTTPS clients trust only the fake API (TrustOnly) and the
// client's overall time-out is 30 s. The binary's target defines
// QV_FAKEAPI_SCRIPT and QV_FAKEAPI_FIXTURES.
#pragma once

#include "httpclient/client.hpp"
#include "tests/fakeapi/fakeapi.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <functional>
#include <utility>

class FakeAPIEnvironment : public ::testing::Environment {
public:
    FakeAPIEnvironment(FakeAPIProcess** slot, std::function<void(FakeAPIProcess&)> setUp)
        : slot_(slot), setUp_(std::move(setUp)) {}

    void SetUp() override {
        // As the server's main does, before any HTTPS client reads it: a
        // suite may hold hundreds of connections to one HTTP/1.1 host.
        rlimit rl{};
        if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
            rl.rlim_cur = rl.rlim_max;
            (void)setrlimit(RLIMIT_NOFILE, &rl);
        }
        *slot_ = new FakeAPIProcess(QV_FAKEAPI_SCRIPT, QV_FAKEAPI_FIXTURES);
        TrustOnly(**slot_);
        httpclient::SetOverallTimeout(std::chrono::seconds(30));
        if (setUp_) setUp_(**slot_);
    }
    void TearDown() override {
        delete *slot_;
        *slot_ = nullptr;
    }

private:
    FakeAPIProcess** slot_;
    std::function<void(FakeAPIProcess&)> setUp_;
};

inline ::testing::Environment* AddFakeAPIEnvironment(FakeAPIProcess** slot,
                                                     std::function<void(FakeAPIProcess&)> setUp = {}) {
    return ::testing::AddGlobalTestEnvironment(new FakeAPIEnvironment(slot, std::move(setUp)));
}
