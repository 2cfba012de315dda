'use strict';
// Start: the connect form and the page's mode.

$('connect-form').addEventListener('submit', (e) => {
  e.preventDefault();
  connect($('c-id').value.trim(), $('c-pass').value);
});
$('v-stop').addEventListener('click', () => endSession());

if (!SHELL) {
  $('connect').hidden = false;
  $('downloads').hidden = false;
  if (isMac) $('dl-mac').classList.add('primary');
  else if (/win/i.test(navigator.userAgent)) $('dl-win').classList.add('primary');
  if (typeof VideoDecoder === 'undefined') msg(NO_DECODER_TEXT);
} else {
  initHost().then(
    () => {
      $('connect').hidden = true;
      for (const b of $('tabs').querySelectorAll('button')) {
        b.addEventListener('click', () => show(b.dataset.tab));
      }
    },
    () => {},
  );
}
