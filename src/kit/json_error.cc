#include "kit/json_error.h"

namespace qz::kit {

std::string json_error_without_input(std::string_view what) {
  // Whatever follows the quoted input may be more input (it is not escaped), so it goes too.
  size_t at = what.find("; last read: ");
  return std::string(what.substr(0, at));
}

}  // namespace qz::kit
