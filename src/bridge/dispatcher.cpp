/*
 * Takes a page message from raw text to an answer. Dispatcher::handle parses it, and dispatch
 * picks the route: the command table first, then the link opener's operations, else a refusal.
 * Refusals travel as CallRejected back to handle, which rejects the reply, while a queued body
 * answers later from a worker through answer. Window check and argument binding therefore run on
 * the calling thread, before any command body.
 */
#include "bridge/dispatcher.h"

namespace zeq::bridge {

// The inner dump makes the JSON text, the outer one quotes it as a string: {"a":1} becomes
// "{\"a\":1}".
std::string as_wrapped_json_text(const nlohmann::json& result) { return nlohmann::json(result.dump()).dump(); }

void answer(platform::Reply& reply, const std::function<nlohmann::json()>& produce) {
  std::string text;
  try {
    // Serialising stays inside the try because dump throws on strings that are not UTF-8, and the
    // page must get that as a rejection too.
    text = as_wrapped_json_text(produce());
  } catch (const std::exception& e) {
    reply.reject(e.what());
    return;
  } catch (...) {
    reply.reject("the command failed without a description");
    return;
  }
  // Outside the try, so an exception from resolve cannot lead to a reject after it.
  reply.resolve(std::move(text));
}

Dispatcher::Dispatcher(const CommandsMaker& make_commands, SystemOpener opener, std::size_t worker_threads)
    : opener_(std::move(opener)),
      capability_(main_window_capability()),
      workers_(worker_threads, max_waiting_calls_per_command) {
  // Made here and not in the initialiser list: commands_ is declared before workers_, so the pool
  // does not exist yet when commands_ is initialised.
  commands_ = make_commands(workers_);
}

Dispatcher::~Dispatcher() {
  if (commands_.closing) commands_.closing();
}

void Dispatcher::handle(const std::string& window_label, const std::string& message_json,
                        const std::shared_ptr<platform::Reply>& reply) {
  try {
    dispatch(window_label, parse_call(message_json), reply);
  } catch (const CallRejected& e) {
    reply->reject(e.what());
  }
}

void Dispatcher::dispatch(const std::string& window_label, const Call& call,
                          const std::shared_ptr<platform::Reply>& reply) {
  if (window_label != capability_.window_label) {
    throw CallRejected("command " + call.command + " is not allowed from window \"" + window_label + "\"");
  }
  if (const auto command = commands_.table.find(call.command); command != commands_.table.end()) {
    BoundCall arguments{bind_text_arguments(call, command->second.texts),
                        bind_flag_arguments(call, command->second.flags)};
    if (command->second.start) {
      command->second.start(call.arguments, reply);
      return;
    }
    if (command->second.run_on_ui) {
      command->second.run_on_ui(arguments, reply);
      return;
    }
    // The job owns copies of the body and the reply pointer and takes over the bound arguments,
    // since call and command may be gone when it runs.
    const bool queued =
        workers_.submit(call.command, [run = command->second.run, arguments = std::move(arguments), reply] {
          answer(*reply, [&] { return run(arguments); });
        });
    // A refused job was never queued, so this rejection is the only answer. With a bound of 8, the
    // ninth waiting call is refused; running ones do not count.
    if (!queued) {
      throw CallRejected("command " + call.command + " refused: " + std::to_string(workers_.max_waiting_per_lane()) +
                         " calls of it are already waiting to run; try again later");
    }
    return;
  }
  if (call.command == open_url_operation || call.command == reveal_operation) {
    if (!capability_.grants(window_label, call.command)) {
      throw CallRejected(call.command + " is not granted to window \"" + window_label + "\"");
    }
    run_opener_operation(call, reply);
    return;
  }
  throw CallRejected("command " + call.command + " not found");
}

// Runs on the UI thread: the platform's open operations belong to it and return quickly.
void Dispatcher::run_opener_operation(const Call& call, const std::shared_ptr<platform::Reply>& reply) {
  std::optional<std::string> failure;
  if (call.command == open_url_operation) {
    // Copied out, because the map is a temporary that ends with this statement. The lookup cannot
    // miss, as binding throws when the key is absent.
    const std::string url = bind_text_arguments(call, {"url"}).find("url")->second;
    if (!opener_scope_allows(url)) {
      throw CallRejected("not allowed to open url " + url + ": only http:, https:, mailto: and tel: addresses");
    }
    failure = opener_.open_uri(url);
  } else {
    const std::string path = bind_text_arguments(call, {"path"}).find("path")->second;
    desktop::RevealTarget target;
    try {
      target = desktop::reveal_target(path);
    } catch (const desktop::RevealRefused& e) {
      // Translated because handle catches only CallRejected.
      throw CallRejected(e.what());
    }
    failure = opener_.reveal_path(target);
  }
  if (failure) {
    reply->reject(*failure);
  } else {
    reply->resolve(as_wrapped_json_text(nullptr));
  }
}

}  // namespace zeq::bridge
