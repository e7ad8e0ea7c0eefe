/*
 * Turns an errno number into readable text: the generic category's message alone, or strerror's
 * text followed by the number.
 */
#include "base/system/error_text.h"

#include <cstring>
#include <system_error>

#include <fmt/format.h>

namespace tolvark::system {

std::string error_text(int number) { return std::generic_category().message(number); }

std::string numbered_error_text(int number) { return fmt::format("{} (os error {})", std::strerror(number), number); }

}  // namespace tolvark::system
