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
