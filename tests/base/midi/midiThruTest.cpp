// How a port that passes MIDI thru itself takes each input event by the card's
// route, over a table of event streams: whole messages passed or held, the
// rest left to the card, system exclusive carried from one event to the next.
#include "midi/midiThru.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using midi::ThruBy;
using midi::ThruRoute;
using Bytes = std::vector<std::uint8_t>;

constexpr midi::ThruBy passed = midi::ThruBy::portPassed;
constexpr midi::ThruBy held = midi::ThruBy::portHeld;
constexpr midi::ThruBy card = midi::ThruBy::card;

struct EventsCase {
    std::string name;
    midi::ThruRoute route;
    std::vector<Bytes> events; // one after another, as they arrive
    std::vector<midi::ThruBy> taken;
};

TEST(MidiThru, TakesWholeEventsByTheRoute) {
    const midi::ThruRoute all = {0xFFFF, false};
    const std::vector<EventsCase> cases = {
        {"channels_by_the_route",
         {0x0002, false},
         {{0x90, 0x3c, 0x40}, {0x91, 0x3c, 0x40}, {0xc1, 0x05}, {0xd0, 0x10}},
         {held, passed, passed, held}},
        {"no_route_passes_nothing", {}, {{0x90, 0x3c, 0x40}, {0xe5, 0x00, 0x40}}, {held, held}},
        {"not_whole_goes_to_the_card",
         all,
         {{0x90, 0x3c}, {0x3e, 0x40}, {0x90, 0x3c, 0x40, 0x3e, 0x40}, {0x90, 0x3c, 0x80}, {0xf7}},
         {card, card, card, card, card}},
        {"system_messages_held",
         all,
         {{0xf8}, {0xfe}, {0xf2, 0x01, 0x02}, {0xf6}, {0xf8, 0x90}},
         {held, held, held, held, card}},
        {"sysex_held_without_its_thru", all, {{0xf0, 0x7e, 0x01, 0xf7}}, {held}},
        {"sysex_across_events",
         {0xFFFF, true},
         {{0xf0, 0x7e}, {0xf8}, {0x01, 0x02}, {0xf7}, {0x01, 0x02}},
         {passed, held, passed, passed, card}},
        {"status_ends_sysex",
         {0xFFFF, true},
         {{0xf0, 0x7e}, {0x90, 0x3c, 0x40}, {0x01, 0xf7}},
         {passed, passed, card}},
        {"sysex_with_a_status_inside", {0xFFFF, true}, {{0xf0, 0x7e, 0x90, 0xf7}}, {card}},
    };
    for (const EventsCase& c : cases) {
        bool inSysex = false;
        std::vector<midi::ThruBy> taken;
        for (const Bytes& event : c.events) {
            taken.push_back(midi::thruOfEvent(c.route, event, inSysex));
        }
        EXPECT_EQ(taken, c.taken) << c.name;
    }
}

} // namespace
