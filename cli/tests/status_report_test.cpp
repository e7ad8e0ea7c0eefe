// `status` and `report` end to end: the tolvark program against a fake proxy
// that serves fixture admin replies, a port held by a program that answers
// nothing, and a port with no listener.
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "other_listener.h"
#include "program_fixture.h"
#include "proxy_control.h"
#include "repeated_text.h"

namespace tolvark::cli {
namespace {

using tolvark::testing::repeat;
using testing::write_file;

std::string rule(std::string_view title, int run) {
  // Returns an indented section heading: two spaces, a box-drawing dash, the title, then `run`
  // more dashes. Each caller picks `run` so that title plus dashes spans the same width, for
  // example "Files" with 40 and "Self-Healing" with 32.
  return "  ── " + std::string(title) + " " + repeat("─", run) + "\n";
}

// Builds the three-line banner that opens both commands' output: a 49-wide double-line top, the
// title padded on a middle line, and a matching bottom.
std::string box(std::string_view title) {
  return "  ╔" + repeat("═", 49) + "╗\n  ║         " + std::string(title) + "                        ║\n  ╚" +
         repeat("═", 49) + "╝\n";
}

// Health reply of a busy proxy: 3725 seconds of uptime, which status is expected to show as "1h
// 2m" with the seconds dropped.
const char* kBusyHealth =
    R"({"pipeline":{"current_loop_state":"None","max_repeats":3,"tool_count":4,"total_calls_tracked":83},)"
    R"("service":"tolvark-proxy","status":"ok","uptime_seconds":3725})";

// Stats reply whose compression (1234) and loop (766) savings add up to the 2000 "Total tokens
// saved", with 4 calls blocked.
const char* kBusyStats =
    R"({"config":{"max_repeats":3,"session_count":2},"loop_state":{"tool_counts":{"Read":40},"total_calls":83},)"
    R"("savings":{"blocked_by_tool":[],"total_calls_blocked":4,"total_compressed_tokens":600,)"
    R"("total_compression_savings_tokens":1234,"total_loop_savings_tokens":766,"total_original_tokens":1834}})";

// Learning reply with two tools in the order they are listed; the second name carries a
// JSON-escaped ESC byte, which status must not print raw.
const char* kBusyStatusLearning =
    R"({"note":"Learning memory uses in-memory HealingMemory with args_hash matching.","stats":{"by_tool":[)"
    R"({"best_strategy":"narrow","success_rate":0.75,"successes":3,"tool_name":"Read","total_attempts":4},)"
    R"({"best_strategy":null,"success_rate":0.0,"successes":0,"tool_name":"Bash\u001b[31m","total_attempts":2}],)"
    R"("success_rate":0.5,"total_attempts":6,"total_successes":3}})";

class StatusReportTest : public testing::ProgramTest {
 protected:
  // Polls the port up to 200 times at 25 ms intervals, about five seconds in all, and then fails
  // the test if nothing is listening yet.
  void wait_until_listening() {
    for (int i = 0; i < 200 && !probe_port(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_TRUE(probe_port(port_));
  }

  // Expected opening of `status` output: banner, state, version, the HTTP API port with the
  // CONNECT tunnel on port_ + 1, PID, uptime, and the log file's path and state. Callers pass "—"
  // for any field that has no value.
  std::string head(std::string_view state, std::string_view pid, std::string_view uptime,
                   std::string_view log_state) const {
    return "\n" + box("TOLVARK STATUS") + "\n" + "  Status:      " + std::string(state) + "\n" +
           "  Version:     v0.5.0\n" + "  Port:        " + port_text() + " (HTTP API)  " + std::to_string(port_ + 1) +
           " (CONNECT tunnel)\n" + "  PID:         " + std::string(pid) + "\n" +
           "  Uptime:      " + std::string(uptime) + "\n" + "  Log file:    " + daemon_ + "/tolvark.log (" +
           std::string(log_state) + ")\n";
  }

  // Expected closing "Files" section, naming tolvark.pid under the daemon directory with its
  // state, such as "absent" or "stale".
  std::string files(std::string_view state) const {
    return "\n" + rule("Files", 40) + "\n  PID file:    " + daemon_ + "/tolvark.pid (" + std::string(state) + ")\n\n";
  }
};

TEST_F(StatusReportTest, StatusOfABusyProxy) {
  // The fake proxy's process id is what status must show as PID. The three environment entries
  // choose the replies it gives to the health, stats and learning admin routes.
  std::string me = std::to_string(start_fake({{"FAKE_PROXY_HEALTH", kBusyHealth},
                                              {"FAKE_PROXY_STATS", kBusyStats},
                                              {"FAKE_PROXY_LEARNING", kBusyStatusLearning}}));
  // The lock file names the proxy that holds the port.
  std::string lock = daemon_ + "/tolvark_" + port_text() + ".lock";
  // The lock file holds the fake's id plus a newline. The expected Files section names this lock
  // as the PID file and calls it "(valid)".
  write_file(lock, me + "\n");
  write_file(daemon_ + "/tolvark.log", "log\n");

  // Status writes everything to stderr and nothing to stdout. On a running proxy it exits 0.
  auto run = tolvark({"status", "--port", port_text()});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, "");
  // Self-Healing shows 3 of 6 attempts as 50.0%, and Read's 3/4 as 75%. The ESC byte in the second
  // tool's name comes out as the three bytes EF BF BD.
  EXPECT_EQ(run.err, head("● RUNNING", me, "1h 2m", "exists") + "\n" + rule("Savings", 36) + "\n" +
                         "  Total tokens saved:          2000\n"
                         "    Compression:               1234\n"
                         "    Loop detection:             766\n"
                         "  Calls blocked:                  4\n"
                         "  Est. cost savings:       $0.0300\n"
                         "  Est. time saved:           40.0s\n" +
                         "\n" + rule("Self-Healing", 32) + "\n" +
                         "  Mutation attempts:      6\n"
                         "  Successful:             3\n"
                         "  Success rate:       50.0%\n"
                         "    Read                   3/  4 (  75%)\n"
                         "    Bash\xEF\xBF\xBD[31m              0/  2 (   0%)\n" +
                         "\n" + rule("Files", 40) + "\n  PID file:    " + lock + " (valid)\n\n");
  // Status only reads state: it must not create tolvark.pid as a side effect of showing one.
  EXPECT_FALSE(testing::exists(daemon_ + "/tolvark.pid"));
}

TEST_F(StatusReportTest, StatusOfAnIdleProxy) {
  // No file names it: its identifier is the one of the proxy holding the port.
  const std::string me = std::to_string(start_fake({{"FAKE_PROXY_HEALTH", R"({"status":"ok","uptime_seconds":59})"},
              {"FAKE_PROXY_STATS", R"({"config":{"max_repeats":3,"session_count":0},"savings":{"blocked_by_tool":[],)"
                                   R"("total_calls_blocked":0,"total_compressed_tokens":0,)"
                                   R"("total_compression_savings_tokens":0,"total_loop_savings_tokens":0,)"
                                   R"("total_original_tokens":0}})"},
              {"FAKE_PROXY_LEARNING", R"({"stats":{"by_tool":[],"success_rate":0.0,"total_attempts":0,)"
                                      R"("total_successes":0}})"}}));
  // A PID file naming a process that has ended is stale.
  write_file(daemon_ + "/tolvark.pid", std::to_string(testing::ended_process_id()));

  // With zero savings the Savings section is still printed, with every count at 0. A learning
  // reply with no attempts yields no Self-Healing section.
  auto run = tolvark({"status", "--port", port_text()});
  EXPECT_EQ(run.exit_code, 0);
  // An uptime of 59 seconds is shown as plain "59s". The log file does not exist, so its state is
  // "—".
  EXPECT_EQ(run.err, head("● RUNNING", me, "59s", "—") + "\n" + rule("Savings", 36) + "\n" +
                         "  Total tokens saved:             0\n"
                         "    Compression:                  0\n"
                         "    Loop detection:               0\n"
                         "  Calls blocked:                  0\n"
                         "  Est. cost savings:       $0.0000\n"
                         "  Est. time saved:            0.0s\n" +
                         files("stale"));
}

// With only the health route answering, status must still exit 0 and show the port's real holder.
TEST_F(StatusReportTest, StatusWithOnlyHealthAnswering) {
  // /admin/stats and /admin/learning answer 404: their sections are left out.
  // The identifier a reply names proves nothing: the port's holder is shown.
  const std::string me =
      std::to_string(start_fake({{"FAKE_PROXY_HEALTH", R"({"uptime_seconds":90061,"config":{"pid":4242}})"}}));
  auto run = tolvark({"status", "--port", port_text()});
  EXPECT_EQ(run.exit_code, 0);
  // 90061 seconds is 86400 + 3600 + 61, so one day, one hour and a remainder, shown as "1d 1h". No
  // Savings or Self-Healing section appears.
  EXPECT_EQ(run.err, head("● RUNNING", me, "1d 1h", "—") + files("absent"));
}

// The tunnel shown is the one our proxy holds: a program of anyone else on
// the port after it is not shown as our tunnel.
TEST_F(StatusReportTest, StatusShowsTheTunnelOurProxyHolds) {
  // Each listener owner gets a fresh port, so one run's squatter cannot interfere with the next.
  for (const auto& owner : testing::listener_owners()) {
    port_ = testing::free_port();
    // A health server owned by `owner` takes the tunnel port first, so the fake proxy cannot bind
    // port_ + 1.
    testing::HealthServer squatter(static_cast<std::uint16_t>(port_ + 1), owner);
    ASSERT_TRUE(squatter.listening());
    const std::string me = std::to_string(start_fake());  // cannot take port_ + 1
    auto run = tolvark({"status", "--port", port_text()});
    EXPECT_EQ(run.exit_code, 0);
    // A substring check covers the lines from Status to PID. The tunnel column must read "no
    // CONNECT tunnel" rather than claim the squatter's listener.
    EXPECT_NE(run.err.find("  Status:      ● RUNNING\n  Version:     v0.5.0\n  Port:        " + port_text() +
                           " (HTTP API)  no CONNECT tunnel\n  PID:         " + me + "\n"),
              std::string::npos)
        << run.err;
    // Status must not send any request to a listener it does not attribute to our proxy.
    EXPECT_EQ(squatter.requests(), 0);
  }
}

// A holder's program name is printed as text, whoever named the file: no
// escape sequence reaches the terminal and no line of its own is forged.
TEST_F(StatusReportTest, HolderNamesAreShownAsPlainText) {
  // The program name embeds an ESC colour sequence and a newline followed by a forged "Status:"
  // line.
  const std::string named = bin_ + "/py\x1b[32m\n  Status:      RUNNING";
  testing::copy_program(bin_ + "/tolvark-proxy", named);
  // The real proxy binary is launched under the odd name directly, not through start_fake, with
  // its output discarded.
  system::ChildOptions launch = proxy_child_options(named, port_, static_cast<std::uint16_t>(port_ + 1),
                                                    "tolvark.yaml", false, std::nullopt, std::nullopt);
  launch.output = system::ChildStream::null();
  auto child = system::spawn_child(launch);
  ASSERT_TRUE(child.ok());
  // The child's id is added to own_children_, the fixture's list of the test's own processes.
  own_children_.push_back(static_cast<pid_t>(child->id()));
  wait_until_listening();
  // All three commands must refuse the same way: exit 1 with the holder's name embedded as text.
  // In that text the ESC byte and the newline each become the three bytes EF BF BD, so the forged
  // line stays inside the parentheses.
  for (const char* command : {"status", "report", "init"}) {
    auto run = tolvark({command, "--port", port_text()});
    EXPECT_EQ(run.exit_code, 1) << command;
    EXPECT_NE(run.err.find(" (py\xEF\xBF\xBD[32m\xEF\xBF\xBD  Status:      RUNNING) of yours, not a tolvark-proxy"),
              std::string::npos)
        << command << run.err;
    // No raw ESC byte may appear anywhere on stderr.
    EXPECT_EQ(run.err.find('\x1b'), std::string::npos) << command;
  }
}

TEST_F(StatusReportTest, StatusOfAStoppedProxy) {
  // With no listener on the port, status exits 1, leaves stdout empty, and prints every field as
  // "—".
  auto run = tolvark({"status", "--port", port_text()});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, head("○ STOPPED", "—", "—", "—") + files("absent"));
}

TEST_F(StatusReportTest, StatusOfAPortThatAnswersNoHttp) {
  // The "mute" mode holds the port but answers no HTTP. The test then waits for the port itself
  // before running status.
  const std::string me = std::to_string(start_fake({{"FAKE_PROXY_MODE", "mute"}}, false));
  wait_until_listening();
  auto run = tolvark({"status", "--port", port_text()});
  EXPECT_EQ(run.exit_code, 1);
  // An open port that gives no reply is reported with its holder's PID, but with no uptime, and
  // status exits 1.
  EXPECT_EQ(run.err, head("○ PORT OPEN (not responding)", me, "—", "—") + files("absent"));
}

TEST_F(StatusReportTest, StatusTreatsAHealthReplyThatIsNotJsonAsNoAnswer) {
  // The stats route answers with busy data, but a health reply that is not JSON still makes the
  // proxy count as not responding.
  const std::string me = std::to_string(start_fake({{"FAKE_PROXY_HEALTH", "OK"}, {"FAKE_PROXY_STATS", kBusyStats}}));
  auto run = tolvark({"status", "--port", port_text()});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, head("○ PORT OPEN (not responding)", me, "—", "—") + files("absent"));
}

// A server of anyone else that answers every admin route like a busy proxy
// is shown as what holds the port, never as ours, and never asked.
TEST_F(StatusReportTest, AServerThatIsNotOurProxyIsNamedNotShown) {
  struct Case {
    const char* label;
    std::optional<uid_t> owner;
    std::string whose;
  };
  // Every run checks a server run by the current user. A server owned by uid 65534 is added only
  // when running as root.
  std::vector<Case> cases{{"a program of this user", std::nullopt, " of yours, not a tolvark-proxy"}};
  if (geteuid() == 0) {
    cases.push_back({"a server of nobody", testing::kNobody, " of uid 65534, not a tolvark-proxy of yours"});
  }
  for (const Case& c : cases) {
    port_ = testing::free_port();
    // The foreign health server takes the main port this time, not the tunnel port.
    testing::HealthServer other(port_, c.owner);
    ASSERT_TRUE(other.listening());
    auto status = tolvark({"status", "--port", port_text()});
    EXPECT_EQ(status.exit_code, 1) << c.label;
    const std::string held = "port " + port_text() + " is held by PID ";
    // Status names the holder on its Status line and shows a "—" PID and uptime. Neither RUNNING
    // nor a Savings section may appear.
    EXPECT_TRUE(status.err.starts_with("\n" + box("TOLVARK STATUS") + "\n  Status:      ○ NOT YOUR PROXY: " + held))
        << status.err;
    EXPECT_NE(status.err.find(c.whose + "\n  Version:     v0.5.0\n"), std::string::npos) << status.err;
    EXPECT_NE(status.err.find("  PID:         —\n  Uptime:      —\n"), std::string::npos) << status.err;
    EXPECT_EQ(status.err.find("RUNNING"), std::string::npos) << status.err;
    EXPECT_EQ(status.err.find("Savings"), std::string::npos) << status.err;

    // Report refuses on one error line that begins with the same "held by PID" text and ends with
    // the ownership phrase and a period.
    auto report = tolvark({"report", "--port", port_text()});
    EXPECT_EQ(report.exit_code, 1) << c.label;
    EXPECT_TRUE(report.err.starts_with("  Error: " + held)) << report.err;
    EXPECT_TRUE(report.err.ends_with(c.whose + ".\n")) << report.err;
    // Neither command may send a request to the foreign server.
    EXPECT_EQ(other.requests(), 0) << c.label;
  }
}

// Builds one per_tool JSON entry. A null `ratio` leaves out compression_ratio entirely. Any other
// text is inserted raw, so "null" and "-0.2" become JSON literals rather than strings.
std::string tool_json(const char* name, int calls, std::uint64_t processed, std::uint64_t saved, const char* ratio,
                      int blocked) {
  std::string out = std::string("{\"tool\":\"") + name + "\",\"call_count\":" + std::to_string(calls) +
                    ",\"tokens_processed\":" + std::to_string(processed) +
                    ",\"tokens_saved\":" + std::to_string(saved) + ",\"blocked_count\":" + std::to_string(blocked) +
                    ",\"error_count\":0";
  if (ratio) out += std::string(",\"compression_ratio\":") + ratio;
  return out + "}";
}

// Attribution reply with 5,000,000 tokens processed and 1,250,000 saved, which the report shows as
// 25.0%.
std::string busy_attribution() {
  // Fifteen tools in no order; Bash, Edit and Task tie on 999 saved tokens.
  const std::string tools[] = {
      tool_json("Grep", 3, 999, 100, "0.1", 0),
      tool_json("Read", 12, 2'500'000, 1'000'000, "0.4", 0),
      tool_json("Bash", 40, 999'999, 999, "0.25", 2),
      tool_json("Edit", 1, 1'000, 999, nullptr, 0),
      tool_json("Write", 1, 50, 5, "0.0", 0),
      tool_json("Glob", 6, 5'000, 2'500, "0.5", 0),
      tool_json("LS", 1, 0, 0, "null", 0),
      tool_json("WebFetch", 30, 140'000, 70'000, "0.5", 1),
      tool_json("Task", 3, 1'000, 999, "-0.2", 1),
      tool_json("tool-10", 1, 10, 1, "0.1", 0),
      tool_json("mcp__x", 2, 4'000, 1'000, "0.25", 0),
      tool_json("NotebookEdit", 1, 20, 2, "0.1", 0),
      tool_json("evil\\u001b[2J", 9, 1'111'110, 999'999, "0.9", 0),
      tool_json("TodoWrite", 1, 30, 3, "0.1", 0),
      tool_json("Search", 1, 40, 4, "0.1", 0),
  };
  std::string per_tool;
  // Joins the entries with commas: none before the first one, and one before each later one.
  for (const auto& tool : tools) per_tool += (per_tool.empty() ? "" : ",") + tool;
  return R"({"blocked_calls":7,"cache_hits":0,"compression_ratio":0.24,"error_calls":3,)"
         R"("estimated_cost_processed_usd":1.25,"estimated_cost_saved_usd":0.3125,"per_tool":[)" +
         per_tool +
         R"(],"savings_ratio":0.25,"total_cache_hits":0,"total_cache_saved_tokens":0,"total_calls":83,)"
         R"("total_compression_savings":1200000,"total_loop_savings":50000,"total_tokens_processed":5000000,)"
         R"("total_tokens_saved":1250000,"uptime_seconds":120,"waste":{"blocked_call_count":7,)"
         R"("blocked_saved_tokens":50000,"error_call_count":3,"error_waste_tokens":0,"uncompressible_call_count":2,)"
         R"("uncompressible_waste_tokens":321}})";
}

// Per-tool learning entries whose attempts add up to 23, while the totals give 14. The report must
// use the totals, and 10 of 14 shows as 71.4%. The "Broken" entry has no successes field.
const char* kBusyReportLearning =
    R"({"stats":{"by_tool":[{"successes":1,"tool_name":"Bash","total_attempts":2},)"
    R"({"successes":5,"tool_name":"Read","total_attempts":5},{"successes":4,"tool_name":"Edit","total_attempts":5},)"
    R"({"tool_name":"Broken","total_attempts":9},{"successes":0,"tool_name":"Grep","total_attempts":2}],)"
    R"("success_rate":0.7142857142857143,"total_attempts":14,"total_successes":10}})";

TEST_F(StatusReportTest, ReportOfABusyProxy) {
  std::string attribution = busy_attribution();
  start_fake({{"FAKE_PROXY_HEALTH", R"({"status":"ok","uptime_seconds":125})"},
              {"FAKE_PROXY_ATTRIBUTION", attribution},
              {"FAKE_PROXY_LEARNING", kBusyReportLearning}});
  // All three command words must produce byte-identical output.
  for (const char* word : {"report", "compression-report", "savings"}) {
    auto run = tolvark({word, "--port", port_text()});
    EXPECT_EQ(run.exit_code, 0) << word;
    EXPECT_EQ(run.out, "");
    // Tools are ranked by tokens saved and only the top ten are listed, so the five with the
    // fewest savings (LS through Search) are left out. Below 1000 a count is printed plainly, and
    // larger counts use K or M with one decimal: 999,999 rounds to "1000.0K" rather than "1.0M".
    // Bash, Edit and Task tie on 999 and keep that order. A missing, zero or negative ratio shows
    // as "—". Broken gets no Self-Healing row, and the remaining rows fall from 100% to 0%.
    EXPECT_EQ(run.err, "\n" + box("TOLVARK REPORT") + "\n" + "  v0.5.0 · 2m 5s · 83 calls\n" + "\n" +
                           rule("Token Savings", 33) + "\n" +
                           "  Total tokens processed:      5000000\n"
                           "  Total tokens saved:          1250000  (25.0%)\n"
                           "    Compression:               1200000\n"
                           "    Loop detection:              50000\n"
                           "  Calls blocked:                     7\n"
                           "  Error calls:                       3\n"
                           "  Cache hits:                        0\n"
                           "  Est. cost saved:             $0.3125\n" +
                           "\n" + rule("Top Tools by Savings", 26) + "\n" +
                           "  Tool                  Calls  Processed      Saved   Ratio    Blkd\n"
                           "  " +
                           std::string(66, '-') + "\n" +
                           "  Read                     12       2.5M       1.0M     40%       0\n"
                           "  evil\xEF\xBF\xBD[2J                  9       1.1M    1000.0K     90%       0\n"
                           "  WebFetch                 30     140.0K      70.0K     50%       1\n"
                           "  Glob                      6       5.0K       2.5K     50%       0\n"
                           "  mcp__x                    2       4.0K       1.0K     25%       0\n"
                           "  Bash                     40    1000.0K        999     25%       2\n"
                           "  Edit                      1       1.0K        999       —       0\n"
                           "  Task                      3       1.0K        999       —       1\n"
                           "  Grep                      3        999        100     10%       0\n"
                           "  Write                     1         50          5       —       0\n" +
                           "\n" + rule("Waste Analysis", 32) + "\n" +
                           "  Uncompressible content:           321 (2 calls)\n" + "\n" + rule("Self-Healing", 32) +
                           "\n" +
                           "  Mutation attempts:     14\n"
                           "  Successful:            10\n"
                           "  Success rate:       71.4%\n"
                           "\n"
                           "    Read                   5/  5 ( 100%)\n"
                           "    Edit                   4/  5 (  80%)\n"
                           "    Bash                   1/  2 (  50%)\n"
                           "    Grep                   0/  2 (   0%)\n"
                           "\n")
        << word;
  }
}

TEST_F(StatusReportTest, ReportOfAnIdleProxyWithUnansweredAndMistypedReplies) {
  // No attribution route (404), learning without a "stats" object.
  start_fake({{"FAKE_PROXY_HEALTH", R"({"uptime_seconds":"soon"})"}, {"FAKE_PROXY_LEARNING", R"({"stats":"oops"})"}});
  auto run = tolvark({"report", "--port", port_text()});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "\n" + box("TOLVARK REPORT") + "\n" + "  v0.5.0 · 0s · 0 calls\n" + "\n" +
                         rule("Token Savings", 33) + "\n" +
                         "  Total tokens processed:            0\n"
                         "  Total tokens saved:                0  (0.0%)\n"
                         "    Compression:                     0\n"
                         "    Loop detection:                  0\n"
                         "  Calls blocked:                     0\n"
                         "  Error calls:                       0\n"
                         "  Cache hits:                        0\n"
                         "  Est. cost saved:             $0.0000\n"
                         "\n");
}

TEST_F(StatusReportTest, ReportOfAStoppedProxy) {
  // With nothing on the port, report exits 1 with a two-line error that suggests `tolvark init`.
  auto run = tolvark({"report", "--port", port_text()});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "  Error: proxy not running on port " + port_text() + ".\n  Start it with:  tolvark init\n");
}

}  // namespace
}  // namespace tolvark::cli
