// config.catalog.json as a file: parsing, the errors users see, the exact bytes written, and
// loading and saving on real folders.
#include "velmora/library/catalog_config.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "default_config_file.h"
#include "test_support.h"
#include "velmora/files.h"
#include "velmora/platform.h"
#include "velmora/text.h"

namespace fs = std::filesystem;
using namespace velmora;
using velmora::library::CatalogConfig;

namespace {

const std::string kReplacement = "\xEF\xBF\xBD";  // U+FFFD, what invalid UTF-8 becomes

// A configuration object with the two required keys and `extra` members after them.
std::string with_required(const std::string& extra) {
  std::string text = R"({"catalog_file": "c.xlsx", "show_file": "s.xlsx")";
  // `extra` is pasted in as raw JSON members without a leading comma, so `"id_digits": 7` gives
  // `{"catalog_file": "c.xlsx", "show_file": "s.xlsx", "id_digits": 7}`. An empty `extra` adds
  // nothing, because a trailing comma would be a syntax error of its own.
  if (!extra.empty()) text += ", " + extra;
  return text + "}";
}

// Counts direct children only, files and folders alike; it does not descend. A folder that does
// not exist makes `directory_iterator` throw rather than give 0.
int entries_in(const fs::path& folder) {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++count;
  return count;
}

}  // namespace

TEST(CatalogConfigTest, DefaultsAreTheValuesOfANewFile) {
  CatalogConfig config = CatalogConfig::defaults();
  EXPECT_EQ(config.audio_dirs, std::vector<std::string>{"~/Desktop/Song Book"});
  EXPECT_EQ(config.catalog_file, "catalogs/Song Book.xlsx");
  EXPECT_EQ(config.show_file, "setlists/Live Show.xlsx");
  EXPECT_EQ(config.id_prefix, "T");
  EXPECT_EQ(config.id_digits, 3u);
  EXPECT_TRUE(config.dedupe_by_title);
}

TEST(ParseCatalogConfigTest, ReadsEveryKeyAndIgnoresUnknownOnes) {
  // The unknown members are a nested object holding a list and a null, and a plain boolean, so
  // ignoring a key has to cover values of different shapes. The empty string in `audio_dirs` is
  // expected back as it stands: parsing neither drops nor rejects empty entries.
  auto config = library::parse_catalog_config(R"({
    "comment": {"written by": "hand", "list": [1, 2, {"x": null}]},
    "audio_dirs": ["~/Desktop/Song Book", "D:/Café 歌", ""],
    "catalog_file": "/srv/book.csv",
    "show_file": "setlists/Tour.xlsx",
    "id_prefix": "SB-",
    "id_digits": 5,
    "dedupe_by_title": false,
    "later": true
  })");
  // ASSERT leaves the test on failure, so the `config->` lines below run only on a parsed value.
  // The text after `<<` is evaluated only when the check fails, so `error()` is asked only of a
  // failed result.
  ASSERT_TRUE(config.ok()) << config.error().printed();
  EXPECT_EQ(config->audio_dirs, (std::vector<std::string>{"~/Desktop/Song Book", "D:/Café 歌", ""}));
  EXPECT_EQ(config->catalog_file, "/srv/book.csv");
  EXPECT_EQ(config->show_file, "setlists/Tour.xlsx");
  EXPECT_EQ(config->id_prefix, "SB-");
  EXPECT_EQ(config->id_digits, 5u);
  EXPECT_FALSE(config->dedupe_by_title);
}

TEST(ParseCatalogConfigTest, AbsentOptionalKeysTakeTheirDefaults) {
  // An object with just the two required keys. The defaults expected here match
  // `CatalogConfig::defaults()` except for `audio_dirs`, so a parser that started from
  // `defaults()` and overwrote the keys it found would fail this test.
  auto config = library::parse_catalog_config(with_required(""));
  ASSERT_TRUE(config.ok()) << config.error().printed();
  EXPECT_TRUE(config->audio_dirs.empty()) << "an absent list is empty, not the new-file list";
  EXPECT_EQ(config->id_prefix, "T");
  EXPECT_EQ(config->id_digits, 3u);
  EXPECT_TRUE(config->dedupe_by_title);
}

// 65535 is the largest count accepted; the next test shows 65536 being refused. `-0` reads as 0,
// so a minus sign alone does not make a number invalid, while `-1` is refused.
TEST(ParseCatalogConfigTest, AcceptsEveryUnsigned32BitDigitCount) {
  struct Case {
    const char* written;
    std::uint32_t read;
  } cases[] = {{"0", 0}, {"-0", 0}, {"7", 7}, {"65535", 65535u}};
  for (const auto& c : cases) {
    // `written` goes into the JSON unquoted, so the parser sees a number token and the spelling
    // `-0` reaches it unchanged.
    auto config = library::parse_catalog_config(with_required(std::string("\"id_digits\": ") + c.written));
    ASSERT_TRUE(config.ok()) << c.written << ": " << config.error().printed();
    EXPECT_EQ(config->id_digits, c.read) << c.written;
  }
}

// One broken rule per row, matched against the complete message. An object lacking both required
// keys reports `catalog_file`, so the order of the checks is fixed too. Duplicates are refused
// even when both values are equal, for unknown keys, and inside nested objects. List items are
// counted from 1: in `["a", 5]` the 5 is item 2.
TEST(ParseCatalogConfigTest, RejectsBadContentNamingTheKey) {
  struct Case {
    // The `id_digits` rows separate three outcomes. A number written with a fraction or exponent
    // is an invalid type even if it is whole: 3.0 is refused, and 1e3 is shown as 1000.0. An
    // integer outside 32 bits, such as -1 or 4294967296, is an invalid value expecting an unsigned
    // 32-bit integer. One that fits 32 bits but passes the limit, from 65536 to 4294967295, gets
    // the "at most 65535 digits" text instead.
    const char* text;
    const char* detail;
  } cases[] = {
      // Required keys.
      {R"({"show_file": "s.xlsx"})", "Invalid config JSON: missing field `catalog_file`"},
      {R"({"catalog_file": "c.xlsx"})", "Invalid config JSON: missing field `show_file`"},
      {"{}", "Invalid config JSON: missing field `catalog_file`"},
      // A key given twice, wherever it is.
      {R"({"catalog_file": "a", "show_file": "b", "catalog_file": "c"})",
       "Invalid config JSON: duplicate field `catalog_file`"},
      {R"({"catalog_file": "a", "show_file": "b", "show_file": "b"})",
       "Invalid config JSON: duplicate field `show_file`"},
      {R"({"audio_dirs": [], "catalog_file": "a", "audio_dirs": [], "show_file": "b"})",
       "Invalid config JSON: duplicate field `audio_dirs`"},
      {R"({"catalog_file": "a", "show_file": "b", "id_prefix": "x", "id_prefix": "y"})",
       "Invalid config JSON: duplicate field `id_prefix`"},
      {R"({"catalog_file": "a", "show_file": "b", "id_digits": 3, "id_digits": 4})",
       "Invalid config JSON: duplicate field `id_digits`"},
      {R"({"catalog_file": "a", "show_file": "b", "dedupe_by_title": true, "dedupe_by_title": true})",
       "Invalid config JSON: duplicate field `dedupe_by_title`"},
      {R"({"note": 1, "catalog_file": "a", "show_file": "b", "note": 2})",
       "Invalid config JSON: duplicate field `note`"},
      {R"({"catalog_file": "a", "show_file": "b", "extra": {"k": 1, "k": 2}})",
       "Invalid config JSON: duplicate field `k`"},
      // The same key in two different objects is not a duplicate: see the next test.
      // Wrong JSON types, key by key.
      {R"({"audio_dirs": "~/Music", "catalog_file": "a", "show_file": "b"})",
       "Invalid config JSON: invalid type for `audio_dirs`: expected a list of text, found \"~/Music\""},
      {R"({"audio_dirs": {}, "catalog_file": "a", "show_file": "b"})",
       "Invalid config JSON: invalid type for `audio_dirs`: expected a list of text, found an object"},
      {R"({"audio_dirs": null, "catalog_file": "a", "show_file": "b"})",
       "Invalid config JSON: invalid type for `audio_dirs`: expected a list of text, found null"},
      {R"({"audio_dirs": ["a", 5], "catalog_file": "a", "show_file": "b"})",
       "Invalid config JSON: invalid type for `audio_dirs` item 2: expected text, found 5"},
      {R"({"audio_dirs": [["a"]], "catalog_file": "a", "show_file": "b"})",
       "Invalid config JSON: invalid type for `audio_dirs` item 1: expected text, found a list"},
      {R"({"catalog_file": 5, "show_file": "b"})",
       "Invalid config JSON: invalid type for `catalog_file`: expected text, found 5"},
      {R"({"catalog_file": null, "show_file": "b"})",
       "Invalid config JSON: invalid type for `catalog_file`: expected text, found null"},
      {R"({"catalog_file": "a", "show_file": false})",
       "Invalid config JSON: invalid type for `show_file`: expected text, found false"},
      {R"({"catalog_file": "a", "show_file": ["b"]})",
       "Invalid config JSON: invalid type for `show_file`: expected text, found a list"},
      {R"({"catalog_file": "a", "show_file": "b", "id_prefix": 1})",
       "Invalid config JSON: invalid type for `id_prefix`: expected text, found 1"},
      {R"({"catalog_file": "a", "show_file": "b", "id_digits": "3"})",
       "Invalid config JSON: invalid type for `id_digits`: expected an unsigned 32-bit integer, found \"3\""},
      {R"({"catalog_file": "a", "show_file": "b", "id_digits": true})",
       "Invalid config JSON: invalid type for `id_digits`: expected an unsigned 32-bit integer, found true"},
      {R"({"catalog_file": "a", "show_file": "b", "id_digits": null})",
       "Invalid config JSON: invalid type for `id_digits`: expected an unsigned 32-bit integer, found null"},
      {R"({"catalog_file": "a", "show_file": "b", "dedupe_by_title": "yes"})",
       "Invalid config JSON: invalid type for `dedupe_by_title`: expected true or false, found \"yes\""},
      {R"({"catalog_file": "a", "show_file": "b", "dedupe_by_title": 1})",
       "Invalid config JSON: invalid type for `dedupe_by_title`: expected true or false, found 1"},
      // Digit counts that are not unsigned 32-bit integers.
      {R"({"catalog_file": "a", "show_file": "b", "id_digits": 2.5})",
       "Invalid config JSON: invalid type for `id_digits`: expected an unsigned 32-bit integer, found 2.5"},
      {R"({"catalog_file": "a", "show_file": "b", "id_digits": 3.0})",
       "Invalid config JSON: invalid type for `id_digits`: expected an unsigned 32-bit integer, found 3.0"},
      {R"({"catalog_file": "a", "show_file": "b", "id_digits": 1e3})",
       "Invalid config JSON: invalid type for `id_digits`: expected an unsigned 32-bit integer, found 1000.0"},
      {R"({"catalog_file": "a", "show_file": "b", "id_digits": -1})",
       "Invalid config JSON: invalid value for `id_digits`: expected an unsigned 32-bit integer, found -1"},
      {R"({"catalog_file": "a", "show_file": "b", "id_digits": 65536})",
       "Invalid config JSON: invalid value for `id_digits`: expected at most 65535 digits, found 65536"},
      {R"({"catalog_file": "a", "show_file": "b", "id_digits": 4294967295})",
       "Invalid config JSON: invalid value for `id_digits`: expected at most 65535 digits, found 4294967295"},
      {R"({"catalog_file": "a", "show_file": "b", "id_digits": 4294967296})",
       "Invalid config JSON: invalid value for `id_digits`: expected an unsigned 32-bit integer, found 4294967296"},
      {R"({"catalog_file": "a", "show_file": "b", "id_digits": 18446744073709551615})",
       "Invalid config JSON: invalid value for `id_digits`: expected an unsigned 32-bit integer, "
       "found 18446744073709551615"},
      {R"({"catalog_file": "a", "show_file": "b", "id_digits": 1e999})",
       "Invalid config JSON: number overflow parsing '1e999'"},
      // The whole file must be one object.
      {"[]", "Invalid config JSON: invalid type: expected an object, found a list"},
      {"\"config\"", "Invalid config JSON: invalid type: expected an object, found \"config\""},
      {"null", "Invalid config JSON: invalid type: expected an object, found null"},
  };
  for (const auto& c : cases) {
    auto config = library::parse_catalog_config(c.text);
    ASSERT_FALSE(config.ok()) << c.text;
    // Bad content is `Internal`, whatever rule it breaks; `Io` is what the load and save tests
    // expect for file system failures. Callers can tell the two apart by kind without reading the
    // text.
    EXPECT_EQ(config.error().kind(), ErrorKind::Internal) << c.text;
    EXPECT_EQ(config.error().detail(), c.detail) << c.text;
  }
}

// Duplicates are tracked per object: `catalog_file` appears three times here, once in each of
// three objects. The nested ones hold numbers, so taking either for the real key would fail with a
// type error instead of giving "c".
TEST(ParseCatalogConfigTest, SameKeyInDifferentObjectsIsAllowed) {
  auto config = library::parse_catalog_config(
      R"({"a": {"catalog_file": 1}, "b": {"catalog_file": 2}, "catalog_file": "c", "show_file": "s"})");
  ASSERT_TRUE(config.ok()) << config.error().printed();
  EXPECT_EQ(config->catalog_file, "c");
}

TEST(ParseCatalogConfigTest, NestingStopsAt256Levels) {
  // The object itself is the first level; `extra` adds `lists` more.
  auto with_lists = [](std::size_t lists) {
    // The brackets are balanced, so depth is the only thing that can be wrong: `with_lists(2)`
    // ends in `"extra": [[]]}`, which is three levels deep.
    return R"({"catalog_file": "c", "show_file": "s", "extra": )" + std::string(lists, '[') + std::string(lists, ']') +
           "}";
  };
  // 255 lists plus the outer object make exactly 256 levels, the last depth accepted.
  auto deepest_allowed = library::parse_catalog_config(with_lists(255));
  ASSERT_TRUE(deepest_allowed.ok()) << deepest_allowed.error().printed();
  // 256 lists make 257 levels, the first depth refused. 100000 must end in the same ordinary
  // error, so the limit has to stop the parser before deep input can exhaust the stack.
  for (std::size_t lists : {256, 100000}) {
    auto config = library::parse_catalog_config(with_lists(lists));
    ASSERT_FALSE(config.ok()) << lists;
    EXPECT_EQ(config.error().detail(), "Invalid config JSON: nested deeper than 256 levels") << lists;
  }
}

TEST(ParseCatalogConfigTest, SyntaxErrorsGiveLineAndColumnWithoutLibraryPrefix) {
  struct Case {
    // Positions count from 1 and point at the last character read of the token that failed. In the
    // missing comma row the unexpected token is `"show_file"`: two blanks plus eleven characters
    // put its closing quote in column 13. Input that ends too early is reported one past its last
    // character, so the 19 characters of the cut short row give column 20. In the `é` row the `x`
    // is character 15 but byte 17, since each `é` takes two bytes.
    const char* text;
    const char* position;  // how the message ends
  } cases[] = {
      {"", " at line 1 column 1"},                                                       // an empty file
      {"  \n ", " at line 2 column 2"},                                                  // only blanks
      {"{\n  \"catalog_file\": x}", " at line 2 column 19"},                             // the bad literal
      {"{\"a\": 1,}", " at line 1 column 9"},                                            // trailing comma
      {"{\n  \"catalog_file\": \"Café\"\n  \"show_file\": 1}", " at line 3 column 13"},  // missing comma
      {"{\"é\": \"Café\", x}", " at line 1 column 15"},                                  // columns count characters
      {"{} {}", " at line 1 column 4"},                                                  // more after the object
      {"// note\n{}", " at line 1 column 1"},                                            // comments are not JSON
      {"{\"catalog_file\": \"a\xFF\"}", " at line 1 column 20"},                         // invalid UTF-8 inside text
      {"{\"catalog_file\": \"a", " at line 1 column 20"},                                // cut short
  };
  for (const auto& c : cases) {
    auto config = library::parse_catalog_config(c.text);
    ASSERT_FALSE(config.ok()) << c.text;
    const std::string& detail = config.error().detail();
    EXPECT_EQ(config.error().kind(), ErrorKind::Internal) << c.text;
    // Only the start and the end of the message are fixed. The wording between them may change
    // without breaking this test.
    EXPECT_TRUE(detail.starts_with("Invalid config JSON: syntax error")) << detail;
    EXPECT_TRUE(detail.ends_with(c.position)) << detail << " should end with" << c.position;
    EXPECT_EQ(detail.find("json.exception"), std::string::npos) << detail;
    // `valid_utf8` leaves valid text unchanged, so equality means the message holds no broken
    // bytes. This matters for the `\xFF` row, where quoting the input as it is would put the bad
    // byte into the message.
    EXPECT_EQ(valid_utf8(detail), detail) << "messages must be showable text";
  }
}

TEST(SerializeCatalogConfigTest, WritesTheExactPrettyForm) {
  // Compared byte for byte with the shared constant that the save tests also expect on disk, so a
  // change to a default or to the layout shows up in both places.
  EXPECT_EQ(library::serialize_catalog_config(CatalogConfig::defaults()), kDefaultFileBytes);

  // Each field is set to something other than its default, so a field written from the wrong
  // source would show. The expected text also fixes the key order, the two-space indent and the
  // absence of a newline after the closing brace.
  CatalogConfig config;
  config.audio_dirs = {"~/Desktop/Song Book", "D:\\Müsik \"live\"", "歌/🎵"};
  config.catalog_file = "/srv/Book.xlsx";
  config.show_file = "setlists/Tour.xlsx";
  config.id_prefix = "";
  // The largest 32-bit value is written digit for digit. The limit of 65535 belongs to parsing and
  // is not applied when writing.
  config.id_digits = 4294967295u;
  config.dedupe_by_title = false;
  EXPECT_EQ(library::serialize_catalog_config(config),
            "{\n"
            "  \"audio_dirs\": [\n"
            "    \"~/Desktop/Song Book\",\n"
            "    \"D:\\\\Müsik \\\"live\\\"\",\n"
            "    \"歌/🎵\"\n"
            "  ],\n"
            "  \"catalog_file\": \"/srv/Book.xlsx\",\n"
            "  \"show_file\": \"setlists/Tour.xlsx\",\n"
            "  \"id_prefix\": \"\",\n"
            "  \"id_digits\": 4294967295,\n"
            "  \"dedupe_by_title\": false\n"
            "}");
}

TEST(SerializeCatalogConfigTest, EmptyListStaysOnOneLine) {
  CatalogConfig config = CatalogConfig::defaults();
  // With no items, the brackets must close directly as `[]`, with no line break or indent between
  // them.
  config.audio_dirs.clear();
  EXPECT_EQ(library::serialize_catalog_config(config),
            "{\n"
            "  \"audio_dirs\": [],\n"
            "  \"catalog_file\": \"catalogs/Song Book.xlsx\",\n"
            "  \"show_file\": \"setlists/Live Show.xlsx\",\n"
            "  \"id_prefix\": \"T\",\n"
            "  \"id_digits\": 3,\n"
            "  \"dedupe_by_title\": true\n"
            "}");
}

TEST(SerializeCatalogConfigTest, InvalidUtf8IsReplacedAndControlCharactersEscaped) {
  CatalogConfig config = CatalogConfig::defaults();
  // Octal escapes are used because they end after three digits. A hex escape runs on through every
  // hex digit, so `\xFFB` would swallow the `B`.
  config.id_prefix = "A\377B\001";  // an invalid byte and a control character
  std::string text = library::serialize_catalog_config(config);
  EXPECT_NE(text.find("\"id_prefix\": \"A" + kReplacement + "B\\u0001\""), std::string::npos) << text;
  auto back = library::parse_catalog_config(text);
  ASSERT_TRUE(back.ok()) << back.error().printed();
  // The replacement is lasting: the invalid byte comes back as U+FFFD. The control character was
  // only escaped, so it returns as it was.
  EXPECT_EQ(back->id_prefix, "A" + kReplacement + "B\001");
}

TEST(SerializeCatalogConfigTest, ParsingWhatWasWrittenGivesTheSameConfig) {
  // Values that a careless writer or reader would change: an empty entry, outer blanks, a tab, a
  // newline, backslashes and quotes. Zero and `false` also show that such values are not mistaken
  // for absent keys, whose defaults are 3 and `true`.
  CatalogConfig odd;
  odd.audio_dirs = {"", " spaced ", "tab\there", "new\nline"};
  odd.catalog_file = "c:\\x\\y.csv";
  odd.show_file = "\"quoted\".xlsx";
  odd.id_prefix = "€";
  odd.id_digits = 0;
  odd.dedupe_by_title = false;
  for (const CatalogConfig& config : {CatalogConfig::defaults(), odd}) {
    auto back = library::parse_catalog_config(library::serialize_catalog_config(config));
    ASSERT_TRUE(back.ok()) << back.error().printed();
    EXPECT_EQ(*back, config);
  }
}

TEST(SaveCatalogConfigTest, CreatesMissingFoldersAndReplacesTheFileWhole) {
  test::TempDir dir;
  fs::path file = dir / "deep/er/config.catalog.json";
  // Confirms that neither `deep` nor `deep/er` exists yet, so the save below has to create two
  // levels of folders.
  ASSERT_FALSE(fs::exists(dir / "deep"));

  ASSERT_TRUE(library::save_catalog_config(CatalogConfig::defaults(), file).ok());
  EXPECT_EQ(test::read_file(file), kDefaultFileBytes);

  CatalogConfig changed = CatalogConfig::defaults();
  changed.id_prefix = "X";
  // The second save meets an existing file. Comparing the full content afterwards shows that
  // nothing of the first version remains.
  ASSERT_TRUE(library::save_catalog_config(changed, file).ok());
  EXPECT_EQ(test::read_file(file), library::serialize_catalog_config(changed));
  EXPECT_EQ(entries_in(file.parent_path()), 1) << "no temporary file may be left beside it";
}

TEST(SaveCatalogConfigTest, RelativePathIsWrittenInTheCurrentFolder) {
  test::TempDir dir;
  // The current folder belongs to the whole process. It is put back before the first ASSERT,
  // because a failing ASSERT returns at once and would leave later tests running inside the
  // temporary folder.
  fs::path previous = fs::current_path();
  fs::current_path(dir.path());
  // A bare file name has an empty parent path, so this save has no folder to create and must not
  // fail over that.
  Status saved = library::save_catalog_config(CatalogConfig::defaults(), "config.catalog.json");
  fs::current_path(previous);
  ASSERT_TRUE(saved.ok()) << saved.error().printed();
  EXPECT_EQ(test::read_file(dir / "config.catalog.json"), kDefaultFileBytes);
}

TEST(SaveCatalogConfigTest, FileWhereAFolderMustGoFailsWithTheFolderName) {
  test::TempDir dir;
  struct Case {
    const char* blocker;  // a regular file, relative to dir
    const char* file;     // where the config is saved
    const char* folder;   // the folder named in the error
  } cases[] = {
      {"data", "data/config.catalog.json", "data"},
      {"data", "data/sub/config.catalog.json", "data/sub"},
  };
  // The rows share one temporary folder, and the blocker is written anew for each. The error names
  // the folder the config needs, not the file in the way: for `data/sub/config.catalog.json` it is
  // `data/sub`, although `data` is the obstacle.
  for (const auto& c : cases) {
    test::write_file(dir / c.blocker, "not a folder");
    Status saved = library::save_catalog_config(CatalogConfig::defaults(), dir / c.file);
    ASSERT_FALSE(saved.ok()) << c.file;
    EXPECT_EQ(saved.error().kind(), ErrorKind::Io);
    const std::string expected = "Cannot create directory " + (dir / c.folder).string() + ": ";
    EXPECT_TRUE(saved.error().detail().starts_with(expected)) << saved.error().detail();
    // The system's own wording differs between platforms, so only the presence of the error number
    // part is checked.
    EXPECT_NE(saved.error().detail().find("(os error "), std::string::npos) << saved.error().detail();
    EXPECT_EQ(test::read_file(dir / c.blocker), "not a folder");
  }
}

TEST(SaveCatalogConfigTest, FolderStandingAtTheFilePathFailsTheWrite) {
  test::TempDir dir;
  fs::path file = dir / "config.catalog.json";
  // Writing a file below `config.catalog.json` turns that path into a folder, and one that is not
  // empty.
  test::write_file(file / "inside.txt", "x");
  Status saved = library::save_catalog_config(CatalogConfig::defaults(), file);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().kind(), ErrorKind::Io);
  EXPECT_EQ(saved.error().detail(),
            "Cannot write config " + display_path(file) + ": " + test::replace_failure_text(file));
  EXPECT_TRUE(fs::is_directory(file));
  // The one entry is the folder itself. A temporary file left beside it would make two.
  EXPECT_EQ(entries_in(dir.path()), 1) << "no temporary file may be left behind";
}

TEST(LoadCatalogConfigTest, ReadsAFileWrittenByHand) {
  test::TempDir dir;
  fs::path file = dir / "config.catalog.json";
  // The keys are in a different order from the one the program writes, with blank lines around the
  // object; neither may matter.
  test::write_file(file, "\n{ \"show_file\": \"s.xlsx\",\n  \"catalog_file\": \"c.xlsx\", \"id_digits\": 4 }\n\n");
  auto config = library::load_catalog_config(file);
  ASSERT_TRUE(config.ok()) << config.error().printed();
  EXPECT_EQ(config->catalog_file, "c.xlsx");
  EXPECT_EQ(config->show_file, "s.xlsx");
  EXPECT_EQ(config->id_digits, 4u);
}

// Covers both ways a load can fail. A path that cannot be read gives `Io` with the path in the
// message, while a file that was read but has bad content gives the parser's `Internal` error with
// no "Cannot read config" in front.
TEST(LoadCatalogConfigTest, UnreadableOrInvalidFilesFail) {
  test::TempDir dir;
  fs::create_directories(dir / "a folder");
  test::write_file(dir / "empty.json", "");
  test::write_file(dir / "no-catalog.json", R"({"show_file": "s.xlsx"})");
  struct Case {
    fs::path file;
    ErrorKind kind;
    // Only the start is compared, because the syntax error for the empty file goes on with details
    // such as the position.
    std::string detail_start;
  } cases[] = {
      {dir / "missing.json", ErrorKind::Io,
       "Cannot read config " + display_path(dir / "missing.json") + ": " +
           test::read_failure_text(dir / "missing.json")},
      {dir / "a folder", ErrorKind::Io,
       "Cannot read config " + display_path(dir / "a folder") + ": " + test::read_failure_text(dir / "a folder")},
      {dir / "empty.json", ErrorKind::Internal, "Invalid config JSON: syntax error while parsing value"},
      {dir / "no-catalog.json", ErrorKind::Internal, "Invalid config JSON: missing field `catalog_file`"},
  };
  for (const auto& c : cases) {
    auto config = library::load_catalog_config(c.file);
    ASSERT_FALSE(config.ok()) << c.file;
    EXPECT_EQ(config.error().kind(), c.kind) << c.file;
    EXPECT_TRUE(config.error().detail().starts_with(c.detail_start)) << config.error().detail();
  }
}

TEST(LoadCatalogConfigTest, PathInMessageIsShownAsValidText) {
  // The skip returns from the test here, so nothing below runs on Windows.
  if (platform::platform_id() == "windows") GTEST_SKIP() << "Windows file names are UTF-16: never invalid UTF-8";
  test::TempDir dir;
  // The file is never created: the load has to fail for the path to appear in a message.
  fs::path file = dir / "bad\xFFname.json";
  auto config = library::load_catalog_config(file);
  ASSERT_FALSE(config.ok());
  EXPECT_EQ(
      config.error().detail().rfind("Cannot read config " + dir.path().string() + "/bad\xEF\xBF\xBDname.json: ", 0), 0u)
      << config.error().detail();
}
