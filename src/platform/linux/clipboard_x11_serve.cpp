// The owner side of the X11 clipboard: it serves what the agent wrote to the programs
// that ask for it, in pieces (INCR) when it is large.

#include <X11/Xatom.h>

#include <algorithm>

#include "common/png_codec.hpp"
#include "platform/linux/clipboard_x11.hpp"

namespace tovalin::x11clip {

// Events that are not what a read waits for: requests for what we own, and news of the
// selection.
void X11Clipboard::dispatch(XEvent& ev) {
  switch (ev.type) {
    case SelectionRequest:
      answer(ev.xselectionrequest);
      break;
    case SelectionClear:
      if (ev.xselectionclear.selection == clipboard_) content_ = {};
      break;
    case PropertyNotify:
      if (ev.xproperty.state == PropertyDelete) continue_transfer(ev.xproperty);
      break;
    case SelectionNotify:
      // A late answer to a read that gave up: its data is not wanted.
      if (ev.xselection.property != None) XDeleteProperty(dpy_, win_, ev.xselection.property);
      break;
    default:
      // Another program (or this one) set the selection, or its owner went away.
      if (ev.type == fixes_event_) ++generation_;
      break;
  }
}

void X11Clipboard::answer(const XSelectionRequestEvent& req) {
  XSelectionEvent reply{};
  reply.type = SelectionNotify;
  reply.display = req.display;
  reply.requestor = req.requestor;
  reply.selection = req.selection;
  reply.target = req.target;
  reply.time = req.time;
  reply.property = None;
  // Obsolete requestors name no property: the target doubles as one.
  const Atom property = req.property == None ? req.target : req.property;
  if (req.selection == clipboard_ && req.owner == win_) {
    if (req.target == targets_) {
      std::vector<Atom> list{targets_, timestamp_};
      if (content_.text) list.insert(list.end(), {utf8_string_, string_, text_});
      if (content_.png) list.insert(list.end(), {image_png_, image_bmp_});
      XChangeProperty(dpy_, req.requestor, property, atom_, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(list.data()),
                      static_cast<int>(list.size()));
      reply.property = property;
    } else if (req.target == timestamp_) {
      long t = CurrentTime;
      XChangeProperty(dpy_, req.requestor, property, integer_, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&t), 1);
      reply.property = property;
    } else if (content_.text && (req.target == utf8_string_ || req.target == text_)) {
      serve(req.requestor, property, utf8_string_,
            std::make_shared<const Bytes>(to_bytes(*content_.text)));
      reply.property = property;
    } else if (content_.text && req.target == string_) {
      serve(req.requestor, property, string_,
            std::make_shared<const Bytes>(utf8_to_latin1(*content_.text)));
      reply.property = property;
    } else if (content_.png && req.target == image_png_) {
      serve(req.requestor, property, image_png_, content_.png);
      reply.property = property;
    } else if (content_.png && req.target == image_bmp_) {
      const std::unique_lock<std::mutex> turn = image_turn();
      if (std::optional<Bytes> bmp = png_to_bmp(*content_.png)) {
        serve(req.requestor, property, image_bmp_,
              std::make_shared<const Bytes>(std::move(*bmp)));
        reply.property = property;
      }
    }
  }
  XSendEvent(dpy_, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
  XFlush(dpy_);
}

void X11Clipboard::serve(Window requestor, Atom property, Atom type, std::shared_ptr<const Bytes> data) {
  if (data->size() <= INCR_CHUNK) {
    XChangeProperty(dpy_, requestor, property, type, 8, PropModeReplace, data->data(),
                    static_cast<int>(data->size()));
    return;
  }
  // The requestor deletes the property to ask for each next piece.
  XSelectInput(dpy_, requestor, PropertyChangeMask);
  long size = static_cast<long>(data->size());
  XChangeProperty(dpy_, requestor, property, incr_, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&size), 1);
  outgoing_.push_back({requestor, property, type, std::move(data), 0, Clock::now()});
}

void X11Clipboard::continue_transfer(const XPropertyEvent& ev) {
  for (auto it = outgoing_.begin(); it != outgoing_.end(); ++it) {
    if (it->requestor != ev.window || it->property != ev.atom) continue;
    const std::size_t n = std::min(INCR_CHUNK, it->data->size() - it->offset);
    XChangeProperty(dpy_, it->requestor, it->property, it->type, 8, PropModeReplace,
                    it->data->data() + it->offset, static_cast<int>(n));
    it->offset += n;
    it->last_activity = Clock::now();
    // The empty piece after the last one ends the transfer.
    if (n == 0) outgoing_.erase(it);
    XFlush(dpy_);
    return;
  }
}

void X11Clipboard::drop_stalled_transfers() {
  const auto now = Clock::now();
  outgoing_.remove_if(
      [&](const Outgoing& o) { return now - o.last_activity > CLIP_TRANSFER_STALL_TIMEOUT; });
}

}  // namespace tovalin::x11clip
