// Bytes and peak memory of the event stream that a chat reply is re-told
// as, made a step at a time as the connection takes it. The replies are the
// hostile shapes: OpenAI style, a 40 KB system_fingerprint beside tool calls
// whose fields are empty, at 130 KB, 1.3 MB and 13 MB, and 5,000 choices
// beside the same fingerprint; Anthropic style, one text block of citations
// written {}, at 130 KB and 1.3 MB.
//
// Counters: stream_bytes and events of one stream, bytes_per_reply_byte,
// and peak_rss_mb, the rise of the process's peak resident memory while one
// stream is made (the reply itself is held before and after).
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/json/writer.h"
#include "chat/event_stream_replay.h"
#include "process_memory.h"

namespace {

namespace bj = boost::json;

constexpr std::size_t kFingerprintBytes = 40 * 1024;

bj::object envelope() {
  return bj::object{{"id", "chatcmpl-1"},
                    {"object", "chat.completion"},
                    {"created", 1700000000},
                    {"model", "gpt-4o"},
                    {"system_fingerprint", std::string(kFingerprintBytes, 'f')},
                    {"_tolvark", {{"total_calls_blocked", 0}}}};
}

// About `bytes` of reply: the fingerprint and tool calls with empty fields.
bj::value empty_tool_calls(std::size_t bytes) {
  const std::size_t count = (bytes - kFingerprintBytes) / 66;
  bj::array calls;
  for (std::size_t i = 0; i < count; ++i) {
    calls.push_back({{"id", ""}, {"type", "function"}, {"function", {{"name", ""}, {"arguments", ""}}}});
  }
  bj::object reply = envelope();
  reply["choices"] = bj::array{{{"index", 0}, {"message", {{"role", "assistant"}, {"tool_calls", calls}}}}};
  return reply;
}

bj::value many_choices(std::size_t count) {
  bj::array choices;
  for (std::size_t i = 0; i < count; ++i) {
    choices.push_back({{"index", i}, {"finish_reason", "stop"}, {"message", {{"role", "assistant"}, {"content", ""}}}});
  }
  bj::object reply = envelope();
  reply["choices"] = std::move(choices);
  return reply;
}

// About `bytes` of Anthropic-style reply: one text block of citations
// written {}, each an event of its own in the stream.
bj::value empty_citations(std::size_t bytes) {
  bj::object text{{"type", "text"}, {"text", ""}, {"citations", bj::array(bytes / 3, bj::object{})}};
  return bj::object{{"id", "msg_1"}, {"type", "message"}, {"role", "assistant"}, {"content", bj::array{text}}};
}

using Replay = std::unique_ptr<tolvark::proxy::ReplayEvents> (*)(bj::value);

void report(benchmark::State& state, const bj::value& reply, Replay replay = tolvark::proxy::openai_replay) {
  const double reply_bytes = static_cast<double>(tolvark::json::to_compact(reply).size());
  std::size_t stream_bytes = 0;
  std::size_t events = 0;
  double peak_rise = 0;
  for (auto _ : state) {
    state.PauseTiming();
    bj::value copy = reply;
    tolvark::testing::restart_peak_resident(::getpid());
    const std::size_t before = tolvark::testing::resident_bytes(::getpid());
    state.ResumeTiming();
    auto stream = replay(std::move(copy));
    stream_bytes = 0;
    events = 0;
    while (auto step = stream->next()) {
      stream_bytes += step->size();
      for (std::size_t at = step->find("data: "); at != std::string::npos; at = step->find("data: ", at + 6)) ++events;
      benchmark::DoNotOptimize(step->data());
    }
    state.PauseTiming();
    peak_rise = static_cast<double>(tolvark::testing::peak_resident_bytes(::getpid()) - before) / (1024.0 * 1024.0);
    state.ResumeTiming();
  }
  state.counters["reply_bytes"] = reply_bytes;
  state.counters["stream_bytes"] = static_cast<double>(stream_bytes);
  state.counters["events"] = static_cast<double>(events);
  state.counters["bytes_per_reply_byte"] = static_cast<double>(stream_bytes) / reply_bytes;
  state.counters["peak_rss_mb"] = peak_rise;
}

void BM_EmptyToolCalls(benchmark::State& state) {
  report(state, empty_tool_calls(static_cast<std::size_t>(state.range(0))));
}
BENCHMARK(BM_EmptyToolCalls)->Arg(130'000)->Arg(1'300'000)->Arg(13'000'000)->Unit(benchmark::kMillisecond);

void BM_ManyChoices(benchmark::State& state) { report(state, many_choices(static_cast<std::size_t>(state.range(0)))); }
BENCHMARK(BM_ManyChoices)->Arg(5000)->Unit(benchmark::kMillisecond);

void BM_EmptyCitations(benchmark::State& state) {
  report(state, empty_citations(static_cast<std::size_t>(state.range(0))), tolvark::proxy::anthropic_replay);
}
BENCHMARK(BM_EmptyCitations)->Arg(130'000)->Arg(1'300'000)->Unit(benchmark::kMillisecond);

}  // namespace
