// The scenario commands: how each one's arguments are read, what it runs, and the table of their rows.
#include "commands.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "cg/codec.h"
#include "device/files.h"
#include "device/install.h"
#include "device/packages.h"
#include "device/paths.h"
#include "dispatch/device_clock.h"
#include "foundation/objects.h"
#include "foundation/preferences.h"
#include "plist/property_list.h"
#include "runner.h"
#include "snapshot.h"
#include "support/arguments.h"
#include "support/json.h"
#include "support/tree.h"
#include "text_diff.h"
#include "uikit/views.h"

namespace sim {
namespace {

using Status = base::Status;
using Kind = ArgumentSpec::Kind;

// Serves as the upper bound of wait's seconds. With no finite maximum, a wait is out of range only
// below 0, which is why its out-of-range text can speak of going back in time.
constexpr double kInfinity = std::numeric_limits<double>::infinity();
// The preference domain that store and store-file write to. Both find the file through
// fnd::preferences with this name.
constexpr const char* kDomain = "com.ondrel.vitreo";
// store-file takes files larger than any reader accepts (to try those), within reason.
constexpr size_t kMaxStoredFile = size_t(64) << 20;

// ---- Reading arguments ----------------------------------------------------------------------------------

// A spec's message about `text`: "{}" stands for the text, quoted.
std::string told(std::string_view message, std::string_view text) {
  // Only the first "{}" is filled in, and a message without one comes back as it is. "cannot read
  // {}" names the text, while the touch row's usage message stays the same whatever was typed.
  std::string out(message);
  if (size_t at = out.find("{}"); at != std::string::npos) out.replace(at, 2, quote(text));
  return out;
}

// The error_code overload makes a missing path or a failed lookup give false instead of throwing.
// A folder is refused by the first test, a file that cannot be opened by the second. The answer
// holds for this moment only, so the run functions still handle a failed read.
bool readableFile(const std::filesystem::path& path) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return false;
  return std::ifstream(path, std::ios::binary).good();
}

// What is wrong with a point a finger is to touch: nothing, or that it lies off the device's screen.
std::optional<std::string> offScreen(Point point) {
  // The size is in points, as the finger's coordinates are, not in pixels.
  CGSize screen = ui::Screen::main()->bounds().size;
  // The left and top edges belong to the screen, the right and bottom ones do not: on a screen 400
  // points wide, x = 0 and x = 399.5 are on it and x = 400 is off.
  if (point.x >= 0 && point.y >= 0 && point.x < screen.width && point.y < screen.height) return std::nullopt;
  char text[160];
  std::snprintf(text, sizeof text, "%g %g is off the screen, which is %g × %g points", point.x, point.y,
                screen.width, screen.height);
  return std::string(text);
}

// "X Y" as a point; nothing for any other text.
std::optional<Point> pointText(std::string_view text) {
  // Exactly one space must part the two numbers: "10 20" is a point, "10 20 30" and "10" are not.
  // For a tap this decides between a point and a label, so "Dark blur" falls through to text
  // because its halves are not numbers.
  size_t space = text.find(' ');
  if (space == std::string_view::npos || text.find(' ', space + 1) != std::string_view::npos)
    return std::nullopt;
  auto x = finiteNumber(text.substr(0, space)), y = finiteNumber(text.substr(space + 1));
  if (!x || !y) return std::nullopt;
  return Point{*x, *y};
}

// The value of one argument's text, by what its row says it is.
base::Expected<std::any> readValue(const ArgumentSpec& spec, std::string& text,
                                   const std::filesystem::path& folder) {
  // Quotes the text as it stands at the moment of the call. The File case below rewrites the text,
  // so it has to refuse before that for the message to show what was typed.
  auto refused = [&] { return base::unexpected(told(spec.message, text)); };
  // The exact type put into the std::any matters: any_cast does not convert, so a run function
  // must ask for the type its argument's kind yields here, and requestOf picks the JSON form by
  // the same type. Changing a case means changing its readers too.
  switch (spec.kind) {
    case Kind::Word:
    case Kind::Text:
      return std::any(text);
    case Kind::Number:
    case Kind::Whole: {
      // A whole number is kept twice: as a double for the range test that both kinds share, and as
      // the long long that is returned in the end.
      std::optional<double> number;
      std::optional<long long> whole;
      if (spec.kind == Kind::Number)
        number = finiteNumber(text);
      else if ((whole = wholeNumber(text)))
        number = double(*whole);
      if (!number) return refused();
      // Both bounds are allowed values. A row may word the range error apart from the not-a-number
      // error: "wait -1" is told that it cannot go back in time, while "--shrink 17" gets the
      // row's single message for both.
      if (*number < spec.min || *number > spec.max)
        return base::unexpected(told(spec.outOfRange.empty() ? spec.message : spec.outOfRange, text));
      // A Whole argument must come out as long long, since runRender asks for --shrink by that
      // type. Returning the double here would make its any a different type.
      return whole ? std::any(*whole) : std::any(*number);
    }
    case Kind::Truth:
      if (auto value = truth(text)) return std::any(*value);
      return refused();
    case Kind::OneOf: {
      // The row's words are a list parted by spaces, and the text has to equal one of them
      // entirely. For "down move up", "do" is refused although "down" begins with it.
      std::istringstream words{std::string(spec.words)};
      for (std::string word; words >> word;)
        if (word == text) return std::any(text);
      return refused();
    }
    case Kind::Point: {
      auto point = pointText(text);
      if (!point) return refused();
      if (auto off = offScreen(*point)) return base::unexpected(*off);
      return std::any(*point);
    }
    case Kind::File: {
      // Joining with an absolute path yields that path alone, so a relative name is looked for
      // beside the scenario and an absolute one is taken as given.
      std::filesystem::path file = folder / text;
      // An empty words field means that no extension is asked for, as with store-file. Otherwise
      // the extension has to match with its dot and in the same case, so FILE.DEB is not taken
      // where ".deb" is wanted.
      if ((!spec.words.empty() && file.extension() != spec.words) || !readableFile(file)) return refused();
      // The argument's own text is replaced, so the run functions that read c.text() later get an
      // absolute path and need not know the scenario's folder.
      text = std::filesystem::absolute(file).string();
      return std::any(text);
    }
    case Kind::Output:
      // The name is judged as text alone here. Symbolic links are looked at when runRender
      // resolves it beneath the output folder.
      if (!safeOutputName(text)) return refused();
      return std::any(text);
    case Kind::Reference:
      // The name stays relative, unlike a File's. The snapshot commands join it to the scenario's
      // folder for the reference and to the output folder for the pictures and texts of a failure.
      if (!relativeInside(text) || !text.ends_with(spec.words)) return refused();
      return std::any(text);
    case Kind::DumpPath:
      // A malformed path is refused while the line is read. runExpect later hands the same text to
      // lookup, where a well-formed path may still find nothing.
      if (auto problem = pathProblem(text))
        return base::unexpected("the path " + quote(text) + " has " + *problem);
      return std::any(text);
    case Kind::DateTime: {
      auto reading = dispatch::device_clock::read(text);
      if (reading.time) return std::any(*reading.time);
      // Two kinds of failure are told apart: a text of another form gets the row's message with
      // the form wanted, and one of the right form that names no real date gets the reader's
      // reason.
      if (reading.otherForm) return refused();
      return base::unexpected(quote(text) + " is not a date (" + reading.why + ")");
    }
    case Kind::Flag:
      // The word's presence is the whole value. When the flag is not given, readValue is not
      // called for it and the std::any stays empty.
      return std::any(true);
    case Kind::Own:
      // A spec of this kind must have its read function set, since it is called without a test.
      // The function may also rewrite the text, as readTapTarget does when it takes the quotes
      // off.
      return spec.read(text, folder);
  }
  // Each case above returns, so this is reached only by a kind that has no case.
  return refused();
}

// What words that fit none of a row's options are told: its first option's message when that speaks of the
// whole line ("render takes FILE.png|FILE.jpg [--shrink N] with N from 1 to 16"), else the row's usage
// ("expect-screen takes NAME.png [--tolerance DE] [--pixels N|P%]").
std::string shapeOf(const CommandRow& row) {
  const ArgumentSpec* first = std::find_if(row.arguments.begin(), row.arguments.end(),
                                           [](const ArgumentSpec& spec) { return !spec.option.empty(); });
  // A message holding "{}" speaks of one bad value and would make no sense for the whole line.
  // That sends render to its option's message and expect-screen, whose first option quotes a
  // value, to the usage text.
  if (first != row.arguments.end() && !first->message.empty() &&
      first->message.find("{}") == std::string_view::npos)
    return std::string(first->message);
  std::string_view usage = row.usage;
  // The usage begins with the name and a space, which are cut off here. The std::min is for rows
  // such as boot, whose usage is the name alone: 5 would lie past the end of 4 characters, and
  // substr would throw.
  return std::string(row.name) + " takes " +
         std::string(usage.substr(std::min(usage.size(), row.name.size() + 1)));
}

// ---- The rows' own readers and checks -------------------------------------------------------------------

std::optional<std::vector<uint8_t>> fromHex(std::string_view text) {
  // Two digits make one byte, so an odd length cannot be split. An empty text passes and gives an
  // empty list of bytes.
  if (text.size() % 2) return std::nullopt;
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < text.size(); i += 2) {
    uint8_t byte = 0;
    auto [end, status] = std::from_chars(text.data() + i, text.data() + i + 2, byte, 16);
    // The end must be checked as well as the status: for "4g", from_chars reads the 4, reports
    // success and stops after one character.
    if (status != std::errc() || end != text.data() + i + 2) return std::nullopt;
    bytes.push_back(byte);
  }
  return bytes;
}

// The value `store` writes for TYPE and VALUE, or what is wrong with the value.
base::Expected<plist::Value> valueToStore(const std::string& type, const std::string& text) {
  // The type was already held to the seven words of the row's oneOf, so the tests below need no
  // case for an unknown one. "string" has no test of its own and is what remains at the end.
  if (type == "real") {
    if (auto n = finiteNumber(text)) return plist::Value(*n);
    return base::unexpected("not a real number: " + quote(text));
  }
  if (type == "integer") {
    if (auto n = wholeNumber(text)) return plist::Value(static_cast<int64_t>(*n));
    return base::unexpected("not an integer: " + quote(text));
  }
  if (type == "bool") {
    if (auto b = truth(text)) return plist::Value(*b);
    return base::unexpected("a bool is true or false, not " + quote(text));
  }
  if (type == "data") {
    if (auto bytes = fromHex(text)) return plist::Value(plist::Data{std::move(*bytes)});
    return base::unexpected("data is written in hexadecimal, not " + quote(text));
  }
  if (type == "array" || type == "dict") {
    auto json = plist::parseJson(text);
    // Valid JSON of the other shape is refused too: "[1, 2]" stored as a dict gets the same
    // message as a text that does not parse.
    if (json && (type == "array" ? json->is<plist::Array>() : json->is<plist::Dictionary>())) return *json;
    return base::unexpected("not a JSON " + std::string(type == "array" ? "array" : "object") + ": " +
                            quote(text));
  }
  return plist::Value(text);
}

// store's VALUE becomes the value its TYPE names; what the preference file cannot hold (a key or text that
// is not UTF-8 or holds a NUL, too much) is refused now, not when the line runs.
Status checkStore(Command& c) {
  // Runs after readArguments has put a value in each argument given, so both texts are in place
  // here.
  auto value = valueToStore(c.text("type"), c.text("value"));
  if (!value) return base::unexpected(value.error());
  // The file format itself is the judge: a domain with just this one entry is serialized, and an
  // empty result is taken as a refusal. The value is copied into it because the original is still
  // needed below.
  plist::Dictionary domain{{c.text("key"), *value}};
  if (plist::serialize(plist::Value(std::move(domain)), plist::Format::Binary).empty())
    return base::unexpected("the preference file cannot hold " + quote(c.text("key")) + " = " +
                            quote(c.text("value")));
  // Relies on VALUE being the last argument of store's row. The std::any changes from a string to
  // a plist::Value, which is the type runStore asks for, while the text stays as typed for
  // messages.
  c.arguments.back().value = std::move(*value);
  return {};
}

// touch: down takes a point, move a point and maybe a time, up nothing.
Status checkTouch(Command& c) {
  // The row marks the point and the time as optional because it cannot express that they depend on
  // the phase; this check does. "touch up 10 20" and "touch down 10 20 1" read well as arguments
  // and are refused here.
  const std::string& phase = c.text("phase");
  const bool fits = phase == "up"     ? !c.has("at") && !c.has("seconds")
                    : phase == "down" ? c.has("at") && !c.has("seconds")
                                      : c.has("at");
  if (!fits) return base::unexpected("touch takes down X Y, move X Y [SECONDS] or up");
  return {};
}

// The built-in covers of `nowplaying sample:NAME`: two colours in diagonal bands, so each average is known.
struct Sample {
  std::string_view name;
  // Red, green and blue of the two bands, in the byte order coverBytes writes them.
  uint8_t a[3], b[3];
};
// readArtwork finds a sample by its name here and lists all the names in this order when it
// refuses one, so a new row is enough to make a new sample known to it.
constexpr Sample kSamples[] = {
    {"warm", {220, 70, 40}, {250, 170, 40}},
    {"cool", {40, 90, 200}, {20, 170, 190}},
    {"mono", {20, 20, 20}, {235, 235, 235}},
};

std::vector<uint8_t> coverBytes(const Sample& sample) {
  cg::Bitmap pixels(300, 300);
  for (int y = 0; y < pixels.height; ++y)
    for (int x = 0; x < pixels.width; ++x) {
      // x + y is constant along a diagonal, so dividing by 50 numbers the bands and the remainder
      // by 2 alternates them: a sum of 49 lies in band 0 and takes a, 50 lies in band 1 and takes
      // b, 100 takes a again.
      const uint8_t* c = ((x + y) / 50) % 2 ? sample.b : sample.a;
      uint8_t* px = pixels.row(y) + 4 * x;
      // Full alpha makes the cover opaque, so the colours are the same whether or not a reader
      // multiplies them by alpha.
      px[0] = c[0], px[1] = c[1], px[2] = c[2], px[3] = 255;
    }
  return cg::codec::encodePng(pixels, true);
}

// What nowplaying plays: nothing ("none"), a built-in sample, or a file found beside the scenario.
struct Artwork {
  // Points into kSamples, which lives as long as the program, so an Artwork can be copied and kept
  // without owning the sample.
  const Sample* sample = nullptr;
  std::string file;  // absolute; empty for none and for a sample
};

base::Expected<std::any> readArtwork(std::string& text, const std::filesystem::path& folder) {
  // The two reserved forms are tested before the file system. A file that is really called "none"
  // can still be reached as "./none".
  if (text == "none") return std::any(Artwork{});
  if (text.starts_with("sample:")) {
    for (const Sample& sample : kSamples)
      if (sample.name == std::string_view(text).substr(7)) return std::any(Artwork{&sample, {}});
    std::string names;
    for (const Sample& sample : kSamples)
      names += (names.empty() ? "sample:" : ", sample:") + std::string(sample.name);
    return base::unexpected("nowplaying knows the samples " + names + ", not " + quote(text));
  }
  std::filesystem::path file = folder / text;
  if (!readableFile(file)) return base::unexpected("cannot read artwork file " + quote(text));
  // Only the file branch rewrites the text. "none" and "sample:warm" stay as typed, and
  // runNowPlaying shows that text in its message.
  text = std::filesystem::absolute(file).string();
  return std::any(Artwork{nullptr, text});
}

base::Expected<std::any> readTweak(std::string& text, const std::filesystem::path& folder) {
  // The filter's path is derived, not asked for: Extra.dylib needs Extra.plist in the same folder.
  // Both are checked here so that the line is refused before anything runs when one of them is
  // missing.
  std::filesystem::path library = folder / text, filter = library;
  filter.replace_extension(".plist");
  if (library.extension() != ".dylib" || !readableFile(library) || !readableFile(filter))
    return base::unexpected(
        "install-tweak takes a readable NAME.dylib with its NAME.plist filter beside it, not " + quote(text));
  text = std::filesystem::absolute(library).string();
  return std::any(text);
}

base::Expected<std::any> readPackageName(std::string& text, const std::filesystem::path&) {
  bool valid =
      text.size() >= 2 && std::all_of(text.begin(), text.end(), [](char ch) {
        return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '+' || ch == '-' || ch == '.';
      });
  if (!valid) return base::unexpected("remove takes the name of an installed package, not " + quote(text));
  return std::any(text);
}

// The target of a tap, as it shows: the rest of the line, without the quotes around it when it has them; a
// Point for "X Y", else the text.
base::Expected<std::any> readTapTarget(std::string& text, const std::filesystem::path&) {
  // The length test keeps a lone quote character from counting as both the opening and the closing
  // one. A text of two quotes becomes empty and is refused by the next line.
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
  if (text.empty()) return base::unexpected("tap takes the text to tap, or a point X Y");
  // The quotes are gone by now, so "10 20" is a point with or without them.
  auto point = pointText(text);
  // The type carries the decision: a std::string here and a Point below, which runTap tells apart
  // with any_cast.
  if (!point) return std::any(text);
  if (auto off = offScreen(*point)) return base::unexpected(*off);
  return std::any(*point);
}

// The expected value of an `expect`: JSON when it reads as JSON, else the text itself.
base::Expected<std::any> readExpected(std::string& text, const std::filesystem::path&) {
  // 0.8 becomes a number and true a boolean, while a bare word such as locked does not parse and
  // stays text. To expect the text 1 instead of the number, the scenario writes it with JSON
  // quotes.
  if (auto json = Json::parse(text)) return std::any(*json);
  return std::any(Json(text));
}

// How many pixels an expect-screen may find differing: N, or P% of them.
struct PixelAllowance {
  // Holds the limit only while percent is empty. The default of 0 is what applies when --pixels is
  // not given.
  long long pixels = 0;
  std::optional<double> percent;
};

base::Expected<std::any> readPixels(std::string& text, const std::filesystem::path&) {
  if (text.ends_with('%')) {
    // A share cannot become a count yet, because the screen's size in pixels is known only when
    // the check runs. runExpectScreen does the sum.
    auto share = finiteNumber(std::string_view(text).substr(0, text.size() - 1));
    if (!share || *share < 0 || *share > 100)
      return base::unexpected("--pixels takes N or P% with P from 0 to 100, not " + quote(text));
    return std::any(PixelAllowance{0, share});
  }
  auto count = wholeNumber(text);
  if (!count || *count < 0)
    return base::unexpected("--pixels takes a number of pixels or P%, not " + quote(text));
  return std::any(PixelAllowance{*count, {}});
}

// ---- Running --------------------------------------------------------------------------------------------

// A runner call's outcome as a command's status (its value, if any, dropped).
template <class T>
Status status(const base::Expected<T>& result) {
  if (result) return {};
  return base::unexpected(result.error());
}

// The same failure, said after `prefix` ("tap: ...").
Status prefixed(Status done, const std::string& prefix) {
  // A success passes through unchanged, so a caller can wrap a call without testing its outcome
  // first.
  if (done) return done;
  return base::unexpected(prefix + done.error());
}

// Equality works between values of any kind. The four orderings need two numbers or two strings;
// for other pairs the answer is false, so an expect that orders a boolean against a number fails
// its check.
bool compare(const Json& found, const std::string& op, const Json& expected) {
  if (op == "==") return found == expected;
  if (op == "!=") return !(found == expected);
  auto order = [&op](const auto& a, const auto& b) {
    if (op == "<") return a < b;
    if (op == "<=") return a <= b;
    if (op == ">") return a > b;
    // What is left is ">=", since the row's oneOf lets no other operator through and the two
    // equality ones returned above.
    return a >= b;
  };
  if (const double* a = found.number(), *b = expected.number(); a && b) return order(*a, *b);
  // Strings are ordered byte by byte, not by the numbers they may spell: "10" comes before "9".
  if (const std::string* s = found.string(), *t = expected.string(); s && t) return order(*s, *t);
  return false;
}

// The row needs a run function even though there is nothing to do, because runCommand forwards a
// command without one to an app.
Status runDevice(Runner&, const Command&) {
  return {};  // chosen before the device was made
}

Status runPrint(Runner& r, const Command& c) {
  // TEXT is optional, and an argument left out has an empty text, so a bare print prints an empty
  // line.
  r.print(c.text("text"));
  return {};
}

Status runSet(Runner& r, const Command& c) {
  // The change is made by the app that the line is forwarded to, not here. Compare runStore, which
  // writes the file itself. The message is said only once the forward has succeeded.
  if (auto set = r.forward(c); !set) return status(set);
  r.say("set: " + c.text("key") + " = " + c.text("value") + " through the pane");
  return {};
}

Status runStore(Runner&, const Command& c) {
  // checkStore put this value in place of the typed text while the line was read, so its type
  // already matches the TYPE argument.
  const plist::Value value = c.value<plist::Value>("value");
  if (!fnd::preferences::write(kDomain, c.text("key"), fnd::preferences::objectFromValue(value))) {
    // errno has to be saved at once, since the fileOf call and the string work that follow may
    // change it. An empty fileOf means that there was no file to write to, and the saved number is
    // then not used.
    const int why = errno;
    return base::unexpected("cannot write the preference file: " +
                            std::string(fnd::preferences::fileOf(kDomain).empty()
                                            ? "a symbolic link in the device root leads outside it"
                                            : std::strerror(why)));
  }
  return {};
}

Status runStoreFile(Runner& r, const Command& c) {
  if (auto written = r.awaitRenders(); !written) return written;  // the file may be a render
  // The size is bounded because the whole file is held in memory. The bytes are not parsed here,
  // so a broken property list goes through to the preference file unchanged.
  auto bytes = device::readFileBounded(c.text("file"), kMaxStoredFile);
  if (!bytes) return base::unexpected("cannot read " + c.text("file"));
  if (device::writeFileAtomically(fnd::preferences::fileOf(kDomain), *bytes)) return {};
  return base::unexpected("cannot replace the preference file");
}

Status runInstallTweak(Runner& r, const Command& c) {
  if (auto written = r.awaitRenders(); !written) return written;  // the files may be renders
  // Unlike runInstall, this does not restart SpringBoard, so a scenario that needs the new library
  // loaded has to start it afterwards.
  auto installed = device::installTweak(c.text("library"));
  if (installed) return {};
  return base::unexpected("cannot install " + c.text("library") + ": " + installed.error());
}

// The device's package manager installs the package, then the device resprings as a package manager has it
// do.
Status runInstall(Runner& r, const Command& c) {
  // A rehearsal stops before the device is touched, having only proved that the arguments can be
  // read.
  if (r.rehearsal()) return {};
  auto installed = device::installPackage(c.text("package"));
  if (!installed) return base::unexpected("cannot install " + installed.error());
  // The respring comes after the package manager has finished, so that the new SpringBoard starts
  // with the package in place. When it fails, the command fails although the package stays
  // installed.
  if (auto restarted = r.respring(); !restarted) return restarted;
  r.say("install: " + installed->name + " " + installed->version + " installed; SpringBoard restarted");
  return {};
}

Status runRemove(Runner& r, const Command& c) {
  if (r.rehearsal()) return {};
  // The same order as runInstall: change the device's files first, then restart SpringBoard so
  // that it runs without the removed ones.
  auto removed = device::removePackage(c.text("package"));
  if (!removed) return base::unexpected(removed.error());
  if (auto restarted = r.respring(); !restarted) return restarted;
  r.say("remove: " + removed->name + " " + removed->version + " removed; SpringBoard restarted");
  return {};
}

Status runBoot(Runner& r, const Command&) {
  // As in the other short commands here, the runner's failure is returned unchanged and the
  // message is said only after success, so a line in the output means that the step was done.
  if (auto booted = r.boot(); !booted) return booted;
  r.say("boot: SpringBoard started and loaded the tweak");
  return {};
}

Status runLock(Runner& r, const Command&) {
  if (auto locked = r.lock(); !locked) return locked;
  r.say("lock: authentication false, then the lock screen appeared");
  return {};
}

Status runUnlock(Runner& r, const Command& c) {
  // The message follows as soon as the forward succeeds. Nothing in this function moves the clock
  // through the 0.4 s it speaks of.
  if (auto unlocked = r.forward(c); !unlocked) return status(unlocked);
  r.say(
      "unlock: authentication true; the lock screen slides away over 0.4 s, the home-screen picture fading");
  return {};
}

Status runNowPlaying(Runner& r, const Command& c) {
  const Artwork artwork = c.value<Artwork>("artwork");
  // An empty path stands for no artwork and is sent to SpringBoard as it is, so "none" needs no
  // branch below.
  std::string path = artwork.file;
  if (artwork.sample) {
    // The sample becomes a real file in the device's media folder, so SpringBoard is given a path
    // in the same way as for a user's picture.
    std::filesystem::path cover =
        device::hostPath("/var/mobile/Media/Artwork/" + std::string(artwork.sample->name) + ".png");
    // A rehearsal works out the path but writes nothing, and the request below is still made with
    // that path.
    if (!r.rehearsal() && !device::writeFileAtomically(cover, coverBytes(*artwork.sample)))
      return base::unexpected("cannot write the sample cover " + cover.string());
    path = cover.string();
  } else if (!artwork.file.empty()) {
    if (auto written = r.awaitRenders(); !written) return written;  // a file of the user's may be a render
  }
  // Built by hand instead of through requestOf: an Artwork is no type that function knows, so it
  // would send the typed text, such as "sample:warm", instead of the file's path.
  Json::Array request{"nowplaying", path, c.value<bool>("--background")};
  if (auto told = r.askSpringBoard(request); !told) return status(told);
  // Remembered only after SpringBoard has taken the change, and with false in the place of the
  // background flag however this line was given.
  r.nowPlaying = {"nowplaying", path, false};
  r.say("nowplaying: the music changed (" + c.text("artwork") + ")");
  return {};
}

Status runWait(Runner& r, const Command& c) {
  // The checker followed the clock from a new device's time; a line of the live page finds it elsewhere.
  if (auto problem = r.waitProblemNow(c.value<double>("seconds"))) return base::unexpected(*problem);
  // Comes after the check above, which measures the wait against the time before it, and before
  // the forward, so the runner's clock already reads the new time while the apps run what falls
  // due.
  r.advanceClock(c.value<double>("seconds"));
  if (auto waited = r.forward(c); !waited) return status(waited);
  r.say("wait: " + c.text("seconds") + " s");
  return {};
}

// Sets the device's clock, in every app that runs and for the apps started later.
Status runClock(Runner& r, const Command& c) {
  // The runner keeps the time for apps that start later; the forward below reaches those already
  // running.
  r.setClock(c.value<dispatch::device_clock::Seconds>("time"));
  if (auto set = r.forward(c); !set) return status(set);
  r.say("clock: " + c.text("time"));
  return {};
}

Status runApply(Runner& r, const Command& c) {
  if (auto applied = r.forward(c); !applied) return status(applied);
  // A successful forward only says that the pane took the tap. Waiting here makes the next line of
  // the scenario meet the new SpringBoard, and the number of starts in the message include this
  // one.
  if (auto restarted = r.awaitRespring(); !restarted) return restarted;
  r.say("apply: killall backboardd; SpringBoard restarted (start " + std::to_string(r.springBoardStarts()) +
        ")");
  return {};
}

Status runOpen(Runner& r, const Command&) {
  // The argument is not read, because the row lets no word but "settings" through.
  if (auto opened = r.openSettings(); !opened) return opened;
  r.say("open settings: Settings is in front");
  return {};
}

Status runHome(Runner& r, const Command&) {
  if (auto home = r.goHome(); !home) return home;
  r.say("home: the home screen is in front");
  return {};
}

// Whether SpringBoard's lock screen shows now (over whatever app is in front).
base::Expected<bool> lockScreenShows(Runner& r) {
  // A rehearsal has no lock screen to ask about, so it counts as not showing and the caller goes
  // on.
  if (r.rehearsal()) return false;
  auto reply = r.askSpringBoard({"lock-screen"});
  if (!reply) return base::unexpected(reply.error());
  const Json* shown = reply->find("shown");
  // A reply without "shown", or with something other than a boolean there, counts as not showing
  // instead of as an error.
  return shown && shown->boolean() && *shown->boolean();
}

Status runBack(Runner& r, const Command& c) {
  // The lock screen lies over Settings without changing which app is in front, so SpringBoard has
  // to be asked as well. Without this the forward below would reach a page that is covered.
  if (r.settingsInFront()) {
    auto locked = lockScreenShows(r);
    if (!locked) return status(locked);
    if (*locked) return base::unexpected("back: the lock screen is in front, and it has no back button");
  }
  // A rehearsal is let through whatever app it believes to be in front, since it does not hold a
  // wrong state against the line.
  if (!r.rehearsal() && !r.settingsInFront())
    return base::unexpected("back: SpringBoard is in front, and it has no back button");
  if (auto back = r.forward(c); !back) return status(back);
  r.say("back: the previous page");
  return {};
}

// The texts of a dump's list for a person to read, each once: "\"General\", \"Wallpaper\"".
std::string listed(const Json::Array& texts) {
  std::vector<std::string> seen;
  std::string out;
  for (const Json& entry : texts) {
    const Json* text = entry.find("text");
    // Entries without a string text are passed over. The texts already taken are kept in a list of
    // their own, so the order is that of first appearance.
    if (!text || !text->string() || std::find(seen.begin(), seen.end(), *text->string()) != seen.end())
      continue;
    seen.push_back(*text->string());
    out += (out.empty() ? "\"" : ", \"") + *text->string() + "\"";
  }
  return out.empty() ? "no text" : out;
}

// A tap at a point, or at the centre of the front-most label that shows the text, through the same touch.
Status runTap(Runner& r, const Command& c) {
  const std::string& text = c.text("target");
  std::optional<Point> point;
  // The pointer form of any_cast gives null instead of throwing when the value is another type.
  // Null here means that the target is a label's text.
  if (const Point* at = std::any_cast<Point>(&c.argument("target").value)) point = *at;
  // A rehearsal does not search the screen for a text. The point then stays empty and the function
  // ends quietly further down, so a missing label is an error only in a real run.
  if (!point && !r.rehearsal()) {
    auto dumped = r.dump();
    if (!dumped) return status(dumped);
    const Json* texts = dumped->find("texts");
    const Json::Array* list = texts ? texts->array() : nullptr;
    // Goes through the list from its end, since the later entries lie in front. It stops at the
    // first one that has the text and a full frame, so of two equal labels the front one is
    // tapped.
    for (size_t i = list ? list->size() : 0; i-- > 0 && !point;) {
      const Json* shown = (*list)[i].find("text");
      const Json* frame = (*list)[i].find("frame");
      const Json::Array* f = frame ? frame->array() : nullptr;
      // The text must match entirely and in the same case. An entry without a frame of four items
      // cannot be tapped and is passed over, and the search goes on behind it.
      if (!shown || !shown->string() || *shown->string() != text || !f || f->size() != 4) continue;
      const double *x = (*f)[0].number(), *y = (*f)[1].number(), *w = (*f)[2].number(), *h = (*f)[3].number();
      // A frame is x, y, width and height: [20, 100, 200, 40] gives the point (120, 120).
      if (x && y && w && h) point = Point{*x + *w / 2, *y + *h / 2};
    }
    if (!point)
      return base::unexpected("tap: no " + quote(text) + " on the screen; it shows " +
                              listed(list ? *list : Json::Array{}));
  }
  // Only a rehearsal with a text target gets here without a point; a real run has returned an
  // error above.
  if (!point) return {};
  if (auto tapped = prefixed(r.tap(point->x, point->y), "tap: "); !tapped) return tapped;
  r.say("tap " + quote(text));
  return {};
}

Status runTouch(Runner& r, const Command& c) {
  const std::string& phase = c.text("phase");
  // touch up has no point. The value read for it is a stand-by that the last branch does not use.
  const Point at = c.value<Point>("at");
  Status done = phase == "down"   ? r.touchDown(at.x, at.y)
                : phase == "move" ? r.touchMove(at.x, at.y, c.value<double>("seconds"))
                                  : r.touchUp();
  return prefixed(std::move(done), "touch " + phase + ": ");
}

// Seconds from the first point to the last: the drag's is what applies when the line gives no
// time, the swipe's is fixed.
constexpr double kDragTime = 0.25, kSwipeTime = 0.12;

// Down, moved over the time, and up: the finger of a drag or a swipe.
Status drag(Runner& r, Point from, Point to, double seconds) {
  // The order is the gesture: the move and the lift act on the finger that the first call puts
  // down. A failure ends it there, and the steps after it are not made.
  if (auto down = r.touchDown(from.x, from.y); !down) return down;
  if (auto moved = r.touchMove(to.x, to.y, seconds); !moved) return moved;
  return r.touchUp();
}

Status runDrag(Runner& r, const Command& c) {
  return prefixed(
      drag(r, c.value<Point>("from"), c.value<Point>("to"), c.value<double>("seconds", kDragTime)), "drag: ");
}

// Half the screen across its middle, in 0.12 s.
Status runSwipe(Runner& r, const Command& c) {
  CGSize screen = ui::Screen::main()->bounds().size;
  // The finger starts a quarter of the screen before the middle and ends a quarter past it. On a
  // screen of 400 × 800 points, a swipe up goes from (200, 600) to (200, 200).
  double cx = screen.width / 2, cy = screen.height / 2, dx = screen.width / 4, dy = screen.height / 4;
  const std::string& d = c.text("direction");
  Point from{cx, cy}, to{cx, cy};
  // y grows downwards, so an upward swipe begins below the middle. Exactly one of the four lines
  // applies, as the row allows no other direction.
  if (d == "up") from.y += dy, to.y -= dy;
  if (d == "down") from.y -= dy, to.y += dy;
  if (d == "left") from.x += dx, to.x -= dx;
  if (d == "right") from.x -= dx, to.x += dx;
  return prefixed(drag(r, from, to, kSwipeTime), "swipe " + d + ": ");
}

Status runRender(Runner& r, const Command& c) {
  // Beneath the output folder whatever links it holds: a link that leads out is refused.
  std::filesystem::path file = device::resolveBeneath(r.output(), c.text("file"));
  // Tested in a rehearsal too, so a name that leads out is found before the real run.
  if (file.empty())
    return base::unexpected("render: " + c.text("file") +
                            " leads out of the output folder through a symbolic link");
  if (!r.rehearsal()) {
    // A file name may contain folders that do not exist yet. The error code is there so that a
    // failure to make them does not throw.
    std::error_code ignored;
    std::filesystem::create_directories(file.parent_path(), ignored);
  }
  // The picture may still be being written when this returns, which is why the commands that read
  // files call awaitRenders first. The line's place goes along with the request.
  if (auto rendered = r.render(file, int(c.value<long long>("--shrink", 1)), c.where()); !rendered)
    return rendered;
  r.say("render: " + file.string());
  return {};
}

Status runDump(Runner& r, const Command& c) {
  auto dumped = r.dump();
  if (!dumped) return status(dumped);
  // With "tree", a dump that has no view tree prints nothing and the command still succeeds.
  if (!c.has("tree")) {
    r.print(dumped->dump());
  } else if (const Json* tree = dumped->find("tree")) {
    std::string text = treeText(*tree);
    for (size_t start = 0, end; start < text.size(); start = end + 1) {
      end = text.find('\n', start);
      r.print(text.substr(start, end - start));
    }
  }
  return {};
}

Status runExpect(Runner& r, const Command& c) {
  auto dumped = r.dump();
  if (!dumped) return status(dumped);
  // A path that leads nowhere fails the check under each operator, even "!=": nothing was found
  // that could differ.
  auto found = lookup(*dumped, c.text("path"));
  const Json expected = c.value<Json>("value");
  const std::string& op = c.text("op");
  if (!found || !compare(*found, op, expected)) {
    r.report(c.where() + ": expected " + printable(c.text("path")) + " " + op + " " +
             printable(expected.dump()) + ", found " +
             (found ? printable(found->dump()) : "nothing at that path"));
    // The command still returns success. A failed check is counted on the runner and the scenario
    // goes on, while a dump that cannot be had is an error of the line itself.
    r.countFailedCheck();
  }
  return {};
}

// ---- Snapshots ------------------------------------------------------------------------------------------

// `name` with its extension replaced by `suffix` ("refs/locked.png", ".diff.png": "refs/locked.diff.png").
std::string besideName(const std::string& name, const std::string& suffix) {
  // Only the last extension goes: "locked.v2.png" with ".diff.png" gives "locked.v2.diff.png".
  // Folders in the name are kept.
  return std::filesystem::path(name).replace_extension().string() + suffix;
}

// Writes a picture the check leaves in the output folder; its path, or empty when it cannot.
std::filesystem::path writeOutput(Runner& r, const std::string& name, const cg::Bitmap& picture) {
  std::filesystem::path file = device::resolveBeneath(r.output(), name);
  std::error_code ignored;
  if (!file.empty()) std::filesystem::create_directories(file.parent_path(), ignored);
  // An unresolvable name and a failed write end the same way, in an empty path. A caller does not
  // stop for it, because the failed check matters more than its picture.
  if (file.empty() || !cg::codec::writePng(file, picture, true, true)) return {};
  return std::filesystem::absolute(file);
}

// A reference written beside the scenario (recording): its path.
base::Expected<std::filesystem::path> writeReference(Runner& r, const std::string& name,
                                                     std::span<const uint8_t> bytes) {
  // Resolved beneath the scenario's folder, where writeOutput uses the output folder. References
  // are kept with the scenario; pictures of failures are not mixed in with them.
  std::filesystem::path file = device::resolveBeneath(r.folder(), name);
  std::error_code ignored;
  if (!file.empty()) std::filesystem::create_directories(file.parent_path(), ignored);
  if (file.empty() || !device::writeFileAtomically(file, bytes))
    return base::unexpected("cannot write the reference " + (r.folder() / name).string());
  return std::filesystem::absolute(file);
}

// A failed snapshot check: said on standard error with the line, and counted; the run goes on.
void failCheck(Runner& r, const Command& c, const std::string& message) {
  // Takes the command's "name" argument, so it serves only rows that have one, which are
  // expect-screen and expect-tree.
  r.report(c.where() + ": " + c.name + " " + c.text("name") + ": " + message);
  r.countFailedCheck();
}

// The reference is recorded when it is missing, or when every reference is being rewritten: true when it
// was (the line is done with), false when it is there to compare with.
base::Expected<bool> recordReference(Runner& r, const Command& c, std::span<const uint8_t> bytes) {
  const std::string& name = c.text("name");
  std::error_code missing;
  // Looks at the link itself and not at what it points to. A link whose target is gone therefore
  // counts as a reference that is there, and it is left alone unless references are being
  // recorded.
  const bool exists = std::filesystem::exists(std::filesystem::symlink_status(r.folder() / name, missing));
  if (exists && !r.recording()) return false;
  auto file = writeReference(r, name, bytes);
  if (!file) return base::unexpected(file.error());
  // Recording on request is a plain success. Recording because the reference was missing counts as
  // a failed check, so that a run in which nothing was compared does not pass.
  if (r.recording())
    r.print(c.name + ": recorded " + file->string());
  else
    failCheck(r, c,
              "no reference yet; recorded what shows now as " + file->string() + " (run again to compare)");
  return true;
}

Status runExpectScreen(Runner& r, const Command& c) {
  if (r.rehearsal()) return {};
  if (auto written = r.awaitRenders(); !written) return written;  // the reference may be a render
  auto shown = r.screen();
  if (!shown) return status(shown);
  auto recorded = recordReference(r, c, cg::codec::encodePng(*shown, true, true));
  // One test covers two ways out: an error is passed on, and true means that the reference was
  // just written, which status turns into success. Only false, a reference to compare with, goes
  // on.
  if (!recorded || *recorded) return status(recorded);

  const std::string& name = c.text("name");
  // Kept apart from a tolerance of 0: an absent one is handed to the comparison as absent, and the
  // message below then leaves out the "by more than" part.
  const std::optional<double> tolerance =
      c.has("--tolerance") ? std::optional(c.value<double>("--tolerance")) : std::nullopt;
  const PixelAllowance allowance = c.value<PixelAllowance>("--pixels");
  const std::filesystem::path reference = r.folder() / name;
  cg::codec::DecodeLimits limits;
  // Bounds the picture that the decoder accepts in each direction. A larger reference ends as one
  // that cannot be read, in the branch below.
  limits.maxWidth = limits.maxHeight = 16384;
  auto picture = cg::codec::decodeFile(reference, limits);
  const std::string actualName = besideName(name, ".actual.png");
  // A reference that does not decode fails the check but does not stop the run. The screen is
  // written out, so that there is something to look at or to use as a new reference.
  if (!picture) {
    std::filesystem::path actual = writeOutput(r, actualName, *shown);
    failCheck(r, c,
              "cannot read the reference " + reference.string() + " as a picture; the screen is in " +
                  actual.string());
    return {};
  }
  const cg::Bitmap& expected = picture->bitmap();
  // The comparison goes pixel by pixel and needs equal sizes, so a mismatch has to be settled
  // before it.
  if (expected.width != shown->width || expected.height != shown->height) {
    std::filesystem::path actual = writeOutput(r, actualName, *shown);
    failCheck(r, c,
              "the reference is " + std::to_string(expected.width) + " × " + std::to_string(expected.height) +
                  " pixels, the screen " + std::to_string(shown->width) + " × " +
                  std::to_string(shown->height) + "; the screen is in " + actual.string());
    return {};
  }
  std::vector<snapshot::Mark> marks;
  const snapshot::Comparison found = snapshot::compare(expected, *shown, tolerance, &marks);
  // The cast comes before the multiplication, so the product is worked out in long long and cannot
  // overflow an int.
  const long long total = (long long)shown->width * shown->height;
  // A share is cut down to whole pixels: 0.1% of 750 × 1334 = 1,000,500 pixels is 1000.5, so 1000
  // may differ.
  const long long allowed =
      allowance.percent ? (long long)(*allowance.percent / 100 * double(total)) : allowance.pixels;
  // The allowance itself still passes. The two pictures below are made only for a failure, so a
  // passing check leaves nothing in the output folder.
  if (found.differing <= allowed) return {};
  std::filesystem::path actual = writeOutput(r, actualName, *shown);
  std::filesystem::path diff =
      writeOutput(r, besideName(name, ".diff.png"), snapshot::diffPicture(expected, *shown, found, marks));
  char largest[32];
  std::snprintf(largest, sizeof largest, "%.2f", found.largest);
  std::string beyond;
  if (tolerance) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", *tolerance);
    beyond = " by more than " + std::string(text);
  }
  // x1 and y1 lie one past the last differing pixel, so their distance to x0 and y0 is the size of
  // the area: from 10 to 14 is 4 pixels wide.
  failCheck(r, c,
            std::to_string(found.differing) + " of " + std::to_string(total) + " pixels differ" + beyond +
                " (" + std::to_string(allowed) + " may), the largest difference " + largest +
                " (CIEDE2000), within the " + std::to_string(found.x1 - found.x0) + " × " +
                std::to_string(found.y1 - found.y0) + " pixels at (" + std::to_string(found.x0) + ", " +
                std::to_string(found.y0) + "); the screen is in " + actual.string() +
                ", reference, screen and difference side by side in " + diff.string());
  return {};
}

Status runExpectTree(Runner& r, const Command& c) {
  const std::string& name = c.text("name");
  if (r.rehearsal()) return {};
  // The tree is taken before the wait for renders below, so it is the state at the moment the line
  // was reached.
  auto dumped = r.dump();
  if (!dumped) return status(dumped);
  const Json* tree = dumped->find("tree");
  // A dump without a tree is compared as an empty text, not refused.
  const std::string text = tree ? treeText(*tree) : std::string();
  // The reference may be a render's neighbour being written.
  if (auto written = r.awaitRenders(); !written) return written;
  // A view into the text's own memory, without a copy. The text must stay alive and unchanged
  // until the last use, which is the writing of the actual file further down.
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  auto recorded = recordReference(r, c, bytes);
  if (!recorded || *recorded) return status(recorded);
  const std::filesystem::path reference = r.folder() / name;
  constexpr size_t kMaxTree = size_t(16) << 20;
  auto stored = device::readFileBounded(reference, kMaxTree);
  if (!stored) {
    failCheck(r, c, "cannot read the reference " + reference.string());
    return {};
  }
  const std::string expected(stored->begin(), stored->end());
  // The comparison is exact to the byte, so a different line ending or a missing last newline is a
  // difference too.
  if (expected == text) return {};
  std::filesystem::path actual = device::resolveBeneath(r.output(), besideName(name, ".actual.txt"));
  std::error_code ignored;
  if (!actual.empty()) std::filesystem::create_directories(actual.parent_path(), ignored);
  std::string where = "";
  // The place is mentioned only when the file was really written. The diff is part of the message
  // in either case, so a failed write does not hide what changed.
  if (!actual.empty() && device::writeFileAtomically(actual, bytes))
    where = "; the tree now is in " + std::filesystem::absolute(actual).string();
  std::string diff = unifiedDiff(expected, text, name, "the screen now");
  // The message is to end without a newline of its own. An empty diff is tested first, because
  // back() needs a character to look at.
  if (!diff.empty() && diff.back() == '\n') diff.pop_back();
  failCheck(r, c, "the view tree differs from the reference" + where + "\n" + diff);
  return {};
}

// ---- The table --------------------------------------------------------------------------------------------

using Where = CommandRow::Where;
using Page = CommandRow::Page;
using namespace arg;

// A finger's point, and how long a move takes.
constexpr ArgumentSpec kTouchPoint = point("at", "touch takes down X Y, move X Y [SECONDS] or up");
// Used by the drag row as an optional argument. When it is left out, runDrag falls back to
// kDragTime.
constexpr ArgumentSpec kDragTimeSpec =
    number("seconds", "drag takes a time of 0 to 60 seconds, not {}", 0, 60);

// Every command, in the order `--help` and the README list them.
constexpr CommandRow kCommands[] = {
    {.name = "device",
     .usage = "device DIR",
     .summary = "use DIR as the device root: a new or empty folder, or one that was a device root before "
                "(default: a fresh temporary one, removed afterwards)",
     .example = "device phone",
     .arguments = {word("root")},
     .where = Where::Simulator,
     .run = runDevice,
     .page = Page::HostFiles},
    {.name = "set",
     .usage = "set KEY VALUE",
     .summary =
         "change a setting through the preference pane's own cell (writes the domain, posts the reload)",
     .example = "set blurslid 0.3",
     .arguments = {word("key"), rest(text("value"))},
     .where = Where::Settings,
     .run = runSet,
     .page = Page::Runs},
    {.name = "store",
     .usage = "store KEY TYPE VALUE",
     .summary = "write a raw value, no notification (real, integer, bool, string, data in hex, array/dict in "
                "JSON without null)",
     .example = "store blurslid array [1, 2]",
     .arguments = {word("key"),
                   oneOf("type", "real integer bool string data array dict",
                         "unknown type {} (real, integer, bool, string, data, array, dict)"),
                   rest(text("value"))},
     .where = Where::Simulator,
     .run = runStore,
     .page = Page::Runs,
     .check = checkStore},
    {.name = "store-file",
     .usage = "store-file PATH",
     .summary = "replace the preference file with PATH's bytes",
     .example = "store-file broken.plist",
     .arguments = {file("file", "", "cannot read {}")},
     .where = Where::Simulator,
     .run = runStoreFile,
     .page = Page::HostFiles},
    {.name = "boot",
     .usage = "boot",
     .summary = "start SpringBoard: the substrate loader loads the tweak, then the views are built",
     .example = "boot",
     .where = Where::Simulator,
     .run = runBoot,
     .page = Page::Runs},
    {.name = "lock",
     .usage = "lock",
     .summary = "authentication false, then the lock screen appears",
     .example = "lock",
     .where = Where::SpringBoard,
     .run = runLock,
     .page = Page::Runs},
    {.name = "appear",
     .usage = "appear",
     .summary = "the lock screen is about to appear (alone)",
     .example = "appear",
     .where = Where::SpringBoard,
     .page = Page::Runs},
    {.name = "auth",
     .usage = "auth true|false",
     .summary = "set the authentication state (alone)",
     .example = "auth true",
     .arguments = {truth("authenticated", "auth takes true or false, not {}")},
     .where = Where::SpringBoard,
     .page = Page::Runs},
    {.name = "unlock",
     .usage = "unlock",
     .summary =
         "authentication true, then the lock screen slides up off the screen over 0.4 s (ease out), "
         "uncovering the app in front (the home screen or Settings); a lock meanwhile brings it back at once",
     .example = "unlock",
     .where = Where::SpringBoard,
     .run = runUnlock,
     .page = Page::Runs},
    {.name = "nowplaying",
     .usage = "nowplaying FILE|none [--background]",
     .summary = "change the now-playing artwork (sample:warm, sample:cool, sample:mono are built in)",
     .example = "nowplaying cover.jpg --background",
     .arguments = {own("artwork", readArtwork), flag("--background")},
     .where = Where::SpringBoard,
     .run = runNowPlaying,
     .page = Page::RunsUnlessHostFile},
    {.name = "reload-view",
     .usage = "reload-view",
     .summary = "the lock-screen controller's view is loaded again",
     .example = "reload-view",
     .where = Where::SpringBoard,
     .page = Page::Runs},
    {.name = "cut-animations",
     .usage = "cut-animations",
     .summary = "cut every running animation short",
     .example = "cut-animations",
     .where = Where::SpringBoard,
     .page = Page::Runs},
    {.name = "wait",
     .usage = "wait SECONDS",
     .summary =
         "advance the device's clock, running what falls due, in time order (not past the end of year 9999)",
     .example = "wait 0.1",
     .arguments = {number("seconds", "wait takes a number, not {}", 0, kInfinity,
                          "wait cannot go back in time")},
     .where = Where::EveryApp,
     .run = runWait,
     .page = Page::Runs},
    {.name = "clock",
     .usage = "clock YYYY-MM-DDTHH:MM",
     .summary = "set the date and time the device shows (the status bars and the lock screen), in years 1 to "
                "9999; it runs on with wait and is kept across a respring",
     .example = "clock 2026-12-24T18:30",
     .arguments = {dateTime("time", "clock takes a date and time as YYYY-MM-DDTHH:MM, not {}")},
     .where = Where::EveryApp,
     .run = runClock,
     .page = Page::Runs},
    {.name = "apply",
     .usage = "apply",
     .summary = "tap \"Apply\" in the pane: killall backboardd; SpringBoard restarts and comes up locked",
     .example = "apply",
     .where = Where::Settings,
     .run = runApply,
     .page = Page::Runs},
    {.name = "scroll",
     .usage = "scroll Y",
     .summary = "scroll the pane's list to content offset Y",
     .example = "scroll 250",
     .arguments = {number("offset", "scroll takes a number, not {}")},
     .where = Where::Settings,
     .page = Page::Runs},
    {.name = "open",
     .usage = "open settings",
     .summary = "tap the Settings icon on the home screen: Settings comes in front (an error while locked or "
                "with Settings in front)",
     .example = "open settings",
     .arguments = {oneOf("app", "settings", "open takes settings (the one app of the device), not {}")},
     .where = Where::SpringBoard,
     .run = runOpen,
     .page = Page::Runs},
    {.name = "tap",
     .usage = "tap X Y | tap TEXT",
     .summary = "a finger's tap at a point (in points), or at the centre of what shows TEXT (quoted or not) "
                "now: a cell (a switch toggles, a list or link cell opens its page, a choice is chosen), a "
                "control, a button (\"Apply\", the back button), an icon (picture or name), the flashlight; "
                "a text not on the screen is an error that lists the texts that are",
     .example = "tap \"Dark blur\"",
     .arguments = {rest(own("target", readTapTarget))},
     .where = Where::Front,
     .run = runTap,
     .page = Page::Runs},
    {.name = "touch",
     .usage = "touch down X Y | touch move X Y [SECONDS] | touch up",
     .summary = "one finger: down at a point, moved there over SECONDS (a move each 1/60 s, the clock "
                "advancing), lifted; wait, render and expect may come between",
     .example = "touch move 187 300 0.2",
     .arguments = {oneOf("phase", "down move up", "touch takes down X Y, move X Y [SECONDS] or up"),
                   optional(kTouchPoint),
                   optional(number("seconds", "touch move takes a time of 0 to 60 seconds, not {}", 0, 60))},
     .where = Where::Front,
     .run = runTouch,
     .page = Page::Runs,
     .check = checkTouch},
    {.name = "drag",
     .usage = "drag X1 Y1 X2 Y2 [SECONDS]",
     .summary = "down, move and up in a row (0.25 s by default): the lock screen follows an upward drag and "
                "unlocks past a third of the screen or when flicked, a list scrolls, a slider's thumb slides",
     .example = "drag 187 700 187 200",
     .arguments = {point("from", "drag takes X1 Y1 X2 Y2 [SECONDS]"),
                   point("to", "drag takes X1 Y1 X2 Y2 [SECONDS]"), optional(kDragTimeSpec)},
     .where = Where::Front,
     .run = runDrag,
     .page = Page::Runs},
    {.name = "swipe",
     .usage = "swipe up|down|left|right",
     .summary = "a quick drag across the middle of the screen",
     .example = "swipe up",
     .arguments = {oneOf("direction", "up down left right", "swipe takes up, down, left or right, not {}")},
     .where = Where::Front,
     .run = runSwipe,
     .page = Page::Runs},
    {.name = "back",
     .usage = "back",
     .summary = "the navigation bar's back button in the app in front",
     .example = "back",
     .where = Where::Settings,
     .run = runBack,
     .page = Page::Runs},
    {.name = "home",
     .usage = "home",
     .summary = "go to the home screen: the app in front goes to the background, still running (an error "
                "while locked)",
     .example = "home",
     .where = Where::Simulator,
     .run = runHome,
     .page = Page::Runs},
    {.name = "icon",
     .usage = "icon BUNDLE_ID",
     .summary = "ask NTFManager for an icon: {\"icon\": [w, h, scale]}",
     .example = "icon com.apple.Preferences",
     .arguments = {word("bundle")},
     .where = Where::SpringBoard,
     .page = Page::Runs,
     .printsReply = true},
    {.name = "colour",
     .usage = "colour BUNDLE_ID MODE",
     .summary = "ask NTFManager for the colour of that icon: {\"called\": …, \"colour\": …}",
     .example = "colour com.apple.Music 1",
     .arguments = {word("bundle"), whole("mode", "colour takes an integer mode, not {}")},
     .where = Where::SpringBoard,
     .page = Page::Runs,
     .printsReply = true},
    {.name = "render",
     .usage = "render FILE.png|FILE.jpg [--shrink N]",
     .summary = "write what the screen shows now, whichever app is in front (N times smaller, box-filtered)",
     .example = "render locked.png",
     .arguments = {output("file",
                          "render takes a file name ending in .png or .jpg inside the output folder, not {}"),
                   option(whole("--shrink", "render takes FILE.png|FILE.jpg [--shrink N] with N from 1 to 16",
                                1, 16))},
     .where = Where::Front,
     .run = runRender,
     .page = Page::HostFiles,
     .onlyLooks = true},
    {.name = "dump",
     .usage = "dump [tree]",
     .summary = "print the state as one line of JSON; with tree, the view tree of the app in front as "
                "indented text, one view a line",
     .example = "dump tree",
     .arguments = {optional(oneOf("tree", "tree", "dump takes nothing or tree, not {}"))},
     .where = Where::Simulator,
     .run = runDump,
     .page = Page::Runs,
     .onlyLooks = true},
    {.name = "expect",
     .usage = "expect PATH OP VALUE",
     .summary = "check a dump value (== != < <= > >=); VALUE is JSON, or else text; a step [KEY=VALUE] picks "
                "the first element whose KEY is VALUE, and .. looks at any depth below",
     .example = "expect lockscreen.views[role=overlay].alpha == 0.8",
     .arguments = {dumpPath("path"), oneOf("op", "== != < <= > >=", "unknown operator {} (== != < <= > >=)"),
                   rest(own("value", readExpected))},
     .where = Where::Simulator,
     .run = runExpect,
     .page = Page::Runs,
     .onlyLooks = true},
    {.name = "expect-screen",
     .usage = "expect-screen NAME.png [--tolerance DE] [--pixels N|P%]",
     .summary = "compare the screen now, exact, with the reference picture NAME.png beside the scenario "
                "(recorded when missing, and the line fails); with --tolerance a pixel differs when its "
                "CIEDE2000 colour difference exceeds DE, and with --pixels that many (or that share) may "
                "differ; a failure writes NAME.actual.png and NAME.diff.png to the output folder",
     .example = "expect-screen locked.png --tolerance 1 --pixels 0.1%",
     .arguments =
         {reference("name", ".png",
                    "expect-screen takes a picture NAME.png beside the scenario (no \"..\"), not {}"),
          option(number("--tolerance", "--tolerance takes a colour difference of 0 or more, not {}", 0)),
          option(own("--pixels", readPixels))},
     .where = Where::Front,
     .run = runExpectScreen,
     .page = Page::HostFiles,
     .onlyLooks = true},
    {.name = "expect-tree",
     .usage = "expect-tree NAME.txt",
     .summary = "compare the view tree of the app in front, as dump tree prints it, with the reference "
                "NAME.txt beside the scenario (recorded when missing, and the line fails); a failure shows a "
                "unified diff and writes NAME.actual.txt to the output folder",
     .example = "expect-tree settings.txt",
     .arguments = {reference(
         "name", ".txt", "expect-tree takes a text file NAME.txt beside the scenario (no \"..\"), not {}")},
     .where = Where::Front,
     .run = runExpectTree,
     .page = Page::HostFiles,
     .onlyLooks = true},
    {.name = "print",
     .usage = "print TEXT",
     .summary = "print a line",
     .example = "print locked",
     .arguments = {optional(rest(text("text")))},
     .where = Where::Simulator,
     .run = runPrint,
     .page = Page::Runs,
     .onlyLooks = true},
    {.name = "install-tweak",
     .usage = "install-tweak FILE.dylib",
     .summary = "install another tweak library with the filter beside it",
     .example = "install-tweak Extra.dylib",
     .arguments = {own("library", readTweak)},
     .where = Where::Simulator,
     .run = runInstallTweak,
     .page = Page::HostFiles},
    {.name = "install",
     .usage = "install FILE.deb",
     .summary = "install a Debian package with the device's package manager (checked, unpacked whole or not "
                "at all, recorded), then respring",
     .example = "install hello-tweak.deb",
     .arguments = {file("package", ".deb", "install takes a readable Debian package FILE.deb, not {}")},
     .where = Where::Simulator,
     .run = runInstall,
     .page = Page::HostFiles},
    {.name = "remove",
     .usage = "remove PACKAGE",
     .summary = "remove an installed package (exactly its files), then respring",
     .example = "remove com.ondrel.vitreo",
     .arguments = {own("package", readPackageName)},
     .where = Where::Simulator,
     .run = runRemove,
     .page = Page::Runs},
};

}  // namespace

// Finds an argument by the name its row gives it. The arguments lie in the order of the row's
// specs, so the index of the spec is the index of the argument.
const Argument& Command::argument(std::string_view name) const {
  // Something has to outlive the call for the reference to be valid. It is static and empty, so it
  // reads like an argument that was not given.
  static const Argument none;
  if (!row) return none;
  // Both counts bound the loop, so a command whose arguments have not been filled in yet does not
  // read past their end.
  for (size_t i = 0; i < row->arguments.count && i < arguments.size(); ++i)
    if (row->arguments.items[i].name == name) return arguments[i];
  // A run that asks for a name its row does not have is a slip in the table, caught in a debug build.
  assert(!"a command's run asked for an argument its row does not have");
  return none;
}

size_t CommandRow::minWords() const {
  size_t words = 0;
  // Counts words, not arguments, because one argument may take several: drag needs four words for
  // its two points, and maxWords adds a fifth for the time.
  for (const ArgumentSpec& spec : arguments)
    if (!spec.optional) words += spec.wordCount();
  return words;
}

size_t CommandRow::maxWords() const {
  size_t words = 0;
  for (const ArgumentSpec& spec : arguments) words += spec.wordCount();
  return words;
}

CommandRow::Rest CommandRow::rest() const {
  // Only the last spec is looked at, so an argument that takes the rest of the line has to stand
  // last in its row. store gives Required, print Optional, and boot, which has no arguments, None.
  if (arguments.count == 0 || !arguments.items[arguments.count - 1].rest) return Rest::None;
  return arguments.items[arguments.count - 1].optional ? Rest::Optional : Rest::Required;
}

Status readArguments(const CommandRow& row, Command& c, const std::vector<std::string>& words,
                     const std::string& rest, const std::filesystem::path& folder) {
  const std::span<const ArgumentSpec> specs(row.arguments.begin(), row.arguments.end());
  // Set before anything else, because the row's check at the end looks its arguments up by name
  // through it.
  c.row = &row;
  // One argument for each spec, given or not. The same index then means the same argument in
  // specs, in given and in the command, and what an earlier reading left is cleared.
  c.arguments.assign(specs.size(), {});
  std::vector<bool> given(specs.size(), false);
  auto optionAt = [&](const std::string& word) {
    return std::find_if(specs.begin(), specs.end(), [&](const ArgumentSpec& s) { return s.option == word; });
  };
  // The words each argument takes: those before the options in order (an optional one only while the
  // words last and every one before it was given), then the options in any order, the last of each kept.
  size_t at = 0;
  bool leftOut = false;
  for (size_t i = 0; i < specs.size(); ++i) {
    const ArgumentSpec& spec = specs[i];
    if (!spec.option.empty()) continue;
    if (spec.rest) {
      // The rest of the line comes separately and not out of the words, so its inner spaces are
      // kept. An empty rest counts as not given and is not read as a value.
      c.arguments[i].text = rest;
      given[i] = !rest.empty();
      continue;
    }
    const size_t count = spec.wordCount();
    // The count is tested first, so that words[at] exists when it is looked at. An option's name
    // ends the arguments in order. For "touch move 10 20" the words run out before the time, which
    // is then left out.
    if (leftOut || at + count > words.size() || optionAt(words[at]) != specs.end()) {
      // Once one is left out, the ones after it are skipped too; otherwise a later argument would
      // take words that were meant for this one.
      leftOut = true;
      continue;
    }
    // The words of one argument are joined by a single space, which is the form pointText expects:
    // "10" and "20" become "10 20".
    for (size_t k = 0; k < count; ++k) c.arguments[i].text += (k ? " " : "") + words[at + k];
    given[i] = true;
    at += count;
  }
  while (at < words.size()) {
    auto option = optionAt(words[at]);
    if (option == specs.end()) {
      // A word none of the options takes: what the first argument left out would have said of it.
      for (size_t i = 0; i < specs.size(); ++i)
        if (!given[i] && specs[i].option.empty() && !specs[i].rest && !specs[i].message.empty())
          return base::unexpected(told(specs[i].message, words[at]));
      return base::unexpected(shapeOf(row));
    }
    const size_t i = size_t(option - specs.begin());
    // A flag takes one word, and its own name becomes its text. The other options take two.
    if (option->kind == Kind::Flag) {
      c.arguments[i].text = words[at++];
    } else {
      // An option at the end of the line has no value to take. The test also keeps the next line
      // from reading past the words.
      if (at + 1 >= words.size()) return base::unexpected(shapeOf(row));
      c.arguments[i].text = words[at + 1];
      at += 2;
    }
    given[i] = true;
  }
  // Values are read only after all words have found their place, so a line of the wrong shape is
  // told about its shape first. Arguments not given keep an empty std::any.
  for (size_t i = 0; i < specs.size(); ++i) {
    if (!given[i]) continue;
    auto value = readValue(specs[i], c.arguments[i].text, folder);
    if (!value) return base::unexpected(value.error());
    c.arguments[i].value = std::move(*value);
  }
  // Comes last because a row's check looks at several arguments together and needs them all read.
  // It may still change the command, as checkStore does.
  return row.check ? row.check(c) : Status();
}

Json::Array requestOf(const Command& c) {
  // The request is an array by position: the name, then one entry for each argument of the row.
  // What was not given becomes null so that the later ones keep their places: "touch up" gives
  // ["touch", "up", null, null].
  Json::Array request{c.name};
  for (const Argument& argument : c.arguments) {
    const std::any& value = argument.value;
    // Each test below matches one exact type, without conversion. Numbers of every sort go out as
    // doubles. Types without a test, such as plain words and file names, go out as their text.
    if (!value.has_value())
      request.emplace_back(nullptr);
    else if (const double* number = std::any_cast<double>(&value))
      request.emplace_back(*number);
    else if (const long long* whole = std::any_cast<long long>(&value))
      request.emplace_back(double(*whole));
    else if (const auto* time = std::any_cast<dispatch::device_clock::Seconds>(&value))
      request.emplace_back(double(*time));
    else if (const bool* truth = std::any_cast<bool>(&value))
      request.emplace_back(*truth);
    else if (const Point* point = std::any_cast<Point>(&value))
      request.emplace_back(Json::Array{point->x, point->y});
    else
      request.emplace_back(argument.text);
  }
  return request;
}

Status runCommand(Runner& r, const Command& c) {
  // The parser made every command it gave; one made elsewhere is refused, not run.
  if (!c.row) return base::unexpected("not a command that can run: " + quote(c.name));
  // A row with a run function decides for itself what to send. The others, such as appear, auth
  // and scroll, are forwarded as they are and need no code here.
  if (c.row->run) return c.row->run(r, c);
  auto reply = r.forward(c);
  if (!reply) return status(reply);
  // Only rows that ask for it print the reply. The "ok" member is left out, as it tells of the
  // request's outcome and not of what was asked for.
  if (c.row->printsReply && reply->object()) {
    Json out = Json::Object{};
    for (const auto& [key, value] : *reply->object())
      if (key != "ok") out.set(key, value);
    r.print(out.dump());
  }
  return {};
}

// 2^64 nanoseconds are 584 years; what the apps' clocks may take in all, kept below that.
constexpr double kMaxWaited = 1.8e10;

std::optional<std::string> waitProblem(double time, double waited, double seconds) {
  using namespace dispatch::device_clock;
  char shown[32];
  std::snprintf(shown, sizeof shown, "%g", seconds);
  // A millisecond short of the end, whatever the rounding of the apps' and the simulator's sums.
  if (seconds >= double(kEnd) - time - 1e-3)
    return "wait " + std::string(shown) +
           " would take the device's clock past the end of year 9999 (it reads " +
           isoText(Seconds(std::floor(time))) + ")";
  // The second limit is on the sum of all waits, whatever the date is. 1.8e10 s are about 570
  // years: after 1.7e10 s of waiting, another 2e9 s is refused because only 1e9 s are left.
  if (seconds > kMaxWaited - waited)
    return "wait " + std::string(shown) +
           " would take the apps' clocks past the 570 years of waiting they count";
  return std::nullopt;
}

// Begins at the time a new device shows, with nothing waited yet, so the commands have to be
// handed to take() in the scenario's order from the first one on.
ClockCheck::ClockCheck() : time(double(dispatch::device_clock::startTime())) {}

std::optional<std::string> ClockCheck::take(const Command& c) {
  if (c.name == "clock") {
    // Sets the date only. The sum of waits is not reset, because a new date does not give the
    // apps' clocks back what they have counted. Without a value the time stays as it was, less its
    // fraction of a second.
    time = double(c.value<dispatch::device_clock::Seconds>("time", dispatch::device_clock::Seconds(time)));
  } else if (c.name == "wait") {
    double seconds = c.value<double>("seconds");
    // Checked before the sums change, so a refused wait leaves both as they were. Commands other
    // than clock and wait pass without effect.
    if (auto problem = waitProblem(time, waited, seconds)) return problem;
    time += seconds;
    waited += seconds;
  }
  return std::nullopt;
}

std::span<const CommandRow> commandTable() {
  // A view of the constant table, valid for as long as the program runs. The order of the rows is
  // the order a reader of the table sees.
  return kCommands;
}

const CommandRow* findCommand(std::string_view name) {
  for (const CommandRow& row : kCommands)
    if (row.name == name) return &row;
  return nullptr;
}

std::optional<std::string> pageRefusal(const std::string& line, std::span<const CommandRow> table) {
  // Works on the raw line, before its arguments are read. Only the first two words matter: the
  // command's name and, for nowplaying, what it plays.
  std::istringstream in(line);
  std::string name, first;
  in >> name >> first;
  // No answer means no objection from here. Empty lines, comments and, below, unknown names get
  // none, so whatever else is wrong with them is left to the reading of the line.
  if (name.empty() || name.starts_with("#")) return std::nullopt;
  auto row = std::find_if(table.begin(), table.end(), [&](const CommandRow& r) { return r.name == name; });
  if (row == table.end()) return std::nullopt;
  switch (row->page) {
    case Page::Runs:
      return std::nullopt;
    case Page::RunsUnlessHostFile:
      // A line without an argument is let through as well, so that it is told what is missing and
      // not that it names a file.
      if (first.empty() || first == "none" || first.starts_with("sample:")) return std::nullopt;
      return name + " of a file on the host: the page cannot run it (upload the picture instead)";
    case Page::HostFiles:
      return quote(name) + " names a file on the host: the page cannot run it";
    // A row that does not say how it stands with the page is refused by the last line, so a new
    // command stays closed to the page until its row opens it.
    case Page::Unsaid:
      break;
  }
  return quote(name) + " is not open to the page: the page cannot run it";
}

}  // namespace sim
