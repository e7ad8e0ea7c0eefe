/*
 * Implements the module-level functions detect_loop and compress_text and their method
 * definitions. Each call matches its arguments against a Signature, converts them to UTF-8 views
 * and parses the YAML configuration. It runs inside run_guarded, so a C++ exception becomes the
 * panic exception. Both return a new object, or nullptr with an exception set.
 */
#include "module_functions.h"

#include <array>
#include <string_view>

#include "arguments.h"
#include "compress_by_kind.h"
#include "conversions.h"
#include "errors.h"
#include "tolvark/config_reader.h"
#include "tolvark/loop_engine.h"

namespace tolvark::python {
namespace {

constexpr std::array<std::string_view, 3> kDetectLoopParameters = {"tool", "args", "config_yaml"};
constexpr Signature kDetectLoopSignature{"detect_loop()", kDetectLoopParameters, 3};

constexpr std::array<std::string_view, 2> kCompressTextParameters = {"content", "config_yaml"};
constexpr Signature kCompressTextSignature{"compress_text()", kCompressTextParameters, 2};

// The verdict on one call judged as the first call ever seen; nothing is
// recorded, and the loop engine is built silent.
PyObject* detect_loop(PyObject*, PyObject* args, PyObject* kwargs) {
  return run_guarded([&]() -> PyObject* {
    std::array<PyObject*, 3> values{};
    if (!match_arguments(kDetectLoopSignature, args, kwargs, values)) return nullptr;
    std::array<std::string_view, 3> texts;
    if (!text_arguments(values, kDetectLoopParameters, texts)) return nullptr;
    // The views point into the argument str objects, which stay alive for the length of the call.
    const auto [tool, call_args, config_yaml] = texts;

    Result<TolvarkConfig> config = parse_config_yaml(config_yaml);
    // A YAML error is reported before any engine is built, so a bad configuration never produces a
    // verdict.
    if (!config.ok()) return raise_configuration_error(config.error());
    loop_detection::LoopEngine engine =
        loop_detection::build_loop_engine(config->loop_detection, loop_detection::Logging::Off);
    loop_detection::Verdict verdict = engine.check_tool_call(tool, call_args);
    // The verdict enum is cast to its integer value; these are the numbers the docstring lists, 0
    // for Allow up to 3 for BlockHalt.
    return to_python_int(static_cast<std::uint64_t>(verdict));
  });
}

// The content compressed by the kind the router finds, at ratio 0.3. The
// configuration is only checked: none of its settings applies here.
PyObject* compress_text(PyObject*, PyObject* args, PyObject* kwargs) {
  return run_guarded([&]() -> PyObject* {
    std::array<PyObject*, 2> values{};
    if (!match_arguments(kCompressTextSignature, args, kwargs, values)) return nullptr;
    std::array<std::string_view, 2> texts;
    if (!text_arguments(values, kCompressTextParameters, texts)) return nullptr;
    const auto [content, config_yaml] = texts;

    Result<TolvarkConfig> config = parse_config_yaml(config_yaml);
    // Parsing still runs, even though the result is dropped, so that both one-shot functions
    // refuse the same bad YAML with the same ValueError.
    if (!config.ok()) return raise_configuration_error(config.error());
    // compress_by_detected_kind applies its default parse time limit here.
    return to_python_text(compress_by_detected_kind(content));
  });
}

PyMethodDef detect_loop_method = {
    "detect_loop", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(detect_loop)),
    METH_VARARGS | METH_KEYWORDS,
    "detect_loop(tool, args, config_yaml)\n"
    "--\n"
    "\n"
    "One-shot loop detection without creating a Pipeline instance.\n"
    "\n"
    "Args:\n"
    "    tool: Tool name.\n"
    "    args: JSON string of tool arguments.\n"
    "    config_yaml: YAML configuration string.\n"
    "\n"
    "Returns:\n"
    "    Integer verdict: 0 = Allow, 1 = Warn, 2 = BlockRetry, 3 = BlockHalt"};

PyMethodDef compress_text_method = {
    "compress_text", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(compress_text)),
    METH_VARARGS | METH_KEYWORDS,
    "compress_text(content, config_yaml)\n"
    "--\n"
    "\n"
    "One-shot content compression without creating a Pipeline instance.\n"
    "\n"
    "Args:\n"
    "    content: Content string to compress.\n"
    "    config_yaml: YAML configuration string.\n"
    "\n"
    "Returns:\n"
    "    Compressed content string."};

}  // namespace

PyMethodDef* detect_loop_definition() { return &detect_loop_method; }
PyMethodDef* compress_text_definition() { return &compress_text_method; }

}  // namespace tolvark::python
