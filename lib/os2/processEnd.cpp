// The console's start before main: the terminal taken into key mode, the
// keyboard joined to the machine's wait, the ending signals handled.
//
// The ways a process ends besides DosExit: a return from main, and the signals
// that end it (Ctrl-C, the quit key, SIGTERM, SIGHUP, and a broken pipe on the
// program's output). Each of them finishes the device that the process left
// open (the card is sent nothing, its notes are silenced) and puts the terminal
// back as it was found.
//
// The ending signals are blocked before main runs, so that every thread started
// later (the driver's, the MIDI ports') has them blocked too, and one thread of
// our own takes them with sigwait: the cleanup then runs in an ordinary thread,
// not in a signal handler. After it, the process ends by the same signal.
// Ctrl-Z gives the terminal back while the process is stopped.
//
// The program's thread may be asleep in a read of the device when a signal
// comes: the device's end wakes it, and the services then hold it until the
// process has gone, so that it neither reports the device as gone nor ends the
// process in its own way first.
//
// A broken pipe is the one signal that a write raises in the writing thread:
// only when that is the program's thread does it end the process; in another
// thread (a MIDI port's connection going away) the write just fails.
#include "console.h"
#include "driver.h"
#include "keyboard/keyboard.h"
#include "keyboard/terminal.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <unistd.h>

namespace os2 {

using keyboard::terminalPresent;
using keyboard::terminalRestore;
using keyboard::terminalResume;
using keyboard::terminalSuspend;

namespace {

using namespace std::chrono_literals;

// Constant-initialized, so usable whatever the order of static initialization.
std::mutex cleanupMutex;
bool cleanedUp = false;
bool registeredAfterOpen = false;
std::atomic<bool> endingBySignal{false};
sigset_t handled;
pthread_t mainThread;
pthread_t signalThread;

/// The longest the cleanup after a signal may take before the process goes anyway.
constexpr auto cleanupLimit = 5s;

void cleanupAtExit() {
    processEndCleanup();
}

[[noreturn]] void endBySignal(int signalNumber) {
    endingBySignal.store(true);
    terminalRestore();
    // A cleanup that cannot finish (a stream that is never drained) must not keep
    // the process from ending.
    std::thread([signalNumber] {
        std::this_thread::sleep_for(cleanupLimit);
        _exit(128 + signalNumber);
    }).detach();
    processEndCleanup();
    if (signalNumber != SIGPIPE) {
        // After a broken pipe the program's thread may be inside a stream, holding it.
        std::fflush(nullptr);
    }
    std::signal(signalNumber, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signalNumber);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(signalNumber);
    _exit(128 + signalNumber);
}

/// In the thread whose write met the broken pipe: hands it on to the signal thread
/// and, in the program's thread, waits there for the end, so that the program
/// goes no further.
void onBrokenPipe(int) {
    if (pthread_equal(pthread_self(), mainThread) == 0) {
        return;
    }
    pthread_kill(signalThread, SIGPIPE);
    while (true) {
        pause();
    }
}

void* takeSignals(void*) {
    sigset_t taken = handled;
    sigaddset(&taken, SIGPIPE);
    while (true) {
        int signalNumber = 0;
        if (sigwait(&taken, &signalNumber) != 0) {
            continue;
        }
        if (signalNumber == SIGTSTP) {
            terminalSuspend();
            kill(getpid(), SIGSTOP);
        } else if (signalNumber == SIGCONT) {
            terminalResume();
        } else {
            endBySignal(signalNumber);
        }
    }
}

void startProcessEndHandling() {
    sigemptyset(&handled);
    sigaddset(&handled, SIGINT);
    sigaddset(&handled, SIGTERM);
    sigaddset(&handled, SIGHUP);
    sigaddset(&handled, SIGQUIT);
    if (terminalPresent()) {
        sigaddset(&handled, SIGTSTP);
        sigaddset(&handled, SIGCONT);
    }
    pthread_sigmask(SIG_BLOCK, &handled, nullptr);
    mainThread = pthread_self();
    // The broken pipe is blocked in the signal thread alone and taken there.
    sigset_t withPipe = handled;
    sigaddset(&withPipe, SIGPIPE);
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &withPipe, &before);
    bool started = pthread_create(&signalThread, nullptr, takeSignals, nullptr) == 0;
    if (started) {
        pthread_detach(signalThread);
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    struct sigaction pipeAction {};
    sigaction(SIGPIPE, nullptr, &pipeAction);
    if (started && pipeAction.sa_handler == SIG_DFL) {
        pipeAction.sa_handler = onBrokenPipe;
        sigemptyset(&pipeAction.sa_mask);
        pipeAction.sa_flags = SA_RESTART;
        sigaction(SIGPIPE, &pipeAction, nullptr);
    }
    std::atexit(cleanupAtExit);
}

// Before main: the signals are blocked before any thread starts.
[[maybe_unused]] const bool consoleStarted = startConsole();

} // namespace

bool startConsole() {
    static const bool once = [] {
        keyboard::takeTerminal();
        keyboard::joinMachine();
        startProcessEndHandling();
        return true;
    }();
    return once;
}

void processEndAfterOpen() {
    std::lock_guard lock(cleanupMutex);
    if (!registeredAfterOpen) {
        registeredAfterOpen = true;
        std::atexit(cleanupAtExit);
    }
}

void holdWhileEndingBySignal() {
    if (!endingBySignal.load() || pthread_equal(pthread_self(), signalThread) != 0) {
        return;
    }
    while (true) {
        pause();
    }
}

void processEndCleanup() {
    std::lock_guard lock(cleanupMutex);
    if (cleanedUp) {
        return;
    }
    cleanedUp = true;
    mpu401::deviceProcessEnd();
    terminalRestore();
}

} // namespace os2
