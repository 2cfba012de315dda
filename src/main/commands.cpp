/*
 * Runs the commands a page sends by name, each with a JSON object of arguments, and answers
 * through a CommandReply carrying a result flag and a JSON text. Args reads arguments on demand
 * and keeps the first failure as the rejection. Each branch of dispatch_command therefore reads
 * what it needs, checks failed() once, and only then uses the values. Clipboard reads go to the
 * blocking executor and back to the runtime. Clipboard writes are queued on the writes executor,
 * so they keep the order they came in.
 */
#include "main/commands.hpp"

#include <boost/asio/post.hpp>
#include <charconv>
#include <variant>

#include "common/base64.hpp"
#include "common/json_text.hpp"
#include "net/config.hpp"
#include "net/host.hpp"
#include "platform/autostart.hpp"
#include "platform/file_reveal.hpp"

namespace tovalin {

namespace {

using Kind = JNode::Kind;

constexpr std::string_view CLIP_TEXT_KIND = "text";
constexpr std::string_view CLIP_PNG_KIND = "png";

// Resolutions carry JSON as it is. Rejections carry a quoted message, and the two constants carry
// a bare null.
CommandResult resolve(std::string json) { return {true, std::move(json)}; }
CommandResult reject_text(std::string_view text) { return {false, json_quote(text)}; }
const CommandResult RESOLVE_NULL{true, "null"};
const CommandResult REJECT_NULL{false, "null"};

const char* kind_name(Kind k) {
  switch (k) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return "a boolean";
    case Kind::Int:
    case Kind::Uint:
    case Kind::Double:
      return "a number";
    case Kind::String:
      return "a string";
    case Kind::Array:
      return "an array";
    case Kind::Object:
      return "an object";
  }
  // Reached only for a value outside the enumerators.
  return "a value";
}

// Compact JSON of a parsed value, members in their order, duplicates kept, so the
// patch reader sees what the page sent.
void write_json(std::string& out, const JNode& v) {
  switch (v.kind) {
    case Kind::Null:
      out += "null";
      break;
    case Kind::Bool:
      out += v.b ? "true" : "false";
      break;
    case Kind::Int:
      // An Int holding 0 was read from "-0", so the sign is written back.
      if (v.i == 0) out += '-';  // a minus zero stays one
      out += std::to_string(v.i);
      break;
    case Kind::Uint:
      out += std::to_string(v.u);
      break;
    case Kind::Double: {
      // Shortest round-trip form, whatever the locale's decimal point.
      char buf[32];
      out.append(buf, std::to_chars(buf, buf + sizeof buf, v.d).ptr);
      break;
    }
    case Kind::String:
      json_append_quoted(out, v.s);
      break;
    case Kind::Array:
      out += '[';
      for (std::size_t k = 0; k < v.array.size(); ++k) {
        if (k) out += ',';
        write_json(out, v.array[k]);
      }
      out += ']';
      break;
    case Kind::Object:
      out += '{';
      for (std::size_t k = 0; k < v.object.size(); ++k) {
        if (k) out += ',';
        json_append_quoted(out, v.object[k].key);
        out += ':';
        write_json(out, v.object[k].value);
      }
      out += '}';
      break;
  }
}

// Reads the arguments of one call; the first failure is kept as the rejection.
class Args {
 public:
  Args(std::string_view command, std::string_view json, const CommandEnv& env)
      : command_(command), json_(json), env_(env) {}

  // Looks the object up by type in the shared state; param only names it in the message.
  template <class T>
  std::shared_ptr<T> object(const char* param) {
    if (failed()) return nullptr;
    auto obj = env_.state ? env_.state->get<T>() : nullptr;
    if (!obj) fail("shared object \"" + std::string(param) + "\" is not registered");
    return obj;
  }

  const JNode* value(const char* key, Kind kind) {
    if (failed()) return nullptr;
    const JNode* v = member(key);
    if (!v) return nullptr;
    // Kinds must match exactly. A number where a boolean is expected is refused with both kinds
    // named: must be a boolean, not a number.
    if (v->kind != kind) {
      fail("argument \"" + std::string(key) + "\" must be " + kind_name(kind) + ", not " +
           kind_name(v->kind));
      return nullptr;
    }
    return v;
  }

  std::optional<bool> flag(const char* key) {
    const JNode* v = value(key, Kind::Bool);
    return v ? std::optional<bool>(v->b) : std::nullopt;
  }

  std::optional<std::string> text(const char* key) {
    const JNode* v = value(key, Kind::String);
    return v ? std::optional<std::string>(v->s) : std::nullopt;
  }

  // The value is written back to JSON and read by parse_patch, so duplicate keys and integer forms
  // reach it as sent: {"a":1,"a":2} stays two members.
  std::optional<Patch> patch(const char* key) {
    if (failed()) return std::nullopt;
    const JNode* v = member(key);
    if (!v) return std::nullopt;
    std::string json;
    write_json(json, *v);
    auto parsed = parse_patch(json);
    if (auto* desc = std::get_if<std::string>(&parsed)) {
      fail("argument \"" + std::string(key) + "\" cannot be read: " + *desc);
      return std::nullopt;
    }
    return std::get<Patch>(parsed);
  }

  // Every accessor returns empty once this is true. A value is therefore dereferenced in
  // dispatch_command only after failed() is false.
  bool failed() const { return !error_.empty(); }
  CommandResult rejection() const {
    return reject_text("command " + std::string(command_) + ": " + error_);
  }

 private:
  void fail(std::string what) { error_ = std::move(what); }

  // Parsed on first use: commands without arguments never look at the text.
  const JNode* member(const char* key) {
    if (!parsed_) {
      root_ = parse_json(json_);
      parsed_ = true;
    }
    // Text that does not parse, or that is not an object, makes every key count as missing.
    const JNode* v = root_ && root_->kind == Kind::Object ? root_->find(key) : nullptr;
    if (!v) fail("missing argument \"" + std::string(key) + "\"");
    return v;
  }

  std::string_view command_;
  std::string_view json_;
  const CommandEnv& env_;
  bool parsed_ = false;
  std::optional<JNode> root_;
  std::string error_;
};

void clip_read(std::shared_ptr<ClipGuard> guard, const CommandEnv& env, CommandReply reply) {
  // The read runs on the blocking executor; its outcome is posted back to the runtime, where the
  // reply is made.
  boost::asio::post(env.runtime, [guard, env, reply = std::move(reply)]() mutable {
    boost::asio::post(env.blocking, [guard, env, reply = std::move(reply)]() mutable {
      // Outer empty means the read threw, answered with a rejection. Inner empty means there is
      // nothing to offer, resolved with null. Otherwise it holds the clipboard kind and bytes.
      std::optional<std::optional<std::pair<std::uint8_t, Bytes>>> got;
      try {
        if (env.clip.read) got = env.clip.read(guard);
      } catch (...) {
        // A failed task is a rejection with null; nothing leaves this thread.
      }
      boost::asio::post(env.runtime, [got = std::move(got), reply = std::move(reply)] {
        if (!got) return reply(REJECT_NULL);
        if (!*got) return reply(RESOLVE_NULL);
        auto& [kind, bytes] = **got;
        std::string json = "{\"kind\":";
        // Any kind other than T_CLIP_TEXT is reported as png.
        json_append_quoted(json, kind == T_CLIP_TEXT ? CLIP_TEXT_KIND : CLIP_PNG_KIND);
        json += ",\"data\":\"" + base64_encode(bytes) + "\"}";
        reply(resolve(std::move(json)));
      });
    });
  });
}

// Runs on the clipboard's writes executor, one command after the other.
void clip_write(std::shared_ptr<ClipGuard> guard, std::string kind, std::string data,
                const CommandEnv& env, const CommandReply& reply) {
  auto bytes = base64_decode(data);
  // Data that is not valid base64 is rejected with null before the clipboard is touched.
  if (!bytes) return reply(REJECT_NULL);
  // Likewise, any kind but "text" is written as PNG.
  std::uint8_t type = kind == CLIP_TEXT_KIND ? T_CLIP_TEXT : T_CLIP_PNG;
  bool ok = false;
  try {
    if (env.clip.write) env.clip.write(guard, type, std::move(*bytes));
    ok = true;
  } catch (...) {
    // Counted as a failed task below.
  }
  reply(ok ? RESOLVE_NULL : REJECT_NULL);
}

}  // namespace

// Message text for a name that dispatch_command does not know.
std::string unknown_command_message(std::string_view name) {
  return "command " + std::string(name) + " not found";
}

bool dispatch_command(std::string_view name, std::string_view args_json, const CommandEnv& env,
                      CommandReply reply) {
  Args args(name, args_json, env);
  if (name == "host_get") {
    auto h = args.object<Host>("h");
    // The comma operator sends the rejection and still returns true, since the command was known.
    if (args.failed()) return reply(args.rejection()), true;
    reply(resolve(to_json(h->snapshot())));
  } else if (name == "host_save") {
    auto h = args.object<Host>("h");
    auto patch = args.patch("patch");
    if (args.failed()) return reply(args.rejection()), true;
    reply(resolve(to_json(h->apply_patch(*patch))));
  } else if (name == "host_decide") {
    auto h = args.object<Host>("h");
    auto allow = args.flag("allow");
    if (args.failed()) return reply(args.rejection()), true;
    h->decide_tx.send(*allow);
    reply(RESOLVE_NULL);
  } else if (name == "reveal_file") {
    auto h = args.object<Host>("h");
    auto path = args.text("path");
    if (args.failed()) return reply(args.rejection()), true;
    bool listed = false;
    // Only a path the host lists among its received files may be revealed; the comparison is
    // exact, byte for byte.
    for (const ReceivedFile& f : h->files()) {
      if (f.path == *path) {
        listed = true;
        break;
      }
    }
    if (!listed) return reply(reject_text(UNKNOWN_FILE_TEXT)), true;
    if (!env.reveal) return reply(reject_text("no file manager")), true;
    env.reveal->reveal(*path, [reply = std::move(reply)](std::optional<std::string> error) {
      reply(error ? reject_text(*error) : RESOLVE_NULL);
    });
  } else if (name == "autostart_get") {
    // Off when no autostart is available or its state cannot be read.
    bool on = env.autostart && env.autostart->is_enabled().value_or(false);
    reply(resolve(on ? "true" : "false"));
  } else if (name == "autostart_set") {
    auto on = args.flag("on");
    if (args.failed()) return reply(args.rejection()), true;
    if (env.autostart) {
      // Not examined: the next autostart_get shows what is really in force.
      (void)(*on ? env.autostart->enable() : env.autostart->disable());
    }
    reply(RESOLVE_NULL);
  } else if (name == "clip_read") {
    auto g = args.object<ClipGuard>("g");
    if (args.failed()) return reply(args.rejection()), true;
    clip_read(std::move(g), env, std::move(reply));
  } else if (name == "clip_write") {
    // Its data may be megabytes of base64: even the argument reading leaves this thread.
    // Queued here, as the commands come, so that the writes keep their order.
    boost::asio::post(
        env.clip.writes ? env.clip.writes : env.runtime,
        [json = std::string(args_json), env, reply = std::move(reply)]() mutable {
          // Replies leave the writes' turn at once.
          CommandReply answer = [runtime = env.runtime, reply = std::move(reply)](CommandResult r) {
            boost::asio::post(runtime, [reply, r = std::move(r)]() mutable { reply(std::move(r)); });
          };
          // Reads from the task's own copy, json, since the args_json view can end before the
          // queued task runs.
          Args args("clip_write", json, env);
          auto g = args.object<ClipGuard>("g");
          auto kind = args.text("kind");
          auto data = args.text("data");
          if (args.failed()) return answer(args.rejection());
          clip_write(std::move(g), std::move(*kind), std::move(*data), env, answer);
        });
  } else if (name == "native_files") {
    auto from = args.text("from");
    if (args.failed()) return reply(args.rejection()), true;
    // Only these two sources are accepted; the flag passed on is true for the clipboard.
    if (*from != "drop" && *from != "clipboard") {
      return reply(reject_text("command native_files: from is \"drop\" or \"clipboard\"")), true;
    }
    if (!env.native_files) {
      // Without a provider, an empty result of the same shape is resolved rather than an error.
      return reply(resolve(R"({"files":[],"left":[],"more":0,"cut":false})")), true;
    }
    env.native_files(*from == "clipboard", std::move(reply));
  } else {
    // Unknown names return false without calling reply.
    return false;
  }
  return true;
}

}  // namespace tovalin
