// trackconv's piano roll, checked with real SVG readers: Python's XML parser
// counts the notes and reads the lines, and rsvg-convert renders the picture,
// whose pixels show each note in its colour. Skipped where python3 or
// rsvg-convert (package librsvg2-bin) is missing.
#include "mido.h"
#include "runProgram.h"
#include "smf/smf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using namespace testing_support;
using Bytes = std::vector<std::uint8_t>;

namespace {

const char* const rsvgConvert = "/usr/bin/rsvg-convert";

bool readersPresent() {
    return std::filesystem::exists(python) && std::filesystem::exists(rsvgConvert);
}

// What the readers make of one picture.
struct Drawn {
    std::size_t notes = 0;   // rect elements of class "note"
    std::size_t beats = 0;   // lines in the beats group
    std::size_t bars = 0;    // lines in the bars group
    std::size_t painted = 0; // notes whose pixels show their own fill
    struct Note {
        int channel;
        int velocity;
        int red, green, blue; // the rendered pixel just inside the note's start
    };
    std::vector<Note> each;
    std::string renderErrors;
};

// Parses the SVG and renders it to PNG with rsvg-convert; with `pixels`, decodes
// the PNG (8-bit RGB or RGBA) to look at each note's pixels.
Drawn readPicture(const std::string& svg, const std::string& png, bool pixels = true) {
    Drawn drawn;
    RunResult render = runProgram(rsvgConvert, {svg, "-o", png});
    drawn.renderErrors = render.exitCode == 0
                             ? render.err
                             : "exit " + std::to_string(render.exitCode) + ": " + render.err;
    if (render.exitCode != 0) {
        return drawn;
    }
    const char* script = R"(import sys, re, zlib, struct, xml.etree.ElementTree as ET
ns = '{http://www.w3.org/2000/svg}'
root = ET.parse(sys.argv[1]).getroot()
def group(name):
    for g in root.iter(ns + 'g'):
        if g.get('class') == name:
            return g
    return []
notes = [r for r in group('notes') if r.get('class') == 'note']
print(len(notes), len(list(group('beats'))), len(list(group('bars'))))
if sys.argv[3] == '0':
    sys.exit(0)
data = open(sys.argv[2], 'rb').read()
assert data[:8] == b'\x89PNG\r\n\x1a\n'
pos, idat = 8, b''
while pos < len(data):
    n, kind = struct.unpack('>I4s', data[pos:pos + 8])
    body = data[pos + 8:pos + 8 + n]
    pos += 12 + n
    if kind == b'IHDR':
        w, h, depth, ctype, _, _, interlace = struct.unpack('>IIBBBBB', body)
    elif kind == b'IDAT':
        idat += body
assert depth == 8 and ctype in (2, 6) and interlace == 0, 'RGB or RGBA without interlace'
bpp = 3 if ctype == 2 else 4
raw, stride, rows, prev, i = zlib.decompress(idat), w * bpp, [], bytearray(w * bpp), 0
for y in range(h):
    f, line = raw[i], bytearray(raw[i + 1:i + 1 + stride])
    i += 1 + stride
    for x in range(stride):
        a = line[x - bpp] if x >= bpp else 0
        b = prev[x]
        c = prev[x - bpp] if x >= bpp else 0
        if f == 1: line[x] = (line[x] + a) & 255
        elif f == 2: line[x] = (line[x] + b) & 255
        elif f == 3: line[x] = (line[x] + (a + b) // 2) & 255
        elif f == 4:
            p = a + b - c
            pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
            line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
    rows.append(line)
    prev = line
for r in notes:
    x, y = float(r.get('x')), float(r.get('y'))
    width, height = float(r.get('width')), float(r.get('height'))
    px, py = int(x + min(2.0, width / 2)), int(y + height / 2)
    pixel = rows[py][px * bpp:px * bpp + 3]
    fill = bytes.fromhex(r.get('fill')[1:])
    same = all(abs(pixel[k] - fill[k]) <= 8 for k in range(3))
    m = re.match(r'channel (\d+), .+?, velocity (\d+),', r.find(ns + 'title').text)
    print(m.group(1), m.group(2), pixel[0], pixel[1], pixel[2], int(same))
)";
    RunResult read = runProgram(python, {"-c", script, svg, png, pixels ? "1" : "0"});
    EXPECT_EQ(read.exitCode, 0) << read.err;
    std::istringstream words(read.out);
    words >> drawn.notes >> drawn.beats >> drawn.bars;
    Drawn::Note note{};
    int same = 0;
    while (words >> note.channel >> note.velocity >> note.red >> note.green >> note.blue >> same) {
        drawn.each.push_back(note);
        drawn.painted += same;
    }
    return drawn;
}

// Two tracks in 3/4 at 480 ticks a quarter, 120 and then 240 per minute: notes
// on channels 1 and 2, the same key struck twice before it is let go, a
// note-on of velocity 0 for an end, a note that is never ended, and a soft and
// a loud note on one channel.
smf::SmfFile handMade() {
    smf::SmfFile file;
    file.format = 1;
    file.division = 480;
    file.tracks.push_back({{{0, {0xFF, 0x58, 3, 2, 24, 8}},
                            {0, {0xFF, 0x51, 0x07, 0xA1, 0x20}},
                            {1440, {0xFF, 0x51, 0x03, 0xD0, 0x90}}},
                           1440});
    file.tracks.push_back({{{0, {0x90, 60, 100}},
                            {240, {0x90, 60, 30}},
                            {480, {0x80, 60, 0}},
                            {960, {0x90, 60, 0}},
                            {960, {0x90, 64, 127}},
                            {1440, {0x80, 64, 0}},
                            {1440, {0x90, 67, 10}},
                            {2400, {0x80, 67, 0}}},
                           2880});
    file.tracks.push_back({{{0, {0x91, 48, 100}},
                            {960, {0x81, 48, 0}},
                            {1000, {0xB1, 7, 90}},
                            {1920, {0x91, 50, 100}}},
                           2880});
    return file;
}

std::size_t noteOns(const smf::SmfFile& file) {
    std::size_t count = 0;
    for (const smf::SmfTrack& track : file.tracks) {
        for (const smf::SmfEvent& event : track.events) {
            count += (event.bytes[0] & 0xF0) == 0x90 && event.bytes[2] > 0;
        }
    }
    return count;
}

// The notes that mido finds in a Standard MIDI File.
std::size_t midoNoteOns(const std::string& path) {
    const char* script = R"(import sys, mido
print(sum(1 for m in mido.MidiFile(sys.argv[1]) if m.type == 'note_on' and m.velocity > 0))
)";
    RunResult run = runProgram(python, {"-c", script, path});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    return static_cast<std::size_t>(std::stoul("0" + run.out));
}

void writeBytes(const std::string& path, const Bytes& bytes) {
    writeFile(path, std::string(bytes.begin(), bytes.end()));
}

// What a musician reads off a roll, as the picture's elements place it.
struct Box {
    double x = 0, y = 0, w = 0, h = 0;
    double right() const { return x + w; }
    double bottom() const { return y + h; }
    double middle() const { return y + h / 2; }
};
struct Element {
    Box box;
    std::string what;  // a note: "channel N, NAME"; a drum row or a legend key: its text
    int velocity = 0;  // a note's or a legend key's
    int lightness = 0; // r + g + b of its fill
};
struct Layout {
    std::vector<Element> notes, onsets, drumNames, velocityKeys;
    const Element& note(const std::string& what, std::size_t nth = 0) const {
        for (const Element& e : notes) {
            if (e.what == what && nth-- == 0) {
                return e;
            }
        }
        ADD_FAILURE() << "no note " << what;
        return notes.front();
    }
};

// The picture's notes, onsets, drum rows and velocity key, read with Python's
// XML parser.
Layout readLayout(const std::string& svg) {
    const char* script = R"(import sys, re, xml.etree.ElementTree as ET
ns = '{http://www.w3.org/2000/svg}'
root = ET.parse(sys.argv[1]).getroot()
def group(name):
    return next((g for g in root.iter(ns + 'g') if g.get('class') == name), [])
def light(e):
    f = e.get('fill', '#000000')
    return sum(bytes.fromhex(f[1:]))
def box(e):
    return ' '.join(e.get(k) for k in ('x', 'y', 'width', 'height'))
for r in group('notes'):
    if r.get('class') == 'note':
        m = re.match(r'(channel \d+, .+?), velocity (\d+),', r.find(ns + 'title').text)
        print('note|%s|%s|%s|%d' % (box(r), m.group(1), m.group(2), light(r)))
    elif r.get('class') == 'onset':
        print('onset|%s|-|0|%d' % (box(r), light(r)))
for t in group('drums'):
    if t.get('class') == 'drum-name':
        print('drum|0 %s 0 0|%s|0|0' % (t.get('y'), t.text))
keys = [e for e in group('velocities')]
for i, e in enumerate(keys):
    if e.get('class') == 'velocity':
        print('key|%s|%s|%s|%d' % (box(e), keys[i + 1].text, keys[i + 1].text, light(e)))
)";
    RunResult read = runProgram(python, {"-c", script, svg});
    EXPECT_EQ(read.exitCode, 0) << read.err;
    Layout layout;
    for (const std::string& line : lines(read.out)) {
        std::vector<std::string> part;
        std::istringstream fields(line);
        for (std::string field; std::getline(fields, field, '|');) {
            part.push_back(field);
        }
        Element e;
        std::istringstream(part[1]) >> e.box.x >> e.box.y >> e.box.w >> e.box.h;
        e.what = part[2];
        e.velocity = std::stoi(part[3]);
        e.lightness = std::stoi(part[4]);
        (part[0] == "note"    ? layout.notes
         : part[0] == "onset" ? layout.onsets
         : part[0] == "drum"  ? layout.drumNames
                              : layout.velocityKeys)
            .push_back(e);
    }
    return layout;
}

} // namespace

TEST(PianoRoll, DrawsEveryNote) {
    if (!readersPresent()) {
        GTEST_SKIP() << "python3 or rsvg-convert (package librsvg2-bin) is missing";
    }
    TempDir dir;
    writeBytes(dir.file("hand.mid"), smf::writeSmf(handMade()));
    // Three notes of a chord and a fourth across an overflow, as the card plays it.
    writeFile(dir.file("take.trk"), "00903c64 00904064 0043 64 783c00 0040 00 00 43 00"
                                    "f8 10 c0 05 00 90 48 7f f8 00 80 48 00 00 fc");
    struct Case {
        std::string in;
        std::size_t notes; // 0: as many as mido counts in IN made a Standard MIDI File
        bool pixels;       // every note's pixels are looked at (small pictures only)
    };
    const Case cases[] = {
        {dir.file("hand.mid"), noteOns(handMade()), true},
        {dir.file("take.trk"), 4, true},
        {std::string(MPU_SOURCE_DIR) + "/examples/tune.trk", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        std::size_t wanted = c.notes;
        if (wanted == 0) {
            if (!midoPresent()) {
                std::printf("the example tune's count needs python3-mido: not checked\n");
                continue;
            }
            RunResult smf = runProgram(programPath("trackconv"), {c.in, dir.file("tune.mid")});
            ASSERT_EQ(smf.exitCode, 0) << smf.err;
            wanted = midoNoteOns(dir.file("tune.mid"));
            EXPECT_GT(wanted, 100u);
        }
        RunResult run = runProgram(programPath("trackconv"), {c.in, dir.file("roll.svg")});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.err, "");
        Drawn drawn = readPicture(dir.file("roll.svg"), dir.file("roll.png"), c.pixels);
        EXPECT_EQ(drawn.renderErrors, "");
        EXPECT_EQ(drawn.notes, wanted);
        if (c.pixels) {
            EXPECT_EQ(drawn.painted, wanted) << "notes not shown in their colour";
        }
    }
}

TEST(PianoRoll, ColoursAndShades) {
    if (!readersPresent()) {
        GTEST_SKIP() << "python3 or rsvg-convert (package librsvg2-bin) is missing";
    }
    TempDir dir;
    writeBytes(dir.file("hand.mid"), smf::writeSmf(handMade()));
    RunResult run = runProgram(programPath("trackconv"), {dir.file("hand.mid"), dir.file("r.svg")});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    Drawn drawn = readPicture(dir.file("r.svg"), dir.file("r.png"));
    ASSERT_EQ(drawn.renderErrors, "");
    ASSERT_EQ(drawn.each.size(), noteOns(handMade()));
    // As rendered: one colour for one channel and velocity, another for the
    // other channel; on one channel the harder note is the darker.
    std::map<std::pair<int, int>, int> colourOf;  // (channel, velocity) -> packed RGB
    std::map<int, std::map<int, int>> brightness; // channel -> velocity -> r+g+b
    for (const Drawn::Note& note : drawn.each) {
        int rgb = note.red << 16 | note.green << 8 | note.blue;
        auto [at, fresh] = colourOf.emplace(std::make_pair(note.channel, note.velocity), rgb);
        EXPECT_EQ(at->second, rgb) << "channel " << note.channel << " velocity " << note.velocity;
        brightness[note.channel][note.velocity] = note.red + note.green + note.blue;
    }
    EXPECT_NE(colourOf.at({1, 100}), colourOf.at({2, 100}));
    const std::map<int, int>& first = brightness.at(1);
    for (auto soft = first.begin(), loud = std::next(soft); loud != first.end(); ++soft, ++loud) {
        EXPECT_GT(soft->second, loud->second)
            << "velocity " << soft->first << " against " << loud->first;
    }
    // Beats are quarter notes, 2880 ticks of them; bars of three.
    EXPECT_EQ(drawn.beats, 2880u / 480 + 1);
    EXPECT_EQ(drawn.bars, 2880u / 1440 + 1);
}

TEST(PianoRoll, BadInputWritesNoPicture) {
    TempDir dir;
    struct Case {
        std::string input;
        const char* message;
    };
    const Case cases[] = {
        {"00903c40 10 4z", "stray character at offset 13"},
        {std::string("MThd\0\0\0\6\0\2\0\1\0\x60", 14), "byte 8: format 2"},
    };
    for (const Case& c : cases) {
        writeFile(dir.file("in"), c.input);
        writeFile(dir.file("out.svg"), "old");
        RunResult run = runProgram(programPath("trackconv"), {dir.file("in"), dir.file("out.svg")});
        EXPECT_EQ(run.exitCode, 1) << c.message;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_EQ(readFile(dir.file("out.svg")), "old");
    }
}

// A roll read at a glance: two channels on one key at once both show, a key
// struck again and again shows each stroke, drums lie in rows of their own by
// name (key 60 on channel 10 a bongo, not middle C), and a soft note is plainly
// thinner and paler than a hard one, as the velocity key beside it shows.
TEST(PianoRoll, ReadsAtAGlance) {
    if (!readersPresent()) {
        GTEST_SKIP() << "python3 or rsvg-convert (package librsvg2-bin) is missing";
    }
    smf::SmfFile file;
    file.division = 480; // 120 a minute: a quarter is half a second
    file.tracks.push_back({{{0, {0x90, 60, 100}},   {480, {0x91, 60, 100}}, {960, {0x80, 60, 0}},
                            {1440, {0x81, 60, 0}},  {0, {0x90, 64, 80}},    {240, {0x80, 64, 0}},
                            {240, {0x90, 64, 80}},  {480, {0x80, 64, 0}},   {480, {0x90, 64, 80}},
                            {720, {0x80, 64, 0}},   {0, {0x90, 67, 20}},    {960, {0x80, 67, 0}},
                            {0, {0x90, 69, 120}},   {960, {0x80, 69, 0}},   {0, {0x99, 38, 100}},
                            {60, {0x89, 38, 0}},    {240, {0x99, 42, 100}}, {300, {0x89, 42, 0}},
                            {480, {0x99, 60, 100}}, {540, {0x89, 60, 0}}},
                           1920});
    for (smf::SmfTrack& track : file.tracks) {
        std::stable_sort(track.events.begin(), track.events.end(),
                         [](const auto& a, const auto& b) { return a.tick < b.tick; });
    }
    TempDir dir;
    writeBytes(dir.file("glance.mid"), smf::writeSmf(file));
    RunResult run =
        runProgram(programPath("trackconv"), {dir.file("glance.mid"), dir.file("glance.svg")});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(readPicture(dir.file("glance.svg"), dir.file("glance.png"), false).renderErrors, "");
    Layout roll = readLayout(dir.file("glance.svg"));
    ASSERT_EQ(roll.notes.size(), 10u);

    // Overlapping on one key: side by side in its row, neither over the other.
    const Element& first = roll.note("channel 1, C4");
    const Element& second = roll.note("channel 2, C4");
    EXPECT_LT(second.box.x, first.box.right());
    EXPECT_TRUE(first.box.bottom() <= second.box.y || second.box.bottom() <= first.box.y)
        << "channel 2's note covers channel 1's";
    EXPECT_LT(std::abs(first.box.middle() - second.box.middle()), 10.0) << "not in one row";
    EXPECT_GE(std::min(first.box.h, second.box.h), 2.0);

    // Struck three times: a gap before each stroke, each onset marked.
    for (std::size_t i = 0; i < 3; ++i) {
        const Element& stroke = roll.note("channel 1, E4", i);
        if (i > 0) {
            EXPECT_LT(roll.note("channel 1, E4", i - 1).box.right(), stroke.box.x) << i;
        }
        EXPECT_EQ(std::count_if(roll.onsets.begin(), roll.onsets.end(),
                                [&](const Element& onset) {
                                    return onset.box.x == stroke.box.x &&
                                           onset.box.y == stroke.box.y &&
                                           onset.lightness < stroke.lightness;
                                }),
                  1)
            << "stroke " << i << " has no darker onset";
    }

    // Drums by name, each in the row its name labels, all below the keys.
    double lowestKey = 0;
    for (const Element& note : roll.notes) {
        if (note.what.rfind("channel 10,", 0) != 0) {
            lowestKey = std::max(lowestKey, note.box.bottom());
        }
    }
    for (const char* drum : {"Acoustic Snare", "Closed Hi-Hat", "Hi Bongo"}) {
        const Element& hit = roll.note(std::string("channel 10, ") + drum);
        auto label = std::find_if(roll.drumNames.begin(), roll.drumNames.end(),
                                  [&](const Element& e) { return e.what == drum; });
        ASSERT_NE(label, roll.drumNames.end()) << drum << " has no row";
        // A name's baseline sits at the foot of its row.
        EXPECT_GT(label->box.y, hit.box.y) << drum;
        EXPECT_LT(label->box.y - hit.box.bottom(), 5.0) << drum;
        EXPECT_GT(hit.box.y, lowestKey) << drum << " among the keys";
    }
    EXPECT_EQ(roll.drumNames.size(), 3u);

    // Velocity 20 against 120: thinner by far, and far paler.
    const Element& soft = roll.note("channel 1, G4");
    const Element& hard = roll.note("channel 1, A4");
    EXPECT_GT(hard.box.h, 1.5 * soft.box.h);
    EXPECT_GT(soft.lightness - hard.lightness, 200);
    // The key: from 1 to 127, each step higher and darker.
    ASSERT_GE(roll.velocityKeys.size(), 3u);
    EXPECT_EQ(roll.velocityKeys.front().what, "1");
    EXPECT_EQ(roll.velocityKeys.back().what, "127");
    for (std::size_t i = 1; i < roll.velocityKeys.size(); ++i) {
        EXPECT_GT(roll.velocityKeys[i].box.h, roll.velocityKeys[i - 1].box.h);
        EXPECT_LT(roll.velocityKeys[i].lightness, roll.velocityKeys[i - 1].lightness);
    }
}
