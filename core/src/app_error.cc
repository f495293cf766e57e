/*
 * Turns an error into the text users read, by putting a label chosen from its kind in front of the
 * stored detail.
 */
#include "velmora/app_error.h"

namespace velmora {

std::string AppError::printed() const {
  // Stays empty for a value that matches no case, so the detail then prints alone.
  const char* prefix = "";
  switch (kind_) {
    case ErrorKind::NotFound:
      prefix = "Not found: ";
      break;
    case ErrorKind::OutOfRange:
      prefix = "Out of range: ";
      break;
    case ErrorKind::Audio:
      prefix = "Audio: ";
      break;
    case ErrorKind::Io:
      prefix = "IO: ";
      break;
    case ErrorKind::Internal:
      prefix = "Internal: ";
      break;
  }
  return prefix + detail_;
}

}  // namespace velmora
