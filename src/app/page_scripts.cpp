#include "app/page_scripts.hpp"

namespace tovalin {

const std::string_view SHELL_API_SCRIPT = R"JS((() => {
  'use strict';
  if (window.tovalinShell) return;
  const handler = window.webkit && window.webkit.messageHandlers &&
                  window.webkit.messageHandlers.tovalin;
  if (!handler) return;
  const post = (message) => handler.postMessage(JSON.stringify(message)).then((text) => {
    const reply = JSON.parse(text);
    if (reply.ok) return reply.value;
    throw reply.value;
  });
  const op = (name, args) => post({ kind: 'op', op: name, args: args || {} });
  const listeners = new Map();
  let nextId = 1;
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
    __dispatch(event, payload) {
      for (const [id, l] of listeners) {
        if (l.event !== event) continue;
        try { l.handler({ event, id, payload }); } catch (e) { console.error(e); }
      }
    },
  };
  Object.defineProperty(window, 'tovalinShell', { value: shell, enumerable: true });
})();
)JS";

const std::string_view AUTOSTART_API_SCRIPT = R"JS((() => {
  'use strict';
  const shell = window.tovalinShell;
  if (!shell) return;
  shell.autostart = {
    enable: () => shell.core.op('autostart:enable'),
    disable: () => shell.core.op('autostart:disable'),
    isEnabled: () => shell.core.op('autostart:is_enabled'),
  };
})();
)JS";

}  // namespace tovalin
