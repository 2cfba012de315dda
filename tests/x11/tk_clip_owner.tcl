# Copies to the clipboard as an ordinary Tk program does: once it owns the clipboard, Tk
# clears and fills it anew without claiming the selection again.
# Commands on stdin, one per line:
#   copy TEXT        copy TEXT, then answer "copied"
#   copy-stop TEXT   the same, then stop itself (SIGSTOP) until continued
# Prints "ready" first; ends when stdin closes.
wm withdraw .
fconfigure stdout -buffering line

proc command {} {
  if {[gets stdin line] < 0} { exit 0 }
  set space [string first " " $line]
  set verb [string range $line 0 [expr {$space - 1}]]
  set text [string range $line [expr {$space + 1}] end]
  clipboard clear
  clipboard append -- $text
  update
  puts copied
  if {$verb eq "copy-stop"} { exec kill -STOP [pid] }
}

fileevent stdin readable command
puts ready
