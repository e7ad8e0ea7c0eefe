#include "tolvark_methods.h"

#include <array>
#include <string_view>

#include "arguments.h"
#include "borrow.h"
#include "compress_by_kind.h"
#include "conversions.h"
#include "errors.h"
#include "result_dicts.h"
#include "tolvark_instance.h"

namespace tolvark::python {
namespace {

using loop_detection::LoopState;

TolvarkInstance& instance_of(PyObject* self) { return *reinterpret_cast<TolvarkObject*>(self)->instance; }

constexpr std::array<std::string_view, 2> kVerifyParameters = {"tool", "args"};
constexpr Signature kVerifySignature{"Tolvark.verify()", kVerifyParameters, 2};

constexpr std::array<std::string_view, 2> kCompressParameters = {"content", "content_type"};
constexpr Signature kCompressSignature{"Tolvark.compress()", kCompressParameters, 2};

constexpr std::array<std::string_view, 1> kRedactParameters = {"content"};
constexpr Signature kRedactSignature{"Tolvark.redact()", kRedactParameters, 1};

// The verdict on the call, which is then remembered as a successful call.
// Changes nothing but the loop engine's history and adapted limits.
PyObject* verify(PyObject* self, PyObject* args, PyObject* kwargs) {
  return run_guarded([&]() -> PyObject* {
    std::array<PyObject*, 2> values{};
    if (!match_arguments(kVerifySignature, args, kwargs, values)) return nullptr;
    TolvarkInstance& instance = instance_of(self);
    Borrow borrow(instance.borrow, BorrowKind::Exclusive);
    if (!borrow.held()) return nullptr;
    std::array<std::string_view, 2> texts;
    if (!text_arguments(values, kVerifyParameters, texts)) return nullptr;
    const auto [tool, call_args] = texts;

    loop_detection::Verdict verdict = instance.loop_engine.check_tool_call(tool, call_args);
    instance.loop_engine.record_tool_call(tool, call_args, false);
    return to_python_int(static_cast<std::uint64_t>(verdict));
  });
}

// The target ratio that the loop state left by the last process_tool call
// asks for.
double current_target_ratio(const TolvarkInstance& instance) {
  const LoopCompressionCoupling& coupling = instance.config.loop_compression_coupling;
  if (!coupling.enabled || instance.loop_state == LoopState::None) return kDefaultTargetRatio;
  const LoopCouplingAction& action =
      instance.loop_state == LoopState::Detected ? coupling.on_detected : coupling.on_error_loop;
  return budget_ratio(action.compression_budget);
}

// The content compressed by the hinted kind (detected when the hint is
// empty), without redaction, storing or counting.
PyObject* compress(PyObject* self, PyObject* args, PyObject* kwargs) {
  return run_guarded([&]() -> PyObject* {
    std::array<PyObject*, 2> values{};
    if (!match_arguments(kCompressSignature, args, kwargs, values)) return nullptr;
    TolvarkInstance& instance = instance_of(self);
    Borrow borrow(instance.borrow, BorrowKind::Shared);
    if (!borrow.held()) return nullptr;
    std::array<std::string_view, 2> texts;
    if (!text_arguments(values, kCompressParameters, texts)) return nullptr;
    const auto [content, content_type] = texts;

    compression::ContentKind kind =
        content_type.empty() ? compression::detect_content_kind(content) : kind_from_hint(content_type);
    return to_python_text(compress_by_kind(content, kind, current_target_ratio(instance)));
  });
}

// The content with its secrets replaced; what was found is not reported.
PyObject* redact(PyObject* self, PyObject* args, PyObject* kwargs) {
  return run_guarded([&]() -> PyObject* {
    std::array<PyObject*, 1> values{};
    if (!match_arguments(kRedactSignature, args, kwargs, values)) return nullptr;
    TolvarkInstance& instance = instance_of(self);
    Borrow borrow(instance.borrow, BorrowKind::Shared);
    if (!borrow.held()) return nullptr;
    auto content = text_argument(values[0], "content");
    if (!content) return nullptr;

    return to_python_text(instance.redactor.redact_content(*content).text);
  });
}

PyObject* loop_state(PyObject* self, PyObject*) {
  return run_guarded([&]() -> PyObject* {
    TolvarkInstance& instance = instance_of(self);
    Borrow borrow(instance.borrow, BorrowKind::Shared);
    if (!borrow.held()) return nullptr;
    return loop_state_report(instance.loop_engine.loop_state_snapshot());
  });
}

template <class Function>
PyCFunction as_method(Function function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

PyMethodDef methods[] = {
    {"verify", as_method(verify), METH_VARARGS | METH_KEYWORDS,
     "verify($self, tool, args)\n"
     "--\n"
     "\n"
     "Run loop detection on a tool call.\n"
     "\n"
     "Returns an integer verdict:\n"
     "    0 = Allow, 1 = Warn, 2 = BlockRetry, 3 = BlockHalt\n"
     "\n"
     "Args:\n"
     "    tool: The tool name (e.g. \"write_file\").\n"
     "    args: JSON string of tool arguments."},
    {"compress", as_method(compress), METH_VARARGS | METH_KEYWORDS,
     "compress($self, content, content_type)\n"
     "--\n"
     "\n"
     "Compress content using the configured pipeline.\n"
     "\n"
     "Args:\n"
     "    content: The content string to compress.\n"
     "    content_type: Optional hint (\"json\", \"code\", \"log\", \"text\", etc.).\n"
     "                  If empty, auto-detect."},
    {"redact", as_method(redact), METH_VARARGS | METH_KEYWORDS,
     "redact($self, content)\n"
     "--\n"
     "\n"
     "Redact sensitive information using the configured pipeline.\n"
     "\n"
     "Args:\n"
     "    content: The content string to redact."},
    {"loop_state", as_method(loop_state), METH_NOARGS,
     "loop_state($self)\n"
     "--\n"
     "\n"
     "Get a snapshot of loop detection state."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyMethodDef* tolvark_methods() { return methods; }

}  // namespace tolvark::python
