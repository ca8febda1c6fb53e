#include "service.h"

#include "http_util.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace zeq::service {

namespace {

const char* status_text(int status) {
  switch (status) {
    case 400: return "请求无效";
    case 404: return "接口不存在";
    case 405: return "不支持的请求方法";
    case 413: return "请求体过大";
    case 414: return "请求地址过长";
    default: return status >= 500 ? "服务器内部错误" : "请求失败";
  }
}

// Paths arrive percent-decoded; a newline in one must not forge a log line.
std::string printable(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return text;
}

}  // namespace

std::filesystem::path prepare_data_dir(const std::filesystem::path& dir) {
  if (dir.empty()) throw std::invalid_argument("no data folder given");
  // A folder that already exists keeps its mode: it may be shared, or /tmp with
  // its sticky bit. The store's own files are made private instead (Store).
  if (std::filesystem::is_directory(dir)) return dir;
  const std::filesystem::path folder = dir.has_filename() ? dir : dir.parent_path();
  if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path());
  // Password hashes and session digests live here: only the owner may read them.
  if (::mkdir(folder.c_str(), 0700) != 0) {
    const int error = errno;
    if (error == EEXIST && std::filesystem::is_directory(folder)) return dir;  // made meanwhile
    throw std::filesystem::filesystem_error("cannot create the data folder", folder,
                                            std::error_code(error, std::generic_category()));
  }
  // A umask may have taken bits from the owner as well; the new folder is ours to set.
  ::chmod(folder.c_str(), 0700);
  return dir;
}

Service::Service(ServiceConfig config)
    : config_(std::move(config)),
      store_(prepare_data_dir(config_.data_dir) / "service.db"),
      hasher_(config_.hash_threads, config_.hash_queue),
      accounts_(store_, config_, hasher_),
      nodes_(store_, config_),
      tasks_(store_, config_),
      ledger_(store_, config_),
      request_limiter_(config_.rate_limit_per_minute),
      sign_in_throttle_(config_.sign_ins_per_minute_per_address),
      sign_ups_by_address_(config_.sign_ups_per_hour_per_address, 60 * 60 * 1000),
      started_ms_(config_.now_ms()) {
  if (config_.demo_password) accounts_.ensure_demo_account(*config_.demo_password);
  tasks_.fill_pool();
  install_middleware();
  install_api_routes();
  install_settings_routes();
  install_site_routes();
}

int Service::bind(int port) {
  if (port == 0) {
    port = server_.bind_to_any_port("127.0.0.1");
    if (port <= 0) throw std::runtime_error("cannot bind a loopback port");
  } else if (!server_.bind_to_port("127.0.0.1", port)) {
    throw std::runtime_error("cannot bind 127.0.0.1:" + std::to_string(port));
  }
  // The library listens with a backlog of 5: when more nodes than that connect
  // at once (all clients coming back after the service restarts), the kernel
  // drops the rest's handshakes and their first request fails. Listening again
  // on the same socket only changes the backlog.
  if (listen_socket_ != INVALID_SOCKET) ::listen(listen_socket_, SOMAXCONN);
  return port_ = port;
}

void Service::run() { server_.listen_after_bind(); }

void Service::stop() { server_.stop(); }

void Service::install_middleware() {
  const int threads = config_.worker_threads;
  server_.new_task_queue = [threads] {
    return new httplib::ThreadPool(static_cast<std::size_t>(threads));
  };
  server_.set_payload_max_length(config_.max_body_bytes);
  server_.set_keep_alive_max_count(1000);
  // Headers and body go out in separate writes; without this, Nagle's algorithm
  // and delayed acknowledgements hold every reply back by tens of milliseconds.
  server_.set_tcp_nodelay(true);
  // The library's default is SO_REUSEPORT, which lets a second service share the
  // port yet still refuses a restart while old connections linger in TIME_WAIT.
  // SO_REUSEADDR does the opposite, which is what a restart needs.
  server_.set_socket_options([this](socket_t sock) {
    listen_socket_ = sock;
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server_.set_default_headers({{"X-Content-Type-Options", "nosniff"},
                               {"Cache-Control", "no-store"}});

  server_.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    // The library keeps a header's bytes after a NUL while readers of the value
    // stop at it, so `Bearer <token>\0anything` would pass as the token.
    for (const auto& [name, value] : req.headers) {
      if (!is_clean_header_text(name) || !is_clean_header_text(value)) {
        send_error(res, 400, "请求头包含非法字符");
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    const std::string origin = req.get_header_value("Origin");
    const bool allowed = !origin.empty() && allowed_origin(origin);
    if (allowed) {
      res.set_header("Access-Control-Allow-Origin", origin);
      res.set_header("Access-Control-Expose-Headers", "Retry-After");
      res.set_header("Vary", "Origin");
    }
    if (req.method != "OPTIONS") return httplib::Server::HandlerResponse::Unhandled;
    if (!allowed) {
      send_error(res, 403, "不允许的来源");
    } else {
      res.status = 204;
      res.set_header("Access-Control-Allow-Methods", "GET, POST, HEAD, OPTIONS");
      res.set_header("Access-Control-Allow-Headers", "Authorization, Content-Type");
      res.set_header("Access-Control-Max-Age", "600");
    }
    return httplib::Server::HandlerResponse::Handled;
  });

  // Errors that no handler answered (unknown path, oversized body) get the
  // same JSON envelope as the ones that handlers answer.
  server_.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.body.empty()) send_error(res, res.status, status_text(res.status));
  });
  server_.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        send_error(res, 500, status_text(500));
      });

  if (config_.log_requests) {
    // Method, path and status only: queries, headers and bodies may carry secrets.
    server_.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
      std::fprintf(stderr, "%s %s %s %d\n", iso_utc(config_.now_ms()).c_str(),
                   printable(req.method).c_str(), printable(req.path).c_str(), res.status);
    });
  }
}

httplib::Server::Handler Service::guarded(Handler handler) {
  return [handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
    try {
      handler(req, res);
    } catch (const HttpError& e) {
      send_error(res, e.status(), e.what());
    } catch (const PoolBusy& e) {
      res.set_header("Retry-After", std::to_string(e.retry_after_s()));
      send_error(res, 429, "服务繁忙，请" + std::to_string(e.retry_after_s()) + "秒后重试");
    } catch (const nlohmann::json::exception&) {
      send_error(res, 400, "请求数据格式不正确");
    } catch (const std::exception& e) {
      std::fprintf(stderr, "error: %s %s: %s\n", printable(req.method).c_str(),
                   printable(req.path).c_str(), printable(e.what()).c_str());
      send_error(res, 500, status_text(500));
    }
  };
}

httplib::Server::Handler Service::authed(AuthedHandler handler) {
  return guarded([this, handler](const httplib::Request& req, httplib::Response& res) {
    // The account's API key opens the same routes as a sign-in token.
    const auto token = bearer_token(req);
    const auto auth = token                         ? accounts_.authenticate(*token)
                      : req.has_header("X-API-Key") ? accounts_.authenticate_api_key(
                                                          req.get_header_value("X-API-Key"))
                                                    : std::nullopt;
    if (!auth) throw HttpError(401, "未登录或登录已过期");
    if (const auto wait = request_limiter_.admit(auth->token_digest, config_.now_ms())) {
      res.set_header("Retry-After", std::to_string(wait));
      throw HttpError(429, "请求过于频繁，请" + std::to_string(wait) + "秒后重试");
    }
    (this->*handler)(req, res, *auth);
  });
}

namespace {

[[noreturn]] void too_soon(httplib::Response& res, std::int64_t wait) {
  res.set_header("Retry-After", std::to_string(wait));
  throw HttpError(429, "请求过于频繁，请" + std::to_string(wait) + "秒后重试");
}

}  // namespace

void Service::admit_password_try(const std::string& email, const httplib::Request& req,
                                 httplib::Response& res) {
  if (const auto wait =
          sign_in_throttle_.admit(normalize_email(email), req.remote_addr, config_.now_ms())) {
    too_soon(res, wait);
  }
}

void Service::password_try_failed(const std::string& email, const httplib::Request& req) {
  sign_in_throttle_.failed(normalize_email(email), req.remote_addr, config_.now_ms());
}

void Service::admit_sign_up(const httplib::Request& req, httplib::Response& res) {
  if (const auto wait = sign_ups_by_address_.admit(req.remote_addr, config_.now_ms())) {
    too_soon(res, wait);
  }
}

}  // namespace zeq::service
