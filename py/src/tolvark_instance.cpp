/*
 * Builds each Tolvark object's pipeline from the configuration moved into it.
 */
#include "tolvark_instance.h"

#include <utility>

namespace tolvark::python {

TolvarkInstance::TolvarkInstance(TolvarkConfig config)
    : engine(pipeline::new_pipeline(std::move(config), pipeline::Logging::Off)) {}

}  // namespace tolvark::python
