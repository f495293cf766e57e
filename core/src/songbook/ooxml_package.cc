/*
 * Opens a zip package held in memory and feeds single XML parts of it to an XmlHandler through
 * expat. A caller opens a Package, turns a relationship target into a part name, has locate() give
 * the stored spelling, and passes that to parse_xml(). There, chunks go from libzip into expat,
 * whose callbacks reach the handler through ParseContext. A failure recorded in the handler stops
 * the parser and comes back as an error that names the part.
 */
#include "ooxml_package.h"

#include <expat.h>
#include <zip.h>

#include <new>

#include "velmora/text.h"

namespace velmora::songbook::xlsx {
namespace {

constexpr std::size_t kChunkBytes = std::size_t{64} * 1024;

// Names without their prefix: "x:row" is "row", "r:id" is "id". Namespaces are not resolved
// (expat's namespace processing costs a third of the parse); no part read here mixes two
// vocabularies that share a local name where it matters.
std::string_view local_name(const char* name) {
  // One pass finds both the end and the last colon: for "x:row", `local` ends at index 2 and `at`
  // at 5, giving three characters. The result is a view into the caller's string.
  const char* local = name;
  const char* at = name;
  for (; *at; ++at) {
    if (*at == ':') local = at + 1;
  }
  return std::string_view(local, static_cast<std::size_t>(at - local));
}

// Returns a copy, because the text belongs to the error object and would not outlive
// zip_error_fini().
std::string zip_error_text(zip_error_t* error) { return zip_error_strerror(error); }

struct ArchiveCloser {
  // Read-only: discarding never writes anything back.
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct FileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
struct ParserFree {
  void operator()(XML_ParserStruct* parser) const { XML_ParserFree(parser); }
};

// Bridges expat's callbacks to an XmlHandler, counting depth and turning exceptions (only
// bad_alloc is possible) into a failure, since nothing may unwind through expat's C frames.
class ParseContext {
 public:
  // The parser keeps `this` as its user data, so the context must stay at one address for as long
  // as parsing goes on.
  ParseContext(XML_Parser parser, XmlHandler& handler) : parser_(parser), handler_(handler) {
    XML_SetUserData(parser, this);
    XML_SetElementHandler(parser, &ParseContext::on_start, &ParseContext::on_end);
    XML_SetCharacterDataHandler(parser, &ParseContext::on_text);
    // OOXML never declares a document type; refusing one rules out entity expansion of any kind.
    XML_SetStartDoctypeDeclHandler(parser, &ParseContext::on_doctype);
  }

  XmlHandler& handler() { return handler_; }

 private:
  // Every callback runs its work through here. XML_FALSE makes the stop final, so
  // XML_ParseBuffer() returns an error and parse_xml() can report the handler's message. Expat may
  // still deliver a few callbacks after a stop; fail() keeps the first message regardless.
  template <typename F>
  static void guarded(void* data, F&& action) {
    auto* self = static_cast<ParseContext*>(data);
    try {
      action(*self);
    } catch (const std::bad_alloc&) {
      self->handler_.fail("out of memory");
    } catch (...) {
      self->handler_.fail("unexpected failure");
    }
    if (self->handler_.failure()) XML_StopParser(self->parser_, XML_FALSE);
  }

  static void on_start(void* data, const XML_Char* name, const XML_Char** attributes) {
    guarded(data, [&](ParseContext& self) {
      // The root element is at depth 1, so 128 levels pass and the 129th fails before the handler
      // sees it.
      if (++self.depth_ > kMaxXmlDepth) {
        self.handler_.fail(velmora::fill("elements nested deeper than {} levels", kMaxXmlDepth));
        return;
      }
      self.handler_.start(local_name(name), XmlAttributes(attributes));
    });
  }
  static void on_end(void* data, const XML_Char*) {
    guarded(data, [&](ParseContext& self) {
      --self.depth_;
      self.handler_.end();
    });
  }
  static void on_text(void* data, const XML_Char* text, int length) {
    guarded(data,
            [&](ParseContext& self) { self.handler_.text(std::string_view(text, static_cast<std::size_t>(length))); });
  }
  static void on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    guarded(data, [&](ParseContext& self) { self.handler_.fail("document type declarations are not allowed"); });
  }

  XML_Parser parser_;
  XmlHandler& handler_;
  int depth_ = 0;
};

// Decodes once only, so "%2541" becomes "%41" and not "A". A percent sign without two hex digits
// after it, as in "%4G" or a trailing "%2", is kept as it stands.
std::string percent_decoded(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

// Lets the each() template in the header reach local_name(), which is visible only in this file.
std::string_view XmlAttributes::local_name_of(const char* name) { return local_name(name); }

// The first match in document order wins, so "r:id" and "id" both answer to "id". The view points
// into expat's memory and must be copied if it is needed after the start callback.
std::optional<std::string_view> XmlAttributes::find(std::string_view local) const {
  for (const char** pair = pairs_; pair && *pair; pair += 2) {
    if (local_name(pair[0]) == local) return std::string_view(pair[1]);
  }
  return std::nullopt;
}

struct Package::State {
  std::string bytes;  // what the zip source reads from; must outlive the archive
  // Declared after `bytes` so that it is destroyed first, while the buffer under it still exists.
  std::unique_ptr<zip_t, ArchiveCloser> archive;
};

Package::Package(std::unique_ptr<State> state) : state_(std::move(state)) {}
// The moves and the destructor are defined here because State is incomplete in the header. A
// moved-from Package has a null state_ and must not be used for locate() or parse_xml().
Package::Package(Package&&) noexcept = default;
Package& Package::operator=(Package&&) noexcept = default;
Package::~Package() = default;

Result<Package> Package::open(std::string bytes) {
  // libzip reads zero bytes as a new, empty archive.
  if (bytes.empty()) return AppError::io("the file is empty, so not an Excel workbook");
  auto state = std::make_unique<State>();
  // The bytes reach their final place on the heap before libzip takes their address; moving the
  // Package later moves only the pointer to State.
  state->bytes = std::move(bytes);
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the buffer, which State owns.
  zip_source_t* source = zip_source_buffer_create(state->bytes.data(), state->bytes.size(), 0, &error);
  if (source == nullptr) {
    std::string why = zip_error_text(&error);
    zip_error_fini(&error);
    return AppError::io(why);
  }
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (archive == nullptr) {
    // Only a successful open hands the source to the archive; after a failed one it must be freed
    // here.
    zip_source_free(source);
    std::string why = zip_error_code_zip(&error) == ZIP_ER_NOZIP
                          ? std::string("not a zip archive, so not an Excel workbook")
                          : velmora::fill("damaged zip archive ({})", zip_error_text(&error));
    zip_error_fini(&error);
    return AppError::io(why);
  }
  zip_error_fini(&error);
  state->archive.reset(archive);
  return Package(std::move(state));
}

std::optional<std::string> Package::locate(std::string_view part) const {
  auto find = [&](const std::string& name) -> std::optional<std::string> {
    zip_int64_t index = zip_name_locate(state_->archive.get(), name.c_str(), ZIP_FL_NOCASE);
    if (index < 0) return std::nullopt;
    const char* stored = zip_get_name(state_->archive.get(), static_cast<zip_uint64_t>(index), 0);
    return stored ? std::optional<std::string>(stored) : std::nullopt;
  };
  std::string name(part);
  // libzip takes a C string, so an embedded NUL would cut the name short and could match a
  // different part. The decoded name is checked again below, since "%00" can bring one in.
  if (name.find('\0') != std::string::npos) return std::nullopt;
  // The name as written is tried first, so a part whose stored name really contains "%20" is found
  // before any decoding.
  if (auto found = find(name)) return found;
  if (name.find('%') != std::string::npos) {
    std::string decoded = percent_decoded(name);
    if (decoded.find('\0') == std::string::npos) return find(decoded);
  }
  return std::nullopt;
}

// Elements reach the handler as they are parsed, so it may already hold part of the data when this
// returns an error.
Status Package::parse_xml(const std::string& part, XmlHandler& handler) const {
  zip_t* archive = state_->archive.get();
  auto failed = [&](std::string_view why) { return AppError::io(velmora::fill("{}: {}", valid_utf8(part), why)); };

  // No flags means an exact, case-sensitive match, hence the need for the spelling from locate().
  zip_int64_t index = zip_name_locate(archive, part.c_str(), 0);
  if (index < 0) return failed("part is missing from the workbook");
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive, static_cast<zip_uint64_t>(index), 0, &stat) != 0) {
    return failed(zip_strerror(archive));
  }
  const bool sized = (stat.valid & ZIP_STAT_SIZE) != 0;
  // With no known stored size this is 0, and the ratio check below then refuses the part as soon
  // as it passes kRatioCheckFrom.
  const zip_uint64_t stored = (stat.valid & ZIP_STAT_COMP_SIZE) != 0 ? stat.comp_size : 0;
  if (sized && stat.size > kMaxPartBytes) {
    return failed(velmora::fill("part declares {} bytes, more than the {} MiB a workbook part may have", stat.size,
                                kMaxPartBytes >> 20));
  }

  std::unique_ptr<zip_file_t, FileCloser> file(zip_fopen_index(archive, static_cast<zip_uint64_t>(index), 0));
  if (!file) return failed(velmora::fill("cannot open part ({})", zip_strerror(archive)));

  std::unique_ptr<XML_ParserStruct, ParserFree> parser(XML_ParserCreate(nullptr));
  if (!parser) return failed("out of memory");
  ParseContext context(parser.get(), handler);

  auto xml_failure = [&]() -> std::string {
    // The handler's message comes first, because after a stop expat itself would only report that
    // parsing was aborted.
    if (handler.failure()) {
      return velmora::fill("{} (line {})", *handler.failure(),
                           static_cast<std::uint64_t>(XML_GetCurrentLineNumber(parser.get())));
    }
    return velmora::fill("malformed XML at line {}: {}",
                         static_cast<std::uint64_t>(XML_GetCurrentLineNumber(parser.get())),
                         XML_ErrorString(XML_GetErrorCode(parser.get())));
  };

  std::uint64_t inflated = 0;
  for (;;) {
    // Inflated straight into expat's own buffer, saving a copy of the whole part.
    void* buffer = XML_GetBuffer(parser.get(), static_cast<int>(kChunkBytes));
    if (buffer == nullptr) return failed("out of memory");
    zip_int64_t got = zip_fread(file.get(), buffer, kChunkBytes);
    if (got < 0) return failed(velmora::fill("damaged data ({})", zip_file_strerror(file.get())));
    if (got == 0) break;
    inflated += static_cast<std::uint64_t>(got);
    // Counted here as well, because a damaged or hostile entry may declare less than it holds.
    if (inflated > kMaxPartBytes) {
      return failed(
          velmora::fill("part inflates to more than the {} MiB a workbook part may have", kMaxPartBytes >> 20));
    }
    if (sized && inflated > stat.size) {
      return failed(velmora::fill("part inflates to more than the {} bytes it declares", stat.size));
    }
    // Dividing avoids overflow in a product. A part stored in 5,000 bytes fails once 5,001,000
    // have been inflated.
    if (inflated > kRatioCheckFrom && inflated / kMaxCompressionRatio > stored) {
      return failed(
          velmora::fill("part inflates more than {} times its stored size (a zip bomb?)", kMaxCompressionRatio));
    }
    if (XML_ParseBuffer(parser.get(), static_cast<int>(got), XML_FALSE) != XML_STATUS_OK) return failed(xml_failure());
  }
  // The empty final call tells expat that the input is complete; a part that is empty or ends
  // inside an element is rejected here.
  if (XML_ParseBuffer(parser.get(), 0, XML_TRUE) != XML_STATUS_OK) return failed(xml_failure());
  if (handler.failure()) return failed(*handler.failure());
  return {};
}

// Segments work as a stack of views into both arguments. From "xl/worksheets/sheet1.xml", the
// target "../media/a.png#x" loses "#x", starts with "xl" and "worksheets", pops the latter and
// gives "xl/media/a.png".
std::optional<std::string> resolve_part_name(std::string_view source, std::string_view target) {
  std::vector<std::string_view> segments;
  auto add_segments = [&](std::string_view path) -> bool {
    while (!path.empty()) {
      std::size_t slash = path.find('/');
      std::string_view segment = path.substr(0, slash);
      path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
      if (segment.empty() || segment == ".") continue;
      if (segment == "..") {
        // Climbing above the root fails at once, even if later segments would lead back into the
        // package.
        if (segments.empty()) return false;
        segments.pop_back();
        continue;
      }
      segments.push_back(segment);
    }
    return true;
  };
  // A fragment or query is not part of the name.
  target = target.substr(0, target.find_first_of("#?"));
  if (target.empty()) return std::nullopt;
  if (target.front() != '/') {
    std::size_t slash = source.rfind('/');
    if (slash != std::string_view::npos && !add_segments(source.substr(0, slash))) return std::nullopt;
  }
  // A target such as "/" leaves no segments and so names no part.
  if (!add_segments(target) || segments.empty()) return std::nullopt;
  std::string name;
  for (std::string_view segment : segments) {
    if (!name.empty()) name += '/';
    name += segment;
  }
  return name;
}

std::string relationships_part_of(std::string_view part) {
  std::size_t slash = part.rfind('/');
  // The folder keeps its trailing slash, so a part at the root needs no special case: "a.xml"
  // gives "_rels/a.xml.rels", and an empty `part` gives "_rels/.rels", the relationships of the
  // package itself.
  std::string_view folder = slash == std::string_view::npos ? std::string_view() : part.substr(0, slash + 1);
  std::string_view name = slash == std::string_view::npos ? part : part.substr(slash + 1);
  return velmora::fill("{}_rels/{}.rels", folder, name);
}

}  // namespace velmora::songbook::xlsx
