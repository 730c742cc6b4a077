// The driver's lines for a person: one line each, all through say(), on
// standard error or to the program's own sink. What they are about comes from
// the card, the ports and the settings; the texts are written here and nowhere
// else. Reports keeps what is told later, once a stall is over or the program
// has read what the card held for it, so that a burst is one line.
#pragma once

#include "card/card.h"
#include "ports/port.h"
#include "settings.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mpu401 {

/// Every line that the driver has for a person goes out here, one at a time:
/// on standard error, or to the sink that the program set (setLineSink).
void say(std::string_view line);
/// The program's sink for the lines, or none for standard error: once this
/// returns, the sink before it is called no more.
using LineSink = void (*)(const char* line, void* context);
void setLineSink(LineSink sink, void* context);

/// The reasons of an open refused without a line said: the device open
/// already, an open outside the driver contract, a failure that the `fail`
/// setting injected (its code in hex).
std::string alreadyOpenLine();
std::string outsideContractLine();
std::string injectedFailureLine(std::string_view call, std::uint32_t code);

/// `auto` found nothing to connect MIDI OUT (`out`), MIDI IN (`in`) or both
/// to; `pipewireHint` says how to reach a PipeWire server, when one runs.
void sayNothingFound(bool out, bool in, std::string_view pipewireHint);
/// A port failed (its server went away): every call fails from now on.
void sayPortGone(bool output);
/// MIDI IN's named peer was gone for `gone` of the take that ended.
void sayTakeAbsence(const PortSetting& in, Time gone);
/// MIDI OUT's named peer was gone for `gone` of the run that ends.
void sayRunAbsence(const PortSetting& out, Time gone);

/// What the card and the output port skipped as too late, and what the card
/// refused toward the program, told once it is all in.
class Reports {
  public:
    /// Adds what the card and the port skipped; says the whole once the stall
    /// is over (lateLimit after the first of it was seen, when the port's
    /// share has come in too), or at the end.
    void late(LateSkips card, LateOutput port, Time now, bool atEnd);
    /// When the late line is due to be said, while a stall is being counted.
    std::optional<Time> lateDue() const;
    /// Adds what the card refused toward the program; says it once the
    /// program has read the card's buffer empty (one line for a whole
    /// burst), or at the end.
    void hostLoss(HostLoss lost, bool bufferEmpty, bool atEnd);
    /// The track answers that the card refused: the first of a run is said
    /// at once, with its track, byte and time; those after it are counted and
    /// said in one line at the end.
    void refusedAnswers(const std::vector<RefusedAnswer>& refused, bool atEnd);

  private:
    LateOutput late_;
    std::optional<Time> lateSince_; // when the first of it was seen
    HostLoss lost_;
    bool refusalTold_ = false;
    std::size_t moreRefused_ = 0;
    RefusedAnswer lastRefused_;
};

} // namespace mpu401
