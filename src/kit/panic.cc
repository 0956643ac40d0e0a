/*
 * Throws Panic values that record the raising stack when constructed and turn it into text only
 * when stack_text is called.
 */
#include "kit/panic.h"

#include "kit/stack.h"

namespace qz::kit {

Panic::Panic(std::string message) : message_(std::move(message)), stack_(capture_stack(1)) {}

std::string Panic::stack_text() const { return format_frames(symbolize(stack_)); }

void panic(std::string message) { throw Panic(std::move(message)); }

std::string describe_current_exception() {
  // Only valid inside a catch handler: with no exception active, the bare throw calls
  // std::terminate.
  try {
    throw;
  } catch (const Panic& p) {
    return p.message();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace qz::kit
