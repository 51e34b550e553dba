// vitreo-sim serve as a process, through httplib's client: the API's answers, what it refuses (with the
// server still serving), a port in use, and how it ends. The page itself is tested in a browser (tests/web/).
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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
    // The child needs only the write ends, which are now its stdout and stderr.
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    std::vector<std::string> words{VITREO_SIM, "serve"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers lead into the strings of the vector, so it must not change until the spawn is
    // done.
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<std::string> env{"TMPDIR=" + (dir / "tmp").string()};
    // The inherited TMPDIR is dropped, so the child sees a single value, the test's own.
    for (char** e = environ; *e; ++e)
      if (!std::string(*e).starts_with("TMPDIR=")) env.push_back(*e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    Server server;
    EXPECT_EQ(posix_spawn(&server.pid, VITREO_SIM, &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its write ends: while it held them, the reads below would never see
    // end of file from a child that had ended.
    close(out[1]);
    close(err[1]);
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') server.firstLine += c;
    close(out[0]);
    // Reading to the end of stderr would block on a running server, so it happens only when stdout
    // closed without a line, as with a failed start.
    if (server.firstLine.empty()) {
      char buffer[4096];
      for (ssize_t n; (n = read(err[0], buffer, sizeof buffer)) > 0;) server.errors.append(buffer, n);
    }
    close(err[0]);
    auto colon = server.firstLine.rfind(':');
    if (server.firstLine.starts_with("serving http://127.0.0.1:") && colon != std::string::npos)
      server.port = std::stoi(server.firstLine.substr(colon + 1));
    return server;
  }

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
         // The port is the right one, so the host name alone causes the refusal.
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
         // Differs from the case above only in naming the server's own address and port, which
         // shows that an Origin header is not refused as such.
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
    // Builds the headers alone. The declared length is never followed by a body, so a 413 shows
    // that the server decides on the header: 1048577 bytes for a command, 16777217 for artwork,
    // each one over its bound.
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
  };
  // Plain sockets are used because an HTTP client would not send malformed requests like these.
  for (const Raw& raw : raws) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(server_.port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(write(fd, raw.bytes.data(), raw.bytes.size()), static_cast<ssize_t>(raw.bytes.size()));
    char reply[64] = {};
    // The status line fits in the first 63 bytes. A closed connection gives 0 and a reset gives
    // -1, and both leave the answer empty.
    ssize_t n = read(fd, reply, sizeof reply - 1);
    close(fd);
    std::string answer(reply, n > 0 ? n : 0);
    if (!raw.answer.empty()) {
      EXPECT_EQ(answer.substr(0, raw.answer.size()), raw.answer) << raw.bytes.substr(0, 40);
    } else if (n > 0) {
      // Where closing is allowed, a reply is allowed too, but only with a 4xx status.
      EXPECT_EQ(answer.substr(0, 10), "HTTP/1.1 4") << answer;
    }
    expectServing();
  }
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
