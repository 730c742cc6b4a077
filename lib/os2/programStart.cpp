// The console of this package's programs, started before main: the terminal in
// key mode, the keyboard joined to the machine's wait, and the ending signals
// blocked before any thread starts and taken by a thread of their own. Linked
// into every program of this package, never into libmpu401, so that another
// program's terminal and signals stay its own.
#include "console.h"

namespace {

[[maybe_unused]] const bool startedBeforeMain = os2::startConsole();

} // namespace
