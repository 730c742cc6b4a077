// The console's start and the ways a process ends besides DosExit.
//
// A program of this package starts the console before main (programStart.cpp):
// the terminal taken into key mode, the keyboard joined to the machine's wait,
// the ending signals handled. The ways it ends: a return from main, and the
// signals that end it (Ctrl-C, the quit key, SIGTERM, SIGHUP, and a broken pipe
// on the program's output). Each of them finishes the device that the process
// left open (the card is sent nothing, its notes are silenced) and puts the
// terminal back as it was found.
//
// The ending signals are blocked before main runs, so that every thread started
// later (the driver's, the MIDI ports') has them blocked too, and one thread of
// our own takes them with sigwait: the cleanup then runs in an ordinary thread,
// not in a signal handler. After it, the process ends by the same signal.
// Ctrl-Z (SIGTSTP) pauses the device, which lets every note go, and gives the
// terminal back while the process is stopped; the continue takes both up
// again.
//
// The program's thread may be asleep in a read of the device when a signal
// comes: the device's end wakes it, and the services then hold it until the
// process has gone, so that it neither reports the device as gone nor ends the
// process in its own way first.
//
// A broken pipe is the one signal that a write raises in the writing thread:
// only when that is the program's thread does it end the process; in another
// thread (a MIDI port's connection going away) the write just fails.
//
// Another program, with the services inside libmpu401, starts no console: its
// terminal, its signal mask and its signal handlers stay its own, and nothing
// runs before its main. Once its device is open, a return from main or exit()
// finishes the device, and so do the ending signals that it left at their
// default action (not the broken pipe): a handler that only wakes a thread of
// ours, which finishes the device and ends the process by the same signal, as
// the default action would have, leaving the program's streams unflushed. The
// threads that the open starts have the ending signals and the broken pipe
// blocked, so that the program's own threads take them. Once the device is
// closed again (or an open that got it fails at a later step), the handlers
// that are still ours go back to the default action and that thread ends: the
// process is as it was before the open.
#include "console.h"
#include "driver.h"
#include "keyboard/keyboard.h"
#include "keyboard/terminal.h"
#include "machine/machine.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <pthread.h>
#include <semaphore.h>
#include <thread>
#include <unistd.h>

namespace os2 {

using keyboard::terminalPresent;
using keyboard::terminalRestore;
using keyboard::terminalResume;
using keyboard::terminalSuspend;

namespace {

using namespace std::chrono_literals;

constexpr int endingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Constant-initialized, so usable whatever the order of static initialization.
std::mutex cleanupMutex;
bool cleanedUp = false;
bool registeredAfterOpen = false;
std::atomic<bool> consoleStarted{false};
std::atomic<bool> endingBySignal{false};
sigset_t handled;
pthread_t mainThread;
pthread_t signalThread;

// In another program's process: the signal mask of the thread that opens the
// device, kept while the open runs, and the catching of the ending signals
// while the device is open, started and stopped under catchMutex (which the
// thread that ends the process never takes).
thread_local sigset_t maskBeforeOpen;
thread_local bool maskHeldForOpen = false;
std::mutex catchMutex;
bool catching = false;
bool caughtByUs[std::size(endingSignals)] = {};
bool semaphoreMade = false;
sem_t caught;
/// 0 while nothing came; the signal caught, or threadEnd when the close wants
/// the thread to end. The first of them wins.
std::atomic<int> caughtSignal{0};
constexpr int threadEnd = -1;
pid_t catchingProcess = 0;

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
    // After a broken pipe the program's thread may be inside a stream, holding
    // it; another program's streams are its own, as the signal would leave them.
    if (signalNumber != SIGPIPE && consoleStarted.load()) {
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
            // The card lets its notes go before the process stops.
            mpu401::devicePause();
            terminalSuspend();
            kill(getpid(), SIGSTOP);
        } else if (signalNumber == SIGCONT) {
            terminalResume();
            mpu401::deviceResume();
        } else {
            endBySignal(signalNumber);
        }
    }
}

void startProcessEndHandling() {
    sigemptyset(&handled);
    for (int signalNumber : endingSignals) {
        sigaddset(&handled, signalNumber);
    }
    // Ctrl-Z, or SIGTSTP from a shell's kill, and the continue after it.
    sigaddset(&handled, SIGTSTP);
    sigaddset(&handled, SIGCONT);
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

/// In another program's process, in whichever of its threads the signal came
/// to: wakes the thread that ends the process.
void onEndingSignal(int signalNumber) {
    if (getpid() != catchingProcess) {
        // A child forked after the open has no such thread: the default action.
        std::signal(signalNumber, SIG_DFL);
        raise(signalNumber);
        return;
    }
    int none = 0;
    caughtSignal.compare_exchange_strong(none, signalNumber);
    sem_post(&caught);
}

void* awaitEndingSignal(void*) {
    while (sem_wait(&caught) != 0) {
    }
    int signalNumber = caughtSignal.load();
    if (signalNumber == threadEnd) {
        return nullptr;
    }
    endBySignal(signalNumber);
}

/// Catches the ending signals that another program left at their default
/// action, with the thread that ends the process started first (with every
/// signal blocked). Called with catchMutex held.
void catchEndingSignals() {
    if (!semaphoreMade) {
        // Made once and never destroyed: a handler may still be posting to it
        // while the catching stops.
        if (sem_init(&caught, 0, 0) != 0) {
            return;
        }
        semaphoreMade = true;
    }
    while (sem_trywait(&caught) == 0) {
    }
    caughtSignal.store(0);
    catchingProcess = getpid();
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    bool started = pthread_create(&signalThread, nullptr, awaitEndingSignal, nullptr) == 0;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (!started) {
        return;
    }
    catching = true;
    for (std::size_t i = 0; i < std::size(endingSignals); ++i) {
        struct sigaction current {};
        caughtByUs[i] = false;
        if (sigaction(endingSignals[i], nullptr, &current) != 0 ||
            (current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) {
            continue;
        }
        struct sigaction catcher {};
        catcher.sa_handler = onEndingSignal;
        sigemptyset(&catcher.sa_mask);
        catcher.sa_flags = SA_RESTART;
        caughtByUs[i] = sigaction(endingSignals[i], &catcher, nullptr) == 0;
    }
}

/// Undoes catchEndingSignals: each handler that is still ours goes back to the
/// default action (one that the program set meanwhile stays), and the thread
/// ends. A signal caught before this won: the thread is ending the process,
/// and the join waits for that. Called with catchMutex held.
void stopCatching() {
    for (std::size_t i = 0; i < std::size(endingSignals); ++i) {
        struct sigaction current {};
        if (caughtByUs[i] && sigaction(endingSignals[i], nullptr, &current) == 0 &&
            (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == onEndingSignal) {
            struct sigaction fallback {};
            fallback.sa_handler = SIG_DFL;
            sigemptyset(&fallback.sa_mask);
            sigaction(endingSignals[i], &fallback, nullptr);
        }
        caughtByUs[i] = false;
    }
    catching = false;
    // A child forked after the open has no such thread to end.
    if (getpid() != catchingProcess) {
        return;
    }
    int none = 0;
    if (caughtSignal.compare_exchange_strong(none, threadEnd)) {
        sem_post(&caught);
    }
    pthread_join(signalThread, nullptr);
}

} // namespace

bool startConsole() {
    static const bool once = [] {
        consoleStarted.store(true);
        keyboard::takeTerminal();
        keyboard::joinMachine();
        startProcessEndHandling();
        return true;
    }();
    return once;
}

void processEndBeforeOpen() {
    if (consoleStarted.load()) {
        return;
    }
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int signalNumber : endingSignals) {
        sigaddset(&blocked, signalNumber);
    }
    sigaddset(&blocked, SIGPIPE);
    maskHeldForOpen = pthread_sigmask(SIG_BLOCK, &blocked, &maskBeforeOpen) == 0;
}

void processEndAfterOpen(bool opened) {
    {
        std::lock_guard lock(cleanupMutex);
        if (!registeredAfterOpen) {
            registeredAfterOpen = true;
            std::atexit(cleanupAtExit);
        }
    }
    // Caught before the mask goes back, so that a signal held meanwhile
    // finishes the device too.
    if (opened && !consoleStarted.load()) {
        std::lock_guard lock(catchMutex);
        if (!catching) {
            catchEndingSignals();
        }
    }
    if (maskHeldForOpen) {
        maskHeldForOpen = false;
        pthread_sigmask(SIG_SETMASK, &maskBeforeOpen, nullptr);
    }
}

void processEndAfterClose() {
    if (consoleStarted.load()) {
        return;
    }
    std::lock_guard lock(catchMutex);
    if (!catching) {
        return;
    }
    // The device is open exactly while the machine runs: a close that failed
    // on purpose leaves it open, and the process end still finishes it.
    {
        std::lock_guard machineLock(machine::mutex());
        if (machine::running()) {
            return;
        }
    }
    stopCatching();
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
