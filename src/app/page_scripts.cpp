/*
 * Holds the shell's page scripts as raw JavaScript texts. SHELL_API_SCRIPT builds the page-facing
 * API and talks only through DOM events to SHELL_BRIDGE_SCRIPT, which posts to the shell's message
 * handler and relays replies and events back the same way. AUTOSTART_API_SCRIPT extends the object
 * that SHELL_API_SCRIPT defines, so it has to run after it; DROP_GUARD_SCRIPT stands alone.
 */
#include "app/page_scripts.hpp"

namespace tovalin {

// Each call gets a numeric id, kept in pending with its resolve and reject; a reply names that id
// and carries the shell's JSON text, whose ok field picks resolve or reject, while an unparsable
// text rejects and an unknown id is dropped. The message is stringified before it is wrapped, so
// the bridge forwards it unchanged. The groups are frozen and the top-level keys locked, but the
// object itself stays extensible so that a later script can add a group. A second run returns at
// once.
const std::string_view SHELL_API_SCRIPT = R"JS((() => {
  'use strict';
  if (window.tovalinShell) return;
  // Requests and replies travel as DOM events to the bridge, which runs in its own script
  // world; only the bridge can reach the shell's message handler.
  const pending = new Map();
  let nextCall = 1;
  document.addEventListener('tovalin:reply', (e) => {
    const { id, text } = JSON.parse(String(e.detail));
    const p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    try {
      const reply = JSON.parse(text);
      if (reply.ok) p.resolve(reply.value);
      else p.reject(reply.value);
    } catch (err) {
      p.reject(String(err));
    }
  });
  const post = (message) => new Promise((resolve, reject) => {
    const id = nextCall++;
    pending.set(id, { resolve, reject });
    document.dispatchEvent(new CustomEvent('tovalin:request', {
      detail: JSON.stringify({ id, message: JSON.stringify(message) }) }));
  });
  const op = (name, args) => post({ kind: 'op', op: name, args: args || {} });
  const listeners = new Map();
  let nextId = 1;
  document.addEventListener('tovalin:event', (e) => {
    const { event, payload } = JSON.parse(String(e.detail));
    for (const [id, l] of listeners) {
      if (l.event !== event) continue;
      try { l.handler({ event, id, payload }); } catch (err) { console.error(err); }
    }
  });
  const unlisten = (id) => {
    listeners.delete(id);
    return op('event:unlisten', { id });
  };
  const query = (name) => () => op(name);
  const json = (v) => JSON.stringify(v === undefined ? null : v);
  const shell = {
    core: {
      invoke: (cmd, args) => post({ kind: 'invoke', cmd: String(cmd),
                                    args: JSON.stringify(args === undefined ? {} : args) }),
      op,
    },
    event: {
      // Registered at once, so an event that the very next command causes is not missed;
      // dropped again when the shell refuses the subscription.
      listen(event, handler) {
        const id = nextId++;
        listeners.set(id, { event: String(event), handler });
        return op('event:listen', { event: String(event), id }).then(
          () => () => unlisten(id),
          (e) => { listeners.delete(id); throw e; });
      },
      unlisten,
      emit: (event, payload) => op('event:emit', { event: String(event), payload: json(payload) }),
      emitTo: (target, event, payload) => op('event:emit_to', {
        target: String(target), event: String(event), payload: json(payload) }),
    },
    app: {
      getName: query('app:name'),
      getVersion: query('app:version'),
      getIdentifier: query('app:identifier'),
      getShellVersion: query('app:shell_version'),
      show: query('app:show'),
      hide: query('app:hide'),
      exit: (code) => op('app:exit', { code }),
    },
    window: {
      title: query('window:title'),
      innerSize: query('window:inner_size'),
      outerSize: query('window:outer_size'),
      scaleFactor: query('window:scale_factor'),
      isVisible: query('window:is_visible'),
      isFocused: query('window:is_focused'),
      isMaximized: query('window:is_maximized'),
      isMinimized: query('window:is_minimized'),
      isFullscreen: query('window:is_fullscreen'),
      isDecorated: query('window:is_decorated'),
      isResizable: query('window:is_resizable'),
      setTitle: (title) => op('window:set_title', { title: String(title) }),
      setSize: (width, height) => op('window:set_size', { width, height }),
      show: query('window:show'),
      hide: query('window:hide'),
      close: query('window:close'),
    },
  };
  // Nothing of it can be replaced; the groups of later scripts are added the same way.
  for (const group of Object.values(shell)) Object.freeze(group);
  for (const key of Object.keys(shell)) {
    Object.defineProperty(shell, key, { writable: false, configurable: false });
  }
  Object.defineProperty(window, 'tovalinShell', {
    value: shell, enumerable: true, writable: false, configurable: false });
})();
)JS";

// Does nothing unless SHELL_API_SCRIPT has already defined tovalinShell. defineProperty leaves
// autostart non-writable and non-configurable by default, and freezing the object afterwards means
// no later script can add a group.
const std::string_view AUTOSTART_API_SCRIPT = R"JS((() => {
  'use strict';
  const shell = window.tovalinShell;
  if (!shell) return;
  Object.defineProperty(shell, 'autostart', {
    enumerable: true,
    value: Object.freeze({
      enable: () => shell.core.op('autostart:enable'),
      disable: () => shell.core.op('autostart:disable'),
      isEnabled: () => shell.core.op('autostart:is_enabled'),
    }),
  });
  Object.freeze(shell);
})();
)JS";

// Pieces are 1 << 20 = 1,048,576 UTF-16 units: a text of 2,621,440 units goes as parts 0 and 1,
// then the last 524,288 units as the message with parts 2, and a high surrogate at a cut moves to
// the next piece. post returns the reply wrapped in an object so that awaiting it waits only for
// the posting, not the reply; the posting chain thus orders sending but not answers, and its catch
// keeps one failure from stopping the rest. A failed send is answered as ok false. Events reach
// only pages on the tovalin scheme.
const std::string_view SHELL_BRIDGE_SCRIPT = R"JS((() => {
  'use strict';
  const handler = window.webkit.messageHandlers.tovalin;
  if (!handler) return;
  // The shell converts each message on its window's thread: a long one goes in pieces, each
  // posted once the shell has taken the one before, so that the window runs between them.
  // Later messages wait until the last piece is posted, so that all arrive in order.
  const PIECE = 1 << 20;
  let posting = Promise.resolve();
  const envelope = (fields) => JSON.stringify({ frame: location.href, ...fields });
  const post = async (text) => {
    let at = 0;
    let part = 0;
    while (text.length - at > PIECE) {
      let end = at + PIECE;
      const c = text.charCodeAt(end - 1);
      if (c >= 0xd800 && c <= 0xdbff) end--;  // never between the halves of a pair
      await handler.postMessage(envelope({ part, piece: text.slice(at, end) }));
      at = end;
      part++;
    }
    return { reply: handler.postMessage(envelope({ parts: part, message: text.slice(at) })) };
  };
  // The shell reads the sender's address from here, where the page cannot change it.
  document.addEventListener('tovalin:request', (e) => {
    const { id, message } = JSON.parse(String(e.detail));
    const answer = (text) => document.dispatchEvent(new CustomEvent('tovalin:reply', {
      detail: JSON.stringify({ id, text }) }));
    const sent = posting.then(() => post(String(message)));
    posting = sent.catch(() => {});
    sent.then((s) => s.reply)
      .then(answer, (err) => answer(JSON.stringify({ ok: false, value: String(err) })));
  });
  window.__tovalinEvent = (event, payload) => {
    if (location.protocol !== 'tovalin:') return;
    document.dispatchEvent(new CustomEvent('tovalin:event', {
      detail: JSON.stringify({ event, payload }) }));
  };
})();
)JS";

// Cancelling dragover makes every point of the window a drop target, so a drop fires here and is
// cancelled instead of the browser opening the dropped item.
const std::string_view DROP_GUARD_SCRIPT = R"JS((() => {
  'use strict';
  // After the page's own handlers (the share panel's): whatever is dropped anywhere in the
  // window is the shell's, and the shell opens none of it.
  for (const type of ['dragover', 'drop']) window.addEventListener(type, (e) => e.preventDefault());
})();
)JS";

}  // namespace tovalin
