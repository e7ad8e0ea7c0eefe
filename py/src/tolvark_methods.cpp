/*
 * Implements the Tolvark class's instance methods and its method table. Each method runs inside
 * run_guarded, matches its arguments, and then takes the instance's borrow flag: Exclusive for
 * verify and process_tool, Shared for compress, redact and the two reports. The borrow is taken
 * before any argument is converted, so Python code run during conversion finds the object
 * borrowed. It is released when the Borrow leaves scope, including on the panic path.
 */
#include "tolvark_methods.h"

#include <array>
#include <optional>
#include <span>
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

// Dereferences the instance pointer without a check, so the pointer must already be set when any
// method runs.
TolvarkInstance& instance_of(PyObject* self) { return *reinterpret_cast<TolvarkObject*>(self)->instance; }

constexpr std::array<std::string_view, 2> kVerifyParameters = {"tool", "args"};
constexpr Signature kVerifySignature{"Tolvark.verify()", kVerifyParameters, 2};

constexpr std::array<std::string_view, 2> kCompressParameters = {"content", "content_type"};
constexpr Signature kCompressSignature{"Tolvark.compress()", kCompressParameters, 2};

constexpr std::array<std::string_view, 1> kRedactParameters = {"content"};
constexpr Signature kRedactSignature{"Tolvark.redact()", kRedactParameters, 1};

constexpr std::array<std::string_view, 5> kProcessToolParameters = {"tool", "args", "result", "is_error",
                                                                     "agent_id"};
constexpr Signature kProcessToolSignature{"Tolvark.process_tool()", kProcessToolParameters, 2};

// The verdict on the call, which is then remembered as a successful call.
// Changes nothing but the loop engine's history and adapted limits.
PyObject* verify(PyObject* self, PyObject* args, PyObject* kwargs) {
  return run_guarded([&]() -> PyObject* {
    std::array<PyObject*, 2> values{};
    if (!match_arguments(kVerifySignature, args, kwargs, values)) return nullptr;
    TolvarkInstance& instance = instance_of(self);
    // When the flag cannot be taken, the method returns nullptr at once, before any argument is
    // converted.
    Borrow borrow(instance.borrow, BorrowKind::Exclusive);
    if (!borrow.held()) return nullptr;
    std::array<std::string_view, 2> texts;
    if (!text_arguments(values, kVerifyParameters, texts)) return nullptr;
    const auto [tool, call_args] = texts;

    loop_detection::LoopEngine& loop_engine = instance.engine.loop_engine();
    loop_detection::Verdict verdict = loop_engine.check_tool_call(tool, call_args);
    // Checking first means the verdict does not count this call; recording it afterwards makes it
    // count toward the next verdict.
    loop_engine.record_tool_call(tool, call_args, false);
    return to_python_int(static_cast<std::uint64_t>(verdict));
  });
}

// The content compressed by the hinted kind (detected when the hint is
// empty), without redaction, storing or counting, at the ratio that the loop
// state left by the last process_tool call asks for.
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
    // compress_by_kind's default parse time limit applies here.
    return to_python_text(compress_by_kind(content, kind, instance.engine.current_target_ratio()));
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

    return to_python_text(instance.engine.redact_content(*content));
  });
}

// The whole per-call routine on one call. Every argument is converted before
// the routine runs, so a refused argument leaves the engine unchanged.
PyObject* process_tool(PyObject* self, PyObject* args, PyObject* kwargs) {
  return run_guarded([&]() -> PyObject* {
    std::array<PyObject*, 5> values{};
    if (!match_arguments(kProcessToolSignature, args, kwargs, values)) return nullptr;
    TolvarkInstance& instance = instance_of(self);
    Borrow borrow(instance.borrow, BorrowKind::Exclusive);
    if (!borrow.held()) return nullptr;
    std::array<std::string_view, 2> texts;
    // Only tool and args go through the required-text path; the first two slots of values and of
    // the names are paired with the two-element texts array.
    if (!text_arguments(std::span(values).first<2>(), std::span(kProcessToolParameters).first<2>(), texts)) {
      return nullptr;
    }
    const auto [tool, call_args] = texts;
    // A missing result becomes an empty view, which below leaves input.result unset; an explicit
    // "" is handled the same way.
    std::optional<std::string_view> result = values[2] != nullptr ? text_argument(values[2], "result") : "";
    if (!result) return nullptr;
    // The numpy rule may run Python code, which finds this object borrowed.
    std::optional<bool> is_error = values[3] != nullptr ? bool_argument(values[3], "is_error") : false;
    if (!is_error) return nullptr;
    // The agent id must be a text or None, but the engine has no use for it.
    if (values[4] != nullptr && values[4] != Py_None && !text_argument(values[4], "agent_id")) return nullptr;

    // The result starts as nullopt, so the engine sees no result unless a non-empty text was
    // given.
    pipeline::ToolCallInput input{tool, call_args, std::nullopt, *is_error};
    if (!result->empty()) input.result = *result;
    // If building the dict fails, the engine has already processed the call.
    return process_tool_result(instance.engine.process_tool_call(input));
  });
}

// METH_NOARGS passes a null second argument, which is ignored here.
PyObject* savings_report(PyObject* self, PyObject*) {
  return run_guarded([&]() -> PyObject* {
    TolvarkInstance& instance = instance_of(self);
    Borrow borrow(instance.borrow, BorrowKind::Shared);
    if (!borrow.held()) return nullptr;
    // The python:: qualifier reaches the free function from result_dicts.h; an unqualified name
    // would find this method of the same name first.
    return python::savings_report(instance.engine.savings_totals());
  });
}

PyObject* loop_state(PyObject* self, PyObject*) {
  return run_guarded([&]() -> PyObject* {
    TolvarkInstance& instance = instance_of(self);
    Borrow borrow(instance.borrow, BorrowKind::Shared);
    if (!borrow.held()) return nullptr;
    // The snapshot is copied into fresh Python ints and strs, so the returned dict does not follow
    // later changes in the engine.
    return loop_state_report(instance.engine.loop_state_snapshot());
  });
}

template <class Function>
PyCFunction as_method(Function function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// The table ends with a zeroed entry, which Python needs to find its end; each docstring's first
// line followed by "--" gives the method its introspectable signature.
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
    {"process_tool", as_method(process_tool), METH_VARARGS | METH_KEYWORDS,
     "process_tool($self, tool, args, result=\"\", is_error=False, agent_id=None)\n"
     "--\n"
     "\n"
     "Full pipeline: loop detect + compress + record.\n"
     "\n"
     "Returns a dict with verdict and compression results.\n"
     "\n"
     "Args:\n"
     "    tool: Tool name.\n"
     "    args: JSON string of tool arguments.\n"
     "    result: Tool output content (may be empty).\n"
     "    is_error: Whether the tool call resulted in an error."},
    {"savings_report", as_method(savings_report), METH_NOARGS,
     "savings_report($self)\n"
     "--\n"
     "\n"
     "Get a snapshot of compression and loop-block savings."},
    {"loop_state", as_method(loop_state), METH_NOARGS,
     "loop_state($self)\n"
     "--\n"
     "\n"
     "Get a snapshot of loop detection state."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Returns the static table, which lasts for the whole process, so the class can keep pointing to
// it.
PyMethodDef* tolvark_methods() { return methods; }

}  // namespace tolvark::python
