// Requests per second and latency of the real tolvark-proxy program under
// concurrent load: wrk sends the same chat request (POST
// /v1/chat/completions, no session identity) on 1, 8 and 64 keep-alive
// connections, for a tiny body and for conversations that carry 10, 100 and
// 500 earlier tool calls (about 50 KB, 250 KB and 1.2 MB), against a static
// provider in this process. One request at a time cannot show a lock or an
// allocator that serialises the proxy's threads; 64 connections can.
//
// Usage: bench_load [--baseline <tolvark-proxy>] [--seconds <n>] [--rounds <n>]
//                   [--warm-up <n>] [--body <name>] [--connections <n>]
// (the baseline also from TOLVARK_BENCH_BASELINE; --body and --connections
// keep only the cells of that body or that number of connections). Each
// measured run follows --warm-up seconds (1 by default) of the same load on
// the same program, unmeasured, so that the figures are those of a steady
// load: the proxy hands its freed memory back after a second without
// requests, and a program loaded after a pause first faults it in again
// (--warm-up 0 measures that too). With a baseline, both
// programs run side by side and are loaded in turn, cell by cell, the order
// swapped every round, so that a busy machine weighs on both alike; the
// table then gives this build's figures as a ratio of the baseline's
// (requests per second: higher is better; p50 and p99: lower is better).
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "conversation.h"
#include "proxy_process.h"
#include "static_upstream.h"
#include "wrk_load.h"

namespace {

using tolvark::bench::LoadFigures;
using tolvark::testing::Launch;
using tolvark::testing::ProxyProcess;
using tolvark::testing::TempDir;

const std::string kChatPath = "/v1/chat/completions";

struct Options {
  std::string baseline;
  int seconds = 3;
  int rounds = 0;  // 0: 2 with a baseline, else 1
  int warm_up_seconds = 1;
  std::string only_body;     // empty: all
  int only_connections = 0;  // 0: all
};

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  if (const char* baseline = std::getenv("TOLVARK_BENCH_BASELINE")) options.baseline = baseline;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--baseline") {
      options.baseline = argv[i + 1];
    } else if (flag == "--seconds") {
      options.seconds = std::atoi(argv[i + 1]);
    } else if (flag == "--rounds") {
      options.rounds = std::atoi(argv[i + 1]);
    } else if (flag == "--warm-up") {
      options.warm_up_seconds = std::atoi(argv[i + 1]);
    } else if (flag == "--body") {
      options.only_body = argv[i + 1];
    } else if (flag == "--connections") {
      options.only_connections = std::atoi(argv[i + 1]);
    } else {
      return std::nullopt;
    }
  }
  if (argc % 2 == 0 || options.seconds < 1 || options.rounds < 0 || options.warm_up_seconds < 0) return std::nullopt;
  if (options.rounds == 0) options.rounds = options.baseline.empty() ? 1 : 2;
  return options;
}

// One program under test, running for the whole benchmark.
struct Subject {
  std::string name;
  std::unique_ptr<ProxyProcess> process;
  std::uint16_t port = 0;
};

struct Body {
  std::string name;
  std::string file;
};

// Sums of the figures of one program in one cell over the rounds.
struct Totals {
  double requests_per_second = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  std::uint64_t errors = 0;
  int runs = 0;

  void add(const LoadFigures& figures) {
    requests_per_second += figures.requests_per_second;
    p50_ms += figures.p50_ms;
    p99_ms += figures.p99_ms;
    errors += figures.errors;
    ++runs;
  }
};

void print_row(const std::string& body, int connections, const std::string& build, const Totals& totals) {
  std::printf("%-9s %5d  %-9s %10.0f %9.2f %9.2f %7llu\n", body.c_str(), connections, build.c_str(),
              totals.requests_per_second / totals.runs, totals.p50_ms / totals.runs, totals.p99_ms / totals.runs,
              static_cast<unsigned long long>(totals.errors));
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse_options(argc, argv);
  if (!options) {
    std::fprintf(stderr,
                 "usage: bench_load [--baseline <tolvark-proxy>] [--seconds <n>] [--rounds <n>] "
                 "[--warm-up <n>] [--body <name>] [--connections <n>]\n");
    return 2;
  }
  tolvark::bench::StaticUpstream upstream;
  TempDir dir;
  const std::vector<std::string> args{"--port", "0", "--no-connect", "--upstream-url", upstream.base_url()};
  std::vector<Subject> subjects;
  subjects.push_back({"this", nullptr, 0});
  if (!options->baseline.empty()) subjects.push_back({"baseline", nullptr, 0});
  for (Subject& subject : subjects) {
    Launch launch;
    if (subject.name == "baseline") launch.program = options->baseline;
    subject.process = std::make_unique<ProxyProcess>(dir, args, launch);
    if (!subject.process->wait_for_out("HTTP API server listening")) {
      std::fprintf(stderr, "bench_load: the %s proxy did not start: %s\n", subject.name.c_str(),
                   subject.process->err().c_str());
      return 1;
    }
    subject.port = subject.process->http_port();
  }

  std::vector<Body> bodies{{"tiny", "tiny.json"}};
  dir.write("tiny.json", R"({"model":"gpt-test","messages":[{"role":"user","content":"hello"}]})");
  for (std::size_t calls : {10, 100, 500}) {
    Body body{std::to_string(calls) + "_calls", std::to_string(calls) + "_calls.json"};
    dir.write(body.file, tolvark::bench::conversation_body(calls));
    bodies.push_back(body);
  }
  const std::string script = dir / "post.lua";

  std::printf("bench_load: %d s per run after %d s unmeasured, %d round(s)%s\n", options->seconds,
              options->warm_up_seconds, options->rounds,
              options->baseline.empty() ? "" : (", baseline " + options->baseline).c_str());
  std::printf("%-9s %5s  %-9s %10s %9s %9s %7s\n", "body", "conns", "build", "req/s", "p50 ms", "p99 ms", "errors");
  int failures = 0;
  for (const Body& body : bodies) {
    if (!options->only_body.empty() && body.name != options->only_body) continue;
    for (int connections : {1, 8, 64}) {
      if (options->only_connections != 0 && connections != options->only_connections) continue;
      std::map<std::string, Totals> totals;
      for (int round = 0; round < options->rounds; ++round) {
        for (std::size_t i = 0; i < subjects.size(); ++i) {
          const Subject& subject = subjects[round % 2 == 0 ? i : subjects.size() - 1 - i];
          if (options->warm_up_seconds > 0) {
            tolvark::bench::run_wrk(subject.port, kChatPath, dir / body.file, script, connections,
                                    options->warm_up_seconds);
          }
          LoadFigures figures =
              tolvark::bench::run_wrk(subject.port, kChatPath, dir / body.file, script, connections, options->seconds);
          if (!figures.ok) {
            std::fprintf(stderr, "bench_load: %s\n", figures.failure.c_str());
            ++failures;
            continue;
          }
          totals[subject.name].add(figures);
        }
      }
      for (const Subject& subject : subjects) {
        if (totals[subject.name].runs > 0) print_row(body.name, connections, subject.name, totals[subject.name]);
      }
      if (subjects.size() == 2 && totals["this"].runs > 0 && totals["baseline"].runs > 0) {
        const Totals& now = totals["this"];
        const Totals& before = totals["baseline"];
        std::printf("%-9s %5d  %-9s %9.2fx %8.2fx %8.2fx\n", body.name.c_str(), connections, "ratio",
                    (now.requests_per_second / now.runs) / (before.requests_per_second / before.runs),
                    (now.p50_ms / now.runs) / (before.p50_ms / before.runs),
                    (now.p99_ms / now.runs) / (before.p99_ms / before.runs));
      }
      std::fflush(stdout);
    }
  }
  return failures == 0 ? 0 : 1;
}
