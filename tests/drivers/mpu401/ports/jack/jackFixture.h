// The JACK tests' fixture: a private server of the run's kind (jackd, or a
// headless PipeWire in the second run) at a period of the test's choosing,
// and a monitor client that stamps every event with its frame.
#pragma once

#include "jackTestClient.h"
#include "runProgram.h"

#include <gtest/gtest.h>

#include <optional>

namespace jack_support {

inline bool underPipewire() {
    return testServerKind() == ServerKind::pipewire;
}

class JackFixture : public ::testing::Test {
  protected:
    void startServer(unsigned period, bool realtime = false) {
        server.emplace(period, jack_support::testServerKind(), realtime);
        if (!server->running()) {
            // jackd is part of this project's dependencies: a jackd that is
            // installed but does not start is a failure. PipeWire may be
            // unable to run where jackd can (a sandbox without its needs).
            if (server->problem() == "jackd is not installed" || underPipewire()) {
                GTEST_SKIP() << server->problem();
            }
            FAIL() << server->problem();
        }
        observer.emplace("observer");
        ASSERT_TRUE(observer->ready());
    }

    std::optional<JackServer> server;
    std::optional<MidiClient> observer;
    testing_support::TempDir dir;
};

} // namespace jack_support
