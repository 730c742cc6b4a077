// trackconv's piano roll, checked with real SVG readers: Python's XML parser
// counts the notes and reads the lines, and rsvg-convert renders the picture,
// whose pixels show each note in its colour. Skipped where python3 or
// rsvg-convert (package librsvg2-bin) is missing.
#include "mido.h"
#include "runProgram.h"
#include "smf/smf.h"

#include <gtest/gtest.h>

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
    m = re.match(r'channel (\d+), \S+, velocity (\d+),', r.find(ns + 'title').text)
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
