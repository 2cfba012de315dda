/*
 * Carries the page's messages to the shell. Each message is a JSON object of kind "invoke" (a
 * command given to `commands`) or "op" (a shell operation checked against `grants`). handle takes
 * whole texts, while receive takes envelopes that may split one message into numbered pieces; both
 * go through one strand on the runtime. dispatch_parsed runs clip_read and clip_write on that
 * strand and sends everything else to the window's thread through to_window. route then answers
 * through `answer`. Without to_window, env or a runtime, handle routes at once and receive drops
 * the message.
 */
#include "main/page_bridge.hpp"

#include <boost/asio/post.hpp>
#include <memory>

#include "app/page_scripts.hpp"
#include "common/json_text.hpp"

namespace tovalin {

namespace {

constexpr const char* MAIN_LABEL = "main";

// The commands that run on the runtime anyway; all others are handled on the window's thread.
bool runs_on_runtime(const std::string* kind, const std::string* cmd) {
  return kind && *kind == "invoke" && cmd && (*cmd == "clip_read" || *cmd == "clip_write");
}

CommandResult refusal(std::string text) { return {false, json_quote(text)}; }

const std::string* text_member(const JNode* obj, const char* key) {
  const JNode* v = obj ? obj->find(key) : nullptr;
  return v && v->kind == JNode::Kind::String ? &v->s : nullptr;
}

}  // namespace

bool is_app_uri(std::string_view uri) {
  // Needs at least one character after "://", so a bare scheme with "://" is refused.
  return uri.size() > APP_SCHEME.size() + 3 && uri.substr(0, APP_SCHEME.size()) == APP_SCHEME &&
         uri.substr(APP_SCHEME.size(), 3) == "://";
}

std::string reply_envelope(const CommandResult& r) {
  // r.json goes in unquoted, so it must already be JSON text; refusal quotes its message for this
  // reason.
  return std::string("{\"ok\":") + (r.ok ? "true" : "false") + ",\"value\":" + r.json + "}";
}

void PageBridge::handle(std::string text, bool own, const CommandReply& answer) const {
  if (!to_window || !env || !env->runtime) return route(parse_json(text), own, answer);
  // The strand is made on the first message and reused, so messages are handled in the order they
  // came.
  if (!order) order.emplace(boost::asio::make_strand(env->runtime));
  boost::asio::post(*order, [this, text = std::move(text), own, answer] {
    dispatch_parsed(parse_json(text), own, answer);
  });
}

void PageBridge::receive(ToolkitText envelope, const CommandReply& answer) const {
  if (!to_window || !env || !env->runtime) return;
  if (!order) order.emplace(boost::asio::make_strand(env->runtime));
  boost::asio::post(*order, [this, envelope = std::move(envelope), answer] {
    std::optional<JNode> outer = envelope ? parse_json(envelope.get()) : std::nullopt;
    const JNode* o = outer ? &*outer : nullptr;
    const std::string* frame = text_member(o, "frame");
    const bool own = frame && is_app_uri(*frame);
    if (const std::string* piece = text_member(o, "piece")) {
      const JNode* part = o->find("part");
      // Part 0 always starts a new message and discards any earlier pieces.
      if (part && part->kind == JNode::Kind::Uint && part->u == 0) pieces.clear();
      // A piece out of turn spoils the message it belongs to; its final part is refused.
      const bool fits = pieces.text.size() + piece->size() <= MAX_JOINED;
      // A piece joins only from the app's own frame, in turn (part equal to count) and within
      // MAX_JOINED. For example, parts 0, 1 then 3 spoil the message.
      if (own && part && part->kind == JNode::Kind::Uint && part->u == pieces.count && fits &&
          !pieces.spoiled) {
        pieces.text += *piece;
        ++pieces.count;
      } else {
        pieces.spoiled = true;
        std::string().swap(pieces.text);
      }
      // Every piece is acknowledged with null; a spoiled message fails only at its final envelope.
      return answer({true, "null"});
    }
    const std::string* message = text_member(o, "message");
    const JNode* parts = o ? o->find("parts") : nullptr;
    const std::uint64_t expected = parts && parts->kind == JNode::Kind::Uint ? parts->u : 0;
    std::optional<JNode> parsed;
    // With `parts` 0 or absent, the message stands alone. Otherwise the final text is appended
    // only if exactly `parts` pieces were joined: parts 2 after pieces 0 and 1. Any mismatch
    // leaves `parsed` empty, and route refuses it as malformed.
    if (message && expected == 0) {
      parsed = parse_json(*message);
    } else if (message && expected == pieces.count && !pieces.spoiled &&
               pieces.text.size() + message->size() <= MAX_JOINED) {
      pieces.text += *message;
      parsed = parse_json(pieces.text);
    }
    // Cleared on every outcome, so the next message starts fresh.
    pieces.clear();
    dispatch_parsed(std::move(parsed), own, answer);
  });
}

// On the strand: the commands that run on the runtime anyway are dispatched here, the rest
// goes to the window's thread.
void PageBridge::dispatch_parsed(std::optional<JNode> parsed, bool own,
                                 const CommandReply& answer) const {
  // Held in a shared_ptr so that the parsed tree can be captured by the copyable function given to
  // to_window.
  auto msg = std::make_shared<std::optional<JNode>>(std::move(parsed));
  const JNode* m = *msg ? &**msg : nullptr;
  // A clip command from a page that is not the app's own goes to the window's thread, where route
  // refuses it.
  if (own && runs_on_runtime(text_member(m, "kind"), text_member(m, "cmd"))) {
    return route(*msg, own, answer);
  }
  to_window([this, msg, own, answer] { route(*msg, own, answer); });
}

void PageBridge::route(const std::optional<JNode>& msg, bool own,
                       const CommandReply& answer) const {
  const std::string* kind = msg ? text_member(&*msg, "kind") : nullptr;
  if (kind && *kind == "invoke") {
    const std::string* cmd = text_member(&*msg, "cmd");
    const std::string* args = text_member(&*msg, "args");
    if (!cmd || !args) return answer(refusal("malformed message"));
    // Commands are only run for the app's own pages; others get this refusal whatever the command.
    if (!own) return answer(refusal("command " + *cmd + " is not allowed for this page"));
    if (!commands || !commands(*cmd, *args, *env, answer)) {
      answer(refusal(unknown_command_message(*cmd)));
    }
    return;
  }
  const std::string* op_name = kind && *kind == "op" ? text_member(&*msg, "op") : nullptr;
  if (!op_name) return answer(refusal("malformed message"));
  std::string_view op = *op_name;
  const JNode* args = msg->find("args");
  if (!grants->allows(MAIN_LABEL, op, own)) {
    return answer(refusal("operation " + *op_name + " is not allowed"));
  }
  // Listening is acknowledged here without any record being kept.
  if (op == "event:listen" || op == "event:unlisten") return answer({true, "null"});
  if (op == "event:emit" || op == "event:emit_to") {
    const std::string* event = text_member(args, "event");
    const std::string* payload = text_member(args, "payload");
    const std::string* target = op == "event:emit_to" ? text_member(args, "target") : nullptr;
    if (!event || !payload || (op == "event:emit_to" && !target)) {
      return answer(refusal("operation " + *op_name + ": bad arguments"));
    }
    // Only a well-formed JSON value goes into the page as script.
    if (!parse_json(*payload)) {
      return answer(refusal("operation " + *op_name + ": payload is not JSON"));
    }
    // An event for a target other than the main window is acknowledged but not delivered.
    if (window && (!target || *target == MAIN_LABEL)) window->dispatch_event(*event, *payload);
    return answer({true, "null"});
  }
  if (op == "app:name") return answer({true, json_quote(config->product_name)});
  if (op == "app:version") return answer({true, json_quote(config->version)});
  if (op == "app:identifier") return answer({true, json_quote(config->identifier)});
  if (op == "app:shell_version") return answer({true, json_quote(shell_version)});
  if (op == "app:supports_multiple_windows") return answer({true, "false"});
  // A window operation that window_query does not answer falls through to the "not offered"
  // refusal.
  if (op.substr(0, 7) == "window:" && window) {
    if (auto r = window->window_query(op)) return answer(*r);
  }
  answer(refusal("operation " + *op_name + " is not offered by this shell"));
}

}  // namespace tovalin
