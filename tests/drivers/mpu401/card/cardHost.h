// The card's tests drive it as a host does: a MIDI OUT port that keeps every
// message the card hands it, with its due time and the time it was handed, and
// drops on a withdrawal what is not yet due; and a host that keeps the time,
// reads the data stream and answers each request for track data (0xF0 + track)
// with that track's next event.
#pragma once

#include "card.h"
#include "mpu401/protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace card_host {

using Bytes = std::vector<std::uint8_t>;
using machine::Time;

/// A message handed to MIDI OUT. Two are alike when their bytes and due times
/// are; when it was handed is asked of it apart.
struct Sent {
    Bytes bytes;
    Time due{0};
    Time handed{0};
    bool operator==(const Sent& other) const { return bytes == other.bytes && due == other.due; }
};

// What left MIDI OUT as lines "DUE_MS BYTES", the due time in milliseconds.
inline std::vector<std::string> logLines(const std::vector<Sent>& sent) {
    std::vector<std::string> lines;
    for (const Sent& message : sent) {
        char text[32];
        std::snprintf(text, sizeof text, "%.3f", double(message.due.count()) / 1e6);
        std::string line = text;
        for (std::uint8_t byte : message.bytes) {
            std::snprintf(text, sizeof text, " %02x", byte);
            line += text;
        }
        lines.push_back(line);
    }
    return lines;
}

inline std::ostream& operator<<(std::ostream& out, const Sent& sent) {
    out << "{";
    for (std::uint8_t byte : sent.bytes) {
        out << std::hex << static_cast<int>(byte) << " ";
    }
    return out << "@" << std::dec << sent.due.count() << "ns}";
}

/// MIDI OUT as a port that places messages on their due times. A withdrawal
/// takes back what is due later than `holds` after the time asked for: what is
/// due before that is on its way, as what a JACK port's cycle has begun to send.
class MidiOut final : public mpu401::MidiSink {
  public:
    Time now{0};                         // the host's time: when a message is handed
    Time holds{0};                       // what a withdrawal can no longer take back
    std::vector<Sent> sent;              // every message handed, in order
    std::vector<Sent> queued;            // those of them that no withdrawal dropped
    std::vector<Time> withdrawals;       // the `after` of each withdrawal
    std::vector<midi::ThruRoute> routes; // the thru routes the card told

    void midiOut(std::span<const std::uint8_t> bytes, Time due) override {
        sent.push_back({Bytes(bytes.begin(), bytes.end()), due, now});
        queued.push_back(sent.back());
    }
    Time withdraw(Time after) override {
        withdrawals.push_back(after);
        Time from = after + holds;
        std::erase_if(queued, [&](const Sent& m) { return m.due > from; });
        return from;
    }
    void thruRoute(midi::ThruRoute route) override { routes.push_back(route); }
    /// What leaves, in the order of its due times.
    std::vector<Sent> leaving() const {
        std::vector<Sent> out = queued;
        std::stable_sort(out.begin(), out.end(),
                         [](const Sent& a, const Sent& b) { return a.due < b.due; });
        return out;
    }
};

/// What left, as a synthesizer hears it: note-offs for notes that were not
/// sounding, the notes and pedals (sustain, sostenuto, soft) left on at the end.
struct Heard {
    int strayOffs = 0;
    int notesOn = 0;
    int pedalsDown = 0;
};

inline Heard hear(const std::vector<Sent>& leaving) {
    Heard heard;
    std::map<std::pair<int, int>, bool> notes;
    std::map<std::pair<int, int>, bool> pedals;
    for (const Sent& m : leaving) {
        if (m.bytes.size() < 3) {
            continue;
        }
        int kind = m.bytes[0] & 0xF0;
        int channel = m.bytes[0] & 0x0F;
        if (kind == 0x90 || kind == 0x80) {
            bool on = kind == 0x90 && m.bytes[2] > 0;
            bool& sounds = notes[{channel, m.bytes[1]}];
            if (!on && !sounds) {
                ++heard.strayOffs;
            }
            sounds = on;
        } else if (kind == 0xB0 && (m.bytes[1] == 64 || m.bytes[1] == 66 || m.bytes[1] == 67)) {
            pedals[{channel, m.bytes[1]}] = m.bytes[2] >= 64;
        }
    }
    for (const auto& entry : notes) {
        heard.notesOn += entry.second ? 1 : 0;
    }
    for (const auto& entry : pedals) {
        heard.pedalsDown += entry.second ? 1 : 0;
    }
    return heard;
}

/// The card brought to `now`, as the driver brings it before each call; the
/// call then acts at that time.
inline mpu401::Card& broughtTo(mpu401::Card& card, Time now) {
    card.advance(now);
    return card;
}

/// Everything waiting for the host, read at once.
inline Bytes readAll(mpu401::Card& card) {
    Bytes all(card.hostPending());
    all.resize(card.hostRead(all));
    return all;
}

/// A host playing tracks on the card, from time 0: it answers each request of a
/// track with the track's next event and, once the track has none left, with
/// the end mark 0xFC, or with nothing when `endWhenOut` is false.
class Host {
  public:
    Host(mpu401::Card& card, MidiOut& out, std::vector<std::vector<Bytes>> tracks,
         bool endWhenOut = true)
        : card_(card), out_(out), tracks_(std::move(tracks)), next_(tracks_.size(), 0),
          endWhenOut_(endWhenOut) {}

    /// Brings the card to `now`.
    void at(Time now) {
        now_ = now;
        out_.now = now;
        card_.advance(now);
    }

    /// Reads what waits and answers the requests among it, until the card's
    /// all-end mark.
    void answer() {
        while (!endSeen && card_.hostPending() > 0) {
            for (std::uint8_t byte : readAll(card_)) {
                seen.push_back(byte);
                if (byte == MPU_DATA_END) {
                    endSeen = now_;
                    return;
                }
                std::size_t track = byte - MPU_TRACK_REQUEST;
                EXPECT_LT(track, tracks_.size());
                if (track >= tracks_.size()) {
                    return;
                }
                if (next_[track] < tracks_[track].size()) {
                    card_.hostWrite(tracks_[track][next_[track]++]);
                } else if (endWhenOut_) {
                    card_.hostWrite(Bytes{MPU_DATA_END});
                }
            }
        }
    }

    /// Answers, and lets time run to whatever the card has due next, until the
    /// all-end mark comes or `until` passes. Gives the bytes the host read.
    Bytes serve(Time until) {
        for (;;) {
            answer();
            auto due = card_.nextDue();
            if (endSeen || !due || *due > until) {
                return seen;
            }
            EXPECT_GT(*due, now_);
            at(*due);
        }
    }

    /// Brings the card on in steps of `step` from `from` up to `until`,
    /// answering at each, until the all-end mark comes.
    void step(Time from, Time until, Time step) {
        for (Time t = from; t <= until && !endSeen; t += step) {
            at(t);
            answer();
        }
    }

    /// How many events of a track the host has handed.
    std::size_t handed(std::size_t track) const { return next_.at(track); }

    Bytes seen;                  // every byte the host read, in order
    std::optional<Time> endSeen; // when the all-end mark came

  private:
    mpu401::Card& card_;
    MidiOut& out_;
    std::vector<std::vector<Bytes>> tracks_;
    std::vector<std::size_t> next_;
    bool endWhenOut_;
    Time now_{0};
};

} // namespace card_host
