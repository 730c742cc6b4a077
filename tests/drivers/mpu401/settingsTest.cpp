// The driver's settings and its `fail` items, parsed from text.
#include "settings.h"
#include "failures.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace mpu401;
using namespace std::chrono_literals;

namespace {

// Text holding only blanks has no words, so the parse succeeds and the defaults stand. Other tests
// lean on these values: tempo 100 and timebase 120 make a tick 60000 / (100 * 120) = 5 ms, the
// step on which the smf port's expected times are worked out.
TEST(Settings, DefaultsWhenEmpty) {
    DriverSettings settings;
    std::string error;
    ASSERT_TRUE(parseSettings("  ", settings, error));
    EXPECT_EQ(settings.out.kind, PortKind::automatic);
    EXPECT_EQ(settings.in.kind, PortKind::automatic);
    EXPECT_FALSE(settings.virtualClock);
    EXPECT_EQ(settings.adapter, "MPU-401");
    EXPECT_EQ(settings.channels, 16);
    EXPECT_EQ(settings.banks, 1);
    EXPECT_EQ(settings.card.version, 0x15);
    EXPECT_EQ(settings.card.revision, 0x01);
    EXPECT_EQ(settings.card.tempo, 100u);
    EXPECT_EQ(settings.card.timebase, 120u);
}

// The values sit on the edges of what is accepted: 8 and 250 for tempo, 48 and 192 for timebase,
// nine characters for adapter, 65535 and 0 for the counts. A repeated word is still checked each
// time, so one call tries both ends of a range.
TEST(Settings, GoodWordsTakeTheirValues) {
    DriverSettings settings;
    std::string error;
    // Words part at tabs as well as spaces. A port's value splits at its first colon only, so
    // log:/tmp/a:b keeps /tmp/a:b whole as the target.
    ASSERT_TRUE(parseSettings("out=log:/tmp/a:b in=jack:sys:capture_1 script=s.txt "
                              "clock=virtual\ttrace=t.txt fail=ff#2:ff01,read:7 adapter=ABCDEFGHI "
                              "channels=65535 banks=0 version=A3 revision=1f tempo=8 tempo=250 "
                              "timebase=48 timebase=192",
                              settings, error))
        << error;
    EXPECT_EQ(settings.out.kind, PortKind::log);
    EXPECT_EQ(settings.out.target, "/tmp/a:b");
    EXPECT_EQ(settings.in.kind, PortKind::jack);
    EXPECT_EQ(settings.in.target, "sys:capture_1");
    EXPECT_EQ(settings.script, "s.txt");
    EXPECT_TRUE(settings.virtualClock);
    EXPECT_EQ(settings.trace, "t.txt");
    // The comma separates two items inside one word; a wrong count ends the test here. What the
    // items mean is checked in the FailItems tests.
    ASSERT_EQ(settings.failures.size(), 2u);
    EXPECT_EQ(settings.adapter, "ABCDEFGHI");
    EXPECT_EQ(settings.channels, 65535);
    EXPECT_EQ(settings.banks, 0);
    // Hex digits are taken in either case: A3 here, 1f for the revision.
    EXPECT_EQ(settings.card.version, 0xA3);
    EXPECT_EQ(settings.card.revision, 0x1F);
    EXPECT_EQ(settings.card.tempo, 250u); // the later word wins
    EXPECT_EQ(settings.card.timebase, 192u);
}

// The card's state at reset: its defaults leave MIDI OUT as the programs
// have always had it, and each word sets its part.
TEST(Settings, CardAtReset) {
    // One settings object goes through five parses. Each check after the first parse reads a field
    // that its own call sets, or one that no call so far has turned on, so the test does not show
    // whether a parse starts again from the defaults.
    DriverSettings settings;
    std::string error;
    ASSERT_TRUE(parseSettings("", settings, error));
    EXPECT_TRUE(settings.card.thru);
    EXPECT_EQ(settings.card.metronome, MetronomeMode::off);
    EXPECT_EQ(settings.card.sync, ClockSource::internal);
    EXPECT_FALSE(settings.card.realTimeOut);
    EXPECT_EQ(settings.card.click.channel, 9); // channel 10
    EXPECT_EQ(settings.card.click.key, 33);
    EXPECT_EQ(settings.card.click.accentKey, 34);

    ASSERT_TRUE(parseSettings("thru=off metronome=accents sync=midi realtime=on click-channel=16 "
                              "click-key=77 click-velocity=90 accent-key=76 accent-velocity=1",
                              settings, error))
        << error;
    EXPECT_FALSE(settings.card.thru);
    EXPECT_EQ(settings.card.metronome, MetronomeMode::accents);
    EXPECT_EQ(settings.card.sync, ClockSource::midi);
    EXPECT_TRUE(settings.card.realTimeOut);
    // The word counts channels from 1 and the field from 0, so 16 is stored as 15. Keys and
    // velocities are stored as written.
    EXPECT_EQ(settings.card.click.channel, 15);
    EXPECT_EQ(settings.card.click.key, 77);
    EXPECT_EQ(settings.card.click.velocity, 90);
    EXPECT_EQ(settings.card.click.accentKey, 76);
    // 1 is the lowest velocity accepted; in MIDI a note-on with velocity 0 means note-off, so it
    // would sound no click.
    EXPECT_EQ(settings.card.click.accentVelocity, 1);
    ASSERT_TRUE(parseSettings("metronome=on thru=on", settings, error));
    EXPECT_EQ(settings.card.metronome, MetronomeMode::on);
    EXPECT_TRUE(settings.card.thru);
    // Following the JACK transport, the card is on MIDI clock, which the port sends.
    EXPECT_FALSE(settings.followTransport);
    ASSERT_TRUE(parseSettings("sync=jack", settings, error));
    EXPECT_EQ(settings.card.sync, ClockSource::midi);
    EXPECT_TRUE(settings.followTransport);
    // sync=jack set two fields, so going back to internal has to clear followTransport as well as
    // change the clock source.
    ASSERT_TRUE(parseSettings("sync=internal", settings, error));
    EXPECT_EQ(settings.card.sync, ClockSource::internal);
    EXPECT_FALSE(settings.followTransport);
}

TEST(Settings, PortWords) {
    struct Case {
        const char* word;
        PortKind out;
        const char* target;
    };
    // A kind given without a port leaves the target empty, while alsa:128:0 keeps its second colon
    // in the target 128:0.
    const Case cases[] = {
        {"out=none", PortKind::none, ""},
        {"out=auto", PortKind::automatic, ""},
        {"out=jack", PortKind::jack, ""},
        {"out=alsa", PortKind::alsa, ""},
        {"out=alsa:128:0", PortKind::alsa, "128:0"},
        {"out=smf:x.mid", PortKind::smf, "x.mid"},
    };
    for (const Case& c : cases) {
        DriverSettings settings;
        std::string error;
        ASSERT_TRUE(parseSettings(c.word, settings, error)) << c.word;
        EXPECT_EQ(settings.out.kind, c.out) << c.word;
        EXPECT_EQ(settings.out.target, c.target) << c.word;
    }
}

// The row with clock=virtual before colour=red carries the rule in the name: the first word is
// good, yet virtualClock must stay false, so no value may reach the caller's settings until every
// word has passed.
TEST(Settings, BadWordsChangeNothing) {
    struct Case {
        const char* text;
        const char* message;
    };
    // Numbers must be plain digits, so +96 is refused although 96 is in the list, and 1e2 is no
    // tempo. An empty name, as in =5, is an unknown setting and not a bad value. colour resembles
    // no known name closely enough to earn a suggestion.
    const Case cases[] = {
        {"x", "MPU401: unknown setting 'x'"},
        {"clock=virtual colour=red", "MPU401: unknown setting 'colour=red'"},
        {"=5", "MPU401: unknown setting '=5'"},
        {"tempo=300", "MPU401: bad value in 'tempo=300' (8 to 250)"},
        {"tempo=7", "MPU401: bad value in 'tempo=7' (8 to 250)"},
        {"tempo=", "MPU401: bad value in 'tempo=' (8 to 250)"},
        {"tempo=1e2", "MPU401: bad value in 'tempo=1e2' (8 to 250)"},
        {"timebase=100", "MPU401: bad value in 'timebase=100' (48, 72, 96, 120, 144, 168 or 192)"},
        {"timebase=24", "MPU401: bad value in 'timebase=24' (48, 72, 96, 120, 144, 168 or 192)"},
        {"timebase=216", "MPU401: bad value in 'timebase=216' (48, 72, 96, 120, 144, 168 or 192)"},
        {"timebase=+96", "MPU401: bad value in 'timebase=+96' (48, 72, 96, 120, 144, 168 or 192)"},
        {"channels=65536", "MPU401: bad value in 'channels=65536' (0 to 65535)"},
        {"banks=-1", "MPU401: bad value in 'banks=-1' (0 to 65535)"},
        {"version=1", "MPU401: bad value in 'version=1' (two hex digits)"},
        {"revision=1g", "MPU401: bad value in 'revision=1g' (two hex digits)"},
        {"adapter=ABCDEFGHIJ", "MPU401: bad value in 'adapter=ABCDEFGHIJ' (at most 9 characters)"},
        {"clock=fast", "MPU401: bad value in 'clock=fast' (real or virtual)"},
        {"trace=", "MPU401: bad value in 'trace=' (a file name)"},
        {"script=", "MPU401: bad value in 'script=' (a file name)"},
        {"in=log:x", "MPU401: bad value in 'in=log:x' (none, jack, jack:PORT, alsa, alsa:PORT or "
                     "auto)"},
        {"out=log:", "MPU401: bad value in 'out=log:' (none, jack, jack:PORT, alsa, alsa:PORT, "
                     "log:FILE, smf:FILE or auto)"},
        {"out=file", "MPU401: bad value in 'out=file' (none, jack, jack:PORT, alsa, alsa:PORT, "
                     "log:FILE, smf:FILE or auto)"},
        // A slip of a known name says which it likely was.
        {"temp=90", "MPU401: unknown setting 'temp=90' (did you mean tempo?)"},
        {"timbase=96", "MPU401: unknown setting 'timbase=96' (did you mean timebase?)"},
        {"metronom=on", "MPU401: unknown setting 'metronom=on' (did you mean metronome?)"},
        {"click_key=40", "MPU401: unknown setting 'click_key=40' (did you mean click-key?)"},
        {"thru=yes", "MPU401: bad value in 'thru=yes' (on or off)"},
        {"realtime=1", "MPU401: bad value in 'realtime=1' (on or off)"},
        {"metronome=loud", "MPU401: bad value in 'metronome=loud' (off, on or accents)"},
        {"sync=fsk", "MPU401: bad value in 'sync=fsk' (internal, midi or jack)"},
        {"click-channel=0", "MPU401: bad value in 'click-channel=0' (1 to 16)"},
        {"click-channel=17", "MPU401: bad value in 'click-channel=17' (1 to 16)"},
        {"click-key=128", "MPU401: bad value in 'click-key=128' (0 to 127)"},
        {"accent-velocity=0", "MPU401: bad value in 'accent-velocity=0' (1 to 127)"},
    };
    for (const Case& c : cases) {
        DriverSettings settings;
        std::string error;
        EXPECT_FALSE(parseSettings(c.text, settings, error)) << c.text;
        // The whole message is compared, so a change to a range or to the list of choices in the
        // parser's wording must be made in these rows too.
        EXPECT_EQ(error, c.message) << c.text;
        EXPECT_FALSE(settings.virtualClock) << c.text;
    }
    DriverSettings settings;
    std::string error;
    EXPECT_FALSE(parseSettings("fail=ff", settings, error));
    // rfind from position 0 can match only at the start, so this checks the beginning of the
    // message and leaves the explanation in the brackets free to change.
    EXPECT_EQ(error.rfind("MPU401: bad value in 'fail=ff' (", 0), 0u) << error;
}

TEST(FailItems, ParseAndCountOccurrences) {
    std::vector<FailItem> items;
    // Before the colon stands a call name or a command byte in hex, then perhaps # and an
    // occurrence; after it comes the error code, also in hex, so 13 is 0x13.
    ASSERT_TRUE(parseFailItems("ff#2:ff01,read:FF07,open:2,Ac#1:13", items));
    FailurePlan plan(items);
    const DriverCall reset{CallKind::command, 0xFF};
    // check itself counts the calls, so the order and number of these lines matter: ff#2 lets the
    // first reset pass, fails the second with 0xFF01 and lets the third pass.
    EXPECT_EQ(plan.check(reset), std::nullopt);
    EXPECT_EQ(plan.check(reset), 0xFF01u);
    EXPECT_EQ(plan.check(reset), std::nullopt);
    // An item without # fails every matching call, not just the first.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(plan.check({CallKind::read, 0}), 0xFF07u);
    }
    EXPECT_EQ(plan.check({CallKind::open, 0}), 2u);
    // Occurrences are counted for each command byte apart: three resets came before, yet this is
    // still the first 0xAC and meets #1.
    EXPECT_EQ(plan.check({CallKind::command, 0xAC}), 0x13u);
    EXPECT_EQ(plan.check({CallKind::command, 0xAC}), std::nullopt);
    EXPECT_EQ(plan.check({CallKind::write, 0}), std::nullopt);
    // A command matches by its byte, not merely by being a command, so 0xFE is untouched by the
    // item for 0xFF.
    EXPECT_EQ(plan.check({CallKind::command, 0xFE}), std::nullopt);
}

// A command needs exactly two hex digits, occurrences count from 1, and a code of 0 is refused
// because the driver's calls return 0 for success. 123456789 is nine hex digits, more than 32 bits
// hold. A comma at either end leaves an empty item, which spoils the whole list even though read:1
// is good. Empty text is refused here, unlike in parseSettings.
TEST(FailItems, MalformedItemsAreRefused) {
    for (const char* text :
         {"", "ff", "ff:", "ff:0", "ff:xyz", "fff:1", "f:1", "reed:1", "ff#0:1", "ff#:1", "ff#x:1",
          "read:123456789", "read:1,", ",read:1", "read#-1:5"}) {
        std::vector<FailItem> items;
        EXPECT_FALSE(parseFailItems(text, items)) << text;
    }
}

} // namespace
