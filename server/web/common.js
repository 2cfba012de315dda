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

// Characters that can make a name pass for another, each shown by its code, ‹U+202E›:
// those that turn the direction of what follows and those that show nothing (controls,
// line breaks, format characters and the other default-ignorable ones). Where a script or
// an emoji needs one of them to draw what it means, it stays as it is: a joiner inside a
// word of a script whose letters join or combine, or inside an emoji sequence, and a
// variation selector after a character that has variants. A space other than U+0020 is
// shown as itself, except at either end, where nothing shows it.
const visibleText = (() => {
  const HIDDEN = /[\p{Default_Ignorable_Code_Point}\p{Cc}\p{Cf}\p{Zl}\p{Zp}]/u;
  const BLANK = /[\p{Zs}\u2800]/u;
  const LETTER = /[\p{L}\p{M}]/u;
  // Scripts whose letters change their shape at a joiner: joining and conjunct-forming ones.
  const JOINING_SCRIPT = new RegExp(
    '[' +
      ['Arab', 'Syrc', 'Nkoo', 'Mong', 'Phag', 'Mand', 'Mani', 'Phlp', 'Adlm', 'Rohg', 'Sogd',
        'Deva', 'Beng', 'Guru', 'Gujr', 'Orya', 'Taml', 'Telu', 'Knda', 'Mlym', 'Sinh', 'Mymr',
        'Khmr', 'Tibt', 'Java', 'Bali', 'Sund', 'Lana', 'Cakm', 'Shrd', 'Gran', 'Tirh']
        .map((s) => `\\p{scx=${s}}`)
        .join('') +
      ']',
    'u',
  );
  const PICTOGRAPH = /\p{Extended_Pictographic}/u;
  const SKIN_TONE = /\p{Emoji_Modifier}/u;
  const HAN = /\p{scx=Han}/u;
  const MONGOLIAN = /\p{scx=Mong}/u;
  const ZWNJ = '\u200C';
  const ZWJ = '\u200D';
  const VS15 = '\uFE0E';
  const VS16 = '\uFE0F';
  const KEYCAP = '\u20E3';
  const VARIATION = /[\uFE00-\uFE0F\u{E0100}-\u{E01EF}]/u;
  const MONGOLIAN_VARIATION = /[\u180B-\u180D\u180F]/u;
  const BLACK_FLAG = '\u{1F3F4}';
  const TAG = /[\u{E0020}-\u{E007E}]/u;
  const CANCEL_TAG = '\u{E007F}';

  // An emoji ends at `i` of the code points `cs`: a pictograph, with its skin tone or VS16.
  function emojiEnds(cs, i) {
    const c = cs[i] ?? '';
    if (PICTOGRAPH.test(c) || SKIN_TONE.test(c)) return true;
    return c === VS16 && PICTOGRAPH.test(cs[i - 1] ?? '');
  }

  // Whether the hidden character at `i` of `cs` is one that its neighbours need.
  function needed(cs, i) {
    const c = cs[i];
    const prev = cs[i - 1] ?? '';
    const next = cs[i + 1] ?? '';
    if (c === ZWJ || c === ZWNJ) {
      const inWord = LETTER.test(prev) && LETTER.test(next);
      if (inWord && (JOINING_SCRIPT.test(prev) || JOINING_SCRIPT.test(next))) return true;
      return c === ZWJ && PICTOGRAPH.test(next) && emojiEnds(cs, i - 1);
    }
    if (c === VS15 || c === VS16) {
      if (PICTOGRAPH.test(prev)) return true;
      if (/^[0-9#*]$/.test(prev) && next === KEYCAP) return true;
    }
    if (VARIATION.test(c) && HAN.test(prev)) return true;
    return MONGOLIAN_VARIATION.test(c) && MONGOLIAN.test(prev);
  }

  const codeOf = (c) => '‹U+' + c.codePointAt(0).toString(16).toUpperCase().padStart(4, '0') + '›';

  return (s) => {
    const cs = Array.from(String(s));
    // The ends, where a space shows nothing: up to the first and from the last character
    // that shows something.
    const shows = (c) => !BLANK.test(c) && !HIDDEN.test(c);
    let first = 0;
    while (first < cs.length && !shows(cs[first])) first++;
    let last = cs.length - 1;
    while (last >= first && !shows(cs[last])) last--;
    let out = '';
    for (let i = 0; i < cs.length; i++) {
      const c = cs[i];
      // A flag of a region: the black flag, its tag letters and the cancel tag.
      if (c === BLACK_FLAG) {
        let j = i + 1;
        while (j < cs.length && TAG.test(cs[j])) j++;
        if (j > i + 1 && cs[j] === CANCEL_TAG) {
          out += cs.slice(i, j + 1).join('');
          i = j;
          continue;
        }
      }
      const hidden = HIDDEN.test(c) ? !needed(cs, i) : c !== ' ' && BLANK.test(c) && (i < first || i > last);
      out += hidden ? codeOf(c) : c;
    }
    return out;
  };
})();

// `s` made visible in an element of its own direction, which neither turns the text
// around it nor is turned by it.
function isolated(s) {
  const el = document.createElement('bdi');
  el.textContent = visibleText(s);
  return el;
}
