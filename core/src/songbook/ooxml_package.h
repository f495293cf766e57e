// The zip package under an XLSX workbook: finds parts by name and streams a part's XML through
// a handler, inflating it chunk by chunk so that no part is ever held inflated in memory.
//
// Everything here is bounded, because a workbook is user-supplied and may be damaged or
// hostile: a part may not inflate beyond kMaxPartBytes or beyond the size it declares, a large
// part may not inflate more than kMaxCompressionRatio times its stored size, XML may not nest
// deeper than kMaxXmlDepth and may not declare a document type (no entities at all).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmora/app_error.h"

struct zip;

namespace velmora::songbook::xlsx {

inline constexpr std::uint64_t kMaxPartBytes = 256ull << 20;
// Deflate cannot go much beyond 1:1032; more than that from a large part means another
// compression method packed something absurd, i.e. a zip bomb.
inline constexpr std::uint64_t kMaxCompressionRatio = 1000;
inline constexpr std::uint64_t kRatioCheckFrom = 4ull << 20;
inline constexpr int kMaxXmlDepth = 128;

// The attributes of one XML element as expat hands them over: name, value, name, value, ...,
// nullptr. Names may carry a prefix ("r:id").
class XmlAttributes {
 public:
  explicit XmlAttributes(const char** pairs) : pairs_(pairs) {}
  // The value of the attribute whose local name is `local`, whatever its prefix.
  std::optional<std::string_view> find(std::string_view local) const;
  // Calls visit(local name, value) for each attribute, in document order; the value is a
  // NUL-terminated text, measured only by callers that want it.
  template <typename Visit>
  void each(Visit&& visit) const {
    for (const char** pair = pairs_; pair && *pair; pair += 2) visit(local_name_of(pair[0]), pair[1]);
  }

 private:
  static std::string_view local_name_of(const char* name);
  const char** pairs_;
};

// Receives the elements of a part in document order. Element names are local names, the
// prefix dropped, so "x:row" and "row" are alike (some writers prefix every element).
// A handler stops the parse by calling fail().
class XmlHandler {
 public:
  virtual ~XmlHandler() = default;
  virtual void start(std::string_view name, const XmlAttributes& attributes) = 0;
  // The end of the element last started and not yet ended.
  virtual void end() = 0;
  // Character data, possibly in several pieces for one text node.
  virtual void text(std::string_view text) = 0;

  void fail(std::string message) {
    if (!failure_) failure_ = std::move(message);
  }
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  std::optional<std::string> failure_;
};

// An XmlHandler for handlers that only care about a few elements at known places: each element
// gets a state from enter(), given its parent's state (kDocument for the root element), and
// an element entered as kSkip is skipped with everything inside it. Unknown elements, such as
// extensions from later versions of the format, are skipped that way.
class TreeHandler : public XmlHandler {
 public:
  static constexpr int kDocument = 0;
  static constexpr int kSkip = -1;

  void start(std::string_view name, const XmlAttributes& attributes) final {
    if (skipped_ > 0 || failure()) {
      ++skipped_;
      return;
    }
    int state = enter(states_.empty() ? kDocument : states_.back(), name, attributes);
    if (state == kSkip) {
      skipped_ = 1;
    } else {
      states_.push_back(state);
    }
  }
  void end() final {
    if (skipped_ > 0) {
      --skipped_;
      return;
    }
    if (states_.empty()) return;
    int state = states_.back();
    states_.pop_back();
    leave(state);
  }
  void text(std::string_view text) final {
    if (skipped_ == 0 && !states_.empty()) characters(states_.back(), text);
  }

 protected:
  virtual int enter(int parent, std::string_view name, const XmlAttributes& attributes) = 0;
  virtual void leave(int /*state*/) {}
  virtual void characters(int /*state*/, std::string_view /*text*/) {}

 private:
  std::vector<int> states_;
  int skipped_ = 0;
};

class Package {
 public:
  // Opens the zip package held in `bytes`. Fails with Io and a message that says what is
  // wrong, e.g. "not a zip archive (Not a zip archive)".
  static Result<Package> open(std::string bytes);

  Package(Package&&) noexcept;
  Package& operator=(Package&&) noexcept;
  ~Package();

  // The name under which `part` is stored, or nothing when the package has no such part.
  // Part names compare without ASCII case, and a name with %XX escapes (as relationship
  // targets may write them) also finds the part stored under the unescaped name.
  std::optional<std::string> locate(std::string_view part) const;

  // Streams the XML of the stored part `part` (as locate() gives it) through `handler`. Fails
  // with Io and a message naming the part: damaged data, a limit exceeded, malformed XML, or
  // the handler's own failure.
  Status parse_xml(const std::string& part, XmlHandler& handler) const;

 private:
  struct State;
  explicit Package(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The part name that `target` of a relationship names, seen from the part `source`: relative
// targets resolve against the source's folder, "/xl/..." against the package root; "." and ".."
// segments are resolved. Nothing when the target leaves the package.
std::optional<std::string> resolve_part_name(std::string_view source, std::string_view target);

// The relationships part of `part`: "xl/workbook.xml" has "xl/_rels/workbook.xml.rels".
std::string relationships_part_of(std::string_view part);

}  // namespace velmora::songbook::xlsx
