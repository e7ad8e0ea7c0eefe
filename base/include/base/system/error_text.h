// The system's text for an errno value, in the two wordings the programs
// show: the proxy and the engine give the text alone, the front end adds the
// number, as it lists the causes of an error.
#pragma once

#include <string>

namespace tolvark::system {

// Why a system call failed: the errno value it left. A caller words it with
// one of the two functions below.
struct SystemError {
  int number = 0;
};

// "No such file or directory".
std::string error_text(int number);
inline std::string error_text(SystemError error) { return error_text(error.number); }

// "No such file or directory (os error 2)".
std::string numbered_error_text(int number);
inline std::string numbered_error_text(SystemError error) { return numbered_error_text(error.number); }

}  // namespace tolvark::system
