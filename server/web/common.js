'use strict';
// One page, two modes. Inside the desktop window the shell puts the object
// `window.tovalinShell` into the page; the page uses exactly two of its calls:
//   tovalinShell.core.invoke(command, args)  → Promise of the command's JSON result
//                                              (args is always an object, {} when empty)
//   tovalinShell.event.listen(name, handler) → handler({ payload }) for each event
// (the only event used is "host:state"). Without that object the page is the
// browser viewer served by the relay.
//
// The page's scripts are classic scripts that share one global scope, loaded in this order:
// common.js (constants and helpers), viewer.js, input.js, sharing.js, host.js, app.js.

const SHELL = window.tovalinShell;
const invoke = SHELL ? (cmd, args) => SHELL.core.invoke(cmd, args) : null;
const isMac = /mac/i.test(navigator.platform || navigator.userAgent);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const T_VIDEO = 1;
const T_INPUT = 2;
const T_CLIP_TEXT = 3;
const T_CLIP_PNG = 4;
const T_FILE = 5;
const MAX_PNG = 10 << 20;
const MAX_FILE = 30 << 20;
const MAX_TEXT = 5 << 20;

// Same built-in relay as the agent uses without TOVALIN_SERVER.
const DEFAULT_SERVER = 'https://relay.tovalin.example';
let server = SHELL ? DEFAULT_SERVER : location.origin;

const $ = (id) => document.getElementById(id);
const utf8 = new TextEncoder();
const fromUtf8 = new TextDecoder();

// Characters that change the direction of what follows or show nothing: in text from
// elsewhere (a file name, an address) each is shown by its code, ‹U+202E›, so that the
// text cannot pose as another.
const HIDDEN_CHARS = /[\p{Cc}\p{Cf}\p{Zl}\p{Zp}\u00a0\u034f\u115f\u1160\u17b4\u17b5\u180b-\u180f\u2000-\u200a\u202f\u205f\u2800\u3000\u3164\ufe00-\ufe0f\uffa0]/gu;
const codeOf = (c) => '‹U+' + c.codePointAt(0).toString(16).toUpperCase().padStart(4, '0') + '›';
const visibleText = (s) => String(s).replace(HIDDEN_CHARS, codeOf);

// `s` made visible in an element of its own direction, which neither turns the text
// around it nor is turned by it.
function isolated(s) {
  const el = document.createElement('bdi');
  el.textContent = visibleText(s);
  return el;
}
