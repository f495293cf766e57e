// The MIDI pedals' rules that need no MIDI system: config.midi.json read strictly and written
// back, what counts as a press, and the bindings in words.
#include "velmora/pedals/midi_config.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "test_support.h"
#include "velmora/files.h"
#include "velmora/pedals/hotkey_service.h"

using namespace velmora::pedals;

namespace {

// A binding left without a channel or port accepts any of them, so `cc(64)` names a controller by
// number alone, whichever pedal sends it.
MidiBinding cc(int number, std::optional<int> channel = std::nullopt, std::string port = "") {
  return MidiBinding{MidiKind::ControlChange, channel, number, std::move(port)};
}

// Compares whole configs, so an action the text omits (`play_pause`) and one given an empty list
// (`previous`) both have to come out as no bindings.
TEST(MidiConfigTest, ReadsTheBindingsOfEachAction) {
  auto config = parse_midi_config(R"({
    "next": [{"kind": "cc", "channel": 1, "number": 64, "port": "FS-1"}, {"kind": "note", "number": 60}],
    "stop": [{"kind": "program", "channel": 16, "number": 0}],
    "previous": []
  })");
  ASSERT_TRUE(config.ok()) << config.error().printed();
  MidiConfig expected;
  // The indexes follow the order in which the actions are written out: previous 0, next 1,
  // play_pause 2, stop 3. Reordering the actions would break these two lines.
  expected.bindings[1] = {cc(64, 1, "FS-1"), MidiBinding{MidiKind::Note, std::nullopt, 60, ""}};
  expected.bindings[3] = {MidiBinding{MidiKind::Program, 16, 0, ""}};
  EXPECT_EQ(*config, expected);
  // Writing and reading back must lose nothing, including the difference between a channel that is
  // absent and one that is set.
  EXPECT_EQ(parse_midi_config(serialize_midi_config(expected)).value(), expected);
  EXPECT_EQ(*parse_midi_config("{}"), MidiConfig{});
}

TEST(MidiConfigTest, FadeOutIsAnOptionalListWrittenOnlyWhenItHasABinding) {
  auto config = parse_midi_config(R"({"fade_out": [{"kind": "cc", "channel": 2, "number": 67}], "stop": []})");
  ASSERT_TRUE(config.ok()) << config.error().printed();
  MidiConfig expected;
  expected.bindings[static_cast<std::size_t>(PedalAction::FadeOut)] = {cc(67, 2)};
  EXPECT_EQ(*config, expected);
  // Compared as exact text: actions in a fixed order, two spaces of indent, a closing newline, and
  // no `port` line because the binding's port is empty. A channel of "any" has no number to write
  // either.
  EXPECT_EQ(serialize_midi_config(expected),
            "{\n  \"previous\": [],\n  \"next\": [],\n  \"play_pause\": [],\n  \"stop\": [],\n  \"fade_out\": [\n"
            "    {\n      \"kind\": \"cc\",\n      \"channel\": 2,\n      \"number\": 67\n    }\n  ]\n}\n");
  EXPECT_EQ(parse_midi_config(serialize_midi_config(expected)).value(), expected);
  // Without a Fade out pedal the file stays as it was before there was one.
  EXPECT_EQ(serialize_midi_config(MidiConfig{}),
            "{\n  \"previous\": [],\n  \"next\": [],\n  \"play_pause\": [],\n  \"stop\": []\n}\n");
  // An empty `fade_out` list equals an absent one, so reading such a file and writing it again
  // drops the key.
  EXPECT_EQ(*parse_midi_config(R"({"fade_out": []})"), MidiConfig{});
  EXPECT_EQ(midi_action_from_key("fade_out"), PedalAction::FadeOut);
  EXPECT_EQ(midi_action_key(PedalAction::FadeOut), "fade_out");
}

TEST(MidiConfigTest, RefusesWhatItCannotUseSayingWhereAndWhy) {
  // Each pair is a text and the complete message expected for it. The number in brackets counts
  // bindings from 0 within their action. The limits are tried just outside the range: 128 and -1
  // for `number`, 0 and 17 for `channel`.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"jump": []})", "unknown field `jump` (use previous, next, play_pause, stop, fade_out)"},
      {R"({"fade_out": [{"kind": "cc"}]})", "`fade_out`[0]: missing field `number`"},
      {R"({"next": {}})", "`next` must be a list of bindings, found an object"},
      {R"({"next": [5]})", "`next`[0]: expected an object, found 5"},
      {R"({"next": [{"kind": "cc", "number": 128}]})",
       "`next`[0]: `number` must be an integer from 0 to 127, found 128"},
      {R"({"next": [{"kind": "cc", "number": -1}]})", "`next`[0]: `number` must be an integer from 0 to 127, found -1"},
      {R"({"stop": [{"kind": "cc", "number": 1.5}]})",
       "`stop`[0]: `number` must be an integer from 0 to 127, found 1.5"},
      {R"({"next": [{"kind": "cc", "number": 1, "channel": 0}]})",
       "`next`[0]: `channel` must be an integer from 1 to 16, found 0"},
      {R"({"next": [{"kind": "cc", "number": 1, "channel": 17}]})",
       "`next`[0]: `channel` must be an integer from 1 to 16, found 17"},
      {R"({"next": [{"kind": "pitch", "number": 1}]})",
       "`next`[0]: `kind` must be \"note\", \"cc\" or \"program\", found \"pitch\""},
      {R"({"next": [{"number": 1}]})", "`next`[0]: missing field `kind`"},
      {R"({"next": [{"kind": "note"}]})", "`next`[0]: missing field `number`"},
      {R"({"next": [{"kind": "note", "number": 1, "port": 3}]})", "`next`[0]: `port` must be text, found 3"},
      {R"({"next": [{"kind": "note", "number": 1, "velocity": 3}]})",
       "`next`[0]: unknown field `velocity` (use kind, channel, number, port)"},
      {R"({"next": [], "next": []})", "duplicate field `next`"},
      {"[]", "invalid type: expected an object, found a list"},
  };
  for (const auto& [text, why] : cases) {
    auto config = parse_midi_config(text);
    // ASSERT ends the test at the first text that parses, because the next line reads the error of
    // a failed result.
    ASSERT_FALSE(config.ok()) << text;
    EXPECT_EQ(config.error().detail(), why) << text;
  }
}

// One folder serves two starts: the first finds no file, the second finds one that the test has
// spoiled in between.
TEST(MidiConfigTest, FirstStartWritesAFileWithoutBindingsAndABadFileIsLeftAlone) {
  velmora::test::TempDir dir;
  ResolvedMidiConfig first = resolve_midi_config(dir.path());
  EXPECT_EQ(first.config, MidiConfig{});
  EXPECT_FALSE(first.problem);
  EXPECT_EQ(first.file, dir.path() / kMidiConfigFileName);
  // Read from disk rather than taken from the result, to show that the first start really created
  // the file.
  EXPECT_EQ(*velmora::read_file_whole(first.file),
            "{\n  \"previous\": [],\n  \"next\": [],\n  \"play_pause\": [],\n  \"stop\": []\n}\n");

  ASSERT_TRUE(velmora::write_file_whole(first.file, R"({"next": [{"kind": "cc"}]})").ok());
  ResolvedMidiConfig bad = resolve_midi_config(dir.path());
  EXPECT_EQ(bad.config, MidiConfig{});
  // The problem text puts the file name and the consequence in front of the parser's own detail,
  // and the config falls back to no bindings.
  EXPECT_EQ(bad.problem, "config.midi.json rejected (no MIDI bindings are in use): `next`[0]: missing field `number`");
  // The rejected text must still be there byte for byte. Writing the empty default over it would
  // destroy bindings the user may only have mistyped.
  EXPECT_EQ(*velmora::read_file_whole(first.file), R"({"next": [{"kind": "cc"}]})");
}

// Messages on one port, in order, and the presses they make.
struct PressCase {
  const char* what;
  // Each inner list is one whole message: a status byte, then its data bytes. The low four bits of
  // the status hold the channel counted from 0, so 0xB3 is channel 4 and 0xCF is channel 16.
  std::vector<std::vector<unsigned char>> messages;
  std::vector<std::tuple<MidiKind, int, int>> presses;  // kind, channel, number
};

TEST(MidiPressTest, NoteOnCrossingControllersAndProgramChangesArePresses) {
  // A controller makes a press when its value goes from below 64 to 64 or more: 127, 0, 64 gives
  // two presses, 64, 100, 127 gives one, and 63 gives none. Messages lacking a data byte make no
  // press.
  const PressCase cases[] = {
      {"note on", {{0x90, 60, 100}}, {{MidiKind::Note, 1, 60}}},
      {"note on with velocity 0 is a release", {{0x90, 60, 0}}, {}},
      {"note off", {{0x80, 60, 64}}, {}},
      {"cc crossing up, release, crossing again",
       {{0xB0, 64, 127}, {0xB0, 64, 0}, {0xB0, 64, 64}},
       {{MidiKind::ControlChange, 1, 64}, {MidiKind::ControlChange, 1, 64}}},
      {"cc moving above 64 is one press",
       {{0xB0, 64, 64}, {0xB0, 64, 100}, {0xB0, 64, 127}},
       {{MidiKind::ControlChange, 1, 64}}},
      {"cc below 64 is none", {{0xB0, 64, 63}, {0xB0, 64, 10}}, {}},
      {"each channel and controller apart",
       {{0xB0, 64, 127}, {0xB3, 64, 127}, {0xB0, 65, 127}},
       {{MidiKind::ControlChange, 1, 64}, {MidiKind::ControlChange, 4, 64}, {MidiKind::ControlChange, 1, 65}}},
      {"program change on channel 16", {{0xCF, 5}}, {{MidiKind::Program, 16, 5}}},
      {"clock, sysex and short messages", {{0xF8}, {0xF0, 1, 0xF7}, {0x90, 60}, {0xB0, 64}, {0xC0}}, {}},
  };
  for (const PressCase& c : cases) {
    // The detector remembers which controllers are up, so each case needs a new one. The "crossing
    // again" case ends with controller 64 at value 64, and a shared detector would then miss the
    // first press of the case after it.
    MidiPressDetector detector;
    std::vector<std::tuple<MidiKind, int, int>> presses;
    for (const auto& message : c.messages) {
      if (auto press = detector.feed("FS-1:out", message)) {
        EXPECT_EQ(press->port, "FS-1:out");
        presses.emplace_back(press->kind, press->channel, press->number);
      }
    }
    // Comparing the lists checks the number and order of presses as well as their content.
    EXPECT_EQ(presses, c.presses) << c.what;
  }
}

// The second 127 is a press only because `forget_port` dropped the remembered value. The third,
// with nothing forgotten in between, shows that the memory works again afterwards.
TEST(MidiPressTest, AControllerOfAPortThatWentAwayStartsBelow64Again) {
  MidiPressDetector detector;
  EXPECT_TRUE(detector.feed("a", {0xB0, 64, 127}));
  detector.forget_port("a");
  EXPECT_TRUE(detector.feed("a", {0xB0, 64, 127}));
  EXPECT_FALSE(detector.feed("a", {0xB0, 64, 127}));
}

TEST(MidiBindingTest, MatchesAndWords) {
  const MidiPress press{MidiKind::ControlChange, 1, 64, "FS-1:out"};
  // The press comes from "FS-1:out", yet a binding for "FS-1" matches, so the port isn't compared
  // as a whole string. The Note case shares channel 1 and number 64 with the press and is refused
  // by its kind alone.
  const std::tuple<MidiBinding, bool, const char*> cases[] = {
      {cc(64, 1), true, "CC 64 on channel 1"},
      {cc(64), true, "CC 64 on any channel"},
      {cc(64, 2), false, "CC 64 on channel 2"},
      {cc(65, 1), false, "CC 65 on channel 1"},
      {cc(64, 1, "FS-1"), true, "CC 64 on channel 1 (FS-1)"},
      {cc(64, std::nullopt, "FS-2"), false, "CC 64 on any channel (FS-2)"},
      {MidiBinding{MidiKind::Note, 1, 64, ""}, false, "Note 64 on channel 1"},
      {MidiBinding{MidiKind::Program, 10, 5, ""}, false, "Program 5 on channel 10"},
  };
  for (const auto& [binding, matches, words] : cases) {
    EXPECT_EQ(midi_binding_matches(binding, press), matches) << words;
    EXPECT_EQ(midi_binding_words(binding), words);
  }
  // A binding made from a press takes its exact channel, and its port is cut from "FS-1:out" to
  // "FS-1".
  EXPECT_EQ(binding_for_press(press), cc(64, 1, "FS-1"));
  EXPECT_EQ(midi_action_from_key("play_pause"), PedalAction::PlayPause);
  // Only the spelling used in the file is a key; anything else gives nullopt, not a default
  // action.
  EXPECT_EQ(midi_action_from_key("PlayPause"), std::nullopt);
}

}  // namespace
