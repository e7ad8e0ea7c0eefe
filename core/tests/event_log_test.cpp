/*
 * Checks the JSON line form of a ToolCallEvent, the bounded queue that carries events between
 * threads, and the writer that drains the queue into a newline-delimited file. The writer runs
 * until every sender is gone and the queue is empty, so the tests drop the last sender before
 * joining its thread. A failed open is reported on stderr and makes the queue refuse later events.
 */
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/json/reader.h"
#include "tolvark/event_log_writer.h"
#include "tolvark/tool_call_event.h"

namespace tolvark {
namespace {

namespace fs = std::filesystem;

TEST(ToolCallEventJson, KeyOrderAndValueForms) {
  struct Case {
    ToolCallEvent event;
    std::string json;
  };
  // In order the fields are timestamp, session id, agent id, tool name, arguments hash, verdict,
  // compression ratio, original and compressed token counts, tilt index and latency in
  // microseconds.
  ToolCallEvent full{1700000000123, "s1", "agent", "read_file", std::string(64, 'a'), "allow", 0.75, 400, 100, 0.5, 42};
  // Fields left unset serialize as null, while timestamp and latency_us serialize as 0.
  ToolCallEvent empty;
  empty.tool_name = "q\"uote\nline";
  empty.verdict = "block";
  empty.compression_ratio = 1.0;
  // A NaN tilt index has no JSON number form and is written as null.
  empty.tilt_index = std::nan("");
  // The expected texts fix the key order, the escaping of the quote and the line feed, and that
  // 1.0 keeps its ".0".
  const Case cases[] = {
      {full,
       "{\"timestamp\":1700000000123,\"session_id\":\"s1\",\"agent_id\":\"agent\",\"tool_name\":\"read_file\","
       "\"args_hash\":\"" + std::string(64, 'a') +
           "\",\"verdict\":\"allow\",\"compression_ratio\":0.75,\"original_tokens\":400,"
           "\"compressed_tokens\":100,\"tilt_index\":0.5,\"latency_us\":42}"},
      {empty,
       "{\"timestamp\":0,\"session_id\":null,\"agent_id\":null,\"tool_name\":\"q\\\"uote\\nline\","
       "\"args_hash\":null,\"verdict\":\"block\",\"compression_ratio\":1.0,\"original_tokens\":null,"
       "\"compressed_tokens\":null,\"tilt_index\":null,\"latency_us\":0}"},
  };
  for (const auto& c : cases) {
    std::string out;
    event_to_json(c.event, out);
    EXPECT_EQ(out, c.json);
  }
}

class EventLogWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory name joins the process id and the test name, so parallel runs and separate
    // tests do not share files; it is wiped before and after each test.
    dir_ = fs::temp_directory_path() / ("tolvark-events-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string read(const fs::path& path) {
    // Binary mode returns the bytes as written, with no line-ending translation.
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
  }

  static ToolCallEvent event(std::uint64_t n) {
    ToolCallEvent e;
    // The timestamp doubles as a sequence number for the order checks.
    e.timestamp = n;
    e.tool_name = "tool";
    e.verdict = "allow";
    return e;
  }

  fs::path dir_;
};

TEST_F(EventLogWriterTest, FullQueueDropsAndFileGetsWholeLinesInOrder) {
  auto path = dir_ / "events.ndjson";
  auto [sender, receiver] = make_bounded_queue<ToolCallEvent>(kEventQueueCapacity);
  int accepted = 0;
  // Every send happens before the writer starts, so try_send returns false once the queue holds
  // kEventQueueCapacity events: 4096 of 5000 are accepted and the rest are dropped without
  // blocking.
  for (int i = 0; i < 5000; ++i) accepted += sender.try_send(event(i));
  EXPECT_EQ(accepted, 4096);
  std::thread writer(event_log_writer, std::move(receiver), path.string());
  { auto gone = std::move(sender); }  // last sender gone: the writer drains and ends
  writer.join();

  std::istringstream lines(read(path));
  std::string line;
  std::uint64_t expected = 0;
  while (std::getline(lines, line)) {
    auto value = json::parse_json(line);
    ASSERT_TRUE(value.ok()) << line;
    // Every line must parse on its own, and the timestamps must run 0, 1, ..., 4095 with no gaps.
    EXPECT_EQ(value->at("timestamp").as_int64(), static_cast<std::int64_t>(expected));
    ++expected;
  }
  EXPECT_EQ(expected, 4096u);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The log file is created readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(EventLogWriterTest, KeepsEarlierLinesAndEndsACutLine) {
  auto path = dir_ / "events.ndjson";
  // The file already ends in a line that has no line feed.
  std::ofstream(path) << "{\"old\":1}\n{\"cut\":";
  auto [sender, receiver] = make_bounded_queue<ToolCallEvent>(8);
  ASSERT_TRUE(sender.try_send(event(7)));
  std::thread writer(event_log_writer, std::move(receiver), path.string());
  { auto gone = std::move(sender); }
  writer.join();
  std::string expected_line;
  event_to_json(event(7), expected_line);
  // The writer appends rather than truncating. It first ends the cut line with a line feed, so the
  // new event starts its own line.
  EXPECT_EQ(read(path), "{\"old\":1}\n{\"cut\":\n" + expected_line + "\n");
}

TEST_F(EventLogWriterTest, OpenFailureReportsAndLaterEventsAreDropped) {
  struct Case {
    std::string name;
    fs::path path;
  };
  fs::create_symlink(dir_ / "target", dir_ / "link");
  fs::create_directory(dir_ / "a-directory");
  const Case cases[] = {
      {"missing folder", dir_ / "missing" / "events.ndjson"},
      {"symbolic link", dir_ / "link"},
      {"directory", dir_ / "a-directory"},
  };
  for (const auto& c : cases) {
    auto [sender, receiver] = make_bounded_queue<ToolCallEvent>(8);
    ::testing::internal::CaptureStderr();
    // Called on this thread, it returns once the open fails, destroying its receiver.
    event_log_writer(std::move(receiver), c.path.string());
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("[tolvark] Failed to open event log at " + c.path.string() + ": ", 0), 0u) << c.name << err;
    EXPECT_EQ(err.back(), '\n');
    // With the receiver gone, the sender that is still held refuses events.
    EXPECT_FALSE(sender.try_send(event(1))) << c.name;
  }
  // The link's target must not be created, so the writer does not open through the symbolic link.
  EXPECT_FALSE(fs::exists(dir_ / "target"));
}

TEST(BoundedQueue, ReceiverSeesEndOnlyAfterLastSender) {
  auto [sender, receiver] = make_bounded_queue<int>(2);
  auto copy = sender;
  EXPECT_TRUE(sender.try_send(1));
  EXPECT_TRUE(copy.try_send(2));
  // Both copies of the sender share the capacity of 2, so the third send is refused.
  EXPECT_FALSE(copy.try_send(3));
  { auto gone = std::move(sender); }
  EXPECT_EQ(receiver.receive(), 1);
  EXPECT_EQ(receiver.receive(), 2);
  // Dropping the first sender does not end the queue while the copy lives. The copy moves into the
  // lambda and is destroyed when the thread finishes, after sending 4.
  std::thread late([copy = std::move(copy)]() mutable { copy.try_send(4); });
  late.join();
  EXPECT_EQ(receiver.receive(), 4);
  // Only after the last sender is gone and the queue is drained does receive return nullopt.
  EXPECT_EQ(receiver.receive(), std::nullopt);
}

TEST(BoundedQueue, ReplacedReceiverAndMovedSenderRefuse) {
  auto [sender, receiver] = make_bounded_queue<int>(2);
  auto [other_sender, other_receiver] = make_bounded_queue<int>(2);
  // The move assignment destroys the first queue's receiver.
  receiver = std::move(other_receiver);  // the first queue has no receiver now
  EXPECT_FALSE(sender.try_send(1));
  EXPECT_TRUE(other_sender.try_send(2));
  EXPECT_EQ(receiver.receive(), 2);
  auto taken = std::move(other_sender);
  EXPECT_FALSE(other_sender.try_send(3));  // NOLINT(bugprone-use-after-move): moved-from refuses
  EXPECT_TRUE(taken.try_send(4));
}

}  // namespace
}  // namespace tolvark
