#include "tolvark_instance.h"

#include <utility>

namespace tolvark::python {

TolvarkInstance::TolvarkInstance(TolvarkConfig parsed)
    : config(std::move(parsed)),
      loop_engine(loop_detection::build_loop_engine(config.loop_detection, loop_detection::Logging::Off)),
      redactor(config.security, redaction::InvalidPatternReport::Silent) {}

}  // namespace tolvark::python
