// AppError and Result: how every operation of the core library reports failure.
//
// Operations return a value or an AppError; they never throw across a thread or the command
// surface. An AppError prints as a fixed prefix for its kind followed by the detail text,
// e.g. "Audio: No track loaded yet"; a failed command shows that printed form to the user.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace velmora {

enum class ErrorKind {
  NotFound,    // a selected song's audio file is missing
  OutOfRange,  // a song index beyond the setlist
  Audio,       // everything the audio player and its thread report
  Io,          // files and folders that cannot be read, listed, created or written
  Internal,    // problems of content or kind, writer errors, unusable locks
};

class AppError {
 public:
  AppError(ErrorKind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  static AppError not_found(std::string detail) { return {ErrorKind::NotFound, std::move(detail)}; }
  static AppError out_of_range(std::string detail) { return {ErrorKind::OutOfRange, std::move(detail)}; }
  static AppError audio(std::string detail) { return {ErrorKind::Audio, std::move(detail)}; }
  static AppError io(std::string detail) { return {ErrorKind::Io, std::move(detail)}; }
  static AppError internal(std::string detail) { return {ErrorKind::Internal, std::move(detail)}; }

  ErrorKind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }

  // The form users see: "Not found: ", "Out of range: ", "Audio: ", "IO: " or "Internal: "
  // followed by the detail.
  std::string printed() const;

  bool operator==(const AppError&) const = default;

 private:
  ErrorKind kind_;
  std::string detail_;
};

// A value or an AppError. Deliberately small: ok(), value(), error() and the usual accessors.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(AppError error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(state_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(state_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(state_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const AppError& error() const {
    assert(!ok());
    return std::get<1>(state_);
  }

 private:
  std::variant<T, AppError> state_;
};

// Success without a value, or an AppError.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(AppError error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const AppError& error() const {
    assert(!ok());
    return *error_;
  }

 private:
  std::optional<AppError> error_;
};

using Status = Result<void>;

}  // namespace velmora
