#include "support/api_fixture.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "state/snapshot.hpp"
#include "store/snapshot.hpp"
#include "support/process.hpp"
#include "support/server_start.hpp"

namespace korvo::test {

namespace {
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string run_capture(const std::vector<std::string>& argv, int& exit_code) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const pid_t pid = spawn_with_output(argv, out[1], -1);
  ::close(out[1]);
  if (pid < 0) {
    ::close(out[0]);
    exit_code = 127;
    return {};
  }
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  exit_code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return text;
}

// Runs a coroutine on the server's own threads and waits for its result.
template <class T>
T wait_for(boost::asio::io_context& io, boost::asio::awaitable<T> aw) {
  return boost::asio::co_spawn(io, std::move(aw), boost::asio::use_future).get();
}
}  // namespace

std::optional<std::string> CurlResult::header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (n == name) return v;
  }
  return std::nullopt;
}

std::vector<std::string> CurlResult::header_all(const std::string& name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers) {
    if (n == name) out.push_back(v);
  }
  return out;
}

void write_bytes(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

CurlResult run_curl(const std::vector<std::string>& args) {
  TempDir tmp;
  auto hdr = tmp.path() / "h";
  auto body = tmp.path() / "b";
  std::vector<std::string> argv{"curl", "-s", "-k", "--max-time", "60", "-D", hdr.string(), "-o", body.string(),
                                "-w", "%{http_code} %{http_version}"};
  argv.insert(argv.end(), args.begin(), args.end());
  CurlResult r;
  std::string w = run_capture(argv, r.exit_code);
  std::istringstream ws(w);
  ws >> r.status >> r.http_version;
  r.all_headers = read_bytes(hdr);
  r.body = read_bytes(body);
  // The last header block is the final response.
  std::istringstream hs(r.all_headers);
  std::string line;
  while (std::getline(hs, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("HTTP/", 0) == 0) {
      r.headers.clear();
      continue;
    }
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(value.begin());
    r.headers.emplace_back(lower(line.substr(0, colon)), value);
  }
  return r;
}

std::vector<int> run_curl_statuses(const std::vector<std::string>& args, const std::vector<std::string>& urls) {
  std::vector<std::string> argv{"curl", "-s", "-k", "--max-time", "60", "-w", "%{http_code}\n"};
  argv.insert(argv.end(), args.begin(), args.end());
  for (const auto& url : urls) argv.insert(argv.end(), {"-o", "/dev/null", url});
  int code = 0;
  std::istringstream out(run_capture(argv, code));
  std::vector<int> statuses;
  int s = 0;
  while (out >> s) statuses.push_back(s);
  return statuses;
}

int run_curl_plain(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"curl", "-s", "-k", "--max-time", "60"};
  argv.insert(argv.end(), args.begin(), args.end());
  int code = 0;
  run_capture(argv, code);
  return code;
}

std::string bearer(const std::string& token) { return "authorization: Bearer " + token; }

void expect_error(const CurlResult& r, int status, const std::string& code, const std::string& msg) {
  EXPECT_EQ(r.status, status) << r.body;
  EXPECT_EQ(r.header("content-type"), "application/json");
  auto j = nlohmann::json::parse(r.body, nullptr, false);
  ASSERT_TRUE(j.is_object()) << r.body;
  EXPECT_EQ(j["error"]["code"], code) << r.body;
  EXPECT_EQ(j["error"]["msg"], msg) << r.body;
}

ApiServer::ApiServer() : ApiServer(Options{}) {}

ApiServer::ApiServer(Options opt) : opt_(opt) {
  config::Config cfg;
  cfg.tls.enabled = opt.tls;
  cfg.media.stun_enabled = false;
  cfg.limits.auth_burst = opt.auth_burst;
  cfg.limits.auth_per_min = opt.auth_per_min;
  if (opt.configure) opt.configure(cfg);
  rt_ = std::make_unique<Runtime>(2);
  auto started = start_server_on_free_port(*rt_, cfg, dir_.path());
  if (!started) throw std::runtime_error("start failed: " + started.error().display());
  port_ = cfg.port;
  running_.emplace(std::move(*started));
}

ApiServer::~ApiServer() {
  if (running_) shutdown_server(std::move(*running_));
  rt_.reset();
}

std::string ApiServer::base() const {
  return std::string(opt_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

CurlResult ApiServer::request(const std::string& method, const std::string& path, std::vector<std::string> extra) {
  std::vector<std::string> args;
  if (method == "HEAD") {
    args = {"-I"};
  } else {
    args = {"-X", method};
  }
  for (auto& e : extra) args.push_back(std::move(e));
  args.push_back(base() + path);
  auto r = run_curl(args);
  // curl -I writes the head where the body would go; a HEAD answer has no body of its own.
  if (method == "HEAD") r.body.clear();
  return r;
}

void ApiServer::exec_sql(const std::string& sql) {
  auto job = [sql](db::Connection& conn) -> std::expected<int, ApiError> {
    conn.exec(sql);
    return 0;
  };
  auto r = wait_for(rt_->io(), state().db->call(std::move(job)));
  if (!r) throw std::runtime_error("sql failed: " + r.error().msg);
}

std::int64_t ApiServer::query_int(const std::string& sql) {
  auto job = [sql](db::Connection& conn) -> std::expected<std::int64_t, ApiError> {
    auto stmt = conn.prepare(sql);
    if (!stmt.step()) return std::int64_t{-1};
    return stmt.column_int64(0);
  };
  auto r = wait_for(rt_->io(), state().db->call(std::move(job)));
  if (!r) throw std::runtime_error("query failed");
  return *r;
}

std::optional<std::string> ApiServer::query_text(const std::string& sql) {
  auto job = [sql](db::Connection& conn) -> std::expected<std::optional<std::string>, ApiError> {
    auto stmt = conn.prepare(sql);
    if (!stmt.step()) return std::optional<std::string>();
    return stmt.column_opt_text(0);
  };
  auto r = wait_for(rt_->io(), state().db->call(std::move(job)));
  if (!r) throw std::runtime_error("query failed");
  return *r;
}

void ApiServer::reload_snapshot() {
  if (!wait_for(rt_->io(), reload_permission_snapshot(state()))) throw std::runtime_error("snapshot failed");
}

std::string ApiServer::setup_code() const {
  std::string code = read_bytes(dir_.path() / "setup-code.txt");
  while (!code.empty() && (code.back() == '\n' || code.back() == '\r')) code.pop_back();
  return code;
}

std::filesystem::path ApiServer::temp_file(const std::string& bytes) {
  auto p = scratch_.path() / ("f" + std::to_string(++scratch_n_));
  write_bytes(p, bytes);
  return p;
}

std::string ApiServer::register_user(const std::string& name, const std::string& password, const std::string& source) {
  auto s = state().settings();
  auto saved_mode = s.registration_mode;
  s.registration_mode = RegistrationMode::Open;
  state().set_settings(s);
  nlohmann::json body = {{"username", name}, {"password", password}};
  auto r = request("POST", "/api/v1/auth/register", {"--interface", source, "--data-binary", body.dump()});
  s.registration_mode = saved_mode;
  state().set_settings(s);
  if (r.status != 200) throw std::runtime_error("register failed: " + r.body);
  return nlohmann::json::parse(r.body).at("token").get<std::string>();
}

std::int64_t ApiServer::user_id(const std::string& name) {
  return query_int("SELECT id FROM users WHERE username='" + name + "'");
}

}  // namespace korvo::test
