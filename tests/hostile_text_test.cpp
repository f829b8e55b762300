// Texts made to take over a terminal (escape sequences, C1 controls, bidirectional controls,
// backslashes, broken UTF-8), given to the built program by every device and program it reads
// names and errors from, and by its own command line: none of their controls reaches the output,
// and a name copied from --list chooses its brick or pad.
#include <locale.h>
#include <wchar.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/printable_text.h"
#include "support/mocked_bluez.h"
#include "support/program_with_usb_brick.h"
#include "virtual_gamepad/emulated_gamepad.h"

namespace {

using namespace end_to_end;
using common::OutputCharset;
using common::printableText;

struct Hostile {
  const char* name;
  std::string text;  // at most 14 bytes: GET DEVICE INFO carries the name in 15, NUL included
  bool wellFormed;   // UTF-8 that D-Bus may carry
};

const Hostile kHostile[] = {
    {"ESC", "Rov\x1b" "er", true},
    {"CSI: clear the screen", "A\x1b[2J", true},
    {"OSC: a window title, ended by BEL", "\x1b]0;own\x07", true},
    {"BEL", "B\x07", true},
    {"C1 as a raw byte", "C\x9b" "2J", false},
    {"C1 in UTF-8", "D\xc2\x9b" "2J", true},
    {"bidi override", "E\xe2\x80\xae" "txt", true},
    {"bidi isolate", "F\xe2\x81\xa6x", true},
    {"a backslash", "G\\x1b", true},
    {"broken UTF-8", "H\xc3(\xed\xa0\x80", false},
    {"DEL and a tab", "I\x7f\t", true},
};

std::string shown(const std::string& text, OutputCharset charset = OutputCharset::Utf8) {
  return printableText(text, charset);
}

// The first byte of `output` that a terminal would act on, read as UTF-8 by the C library (not
// by the program's own code); empty when there is none. Newlines end lines and are allowed.
std::string firstControlIn(const std::string& output) {
  const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (utf8 == static_cast<locale_t>(0)) return "no C.UTF-8 locale to check with";
  const locale_t before = uselocale(utf8);
  std::string found;
  mbstate_t state{};
  for (std::size_t i = 0; i < output.size() && found.empty();) {
    wchar_t c = 0;
    const std::size_t length = mbrtowc(&c, output.data() + i, output.size() - i, &state);
    if (length == static_cast<std::size_t>(-1) || length == static_cast<std::size_t>(-2)) {
      found = "a byte that is not UTF-8 at " + std::to_string(i);
    } else if ((c < 0x20 && c != '\n') || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) ||
               (c >= 0x2066 && c <= 0x2069)) {
      found = "control U+" + std::to_string(static_cast<long>(c)) + " (decimal) at " + std::to_string(i);
    }
    i += length == 0 ? 1 : length;
  }
  uselocale(before);
  freelocale(utf8);
  return found;
}

bool asciiOnly(const std::string& output) {
  for (unsigned char c : output) {
    if (c != '\n' && (c < 0x20 || c >= 0x7F)) return false;
  }
  return true;
}

class HostileTexts : public ProgramWithUsbBrick {
 protected:
  void run(const std::vector<std::string>& arguments, const std::string& locale = "C.UTF-8",
           const std::string& systemBus = "unix:path=/nonexistent") {
    program.reset();
    program = std::make_unique<ProgramOnTerminal>(
        NXT_DRIVE_PATH, std::vector<std::string>{"DBUS_SYSTEM_BUS_ADDRESS=" + systemBus, "LC_ALL=" + locale},
        ProgramOnTerminal::Options{ProgramOnTerminal::Input::Pipe, {}, false, false, arguments});
    ASSERT_TRUE(program->started());
  }

  void expectNoControlInTheOutput() {
    EXPECT_EQ(firstControlIn(program->terminalOutput()), "") << program->terminalOutput();
    EXPECT_EQ(firstControlIn(program->errorOutput()), "") << program->errorOutput();
  }
};

// The serial of a brick whose sysfs has none, from its string descriptor (UTF-16: the program keeps
// what is ASCII, C0 controls included).
const std::string kDescriptorSerial = "d\x1b]0;t\x07\x1b[2J";

// One brick per text, its GET DEVICE INFO name that text and its USB serial (in sysfs) "s" and the
// text; and one more whose serial only its string descriptor gives.
class HostileBricks : public HostileTexts {
 protected:
  void SetUp() override {
    int number = 10;
    for (const Hostile& h : kHostile) {
      plugInBrick(brickAt(number, "1-" + std::to_string(number), "s" + h.text, h.text));
      ++number;
    }
    emulated_brick::BrickDescription fromDescriptor = brickAt(30, "1-30", kDescriptorSerial, "Descriptor");
    fromDescriptor.serialInSysfs = false;
    plugInBrick(fromDescriptor);
  }
  void plugInBrick(const emulated_brick::BrickDescription& description) {
    bricks.push_back(std::make_unique<emulated_brick::EmulatedUsbBrick>(description));
    std::string error;
    ASSERT_TRUE(bricks.back()->plugIn(error)) << error;
  }
  std::vector<std::unique_ptr<emulated_brick::EmulatedUsbBrick>> bricks;
};

TEST_F(HostileBricks, ListShowsEachNameAndSerialEscapedInEitherCharset) {
  // Locales that are not installed count by the charset their names give.
  for (const auto& [locale, charset] :
       {std::pair{"C.UTF-8", OutputCharset::Utf8}, std::pair{"C", OutputCharset::NotUtf8},
        std::pair{"xx_YY.UTF-8", OutputCharset::Utf8}, std::pair{"xx_YY.ISO-8859-1", OutputCharset::NotUtf8}}) {
    SCOPED_TRACE(locale);
    run({"--list"}, locale);
    EXPECT_EQ(exitStatus(), 0) << program->errorOutput();
    const std::string listing = program->terminalOutput();
    expectNoControlInTheOutput();
    if (charset == OutputCharset::NotUtf8) {
      EXPECT_TRUE(asciiOnly(listing)) << listing;
    }
    int number = 10;
    for (const Hostile& h : kHostile) {
      SCOPED_TRACE(h.name);
      const std::string line = "usb 1-" + std::to_string(number++) + "  " + shown(h.text, charset) +
                               "  7.40 V  serial " + shown("s" + h.text, charset) + "\n";
      EXPECT_NE(listing.find(line), std::string::npos) << line << "not in\n" << listing;
    }
    const std::string fromDescriptor = "usb 1-30  Descriptor  7.40 V  serial " + shown(kDescriptorSerial) + "\n";
    EXPECT_NE(listing.find(fromDescriptor), std::string::npos) << fromDescriptor << "not in\n" << listing;
  }
}

TEST_F(HostileBricks, BrickNamedAsListShowsItIsTheOneDriven) {
  struct Case {
    std::size_t row;
    bool bySerial;
  };
  const Case cases[] = {{2, false}, {8, false}, {9, false}, {1, true}, {4, true}};
  for (const Case& c : cases) {
    const Hostile& h = kHostile[c.row];
    SCOPED_TRACE(std::string(h.name) + (c.bySerial ? ", its serial" : ", its name"));
    run({"--brick", shown(c.bySerial ? "s" + h.text : h.text)});
    ASSERT_TRUE(bricks[c.row]->waitForClaim(kPatience)) << program->errorOutput();
    program->type("\r");
    EXPECT_EQ(exitStatus(), 0) << program->errorOutput();
    EXPECT_EQ(bricks[c.row]->telegrams(), usbFrames({{0, 0}}));
    expectNoControlInTheOutput();
    bricks[c.row]->waitForRelease(kPatience);
  }
}

// The user's own words echoed in an error line, and the names of the bricks it lists there.
TEST_F(HostileBricks, WordsOnTheCommandLineAndTheBricksSeenAreEscapedInErrors) {
  for (const Hostile& h : kHostile) {
    SCOPED_TRACE(h.name);
    run({"--brick", "z" + h.text});
    EXPECT_EQ(exitStatus(), 1);
    const std::string error = program->errorOutput();
    expectNoControlInTheOutput();
    EXPECT_EQ(error.rfind("nxt-drive: no brick matches 'z" + shown(h.text) + "' (bricks seen: ", 0), 0u) << error;
    for (const Hostile& each : kHostile) EXPECT_NE(error.find("  " + shown(each.text) + "  7.40 V"), std::string::npos);

    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"--power", h.text}, {h.text}, {"--" + h.text}}) {
      run(words);
      EXPECT_EQ(exitStatus(), 2);
      expectNoControlInTheOutput();
      EXPECT_NE(program->errorOutput().find("'" + shown(words.back()) + "'"), std::string::npos)
          << program->errorOutput();
    }
  }
}

// Over Bluetooth: the names BlueZ gives, and bluetoothd's own error text.
TEST_F(HostileTexts, BluetoothNamesAndBluetoothdErrorsAreEscaped) {
  test_support::MockedBluez bluez;
  if (!bluez.ready()) GTEST_SKIP() << "no mocked BlueZ: " << bluez.whyNotReady();
  bluez.addAdapter();
  int number = 10;
  std::vector<std::string> addresses;
  for (const Hostile& h : kHostile) {
    if (!h.wellFormed) continue;
    addresses.push_back("00:16:53:00:00:" + std::to_string(number++));
    bluez.addDevice(addresses.back(), h.text, 0x000804, true);
  }
  run({"--list"}, "C.UTF-8", bluez.busAddress());
  // --list waits the whole discovery, 5 s.
  EXPECT_EQ(program->waitForExit(std::chrono::seconds(20)), std::optional<int>(0));
  expectNoControlInTheOutput();
  std::size_t row = 0;
  for (const Hostile& h : kHostile) {
    if (!h.wellFormed) continue;
    SCOPED_TRACE(h.name);
    const std::string line = "bluetooth " + addresses[row++] + "  " + shown(h.text) + "  paired\n";
    EXPECT_NE(program->terminalOutput().find(line), std::string::npos) << line << program->terminalOutput();
  }
  // Copied from the listing, the name chooses that brick: the search ends, the open begins.
  run({"--brick", shown(kHostile[2].text)}, "C.UTF-8", bluez.busAddress());
  EXPECT_EQ(exitStatus(), 1);
  EXPECT_TRUE(program->waitForTerminalOutput(kStartMessage, kPatience)) << program->errorOutput();
  EXPECT_EQ(program->errorOutput().find("no brick matches"), std::string::npos) << program->errorOutput();
  expectNoControlInTheOutput();

  std::string errorText;
  for (const Hostile& h : kHostile) {
    if (h.wellFormed) errorText += h.text;
  }
  test_support::MockedBluez refusing;
  ASSERT_TRUE(refusing.ready()) << refusing.whyNotReady();
  refusing.addAdapter();
  refusing.failAdapterMethod("StartDiscovery", "", "org.bluez.Error.Failed", errorText);
  run({}, "C.UTF-8", refusing.busAddress());
  EXPECT_EQ(exitStatus(), 1);
  expectNoControlInTheOutput();
  EXPECT_NE(program->errorOutput().find("bluetooth: start discovery: org.bluez.Error.Failed: " + shown(errorText) +
                                        ")\n"),
            std::string::npos)
      << program->errorOutput();
}

// One pad per text, named by it.
TEST_F(HostileTexts, PadNamesAreEscapedAndAPadNamedAsListShowsItIsTheOneTaken) {
  std::vector<std::unique_ptr<emulated_gamepad::EmulatedGamepad>> pads;
  int number = 30;
  for (const Hostile& h : kHostile) {
    emulated_gamepad::GamepadDescription description = emulated_gamepad::padWithSignedAxes(number, h.text);
    description.phys = "usb-0000:00:14.0-" + std::to_string(number++) + "/input0";
    pads.push_back(std::make_unique<emulated_gamepad::EmulatedGamepad>(description));
    std::string error;
    ASSERT_TRUE(pads.back()->plugIn(error)) << error;
  }
  run({"--list"});
  EXPECT_EQ(exitStatus(), 1) << "no brick";
  expectNoControlInTheOutput();
  number = 30;
  for (const Hostile& h : kHostile) {
    SCOPED_TRACE(h.name);
    const std::string line = "gamepad /dev/input/event" + std::to_string(number++) + "  " + shown(h.text) + "\n";
    EXPECT_NE(program->terminalOutput().find(line), std::string::npos) << line << program->terminalOutput();
  }

  run({"--gamepad=z" + kHostile[0].text});
  EXPECT_EQ(exitStatus(), 1);
  expectNoControlInTheOutput();
  EXPECT_EQ(program->errorOutput().rfind("nxt-drive: no gamepad matches 'z" + shown(kHostile[0].text) + "'", 0), 0u)
      << program->errorOutput();
  for (const Hostile& h : kHostile) EXPECT_NE(program->errorOutput().find("(" + shown(h.text) + ")"), std::string::npos);

  plugIn();
  for (std::size_t row : {2u, 9u}) {
    SCOPED_TRACE(kHostile[row].name);
    run({"--gamepad=" + shown(kHostile[row].text)});
    ASSERT_TRUE(pads[row]->waitForGrab(kPatience)) << program->errorOutput();
    ASSERT_TRUE(brick.waitForClaim(kPatience)) << program->errorOutput();
    program->type("\r");
    EXPECT_EQ(exitStatus(), 0) << program->errorOutput();
    expectNoControlInTheOutput();
    brick.waitForRelease(kPatience);
  }
}

}  // namespace
