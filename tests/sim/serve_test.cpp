// vitreo-sim serve as a process, through httplib's client: the API's answers, what it refuses (with the
// server still serving), a port in use, and how it ends. The page itself is tested in a browser (tests/web/).
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cg/codec.h"
#include "commands.h"
#include "support/channel.h"
#include "temp_dir.h"

// Starts the simulator's server as a child process on a free local port, then talks to it over
// HTTP or raw sockets and checks status codes, bodies and exit status. The port is learned from
// the first line the child prints, so a request can be sent only after that line has been read.
// The fixture keeps one server and one client per test, and kills the server at the end unless the
// test has already ended it. Refused requests are followed by a normal one, to show that the
// server survived them.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A page line about as long as a command body may be.
constexpr size_t kLongLine = (size_t(1) << 20) - 100;

class ServeTest : public TempDirTest {
 protected:
  struct Server {
    pid_t pid = 0;
    int port = 0;
    // The error text is collected only when no first line came; otherwise it stays empty.
    std::string firstLine, errors;
  };

  // Starts `vitreo-sim serve ARGS` with TMPDIR inside the test's folder; returns once it printed its first
  // line or ended.
  Server start(std::vector<std::string> args) {
    fs::create_directories(dir / "tmp");
    int out[2], err[2];
    EXPECT_EQ(pipe(out), 0);
    EXPECT_EQ(pipe(err), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    std::vector<std::string> words{VITREO_SIM, "serve"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<std::string> env{"TMPDIR=" + (dir / "tmp").string()};
    for (char** e = environ; *e; ++e)
      if (!std::string(*e).starts_with("TMPDIR=")) env.push_back(*e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    Server server;
    EXPECT_EQ(posix_spawn(&server.pid, VITREO_SIM, &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') server.firstLine += c;
    close(out[0]);
    if (server.firstLine.empty()) {
      char buffer[4096];
      for (ssize_t n; (n = read(err[0], buffer, sizeof buffer)) > 0;) server.errors.append(buffer, n);
    }
    close(err[0]);
    auto colon = server.firstLine.rfind(':');
    if (server.firstLine.starts_with("serving http://") && colon != std::string::npos)
      server.port = std::stoi(server.firstLine.substr(colon + 1));
    return server;
  }

  // A raw connection to the server (IPv4 loopback), with a time limit on each read and write.
  int connectRaw(int seconds = 5) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    timeval limit{seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(server_.port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
  }

  // Writes `bytes` (what the server takes of them) and reads until the server closes or the time is up.
  std::string exchange(const std::string& bytes, int seconds = 5) {
    int fd = connectRaw(seconds);
    for (size_t sent = 0; sent < bytes.size();) {
      ssize_t n = write(fd, bytes.data() + sent, bytes.size() - sent);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    std::string answer;
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) answer.append(buffer, n);
    close(fd);
    return answer;
  }

  std::string hostLine() const { return "Host: 127.0.0.1:" + std::to_string(server_.port) + "\r\n"; }

  // Signal 0 sends nothing and just waits for the process to end by itself. The result is the raw
  // wait status, to be read with the WIFEXITED family, and the pid is no longer valid afterwards.
  static int finish(pid_t pid, int signal) {
    if (signal) kill(pid, signal);
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
  }

  void TearDown() override {
    // A zero pid means nothing is left to end. The check matters, since kill with pid 0 would
    // signal the test's own process group.
    if (server_.pid) finish(server_.pid, SIGKILL);
    TempDirTest::TearDown();
  }

  void startServing() {
    // A refused body is not read: writing the rest of it may meet a closed connection.
    signal(SIGPIPE, SIG_IGN);
    // Port 0 lets the system choose a free port, so tests running side by side do not collide.
    server_ = start({"--port", "0"});
    ASSERT_GT(server_.port, 0) << server_.firstLine << server_.errors;
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_.port);
    client_->set_read_timeout(30s);
  }

  // The server still answers.
  void expectServing() {
    auto state = client_->Get("/api/state");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->status, 200);
    EXPECT_NE(state->body.find("\"springboardStarts\": "), std::string::npos);
  }

  httplib::Result command(const std::string& body, httplib::Headers headers = {}) {
    return client_->Post("/api/command", headers, body, "application/json");
  }

  Server server_;
  std::unique_ptr<httplib::Client> client_;
};

// The cases run in order against one session: the first sets 0.3, the third finds it, and the
// failed expectation of 0.5 still reports 0.3 after the refused nan.
TEST_F(ServeTest, CommandsRunAsScenarioLinesAndAnswerAsTheDesignSays) {
  startServing();
  struct Case {
    std::string body;
    int status;
    std::string answer;  // the whole body, or a part of it for "ok" answers
  } cases[] = {
      {R"({"line": "set blurslid 0.3"})", 200, R"({"ok": true, "output": [], "frame": )"},
      {R"({"line": "print hello there"})", 200, R"({"ok": true, "output": ["hello there"], )"},
      {R"({"line": "expect settings.blurAlpha == 0.3"})", 200, R"({"ok": true, "output": [], )"},
      {R"({"line": "frobnicate"})", 400, R"({"ok": false, "error": "unknown command \"frobnicate\""})"},
      {R"({"line": "set blurslid nan"})", 400,
       R"({"ok": false, "error": "the slider for \"blurslid\" takes a number, not \"nan\""})"},
      {R"({"line": "expect settings.blurAlpha == 0.5"})", 400,
       R"({"ok": false, "error": "expected settings.blurAlpha == 0.5, found 0.3"})"},
      {R"({"line": "render shot.png"})", 403,
       R"({"ok": false, "error": "\"render\" names a file on the host: the page cannot run it"})"},
      {R"({"line": "nowplaying /etc/passwd"})", 403,
       R"x({"ok": false, "error": "nowplaying of a file on the host: the page cannot run it (upload the picture instead)"})x"},
      {R"({"line": "store-file /etc/passwd"})", 403, R"({"ok": false, "error": "\"store-file\" names)"},
      {R"({"line": "device /"})", 403, R"({"ok": false, "error": "\"device\" names)"},
      {R"({"line": "install-tweak /tmp/a.dylib"})", 403,
       R"({"ok": false, "error": "\"install-tweak\" names)"},
      {R"({"line": "lock\nrender x.png"})", 400, R"({"ok": false, "error": "one line at a time"})"},
      {R"({"line": 7})", 400, R"({"ok": false, "error": "the body is JSON)"},
      {R"(not json)", 400, R"({"ok": false, "error": "the body is JSON)"},
  };
  for (const Case& c : cases) {
    auto answer = command(c.body);
    ASSERT_TRUE(answer) << c.body;
    EXPECT_EQ(answer->status, c.status) << c.body << " → " << answer->body;
    // Comparing only as many characters as the expected text has lets a case leave out the parts
    // that vary, such as the frame number.
    EXPECT_EQ(answer->body.substr(0, c.answer.size()), c.answer) << c.body;
  }
  auto state = client_->Get("/api/state");
  ASSERT_TRUE(state);
  EXPECT_NE(state->body.find(R"("blurAlpha": 0.3)"), std::string::npos) << state->body;
  // The session as a scenario holds the lines that ran, and no refused ones.
  auto saved = client_->Get("/api/scenario");
  ASSERT_TRUE(saved);
  // In a raw string \n is a backslash and an n, which is how the JSON body spells a line break
  // inside the scenario text.
  EXPECT_NE(saved->body.find(R"(boot\nlock\nscroll 0\n)"), std::string::npos) << saved->body;
  EXPECT_NE(saved->body.find(R"(\nset blurslid 0.3\n)"), std::string::npos);
  EXPECT_EQ(saved->body.find("frobnicate"), std::string::npos);
  // Covers both refused forms, the plain render line and the one hidden behind a line break after
  // lock.
  EXPECT_EQ(saved->body.find("render"), std::string::npos);
  auto png = client_->Get("/api/screen.png");
  ASSERT_TRUE(png);
  EXPECT_EQ(png->get_header_value("Content-Type"), "image/png");
  // A PNG file starts with one non-text byte, then these three letters.
  EXPECT_EQ(png->body.substr(1, 3), "PNG");
  auto frame = client_->Get("/api/frame.jpg");
  ASSERT_TRUE(frame);
  // FF D8 is the marker that opens a JPEG stream.
  EXPECT_EQ(frame->body.substr(0, 2), "\xFF\xD8");
  // A request for the frame after this one waits for it: the unlock that follows makes it.
  const std::string number = frame->get_header_value("X-Frame");
  // The waiting request needs its own client, because the first one must stay free to send the
  // unlock meanwhile.
  httplib::Client other("127.0.0.1", server_.port);
  other.set_read_timeout(30s);
  // Filled by the thread and read only after the join, so it needs no lock.
  std::optional<httplib::Result> next;
  std::thread waiting([&] { next.emplace(other.Get("/api/frame.jpg?after=" + number)); });
  // Gives the waiting request time to reach the server before the unlock makes a new frame.
  std::this_thread::sleep_for(200ms);
  auto unlocked = command(R"({"line": "unlock"})");
  waiting.join();
  // Checks in turn that the unlock was answered, that the thread stored a result, and that this
  // result holds a response.
  ASSERT_TRUE(unlocked && next && *next);
  EXPECT_EQ(unlocked->status, 200);
  // Compared as numbers, since as text "10" would sort before "9".
  EXPECT_GT(std::stoull((*next)->get_header_value("X-Frame")), std::stoull(number));
  EXPECT_EQ((*next)->body.substr(0, 2), "\xFF\xD8");
  auto malformed = client_->Get("/api/frame.jpg?after=soon");
  ASSERT_TRUE(malformed);
  EXPECT_EQ(malformed->status, 400);
}

// The live view makes a frame only for a line that can change the screen: every row that only looks, run
// as its example, leaves the frame and the state as they were and has no frame's time in its Server-Timing,
// while a line that changes the screen makes one. The page's event stream then gives what changed since the
// frame it shows, as exact pixels in their place, and the whole frame to a page further behind.
TEST_F(ServeTest, OnlyALineThatCanChangeTheScreenMakesAFrameAndThePageGetsWhatChanged) {
  startServing();
  auto run = [&](const std::string& line) {
    auto answer = command(nlohmann::json{{"line", line}}.dump());
    EXPECT_TRUE(answer) << line;
    return answer;
  };
  auto frameNumber = [&] {
    auto whole = client_->Get("/api/frame.jpg");
    EXPECT_TRUE(whole && whole->status == 200);
    return whole ? std::stoull(whole->get_header_value("X-Frame")) : 0;
  };
  auto stateWithoutClock = [&] {
    auto state = client_->Get("/api/state");
    EXPECT_TRUE(state);
    auto parsed = nlohmann::json::parse(state ? state->body : "{}");
    parsed.erase("clock");
    return parsed;
  };
  const auto before = frameNumber();
  const auto stateBefore = stateWithoutClock();
  int looked = 0;
  for (const sim::CommandRow& row : sim::commandTable()) {
    if (!row.onlyLooks || sim::pageRefusal(std::string(row.example))) continue;
    auto answer = run(std::string(row.example));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->get_header_value("Server-Timing").find("frame;"), std::string::npos) << row.example;
    if (answer->status == 200) {
      EXPECT_EQ(nlohmann::json::parse(answer->body)["frame"], before) << row.example;
    }
    ++looked;
  }
  EXPECT_GE(looked, 3);  // print, dump and expect at least
  EXPECT_EQ(frameNumber(), before);
  EXPECT_EQ(stateWithoutClock(), stateBefore);

  auto unlocked = run("unlock");
  ASSERT_TRUE(unlocked);
  ASSERT_EQ(unlocked->status, 200) << unlocked->body;
  EXPECT_NE(unlocked->get_header_value("Server-Timing").find("frame;dur="), std::string::npos);
  EXPECT_GT(nlohmann::json::parse(unlocked->body)["frame"], before);

  // The pane on the screen, still; then a move of its slider changes its value's label alone.
  for (const char* line : {"wait 1", "open settings", "tap Vitreo", "wait 1"}) {
    auto answer = run(line);
    ASSERT_TRUE(answer && answer->status == 200) << line << ": " << (answer ? answer->body : "");
  }
  std::this_thread::sleep_for(1500ms);  // the ticker's frames of the pane's push are all made
  const std::string session = nlohmann::json::parse(run("print still")->body)["session"];
  const auto shown = frameNumber();
  // The first frame event of the page's stream, for a page that shows frame `from`.
  auto firstFrameEvent = [&](uint64_t from, const std::function<void()>& meanwhile) {
    httplib::Client page("127.0.0.1", server_.port);
    page.set_read_timeout(30s);
    std::string stream;
    auto whole = [&stream] {
      size_t at = stream.find("event: frame\n");
      return at != std::string::npos && stream.find("\n\n", at) != std::string::npos;
    };
    std::thread watching([&] {
      page.Get("/api/events?frames=1", {{"Last-Event-ID", session + "/" + std::to_string(from)}},
               [&](const char* data, size_t length) {
                 stream.append(data, length);
                 return !whole();
               });
    });
    std::this_thread::sleep_for(200ms);
    meanwhile();
    watching.join();
    EXPECT_TRUE(whole()) << stream;
    size_t data = stream.find("data: ", stream.find("event: frame\n"));
    return nlohmann::json::parse(stream.substr(data + 6, stream.find("\n\n", data) - data - 6));
  };
  const auto patch = firstFrameEvent(shown, [&] {
    auto set = run("set blurslid 0.5");
    ASSERT_TRUE(set && set->status == 200);
  });
  EXPECT_EQ(patch["frame"], shown + 1);
  EXPECT_EQ(patch["session"], session);
  const int x = patch["rect"][0], y = patch["rect"][1], width = patch["rect"][2], height = patch["rect"][3];
  const int fullWidth = patch["size"][0], fullHeight = patch["size"][1];
  EXPECT_EQ(fullWidth, 375);
  EXPECT_EQ(fullHeight, 812);
  ASSERT_GT(width * height, 0);
  EXPECT_LT(width * height * 8, fullWidth * fullHeight);
  EXPECT_EQ(patch["type"], "application/octet-stream");
  const auto rows = sim::fromBase64(patch["bytes"].get<std::string>());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), size_t(width) * size_t(height) * 4);
  // The patch is the exact screen at the phone's point size: each pixel the rounded mean of its 3 × 3 block.
  auto png = client_->Get("/api/screen.png");
  ASSERT_TRUE(png && png->status == 200);
  auto screen = cg::codec::decode({reinterpret_cast<const uint8_t*>(png->body.data()), png->body.size()});
  ASSERT_TRUE(screen);
  ASSERT_EQ(screen->width(), fullWidth * 3);
  int wrong = 0;
  for (int py = 0; py < height; ++py)
    for (int px = 0; px < width; ++px)
      for (int c = 0; c < 4; ++c) {
        int sum = 0;
        for (int dy = 0; dy < 3; ++dy)
          for (int dx = 0; dx < 3; ++dx)
            sum += screen->bitmap().row((y + py) * 3 + dy)[((x + px) * 3 + dx) * 4 + c];
        wrong += uint8_t((*rows)[(size_t(py) * size_t(width) + size_t(px)) * 4 + size_t(c)]) != (sum + 4) / 9;
      }
  EXPECT_EQ(wrong, 0);
  // A page two frames behind gets the whole frame at once.
  const auto behind = firstFrameEvent(shown - 1, [] {});
  EXPECT_EQ(behind["frame"], shown + 1);
  EXPECT_EQ(behind["rect"], nlohmann::json::array({0, 0, 375, 812}));
  EXPECT_EQ(behind["type"], "image/jpeg");
}

TEST_F(ServeTest, RefusesWhatAnotherSiteOrABrokenClientSendsAndGoesOnServing) {
  startServing();
  std::string port = std::to_string(server_.port);
  struct Case {
    const char* what;
    std::function<httplib::Result()> send;
    int status;
  } cases[] = {
      {"a foreign Host",
       [&] {
         return client_->Get("/api/state", {{"Host", "attacker.example:" + port}});
       },
       403},
      {"a foreign Origin",
       [&] {
         return command(R"({"line": "lock"})", {{"Origin", "http://attacker.example"}});
       },
       403},
      {"the page's Origin is fine",
       [&] {
         return command(R"({"line": "lock"})", {{"Origin", "http://127.0.0.1:" + port}});
       },
       200},
      {"artwork that is not a picture",
       [&] { return client_->Post("/api/artwork", std::string("GIF89a"), "image/gif"); }, 400},
      {"no such page", [&] { return client_->Get("/nothing/here"); }, 404},
  };
  for (const Case& c : cases) {
    auto answer = c.send();
    ASSERT_TRUE(answer) << c.what;
    EXPECT_EQ(answer->status, c.status) << c.what << ": " << answer->body;
    expectServing();
  }
  // Bodies declared bigger than their bound are refused before they are sent, and bytes that are not HTTP.
  auto post = [&](const std::string& path, size_t length) {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + port +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  };
  struct Raw {
    std::string bytes, answer;  // the answer's start, or empty when the server may just close
  } raws[] = {
      {post("/api/command", (1 << 20) + 1), "HTTP/1.1 413"},
      {post("/api/artwork", (16 << 20) + 1), "HTTP/1.1 413"},
      {std::string("\x01\x02\x03 garbage\r\n\r\n"), ""},
      {"GET\r\n\r\n", ""},
      {"POST /api/command HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nContent-Length: x\r\n\r\n", ""},
      // The first of two Host headers must not decide which site this is.
      {"GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nHost: attacker.example\r\n\r\n",
       "HTTP/1.1 400"},
      {"POST /api/artwork HTTP/1.1\r\nHost: 127.0.0.1:" + port +
           "\r\nContent-Type: multipart/form-data; boundary=x\r\nContent-Length: 40\r\n\r\n"
           "--x\r\nContent-Type: image/png\r\n\r\n\x89PNG\r\n--x--",
       "HTTP/1.1 415"},
      // A browser that leaves the Origin out still says where the request came from.
      {"POST /api/command HTTP/1.1\r\nHost: 127.0.0.1:" + port +
           "\r\nSec-Fetch-Site: cross-site\r\nContent-Length: 16\r\n\r\n{\"line\": \"lock\"}",
       "HTTP/1.1 403"},
      {"POST /api/command HTTP/1.1\r\nHost: 127.0.0.1:" + port +
           "\r\nSec-Fetch-Site: same-origin\r\nContent-Length: 16\r\n\r\n{\"line\": \"lock\"}",
       "HTTP/1.1 200"},
  };
  for (const Raw& raw : raws) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(server_.port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(write(fd, raw.bytes.data(), raw.bytes.size()), static_cast<ssize_t>(raw.bytes.size()));
    char reply[64] = {};
    ssize_t n = read(fd, reply, sizeof reply - 1);
    close(fd);
    std::string answer(reply, n > 0 ? n : 0);
    if (!raw.answer.empty()) {
      EXPECT_EQ(answer.substr(0, raw.answer.size()), raw.answer) << raw.bytes.substr(0, 40);
    } else if (n > 0) {
      EXPECT_EQ(answer.substr(0, 10), "HTTP/1.1 4") << answer;
    }
    expectServing();
  }
}

TEST_F(ServeTest, ReadsNoHeaderPastItsBoundAndNoBodyWhereNoRouteTakesOne) {
  startServing();
  const std::string host = hostLine();
  const std::string huge(size_t(256) << 10, 'a');
  std::string filled = "GET /api/state HTTP/1.1\r\n" + host;
  for (int i = 0; i < 6; ++i)
    filled += "X-Fill-" + std::to_string(i) + ": " + std::string(6 << 10, 'b') + "\r\n";
  struct Case {
    const char* what;
    std::string bytes, status;  // the answer's status; the server answers without the rest being sent
  } cases[] = {
      {"a request line past its bound", "GET /" + huge, "431"},
      {"a header past its bound", "GET /api/state HTTP/1.1\r\n" + host + "X-Long: " + huge, "431"},
      {"headers past their total", filled + "\r\n", "431"},
      {"a target past its bound", "GET /" + std::string(9 << 10, 'c') + " HTTP/1.1\r\n" + host + "\r\n",
       "414"},
      {"a chunked body where no route reads one",
       "POST /nothing HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n", "404"},
      {"a declared body where no route reads one",
       "POST /nothing HTTP/1.1\r\n" + host + "Content-Length: 1073741824\r\n\r\n", "404"},
      {"a compressed body where no route reads one",
       "POST /nothing HTTP/1.1\r\n" + host +
           "Content-Encoding: gzip\r\nContent-Length: 1048576\r\n\r\n\x1f\x8b\x08",
       "404"},
      {"a body with a method the path does not take",
       "PUT /api/state HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n", "405"},
      {"a body where a route takes none",
       "GET /api/state HTTP/1.1\r\n" + host + "Content-Length: 1048576\r\n\r\n", "400"},
      {"a compressed command, which is not inflated",
       "POST /api/command HTTP/1.1\r\n" + host +
           "Content-Encoding: gzip\r\nContent-Length: 1048576\r\n\r\n\x1f\x8b",
       "415"},
  };
  for (const Case& c : cases) {
    std::string answer = exchange(c.bytes);
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 " + c.status) << c.what << ": " << answer.substr(0, 200);
    expectServing();
  }
}

TEST_F(ServeTest, HeldAndSlowConnectionsKeepNoAnswerFromAnyoneAndACutBodyNeverRuns) {
  startServing();
  client_->set_read_timeout(5s);
  const std::string host = hostLine();
  // More clients sending a header a byte a second than the server keeps connections; event streams and frame
  // waits never read.
  const std::string slowHeader = "GET /api/state HTTP/1.1\r\n";
  std::vector<int> slow, waiting;
  for (int i = 0; i < 300; ++i) slow.push_back(connectRaw());
  for (int i = 0; i < 80; ++i) {
    int fd = connectRaw();
    std::string request = std::string(i < 40 ? "GET /api/events" : "GET /api/frame.jpg?after=1000000") +
                          " HTTP/1.1\r\n" + host + "\r\n";
    EXPECT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    waiting.push_back(fd);
  }
  // A command whose body is cut short: 100 bytes declared, 24 sent, then nothing.
  int cut = connectRaw();
  std::string cutRequest = "POST /api/command HTTP/1.1\r\n" + host +
                           "Content-Type: application/json\r\nContent-Length: 100\r\n\r\n"
                           R"({"line": "unlock"}      )";
  EXPECT_EQ(write(cut, cutRequest.data(), cutRequest.size()), static_cast<ssize_t>(cutRequest.size()));
  for (size_t second = 0; second < 6; ++second) {
    for (int fd : slow) (void)!write(fd, &slowHeader[second], 1);
    expectServing();
    auto answer = command(R"({"line": "print still here"})");
    ASSERT_TRUE(answer) << "second " << second;
    EXPECT_EQ(answer->status, 200);
    std::this_thread::sleep_for(1s);
  }
  auto locked = command(R"({"line": "expect locked == true"})");
  ASSERT_TRUE(locked);
  EXPECT_EQ(locked->status, 200) << "the cut body ran: " << locked->body;
  // The held requests of one client are capped: the ones past the cap are told so at once, the rest held.
  int streams = 0, refused = 0;
  for (int fd : waiting) {
    char reply[64] = {};
    ssize_t n = recv(fd, reply, sizeof reply - 1, MSG_DONTWAIT);
    std::string answer(reply, n > 0 ? n : 0);
    if (answer.starts_with("HTTP/1.1 200")) ++streams;
    if (answer.starts_with("HTTP/1.1 429")) ++refused;
  }
  EXPECT_GT(streams, 0);
  EXPECT_GT(refused, 0);
  // SIGTERM ends it at once, as the signal, with every connection still open.
  int status = finish(server_.pid, SIGTERM);
  server_.pid = 0;
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_TRUE(entries(dir / "tmp").empty());
  for (int fd : slow) close(fd);
  for (int fd : waiting) close(fd);
  close(cut);
}

TEST_F(ServeTest, AClientThatStopsReadingIsDropped) {
  startServing();
  // Requests for frames, one after another on one connection, whose answers are never read: once the socket's
  // buffers are full, the answer that cannot go out within its time ends the connection.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(server_.port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string request = "GET /api/frame.jpg HTTP/1.1\r\n" + hostLine() + "\r\n";
  int sent = 0;
  while (sent < 5000 && send(fd, request.data(), request.size(), MSG_DONTWAIT) == ssize_t(request.size()))
    ++sent;
  std::this_thread::sleep_for(13s);
  expectServing();
  // What the server wrote before it let go, then the end: far fewer answers than were asked for.
  timeval limit{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string answers;
  char buffer[65536];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) answers.append(buffer, n);
  close(fd);
  EXPECT_TRUE(n == 0 || errno == ECONNRESET) << "the connection is still open: " << std::strerror(errno);
  size_t answered = 0;
  for (size_t at = answers.find("HTTP/1.1 200"); at != std::string::npos;
       at = answers.find("HTTP/1.1 200", at + 1))
    ++answered;
  EXPECT_LT(answered, size_t(sent)) << sent << " asked";
}

TEST_F(ServeTest, ServesIpv6LoopbackByTheNameABrowserGivesIt) {
  signal(SIGPIPE, SIG_IGN);
  server_ = start({"--port", "0", "--host", "::1"});
  ASSERT_GT(server_.port, 0) << server_.firstLine << server_.errors;
  const std::string port = std::to_string(server_.port);
  EXPECT_EQ(server_.firstLine, "serving http://[::1]:" + port + "/");
  auto ask = [&](const std::string& host) {
    int fd = socket(AF_INET6, SOCK_STREAM, 0);
    timeval limit{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(static_cast<uint16_t>(server_.port));
    address.sin6_addr = in6addr_loopback;
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    std::string request = "GET /api/state HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    char reply[16] = {};
    ssize_t n = read(fd, reply, 12);
    close(fd);
    return std::string(reply, n > 0 ? n : 0);
  };
  EXPECT_EQ(ask("[::1]:" + port), "HTTP/1.1 200");
  EXPECT_EQ(ask("localhost:" + port), "HTTP/1.1 200");
  EXPECT_EQ(ask("::1:" + port), "HTTP/1.1 403");
  EXPECT_EQ(ask("127.0.0.1:" + port), "HTTP/1.1 403");
}

// An opaque PNG of noise, which compresses to about its pixels' size (3 bytes each); each seed a different
// picture.
std::string noisePng(int side, unsigned seed) {
  std::vector<uint8_t> pixels(size_t(side) * side * 4);
  std::mt19937 random(seed);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = i % 4 == 3 ? 255 : static_cast<uint8_t>(random());
  auto png = cg::codec::encodePng(pixels, side, side, true);
  return std::string(png.begin(), png.end());
}

TEST_F(ServeTest, KeepsOnlyUploadsThatDecodeEachOnceAndAllWithinABound) {
  startServing();
  // The session's folder inside the server's temporary root: what it keeps of the uploads.
  auto kept = [&] {
    std::vector<std::pair<std::string, uintmax_t>> files;
    for (auto& root : fs::directory_iterator(dir / "tmp"))
      for (auto& file : fs::directory_iterator(root.path() / "session"))
        if (file.path().filename().string().starts_with("artwork-"))
          files.emplace_back(file.path().filename().string(), file.file_size());
    std::sort(files.begin(), files.end());
    return files;
  };
  auto upload = [&](const std::string& bytes) { return client_->Post("/api/artwork", bytes, "image/png"); };
  const std::string small = noisePng(64, 1);
  auto cut = upload(small.substr(0, small.size() / 2));
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->status, 400) << cut->body;
  EXPECT_TRUE(kept().empty());
  for (int i = 0; i < 2; ++i) {
    auto answer = upload(small);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200) << answer->body;
  }
  auto once = kept();
  ASSERT_EQ(once.size(), 1u);
  auto saved = client_->Get("/api/scenario");
  ASSERT_TRUE(saved);
  auto session = nlohmann::json::parse(saved->body);
  EXPECT_EQ(session["artwork"], nlohmann::json::array({once[0].first}));
  std::string scenario = session["scenario"];
  std::string line = "\nnowplaying " + once[0].first + "\n";
  size_t first = scenario.find(line);
  EXPECT_NE(first, std::string::npos) << scenario;
  EXPECT_NE(scenario.find(line, first + 1), std::string::npos) << scenario;
  // Big pictures, each different, until their total would pass the bound: then refused, and nothing more
  // kept.
  int refused = 0;
  for (unsigned seed = 2; seed < 8 && !refused; ++seed) {
    auto answer = upload(noisePng(2300, seed));
    ASSERT_TRUE(answer);
    if (answer->status == 413)
      ++refused;
    else
      EXPECT_EQ(answer->status, 200) << answer->body;
  }
  EXPECT_EQ(refused, 1);
  uintmax_t total = 0;
  for (auto& [name, size] : kept()) total += size;
  EXPECT_LE(total, uintmax_t(64) << 20);
  EXPECT_GT(total, uintmax_t(32) << 20);
  expectServing();
}

TEST_F(ServeTest, TheSavedSessionStaysAScenarioThatRunReads) {
  startServing();
  // Lines as long as a command body may be, until the record is full.
  const std::string text(kLongLine, 'x');
  int ran = 0, refused = 0;
  while (!refused && ran < 40) {
    auto answer = command(R"({"line": "print )" + text + R"("})");
    ASSERT_TRUE(answer);
    if (answer->status == 413)
      ++refused;
    else if (answer->status == 200)
      ++ran;
    else
      FAIL() << answer->status << answer->body.substr(0, 200);
  }
  EXPECT_EQ(refused, 1);
  EXPECT_GT(ran, 10);
  auto saved = client_->Get("/api/scenario");
  ASSERT_TRUE(saved);
  fs::path file = dir / "saved.scenario";
  {
    std::ofstream out(file, std::ios::binary);
    out << nlohmann::json::parse(saved->body)["scenario"].get<std::string>();
  }
  std::string run = std::string(VITREO_SIM) + " run " + file.string() + " --out " + (dir / "out").string() +
                    " >/dev/null 2>" + (dir / "run.err").string();
  int status = std::system(run.c_str());
  std::ifstream errors(dir / "run.err");
  std::string said((std::istreambuf_iterator<char>(errors)), {});
  EXPECT_EQ(status, 0) << said;
}

TEST_F(ServeTest, ASnapshotChecksTheScreenAndTheArchiveRunsAsUnpacked) {
  startServing();
  auto lock = command(R"({"line": "lock"})");
  ASSERT_TRUE(lock);
  ASSERT_EQ(lock->status, 200) << lock->body;
  std::string session = nlohmann::json::parse(lock->body)["session"];
  // A frame wait that names another session (a page open across a restart) is answered with this one's.
  auto frame = client_->Get("/api/frame.jpg?session=not-" + session + "&after=1000000");
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->status, 200);
  EXPECT_EQ(frame->get_header_value("X-Session"), session);

  auto snapshot = client_->Post("/api/snapshot", "", "text/plain");
  ASSERT_TRUE(snapshot);
  ASSERT_EQ(snapshot->status, 200) << snapshot->body;
  EXPECT_EQ(nlohmann::json::parse(snapshot->body)["line"], "expect-screen snapshot-1.png");
  auto archive = client_->Get("/api/session.tar.gz");
  ASSERT_TRUE(archive);
  ASSERT_EQ(archive->status, 200) << archive->body;
  EXPECT_EQ(archive->get_header_value("Content-Type"), "application/gzip");
  {
    std::ofstream out(dir / "session.tar.gz", std::ios::binary);
    out << archive->body;
  }
  fs::create_directories(dir / "unpacked");
  std::string unpack = "tar -xzf " + (dir / "session.tar.gz").string() + " -C " + (dir / "unpacked").string();
  ASSERT_EQ(std::system(unpack.c_str()), 0);
  fs::path folder = dir / "unpacked" / "vitreo-session";
  std::ifstream scenario(folder / "session.scenario");
  std::string text((std::istreambuf_iterator<char>(scenario)), {});
  EXPECT_NE(text.find("\nlock\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nexpect-screen snapshot-1.png\n"), std::string::npos) << text;
  EXPECT_TRUE(fs::is_regular_file(folder / "snapshot-1.png"));
  // The saved session replays on a device of its own, the snapshot holding.
  std::string test =
      std::string(VITREO_SIM) + " test " + folder.string() + " >" + (dir / "test.out").string() + " 2>&1";
  int status = std::system(test.c_str());
  std::ifstream said(dir / "test.out");
  std::string output((std::istreambuf_iterator<char>(said)), {});
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("1 passed, 0 failed"), std::string::npos) << output;
}

TEST_F(ServeTest, APortInUseIsOneClearErrorAndSigtermLeavesNothing) {
  startServing();
  // This start returns once the child has closed its output, with the error text collected because
  // no serving line came.
  Server second = start({"--port", std::to_string(server_.port)});
  EXPECT_EQ(second.port, 0);
  // The second server must exit by itself, so no signal is sent. It is waited for here because the
  // teardown knows only the first one.
  int status = finish(second.pid, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
  EXPECT_EQ(second.errors, "vitreo-sim: cannot serve on 127.0.0.1:" + std::to_string(server_.port) +
                               ": the port is in use (choose another with --port)\n");
  expectServing();

  status = finish(server_.pid, SIGTERM);
  // Cleared because the process has been reaped: the teardown would otherwise signal a pid that
  // the system may have given to another process.
  server_.pid = 0;
  // The status must show death by the signal itself, not an ordinary exit code, even though the
  // temporary files are removed first.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  // The temporary root and the session's files are gone, and with them the apps' process table.
  EXPECT_TRUE(entries(dir / "tmp").empty());
}

}  // namespace
